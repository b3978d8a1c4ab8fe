"""The pooled pass against the real stand-ins: the same results as the plain pass, all or nothing.

Plants live in SQLite behind the SQL Server stand-in (real pymssql), point values behind the real-time
stand-in on port 9000 of its own loopback address (real requests), formulas and conditions run on QuickJS. Fault tests stop or kill
the stand-ins in the middle of a step, from the pass's own progress reports.
"""
import contextlib
import json
import os
import re
import secrets
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import types
from pathlib import Path

import psutil
import pymssql
import pytest
import requests

import torvex_tools
from torvex_tools.demo import plant as demo_plant
from torvex_tools.javascript import QuickJSRuntime
from torvex_tools.runner.pooled import PooledIO, PooledSettingError, _batch_values
from torvex_tools.standins.realtime import RealtimeStandin
from torvex_tools.standins.sqlserver import PASSWORD_ENV, SqlServerStandin

from netaddr import free_loopback

REALTIME_ADDRESS = free_loopback()
PYTHON_DIR = str(Path(torvex_tools.__file__).resolve().parents[1])
RESULT_TABLES = ("conditionlist", "scorelist", "subsystemweightlist", "systemweightlist", "unitweightlist")
ALL_TABLES = ("pointconfigs",) + RESULT_TABLES


from torvex_tools.runner.drive import drive_pass  # noqa: E402


class Watched(PooledIO):
    """PooledIO that keeps the engine it was handed and calls `hooks[step](done, total)` on progress."""

    def __init__(self, module, config, **hooks):
        super().__init__(module, config)
        self.engine = None
        self.progress = []
        self._hooks = hooks
        self.on_progress = self._progressed

    def step(self, name, engine):
        if engine is not None:
            self.engine = engine
        return super().step(name, engine)

    def _progressed(self, step, done, total):
        self.progress.append((step, done, total))
        hook = self._hooks.get(step)
        if hook is not None:
            hook(done, total)


# --- plants --------------------------------------------------------------------------------------------------

