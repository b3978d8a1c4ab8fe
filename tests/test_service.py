"""`torvex run` through the real command against the real stand-ins: diagnoses, service mode, stops, lock,
time-out, logs, metrics, progress, and the --pooled and --check hooks.

Each test starts its own stand-ins on loopback (real pymssql, real requests, real JavaScript) and runs `torvex`
in a child process whose lock directory is the test's own.
"""
import contextlib
import json
import os
import queue
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
from datetime import datetime
from pathlib import Path

import pytest
import requests
from prometheus_client.parser import text_string_to_metric_families

sys.path.insert(0, str(Path(__file__).resolve().parent))
from netaddr import free_loopback, free_port  # noqa: E402
from test_end_to_end import (POINTS, VALUES, assert_written, child_env,  # noqa: E402
                             expected_results, one_stamp, plant_behind_standins, read_terminal, read_written,
                             snapshot)


REALTIME_ADDRESS = free_loopback()
UNITS = {"U1": 0.8515625, "U2": 0.7175}  # the unit scores of a pass over VALUES

SETTINGS = """import os

_EXA_IP = {exa_ip!r}
_EXA_TIMEOUT = {timeout!r}
_DB_HOST = "127.0.0.1"
_PORT = {port!r}
_DB_USER = "sa"
_DB_NAME = "TORVEX"
_DB_PWD = os.environ["TORVEX_DB_PASSWORD"]
"""


def write_settings(directory, port, timeout=10):
    directory.mkdir(exist_ok=True)
    (directory / "config.py").write_text(SETTINGS.format(exa_ip=REALTIME_ADDRESS, port=port, timeout=timeout))
    return directory


class Child:
    """`torvex <words>` in a child process; stderr and stdout lines are collected as they come."""

    def __init__(self, words, env, *, command=None, **options):
        command = command or [sys.executable, "-m", "torvex_tools.cli"]
        self.process = subprocess.Popen([*command, *map(str, words)], env=env, text=True, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, **options)
        self.stdout, self.stderr = [], []
        self._lines = queue.Queue()
        self._readers = [threading.Thread(target=self._read, args=(stream, store), daemon=True)
                         for stream, store in ((self.process.stdout, self.stdout), (self.process.stderr, self.stderr))]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, store):
        for line in stream:
            store.append(line.rstrip("\n"))
            self._lines.put(line)

    def wait_for(self, text, timeout=60):
        """Waits for an output line containing `text`; returns it."""
        deadline = time.monotonic() + timeout
        seen = [line for line in self.stderr + self.stdout if text in line]
        while not seen:
            try:
                line = self._lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"no line with {text!r}; stderr so far: {self.stderr}") from None
            if text in line:
                return line.rstrip("\n")
        return seen[0]

    def finish(self, timeout=60):
        try:
            status = self.process.wait(timeout=timeout)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            for reader in self._readers:
                reader.join(timeout=10)
        return status

    def signal(self, signum):
        self.process.send_signal(signum)


@pytest.fixture
def plant(tmp_path):
    """A small plant behind both stand-ins, its settings, and the child environment carrying the password."""
    with plant_behind_standins(tmp_path, REALTIME_ADDRESS) as running:
        running.settings = write_settings(tmp_path / "settings", running.sqlserver.port)
        running.env = child_env(TORVEX_DB_PASSWORD=running.password, RUNTIME_DIRECTORY=str(running.run_dir),
                                NO_COLOR=None)
        yield running


def run(plant, *words, timeout=120):
    return subprocess.run([sys.executable, "-m", "torvex_tools.cli", "run", "--config-dir", plant.settings,
                           *map(str, words)],
                          env=plant.env, text=True, capture_output=True, timeout=timeout)


def service(plant, *words, **options):
    return Child(["run", "--config-dir", plant.settings, *words], plant.env, **options)


def json_records(lines):
    return [json.loads(line) for line in lines if line.startswith("{")]


def pass_records(lines):
    return [record for record in json_records(lines) if "pass" in record and "outcome" in record]


