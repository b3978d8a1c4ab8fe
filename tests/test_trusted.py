"""Every run bounded, every cell untrusted, every setting checked: through the real command and real stand-ins.

Each test starts its own stand-ins on addresses of its own (tests/netaddr.py) and runs `torvex` in a child
process whose lock directory is the test's own.
"""
import contextlib
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from netaddr import free_loopback, free_port  # noqa: E402
from test_end_to_end import child_env, plant_behind_standins, snapshot  # noqa: E402

SETTINGS = """import os

_EXA_IP = {exa_ip!r}
_EXA_TIMEOUT = 5
_DB_HOST = "127.0.0.1"
_PORT = {port!r}
_DB_NAME = "TORVEX"
_DB_PWD = os.environ["TORVEX_DB_PASSWORD"]
"""
LONGEST_LINE = 1200   # characters: a diagnosis or log line is cut well before this


def write_settings(directory, *, port, exa_ip, extra=""):
    directory.mkdir(exist_ok=True)
    (directory / "config.py").write_text(SETTINGS.format(exa_ip=exa_ip, port=port) + extra)
    return directory


def torvex(plant, *words, timeout=120, env=None):
    started = time.monotonic()
    result = subprocess.run([sys.executable, "-m", "torvex_tools.cli", *words[:1], "--config-dir", plant.settings,
                             *map(str, words[1:])], env=env or plant.env, text=True, capture_output=True,
                            timeout=timeout)
    result.seconds = time.monotonic() - started
    return result


def sql(db, statement, *parameters):
    with contextlib.closing(sqlite3.connect(db)) as connection:
        connection.execute(statement, parameters)
        connection.commit()


@pytest.fixture
def plant(tmp_path):
    """A small plant behind both stand-ins (SQL Server in this process), its settings and the child environment."""
    with plant_behind_standins(tmp_path, free_loopback()) as running:
        running.settings = write_settings(tmp_path / "settings", port=running.sqlserver.port, exa_ip=running.address)
        running.env = child_env(TORVEX_DB_PASSWORD=running.password, XDG_RUNTIME_DIR=str(running.run_dir),
                                NO_COLOR=None)
        yield running


