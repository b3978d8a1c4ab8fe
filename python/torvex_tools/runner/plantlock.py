"""One writer per plant across hosts: an application lock in the plant's own database.

A runner takes, on a connection of its own (the lock session), an exclusive
application lock owned by that session on a resource named after the
database, without waiting:

    DECLARE @r int; EXEC @r = sp_getapplock @Resource = N'torvex:torvex', @LockMode = 'Exclusive',
        @LockOwner = 'Session', @LockTimeout = 0; SELECT @r

and reads the return code back (0 or 1: held; -1: another session holds it;
anything else is an error). The server frees the lock when the session ends,
however it ends: a runner killed or a host lost (once the server notices the
connection is gone) lets a standby take over.

Before a pass writes, the lock session must still be alive and hold the lock
(`verify`, one round trip); if not, the pass is abandoned before writing and
the runner takes the lock again before its next pass. The pooled write-back
runs on the lock session itself (`session`), so a lost session rolls the
write-back back and frees the lock in one event. The module's own write-back
opens a connection per row; there the lock is verified before each of them
(`GuardedDriver`), which leaves a window of one row's statement between the
check and that row's commit.

`PlantWriter` holds both this lock and the local file lock (lock.py).
"""
import contextlib
import types

from torvex_tools import database as plantdb
from torvex_tools.settings import SettingsError, of

from . import lock as local

LOCK_TIMEOUT_DEFAULT = 30   # seconds for the lock session's login and statements, as _DB_TIMEOUT's default


class LockLost(Exception):
    """The lock session ended or no longer holds the plant's lock: nothing more may be written."""

    def __init__(self, config, reason):
        super().__init__(f"the lock of {local.plant_label(config)} was lost ({reason}); "
                         "nothing is written until it is held again")


class LockRefused(Exception):
    """sp_getapplock answered neither granted nor held by another."""


def resource_name(config):
    """The lock's resource: named after the database (SQL Server compares database names without case,
    application lock names with it)."""
    return "torvex:" + str(getattr(config, "_DB_NAME", "TORVEX")).lower()


def _literal(text):
    """`text` as a Transact-SQL Unicode string literal."""
    return "N'" + text.replace("'", "''") + "'"


def _timeout(config):
    """_DB_TIMEOUT in whole seconds (the driver counts whole seconds); its default when it is unusable,
    which the pooled pass that reads it reports."""
    try:
        return of(config).db_timeout
    except SettingsError:
        return LOCK_TIMEOUT_DEFAULT


class DatabaseLock:
    """The plant's application lock on a session of its own."""

    def __init__(self, config, driver=None):
        if driver is None:
            import pymssql as driver
        self.config = config
        self._driver = types.SimpleNamespace(connect=driver.connect,
                                             OperationalError=getattr(driver, "OperationalError", TimeoutError))
        self.resource = resource_name(config)
        self.target = (config._DB_HOST, getattr(config, "_DB_USER", "sa"), config._DB_PWD,
                       getattr(config, "_DB_NAME", "TORVEX"))
        self.conn = None
        self.held = False
        literal = _literal(self.resource)
        self._get = (f"DECLARE @r int; EXEC @r = sp_getapplock @Resource = {literal}, @LockMode = 'Exclusive', "
                     "@LockOwner = 'Session', @LockTimeout = 0; SELECT @r")
        self._release = (f"DECLARE @r int; EXEC @r = sp_releaseapplock @Resource = {literal}, "
                         "@LockOwner = 'Session'; SELECT @r")
        self._mode = f"SELECT APPLOCK_MODE('public', {literal}, 'Session')"

    def _value(self, sql):
        cursor = self.conn.cursor()
        cursor.execute(sql)
        row = cursor.fetchone()
        return row[0] if row else None

    def acquire(self):
        """True when this session holds the lock now, False when another does; driver errors propagate."""
        if self.held:
            return True
        if self.conn is not None:   # a session kept from an earlier try, which may have ended since
            try:
                code = self._value(self._get)
            except Exception:
                self.drop()
        if self.conn is None:
            host, user, pwd, database = self.target
            timeout = _timeout(self.config)
            # Within _DB_TIMEOUT however the driver retries inside, as every connection of the tools.
            self.conn = plantdb.connect(self._driver, timeout, host=host, user=user, password=pwd,
                                        database=database, port=self.config._PORT, charset="utf8")
            try:
                code = self._value(self._get)
            except BaseException:
                self.drop()
                raise
        if code in (0, 1):
            self.held = True
        elif code != -1:
            self.drop()
            raise LockRefused(f"sp_getapplock answered {code!r} for the lock of {local.plant_label(self.config)}")
        return self.held

    def verify(self):
        """Raises LockLost unless the lock session is alive and holds the lock (one round trip)."""
        if not self.held:
            raise LockLost(self.config, "it is not held")
        try:
            mode = self._value(self._mode)
        except Exception as exc:
            self.drop()
            raise LockLost(self.config, f"its session ended: {type(exc).__name__}") from exc
        if mode != "Exclusive":
            self.drop()
            raise LockLost(self.config, f"its session holds {mode!r}")

    def drop(self):
        """Forget the session (closing it frees whatever it held)."""
        conn, self.conn, self.held = self.conn, None, False
        if conn is not None:
            with contextlib.suppress(Exception):
                conn.close()

    def release(self):
        if self.held:
            with contextlib.suppress(Exception):
                self._value(self._release)
        self.drop()


