"""One writer per plant: the application lock of the SQL Server stand-in through real pymssql sessions, the
runner's lock on it, and two services through the real command (active and standby, kill, a cut session)."""
import contextlib
import re
import secrets
import signal
import sqlite3
import sys
import threading
import time
import types
from datetime import datetime
from pathlib import Path

import pymssql
import pytest
import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))
from netaddr import free_port  # noqa: E402
from test_end_to_end import read_written  # noqa: E402
import test_service  # noqa: E402
from test_service import Child, json_records, pass_records, sql  # noqa: E402

from torvex_tools.runner import plantlock  # noqa: E402
from torvex_tools.standins import applock  # noqa: E402
from torvex_tools.standins.sqlserver import SqlServerStandin  # noqa: E402

plant = test_service.plant   # the fixture: a small plant behind both stand-ins

GET = ("DECLARE @r int; EXEC @r = sp_getapplock @Resource = N'{resource}', @LockMode = '{mode}', "
       "@LockOwner = 'Session', @LockTimeout = {timeout}; SELECT @r")
RELEASE = "DECLARE @r int; EXEC @r = sp_releaseapplock @Resource = N'{resource}', @LockOwner = 'Session'; SELECT @r"
MODE = "SELECT APPLOCK_MODE('public', N'{resource}', 'Session')"


@pytest.fixture
def server(tmp_path):
    db = tmp_path / "empty.sqlite"
    sqlite3.connect(db).close()
    password = secrets.token_urlsafe(12)
    with SqlServerStandin(db, password, port=0) as standin:
        standin.password = password
        yield standin


@pytest.fixture
def connect(server):
    opened = []

    def connect():
        conn = pymssql.connect(host=server.address, port=server.port, user="sa", password=server.password,
                               database="TORVEX", login_timeout=10, timeout=10)
        opened.append(conn)
        return conn
    yield connect
    for conn in opened:
        with contextlib.suppress(Exception):
            conn.close()


def value(conn, sql, **fields):
    cursor = conn.cursor()
    cursor.execute(sql.format(**{"resource": "plant", "mode": "Exclusive", "timeout": 0, **fields}))
    return cursor.fetchone()[0]


# --- the stand-in's application locks -------------------------------------------------------------------------

def test_an_exclusive_session_lock_is_held_once_and_freed_by_release_or_by_the_session_s_end(connect):
    first, second = connect(), connect()
    assert value(first, GET) == 0
    assert value(second, GET) == -1                       # held by another session: no wait with a time-out of 0
    assert (value(first, MODE), value(second, MODE)) == ("Exclusive", "NoLock")
    assert value(first, GET) == 0                         # the holder may take it again: two releases free it
    assert value(first, RELEASE) == 0 and value(second, GET) == -1
    assert value(first, RELEASE) == 0 and value(second, GET) == 0
    assert value(first, GET, resource="Plant") == 0       # names are compared with their case
    assert value(first, GET, resource="p" * 255 + "x") == 0
    assert value(second, GET, resource="p" * 255 + "y") == -1   # cut to 255 characters: the same lock
    first.close()
    assert value(second, GET, resource="Plant") == 0      # the session ended: its locks went with it


@pytest.mark.parametrize("held, wanted, code", [
    ("Shared", "Shared", 0), ("Shared", "Update", 0), ("Update", "Update", -1), ("IntentShared", "IntentExclusive", 0),
    ("IntentExclusive", "Shared", -1), ("Shared", "Exclusive", -1), ("Exclusive", "IntentShared", -1),
])
def test_modes_follow_sql_server_s_compatibility(connect, held, wanted, code):
    first, second = connect(), connect()
    assert value(first, GET, mode=held) == 0
    assert value(second, GET, mode=wanted) == code


def test_a_wait_is_granted_when_the_holder_lets_go_times_out_or_ends_a_deadlock(connect):
    first, second = connect(), connect()
    assert value(first, GET) == 0
    started = time.monotonic()
    assert value(second, GET, timeout=300) == -1 and time.monotonic() - started >= 0.3
    threading.Timer(0.3, first.close).start()
    assert value(second, GET, timeout=10_000) == 1        # granted after waiting for the holder
    # second holds "plant"; first' holds "other" and waits for "plant"; second asking for "other" closes the cycle
    third = connect()
    assert value(third, GET, resource="other") == 0
    waiter = threading.Thread(target=lambda: value(third, GET, timeout=3_000))
    waiter.start()
    time.sleep(0.3)
    assert value(second, GET, resource="other", timeout=3_000) == -3
    value(second, RELEASE)
    waiter.join()


def test_a_wait_ends_when_the_server_stops(server, connect):
    first, second = connect(), connect()
    value(first, GET)
    threading.Timer(0.3, server.stop).start()
    started = time.monotonic()
    with contextlib.suppress(pymssql.Error):   # -2 if the answer still gets through; the server then goes
        assert value(second, GET, timeout=-1) == -2
    assert time.monotonic() - started < 5