def assert_secret_absent(plant, *texts):
    for text in texts:
        assert plant.password not in text


def sql(db, statement, *parameters):
    with contextlib.closing(sqlite3.connect(db)) as connection:
        connection.execute(statement, parameters)
        connection.commit()


# --- one pass: the diagnosis line and the exit status --------------------------------------------------------

def _port_without_server(plant):
    write_settings(plant.settings, free_port())


def _wrong_password(plant):
    plant.env["TORVEX_DB_PASSWORD"] = "not-the-password"


def _formula(plant):
    sql(plant.db, "UPDATE scorelist SET firstpoint = '2', formula = 'x1/(-1.5' WHERE id = 3")


def _condition(plant):
    sql(plant.db, "UPDATE conditionlist SET code = 'x1 +* x2' WHERE id = 2")


def _missing_point_row(plant):
    sql(plant.db, "UPDATE scorelist SET firstpoint = '9' WHERE id = 6")


def _hang(plant):
    write_settings(plant.settings, plant.sqlserver.port, timeout=1)
    plant.realtime.set_hang(True)


DIAGNOSES = {
    # case: (set-up, exit status, line, what the runner-driven pass adds)
    "SQL Server refused": (_port_without_server, 3,
                           "cannot connect to SQL Server at 127.0.0.1:{port} (database TORVEX): Connection refused",
                           "step lock"),  # a driven pass first takes the plant's lock
    "login refused": (_wrong_password, 3,
                      "cannot log in to SQL Server at 127.0.0.1:{port} as sa (database TORVEX): Login failed",
                      "step lock"),
    "missing table": (lambda plant: sql(plant.db, "DROP TABLE unitweightlist"), 1,
                      "SQL Server at 127.0.0.1:{port} (database TORVEX) refused a statement: "
                      "Invalid object name 'TORVEX.dbo.unitweightlist'", "step construct"),
    "real-time refused": (lambda plant: plant.realtime.stop(), 4,
                          "the real-time service at {realtime} refused the connection while reading point "
                          "T_BLR:HAD10CP101.PNT", "step acquire, pointconfigs row 0"),
    "real-time timeout": (_hang, 4,
                          "the real-time service at {realtime} did not answer within 1 s while reading point "
                          "T_BLR:HAD10CP101.PNT", "step acquire, pointconfigs row 0"),
    "point unknown to the service": (
        lambda plant: plant.realtime.set_values({n: v for n, v in VALUES.items() if n != POINTS[3]}), 1,
        "the real-time service at {realtime} answered no number while reading point T_TUR:MAD10CT102.PNT: "
        "could not convert string to float: ''", "step acquire, pointconfigs row 3"),
    "broken formula": (_formula, 1, "a JavaScript formula failed: SyntaxError: Unexpected end of input in 3.0/(-1.5",
                       "step score, scorelist row 2, output I_BRG_RATIO"),
    "broken condition": (_condition, 1, "a JavaScript condition failed: SyntaxError: unexpected token in "
                                        "expression: '*' in 3.0 +* 5.0", "step condition, conditionlist row 1"),
    "item naming no point": (_missing_point_row, 1, "an item could not be scored: KeyError: '9'",
                             "step score, scorelist row 5, output I_MARGIN"),
}


@pytest.mark.parametrize("mode", ["main program", "runner-driven"])
@pytest.mark.parametrize("case", list(DIAGNOSES))
def test_a_failed_pass_gives_one_diagnosis_line_and_the_status_of_its_kind(plant, case, mode):
    set_up, status, line, where = DIAGNOSES[case]
    set_up(plant)
    port = int(re.search(r"_PORT = (\d+)", (plant.settings / "config.py").read_text()).group(1))
    line = line.format(port=port, realtime=f"{REALTIME_ADDRESS}:9000")
    before = snapshot(plant.db) if case != "missing table" else None
    if mode == "main program":
        result = run(plant)
        assert (result.returncode, result.stdout, result.stderr) == (status, "", f"torvex run: {line}\n")
        texts = [result.stderr]
    else:
        child = service(plant, "--every", "1s", "--passes", "1", "--log-format", "json")
        assert child.finish() == status
        (record,) = pass_records(child.stderr)
        assert (record["outcome"], record["exit_code"]) == ("failed", status)
        assert record["diagnosis"] == f"{line} ({where})"
        assert "traceback" not in record and child.stdout == []
        texts = child.stderr
    assert_secret_absent(plant, *texts)
    if before is not None:
        assert snapshot(plant.db) == before


