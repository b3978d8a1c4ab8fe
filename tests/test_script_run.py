"""The module run as the main program: one scoring pass in a child process, with recording drivers."""
import json
import re
import subprocess
import sys

# Runs in the child. Doubles of config, pymssql and requests go into sys.modules before the load imports
# them; the module is then created from its import spec, renamed "__main__" and executed. Everything the pass does
# (driver calls, requests, the steps it calls on HSS, lines printed) lands in one ordered event log.
CHILD = r'''
import importlib, importlib.util, json, sys, traceback, types

scenario = sys.argv[1]
events = []

TABLES = {
    "SELECT * FROM [TORVEX].[dbo].[conditionlist]": (
        ("id", "inputlist", "code"), [(1, "0,1", "x1>x2")]),
    "SELECT * FROM [TORVEX].[dbo].[pointconfigs]": (
        ("id", "pointname"), [(1, "QX:A.PNT"), (2, "QX:B.PNT")]),
    "SELECT * FROM [TORVEX].[dbo].[scorelist]": (
        ("id", "firstpoint", "secondpoint", "formula", "scoreoutput"),
        [(1, "0", "1", "0", "i0"), (2, "0", "1", "x1/x2", "i1")]),
    "SELECT * FROM [TORVEX].[dbo].[subsystemweightlist]": (
        ("id", "unit", "system", "subsystem", "type", "scorelist", "weightlist", "conditionlist", "scoreoutput"),
        [(1, "1", "1", "1", "1", "0", "1", "0", "s0"), (2, "1", "1", "2", "1", "1", "1", "0", "s1")]),
    "SELECT * FROM [TORVEX].[dbo].[systemweightlist]": (
        ("id", "unit", "system", "type", "subsystemlist", "weightlist", "conditionlist", "scoreoutput"),
        [(1, "1", "1", "1", "0,1", "1,3", "0", "y0"), (2, "1", "2", "1", "1", "1", "0", "y1")]),
    "SELECT * FROM [TORVEX].[dbo].[unitweightlist]": (
        ("id", "unit", "type", "systemlist", "weightlist", "conditionlist", "scoreoutput"),
        [(1, "1", "1", "0,1", "1,1", "0", "u0")]),
}
VALUES = {"QX:A.PNT": "[3.0]", "QX:B.PNT": "[2.0]"}


class Cursor:
    description = None

    def execute(self, sql):
        events.append(["execute", sql])
        if sql in TABLES:
            columns, self.rows = TABLES[sql]
            self.description = tuple((c, 1, None, None, None, None, None) for c in columns)

    def fetchall(self):
        return list(self.rows)


class Connection:
    def cursor(self):
        return Cursor()

    def commit(self):
        events.append(["commit"])

    def close(self):
        events.append(["close"])


def connect(**kwargs):
    events.append(["connect", list(kwargs.items())])
    return Connection()


class Steps:
    """Wraps the engine bound to HSS, so that every later step shows how the script called it."""

    def __init__(self, engine):
        self.engine = engine

    def __getattr__(self, name):
        method = getattr(self.engine, name)

        def step(*args, **kwargs):
            events.append(["step", name, list(args), kwargs])
            return method(*args, **kwargs)
        return step


def get(url, **kwargs):
    item = kwargs["params"]["ItemNames"]
    events.append(["get", url, item])
    if scenario == "fail" and item == "QX:B.PNT":
        raise requests.ConnectionError("real-time service unreachable")
    main = sys.modules["TORVEX"]
    if not isinstance(main.HSS, Steps):
        main.HSS = Steps(main.HSS)
    return types.SimpleNamespace(text=VALUES[item])


class Out:
    """Stands in for sys.stdout and logs each complete line."""

    partial = ""

    def write(self, text):
        *lines, self.partial = (self.partial + text).split("\n")
        events.extend(["print", line] for line in lines)
        return len(text)

    def flush(self):
        pass


config = types.ModuleType("config")
config._PORT, config._EXA_IP, config._DB_HOST, config._DB_PWD = 1433, "127.0.0.9", "127.0.0.1", "pw"
pymssql = types.ModuleType("pymssql")
pymssql.connect = connect
requests = types.ModuleType("requests")
requests.get = get
requests.ConnectionError = type("ConnectionError", (OSError,), {})
sys.modules.update(config=config, pymssql=pymssql, requests=requests)

report = {}
mod = types.ModuleType("not loaded")
out, real_stdout = Out(), sys.stdout
sys.stdout = out
try:
    if scenario == "import":
        mod = importlib.import_module("TORVEX")
    else:
        spec = importlib.util.find_spec("TORVEX")
        mod = importlib.util.module_from_spec(spec)
        mod.__name__ = "__main__"
        sys.modules["TORVEX"] = mod
        spec.loader.exec_module(mod)
except BaseException as exc:
    report["error"] = type(exc).__name__
    report["traceback"] = [frame.name for frame in traceback.extract_tb(exc.__traceback__)]
finally:
    sys.stdout = real_stdout
hss = mod.__dict__.get("HSS")
engine = hss.engine if isinstance(hss, Steps) else hss
report.update(
    events=events,
    unfinished_line=out.partial,
    bound=[name for name in ("HSS", "__test__") if name in mod.__dict__],
    test=repr(mod.__dict__.get("__test__")),
    engine=type(engine).__name__,
    outputData={k: [type(v).__name__, str(v)] for k, v in getattr(engine, "outputData", {}).items()},
)
print(json.dumps(report))
'''

