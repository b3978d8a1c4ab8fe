"""The runner's parts in-process: the globals seam, the order of a driven pass, stops, cadence, lock, diagnosis."""
import contextlib
import os
import signal
import sys
import types
from pathlib import Path

import pytest
import requests

from torvex_tools.runner import bound_globals, drive_pass
from torvex_tools.runner import lock as plant_lock
from torvex_tools.runner.diagnose import diagnose
from torvex_tools.runner.drive import STEPS, PassTrace
from torvex_tools.runner.progress import PassCounters, statement_row
from torvex_tools.runner.service import PassAbandoned, StopControl, run_service

from netaddr import free_loopback

# --- bound_globals -------------------------------------------------------------------------------------------


def test_bound_globals_binds_then_restores_and_removes_what_was_absent(torvex):
    original = torvex.get_now_data
    with bound_globals(torvex, get_now_data=len, HSS="engine") as module:
        assert module is torvex and torvex.get_now_data is len and torvex.HSS == "engine"
    assert torvex.get_now_data is original
    assert "HSS" not in torvex.__dict__


def test_bound_globals_restores_when_the_block_raises(torvex):
    original = torvex.MSSQL
    with pytest.raises(ZeroDivisionError):
        with bound_globals(torvex, MSSQL=None):
            raise ZeroDivisionError
    assert torvex.MSSQL is original


# --- drive_pass ----------------------------------------------------------------------------------------------

class _Recorder:
    """A module double whose engine records its calls, and I/O and observers that record their contexts."""

    def __init__(self, fail_at=None):
        self.log = []
        self.module = types.SimpleNamespace()
        recorder = self

        class Engine:
            def __init__(self):
                recorder.log.append("call construct")

            def __getattr__(self, name):
                def method(*args, **kwargs):
                    recorder.log.append(f"call {name}{args or ''}{kwargs or ''}")
                    if name == fail_at:
                        raise KeyError("boom")
                    return 0.5
                return method

        self.module.HealthyScoringSystem = Engine

    def context(self, who):
        recorder = self

        class Context:
            on_progress = None

            @contextlib.contextmanager
            def step(self, name, engine):
                recorder.log.append(f"enter {who} {name} {'engine' if engine is not None else None}")
                try:
                    yield
                finally:
                    recorder.log.append(f"exit {who} {name}")

            def close(self):
                pass
        return Context()


def test_drive_pass_runs_the_main_program_order_with_io_then_observers_around_each_step():
    recorder = _Recorder()
    trace = drive_pass(recorder.module, io=recorder.context("io"), observers=[recorder.context("a"),
                                                                          recorder.context("b")], lookups=True)
    calls = [line for line in recorder.log if line.startswith("call")]
    assert calls == ["call construct", "call getInputDate", "call Scoring", "call Conditioning",
                     "call weightedSumScoring('subsystem',)", "call weightedSumScoring('system',)",
                     "call weightedSumScoring('unit',)", "call outputScore",
                     "call getScore{'unit': '1', 'type': '1'}", "call getScore{'unit': '1', 'system': '1', 'type': '1'}",
                     "call getScore{'unit': '1', 'system': '1', 'subsystem': '1', 'type': '1'}"]
    first = recorder.log[:5]
    assert first == ["enter io construct None", "enter a construct None", "enter b construct None", "call construct",
                     "exit b construct"]
    assert "enter io acquire engine" in recorder.log
    assert trace.completed and trace.step is None and trace.lookups == [0.5, 0.5, 0.5]
    assert list(trace.durations) == [name for name, _, _ in STEPS]
    assert recorder.module.HSS is trace.engine


def test_drive_pass_lets_the_error_out_unchanged_and_names_its_step():
    recorder = _Recorder(fail_at="Conditioning")
    trace = PassTrace()
    with pytest.raises(KeyError, match="boom"):
        drive_pass(recorder.module, observers=[recorder.context("a")], trace=trace)
    assert trace.step == "condition" and not trace.completed
    assert recorder.log[-1] == "exit a condition"  # the contexts were left
    assert "call weightedSumScoring('subsystem',)" not in recorder.log


