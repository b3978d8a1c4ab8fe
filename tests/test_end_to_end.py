"""Complete passes through the real drivers: `torvex run` and `torvex show` in child processes.

A small plant lives in SQLite behind the SQL Server stand-in (real pymssql) and its point values behind the
real-time stand-in on port 9000 of its own loopback address (real requests); formulas and conditions run in real JavaScript.
"""
import contextlib
import json
import math
import os
import re
import secrets
import sqlite3
import subprocess
import sys
import time
import types
from pathlib import Path

import pytest

from torvex_tools.standins.realtime import RealtimeStandin
from torvex_tools.standins.sqlserver import SqlServerStandin

from netaddr import free_loopback, free_port

REALTIME_ADDRESS = free_loopback()
CHECKOUT_PYTHON = Path(__file__).resolve().parents[1] / "python"
STAMP = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")
RESULT_TABLES = ("conditionlist", "scorelist", "subsystemweightlist", "systemweightlist", "unitweightlist")

# --- the small plant -----------------------------------------------------------------------------------------

POINTS = ["T_BLR:HAD10CP101.PNT", "T_BLR:LBA10CP101.PNT", "T_TUR:MAD10CT101.PNT", "T_TUR:MAD10CT102.PNT",
          "T_GEN:MKA10CE101.PNT", "T_GEN:MKG10CQ101.PNT"]
VALUES = dict(zip(POINTS, [5.0, 4.5, 3.0, 4.0, -1.5, 0.0]))
CHANGED = dict(zip(POINTS, [5.25, 4.5, 2.0, 4.0, -1.5, 0.5]))

# firstpoint, secondpoint, formula, scoreoutput
ITEMS = [
    ("0", "1", "0", "I_DRUM_DP"),
    ("2", "3", "1", "I_BRG_DIFF"),
    ("2", "3", "x1/x2", "I_BRG_RATIO"),
    ("5", None, "2", "I_H2"),
    ("0", "4", "Math.max(0, 1 - Math.abs(x1 - x2) / 50)", "I_AGREE"),
    ("3", "2", "0", "I_MARGIN"),
    ("0", "1", "Math.min(1, x1 / x2)", "I_RATIO"),
]
# inputlist, code
CONDITIONS = [("0,1", "x1>x2"), ("2,0", "x1<90&&x2>10"), ("2,4", "x1 + x2"), ("0,1", "\"it's \" + (x1 > x2)")]
# unit, system, subsystem, type, description, scorelist, weightlist, conditionlist, scoreoutput
SUBSYSTEMS = [
    ("1", "1", "1", "1", "Steam-water circuit", "0,1,2", "2,1,1", "0", "S_U1_SW"),
    ("1", "1", "2", "1", "Combustion", "5", "1", "0", "S_U1_CMB"),
    ("1", "2", "1", "1", "Bearings", "0,5", "1,3", "1", "S_U1_BRG"),
    ("2", "1", "1", "1", "Hydrogen", "3,4,6", "1,1,2", "2", "S_U2_H2"),
]
# unit, system, type, subsystemlist, weightlist, conditionlist, scoreoutput
SYSTEMS = [("1", "1", "1", "0,1", "1,1", "0", "Y_U1_BLR"), ("1", "2", "1", "2", "1", "0", "Y_U1_TUR"),
           ("2", "1", "1", "3", "1", "2", "Y_U2_GEN")]
# unit, type, description, systemlist, weightlist, conditionlist, scoreoutput
UNITS = [("1", "1", "Unit 1", "0,1", "3,1", "0", "U1"), ("2", "1", "Unit 2", "2", "1", "2", "U2")]

WRITTEN = "indice INTEGER, result TEXT, time TEXT"
TABLES = {
    "pointconfigs": ("id INTEGER PRIMARY KEY, pointname TEXT, description TEXT", [(p, None) for p in POINTS]),
    "conditionlist": (f"id INTEGER PRIMARY KEY, inputlist TEXT, code TEXT, {WRITTEN}", CONDITIONS),
    "scorelist": (f"id INTEGER PRIMARY KEY, firstpoint TEXT, secondpoint TEXT, formula TEXT, scoreoutput TEXT, "
                  f"{WRITTEN}", ITEMS),
    "subsystemweightlist": ("id INTEGER PRIMARY KEY, unit TEXT, system TEXT, subsystem TEXT, type TEXT, "
                            "description TEXT, scorelist TEXT, weightlist TEXT, conditionlist TEXT, "
                            f"scoreoutput TEXT, {WRITTEN}", SUBSYSTEMS),
    "systemweightlist": ("id INTEGER PRIMARY KEY, unit TEXT, system TEXT, type TEXT, subsystemlist TEXT, "
                         f"weightlist TEXT, conditionlist TEXT, scoreoutput TEXT, {WRITTEN}", SYSTEMS),
    "unitweightlist": ("id INTEGER PRIMARY KEY, unit TEXT, type TEXT, description TEXT, systemlist TEXT, "
                       f"weightlist TEXT, conditionlist TEXT, scoreoutput TEXT, {WRITTEN}", UNITS),
}