@pytest.mark.parametrize("sql, number", [
    (RELEASE, 1223),                                                           # not held
    ("EXEC sp_getapplock @Resource = N'a', @Mode = 'Exclusive'", 8145),
    ("EXEC sp_getapplock @Resource = N'a'", 201),
    ("EXEC sp_getapplock @Resource = N'a', @LockMode = 'Exclusive', @LockOwner = 'Transaction'", 40517),
    ("EXEC sp_getapplock @Resource = N'a', @LockMode = 'Sole', @LockOwner = 'Session'", 50000),
    ("EXEC sp_getapplock N'a', 'Exclusive'", 119),
    ("EXEC sp_getapplock @Resource = @name, @LockMode = 'Exclusive'", 102),     # values are literals only
    ("SELECT 1; EXEC sp_getapplock @Resource = N'a', @LockMode = 'Exclusive'", 102),
    ("DECLARE @r int; EXEC @r = sp_getapplock @Resource = N'a', @LockMode = 'Exclusive'; SELECT @r; DROP TABLE t",
     156),
    ("EXEC xp_cmdshell 'applock'", 2812),
])
def test_other_forms_and_bad_arguments_are_refused_as_sql_server_refuses_them(connect, sql, number):
    cursor = connect().cursor()
    with pytest.raises(pymssql.Error) as raised:
        cursor.execute(sql.format(resource="plant"))
        cursor.fetchall()
    assert raised.value.args[0] == number, raised.value


def test_a_resource_name_is_a_literal_whatever_it_holds(connect, server):
    name = "x'; DROP TABLE t; --"
    first, second = connect(), connect()
    assert value(first, GET, resource=name.replace("'", "''")) == 0
    assert value(second, GET, resource=name.replace("'", "''")) == -1
    assert applock.parse("SELECT N'applock' AS x") is None   # a batch that only mentions it is any other batch


# --- the runner's lock ------------------------------------------------------------------------------------------

def settings_for(server, **changes):
    return types.SimpleNamespace(**{"_DB_HOST": server.address, "_PORT": server.port, "_DB_USER": "sa",
                                    "_DB_PWD": server.password, "_DB_NAME": "TORVEX", **changes})


def test_the_runner_s_lock_is_taken_verified_and_lost_with_its_session(server, connect):
    config = settings_for(server)
    lock, other = plantlock.DatabaseLock(config), plantlock.DatabaseLock(settings_for(server, _DB_NAME="torvex"))
    assert lock.acquire() and lock.resource == "torvex:torvex"
    assert not other.acquire()                  # the same database, whatever the case of its name
    lock.verify()
    assert value(connect(), MODE, resource="torvex:torvex") == "NoLock"
    server.stop()
    server.start()                              # a new server process: the session and its lock are gone
    with pytest.raises(plantlock.LockLost, match=r"the lock of plant TORVEX on 127\.0\.0\.1:\d+ was lost"):
        lock.verify()
    assert other.acquire() and not lock.acquire()
    other.release()
    assert lock.acquire()
    lock.release()


def test_the_pooled_write_back_runs_on_the_lock_s_session(server):
    config = settings_for(server)
    lock = plantlock.DatabaseLock(config)
    lock.acquire()
    session = plantlock.LockSession(lock)
    cursor = session.cursor(*lock.target)
    cursor.execute("SELECT @@SPID")
    assert cursor.fetchone()[0] == value(lock.conn, "SELECT @@SPID")
    with pytest.raises(ValueError, match="another database"):
        session.cursor(lock.target[0], "sa", lock.target[2], "OTHER")
    session.close()
    lock.verify()                               # the write-back leaves the session, and the lock, as they were
    lock.release()


# --- two services on one plant ----------------------------------------------------------------------------------

def _env(plant, host):
    """The child environment of a runner on `host`: a runtime directory of its own, as on another machine."""
    directory = plant.tmp / host
    directory.mkdir(mode=0o700)
    return {**plant.env, "RUNTIME_DIRECTORY": str(directory)}


def service_as(plant, host, *words):
    """A standby service on `host` at a 1 s cadence, logging JSON."""
    return Child(["run", "--config-dir", plant.settings, "--every", "1s", "--standby", "--log-format", "json",
                  *words], _env(plant, host))


def _intervals(lines):
    """(start, end) in Unix seconds of each pass that wrote (outcome ok)."""
    spans = []
    for record in pass_records(lines):
        if record["outcome"] == "ok":
            start = datetime.fromisoformat(record["started"]).timestamp()
            spans.append((start, start + record["duration"]))
    return spans