# --- stops and cadence ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("step, abandons", [("construct", True), ("acquire", True), ("unit", True), ("write", False)])
def test_a_stop_abandons_a_pass_only_before_its_write_back(step, abandons):
    stop = StopControl()
    with contextlib.ExitStack() as stack:
        stack.enter_context(stop.step(step, None))
        if abandons:
            with pytest.raises(PassAbandoned):
                stop._handle(signal.SIGTERM, None)
        else:
            stop._handle(signal.SIGTERM, None)  # noted; the write-back goes on
    assert stop.requested == "SIGTERM" and stop.wake.is_set()
    with pytest.raises(PassAbandoned):  # no further step begins
        with stop.step("write", None):
            pass


def test_the_stop_flag_wakes_a_wait_and_outlives_its_close():
    from torvex_tools.signals import StopFlag

    with StopFlag() as flag:
        assert flag.wait(0.01) is False
        flag.set()
        assert flag.wait() is True and flag.is_set()  # no time-out needed once set
    flag.set()  # a signal after the close is harmless


STORM = """
import signal, sys, time
from torvex_tools.signals import StopFlag
flag = StopFlag()
signal.signal(signal.SIGALRM, lambda *_: flag.set())
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
end = time.monotonic() + 1
while time.monotonic() < end:
    flag.wait(0.0001)
signal.setitimer(signal.ITIMER_REAL, 0)
print("done")
"""


OTHER_THREAD = """
import signal, threading, time
from torvex_tools.signals import StopFlag
flag = StopFlag()
signal.signal(signal.SIGTERM, lambda *_: flag.set())
threading.Timer(0.2, lambda: signal.pthread_kill(threading.get_ident(), signal.SIGTERM)).start()
flag.wait()
print("done")
"""


@pytest.mark.parametrize("program", [
    # A signal every millisecond lands, sooner or later, inside the waiting call itself;
    # a threading.Event there blows the stack or hangs when its own set() needs its lock.
    STORM,
    # A signal the kernel gives to another thread leaves the main thread's select() asleep.
    OTHER_THREAD,
], ids=["storm", "other-thread"])
def test_a_signal_handler_sets_the_stop_flag_whenever_and_wherever_it_lands(program):
    import subprocess

    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=20,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert (result.returncode, result.stdout, result.stderr) == (0, "done\n", "")


def test_a_second_ctrl_c_interrupts_at_once_and_a_second_sigterm_does_not():
    stop = StopControl()
    with stop.step("write", None):
        stop._handle(signal.SIGTERM, None)
        stop._handle(signal.SIGTERM, None)
        with pytest.raises(KeyboardInterrupt):
            stop._handle(signal.SIGINT, None)


class _Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


def test_cadence_keeps_to_the_ticks_and_skips_those_an_overrunning_pass_missed():
    clock = _Clock()
    started = []
    lengths = iter([0.5, 25.0, 0.5, 0.5])  # the second pass runs over two and a half intervals

    class Wake:
        def wait(self, delay):
            assert delay > 0
            clock.now += delay

    class Runner:
        stop = types.SimpleNamespace(requested=None, wake=Wake())
        logger = types.SimpleNamespace(warning=lambda *a, **k: warnings.append(a[0]), info=lambda *a, **k: None)

        def run_pass(self, number, tick):
            started.append((number, tick, clock.now - 1000.0))
            clock.now += next(lengths)
            return types.SimpleNamespace(outcome="ok", exit_code=0)

    warnings = []
    assert run_service(Runner(), interval=10.0, passes=4, clock=clock) == 0
    assert started == [(1, 0, 0.0), (2, 1, 10.0), (3, 4, 40.0), (4, 5, 50.0)]
    assert warnings == ["pass 2 ran longer than the interval of 10 s: 2 ticks skipped"]


