"""Reading the configuration tables as the engine's construction does, within the database time-outs."""
import contextlib

from torvex_tools.runner import bound_globals
from torvex_tools.runner import diagnose as diagnosis

from .findings import ERROR, TABLES, Finding


def connection_settings(config):
    """The keyword arguments of MSSQL, from the deployment's settings, with their defaults."""
    return {"host": config._DB_HOST, "user": getattr(config, "_DB_USER", "sa"), "pwd": config._DB_PWD,
            "database": getattr(config, "_DB_NAME", "TORVEX")}


class _TimedDriver:
    """The pymssql package, whose connect bounds the login and every statement by `seconds`.

    Everything else (the exception classes above all) is the package's own.
    """

    def __init__(self, package, seconds):
        self._package, self._seconds = package, seconds

    def connect(self, *args, **kwargs):
        kwargs.setdefault("login_timeout", self._seconds)
        kwargs.setdefault("timeout", self._seconds)
        return self._package.connect(*args, **kwargs)

    def __getattr__(self, name):
        return getattr(self._package, name)


@contextlib.contextmanager
def timed_connections(module, config):
    """While the block runs, the module's MSSQL connects with the time-outs of the setting _DB_TIMEOUT.

    A login or a statement (a SELECT blocked by another session's lock) that
    takes longer raises the driver's OperationalError instead of waiting for
    ever. The setting is read and checked as the pooled pass reads it: a
    value it cannot use raises PooledSettingError before anything connects.
    """
    from torvex_tools.runner.pooled import db_timeout

    seconds = db_timeout(config)
    package = module.__dict__.get("pymssql")
    if package is None:
        import pymssql as package
    with bound_globals(module, pymssql=_TimedDriver(package, seconds)):
        yield module


def one_line(exc, config=None):
    """The exception's message as one line, the password left out.

    For pymssql's (number, bytes of several lines) that is the number and the
    message without the driver library's boilerplate, as the diagnosis reads it.
    """
    number, lines = diagnosis._driver_message(exc)
    text = " ".join(" ".join(lines).split())
    if number is not None and text.split(" ", 1)[0] != str(number):
        text = f"{number} {text}".rstrip()
    return diagnosis.redact(text, config)


def read_failure(exc, config):
    """(exit status, one line) for an error that stopped the tables from being read.

    The database's errors and the settings' are told apart by the runner's
    diagnosis: 3 when SQL Server cannot be reached, refuses the login or
    dropped the connection (a time-out), 2 for a setting, 1 for a statement
    the server refused. Any other error is 1, with its message.
    """
    status, line = diagnosis.diagnose(exc, config)
    if status != diagnosis.FAILED or diagnosis._is_driver_error(exc):
        return status, line
    return diagnosis.FAILED, one_line(exc, config)


def read_tables(module, config):
    """(table -> rows, or None where the query failed; findings for the tables that could not be read).

    Each table is read by an MSSQL of its own, so that a failure is known to
    be the connection's when the instance holds no connection afterwards: the
    driver's error is then raised, with the table and server as context.
    """
    settings = connection_settings(config)
    tables, findings = {}, []
    with timed_connections(module, config):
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
                                        f"cannot be read: {type(exc).__name__}: {one_line(exc, config)}",
                                        "the engine reads all six tables when it is constructed, so the pass fails"))
    return tables, findings
