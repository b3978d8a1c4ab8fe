"""Connections of the tools (show, check, the pooled pass) that give up within _DB_TIMEOUT.

The driver (pymssql over FreeTDS) takes `login_timeout` for the TCP connect
and the login, and `timeout` for each round trip. Left to choose the protocol
version itself, FreeTDS tries TDS 7.4 and, when that login times out, a
second connection with the old TDS 5.0 login, which waits longer than the
login time-out: a server that accepts and never answers held a login for
about 2.2 times _DB_TIMEOUT. Naming the version (7.4; SQL Server answers with
the highest it speaks) leaves one attempt. As a last bound, whatever the
driver does inside, `connect` waits for the login on a thread of its own and
gives up one second after the time-out with the driver's own time-out error.
The TORVEX module's own connections (the plain pass) are left as they are.
"""
import contextlib
import threading

from torvex_tools.runner.seam import bound_globals

TDS_VERSION = "7.4"
GRACE = 1.0    # seconds past the time-out after which a login that has not returned is given up
TIMED_OUT = 20003  # the driver's "TDS server connection timed out"


def connect(package, seconds, **kwargs):
    """package.connect(**kwargs) bounded by `seconds` for the login and each round trip.

    Returns the connection, or raises the driver's error; a login still
    running `seconds` + GRACE later raises the driver's OperationalError
    (20003, timed out), and its connection, should it come later, is closed.
    """
    kwargs.setdefault("login_timeout", seconds)
    kwargs.setdefault("timeout", seconds)
    kwargs.setdefault("tds_version", TDS_VERSION)
    outcome = {}
    lock = threading.Lock()

    def login():
        try:
            conn = package.connect(**kwargs)
        except BaseException as exc:  # handed to the caller
            conn, outcome["error"] = None, exc
        with lock:
            if outcome.get("abandoned") and conn is not None:
                with contextlib.suppress(Exception):
                    conn.close()
            outcome["conn"] = conn

    worker = threading.Thread(target=login, name="torvex-db-login", daemon=True)
    worker.start()
    worker.join(seconds + GRACE)
    with lock:
        if "conn" not in outcome:
            outcome["abandoned"] = True
            host = kwargs.get("host") or kwargs.get("server")
            message = (f"DB-Lib error message {TIMED_OUT}, severity 6:\nTDS server connection timed out "
                       f"({host}): no login within {seconds + GRACE:g} s\n").encode()
            raise package.OperationalError(TIMED_OUT, message)
    if "error" in outcome:
        raise outcome["error"]
    return outcome["conn"]


class TimedDriver:
    """The pymssql package, whose connect is `connect` above; everything else (the exceptions) is the package's."""

    def __init__(self, package, seconds):
        self._package, self._seconds = package, seconds

    def connect(self, *args, **kwargs):
        if args:  # positional connect: not the module's way; passed on with the time-outs only
            kwargs.setdefault("login_timeout", self._seconds)
            kwargs.setdefault("timeout", self._seconds)
            return self._package.connect(*args, **kwargs)
        return connect(self._package, self._seconds, **kwargs)

    def __getattr__(self, name):
        return getattr(self._package, name)


def driver_of(module):
    """The pymssql package the module uses (its global, which tests may rebind)."""
    package = module.__dict__.get("pymssql")
    if package is None:
        import pymssql as package
    return package


@contextlib.contextmanager
def timed_connections(module, settings):
    """While the block runs, the module's MSSQL connects within settings.db_timeout.

    The setting is read first, so a value it cannot use raises SettingsError
    before anything connects.
    """
    seconds = settings.db_timeout
    with bound_globals(module, pymssql=TimedDriver(driver_of(module), seconds)):
        yield module