def js_number(value):
    """A JavaScript number as PyExecJS hands it back: integral values arrive as int."""
    return int(value) if float(value).is_integer() else value


def expected_results(values):
    """table -> the results of one pass over `values`, in row order, computed from the plant's numbers."""
    x = [values[name] for name in POINTS]

    def clip(v):
        return min(max(v, 0.0), 1.0)

    def mean(scores, children, weights):
        scores = [scores[int(key)] for key in children.split(",")]
        weights = [float(w) for w in weights.split(",")]
        return sum(s * w for s, w in zip(scores, weights)) / sum(weights)

    items = [clip(x[0] - x[1]), clip(abs(x[2] - x[3])), js_number(x[2] / x[3]), math.tanh(x[5]),
             js_number(max(0, 1 - abs(x[0] - x[4]) / 50)), clip(x[3] - x[2]), js_number(min(1, x[0] / x[1]))]
    subsystems = [mean(items, row[5], row[6]) for row in SUBSYSTEMS]
    systems = [mean(subsystems, row[3], row[4]) for row in SYSTEMS]
    units = [mean(systems, row[3], row[4]) for row in UNITS]
    conditions = [x[0] > x[1], x[2] < 90 and x[0] > 10, js_number(x[2] + x[4]),
                  "it's " + ("true" if x[0] > x[1] else "false")]
    return {"conditionlist": conditions, "scorelist": items, "subsystemweightlist": subsystems,
            "systemweightlist": systems, "unitweightlist": units}


def printed_lookups(results):
    """The three lines of the pass: unit 1, unit 1 system 1, unit 1 system 1 subsystem 1 (first rows here)."""
    return [str(results["unitweightlist"][0]), str(results["systemweightlist"][0]),
            str(results["subsystemweightlist"][0])]


def assert_written(written, expected):
    """Each (result, time) holds the expected result's text form; floats keep the float form (1.0, not 1)."""
    for table in RESULT_TABLES:
        results = [result for result, _ in written[table]]
        assert len(results) == len(expected[table]), table
        for n, (text, value) in enumerate(zip(results, expected[table])):
            if isinstance(value, float):
                assert float(text) == pytest.approx(value, rel=1e-12, abs=1e-15), (table, n)
                assert text == repr(float(text)), (table, n)
            else:
                assert text == str(value), (table, n)


# --- helpers and fixtures ------------------------------------------------------------------------------------

def child_env(**changes):
    """os.environ for a child, with the checkout's python/ first on its path when there is a checkout."""
    env = dict(os.environ)
    if (CHECKOUT_PYTHON / "torvex_tools").is_dir():
        env["PYTHONPATH"] = os.pathsep.join(p for p in (str(CHECKOUT_PYTHON), env.get("PYTHONPATH")) if p)
    for name, value in changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def torvex(*words, env, timeout=120, **options):
    return subprocess.run([sys.executable, "-m", "torvex_tools.cli", *map(str, words)], env=env, text=True,
                          capture_output=True, timeout=timeout, **options)


def build_plant(path):
    with contextlib.closing(sqlite3.connect(path)) as db:
        for table, (columns, rows) in TABLES.items():
            db.execute(f"CREATE TABLE {table} ({columns})")
            for position, row in enumerate(rows):
                extra = (position, None, None) if "indice" in columns else ()
                values = (position + 1, *row, *extra)
                db.execute(f"INSERT INTO {table} VALUES ({', '.join('?' * len(values))})", values)
        db.commit()


def read_written(db_path):
    """table -> [(result, time)] in indice order, for the five written tables."""
    with contextlib.closing(sqlite3.connect(db_path)) as db:
        return {table: db.execute(f"SELECT result, time FROM {table} ORDER BY indice").fetchall()
                for table in RESULT_TABLES}


