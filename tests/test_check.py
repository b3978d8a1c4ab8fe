"""`torvex check` on the demo plant and on broken copies of it, through the real drivers.

Each broken plant is the demo plant with one defect, served by the SQL Server stand-in (real pymssql); `--live`
asks the real-time stand-in on port 9000 of its own loopback address (real requests); formulas and conditions run in real JavaScript.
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
import types
from pathlib import Path

import pytest
from hypothesis import given
from hypothesis import settings as settings_of_hypothesis
from hypothesis import strategies as st

from torvex_tools import javascript
from torvex_tools.check import check_plant, check_tables
from torvex_tools.check import formulas
from torvex_tools.check.findings import FIELDS
from torvex_tools.demo import plant
from torvex_tools.standins.realtime import RealtimeStandin
from torvex_tools.standins.sqlserver import SqlServerStandin

from netaddr import free_loopback

REALTIME_ADDRESS = free_loopback()
OUT_OF_REACH = {"silent": free_loopback(),    # nothing listens there
                "hanging": free_loopback()}   # accepts requests and never answers
CHECKOUT_PYTHON = Path(__file__).resolve().parents[1] / "python"
TABLES = ("conditionlist", "pointconfigs", "scorelist", "subsystemweightlist", "systemweightlist", "unitweightlist")
RESULT_TABLES = TABLES[:1] + TABLES[2:]

SETTINGS = """import os

