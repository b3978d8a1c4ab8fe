"""`torvex demo` in child processes: the passes, the kept directory, the commands it leaves to try next.

Every demo serves its plant with the real stand-ins on loopback, runs real passes through `torvex run` and
draws the tree with `torvex show`; the tests look at what it prints, what it leaves on disk and that nothing
it started is left running.
"""
import contextlib
import importlib.util
import json
import os
import re
import shlex
import signal
import socket
import sqlite3
import stat
import subprocess
import sys
import time
from pathlib import Path

import psutil
import pytest

from netaddr import hold

CHECKOUT_PYTHON = Path(__file__).resolve().parents[1] / "python"
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"
RESULT_TABLES = ("conditionlist", "scorelist", "subsystemweightlist", "systemweightlist", "unitweightlist")
LOOKUP_HEADING = ("The pass prints three lookups: unit 1, its system 1 (Boiler), "
                  "and that system's subsystem 1 (Steam-water circuit):")

# Every demo takes the first free one of the same loopback addresses and, when kept, wants its earlier port
# and address back; these tests also look at what is left listening there. So they run one at a time, on
# one worker of a parallel run (`--dist loadgroup`, set in pyproject.toml).
pytestmark = pytest.mark.xdist_group("demo")


def child_env(**changes):
    """os.environ for a child, the checkout's python/ first on its path; a change to None removes the name."""
    env = dict(os.environ)
    if (CHECKOUT_PYTHON / "torvex_tools").is_dir():
        env["PYTHONPATH"] = os.pathsep.join(filter(None, (str(CHECKOUT_PYTHON), env.get("PYTHONPATH"))))
    env.update(changes)
    return {name: value for name, value in env.items() if value is not None}


def demo(*words, env=None, timeout=300):
    return subprocess.run([sys.executable, "-m", "torvex_tools.cli", "demo", *map(str, words)],
                          env=env or child_env(NO_COLOR=None), text=True, capture_output=True, timeout=timeout)


def demo_settings(directory):
    """(_EXA_IP, _DB_HOST, _PORT) of the settings the demo wrote."""
    text = (Path(directory) / "config.py").read_text()
    setting = {name: re.search(rf"^{name} = (.+)$", text, re.M).group(1) for name in ("_EXA_IP", "_DB_HOST", "_PORT")}
    return setting["_EXA_IP"].strip("'\""), setting["_DB_HOST"].strip("'\""), int(setting["_PORT"])


def processes_naming(directory):
    found = []
    for process in psutil.process_iter(["cmdline"]):
        with contextlib.suppress(psutil.Error):
            if any(str(directory) in part for part in process.info["cmdline"] or ()):
                found.append(process)
    return found


def assert_nothing_listens(address, port):
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((address, port), timeout=5).close()