class LockSession:
    """The lock session as the pooled write-back's database (the interface of pooled._Database).

    It is verified before the first statement; it is never closed by the
    write-back, and a failed rollback means the session is gone with the lock.
    """

    def __init__(self, lock):
        self._lock = lock
        self.target = lock.target

    @property
    def conn(self):
        return self._lock.conn

    def where(self):
        return {"host": self.target[0], "port": getattr(self._lock.config, "_PORT", None)}

    def cursor(self, host, user, pwd, database):
        if (host, user, pwd, database) != self.target:
            raise ValueError("the write-back names another database than the one the plant's lock is held in")
        self._lock.verify()
        return self._lock.conn.cursor()

    def rollback_quietly(self):
        conn = self._lock.conn
        if conn is None:
            return
        try:
            conn.rollback()
        except Exception:
            self._lock.drop()

    def close(self):
        """The session stays open: it holds the lock."""


class GuardedDriver:
    """The pymssql package as the module sees it during a write-back: each connect verifies the lock first."""

    def __init__(self, driver, lock):
        self._driver, self._lock = driver, lock

    def connect(self, *args, **kwargs):
        self._lock.verify()
        return self._driver.connect(*args, **kwargs)

    def __getattr__(self, name):
        return getattr(self._driver, name)


class PlantWriter:
    """Both locks of a plant: the file lock on this host and the application lock in its database.

    `take()` returns when both are held and raises local.PlantLocked when
    another runner holds either; `verify()` raises LockLost when the database
    lock went. Taking again after a loss opens a new lock session.
    """

    def __init__(self, config, driver=None):
        self.config = config
        self.label = local.plant_label(config)
        self.file = local.FileLock(config)
        self.database = DatabaseLock(config, driver)

    @property
    def held(self):
        return self.file.held and self.database.held

    def take(self):
        self.file.acquire()
        if not self.database.acquire():
            raise local.PlantLocked(self.config, here=False)

    def verify(self):
        self.database.verify()

    def session(self):
        return LockSession(self.database)

    def release(self):
        self.database.release()
        self.file.release()

    def guard(self, module):
        """An observer for the driven passes of `module` (see WriteGuard)."""
        return WriteGuard(self, module)

    @contextlib.contextmanager
    def guarding_package(self):
        """For the main-program pass, which binds the package itself: pymssql.connect verifies the lock."""
        import pymssql

        original = pymssql.connect
        pymssql.connect = GuardedDriver(_Connector(original), self.database).connect
        try:
            yield
        finally:
            pymssql.connect = original


class WriteGuard:
    """Observer of a driven pass: its write-back begins only while the plant's lock is held, and the
    module's own connections verify it one by one."""

    def __init__(self, writer, module):
        self.writer, self.module = writer, module

    def step(self, name, engine):
        if name != "write":
            return contextlib.nullcontext()
        self.writer.verify()
        if "pymssql" not in self.module.__dict__:
            return contextlib.nullcontext()
        from .seam import bound_globals

        return bound_globals(self.module, pymssql=GuardedDriver(self.module.pymssql, self.writer.database))


class _Connector:
    def __init__(self, connect):
        self.connect = connect