_EXA_IP = {exa_ip!r}
_EXA_TIMEOUT = {timeout!r}
_DB_HOST = "127.0.0.1"
_PORT = {port!r}
_DB_PWD = os.environ["TORVEX_DB_PASSWORD"]
"""


def child_env(**changes):
    env = dict(os.environ)
    if (CHECKOUT_PYTHON / "torvex_tools").is_dir():
        env["PYTHONPATH"] = os.pathsep.join(p for p in (str(CHECKOUT_PYTHON), env.get("PYTHONPATH")) if p)
    env.pop("NO_COLOR", None)
    env.update(changes)
    return env


def torvex(*words, env, timeout=120):
    return subprocess.run([sys.executable, "-m", "torvex_tools.cli", *map(str, words)], env=env, text=True,
                          capture_output=True, timeout=timeout)


@pytest.fixture(scope="module")
def realtime():
    with RealtimeStandin(plant.initial_values(), address=REALTIME_ADDRESS) as standin:
        yield standin


class Deployment:
    """The demo plant in SQLite behind the SQL Server stand-in, with a settings directory for it."""

    def __init__(self, directory, password, *, exa_ip=REALTIME_ADDRESS, timeout=10):
        self.directory = directory
        self.db = directory / "plant.sqlite"
        self.password = password
        self.exa_ip, self.timeout = exa_ip, timeout
        plant.build(self.db)
        self.server = None

    def change(self, statements):
        with contextlib.closing(sqlite3.connect(self.db)) as db:
            for statement in statements:
                db.execute(statement)
            db.commit()

    def start(self):
        self.server = SqlServerStandin(self.db, self.password, address="127.0.0.1", port=0).start()
        (self.directory / "config.py").write_text(
            SETTINGS.format(exa_ip=self.exa_ip, timeout=self.timeout, port=self.server.port))
        self.env = child_env(TORVEX_DB_PASSWORD=self.password)
        return self

    def stop(self):
        if self.server is not None:
            self.server.stop()

    def check(self, *options):
        return torvex("check", "--config-dir", self.directory, *options, env=self.env)

    def run_pass(self):
        return torvex("run", "--traceback", "--config-dir", self.directory, env=self.env)

    def written(self):
        """table -> {id: result} as the last pass left it."""
        with contextlib.closing(sqlite3.connect(self.db)) as db:
            return {table: dict(db.execute(f"SELECT id, result FROM {table}").fetchall())
                    for table in RESULT_TABLES if _has_table(db, table)}


def _has_table(db, table):
    return db.execute("SELECT 1 FROM sqlite_master WHERE name = ?", (table,)).fetchone() is not None


@pytest.fixture
def deploy(tmp_path, realtime):
    """deploy(statements=(), **settings): the demo plant changed by `statements`, served and configured."""
    started = []

    def make(statements=(), **settings):
        directory = tmp_path / f"plant{len(started)}"
        directory.mkdir()
        deployment = Deployment(directory, secrets.token_urlsafe(12), **settings)
        deployment.change(statements)
        started.append(deployment.start())
        return deployment

    yield make
    for deployment in started:
        deployment.stop()


def findings_of(result):
    assert result.stdout, result.stderr
    return [(f["severity"], f["table"], f["key"], f["column"]) for f in json.loads(result.stdout)]


def retype_column(table, column, kind):
    """Statements that give `column` of `table` the SQL type `kind`, its values converted."""
    return [f"ALTER TABLE {table} RENAME COLUMN {column} TO old_{column}",
            f"ALTER TABLE {table} ADD COLUMN {column} {kind}",
            f"UPDATE {table} SET {column} = CAST(old_{column} AS {kind})",
            f"ALTER TABLE {table} DROP COLUMN old_{column}"]


# --- the broken plants ---------------------------------------------------------------------------------------
# Row ids are the row keys plus 1. Demo rows used: scorelist 0 (code "0" on points 0 and 1), 1 (a JavaScript
# formula), 3 (code "1", first point -0.1); subsystemweightlist 0 (items 0,1,2, weights 2,1,1); conditionlist 1
# (one input). An effect says how the pass shows an error to be real:
#   fails      `torvex run` exits 1
#   refused    the write-back's alignment guard refuses (exit 1, "out of line")
#   misplaced  the pass succeeds, but rows of the finding's table hold other results than on the demo plant
#   not finite the pass succeeds and writes a score that is no finite number
#   evaluates  the pass succeeds and the item's result is that of the text the finding shows, with real values

def case(name, statements, findings, says, effect=None):
    return pytest.param(statements, findings, says, effect, id=name)


ERROR_CASES = [
    case("leading zeros", ["UPDATE scorelist SET firstpoint = '03' WHERE id = 2"],
         [("error", "scorelist", "1", "firstpoint")],
         "'03' is not a row key; row keys are written without leading zeros: did you mean '3'?", "fails"),
    case("blank in a reference", ["UPDATE scorelist SET secondpoint = ' 1' WHERE id = 1"],
         [("error", "scorelist", "0", "secondpoint")], "row keys are written without blanks: did you mean '1'?",
         "fails"),
    case("reference out of range", ["UPDATE scorelist SET firstpoint = '99' WHERE id = 1"],
         [("error", "scorelist", "0", "firstpoint")], "pointconfigs has the rows '0' to '65'", "fails"),
    case("point name for a row key", ["UPDATE scorelist SET firstpoint = 'U1_BLR:HAD10CP101.PNT' WHERE id = 1"],
         [("error", "scorelist", "0", "firstpoint")], "it is the pointname of pointconfigs row 0: did you mean '0'?",
         "fails"),
    case("references stored as integers", retype_column("scorelist", "firstpoint", "INTEGER"),
         [("error", "scorelist", None, "firstpoint")], "holds numbers, not text, in all 34 rows", "fails"),
    case("trailing comma in inputlist", ["UPDATE conditionlist SET inputlist = inputlist || ',' WHERE id = 1"],
         [("error", "conditionlist", "0", "inputlist")], "the list ends with a comma", "fails"),
    case("empty child entry", ["UPDATE subsystemweightlist SET scorelist = '0,1,,2' WHERE id = 1"],
         [("error", "subsystemweightlist", "0", "scorelist")], "the list has two commas in a row", "fails"),
    case("blank after a comma", ["UPDATE systemweightlist SET subsystemlist = '0, 1' WHERE id = 1"],
         [("error", "systemweightlist", "0", "subsystemlist")], "did you mean '1'?", "fails"),
    case("missing child", ["UPDATE unitweightlist SET systemlist = '0,1,2,9', weightlist = '3,2,2,1' WHERE id = 1"],
         [("error", "unitweightlist", "0", "systemlist")], "'9' is not a row key: systemweightlist has the rows",
         "fails"),
    case("a weight short", ["UPDATE subsystemweightlist SET weightlist = '2,1' WHERE id = 1"],
         [("error", "subsystemweightlist", "0", "weightlist")], "2 weights for 3 children", "fails"),
    case("weight not a number", ["UPDATE subsystemweightlist SET weightlist = '2;1;1' WHERE id = 1"],
         [("error", "subsystemweightlist", "0", "weightlist")], "weight 1, '2;1;1', is not a number", "fails"),
    case("weights adding up to zero", ["UPDATE subsystemweightlist SET weightlist = '1,-1,0' WHERE id = 1"],
         [("error", "subsystemweightlist", "0", "weightlist")], "the weights add up to 0", "not finite"),
    case("placeholder x3 in a formula", ["UPDATE scorelist SET formula = 'x1 + x3' WHERE id = 2"],
         [("error", "scorelist", "1", "formula")], "x3 is not a placeholder: a formula has only x1 and x2", "fails"),
    case("x12 in a formula", ["UPDATE scorelist SET formula = 'Math.max(0, 1 - Math.abs(x12 - x2) / 50)' WHERE id = 2"],
         [("error", "scorelist", "1", "formula")],
         "x12 is read as the value of x1 followed by the digit 2; the engine evaluates "
         "'Math.max(0, 1 - Math.abs(3.02 - 4.5) / 50)'", "evaluates"),
    case("typo in a formula", ["UPDATE scorelist SET formula = 'Math.mx(x1, x2)' WHERE id = 2"],
         [("error", "scorelist", "1", "formula")], "does not evaluate: TypeError", "fails"),
    case("while(true){}", ["UPDATE scorelist SET formula = 'while(true){}' WHERE id = 2"],
         [("error", "scorelist", "1", "formula")], "does not evaluate: SyntaxError", "fails"),
    case("endless loop", ["UPDATE scorelist SET formula = '(function () { while (true) {} })()' WHERE id = 2"],
         [("error", "scorelist", "1", "formula")], "does not finish within the JavaScript time limit", "fails"),
    case("no score for a negative value", ["UPDATE scorelist SET formula = 'Math.sqrt(x1)' WHERE id = 4"],
         [("error", "scorelist", "3", "formula")],
         "gives no number (NaN, Infinity and undefined come back as None) when x1 is negative", "fails"),
    case("condition beyond its inputs", ["UPDATE conditionlist SET code = 'x1 > x3' WHERE id = 2"],
         [("error", "conditionlist", "1", "code")], "x3 is not a placeholder: the condition has 1 input, x1", "fails"),
    case("x12 in a condition of one input", ["UPDATE conditionlist SET code = 'x12 > -100' WHERE id = 2"],
         [("error", "conditionlist", "1", "code")],
         "x12 is read as the value of x1 followed by the digit 2; the engine evaluates '3.02 > -100'", "fails"),
    case("placeholder with a leading zero", ["UPDATE conditionlist SET code = 'x01 > -100' WHERE id = 2"],
         [("error", "conditionlist", "1", "code")],
         "placeholders are written without leading zeros: did you mean x1?", "fails"),
    case("two items sharing an output name",
         ["UPDATE scorelist SET scoreoutput = 'U1_BLR_SW_DRUM_DP' WHERE id = 4"],
         [("error", "scorelist", "3", "scoreoutput")], "also the output name of scorelist row 0", "refused"),
    case("two units sharing an output name", ["UPDATE unitweightlist SET scoreoutput = 'U1' WHERE id = 2"],
         [("error", "unitweightlist", "1", "scoreoutput")], "also the output name of unitweightlist row 0",
         "misplaced"),
    case("gap in indice", ["UPDATE systemweightlist SET indice = 7 WHERE id = 3"],
         [("error", "systemweightlist", "2", "indice")], "2 expected, and no row has indice 2", "misplaced"),
    case("indice out of order", ["UPDATE scorelist SET indice = 1 - indice WHERE id IN (1, 2)"],
         [("error", "scorelist", "0", "indice")], "the rows are not read in indice order", "misplaced"),
    case("indice twice", ["UPDATE scorelist SET indice = 1 WHERE id = 3"],
         [("error", "scorelist", "2", "indice")], "the indice of row 1 too", "misplaced"),
    case("no indice", ["UPDATE conditionlist SET indice = NULL WHERE id = 3"],
         [("error", "conditionlist", "2", "indice")], "not a row number", "misplaced"),
    case("no time column", ["ALTER TABLE unitweightlist DROP COLUMN time"],
         [("error", "unitweightlist", None, "time")], "the write-back writes the time stamp into it", "fails"),
    case("no lookup column", ["ALTER TABLE unitweightlist DROP COLUMN type"],
         [("error", "unitweightlist", None, "type")], "the score lookup compares it", "fails"),
    case("no point name", ["UPDATE pointconfigs SET pointname = NULL WHERE id = 6"],
         [("error", "pointconfigs", "5", "pointname")], "no point name", "fails"),
    case("missing table", ["DROP TABLE systemweightlist"],
         [("error", "systemweightlist", None, None)],
         "cannot be read: ProgrammingError: 208 Invalid object name 'TORVEX.dbo.systemweightlist'.; the engine reads",
         "fails"),
]

WARNING_CASES = [
    case("code with a blank", ["UPDATE scorelist SET formula = '0 ' WHERE id = 1"],
         [("warning", "scorelist", "0", "formula")], "'0 ' is not the code '0'; it is evaluated as JavaScript"),
    case("negative weight", ["UPDATE subsystemweightlist SET weightlist = '2,-1,1' WHERE id = 1"],
         [("warning", "subsystemweightlist", "0", "weightlist")], "negative weight '-1'"),
    case("point requested twice", ["UPDATE pointconfigs SET pointname = 'U1_BLR:HAD10CP101.PNT' WHERE id = 2"],
         [("warning", "pointconfigs", "1", "pointname")], "it is requested twice"),
    case("orphan item", ["UPDATE subsystemweightlist SET scorelist = '0,1', weightlist = '2,1' WHERE id = 1"],
         [("warning", "scorelist", "2", None)], "no subsystem lists this item"),
    case("orphan system", ["UPDATE unitweightlist SET systemlist = '0,1', weightlist = '3,2' WHERE id = 1"],
         [("warning", "systemweightlist", "2", None)], "no unit lists this system"),
    case("child named twice",
         ["UPDATE subsystemweightlist SET scorelist = '0,1,2,2', weightlist = '2,1,1,1' WHERE id = 1"],
         [("warning", "subsystemweightlist", "0", "scorelist")], "'2' is named twice"),
    case("condition of a weight row missing", ["UPDATE systemweightlist SET conditionlist = '0,99' WHERE id = 1"],
         [("warning", "systemweightlist", "0", "conditionlist")], "'99' is not a row key"),
]


def assert_reported(result, findings, says):
    """The JSON findings are `findings`, and the text report shows them, one line each, with `says`."""
    assert findings_of(result.json) == findings, result.json.stdout
    lines = result.text.stdout.splitlines()
    reported = [line for line in lines if line.startswith("  ")]
    assert len(reported) == len(findings)
    assert says in reported[0], reported[0]
    tables = [line for line in lines if line and not line.startswith(("  ", "torvex check: "))]
    assert tables == list(dict.fromkeys(table for _, table, _, _ in findings))
    assert lines[-1].startswith("torvex check: ")


def check_both(deployment, *, strict=False):
    """The text report, and the JSON one (with --strict when asked)."""
    return types.SimpleNamespace(text=deployment.check(),
                                 json=deployment.check("--json", *(["--strict"] if strict else [])))


@pytest.mark.parametrize("statements, findings, says, effect", ERROR_CASES)
def test_broken_plant_reports_its_error_and_fails(deploy, statements, findings, says, effect):
    result = check_both(deploy(statements))
    assert_reported(result, findings, says)
    assert (result.text.returncode, result.json.returncode) == (1, 1)
    assert result.text.stderr == result.json.stderr == ""
    assert result.text.stdout.splitlines()[-1].startswith("torvex check: 1 error, 0 warnings; ")


@pytest.mark.parametrize("statements, findings, says, effect", WARNING_CASES)
def test_warnings_pass_unless_strict(deploy, statements, findings, says, effect):
    result = check_both(deploy(statements), strict=True)
    assert_reported(result, findings, says)
    assert (result.text.returncode, result.json.returncode) == (0, 1)
    assert result.text.stdout.splitlines()[-1].startswith("torvex check: 0 errors, 1 warning; ")


def test_demo_plant_checks_clean(deploy):
    deployment = deploy()
    text = deployment.check("--strict")
    assert (text.returncode, text.stderr) == (0, "")
    assert text.stdout.splitlines() == ["torvex check: 0 errors, 0 warnings; 6 tables and 128 rows read; "
                                        "the real-time service was not asked (use --live)"]
    assert json.loads(deployment.check("--json").stdout) == []


def test_json_findings_keep_their_fields(deploy):
    deployment = deploy(["UPDATE scorelist SET firstpoint = '03' WHERE id = 2",
                         "UPDATE scorelist SET formula = '0 ' WHERE id = 1"])
    result = deployment.check("--json")
    assert result.returncode == 1
    found = json.loads(result.stdout)
    assert all(list(f) == list(FIELDS) for f in found)
    assert found == [
        {"severity": "warning", "table": "scorelist", "key": "0", "indice": 0, "column": "formula", "value": "0 ",
         "problem": "'0 ' is not the code '0'",
         "hint": "it is evaluated as JavaScript and scores the number 0, not the built-in formula '0': "
                 "write '0' without blanks"},
        {"severity": "error", "table": "scorelist", "key": "1", "indice": 1, "column": "firstpoint", "value": "03",
         "problem": "'03' is not a row key",
         "hint": "row keys are written without leading zeros: did you mean '3'?"},
    ]


def test_the_report_is_plain_text_off_a_terminal(deploy):
    result = deploy(["UPDATE scorelist SET firstpoint = '03' WHERE id = 2"]).check()
    assert "\033[" not in result.stdout
    assert result.stdout.splitlines()[:2] == [
        "scorelist",
        "  error    row 1 (indice 1), firstpoint '03': '03' is not a row key; row keys are written without leading "
        "zeros: did you mean '3'?",
    ]


# --- every error is real -------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def demo_results(tmp_path_factory, realtime):
    """{table: {id: result}} of a pass on the demo plant; the pass must succeed."""
    deployment = Deployment(tmp_path_factory.mktemp("demo"), secrets.token_urlsafe(12)).start()
    try:
        run = deployment.run_pass()
        assert (run.returncode, run.stderr) == (0, ""), run.stderr
        return deployment.written()
    finally:
        deployment.stop()


def test_the_clean_plant_checks_clean_and_its_pass_writes_every_row(deploy, settings, demo_results):
    assert check_plant(configure(settings, deploy())).findings == []
    assert all(result is not None for rows in demo_results.values() for result in rows.values())
    assert sum(map(len, demo_results.values())) == 8 + 34 + 12 + 6 + 2


def engine_result(deployment, finding):
    """The result of the finding's item or condition with the real point values, by the text the engine builds."""
    values = plant.initial_values()
    with contextlib.closing(sqlite3.connect(deployment.db)) as db:
        names = [name for name, in db.execute("SELECT pointname FROM pointconfigs ORDER BY id")]
        row = int(finding["key"]) + 1
        if finding["table"] == "scorelist":
            first, second, formula = db.execute(
                "SELECT firstpoint, secondpoint, formula FROM scorelist WHERE id = ?", (row,)).fetchone()
            text = formulas.formula_text(formula, values[names[int(first)]], values[names[int(second)]])
        else:
            inputs, code = db.execute("SELECT inputlist, code FROM conditionlist WHERE id = ?", (row,)).fetchone()
            text = formulas.condition_text(code, [values[names[int(k)]] for k in inputs.split(",")])
    return str(javascript.QuickJSRuntime().eval(text))