def generated_rows(points=120, items=150, conditions=30, subsystems=12, systems=4, units=2):
    """A plant in the demo's layout with every kind of result: built-in and JavaScript items, boolean, number
    and text conditions (one with a quote), integral JavaScript results, and two point rows sharing one name."""
    names = [f"G{i % 3}:P{i:04d}.PNT" for i in range(points)]
    names[points - 1] = names[5]
    rows = {"pointconfigs": [(name, f"point {i}", "bar") for i, name in enumerate(names)]}
    formulas = ["0", "1", "2", "x1/x2", "Math.max(0, 1 - Math.abs(x1 - x2) / 7)", "x1 > x2 ? 1 : 0.25",
                "x1 >= x2 ? 1 : 0"]
    rows["scorelist"] = [(f"item {i}", str(i * 7 % points), str(i * 11 % points), formulas[i % len(formulas)],
                          f"I{i:04d}") for i in range(items)]
    codes = ["x1>x2", "x1 + x2", "\"it's \" + (x1 > x2)", "x1>x2&&x2<3"]
    rows["conditionlist"] = [(f"condition {i}", f"{i % points},{(i * 5 + 1) % points}", codes[i % len(codes)])
                             for i in range(conditions)]

    def blocks(parents, children):
        return [",".join(str(c) for c in range(p * children // parents, (p + 1) * children // parents))
                for p in range(parents)]

    def weights(keys):
        return ",".join(str(1 + int(k) % 3) for k in keys.split(","))

    rows["subsystemweightlist"] = [("1", str(1 + i % systems), str(i + 1), "1", f"sub {i}", keys, weights(keys),
                                    str(i % conditions), f"SS{i:03d}")
                                   for i, keys in enumerate(blocks(subsystems, items))]
    rows["systemweightlist"] = [("1", str(i + 1), "1", f"system {i}", keys, weights(keys), "0", f"SY{i:02d}")
                                for i, keys in enumerate(blocks(systems, subsystems))]
    rows["unitweightlist"] = [(str(i + 1), "1", f"unit {i}", keys, weights(keys), "1", f"U{i}")
                              for i, keys in enumerate(blocks(units, systems))]
    values = {name: round((i * 0.37) % 4 - 1, 3) for i, name in enumerate(names)}
    return rows, values


def make_plant(path, kind):
    """Write a plant into the SQLite file `path`; the point values to serve."""
    if kind == "demo":
        return demo_plant.build(path)
    rows, values = generated_rows()
    demo_plant.write_tables(path, rows)
    return values


def snapshot(path):
    """Every row of the six tables, by id."""
    with contextlib.closing(sqlite3.connect(path)) as db:
        return {table: db.execute(f"SELECT * FROM {table} ORDER BY id").fetchall() for table in ALL_TABLES}


def results(path):
    """table -> [(indice, result, time)] of the five written tables."""
    with contextlib.closing(sqlite3.connect(path)) as db:
        return {table: db.execute(f"SELECT indice, result, time FROM {table} ORDER BY indice").fetchall()
                for table in RESULT_TABLES}


def shifted(values, by=0.75):
    return {name: round(value + by, 3) for name, value in values.items()}


# --- fixtures ------------------------------------------------------------------------------------------------

@pytest.fixture
def password():
    return secrets.token_urlsafe(18)


@pytest.fixture
def module(torvex, settings, password):
    """The TORVEX module on real pymssql and QuickJS, with a fixed clock and the stand-ins' settings."""
    stamp = time.time()
    torvex.pymssql = pymssql
    torvex.execjs = types.SimpleNamespace(eval=QuickJSRuntime().eval)
    # Both passes stamp the same acquisition time, so whole rows can be compared.
    torvex.time = types.SimpleNamespace(time=lambda: stamp, localtime=time.localtime, strftime=time.strftime)
    settings._EXA_IP = REALTIME_ADDRESS
    settings._EXA_TIMEOUT = 10
    settings._DB_HOST = "127.0.0.1"
    settings._DB_USER = "sa"
    settings._DB_PWD = password
    settings._DB_NAME = "TORVEX"
    settings._DB_TIMEOUT = 10
    return torvex


@contextlib.contextmanager
def sql_server(path, password, settings):
    with SqlServerStandin(path, password, address="127.0.0.1", port=0) as server:
        settings._PORT = server.port
        yield server


def child_environment():
    inherited = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS")}
    return {**inherited, "PYTHONPATH": os.pathsep.join(p for p in (PYTHON_DIR, inherited.get("PYTHONPATH")) if p)}


@contextlib.contextmanager
def standin_child(words, ready, log_path, env=None):
    """`torvex standin WORDS...` in a child process; yields (process, match of `ready` in its output)."""
    with open(log_path, "wb") as log:
        proc = subprocess.Popen([sys.executable, "-m", "torvex_tools.cli", "standin", *words],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                env={**child_environment(), **(env or {})})
    try:
        deadline = time.monotonic() + 30
        while not (found := re.search(ready, Path(log_path).read_text(errors="replace"))):
            assert proc.poll() is None and time.monotonic() < deadline, Path(log_path).read_text()
            time.sleep(0.05)
        yield proc, found
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()


def sql_server_child(path, password, log_path):
    return standin_child(["sqlserver", "--db", str(path), "--address", "127.0.0.1", "--port", "0"],
                         r"on 127\.0\.0\.1:(\d+)", log_path, env={PASSWORD_ENV: password})


def read_through(port, password):
    """The result rows of the five tables, read through the SQL Server stand-in with pymssql."""
    with contextlib.closing(pymssql.connect(host="127.0.0.1", port=port, user="sa", password=password,
                                            database="TORVEX", login_timeout=10, timeout=10)) as conn:
        cursor = conn.cursor()
        found = {}
        for table in RESULT_TABLES:
            cursor.execute(f"SELECT indice, result, time FROM [TORVEX].[dbo].[{table}] ORDER BY indice")
            found[table] = cursor.fetchall()
        return found


def pooled(module, settings, **values):
    for name, value in values.items():
        setattr(settings, name, value)
    return Watched(module, settings)


# --- the same results ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["demo", "generated"])
@pytest.mark.parametrize("pool", [
    {"_EXA_WORKERS": 8, "_EXA_BATCH": 1},
    {"_EXA_WORKERS": 3, "_EXA_BATCH": 7, "_DB_BATCH": 13},
    {"_EXA_WORKERS": 1, "_EXA_BATCH": 500, "_DB_BATCH": 500},
], ids=["defaults", "odd-batches", "one-request"])
def test_pooled_pass_writes_exactly_what_the_plain_pass_writes(module, settings, password, tmp_path, kind, pool):
    plain_db, pooled_db = tmp_path / "plain.sqlite", tmp_path / "pooled.sqlite"
    values = make_plant(plain_db, kind)
    make_plant(pooled_db, kind)
    originals = (module.MSSQL, module.get_now_data)
    with RealtimeStandin(values, address=REALTIME_ADDRESS):
        with sql_server(plain_db, password, settings):
            drive_pass(module)
        with sql_server(pooled_db, password, settings):
            io = pooled(module, settings, **pool)
            drive_pass(module, io=io)
    assert (module.MSSQL, module.get_now_data) == originals
    plain, pooled_rows = snapshot(plain_db), snapshot(pooled_db)
    assert all(row[-2] is not None for table in RESULT_TABLES for row in plain[table])
    for table in ALL_TABLES:
        assert len(pooled_rows[table]) == len(plain[table])
        for plain_row, pooled_row in zip(plain[table], pooled_rows[table]):
            assert pooled_row == plain_row, table
    points = len(plain["pointconfigs"])
    assert ("acquire", points, points) in io.progress
    statements = sum(len(rows) for table, rows in plain.items() if table != "pointconfigs")
    assert io.progress[-1] == ("write", statements, statements)


class RecordingDriver:
    """pymssql in front of the real driver, recording connects, executed texts and commits."""

    def __init__(self, log):
        self._log = log
        self.Error = pymssql.Error

    def connect(self, **kwargs):
        self._log.append(("connect", tuple(kwargs)))
        return _RecordingConnection(pymssql.connect(**kwargs), self._log)


class _RecordingConnection:
    def __init__(self, conn, log):
        self._conn, self._log = conn, log

    def cursor(self):
        return _RecordingCursor(self._conn.cursor(), self._log)

    def commit(self):
        self._log.append(("commit",))
        self._conn.commit()

    def rollback(self):
        self._log.append(("rollback",))
        self._conn.rollback()

    def close(self):
        self._log.append(("close",))
        self._conn.close()


class _RecordingCursor:
    def __init__(self, cursor, log):
        self._cursor, self._log = cursor, log

    def execute(self, sql):
        self._log.append(("execute", sql))
        self._cursor.execute(sql)

    def fetchall(self):
        return self._cursor.fetchall()

    @property
    def description(self):
        return self._cursor.description


def test_statements_and_requests_are_the_plain_pass_s_combined(module, settings, password, tmp_path):
    """Same SELECT and UPDATE texts in the same order, on one connection per step, one commit; every point
    requested in row order, at most _EXA_BATCH names per request."""
    db = tmp_path / "plant.sqlite"
    values = make_plant(db, "generated")
    plain_texts = []

    class RecordingMSSQL(module.MSSQL):
        def ExecQuery(self, sql):
            plain_texts.append(sql)
            return super().ExecQuery(sql)

        def ExecNonQuery(self, sql):
            plain_texts.append(sql)
            return super().ExecNonQuery(sql)

    log = []
    with RealtimeStandin(values, address=REALTIME_ADDRESS) as realtime, sql_server(db, password, settings):
        with contextlib.ExitStack() as plain_bindings:
            saved = module.MSSQL
            module.MSSQL = RecordingMSSQL
            plain_bindings.callback(setattr, module, "MSSQL", saved)
            drive_pass(module)
        plain_requests = [r.items for r in realtime.requests]
        realtime.requests.clear()
        module.pymssql = RecordingDriver(log)
        drive_pass(module, io=pooled(module, settings, _EXA_BATCH=16, _EXA_WORKERS=4, _DB_BATCH=40))
        pooled_requests = [r.items for r in realtime.requests]

    kinds = [entry[0] for entry in log]
    construct_end = kinds.index("close")
    assert kinds[:construct_end + 1] == ["connect"] + ["execute"] * 6 + ["close"]
    assert kinds[construct_end + 1:] == ["connect"] + ["execute"] * (kinds.count("execute") - 6) + ["commit", "close"]
    assert {entry[1] for entry in log if entry[0] == "connect"} == {
        ("host", "user", "password", "database", "port", "charset", "login_timeout", "timeout", "tds_version")}
    batches = [entry[1] for entry in log if entry[0] == "execute"]
    updates = [sql for batch in batches[6:] for sql in batch.split("\n")]
    assert batches[:6] + updates == plain_texts
    assert [len(batch.split("\n")) for batch in batches[6:-1]] == [40] * (len(batches) - 7)

    names = [name for items in plain_requests for name in items]
    assert all(len(items) == 1 for items in plain_requests)
    assert sorted(map(tuple, pooled_requests)) == sorted(tuple(names[i:i + 16]) for i in range(0, len(names), 16))


def test_point_requests_share_a_few_kept_alive_connections(module, settings, password, tmp_path):
    db = tmp_path / "plant.sqlite"
    values = make_plant(db, "generated")
    seen = set()

    def connections(done, total):
        seen.update(c.laddr for c in psutil.Process().net_connections(kind="tcp")
                    if c.raddr and tuple(c.raddr) == (REALTIME_ADDRESS, 9000) and c.status == psutil.CONN_ESTABLISHED)

    with RealtimeStandin(values, address=REALTIME_ADDRESS) as realtime, sql_server(db, password, settings):
        settings._EXA_WORKERS, settings._EXA_BATCH = 3, 1
        drive_pass(module, io=Watched(module, settings, acquire=connections))
        assert len(realtime.requests) == len(values) + 1  # one name is served twice
    assert 1 <= len(seen) <= 3


# --- failures ------------------------------------------------------------------------------------------------

def test_sql_server_killed_mid_write_back_leaves_the_previous_pass_whole(module, settings, password, tmp_path):
    db = tmp_path / "plant.sqlite"
    values = make_plant(db, "generated")
    with RealtimeStandin(values, address=REALTIME_ADDRESS) as realtime:
        with sql_server_child(db, password, tmp_path / "first.log") as (_, found):
            settings._PORT = int(found.group(1))
            drive_pass(module, io=pooled(module, settings))
            previous = read_through(settings._PORT, password)

        realtime.set_values(shifted(values))
        with sql_server_child(db, password, tmp_path / "killed.log") as (proc, found):
            settings._PORT = int(found.group(1))

            def kill_after_first_batch(done, total):
                if done < total:
                    proc.send_signal(signal.SIGKILL)
                    proc.wait()

            io = Watched(module, settings, write=kill_after_first_batch)
            settings._DB_BATCH = 25
            with pytest.raises(pymssql.Error) as raised:
                drive_pass(module, io=io)
        assert proc.returncode == -signal.SIGKILL
        assert [entry for entry in io.progress if entry[0] == "write"][:1] == [("write", 25, io.progress[-1][2])]
        assert raised.value.torvex_context["step"] == "write"

        with sql_server_child(db, password, tmp_path / "restarted.log") as (_, found):
            assert read_through(int(found.group(1)), password) == previous
            # The killed pass would have changed the rows: a complete one does.
            settings._PORT = int(found.group(1))
            drive_pass(module, io=pooled(module, settings))
            assert read_through(settings._PORT, password) != previous


@pytest.mark.parametrize("workers, batch", [(1, 1), (1, 10), (4, 5)])
def test_realtime_standin_stopped_halfway_ends_the_pass_with_the_point_and_writes_nothing(
        module, settings, password, tmp_path, workers, batch):
    db = tmp_path / "plant.sqlite"
    values = make_plant(db, "generated")
    before = snapshot(db)
    names = [row[1] for row in before["pointconfigs"]]
    values_file = tmp_path / "values.json"
    values_file.write_text(json.dumps(values))
    with sql_server(db, password, settings), \
            standin_child(["realtime", "--values", str(values_file), "--address", REALTIME_ADDRESS],
                          r"serving \d+ points", tmp_path / "realtime.log") as (proc, _):
        def stop_at_half(done, total):
            if done >= total // 2 and proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                proc.wait(10)

        io = Watched(module, settings, acquire=stop_at_half)
        settings._EXA_WORKERS, settings._EXA_BATCH = workers, batch
        with pytest.raises(requests.ConnectionError) as raised:
            drive_pass(module, io=io)
    context = raised.value.torvex_context
    assert context["step"] == "acquire"
    failed = names.index(context["point"])
    # One worker fails at the first batch after the half. With more, which batch fails first depends on
    # the machine's load: a worker held up on an early batch lets the others fetch past the half before the
    # stand-in stops, so that early batch is the one that fails. What holds either way is checked below.
    if workers == 1:
        assert failed == -(-(len(names) // 2) // batch) * batch
    assert failed % batch == 0 and context.get("batch", [context["point"]]) == names[failed:failed + batch]
    engine = io.engine
    assert list(engine.inputData) == list(dict.fromkeys(names[:failed]))
    assert engine.inputData == {name: values[name] for name in names[:failed]}
    assert snapshot(db) == before


def test_statement_failing_inside_a_batch_rolls_back_everything_and_names_its_row(
        module, settings, password, tmp_path):
    db = tmp_path / "plant.sqlite"
    values = make_plant(db, "generated")
    with RealtimeStandin(values, address=REALTIME_ADDRESS) as realtime, sql_server(db, password, settings):
        drive_pass(module, io=pooled(module, settings))
        previous = snapshot(db)
        with contextlib.closing(sqlite3.connect(db)) as conn:
            conn.execute("CREATE TRIGGER refuse BEFORE UPDATE ON scorelist WHEN NEW.indice = 57 "
                         "BEGIN SELECT RAISE(ABORT, 'row 57 is under maintenance'); END")
            conn.commit()
        realtime.set_values(shifted(values))
        io = pooled(module, settings, _DB_BATCH=20)
        with pytest.raises(pymssql.IntegrityError) as raised:
            drive_pass(module, io=io)
    assert "row 57 is under maintenance" in str(raised.value)
    context = raised.value.torvex_context
    assert (context["step"], context["table"], context["indice"]) == ("write", "scorelist", 57)
    assert re.fullmatch(r"UPDATE \[TORVEX\]\.\[dbo\]\.\[scorelist\] SET \[result\] = N'[^']*', "
                        r"\[time\] = N'[-0-9: ]{19}' WHERE \[indice\] = 57", context["statement"])
    assert ("scorelist", 57) in context["batch"] and len(context["batch"]) == 20
    # Conditions and the first items went in earlier batches of the same transaction.
    assert [entry for entry in io.progress if entry[0] == "write"][:2] == [("write", 20, io.progress[-1][2]),
                                                                            ("write", 40, io.progress[-1][2])]
    assert snapshot(db) == previous


def _drop_last_condition(engine):
    del engine.conditionMap[str(len(engine.conditionlist) - 1)]


def _swap_two_items(engine):
    items = list(engine.outputData.items())
    items[0], items[1] = items[1], items[0]
    engine.outputData = dict(items)


@pytest.mark.parametrize("spoil, error", [(_drop_last_condition, KeyError), (_swap_two_items, ValueError)],
                         ids=["missing-condition-result", "results-out-of-line"])
def test_failure_inside_output_score_writes_nothing(module, settings, password, tmp_path, spoil, error):
    """The plain write-back would have committed the rows before the failure; the pooled one writes none."""
    db = tmp_path / "plant.sqlite"
    values = make_plant(db, "generated")
    before = snapshot(db)
    with RealtimeStandin(values, address=REALTIME_ADDRESS), sql_server(db, password, settings):
        io = pooled(module, settings)
        with io.step("construct", None):
            engine = module.HealthyScoringSystem()
        with io.step("acquire", engine):
            engine.getInputDate()
        engine.Scoring()
        engine.Conditioning()
        for level in ("subsystem", "system", "unit"):
            engine.weightedSumScoring(level)
        spoil(engine)
        saved = module.MSSQL
        with pytest.raises(error) as raised:
            with io.step("write", engine):
                engine.outputScore()
        assert module.MSSQL is saved
        assert raised.value.torvex_context == {"step": "write"}
    assert snapshot(db) == before


@pytest.mark.parametrize("unknown_at, batch, raised_at", [(13, 1, 13), (13, 5, 10), (10, 5, 10), (0, 4, 0)])
def test_a_point_the_service_refuses_fails_at_its_own_batch(module, settings, password, tmp_path,
                                                             unknown_at, batch, raised_at):
    """inputData holds the values of the points before the failing request, as when the plain pass stops."""
    db = tmp_path / "plant.sqlite"
    values = make_plant(db, "generated")
    names = [row[1] for row in snapshot(db)["pointconfigs"]]
    served = {name: value for name, value in values.items() if name != names[unknown_at]}
    with RealtimeStandin(served, address=REALTIME_ADDRESS), sql_server(db, password, settings):
        io = pooled(module, settings, _EXA_BATCH=batch, _EXA_WORKERS=3)
        with pytest.raises(ValueError) as raised:
            drive_pass(module, io=io)
    context = raised.value.torvex_context
    assert context["point"] == names[raised_at]
    if batch == 1:
        assert str(raised.value) == "could not convert string to float: ''"  # as the plain get_now_data
        assert "batch" not in context
    else:
        assert context["batch"] == names[raised_at:raised_at + batch]
        assert f"batch of {batch} points ({names[raised_at]!r} ... {names[raised_at + batch - 1]!r})" \
            in str(raised.value)
    assert list(io.engine.inputData) == names[:raised_at]


@pytest.mark.parametrize("body, names, expected", [
    ("[1.5,-2,NaN]", ["a", "b", "c"], [1.5, -2.0, "nan"]),
    (" [ 1 , 2 ] ", ["a", "b"], [1.0, 2.0]),
    ("[[1],[2],[3]]", ["a", "b", "c"], [1.0, 2.0, 3.0]),
    ("[1.5,2.5]", ["a", "b", "c"], "answered 2 value(s) for a batch of 3 points ('a' ... 'c')"),
    ("[]", ["a", "b"], "answered 1 value(s) for a batch of 2 points"),
    ("[1,,3]", ["a", "b", "c"], "is not one number per point"),
    ('["1","2"]', ["a", "b"], "is not one number per point"),
    ("<html>busy</html>", ["a", "b"], "answered 1 value(s)"),
])
def test_batch_answers_hold_one_number_per_name(body, names, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=re.escape(expected)):
            _batch_values(body, names)
    else:
        got = _batch_values(body, names)
        assert [("nan" if v != v else v) for v in got] == expected


# --- settings and bounds -------------------------------------------------------------------------------------

@pytest.mark.parametrize("name, value", [
    ("_EXA_WORKERS", 0), ("_EXA_WORKERS", 257), ("_EXA_WORKERS", 2.0), ("_EXA_WORKERS", "8"),
    ("_EXA_BATCH", 0), ("_EXA_BATCH", True), ("_DB_BATCH", -1), ("_DB_BATCH", None),
    ("_DB_TIMEOUT", 0), ("_DB_TIMEOUT", float("nan")), ("_DB_TIMEOUT", float("inf")), ("_DB_TIMEOUT", "30"),
])
def test_unusable_settings_are_refused_by_name(torvex, settings, name, value):
    setattr(settings, name, value)
    with pytest.raises(PooledSettingError, match=re.escape(f"the setting {name} must be")):
        PooledIO(torvex, settings)


def test_settings_default_when_absent(torvex, settings):
    for name in ("_EXA_WORKERS", "_EXA_BATCH", "_DB_BATCH", "_DB_TIMEOUT"):
        settings.__dict__.pop(name, None)
    chosen = PooledIO(torvex, settings).settings
    assert (chosen.exa_workers, chosen.exa_batch, chosen.db_batch, chosen.db_timeout) == (8, 1, 200, 30)
    settings._DB_TIMEOUT = 0.2
    assert PooledIO(torvex, settings).settings.db_timeout == 1  # the driver counts whole seconds


def test_a_service_that_never_answers_fails_the_acquisition_within_its_time_out(module, settings, password,
                                                                               tmp_path):
    db = tmp_path / "plant.sqlite"
    make_plant(db, "demo")
    settings._EXA_TIMEOUT = 0.5
    with RealtimeStandin({}, address=REALTIME_ADDRESS, hang=True), sql_server(db, password, settings):
        with pytest.raises(requests.Timeout) as raised:
            drive_pass(module, io=pooled(module, settings))
    assert raised.value.torvex_context["point"] == demo_plant.point_name("1", "BLR", "HAD10CP101")


def test_a_database_that_never_answers_fails_the_construction_within_its_time_out(module, settings):
    with socket.create_server(("127.0.0.1", 0)) as silent:
        accepted = []
        threading.Thread(target=lambda: accepted.append(silent.accept()), daemon=True).start()
        settings._PORT = silent.getsockname()[1]
        settings._DB_TIMEOUT = 1
        started = time.monotonic()
        with pytest.raises(pymssql.OperationalError) as raised:
            drive_pass(module, io=pooled(module, settings))
        assert time.monotonic() - started < 30
        for conn, _ in accepted:
            conn.close()
    context = raised.value.torvex_context
    assert (context["step"], context["host"], context["port"]) == ("construct", "127.0.0.1", settings._PORT)


@pytest.mark.parametrize("step", ["construct", "write"])
def test_no_database_name_is_the_plain_error_before_any_connection(module, settings, step):
    io = PooledIO(module, settings)
    settings._DB_NAME = ""
    with pytest.raises(NameError, match="^没有设置数据库信息$"):
        with io.step(step, None):
            ms = module.MSSQL(host="127.0.0.1", user="sa", pwd="x", database=settings._DB_NAME)
            (ms.ExecQuery if step == "construct" else ms.ExecNonQuery)("SELECT 1")


def test_no_points_means_no_request_and_no_real_time_setting_read(module, settings):
    engine = module.HealthyScoringSystem.__new__(module.HealthyScoringSystem)
    engine.pointconfigs, engine.inputData, engine.time = {}, {}, 0.0
    del settings._EXA_IP
    with PooledIO(module, settings).step("acquire", engine):
        engine.getInputDate()
    assert engine.inputData == {} and engine.time == module.time.time()


def test_a_proxy_named_by_the_environment_carries_the_requests_as_in_the_plain_pass(module, settings, monkeypatch):
    """The stand-in answers proxy-form requests (absolute URL), so it can play the proxy of an unknown host."""
    for name in ("NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HTTP_PROXY", f"http://{REALTIME_ADDRESS}:9000")
    settings._EXA_IP = "plant-historian.invalid"
    values = {"A:1.PNT": 1.5, "B:2.PNT": -2.0}
    engine = module.HealthyScoringSystem.__new__(module.HealthyScoringSystem)
    engine.pointconfigs = {str(i): {"pointname": name} for i, name in enumerate(values)}
    with RealtimeStandin(values, address=REALTIME_ADDRESS) as realtime:
        engine.inputData = {}
        engine.getInputDate()
        plain = dict(engine.inputData)
        engine.inputData = {}
        with PooledIO(module, settings).step("acquire", engine):
            engine.getInputDate()
    assert engine.inputData == plain == values
    assert len(realtime.requests) == 4