def test_the_exit_status_of_a_service_run_is_the_last_pass_s():
    clock = _Clock()
    outcomes = iter([("ok", 0), ("failed", 3)])

    class Runner:
        stop = types.SimpleNamespace(requested=None, wake=types.SimpleNamespace(wait=lambda d: None))
        logger = types.SimpleNamespace(warning=lambda *a, **k: None, info=lambda *a, **k: None)

        def run_pass(self, number, tick):
            clock.now += 1.0
            outcome, code = next(outcomes)
            return types.SimpleNamespace(outcome=outcome, exit_code=code)

    assert run_service(Runner(), interval=1.0, passes=2, clock=clock) == 3


# --- options, statements, whereabouts ------------------------------------------------------------------------

@pytest.mark.parametrize("sql, row", [
    ("UPDATE [TORVEX].[dbo].[scorelist] SET [result] = N'0.5', [time] = N'2026-01-01 00:00:00' WHERE [indice] = 3",
     ("scorelist", 3)),
    ("UPDATE [TORVEX].[dbo].[conditionlist] SET [result] = N'x WHERE [indice] = 9', [time] = N't' "
     "WHERE [indice] = 12", ("conditionlist", 12)),
    ("SELECT * FROM [TORVEX].[dbo].[scorelist]", None),
    (None, None),
])
def test_statement_rows(sql, row):
    assert statement_row(sql) == row


def test_whereabouts_name_the_step_and_the_last_row_reached():
    counters = PassCounters()
    counters.step, counters.rows_total, counters.rows_written = "write", 20, 12
    counters.writing = ("scorelist", 4)
    assert counters.whereabouts() == "in step write, last row reached scorelist row 4 (12 of 20 rows written)"
    counters.step, counters.points_total, counters.points_read, counters.reading = "acquire", 6, 2, "A:B.PNT"
    assert counters.whereabouts() == "in step acquire, reading point A:B.PNT (2 of 6 points read)"
    counters.step = "construct"
    assert counters.whereabouts() == "in step construct"


# --- the plant lock ------------------------------------------------------------------------------------------

def _plant(**changes):
    settings = {"_DB_HOST": "127.0.0.1", "_PORT": 1433, "_DB_NAME": "TORVEX", **changes}
    return types.SimpleNamespace(**settings)


@pytest.fixture
def lock_dir(tmp_path, monkeypatch):
    """The runtime directory systemd would give the unit."""
    monkeypatch.setenv("RUNTIME_DIRECTORY", str(tmp_path / "torvex"))
    return tmp_path / "torvex"


def test_a_plant_is_locked_once_and_free_again_afterwards(lock_dir):
    with plant_lock.plant_lock(_plant()) as path:
        assert os.path.dirname(path) == str(lock_dir) and (os.stat(lock_dir).st_mode & 0o777) == 0o700
        for same in (_plant(_DB_HOST="127.0.0.1 ", _DB_NAME="torvex"), _plant(_DB_HOST="localhost")):
            with pytest.raises(plant_lock.PlantLocked) as refused:
                with plant_lock.plant_lock(same):
                    pass
            assert str(refused.value) == (f"another torvex run holds the lock of plant {same._DB_NAME} on "
                                          f"{same._DB_HOST}:1433 (pid {os.getpid()} on this host)")
        for other in (_plant(_PORT=1434), _plant(_DB_NAME="OTHER"), _plant(_DB_HOST="10.0.0.1")):
            with plant_lock.plant_lock(other):
                pass
    with plant_lock.plant_lock(_plant()):
        pass
    assert list(lock_dir.iterdir()) == []  # nothing left behind; the runtime directory is systemd's