def test_two_standby_services_write_one_at_a_time_and_the_standby_takes_over_a_killed_active(plant):
    ports = free_port(), free_port()
    first = service_as(plant, "host-a", "--metrics-port", ports[0])
    first.wait_for('"pass": 1')
    second = service_as(plant, "host-b", "--metrics-port", ports[1])
    second.wait_for("on standby: another torvex run holds the lock of plant TORVEX on 127.0.0.1:")
    time.sleep(2.5)
    health = requests.get(f"http://127.0.0.1:{ports[1]}/healthz", timeout=5)
    assert health.status_code == 200 and health.text.startswith("standby: another torvex run holds the lock")
    assert 'torvex_role{torvex_role="standby"} 1.0' in requests.get(f"http://127.0.0.1:{ports[1]}/metrics",
                                                                    timeout=5).text
    assert pass_records(second.stderr) == []     # the standby has not run a pass

    killed = time.time()
    first.process.kill()
    first.finish()
    took = second.wait_for("active: took the lock of plant TORVEX")
    second.wait_for('"outcome": "ok"')
    taken = datetime.fromisoformat(json_records([took])[0]["time"]).timestamp()
    assert taken - killed < 5, taken - killed
    time.sleep(1.5)
    second.signal(signal.SIGTERM)
    assert second.finish() == 0

    spans = sorted([(s, e, "a") for s, e in _intervals(first.stderr)] + [(s, e, "b") for s, e in
                                                                        _intervals(second.stderr)])
    assert {who for _, _, who in spans} == {"a", "b"}
    for (_, end, _), (start, _, _) in zip(spans, spans[1:]):
        assert end <= start, spans           # never two passes at once
    assert min(s for s, _, who in spans if who == "b") > killed
    assert sum("taking over as soon as it is free" in line for line in second.stderr) == 1   # logged once


def test_without_standby_a_runner_on_another_host_exits_2_with_the_lock_s_message(plant):
    first = service_as(plant, "host-a")
    first.wait_for('"pass": 1')
    for words in (["--every", "1s"], []):
        other = Child(["run", "--config-dir", plant.settings, *words], _env(plant, f"host-b{len(words)}"))
        assert other.finish() == 2
        assert other.stderr[-1] == ("torvex run: another torvex run holds the lock of plant TORVEX on "
                                    f"127.0.0.1:{plant.sqlserver.port}")
    first.signal(signal.SIGTERM)
    assert first.finish() == 0


def test_a_runner_whose_lock_session_is_cut_writes_nothing_until_it_holds_the_lock_again(plant):
    child = service_as(plant, "host-a")
    child.wait_for('"outcome": "ok"')
    plant.sqlserver.stop()
    plant.sqlserver.start()                      # the same port; every session is gone
    intruder = pymssql.connect(host="127.0.0.1", port=plant.sqlserver.port, user="sa", password=plant.password,
                               database="TORVEX")
    assert value(intruder, GET, resource="torvex:torvex") == 0
    child.wait_for("was lost")
    child.wait_for("on standby")
    frozen = read_written(plant.db)
    time.sleep(2.5)
    assert read_written(plant.db) == frozen      # it wrote nothing while another session held the lock
    intruder.close()
    child.wait_for("active: took the lock")
    deadline = time.monotonic() + 20
    while read_written(plant.db) == frozen and time.monotonic() < deadline:
        time.sleep(0.2)
    assert read_written(plant.db) != frozen
    child.signal(signal.SIGTERM)
    assert child.finish() == 0
    lost = [r for r in pass_records(child.stderr) if r["outcome"] == "abandoned"]
    assert lost and all(r["exit_code"] == 3 for r in lost)


@pytest.mark.parametrize("words", [[], ["--pooled"]], ids=["main program", "pooled"])
def test_a_single_pass_whose_lock_session_is_cut_before_its_write_back_writes_nothing_and_exits_3(plant, words):
    # Formulas that take 0.2 s each (the runtime's limit is a little more) hold the pass in its scoring ...
    sql(plant.db, "UPDATE scorelist SET formula = '(function () { var t = Date.now(); "
                  "while (Date.now() - t < 200) {} return 0.5; })()' WHERE secondpoint IS NOT NULL")
    before = read_written(plant.db)
    child = Child(["run", "--config-dir", plant.settings, *words], _env(plant, "host-a"))
    deadline = time.monotonic() + 30
    while len(plant.realtime.requests) < 6 and time.monotonic() < deadline:
        time.sleep(0.05)
    plant.sqlserver.stop()
    plant.sqlserver.start()                     # ... while its lock session goes
    assert child.finish() == 3, child.stderr
    assert re.fullmatch(r"torvex run: the lock of plant TORVEX on 127\.0\.0\.1:\d+ was lost \(its session ended: "
                        r"\w+\); nothing is written until it is held again", child.stderr[-1]), child.stderr
    assert child.stdout == [] and read_written(plant.db) == before