def configure(settings, deployment):
    """The settings module `config` pointed at the deployment, as its config.py does."""
    settings._DB_HOST, settings._PORT, settings._DB_PWD = "127.0.0.1", deployment.server.port, deployment.password
    settings._DB_USER, settings._DB_NAME, settings._EXA_IP = "sa", "TORVEX", deployment.exa_ip
    return settings


@pytest.mark.parametrize("statements, findings, says, effect", ERROR_CASES)
def test_every_error_reported_is_real(deploy, settings, demo_results, statements, findings, says, effect):
    deployment = deploy(statements)
    errors = [f.as_dict() for f in check_plant(configure(settings, deployment)).errors]
    assert errors
    run = deployment.run_pass()
    if effect in ("fails", "refused"):
        assert run.returncode == 1 and "Traceback" in run.stderr
        if effect == "refused":
            assert "results are out of line with the rows" in run.stderr
        return
    assert (run.returncode, run.stderr) == (0, "")
    written = deployment.written()
    (finding,) = errors
    table = finding["table"]
    if effect == "misplaced":
        assert written[table] != demo_results[table]
    elif effect == "not finite":
        assert not math.isfinite(float(written[table][int(finding["key"]) + 1]))
    else:
        assert effect == "evaluates"
        assert written[table][int(finding["key"]) + 1] == engine_result(deployment, finding)