def test_the_traceback_follows_only_when_asked_and_always_goes_to_the_log_file(plant):
    plant.realtime.stop()
    log = plant.tmp / "torvex.log"
    result = run(plant, "--log-file", log)
    assert result.returncode == 4 and len(result.stderr.splitlines()) == 1
    logged = log.read_text()
    assert "ERROR pass failed" in logged and "Traceback (most recent call last)" in logged
    assert "refused the connection while reading point T_BLR:HAD10CP101.PNT" in logged

    result = run(plant, "--traceback")
    lines = result.stderr.splitlines()
    assert result.returncode == 4
    assert lines[0].startswith(f"torvex run: the real-time service at {REALTIME_ADDRESS}:9000")
    assert lines[1] == "Traceback (most recent call last):"
    assert lines[-1].startswith("requests.exceptions.ConnectionError")
    assert_secret_absent(plant, logged, result.stderr)


def test_a_good_plain_pass_prints_only_the_three_lookups_and_logs_one_line(plant):
    log = plant.tmp / "torvex.log"
    result = run(plant, "--log-file", log, "--log-format", "json")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == ["0.8515625", "0.84375", "0.6875"]
    (record,) = json_records(log.read_text().splitlines())
    assert record["level"] == "INFO" and record["outcome"] == "ok" and record["message"].startswith("pass ok in ")


@pytest.mark.parametrize("words, message", [
    (["--passes", "2"], "--passes needs --every"),
    (["--metrics-port", "9100"], "--metrics-port needs --every"),
    (["--every", "1s", "--metrics-address", "0.0.0.0"], "--metrics-address needs --metrics-port"),
])
def test_options_that_need_another_are_usage_errors(plant, words, message):
    result = run(plant, *words)
    assert (result.returncode, result.stdout, result.stderr) == (2, "", f"torvex run: {message}\n")


def test_a_log_file_that_cannot_be_opened_is_a_usage_error(plant):
    result = run(plant, "--log-file", plant.tmp / "no-such-directory" / "torvex.log")
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.startswith("torvex run: cannot open the log file ")
    assert read_written(plant.db)["scorelist"][0] == (None, None)  # no pass ran


@pytest.mark.parametrize("every", ["0", "5x", "-1m"])
def test_a_bad_interval_is_a_usage_error(plant, every):
    result = run(plant, "--every", every)
    assert result.returncode == 2 and "--every" in result.stderr


# --- the service ---------------------------------------------------------------------------------------------