SELECTS = [f"SELECT * FROM [TORVEX].[dbo].[{t}]" for t in (
    "conditionlist", "pointconfigs", "scorelist", "subsystemweightlist", "systemweightlist", "unitweightlist")]
CONNECT = [["host", "127.0.0.1"], ["user", "sa"], ["password", "pw"], ["database", "TORVEX"], ["port", 1433],
           ["charset", "utf8"]]
URL = "http://127.0.0.9:9000/exawebapi/exanow/getfloatvaluebatch"
UPDATES = [("conditionlist", 0, "True"), ("scorelist", 0, "1.0"), ("scorelist", 1, "1.5"),
           ("subsystemweightlist", 0, "1.0"), ("subsystemweightlist", 1, "1.5"),
           ("systemweightlist", 0, "1.375"), ("systemweightlist", 1, "1.5"), ("unitweightlist", 0, "1.4375")]


def run_child(tmp_path, scenario):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    done = subprocess.run([sys.executable, str(script), scenario], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    *before, last = done.stdout.split("\n")[:-1] or [""]
    assert before == [], done.stdout  # the module writes to stdout only through the logged print
    return json.loads(last), done.stderr


def queries():
    """The constructor's part of the log: connect, execute, close per table."""
    return [e for sql in SELECTS for e in (["connect", CONNECT], ["execute", sql], ["close"])]


def steps(events):
    """The steps called on HSS, with the level of weightedSumScoring however it was passed."""
    found = []
    for kind, *rest in events:
        if kind == "step":
            name, args, kwargs = rest
            found.append([name, args or list(kwargs.values())] if name == "weightedSumScoring" else [name, args, kwargs])
    return found


def test_main_program_runs_one_pass_then_prints_three_lookups(tmp_path):
    report, stderr = run_child(tmp_path, "ok")
    events = report["events"]
    assert "error" not in report, report
    assert events[:18] == queries()
    assert [e[0] for e in events[18:]] == (["get"] * 2 + ["step"] * 6 + ["connect", "execute", "commit", "close"] * 8
                                           + ["step", "print"] * 3)
    assert [e for e in events if e[0] == "get"] == [["get", URL, "QX:A.PNT"], ["get", URL, "QX:B.PNT"]]
    assert steps(events) == [
        ["Scoring", [], {}], ["Conditioning", [], {}], ["weightedSumScoring", ["subsystem"]],
        ["weightedSumScoring", ["system"]], ["weightedSumScoring", ["unit"]], ["outputScore", [], {}],
        ["getScore", [], {"unit": "1", "type": "1"}],
        ["getScore", [], {"unit": "1", "system": "1", "type": "1"}],
        ["getScore", [], {"unit": "1", "system": "1", "subsystem": "1", "type": "1"}],
    ]
    sent = [e[1] for e in events if e[0] == "execute" and e[1].startswith("UPDATE")]
    stamp = re.search(r"\[time\] = N'(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)'", sent[0]).group(1)
    assert sent == [f"UPDATE [TORVEX].[dbo].[{t}] SET [result] = N'{r}', [time] = N'{stamp}' WHERE [indice] = {n}"
                    for t, n, r in UPDATES]
    last_update = max(i for i, e in enumerate(events) if e[0] == "execute" and e[1].startswith("UPDATE"))
    tail = events[last_update + 1:]
    assert [e[0] for e in tail] == ["commit", "close", "step", "print", "step", "print", "step", "print"]
    assert [e for e in events if e[0] == "print"] == [["print", "1.4375"], ["print", "1.375"], ["print", "1.0"]]
    assert report["unfinished_line"] == ""
    assert report["bound"] == ["HSS", "__test__"] and report["test"] == "{}"
    assert report["engine"] == "HealthyScoringSystem"
    assert report["outputData"]["u0"] == ["float64", "1.4375"]
    assert stderr == ""


def test_acquisition_failure_stops_the_pass_before_any_update(tmp_path):
    report, _ = run_child(tmp_path, "fail")
    events = report["events"]
    assert report["error"] == "ConnectionError"
    assert "init TORVEX" in report["traceback"]
    assert events[:18] == queries()
    assert events[18:] == [["get", URL, "QX:A.PNT"], ["get", URL, "QX:B.PNT"]]
    assert report["bound"] == ["HSS"] and report["engine"] == "HealthyScoringSystem"
    assert report["outputData"] == {}


def test_ordinary_import_runs_nothing(tmp_path):
    report, stderr = run_child(tmp_path, "import")
    assert "error" not in report, report
    assert report["events"] == [] and report["bound"] == ["__test__"] and report["test"] == "{}"
    assert stderr == ""