class StandinProcess:
    """The SQL Server stand-in in a process of its own, so that it can be stopped (SIGSTOP) or killed."""

    def __init__(self, plant):
        password_file = plant.tmp / "password"
        password_file.write_text(plant.password)
        self.port = free_port()
        self.process = subprocess.Popen([sys.executable, "-m", "torvex_tools.cli", "standin", "sqlserver",
                                         "--db", plant.db, "--port", str(self.port), "--password-file",
                                         password_file], env=plant.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while True:
            with contextlib.suppress(OSError):
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            assert time.monotonic() < deadline and self.process.poll() is None
            time.sleep(0.1)

    def close(self):
        with contextlib.suppress(ProcessLookupError):
            self.process.send_signal(signal.SIGCONT)
            self.process.kill()
        self.process.wait(timeout=30)


@pytest.fixture
def standin_process(plant):
    standin = StandinProcess(plant)
    write_settings(plant.settings, port=standin.port, exa_ip=plant.address)
    yield standin
    standin.close()


@contextlib.contextmanager
def silent_listener():
    """A TCP port that accepts connections and never answers."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        held = []

        def accept():
            with contextlib.suppress(OSError):
                while True:
                    held.append(listener.accept()[0])

        threading.Thread(target=accept, daemon=True).start()
        try:
            yield listener.getsockname()[1]
        finally:
            for conn in held:
                conn.close()


# --- every run has a bound ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("mode", [[], ["--pooled"]], ids=["plain", "pooled"])
def test_a_single_run_against_a_stopped_sql_server_exits_5_within_its_time_out_and_frees_the_plant(
        plant, standin_process, mode):
    standin_process.process.send_signal(signal.SIGSTOP)
    log = plant.tmp / "torvex.log"
    stopped = torvex(plant, "run", "--pass-timeout", "2s", "--log-file", log, *mode)
    assert stopped.returncode == 5 and stopped.stdout == ""
    assert 2 <= stopped.seconds < 2 + 8
    (line,) = stopped.stderr.splitlines()[-1:]
    # The plant's lock is taken in the database first: that is where a stopped server holds the run.
    expected = "ran over its time-out of 2 s in step lock; exiting with status 5"
    assert line.startswith("torvex run: ") and expected in line
    assert expected in log.read_text().splitlines()[-1]
    standin_process.process.send_signal(signal.SIGCONT)
    again = torvex(plant, "run", *mode)  # the lock went with the timed-out run
    assert (again.returncode, again.stderr) == (0, ""), again.stderr
    assert len(again.stdout.splitlines()) == 3


def test_a_plain_run_over_its_time_out_names_the_point_it_was_reading(plant):
    plant.realtime.set_hang(True)
    with open(plant.settings / "config.py", "a") as f:
        f.write("_EXA_TIMEOUT = 60\n")
    before = snapshot(plant.db)
    result = torvex(plant, "run", "--pass-timeout", "2s")
    assert result.returncode == 5
    assert result.stderr == ("torvex run: the pass ran over its time-out of 2 s in step acquire, reading point "
                             "T_BLR:HAD10CP101.PNT (0 points read); exiting with status 5\n")
    assert snapshot(plant.db) == before


@pytest.mark.parametrize("command", [["show"], ["check"], ["run", "--pooled"]])
def test_db_timeout_bounds_a_login_to_a_server_that_never_answers(plant, command):
    # The same command against a port that refuses at once: the interpreter's start and the imports, timed
    # under the same load as the run that waits.
    write_settings(plant.settings, port=free_port(), exa_ip=plant.address, extra="_DB_TIMEOUT = 3\n")
    start = torvex(plant, *command, timeout=60).seconds
    with silent_listener() as port:
        write_settings(plant.settings, port=port, exa_ip=plant.address, extra="_DB_TIMEOUT = 3\n")
        result = torvex(plant, *command, timeout=60)
    assert result.returncode == 3 and result.stdout == ""
    (line,) = result.stderr.splitlines()
    assert re.fullmatch(rf"torvex {command[0]}: cannot connect to SQL Server at 127\.0\.0\.1:{port} \(database "
                        r"TORVEX\): TDS server connection timed out.*", line), line
    # 3 s for the login and a second at most on top, beyond the start; a second login attempt (the
    # driver's own retry) would take 3 s more.
    assert 3 <= result.seconds and result.seconds - start < 3 + 1 + 1, (result.seconds, start)


# --- table text is untrusted -------------------------------------------------------------------------------------

JUNK = "".join(chr(code) for code in range(1, 256)) + "\u202e\u2028\ufeff"
HOSTILE = {
    # table, column, row id, value
    "title": ("unitweightlist", "description", 1, "\x1b]0;owned\x07\x1b[2J\x1b[31mUnit 1"),
    "long name": ("subsystemweightlist", "description", 1, "N" * 1_000_000),
    "junk": ("systemweightlist", "scoreoutput", 2, "Y" + JUNK),
    "condition": ("conditionlist", "code", 2, "x1 <\x1b[2J x2 +"),
    "formula": ("scorelist", "formula", 4, "x1 +\x1b]0;t\x07"),
}


def hostile_plant(plant):
    for table, column, row, value in HOSTILE.values():
        sql(plant.db, f"UPDATE {table} SET {column} = ? WHERE id = ?", value, row)


def assert_safe(*texts):
    for text in texts:
        assert "\x1b" not in text and "\x9b" not in text and "\x07" not in text
        assert max((len(line) for line in text.splitlines()), default=0) < LONGEST_LINE


def test_hostile_cells_reach_no_terminal_raw(plant):
    # A pass over the sound plant, so that show has results to print, then hostile cells everywhere.
    assert torvex(plant, "run").returncode == 0
    hostile_plant(plant)
    sql(plant.db, "UPDATE unitweightlist SET result = ? WHERE id = 2", "\x1b[5m" + "9" * 300_000)
    sql(plant.db, "UPDATE pointconfigs SET pointname = ? WHERE id = 1", "\x1b]0;p\x07" + "P" * 500_000)

    shown = torvex(plant, "show")
    assert shown.returncode == 0
    assert_safe(shown.stdout, shown.stderr)
    assert "\\x1b]0;owned\\x07\\x1b[2J\\x1b[31mUnit 1" in shown.stdout
    assert "NNN...(+" in shown.stdout and len(shown.stdout) < 20_000

    checked = torvex(plant, "check")
    assert checked.returncode == 1
    assert_safe(checked.stdout, checked.stderr)
    assert "\\x1b" in checked.stdout

    failed = torvex(plant, "run")
    assert failed.returncode in (1, 4)
    (line,) = failed.stderr.splitlines()
    assert_safe(failed.stderr)
    assert "point \\x1b]0;p\\x07PPP" in line

    log = plant.tmp / "torvex.log"
    service = torvex(plant, "run", "--every", "1s", "--passes", "1", "--log-file", log)
    assert service.returncode in (1, 4)
    assert_safe(service.stderr, log.read_text())


def test_json_keeps_the_hostile_values_exact(plant):
    assert torvex(plant, "run").returncode == 0
    sql(plant.db, "UPDATE unitweightlist SET description = ? WHERE id = 1", HOSTILE["title"][3])
    import json

    shown = json.loads(torvex(plant, "show", "--json").stdout)
    assert shown["tree"][0]["name"] == HOSTILE["title"][3]


# --- settings: read and checked once --------------------------------------------------------------------------------

SETTING_CASES = {
    # name: (lines added to config.py, check's exit status, the line said, torvex run's exit status)
    "typo of a time-out": ("_EXA_TIMOUT = 5\n", 0, "_EXA_TIMOUT: not a setting; did you mean _EXA_TIMEOUT?", 0),
    "typo of a count": ("_EXA_WORKER = 16\n", 0, "_EXA_WORKER: not a setting; did you mean _EXA_WORKERS?", 0),
    "a URL for the host": ("_EXA_IP = 'http://127.0.0.77:9000'\n", 2,
                           "the setting _EXA_IP must be a host name or address, without scheme, port or path "
                           "(an IPv6 address in brackets): 'http://127.0.0.77:9000'", 2),
    "a port of 0": ("_PORT = 0\n", 2, "the setting _PORT must be a port number from 1 to 65535: 0", 2),
    "a negative time-out": ("_DB_TIMEOUT = -1\n", 2,
                            "the setting _DB_TIMEOUT must be a positive number of seconds: -1", 2),
}


@pytest.mark.parametrize("case", list(SETTING_CASES))
def test_a_setting_is_checked_once_and_said_the_same_by_every_command(plant, case):
    lines, check_status, said, run_status = SETTING_CASES[case]
    with open(plant.settings / "config.py", "a") as f:
        f.write(lines)
    checked = torvex(plant, "check")
    assert checked.returncode == check_status, checked.stderr
    report = checked.stdout.splitlines()
    severity = "warning" if run_status == 0 else "error"
    assert report[:2] == ["config", f"  {severity:<8} {said}"]  # before any table's findings
    assert report[-1].endswith("; the real-time service was not asked (use --live)")
    if "_EXA_IP" in lines:
        live = torvex(plant, "check", "--live").stdout.splitlines()[-1]
        assert live.endswith("; the real-time service was not asked (its settings cannot be used)")

    ran = torvex(plant, "run")
    assert ran.returncode == run_status
    prefix = "torvex run: warning: " if run_status == 0 else "torvex run: "
    assert ran.stderr.splitlines() == [prefix + said]
    shown = torvex(plant, "show")
    assert shown.stderr.splitlines()[0] == prefix.replace("run", "show") + said


# --- diagnoses name the real culprit -----------------------------------------------------------------------------

@pytest.mark.parametrize("command", [["run"], ["run", "--pooled"], ["check", "--live"]])
def test_a_dead_proxy_is_named_as_the_proxy_with_its_address(plant, command):
    proxy_port = free_port()  # nothing listens there
    env = {**plant.env, "http_proxy": f"http://proxy-user:proxy-secret@127.0.0.1:{proxy_port}"}
    for name in ("no_proxy", "NO_PROXY", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(name, None)
    result = torvex(plant, *command, env=env)
    assert result.returncode == 4
    line = result.stderr.splitlines()[-1].removesuffix(" (step acquire, pointconfigs row 0)")  # runner-driven
    assert line == (f"torvex {command[0]}: the proxy http://127.0.0.1:{proxy_port} could not be reached (it refused "
                    f"the connection) on the way to the real-time service at {plant.address}:9000 while reading "
                    "point T_BLR:HAD10CP101.PNT")
    assert "proxy-secret" not in result.stderr


class KillingRelay:
    """A TCP relay before the stand-in process that kills it when a client sends an UPDATE."""

    UPDATE = "UPDATE".encode("utf-16-le")

    def __init__(self, standin):
        self.standin = standin
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.killed = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        with contextlib.suppress(OSError):
            while True:
                client, _ = self.listener.accept()
                try:
                    server = socket.create_connection(("127.0.0.1", self.standin.port))
                except OSError:
                    client.close()
                    continue
                threading.Thread(target=self._pump, args=(client, server, True), daemon=True).start()
                threading.Thread(target=self._pump, args=(server, client, False), daemon=True).start()

    def _pump(self, source, sink, from_client):
        with contextlib.suppress(OSError):
            while data := source.recv(65536):
                if from_client and self.UPDATE in data and not self.killed.is_set():
                    self.standin.process.kill()
                    self.standin.process.wait()
                    self.killed.set()
                    break
                sink.sendall(data)
        for sock in (source, sink):
            with contextlib.suppress(OSError):
                sock.shutdown(socket.SHUT_RDWR)

    def close(self):
        self.listener.close()


@pytest.mark.parametrize("mode", [[], ["--pooled"]], ids=["plain", "pooled"])
def test_sql_server_lost_in_the_middle_of_the_write_back_is_status_3_with_the_driver_s_message(
        plant, standin_process, mode):
    relay = KillingRelay(standin_process)
    try:
        write_settings(plant.settings, port=relay.port, exa_ip=plant.address, extra="_DB_TIMEOUT = 5\n")
        result = torvex(plant, "run", "--pass-timeout", "60s", *mode)
    finally:
        relay.close()
    assert relay.killed.is_set()
    assert result.returncode == 3, result.stderr
    (line,) = result.stderr.splitlines()
    assert re.match(rf"torvex run: (lost the connection to|cannot connect to) SQL Server at 127\.0\.0\.1:{relay.port} "
                    r"\(database TORVEX\): \S", line), line
    assert "b'" not in line and "DB-Lib error message" not in line  # the driver's message read, not quoted


def test_a_mistyped_setting_is_warned_about_in_the_service_s_log(plant):
    with open(plant.settings / "config.py", "a") as f:
        f.write("_DB_BATCHES = 50\n")
    log = plant.tmp / "torvex.log"
    result = torvex(plant, "run", "--every", "1s", "--passes", "1", "--log-file", log)
    assert result.returncode == 0
    said = "WARNING _DB_BATCHES: not a setting; did you mean _DB_BATCH?"
    assert said in result.stderr.splitlines()[0] and said in log.read_text().splitlines()[0]