def snapshot(db_path):
    with contextlib.closing(sqlite3.connect(db_path)) as db:
        return {table: db.execute(f"SELECT * FROM {table} ORDER BY id").fetchall() for table in TABLES}


def one_stamp(written):
    stamps = {stamp for rows in written.values() for _, stamp in rows}
    assert len(stamps) == 1, stamps
    stamp = stamps.pop()
    assert stamp is not None and STAMP.fullmatch(stamp), stamp
    return stamp


def local_now():
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime())


SETTINGS = """import os

_EXA_IP = {exa_ip!r}
_EXA_TIMEOUT = 10
_DB_HOST = {host!r}
_PORT = {port!r}
_DB_USER = "sa"
_DB_NAME = "TORVEX"
_DB_PWD = os.environ["TORVEX_DB_PASSWORD"]
"""


def write_settings(directory, *, port, exa_ip=REALTIME_ADDRESS, host="127.0.0.1"):
    directory.mkdir(exist_ok=True)
    (directory / "config.py").write_text(SETTINGS.format(exa_ip=exa_ip, host=host, port=port))
    return directory


@contextlib.contextmanager
def plant_behind_standins(tmp_path, address):
    """The small plant in a SQLite file behind both stand-ins (SQL Server in this process on a free port, the
    real-time service at `address`), its password, and a private runtime directory for the children."""
    db = tmp_path / "plant.sqlite"
    build_plant(db)
    password = secrets.token_urlsafe(18)
    run_dir = tmp_path / "run"
    run_dir.mkdir(mode=0o700)
    with SqlServerStandin(db, password, address="127.0.0.1", port=0) as sqlserver, \
            RealtimeStandin(VALUES, address=address) as realtime:
        yield types.SimpleNamespace(db=db, password=password, run_dir=run_dir, sqlserver=sqlserver,
                                    realtime=realtime, tmp=tmp_path, address=address)


@pytest.fixture
def plant_db(tmp_path):
    path = tmp_path / "plant.sqlite"
    build_plant(path)
    return path


@pytest.fixture
def password():
    return secrets.token_urlsafe(18)


@pytest.fixture
def sqlserver(plant_db, password):
    with SqlServerStandin(plant_db, password, address="127.0.0.1", port=0) as server:
        yield server


@pytest.fixture
def realtime():
    with RealtimeStandin(VALUES, address=REALTIME_ADDRESS) as standin:
        yield standin


@pytest.fixture
def deployment(tmp_path, plant_db, sqlserver, realtime, password):
    """The settings directory for both stand-ins, and the environment that carries the password."""
    return types.SimpleNamespace(config_dir=write_settings(tmp_path / "settings", port=sqlserver.port),
                                 db=plant_db, realtime=realtime,
                                 env=child_env(TORVEX_DB_PASSWORD=password, NO_COLOR=None))


def run_pass(deployment):
    return torvex("run", "--config-dir", deployment.config_dir, env=deployment.env)


# --- torvex run ----------------------------------------------------------------------------------------------

def test_pass_prints_the_three_lookups_and_writes_every_result_with_one_stamp(deployment):
    before = local_now()
    run = run_pass(deployment)
    after = local_now()
    assert (run.returncode, run.stderr) == (0, "")
    expected = expected_results(VALUES)
    assert run.stdout.splitlines() == printed_lookups(expected) == ["0.8515625", "0.84375", "0.6875"]

    written = read_written(deployment.db)
    assert_written(written, expected)
    assert written["conditionlist"][3][0] == "it's true"  # the quote reached the column unchanged
    assert written["scorelist"][1][0] == "1.0" and written["scorelist"][6][0] == "1"
    assert before <= one_stamp(written) <= after
    assert len(deployment.realtime.requests) == len(POINTS)


def test_second_pass_with_changed_values_rewrites_every_row(deployment):
    assert run_pass(deployment).returncode == 0
    first = read_written(deployment.db)
    deployment.realtime.set_values(CHANGED)

    run = run_pass(deployment)
    assert (run.returncode, run.stderr) == (0, "")
    expected = expected_results(CHANGED)
    assert run.stdout.splitlines() == printed_lookups(expected) == ["0.890625", "0.875", "0.75"]
    written = read_written(deployment.db)
    assert_written(written, expected)
    assert one_stamp(written) >= one_stamp(first)
    changed = [t for t in RESULT_TABLES if [r for r, _ in written[t]] != [r for r, _ in first[t]]]
    assert changed == list(RESULT_TABLES)


