"""Reading the configuration tables as the engine's construction does, within the database time-outs."""
import contextlib

from torvex_tools.database import timed_connections
from torvex_tools.runner import diagnose as diagnosis

from .findings import ERROR, TABLES, Finding

# Columns the check looks for but whose values it never reads: the write-back's.
_WRITTEN_COLUMNS = ("result", "time")
_SHARED_TEXT = 32  # cells up to this length are kept once per distinct text (references repeat a lot)


def compact(rows):
    """Let go of what the check does not read, in place, so a large table costs less memory.

    The values of the write-back's columns become None (the columns stay, so
    their presence is still checked), and equal short texts share one object.
    """
    shared = {}
    for row in rows:
        for column, value in row.items():
            if column in _WRITTEN_COLUMNS:
                row[column] = None
            elif type(value) is str and len(value) <= _SHARED_TEXT:
                row[column] = shared.setdefault(value, value)
    return rows


def one_line(exc, settings=None):
    """The exception's message as one line, the password left out.

    For pymssql's (number, bytes of several lines) that is the number and the
    message without the driver library's boilerplate, as the diagnosis reads it.
    """
    number, lines = diagnosis.driver_message(exc)
    text = " ".join(" ".join(lines).split())
    if number is not None and text.split(" ", 1)[0] != str(number):
        text = f"{number} {text}".rstrip()
    return diagnosis.redact(text, settings)


def read_tables(module, settings):
    """(table -> rows, or None where the query failed; findings for the tables that could not be read).

    Each table is read by an MSSQL of its own, so that a failure is known to
    be the connection's when the instance holds no connection afterwards: the
    driver's error is then raised, with the table and server as context.
    """
    connection = settings.connection()
    tables, findings = {}, []
    with timed_connections(module, settings):
        for table in TABLES:
            ms = module.MSSQL(**connection)
            try:
                tables[table] = compact(ms.ExecQuery(f"SELECT * FROM [TORVEX].[dbo].[{table}]"))
            except Exception as exc:
                conn = getattr(ms, "conn", None)
                if conn is None:
                    exc.torvex_context = {"step": "check", "table": table, "host": connection["host"],
                                          "port": settings.raw("_PORT")}
                    raise
                with contextlib.suppress(Exception):  # the failed query left its connection open
                    conn.close()
                tables[table] = None
                findings.append(Finding(ERROR, table, None, None, None, None,
                                        f"cannot be read: {type(exc).__name__}: {one_line(exc, settings)}",
                                        "the engine reads all six tables when it is constructed, so the pass fails"))
    return tables, findings