# --- the text the engine evaluates ---------------------------------------------------------------------------

class RecordingJavaScript:
    def __init__(self):
        self.texts = []

    def eval(self, text):
        self.texts.append(text)
        return 0.5


@pytest.mark.parametrize("values", [(3.0, 4.5), (-1.5, 2.0), (1e-05, -2.5e+16), (0.0001, float("nan"))])
def test_substitution_matches_the_engine(torvex, values):
    """formula_text and condition_text build what the engine hands to execjs.eval, negative values included."""
    recorder = RecordingJavaScript()
    torvex.execjs = recorder
    engine = torvex.HealthyScoringSystem.__new__(torvex.HealthyScoringSystem)
    names = [f"P{i}" for i in range(11)]
    engine.pointconfigs = {str(i): {"pointname": name} for i, name in enumerate(names)}
    engine.inputData = {name: values[i % 2] * (i + 1) for i, name in enumerate(names)}
    formula = "x1-x2 + x12 * -x2 / x21"
    engine.scorelist = {"0": {"firstpoint": "0", "secondpoint": "1", "formula": formula, "scoreoutput": "s"}}
    engine.outputData = {}
    code = "x1-x10 > x11 && x2 < -x3 || x110"
    engine.conditionlist = {"0": {"inputlist": ",".join(map(str, range(11))), "code": code}}
    engine.conditionMap = {}
    engine.Scoring()
    engine.Conditioning()
    point_values = [engine.inputData[name] for name in names]
    assert recorder.texts == [formulas.formula_text(formula, *point_values[:2]),
                              formulas.condition_text(code, point_values)]