def test_three_passes_with_a_failing_middle_one_keep_the_cadence_and_log_each_pass(plant):
    log = plant.tmp / "torvex.log"
    child = service(plant, "--every", "2s", "--passes", "3", "--log-file", log, "--log-format", "json")
    child.wait_for('"pass": 1,')
    plant.realtime.stop()
    child.wait_for('"pass": 2,')
    plant.realtime.start()
    assert child.finish() == 0

    records = pass_records(log.read_text().splitlines())
    assert [r["message"] for r in records] == [r["message"] for r in pass_records(child.stderr)]
    assert [(r["pass"], r["tick"], r["outcome"], r["level"]) for r in records] == [
        (1, 0, "ok", "INFO"), (2, 1, "failed", "ERROR"), (3, 2, "ok", "INFO")]
    started = [datetime.fromisoformat(r["started"]).timestamp() for r in records]
    assert [round(s - started[0]) for s in started] == [0, 2, 4]
    assert all(abs((s - started[0]) - 2 * k) < 0.5 for k, s in enumerate(started))

    failed = records[1]
    assert (failed["exit_code"], failed["step"]) == (4, "acquire")
    assert failed["diagnosis"] == (f"the real-time service at {REALTIME_ADDRESS}:9000 refused the connection "
                                   "while reading point T_BLR:HAD10CP101.PNT (step acquire, pointconfigs row 0)")
    assert "Traceback" in log.read_text() and "Traceback" not in "\n".join(child.stderr)
    conditions = expected_results(VALUES)["conditionlist"]
    for good in (records[0], records[2]):
        assert list(good["steps"]) == ["construct", "acquire", "score", "condition", "subsystem", "system", "unit",
                                       "write"]
        assert good["duration"] >= sum(good["steps"].values()) * 0.99
        assert (good["points_read"], good["items_scored"], good["rows_written"]) == (6, 7, 20)
        assert (good["conditions_true"], good["conditions_false"]) == (conditions.count(True), conditions.count(False))
        assert good["units"] == UNITS
    assert_written(read_written(plant.db), expected_results(VALUES))
    assert_secret_absent(plant, log.read_text(), "\n".join(child.stderr))


