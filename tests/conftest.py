"""Shared fixtures: the settings module `config`, the loaded TORVEX module, a recording pymssql double."""
import importlib
import os
import sys
import types

import pytest
import hypothesis

# The suites' own helpers (netaddr, shared plants) import by name from this directory.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netaddr import BusyAddress, free_loopback  # noqa: E402

# TORVEX imports the deployment's settings module `config` when it loads, so it must exist first.
# Its real-time address is one where nothing listens, so a test that forgets to set its own is refused.
_BUSY = None  # the BusyAddress that keeps the suite from starting any real-time stand-in
if "config" not in sys.modules:
    _config = types.ModuleType("config")
    _config._PORT = 1433
    try:
        _config._EXA_IP = free_loopback()
    except BusyAddress as exc:
        _BUSY, _config._EXA_IP = exc, "127.0.0.1"
    _config._DB_HOST = "127.0.0.1"
    _config._DB_USER = "sa"
    _config._DB_PWD = "test-password"
    _config._DB_NAME = "TORVEX"
    sys.modules["config"] = _config


def _restore(namespace, snapshot):
    """Make `namespace` (a dict) equal to `snapshot` again, key order included."""
    if list(namespace.items()) != list(snapshot.items()):
        namespace.clear()
        namespace.update(snapshot)


@pytest.fixture
def torvex():
    """The TORVEX module; every global a test rebinds, adds or deletes is put back afterwards."""
    module = importlib.import_module("TORVEX")
    snapshot = dict(module.__dict__)
    yield module
    _restore(module.__dict__, snapshot)


@pytest.fixture
def settings():
    """The settings module `config`; every attribute change a test makes is undone afterwards."""
    module = sys.modules["config"]
    snapshot = dict(module.__dict__)
    yield module
    _restore(module.__dict__, snapshot)


class _Cursor:
    def __init__(self, driver, conn):
        self._driver, self._conn = driver, conn
        self._result = None
        self.description = None

    def execute(self, sql):
        self._driver.log.append(("execute", sql))
        error = self._driver._failure("execute", self._conn.closed)
        if error is not None:
            raise error
        self._result = self._driver.tables.get(sql)
        if self._result is None:
            self.description = None
        else:
            self.description = tuple((name, 1, None, None, None, None, None) for name in self._result[0])

    def fetchall(self):
        self._driver.log.append(("fetchall",))
        if self._conn.closed or self._result is None:
            error = self._driver.OperationalError("Statement not executed or executed statement has no resultset")
            self._driver.raised.append(error)
            raise error
        return list(self._result[1])


class _FalsyCursor(_Cursor):
    def __bool__(self):
        return False


class _Connection:
    def __init__(self, driver):
        self._driver = driver
        self.closed = False

    def cursor(self):
        self._driver.log.append(("cursor",))
        if self._driver.falsy_cursor is True:
            cursor = _FalsyCursor(self._driver, self)
        elif self._driver.falsy_cursor is not False:
            cursor = self._driver.falsy_cursor
        else:
            cursor = _Cursor(self._driver, self)
        self._driver.cursors.append(cursor)
        return cursor

    def commit(self):
        self._driver.log.append(("commit",))
        error = self._driver._failure("commit", self.closed)
        if error is not None:
            raise error

    def close(self):
        self._driver.log.append(("close",))
        self.closed = True


class RecordingDriver:
    """A recording double of the pymssql package.

    tables: SQL text -> (column names, list of row tuples). Options:
      falsy_cursor: True for a cursor object that is false by truth, or any other value
                    (None, 0, "") for cursor() to return that value instead of a cursor;
      fail_connect_at, fail_execute_at, fail_commit_at: the n-th call (1-based, counted over
                    the whole driver) of connect / execute / commit raises OperationalError.
    Every call goes into `log` in order; every connection into `connections`, every cursor()
    result into `cursors`, every exception the double raises into `raised`.
    """

    class Error(Exception):
        pass

    class OperationalError(Error):
        pass

    def __init__(self, tables=None, *, falsy_cursor=False, fail_connect_at=None, fail_execute_at=None,
                 fail_commit_at=None):
        self.tables = dict(tables or {})
        self.falsy_cursor = falsy_cursor
        self._fail_at = {"connect": fail_connect_at, "execute": fail_execute_at, "commit": fail_commit_at}
        self._counts = {"connect": 0, "execute": 0, "commit": 0}
        self.log, self.connections, self.cursors, self.raised = [], [], [], []

    def _failure(self, what, closed=False):
        """The error the n-th call of `what` raises, or None; the caller raises it in its own frame."""
        self._counts[what] += 1
        if closed:
            error = self.OperationalError(f"{what} on a closed connection")
        elif self._counts[what] == self._fail_at[what]:
            error = self.OperationalError(f"{what} failed (call {self._counts[what]})")
        else:
            return None
        self.raised.append(error)
        return error

    def connect(self, **kwargs):
        self.log.append(("connect", list(kwargs.items())))
        error = self._failure("connect")
        if error is not None:
            raise error
        conn = _Connection(self)
        self.connections.append(conn)
        return conn

    def executed(self):
        """The SQL texts passed to execute, in order."""
        return [entry[1] for entry in self.log if entry[0] == "execute"]

    def connect_kwargs(self):
        """The keyword arguments of each connect, as ordered lists of items."""
        return [entry[1] for entry in self.log if entry[0] == "connect"]


@pytest.fixture
def fake_pymssql():
    """Factory: fake_pymssql(tables, **options) -> a RecordingDriver (see its docstring)."""
    return RecordingDriver


# The suites of the C++ module itself, as against those of torvex_tools: `pytest -m module` runs them
# (make module-test, on each CPython that CI proves, and cibuildwheel's test of each wheel).
MODULE_SUITES = {f"test_{name}.py" for name in (
    "acquisition", "binding", "differential", "hostile", "indexmap", "lookup", "mssql", "mssql_real_driver",
    "realtime_http", "reentry", "scoring", "script_run", "stubs", "surface", "writeback")}


def pytest_collection_modifyitems(items):
    for item in items:
        if item.path.name in MODULE_SUITES:
            item.add_marker(pytest.mark.module)


# Property tests run a modest number of examples by default;
# `pytest --hypothesis-profile=long` runs them long.
hypothesis.settings.register_profile("long", max_examples=5000)


def pytest_xdist_auto_num_workers(config):
    """`-n auto`: one worker per CPU this process may run on (taskset, a container's cpuset), not per core
    of the machine, so that a run confined to two CPUs starts two workers."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None


def pytest_configure(config):
    if _BUSY is not None:  # said once, in one line, rather than as a traceback in every test that needs port 9000
        raise pytest.UsageError(f"the suite cannot start its servers: {_BUSY}")


def _one_line(report, excinfo):
    """A report of BusyAddress is its message alone: the address that is taken, not a traceback."""
    if excinfo is not None and excinfo.errisinstance(BusyAddress):
        report.longrepr = f"{excinfo.typename}: {excinfo.value}"
    return report


@pytest.hookimpl(wrapper=True)
def pytest_runtest_makereport(item, call):
    return _one_line((yield), call.excinfo)