# --- in-process checks of values the stand-in cannot deliver -------------------------------------------------

def demo_tables():
    rows = plant.plant_rows()
    columns = {name: [c.split()[0] for c in spec.split(", ")][1:] for name, spec in plant.TABLES.items()}
    tables = {}
    for name in TABLES:
        written = "indice" in columns[name]
        tables[name] = [dict(zip(columns[name], (*row, *((k, None, None) if written else ()))))
                        for k, row in enumerate(rows[name])]
    return tables


def run_engine(torvex, tables):
    """One pass of the real engine over `tables` with the demo plant's values; the engine afterwards.

    The tables hold values that no SQL Server column delivers (a number among texts), so the engine is given
    them directly, with doubles for the real-time service and the database.
    """
    values = plant.initial_values()

    def get_now_data(name):
        if not isinstance(name, str) or not name.strip():
            raise ValueError("could not convert string to float: ''")
        return values.get(name, 1.0)

    class MSSQL:
        def __init__(self, **settings):
            pass

        def ExecNonQuery(self, sql):
            pass

    torvex.get_now_data, torvex.MSSQL = get_now_data, MSSQL
    torvex.execjs = types.SimpleNamespace(eval=javascript.QuickJSRuntime().eval)
    engine = torvex.HealthyScoringSystem.__new__(torvex.HealthyScoringSystem)
    for name in TABLES:
        setattr(engine, name, {str(k): row for k, row in enumerate(tables[name])})
    engine.inputData, engine.conditionMap, engine.outputData, engine.time = {}, {}, {}, 0.0
    engine.getInputDate()
    engine.Scoring()
    engine.Conditioning()
    for level in ("subsystem", "system", "unit"):
        engine.weightedSumScoring(level)
    engine.outputScore()
    return engine