def test_text_log_lines_carry_time_pass_outcome_durations_counts_and_unit_scores(plant):
    child = service(plant, "--every", "1s", "--passes", "1")
    assert child.finish() == 0
    line = next(line for line in child.stderr if " pass 1 " in line)
    assert re.fullmatch(
        r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO pass 1 ok in \d+\.\d\d s \(construct \d+\.\d\d, acquire \d+\.\d\d, "
        r"score \d+\.\d\d, condition \d+\.\d\d, subsystem \d+\.\d\d, system \d+\.\d\d, unit \d+\.\d\d, "
        r"write \d+\.\d\d\); 6 points read, 7 items scored, conditions 1 true 1 false 2 other, 20 rows written; "
        r"units U1=0.8515625 U2=0.7175", line), line


def test_a_second_runner_on_the_same_plant_is_refused_and_sigterm_between_passes_stops_at_once(plant):
    child = service(plant, "--every", "60s")
    child.wait_for(" pass 1 ok ")
    second = run(plant)
    assert (second.returncode, second.stdout) == (2, "")
    assert second.stderr == (f"torvex run: another torvex run holds the lock of plant TORVEX on "
                             f"127.0.0.1:{plant.sqlserver.port} (pid {child.process.pid} on this host)\n")
    also = service(plant, "--every", "1s", "--passes", "1")
    assert also.finish() == 2 and also.stderr[-1].endswith(f"(pid {child.process.pid} on this host)")

    other = plant.tmp / "other"
    write_settings(other, free_port())  # another plant: not locked, and here not reachable
    assert subprocess.run([sys.executable, "-m", "torvex_tools.cli", "run", "--config-dir", other], env=plant.env,
                          capture_output=True, timeout=60).returncode == 3

    stopped = time.monotonic()
    child.signal(signal.SIGTERM)
    assert child.finish(timeout=30) == 0
    assert time.monotonic() - stopped < 10
    assert child.stderr[-1].endswith("stopped on SIGTERM after 1 pass")
    assert run(plant).returncode == 0  # the lock went with the process


class Relay:
    """A TCP relay in front of the SQL Server stand-in that calls `on_connect(n)` at its n-th connection."""

    def __init__(self, port, on_connect):
        self.target = port
        self.on_connect = on_connect
        self.connections = 0
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self._threads = [threading.Thread(target=self._serve, daemon=True)]
        self._threads[0].start()

    def _serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            self.on_connect(self.connections)
            server = socket.create_connection(("127.0.0.1", self.target))
            for source, sink in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(source, sink), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        with contextlib.suppress(OSError):
            while data := source.recv(65536):
                sink.sendall(data)
        with contextlib.suppress(OSError):
            sink.shutdown(socket.SHUT_WR)

    def close(self):
        self.listener.close()


@pytest.mark.parametrize("signals, status", [([signal.SIGTERM], 0), ([signal.SIGINT], 0),
                                             ([signal.SIGINT, signal.SIGINT], 130)])
def test_a_stop_during_the_write_back_finishes_it_and_a_second_ctrl_c_interrupts(plant, signals, status):
    holder = {}
    construct = 7  # connections of the plant's lock and the six configuration queries; then one per written row

    def on_connect(number):
        # A signal is handled once the driver's call returns, so each goes to a row of its own.
        if number - construct in range(3, 3 + 3 * len(signals), 3):
            holder["child"].signal(signals[(number - construct) // 3 - 1])
            time.sleep(0.2)

    relay = Relay(plant.sqlserver.port, on_connect)
    try:
        write_settings(plant.settings, relay.port)
        holder["child"] = child = service(plant, "--every", "60s")
        assert child.finish() == status
    finally:
        relay.close()
    written = read_written(plant.db)
    if status == 0:
        assert_written(written, expected_results(VALUES))
        one_stamp(written)
        assert child.stderr[-2].split(" INFO ")[1].startswith("pass 1 ok in ")
        assert child.stderr[-1].endswith(f"stopped on {signal.Signals(signals[0]).name} after 1 pass")
        assert relay.connections == construct + 20  # no second pass
    else:
        rows = sum(result is not None for rows in written.values() for result, _ in rows)
        assert 3 <= rows < 20
        assert not any(" pass 1 ok " in line for line in child.stderr)


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_a_stop_during_acquisition_abandons_the_pass_and_writes_nothing(plant, signum):
    before = snapshot(plant.db)
    plant.realtime.set_hang(True)
    child = service(plant, "--every", "60s")
    deadline = time.monotonic() + 60
    while not plant.realtime.requests and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.2)
    child.signal(signum)
    assert child.finish(timeout=30) == 0
    assert snapshot(plant.db) == before
    name = signal.Signals(signum).name
    assert "WARNING pass 1 abandoned in" in child.stderr[-2]
    assert child.stderr[-2].endswith("stopped in step acquire before the write-back, nothing written")
    assert child.stderr[-1].endswith(f"stopped on {name} after 1 pass")


def test_metrics_are_served_on_loopback_and_parse_after_two_passes(plant):
    port = free_port()
    child = service(plant, "--every", "3s", "--passes", "3", "--metrics-port", port)
    child.wait_for(f"metrics at http://127.0.0.1:{port}/metrics")
    child.wait_for(" pass 2 ok ")
    before_scrape = time.time()
    text = requests.get(f"http://127.0.0.1:{port}/metrics", timeout=10).text
    child.signal(signal.SIGTERM)
    assert child.finish() == 0

    samples = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    assert samples[("torvex_passes_total", (("outcome", "ok"),))] == 2
    assert samples[("torvex_passes_total", (("outcome", "failed"),))] == 0
    assert samples[("torvex_pass_duration_seconds_count", ())] == 2
    assert samples[("torvex_step_duration_seconds_count", (("step", "write"),))] == 2
    assert samples[("torvex_points_read_total", ())] == 12
    assert samples[("torvex_rows_written_total", ())] == 40
    assert before_scrape - 10 < samples[("torvex_last_success_timestamp_seconds", ())] <= before_scrape
    assert {labels[0][1]: value for (name, labels), value in samples.items() if name == "torvex_unit_score"} == UNITS
    systems = {labels[0][1] for (name, labels), _ in samples.items() if name == "torvex_system_score"}
    assert systems == {"Y_U1_BLR", "Y_U1_TUR", "Y_U2_GEN"}
    with pytest.raises(OSError):  # loopback only by default
        socket.create_connection((free_loopback(port), port), timeout=2).close()


def test_a_metrics_port_in_use_is_a_usage_error(plant):
    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        result = run(plant, "--every", "1s", "--metrics-port", port)
    assert result.returncode == 2
    assert result.stderr.startswith(f"torvex run: cannot serve metrics on 127.0.0.1:{port}: ")


def test_a_pass_over_its_time_out_names_the_step_and_exits_5(plant, tmp_path):
    password_file = tmp_path / "password"
    password_file.write_text(plant.password)
    port = free_port()
    standin = subprocess.Popen([sys.executable, "-m", "torvex_tools.cli", "standin", "sqlserver", "--db", plant.db,
                                "--port", str(port), "--password-file", password_file], env=plant.env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while True:
            with contextlib.suppress(OSError):
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            assert time.monotonic() < deadline and standin.poll() is None
            time.sleep(0.1)
        write_settings(plant.settings, port)
        log = plant.tmp / "torvex.log"
        child = service(plant, "--every", "1s", "--pass-timeout", "2s", "--log-file", log)
        child.wait_for(" pass 1 ok ")
        standin.send_signal(signal.SIGSTOP)
        started = time.monotonic()
        assert child.finish(timeout=60) == 5
        assert time.monotonic() - started < 15
    finally:
        standin.send_signal(signal.SIGCONT)
        standin.terminate()
        standin.wait(timeout=30)
    expected = "ERROR pass 2 ran over its time-out of 2 s in step construct; exiting with status 5 for a restart"
    assert child.stderr[-1].endswith(expected)
    assert log.read_text().splitlines()[-1].endswith(expected)


# --- progress ------------------------------------------------------------------------------------------------

def test_progress_is_shown_on_a_terminal_and_never_in_the_log_file(plant):
    import pty  # POSIX only

    log = plant.tmp / "torvex.log"
    main, secondary = pty.openpty()
    env = dict(plant.env, COLUMNS="120", TERM="xterm")
    with subprocess.Popen([sys.executable, "-m", "torvex_tools.cli", "run", "--config-dir", plant.settings,
                           "--every", "1s", "--passes", "2", "--log-file", log], env=env,
                          stdout=secondary, stderr=secondary) as child:
        os.close(secondary)
        try:
            text = read_terminal(main).decode("utf-8", "replace")
        finally:
            os.close(main)
            if child.poll() is None:
                child.kill()
        assert child.wait(timeout=60) == 0
    assert "reading points" in text and "writing rows" in text and "\033[" in text
    assert " pass 2 ok " in text
    logged = log.read_text()
    assert "reading points" not in logged and "\033[" not in logged and logged.count(" ok in ") == 2


def test_a_pipe_gets_no_progress(plant):
    child = service(plant, "--every", "1s", "--passes", "1", "-v")
    assert child.finish() == 0
    text = "\n".join(child.stderr)
    assert "reading points" not in text and "\033[" not in text and " pass 1 ok " in text


def test_quiet_logs_only_warnings_and_errors(plant):
    child = service(plant, "--every", "1s", "--passes", "1", "-q")
    assert child.finish() == 0 and child.stderr == [] and child.stdout == []


# --- --pooled and --check through stand-ins of their modules -------------------------------------------------

STUBS = r'''
import json, sys, types, contextlib
record = []
pooled = types.ModuleType("torvex_tools.runner.pooled")

class PooledIO:
    on_progress = None
    def __init__(self, module, config):
        record.append(["init", module.__name__, config._DB_HOST])
    def step(self, name, engine):
        record.append(["step", name, engine is None])
        return contextlib.nullcontext()
    def close(self):
        record.append(["close"])
        with open(sys.argv[1], "a") as f:
            f.write(json.dumps(record) + "\n")
        record.clear()

pooled.PooledIO = PooledIO
pooled.Settings = lambda config: None
sys.modules[pooled.__name__] = pooled

check = types.ModuleType("torvex_tools.check")
class Report:
    def __init__(self, errors):
        self.errors, self.warnings = errors, []
        self.findings = errors
    def format_text(self):
        return "\n".join(self.errors)
def check_plant(config, *, live=False):
    return Report(json.loads(sys.argv[2]))
check.check_plant = check_plant
check.add_arguments = lambda parser: None
check.main = lambda args: 0
sys.modules[check.__name__] = check

from torvex_tools.cli import main
sys.exit(main(sys.argv[3:]))
'''


def stubbed(plant, words, *, errors=()):
    record = plant.tmp / "pooled.jsonl"
    result = subprocess.run([sys.executable, "-c", STUBS, record, json.dumps(list(errors)), "run", "--config-dir",
                             plant.settings, *words], env=plant.env, text=True, capture_output=True, timeout=120)
    calls = [json.loads(line) for line in record.read_text().splitlines()] if record.exists() else []
    return result, calls


def test_pooled_runs_one_driven_pass_that_prints_the_same_three_lines(plant):
    result, calls = stubbed(plant, ["--pooled"])
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == ["0.8515625", "0.84375", "0.6875"]
    steps = [call[1:] for call in calls[0] if call[0] == "step"]
    assert steps == [["construct", True], ["acquire", False], ["score", False], ["condition", False],
                     ["subsystem", False], ["system", False], ["unit", False], ["write", False]]
    assert calls[0][0] == ["init", "TORVEX", "127.0.0.1"] and calls[0][-1] == ["close"]
    assert_written(read_written(plant.db), expected_results(VALUES))


def test_pooled_service_makes_a_fresh_strategy_for_each_pass(plant):
    result, calls = stubbed(plant, ["--every", "1s", "--passes", "2", "--pooled"])
    assert result.returncode == 0 and result.stdout == ""
    assert len(calls) == 2 and all(c[0][0] == "init" and c[-1] == ["close"] for c in calls)


def test_check_with_errors_stops_before_the_pass(plant):
    before = snapshot(plant.db)
    result, _ = stubbed(plant, ["--check"], errors=["error: scorelist row 5: firstpoint 9 names no point"])
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "error: scorelist row 5: firstpoint 9 names no point\n"
    assert snapshot(plant.db) == before


def test_check_without_errors_goes_on_with_the_pass(plant):
    result, _ = stubbed(plant, ["--check"])
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == ["0.8515625", "0.84375", "0.6875"]


# --- --pooled and --check with the real pieces ---------------------------------------------------------------

def test_the_real_pooled_pass_prints_and_writes_what_the_plain_pass_does(plant):
    def results():  # the stamps differ between the passes; each pass writes one
        rows = read_written(plant.db)
        assert len({stamp for table in rows.values() for _, stamp in table}) == 1
        return {name: [result for result, _ in table] for name, table in rows.items()}

    plain = run(plant)
    plain_results = results()
    pooled = run(plant, "--pooled")
    assert (pooled.returncode, pooled.stderr, pooled.stdout) == (0, "", plain.stdout)
    assert results() == plain_results


@pytest.mark.parametrize("setting", ["_EXA_BATCH = 0", "_DB_TIMEOUT = -1", "_EXA_WORKERS = 'eight'"])
def test_a_pooled_setting_it_cannot_use_is_a_settings_error_before_any_pass(plant, setting):
    with open(plant.settings / "config.py", "a") as f:
        f.write(setting + "\n")
    before = snapshot(plant.db)
    result = run(plant, "--pooled")
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.startswith(f"torvex run: the setting {setting.split()[0]} must be"), result.stderr
    assert snapshot(plant.db) == before


def test_a_rolled_back_pooled_write_back_counts_no_rows_written(plant):
    with contextlib.closing(sqlite3.connect(plant.db)) as db, db:
        db.execute("ALTER TABLE unitweightlist RENAME COLUMN result TO outcome")  # its UPDATEs fail
    before = snapshot(plant.db)
    child = service(plant, "--every", "1s", "--passes", "1", "--pooled", "--log-format", "json")
    assert child.finish(timeout=60) == 1
    record = pass_records(child.stderr)[-1]
    assert (record["outcome"], record["step"], record["rows_written"]) == ("failed", "write", 0)
    assert snapshot(plant.db) == before


def test_a_pooled_pass_counts_the_rows_it_sent(plant):
    child = service(plant, "--every", "1s", "--passes", "1", "--pooled", "--log-format", "json")
    assert child.finish(timeout=60) == 0
    record = pass_records(child.stderr)[-1]
    assert (record["outcome"], record["points_read"], record["rows_written"]) == ("ok", 6, 20)


def test_a_failed_pooled_pass_prints_the_traceback_after_its_diagnosis_when_asked(plant):
    write_settings(plant.settings, free_port())  # nothing listens there
    plain = run(plant, "--pooled")
    assert (plain.returncode, plain.stdout) == (3, "") and len(plain.stderr.splitlines()) == 1
    result = run(plant, "--pooled", "--traceback")
    lines = result.stderr.splitlines()
    assert (result.returncode, result.stdout) == (3, "")
    assert lines[0] == plain.stderr.rstrip("\n") and lines[0].startswith("torvex run: cannot connect to SQL Server")
    assert lines[1] == "Traceback (most recent call last):" and len(lines) > 3
    assert_secret_absent(plant, result.stderr)


def test_the_real_check_refuses_a_broken_plant_and_passes_a_sound_one(plant):
    assert run(plant, "--check").returncode == 0
    with contextlib.closing(sqlite3.connect(plant.db)) as db, db:
        db.execute("UPDATE scorelist SET firstpoint = '03' WHERE id = 1")
    before = snapshot(plant.db)
    result = run(plant, "--check")
    assert (result.returncode, result.stdout) == (1, "")
    assert "'03' is not a row key" in result.stderr and "1 error" in result.stderr
    assert snapshot(plant.db) == before


@pytest.mark.parametrize("where", ["acquire", "write"])
def test_a_pass_over_its_time_out_reports_the_point_or_row_it_reached(plant, where):
    release = threading.Event()
    # the lock's connection, six for the configuration, then one per row: the fourth row's never gets through
    relay = Relay(plant.sqlserver.port, lambda number: number == 1 + 6 + 4 and release.wait(60))
    try:
        write_settings(plant.settings, relay.port)
        if where == "acquire":
            plant.realtime.set_hang(True)
        child = service(plant, "--every", "1s", "--pass-timeout", "2s", "--log-format", "json")
        assert child.finish(timeout=60) == 5
    finally:
        release.set()
        relay.close()
    record = json_records(child.stderr)[-1]
    assert (record["level"], record["outcome"], record["exit_code"], record["step"]) == ("ERROR", "timeout", 5, where)
    if where == "acquire":
        assert record["message"] == ("pass 1 ran over its time-out of 2 s in step acquire, reading point "
                                     "T_BLR:HAD10CP101.PNT (0 of 6 points read); exiting with status 5 for a restart")
    else:  # the fourth statement, conditionlist row 3, never got its answer
        assert record["message"] == ("pass 1 ran over its time-out of 2 s in step write, last row reached "
                                     "conditionlist row 3 (3 of 20 rows written); exiting with status 5 for a restart")
        assert record["row"] == ["conditionlist", 3]


# --- the rest of the command ---------------------------------------------------------------------------------

def torvex_text(*words):
    result = subprocess.run([sys.executable, "-m", "torvex_tools.cli", *words], env=child_env(), text=True,
                            capture_output=True, timeout=60)
    assert (result.returncode, result.stderr) == (0, "")
    return result.stdout


def test_version_is_the_package_s():
    from importlib import metadata

    assert torvex_text("--version") == f"torvex {metadata.version('torvex')}\n"


@pytest.mark.parametrize("words", [["run"], ["demo"], ["show"], ["standin", "sqlserver"], ["standin", "realtime"]])
def test_each_command_s_help_says_what_it_writes_and_its_exit_statuses(words):
    text = torvex_text(*words, "--help")
    assert "\nwrites:\n" in text and "\nexit status:\n" in text and re.search(r"^  0 +\S", text, re.M)


def test_the_run_help_lists_every_exit_status_and_the_standin_help_names_its_kinds():
    statuses = re.findall(r"^  (\d+) ", torvex_text("run", "--help"), re.M)
    assert statuses == ["0", "1", "2", "3", "4", "5", "130"]
    text = torvex_text("standin", "--help")
    assert "standin commands" not in text and "sqlserver" in text and "realtime" in text