@pytest.mark.parametrize("failure, status, error", [
    ("point missing at the fourth request", 1, "answered no number while reading point T_TUR:MAD10CT102.PNT"),
    ("service stopped", 4, "refused the connection while reading point T_BLR:HAD10CP101.PNT"),
])
def test_realtime_failure_during_acquisition_leaves_the_database_untouched(deployment, failure, status, error):
    assert run_pass(deployment).returncode == 0  # results and a stamp are in place
    before = snapshot(deployment.db)
    if failure == "service stopped":
        deployment.realtime.stop()
    else:
        # Values that would change every result, were anything written.
        deployment.realtime.set_values({name: v for name, v in CHANGED.items() if name != POINTS[3]})

    run = run_pass(deployment)
    assert run.returncode == status
    assert run.stdout == ""
    assert run.stderr.startswith(f"torvex run: the real-time service at {REALTIME_ADDRESS}:9000 {error}")
    assert len(run.stderr.splitlines()) == 1
    assert snapshot(deployment.db) == before
    if failure != "service stopped":
        assert [r.items for r in deployment.realtime.requests][-4:] == [[p] for p in POINTS[:4]]


SETTINGS_CASES = {
    "no config.py": (None, "config.py not found in"),
    "a setting missing": (f"_EXA_IP = {REALTIME_ADDRESS!r}\n_PORT = 1433\n_DB_PWD = 'x'\n", "lacks _DB_HOST"),
    "password not in the environment": ("import os\n_DB_PWD = os.environ['TORVEX_DB_PASSWORD']\n",
                                        "could not be loaded: KeyError: 'TORVEX_DB_PASSWORD'"),
}


@pytest.mark.parametrize("command", ["run", "show"])
@pytest.mark.parametrize("case", list(SETTINGS_CASES))
def test_missing_or_broken_settings_give_one_line_and_a_failure_status(tmp_path, command, case):
    text, message = SETTINGS_CASES[case]
    if text is not None:
        (tmp_path / "config.py").write_text(text)
    result = torvex(command, "--config-dir", tmp_path, env=child_env(TORVEX_DB_PASSWORD=None))
    assert result.returncode != 0
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"torvex {command}: ") and message in lines[0], lines


# --- torvex show ---------------------------------------------------------------------------------------------

def node(level, key, name, output, result, stamp, children=(), weights=None):
    """A node of show's tree: weight rows carry their children's weights, items their formula and points."""
    result = str(result)
    found = {"level": level, "key": str(key), "name": name, "output": output, "result": result,
             "score": float(result), "time": stamp, "children": list(children)}
    if level == "item":
        first, second, formula = ITEMS[key][:3]
        found.update(formula=formula, points=[POINTS[int(p)] for p in (first, second) if p is not None])
    else:
        found.update(weights=[float(w) for w in weights.split(",")], missing=0)
    return found


def expected_tree(results, stamp):
    def item(n):
        return node("item", n, ITEMS[n][3], ITEMS[n][3], results["scorelist"][n], stamp)

    def subsystem(n, items):
        row = SUBSYSTEMS[n]
        return node("subsystem", n, row[4], row[8], results["subsystemweightlist"][n], stamp, map(item, items),
                    row[6])

    def system(n, subsystems):
        name = SYSTEMS[n][6]
        return node("system", n, name, name, results["systemweightlist"][n], stamp, subsystems, SYSTEMS[n][4])

    def unit(n, systems):
        return node("unit", n, UNITS[n][2], UNITS[n][6], results["unitweightlist"][n], stamp, systems, UNITS[n][4])

    tree = [
        unit(0, [system(0, [subsystem(0, [0, 1, 2]), subsystem(1, [5])]), system(1, [subsystem(2, [0, 5])])]),
        unit(1, [system(2, [subsystem(3, [3, 4, 6])])]),
    ]
    conditions = [{"name": code, "code": code, "inputlist": inputs, "result": str(result), "time": stamp}
                  for (inputs, code), result in zip(CONDITIONS, results["conditionlist"])]
    return {"time": stamp, "tree": tree, "conditions": conditions}