@pytest.mark.parametrize("uid, owned, expected", [
    (0, set(), "/run/torvex"),
    (1000, {"/run/torvex"}, "/run/torvex"),             # the service's directory, for a run by hand as its user
    (1000, {"/run/user/1000"}, "/run/user/1000/torvex"),
    (1000, set(), None),                                 # the temporary directory, the last resort
])
def test_without_a_runtime_directory_the_lock_directory_does_not_depend_on_the_session(uid, owned, expected,
                                                                                        monkeypatch):
    monkeypatch.delenv("RUNTIME_DIRECTORY", raising=False)
    monkeypatch.setenv("XDG_RUNTIME_DIR", "/somewhere/else")
    monkeypatch.setattr(os, "getuid", lambda: uid)
    monkeypatch.setattr(plant_lock, "_owned", lambda path: path in owned)
    expected = expected or os.path.join(plant_lock.tempfile.gettempdir(), f"torvex-{uid}")
    assert plant_lock.lock_directory() == expected


def test_a_lock_file_left_by_a_dead_process_is_taken_over(lock_dir):
    path = plant_lock.lock_path(_plant())
    lock_dir.mkdir(mode=0o700)
    Path(path).write_text("99999999\n")
    with plant_lock.plant_lock(_plant()):
        assert Path(path).read_text() == f"{os.getpid()}\n"


def test_a_lock_directory_open_to_others_is_refused(lock_dir):
    lock_dir.mkdir(mode=0o700)
    os.chmod(lock_dir, 0o777)
    with pytest.raises(plant_lock.LockUnavailable, match="not private"):
        with plant_lock.plant_lock(_plant()):
            pass


# --- diagnosis of real client errors -------------------------------------------------------------------------

SILENT_ADDRESS = free_loopback()  # nothing listens there
SETTINGS = types.SimpleNamespace(_DB_HOST="127.0.0.1", _PORT=1433, _DB_USER="sa", _DB_NAME="TORVEX",
                                 _DB_PWD="secret-password", _EXA_IP=SILENT_ADDRESS)


def _raised(call):
    try:
        call()
    except Exception as exc:
        return exc
    raise AssertionError("no exception")


def test_a_refused_real_time_request_names_host_port_and_point():
    exc = _raised(lambda: requests.get(f"http://{SILENT_ADDRESS}:9000/exawebapi/exanow/getfloatvaluebatch",
                                       params={"ItemNames": "U1_BLR:HAD10CP101.PNT"}, timeout=5))
    assert diagnose(exc, SETTINGS) == (4, f"the real-time service at {SILENT_ADDRESS}:9000 refused the connection "
                                          "while reading point U1_BLR:HAD10CP101.PNT")


def test_an_unknown_real_time_host_is_a_failed_look_up():
    exc = _raised(lambda: requests.get("http://no-such-host.invalid:9000/x", params={"ItemNames": "P"}, timeout=5))
    assert diagnose(exc, SETTINGS) == (4, "the real-time service at no-such-host.invalid:9000 could not be found "
                                          "(name look-up failed) while reading point P")


@pytest.mark.parametrize("message, status, line", [
    ("没有设置数据库信息", 2, "no database name is set for SQL Server at 127.0.0.1:1433 (_DB_NAME is empty)"),
    ("连接数据库失败", 3, "SQL Server at 127.0.0.1:1433 (database TORVEX) gave no cursor: 连接数据库失败"),
    ("name 'x' is not defined", 1, "the pass failed: NameError: name 'x' is not defined"),
])
def test_the_module_s_own_database_messages(message, status, line):
    assert diagnose(NameError(message), SETTINGS) == (status, line)


def test_a_runner_driven_diagnosis_names_the_step_and_the_failing_row():
    engine = types.SimpleNamespace(
        scorelist={"0": {"scoreoutput": "A"}, "1": {"scoreoutput": "B"}, "2": {"scoreoutput": "C"}},
        outputData={"A": 1.0})
    assert diagnose(KeyError("9"), SETTINGS, step="score", engine=engine) == (
        1, "an item could not be scored: KeyError: '9' (step score, scorelist row 1, output B)")
    engine.scorelist["2"]["scoreoutput"] = "B"   # duplicate output names: the row cannot be told
    assert diagnose(KeyError("9"), SETTINGS, step="score", engine=engine)[1].endswith("(step score)")