def wait_until_listening(address, port, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection((address, port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def written(db_path):
    """table -> [(result, time)] in indice order, for the five written tables."""
    with contextlib.closing(sqlite3.connect(db_path)) as db:
        return {table: db.execute(f"SELECT result, time FROM {table} ORDER BY indice").fetchall()
                for table in RESULT_TABLES}


def one_stamp(rows):
    stamps = {stamp for table in rows.values() for _, stamp in table}
    assert len(stamps) == 1, stamps
    return stamps.pop()


def pass_output(lines, number, passes):
    """(pass line, the three lookups, the show header, the tree lines) of pass `number` as the demo printed it."""
    start = next(i for i, line in enumerate(lines) if re.fullmatch(rf"Pass {number} of {passes}(: .*)?", line))
    assert lines[start + 1] == LOOKUP_HEADING
    lookups = lines[start + 2:start + 5]
    assert all(repr(float(line)) == line for line in lookups), lookups
    assert lines[start + 5] == ""
    end = lines.index("Conditions", start)
    return lines[start], lookups, lines[start + 6], lines[start + 7:end]


def next_steps(lines):
    """The commands under "Try next:", without their comments and the trailing &."""
    steps = lines[lines.index("Try next:") + 1:]
    return [line.split("   #")[0].strip().rstrip("&").strip() for line in steps if line.startswith("  ")]


def password_of(directory):
    return (Path(directory) / "password").read_text().rstrip("\n")


@pytest.mark.parametrize("keep", [True, False], ids=["--dir", "temporary"])
def test_demo_runs_a_pass_shows_the_tree_and_leaves_nothing_running(tmp_path, keep):
    temp = tmp_path / "temp"
    temp.mkdir()
    directory = tmp_path / "demo"
    # The password is the demo's to generate; one left in the environment must not matter.
    env = child_env(TMPDIR=str(temp), NO_COLOR=None, TORVEX_DB_PASSWORD="not-this-one")
    result = demo("--passes", "1", *(["--dir", directory] if keep else []), env=env)
    assert (result.returncode, result.stderr) == (0, "")

    lines = result.stdout.splitlines()
    pass_line, lookups, header, tree = pass_output(lines, 1, 1)
    stamp = re.fullmatch(rf"Health scores, latest results written \d+ s ago \(({STAMP})\)", header).group(1)
    assert tree[0].startswith("Unit 1 ") and "█" in tree[0] and any(line.startswith("  Boiler ") for line in tree)
    assert "Scores run from 0 to 1, 1 is healthy; each bar fills with its score." in tree
    steps = next_steps(lines)

    if keep:
        assert pass_line.endswith(f" run --config-dir {directory}")
        rows = written(directory / "plant.sqlite")
        assert one_stamp(rows) == stamp
        assert all(result is not None for table in rows.values() for result, _ in table)
        with contextlib.closing(sqlite3.connect(directory / "plant.sqlite")) as db:
            lookup_rows = [
                "SELECT result FROM unitweightlist WHERE unit = '1' AND type = '1' ORDER BY indice",
                "SELECT result FROM systemweightlist WHERE unit = '1' AND system = '1' AND type = '1' ORDER BY indice",
                "SELECT result FROM subsystemweightlist WHERE unit = '1' AND system = '1' AND subsystem = '1' "
                "AND type = '1' ORDER BY indice",
            ]
            assert [db.execute(sql).fetchone()[0] for sql in lookup_rows] == lookups
            assert len(db.execute("SELECT * FROM pointconfigs").fetchall()) >= 50
        assert sorted(p.name for p in directory.iterdir()) == ["config.py", "password", "plant.sqlite", "values.json"]
        assert stat.S_IMODE((directory / "password").stat().st_mode) == 0o600
        assert password_of(directory) not in result.stdout + (directory / "config.py").read_text()
        assert all(str(directory) in step for step in steps if " demo " not in f" {step} ")
        exa_ip, db_host, port = demo_settings(directory)
        assert_nothing_listens(exa_ip, 9000)
        assert_nothing_listens(db_host, port)
    else:
        assert pass_line == "Pass 1 of 1"
        # The temporary directory is gone, and nothing printed names it.
        assert list(temp.iterdir()) == []
        assert str(temp) not in result.stdout
        assert any(shlex.split(step)[-3:] == ["demo", "--dir", "torvex-demo"] for step in steps), steps
    assert processes_naming(temp if not keep else directory) == []


def test_demo_dir_a_second_time_reuses_plant_values_password_and_port(tmp_path):
    directory = tmp_path / "demo"
    first = demo("--dir", directory)
    assert (first.returncode, first.stderr) == (0, "")
    assert first.stdout.splitlines()[0] == f"Sample plant: 66 points, built in {directory / 'plant.sqlite'}"
    password, values = password_of(directory), (directory / "values.json").read_text()
    settings = demo_settings(directory)
    exa_ip, db_host, port = settings
    hold(exa_ip, 9000)  # so that no server elsewhere takes them up before the second demo
    hold(db_host, port)
    first_stamp = one_stamp(written(directory / "plant.sqlite"))
    assert json.loads(values) and all(isinstance(v, float) for v in json.loads(values).values())
    with contextlib.closing(sqlite3.connect(directory / "plant.sqlite")) as db:
        db.execute("UPDATE unitweightlist SET description = 'Unit 1, kept' WHERE indice = 0")
        db.commit()

    # With this environment's torvex on PATH, the printed commands call it by name.
    on_path = Path(sys.executable).with_name("torvex").is_file()
    bin_dir = str(Path(sys.executable).parent)
    second = demo("--dir", directory, env=child_env(NO_COLOR=None, PATH=os.pathsep.join((bin_dir, os.environ["PATH"]))))
    assert (second.returncode, second.stderr) == (0, "")
    lines = second.stdout.splitlines()
    if on_path:
        assert all(step.startswith("torvex ") for step in next_steps(lines)), next_steps(lines)
    assert lines[0] == ("Sample plant: 66 points, kept from an earlier demo with its results, "
                        f"in {directory / 'plant.sqlite'}")
    _, _, _, tree = pass_output(lines, 1, 1)
    assert tree[0].startswith("Unit 1, kept ")  # the very plant of the first run
    assert (password_of(directory), (directory / "values.json").read_text()) == (password, values)
    assert stat.S_IMODE((directory / "password").stat().st_mode) == 0o600
    assert demo_settings(directory) == settings  # same port and address, so the printed commands still hold
    assert one_stamp(written(directory / "plant.sqlite")) >= first_stamp
    assert password not in first.stdout + second.stdout


def test_commands_left_by_a_kept_demo_serve_run_and_show_its_plant_after_it_ends(tmp_path):
    directory = tmp_path / "demo"
    result = demo("--dir", directory)
    assert result.returncode == 0
    steps = next_steps(result.stdout.splitlines())
    standins = [shlex.split(step) for step in steps if " standin " in step]
    run, show = ([shlex.split(step) for step in steps if step.endswith(f" {word} --config-dir {directory}")]
                 for word in ("run", "show"))
    assert [words[-2:] for words in (*run, *show)] == [["--config-dir", str(directory)]] * 2 and len(standins) == 2

    env = child_env(NO_COLOR=None)
    with contextlib.ExitStack() as stack:
        for words in standins:
            child = stack.enter_context(subprocess.Popen(words, env=env, stdout=subprocess.DEVNULL,
                                                         stderr=subprocess.DEVNULL))
            stack.callback(child.wait, timeout=30)
            stack.callback(child.send_signal, signal.SIGTERM)
        exa_ip, db_host, port = demo_settings(directory)
        wait_until_listening(db_host, port)
        wait_until_listening(exa_ip, 9000)
        ran = subprocess.run(run[0], env=env, text=True, capture_output=True, timeout=120)
        assert (ran.returncode, ran.stderr) == (0, "") and len(ran.stdout.splitlines()) == 3
        shown = subprocess.run(show[0], env=env, text=True, capture_output=True, timeout=120)
        assert (shown.returncode, shown.stderr) == (0, "")
        assert shown.stdout.startswith("Health scores, latest results written ")
    assert processes_naming(directory) == []


def test_demo_takes_up_an_interrupted_demos_directory(tmp_path):
    """A demo stopped before it wrote its settings leaves only its own files; the next one carries on there."""
    directory = tmp_path / "demo"
    directory.mkdir()
    (directory / "password").write_text("left-by-an-interrupted-demo\n")
    (directory / "plant.sqlite.new").write_text("half a plant")
    result = demo("--dir", directory)
    assert (result.returncode, result.stderr) == (0, "")
    assert password_of(directory) == "left-by-an-interrupted-demo"
    assert not (directory / "plant.sqlite.new").exists()


def test_demo_leaves_a_directory_of_other_files_alone(tmp_path):
    (tmp_path / "config.py").write_text("_DB_HOST = 'plant-sql'\n")
    result = demo("--dir", tmp_path)
    assert result.returncode == 2 and result.stdout == ""
    assert "neither empty nor an earlier demo's directory" in result.stderr
    assert [p.name for p in tmp_path.iterdir()] == ["config.py"]
    assert (tmp_path / "config.py").read_text() == "_DB_HOST = 'plant-sql'\n"


@pytest.mark.parametrize("words, message", [
    (["--every", "3s", "--interval", "2"], "not allowed with argument"),
    (["--every", "0s"], "not a duration"),
    (["--every", "soon"], "not a duration"),
    (["--passes", "0"], "must be at least 1"),
])
def test_demo_usage_errors_exit_2(words, message):
    result = demo(*words)
    assert result.returncode == 2 and result.stdout == "" and message in result.stderr


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_demo_interrupted_stops_quietly_and_cleans_up(tmp_path, signum, status):
    temp = tmp_path / "temp"
    temp.mkdir()
    command = [sys.executable, "-m", "torvex_tools.cli", "demo", "--passes", "3", "--interval", "60"]
    with subprocess.Popen(command, env=child_env(TMPDIR=str(temp), NO_COLOR=None), text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as child:
        for line in child.stdout:
            if line.startswith("Conditions"):
                break
        [directory] = temp.iterdir()
        exa_ip, db_host, port = demo_settings(directory)
        child.send_signal(signum)
        _, stderr = child.communicate(timeout=60)
    assert (child.returncode, stderr) == (status, "")
    assert list(temp.iterdir()) == []
    assert processes_naming(directory) == []
    assert_nothing_listens(exa_ip, 9000)
    assert_nothing_listens(db_host, port)


@pytest.mark.skipif(importlib.util.find_spec("torvex_tools.runner") is None,
                    reason="needs the service mode of torvex run")
def test_demo_every_shows_the_service_mode_and_then_the_tree(tmp_path):
    directory = tmp_path / "demo"
    result = demo("--dir", directory, "--every", "1s", "--passes", "2")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    service = next(line for line in lines if line.startswith("Service mode: "))
    assert service.endswith(f" run --every 1s --passes 2 --config-dir {directory}")
    header = lines[lines.index(service) + 1:]
    assert any(re.fullmatch(rf"Health scores, latest results written \d+ s ago \({STAMP}\)", line) for line in header)
    assert password_of(directory) not in result.stdout + result.stderr