@pytest.mark.parametrize("table, key, column, value, severity, says, effect", [
    ("scorelist", "0", "firstpoint", 3, "error", "the number 3 is not a row key; row keys are text: write '3', not 3",
     "fails"),
    ("scorelist", "0", "formula", 0, "error", "the number 0 is not the code '0'", "fails"),
    ("scorelist", "0", "formula", None, "error", "no formula (NULL)", "fails"),
    ("conditionlist", "0", "inputlist", None, "error", "is NULL, not a list of row keys", "fails"),
    ("conditionlist", "0", "code", 7, "error", "the number 7 is not an expression text", "fails"),
    ("subsystemweightlist", "1", "weightlist", 3, "error", "the number 3 is not a list of weights", "fails"),
    ("subsystemweightlist", "1", "weightlist", "1,nan,1", "error", "a weight is not a finite number", "not finite"),
    ("conditionlist", "0", "inputlist", "", "error", "the list is empty", "fails"),
    ("scorelist", "0", "scoreoutput", None, "warning", "no output name", None),
    ("pointconfigs", "3", "pointname", " U1_BLR:X.PNT", "warning", "the point name has blanks around it", None),
])
def test_values_of_other_types_and_forms(torvex, table, key, column, value, severity, says, effect):
    tables = demo_tables()
    tables[table][int(key)][column] = value
    report = check_tables(tables)
    assert [(f.severity, f.table, f.key, f.column) for f in report.findings] == [(severity, table, key, column)]
    assert says in report.findings[0].sentence()
    if effect == "fails":
        with pytest.raises(Exception):  # noqa: B017 - whichever error the step that meets the defect raises
            run_engine(torvex, tables)
    else:
        scores = run_engine(torvex, tables).outputData.values()
        assert all(math.isfinite(score) for score in scores) == (effect is None)


def test_indice_as_decimal_text_or_float_is_a_row_number():
    tables = demo_tables()
    tables["scorelist"][1]["indice"] = 1.0
    tables["scorelist"][2]["indice"] = "2"
    assert check_tables(tables).findings == []


def test_formula_text_is_evaluated_once_per_distinct_text():
    tables = demo_tables()
    looping = [row for row in tables["scorelist"] if row["formula"] != "2"]
    for row in looping:
        row["formula"] = "(function () { while (true) {} })()"
    report = check_tables(tables)
    assert {(f.table, f.column) for f in report.findings} == {("scorelist", "formula")}
    assert len(report.findings) == len(looping) == 30
    assert all("time limit" in f.problem for f in report.findings)


# --- check_plant, as `torvex run --check` calls it -----------------------------------------------------------