def test_the_password_never_reaches_a_diagnosis():
    status, line = diagnose(ValueError("bad value secret-password here"), SETTINGS)
    assert "secret-password" not in line and "***" in line



def test_a_json_log_line_hides_a_password_with_a_quote_and_a_backslash():
    import json
    import logging

    from torvex_tools.runner.logs import _Formatter

    secret = 'pa"ss\\word'
    try:
        raise ValueError(f"login as {secret} failed")
    except ValueError:
        exc_info = sys.exc_info()
    record = logging.makeLogRecord({"msg": f"pass failed: {secret}", "levelname": "ERROR", "exc_info": exc_info,
                                    "torvex": {"diagnosis": f"refused {secret}", "row": [secret],
                                               "units": {secret: 0.5}}})
    line = _Formatter("json", traceback=True, secret=secret).format(record)
    data = json.loads(line)
    texts = [data["message"], data["diagnosis"], data["traceback"], *data["row"], *data["units"]]
    assert all(secret not in text and "***" in text for text in texts)
    assert json.dumps(secret, ensure_ascii=False)[1:-1] not in line


# --- metrics -------------------------------------------------------------------------------------------------

def test_the_score_gauges_hold_only_the_latest_ok_pass_s_units_and_systems():
    from torvex_tools.runner.metrics import Metrics
    from torvex_tools.runner.service import PassReport

    metrics = Metrics()
    value = metrics.registry.get_sample_value

    def record(outcome, units, systems):
        report = PassReport(1, 0, 0.0)
        report.outcome, report.unit_scores, report.system_scores = outcome, units, systems
        metrics.record(report, 100.0)

    record("ok", {"U1": 0.5, "U2": 0.75}, {"S1": 0.25, "S2": 1.0})
    record("ok", {"U1": 0.625}, {"S2": 0.5})
    units = [value("torvex_unit_score", {"output": name}) for name in ("U1", "U2")]
    systems = [value("torvex_system_score", {"output": name}) for name in ("S1", "S2")]
    assert (units, systems) == ([0.625, None], [None, 0.5])
    record("failed", {}, {})  # a failed pass leaves the latest scores as they are
    assert value("torvex_unit_score", {"output": "U1"}) == 0.625


@pytest.mark.parametrize("text, error", [("3", None), ("0", "must be at least 1: '0'"),
                                         ("x", "not a whole number: 'x'")])
def test_counts_on_the_command_line(text, error):
    import argparse

    from torvex_tools.durations import positive_int

    if error is None:
        assert positive_int(text) == int(text)
    else:
        with pytest.raises(argparse.ArgumentTypeError, match=error):
            positive_int(text)


# --- the sample settings ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("credential, environment, password", [
    ("from-systemd\n", "from-env", "from-systemd"),
    (None, "from-env", "from-env"),
    (None, None, None),
])
def test_sample_settings_read_the_password_from_credentials_then_the_environment(tmp_path, credential, environment,
                                                                                password):
    import subprocess
    from pathlib import Path

    env = {k: v for k, v in os.environ.items() if k not in ("CREDENTIALS_DIRECTORY", "TORVEX_DB_PASSWORD")}
    if credential is not None:
        (tmp_path / "db-password").write_text(credential)
        env["CREDENTIALS_DIRECTORY"] = str(tmp_path)
    if environment is not None:
        env["TORVEX_DB_PASSWORD"] = environment
    sample = Path(__file__).resolve().parent.parent / "examples" / "config.py"
    # in a child: the sample also makes QuickJS execjs's runtime
    read = subprocess.run([sys.executable, "-c", "import runpy, sys; print(runpy.run_path(sys.argv[1])['_DB_PWD'])",
                           str(sample)], env=env, capture_output=True, text=True, timeout=60)
    assert (read.returncode, read.stdout) == (0, f"{password}\n"), read.stderr
