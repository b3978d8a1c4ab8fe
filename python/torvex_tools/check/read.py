"""Reading the six configuration tables as the engine's construction does."""
import contextlib

from .findings import ERROR, TABLES, Finding


def connection_settings(config):
    """The keyword arguments of MSSQL, from the deployment's settings, with their defaults."""
    return {"host": config._DB_HOST, "user": getattr(config, "_DB_USER", "sa"), "pwd": config._DB_PWD,
            "database": getattr(config, "_DB_NAME", "TORVEX")}


def one_line(exc):
    """The exception's arguments as one line; pymssql gives (number, bytes of several lines).

    The driver library's own trailer ("DB-Lib error message ...") is left out
    when the server's message comes before it.
    """
    parts = [arg.decode("utf-8", "replace") if isinstance(arg, bytes) else str(arg) for arg in exc.args]
    text = " ".join(" ".join(parts).split())
    server_part = text.split("DB-Lib error message", 1)[0].strip()
    return server_part if server_part and server_part != text.split()[0] else text


def read_tables(module, config):
    """(table -> rows, or None where the query failed; findings for the tables that could not be read).

    Each table is read by an MSSQL of its own, so that a failure is known to
    be the connection's when the instance holds no connection afterwards: the
    driver's error is then raised, with the table and server as context.
    """
    settings = connection_settings(config)
    tables, findings = {}, []
    for table in TABLES:
        ms = module.MSSQL(**settings)
        try:
            tables[table] = ms.ExecQuery(f"SELECT * FROM [TORVEX].[dbo].[{table}]")
        except Exception as exc:
            conn = getattr(ms, "conn", None)
            if conn is None:
                exc.torvex_context = {"step": "check", "table": table, "host": settings["host"],
                                      "port": getattr(config, "_PORT", None)}
                raise
            with contextlib.suppress(Exception):  # the failed query left its connection open
                conn.close()
            tables[table] = None
            findings.append(Finding(ERROR, table, None, None, None, None,
                                    f"cannot be read: {type(exc).__name__}: {one_line(exc)}",
                                    "the engine reads all six tables when it is constructed, so the pass fails"))
    return tables, findings