def test_check_plant_reads_through_the_settings_module(deploy, settings):
    deployment = deploy(["UPDATE subsystemweightlist SET weightlist = '2,1' WHERE id = 1"])
    report = check_plant(configure(settings, deployment))
    assert [(f.severity, f.table, f.key, f.column) for f in report.errors] == [
        ("error", "subsystemweightlist", "0", "weightlist")]
    assert report.warnings == [] and (report.tables_read, report.rows_read) == (6, 128)
    assert report.format_text().splitlines()[-1] == ("torvex check: 1 error, 0 warnings; 6 tables and 128 rows read; "
                                                     "the real-time service was not asked (use --live)")
    assert json.loads(report.to_json())[0]["problem"] == "2 weights for 3 children"


# --- --live --------------------------------------------------------------------------------------------------

def test_live_reports_an_unknown_point_and_the_time_taken(deploy, realtime):
    deployment = deploy(["UPDATE pointconfigs SET pointname = 'U1_BLR:NO_SUCH_POINT.PNT' WHERE id = 4"])
    realtime.requests.clear()  # a bounded record of recent requests: count this check's alone
    result = deployment.check("--live")
    assert (result.returncode, result.stderr) == (1, "")
    lines = result.stdout.splitlines()
    assert lines[:2] == ["pointconfigs",
                         "  error    row 3, pointname 'U1_BLR:NO_SUCH_POINT.PNT': the real-time service does not know "
                         "this point (it answered HTTP 404 '[]'); is the name written as in the real-time database?"]
    assert re.fullmatch(r"torvex check: 1 error, 0 warnings; 6 tables and 128 rows read; asked the real-time "
                        r"service for 66 points in \d+\.\d\d s", lines[-1]), lines[-1]
    requests = list(realtime.requests)
    assert len(requests) == 66 and all(len(r.items) == 1 for r in requests)
    assert requests[3].items == ["U1_BLR:NO_SUCH_POINT.PNT"]
    assert requests[0].headers["Content-Type"] == "application/json;charset=utf-8"


@pytest.mark.parametrize("reach", OUT_OF_REACH)
def test_live_with_the_service_out_of_reach_exits_4(deploy, reach):
    address = OUT_OF_REACH[reach]
    with RealtimeStandin(plant.initial_values(), address=OUT_OF_REACH["hanging"], hang=True):
        deployment = deploy(exa_ip=address, timeout=1)
        result = deployment.check("--live")
    assert result.returncode == 4
    assert result.stdout.splitlines()[-1].startswith("torvex check: 0 errors")
    (line,) = result.stderr.splitlines()  # the words of `torvex run`'s diagnosis
    assert line.startswith(f"torvex check: the real-time service at {address}:9000 ")
    assert line.endswith(("refused the connection while reading point U1_BLR:HAD10CP101.PNT",
                          "did not answer within 1 s while reading point U1_BLR:HAD10CP101.PNT"))


# --- exit status for settings and for the server ------------------------------------------------------------

def test_sql_server_unreachable_or_login_refused_exits_3(deploy):
    deployment = deploy()
    deployment.env = child_env(TORVEX_DB_PASSWORD="not-the-password")  # the settings read it from there
    refused = deployment.check()
    deployment.stop()
    deployment.env = child_env(TORVEX_DB_PASSWORD=deployment.password)
    unreachable = deployment.check()
    for result, words in ((refused, "cannot log in to"), (unreachable, "cannot connect to")):
        assert result.returncode == 3 and result.stdout == ""
        (line,) = result.stderr.splitlines()  # the words of `torvex run`'s diagnosis
        assert line.startswith(f"torvex check: {words} SQL Server at 127.0.0.1:")
    assert "not-the-password" not in refused.stderr


@pytest.mark.parametrize("command", ["check", "show"])
def test_the_tables_are_read_within_db_timeout(torvex, settings, fake_pymssql, command):
    """The login and each SELECT get _DB_TIMEOUT, so that a SELECT blocked by another session's lock ends."""
    from torvex_tools import show
    from torvex_tools.settings import SettingsError

    driver = fake_pymssql({f"SELECT * FROM [TORVEX].[dbo].[{table}]": (("id",), []) for table in TABLES})
    torvex.pymssql = driver
    read = (lambda: check_plant(settings)) if command == "check" else (lambda: show.read_tables(settings))
    settings._DB_TIMEOUT = 2.5  # whole seconds for the driver, rounded up as in the pooled pass
    read()
    connects = [dict(items) for items in driver.connect_kwargs()]
    assert connects and all((c["login_timeout"], c["timeout"]) == (3, 3) for c in connects)
    assert torvex.pymssql is driver  # the module's own binding is back
    settings._DB_TIMEOUT = 0
    with pytest.raises(SettingsError, match="_DB_TIMEOUT"):
        read()
    assert len(driver.connect_kwargs()) == len(connects) and torvex.pymssql is driver