def test_show_json_gives_the_tree_the_pass_wrote(deployment):
    assert run_pass(deployment).returncode == 0
    stamp = one_stamp(read_written(deployment.db))
    shown = torvex("show", "--config-dir", deployment.config_dir, "--json", env=deployment.env)
    assert (shown.returncode, shown.stderr) == (0, "")
    assert json.loads(shown.stdout) == expected_tree(expected_results(VALUES), stamp)


def test_show_before_any_pass_marks_every_row_not_written(deployment):
    shown = torvex("show", "--config-dir", deployment.config_dir, env=deployment.env)
    assert (shown.returncode, shown.stderr) == (0, "")
    lines = shown.stdout.splitlines()
    assert lines[0] == "Health scores: no results written yet"
    tree = lines[1:lines.index("")]
    assert [line.split("  (")[0].rstrip() for line in tree[:3]] == ["Unit 1", "  Y_U1_BLR", "    Steam-water circuit"]
    assert len(tree) == 2 + 3 + 4 + 9 and all(line.endswith("(not written)") for line in tree)
    assert lines[lines.index("Conditions") + 1:] and all(
        "(not written)" in line for line in lines[lines.index("Conditions") + 1:])

    data = json.loads(torvex("show", "--config-dir", deployment.config_dir, "--json", env=deployment.env).stdout)
    assert data["time"] is None
    assert data["tree"][0]["result"] is None and data["tree"][0]["score"] is None


def read_terminal(main, timeout=60):
    """Everything written to a pseudo-terminal until its other side closes; fails after `timeout` seconds."""
    import select

    deadline = time.monotonic() + timeout
    chunks = []
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([main], [], [], left)[0]:
            raise AssertionError(f"the terminal stayed open for {timeout} s; read so far: {b''.join(chunks)!r}")
        try:
            chunk = os.read(main, 65536)
        except OSError:  # the terminal's other side closed
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def run_on_terminal(words, env):
    """Run `torvex <words>` with stdout on a pseudo-terminal; returns the text written."""
    import pty  # POSIX only

    main, secondary = pty.openpty()
    with subprocess.Popen([sys.executable, "-m", "torvex_tools.cli", *map(str, words)], env=env,
                          stdout=secondary, stderr=subprocess.PIPE) as child:
        os.close(secondary)
        try:
            text = read_terminal(main)
        finally:
            os.close(main)
            if child.poll() is None:
                child.kill()
        assert child.wait(timeout=60) == 0 and child.stderr.read() == b""
    return text.decode("utf-8")


@pytest.mark.parametrize("terminal, no_color, coloured", [
    (True, None, True),
    (True, "1", False),
    (False, None, False),
])
def test_show_colours_scores_only_on_a_terminal_without_no_color(deployment, terminal, no_color, coloured):
    assert run_pass(deployment).returncode == 0
    env = dict(deployment.env)
    if no_color is not None:
        env["NO_COLOR"] = no_color
    words = ["show", "--config-dir", deployment.config_dir]
    if terminal:
        text = run_on_terminal(words, env)
    else:
        shown = torvex(*words, env=env)
        assert (shown.returncode, shown.stderr) == (0, "")
        text = shown.stdout
    assert ("\033[" in text) == coloured
    plain = re.sub(r"\033\[[0-9;]*m", "", text)
    unit_line = next(line for line in plain.splitlines() if line.startswith("Unit 1 "))
    assert unit_line.split()[2] == "0.852"
    if coloured:  # unit 1 at 0.85 is green, I_H2 at 0.0 red
        assert "\033[32m 0.852" in text and "\033[31m 0.000" in text
    # Where colours are drawn, the legend says what each stands for.
    colours = [line for line in plain.splitlines() if line.startswith("Colours:")]
    assert colours == (["Colours:  ██ good 0.8 or more  ██ fair 0.5 to 0.8  ██ poor below 0.5"] if coloured else [])
    if coloured:
        assert "\033[32m██ good" in text and "\033[33m██ fair" in text and "\033[31m██ poor" in text


def test_show_with_the_database_unreachable_gives_one_line(tmp_path, password):
    config_dir = write_settings(tmp_path / "settings", port=free_port())
    shown = torvex("show", "--config-dir", config_dir, env=child_env(TORVEX_DB_PASSWORD=password))
    assert shown.returncode == 3 and shown.stdout == ""  # SQL Server unreachable
    lines = shown.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("torvex show: cannot connect to SQL Server at 127.0.0.1:")
    assert password not in shown.stderr