def test_usage_and_settings_errors_exit_2(tmp_path):
    missing = torvex("check", "--config-dir", tmp_path, env=child_env())
    assert missing.returncode == 2 and "config.py not found" in missing.stderr
    (tmp_path / "config.py").write_text("_EXA_IP = 'x'\n_PORT = 1\n_DB_HOST = 'h'\n_DB_PWD = 'p'\n_DB_NAME = ''\n")
    empty = torvex("check", "--config-dir", tmp_path, env=child_env())
    assert empty.returncode == 2 and "_DB_NAME is empty" in empty.stderr
    usage = torvex("check", "--no-such-option", env=child_env())
    assert usage.returncode == 2 and usage.stdout == ""


def test_the_report_is_coloured_on_a_terminal(deploy):
    import pty  # POSIX only

    deployment = deploy(["UPDATE scorelist SET firstpoint = '03' WHERE id = 2"])
    plain = deployment.check().stdout
    main, secondary = pty.openpty()
    with subprocess.Popen([sys.executable, "-m", "torvex_tools.cli", "check", "--config-dir", deployment.directory],
                          env=deployment.env, stdout=secondary, stderr=subprocess.PIPE) as child:
        os.close(secondary)
        chunks = []
        with contextlib.suppress(OSError):  # the terminal's other side closed
            while chunk := os.read(main, 65536):
                chunks.append(chunk)
        os.close(main)
        assert child.wait(timeout=60) == 1 and child.stderr.read() == b""
    text = b"".join(chunks).decode("utf-8")
    assert "\033[" in text
    assert re.sub(r"\033\[[0-9;]*m", "", text).replace("\r\n", "\n") == plain


@pytest.mark.parametrize("formula, parent, severity, says", [
    ("'text'", True, "error", "gives str 'text', not a number; the weighted mean of subsystemweightlist row 0 fails"),
    ("'text'", False, "warning", "gives str 'text', not a number; it is written as its text"),
    ("x1 > x2 ? undefined : true", True, "error", "gives no number (NaN, Infinity and undefined come back as None) "
                                                  "when x2 is negative"),
    ("x1 > 0", True, None, None),  # a boolean score counts as 1 or 0
])
def test_a_formula_must_give_a_number_where_a_subsystem_uses_it(formula, parent, severity, says):
    tables = demo_tables()
    tables["scorelist"][1]["formula"] = formula
    if not parent:  # item 1 in no subsystem: subsystem 0 takes items 0 and 2
        tables["subsystemweightlist"][0].update(scorelist="0,2", weightlist="1,1")
    found = [f for f in check_tables(tables).findings if f.column == "formula"]
    if severity is None:
        assert found == []
    else:
        assert [(f.severity, f.key) for f in found] == [(severity, "1")] and says in found[0].sentence()


CELL_VALUES = st.one_of(
    st.none(), st.booleans(), st.integers(-10**20, 10**20), st.floats(allow_nan=True, allow_infinity=True),
    st.decimals(allow_nan=False, allow_infinity=False), st.binary(max_size=8),
    st.text(alphabet="0123456789x, +-.()'\"ab\t", max_size=24), st.text(max_size=12),
)


@settings_of_hypothesis(max_examples=300, deadline=None)
@given(data=st.data())
def test_no_cell_value_makes_the_check_fail(data):
    """Whatever the cells hold, the check reports; it never raises."""
    tables = demo_tables()
    for _ in range(data.draw(st.integers(1, 4))):
        table = data.draw(st.sampled_from(TABLES))
        row = data.draw(st.integers(0, len(tables[table]) - 1))
        column = data.draw(st.sampled_from(sorted(tables[table][row])))
        tables[table][row][column] = data.draw(CELL_VALUES)
    report = check_tables(tables)
    assert report.format_text().splitlines()[-1].startswith("torvex check: ")
    assert len(json.loads(report.to_json(), parse_constant=reject)) == len(report.findings)


def reject(constant):
    raise ValueError(f"{constant} is not JSON")


def test_without_the_javascript_runtime_the_texts_are_said_to_be_unchecked(monkeypatch):
    monkeypatch.setattr(javascript, "quickjs", None)
    report = check_tables(demo_tables())
    assert [(f.severity, f.table, f.key, f.column) for f in report.sorted_findings()] == [
        ("warning", "conditionlist", None, "code"), ("warning", "scorelist", None, "formula")]
    assert "QuickJS runtime is not available" in report.findings[0].problem
