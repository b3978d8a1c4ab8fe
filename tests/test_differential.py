"""Differential test: random small plants through TORVEX and through a plain Python peer of its steps.

Each example builds a plant (six tables, the real-time answers, the settings),
good or broken in the ways a configuration goes wrong, and drives both engines
through the same sequence of steps: usually the main program's order, sometimes
steps skipped, repeated or out of order. After every step both sides must agree
on the engine's attributes (types and order included), the exception raised
(type and message), the driver calls (SQL sent, commits, connections), the
real-time requests and the JavaScript texts evaluated. JavaScript is real
QuickJS on both sides; the database and the real-time service are recording
doubles, since only they show the exact calls.

Some plants are traced: their text cells record every hash and comparison,
(after construction, as a caller may) the engine's dictionaries are replaced by
copies that record every access, and the module globals (the builtins that the
steps call by name among them) record every use, so a lookup or call made
twice, skipped or made out of order shows as a difference too.

The number of examples comes from the hypothesis profile: modest by default,
`pytest --hypothesis-profile=long tests/test_differential.py` runs it long.
"""
import decimal
import importlib.util
import math
import pathlib
import sys
import time
import types

import numpy as np
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from torvex_tools.javascript import QuickJSRuntime
from torvex_tools.runner import bound_globals


def _load_peer():
    name = "differential_peer"
    if name not in sys.modules:
        spec = importlib.util.spec_from_file_location(name, pathlib.Path(__file__).with_name(name + ".py"))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        sys.modules[name] = module
    return sys.modules[name]


peer = _load_peer()

TABLES = ["conditionlist", "pointconfigs", "scorelist", "subsystemweightlist", "systemweightlist", "unitweightlist"]
ATTRIBUTES = TABLES + ["inputData", "conditionMap", "outputData", "time"]
LEVELS = {  # weight table -> (children column, table of the children)
    "subsystemweightlist": ("scorelist", "scorelist"),
    "systemweightlist": ("subsystemlist", "subsystemweightlist"),
    "unitweightlist": ("systemlist", "systemweightlist"),
}
OUTPUT_PREFIX = {"scorelist": "s", "subsystemweightlist": "b", "systemweightlist": "y", "unitweightlist": "u"}
PASS = ["acquire", "score", "condition", "subsystem", "system", "unit", "write"]


# --- the doubles ---------------------------------------------------------------------------------------------

class ServiceDown(Exception):
    """What the real-time double raises for an answer that is a failure."""


class Realtime:
    """Stands in for the requests package: answers the n-th GET with answers[n % len(answers)]."""

    def __init__(self, answers):
        self.answers, self.log = answers, []

    def get(self, url, **kwargs):
        self.log.append((url, {k: dict(v) if isinstance(v, dict) else v for k, v in kwargs.items()}))
        answer = self.answers[(len(self.log) - 1) % len(self.answers)]
        if isinstance(answer, Exception):
            raise answer
        return types.SimpleNamespace(text=answer)


RUNTIME = QuickJSRuntime()


class JavaScript:
    """Stands in for the execjs package: records every text and evaluates it in QuickJS."""

    def __init__(self):
        self.texts = []

    def eval(self, text):
        self.texts.append(text)
        return RUNTIME.eval(text)


class Clock:
    """Stands in for the time module: time() steps through fixed instants; localtime and strftime are real."""

    localtime = staticmethod(time.localtime)
    strftime = staticmethod(time.strftime)

    def __init__(self, start):
        self.now = start

    def time(self):
        self.now += 0.75
        return self.now


class Trace:
    """The log of the side whose step runs; what traced texts and tables record. None: nothing records."""

    sink = None

    @classmethod
    def record(cls, *entry):
        if cls.sink is not None:
            cls.sink.append(entry)


class TracedStr(str):
    """A text cell that records its hashing, comparisons, replace and split: how often and in which order it is
    looked up and used."""

    def __hash__(self):
        Trace.record("hash", str.__str__(self))
        return str.__hash__(self)

    def __eq__(self, other):
        Trace.record("==", str.__str__(self), snap(other))
        return str.__eq__(self, other)

    def __ne__(self, other):
        Trace.record("!=", str.__str__(self), snap(other))
        return str.__ne__(self, other)

    def replace(self, old, new, *count):
        Trace.record("replace", str.__str__(self), snap(old), snap(new))
        return str.replace(self, old, new, *count)

    def split(self, *args):
        Trace.record("split", str.__str__(self), snap(args))
        return str.split(self, *args)


class Traced:
    """A module global (a package, a double, the settings) that records every attribute read and call."""

    def __init__(self, label, target):
        object.__setattr__(self, "_label", label)
        object.__setattr__(self, "_target", target)

    def __getattr__(self, name):
        label = f"{self._label}.{name}"
        Trace.record(label)
        value = getattr(self._target, name)
        if not callable(value):
            return value

        def call(*args, **kwargs):
            Trace.record(label + "()", snap(args), snap(kwargs))
            return value(*args, **kwargs)
        return call


TRACED_BUILTINS = [float, abs, str, len, range, zip, dict, list]  # every builtin a step calls by name


def traced_builtin(name, function):
    """A builtin bound as a module global, which the module must call just as Python code in it would."""
    def call(*args):
        Trace.record(name + "()", [type(a).__name__ if isinstance(a, zip) else snap(a) for a in args])
        return function(*args)
    return call


class TracedDict(dict):
    """An engine table or result dictionary that records every access through its methods."""

    def __init__(self, label, items):
        super().__init__(items)
        self.label = label

    def __getitem__(self, key):
        Trace.record(self.label, "[]", snap(key))
        return super().__getitem__(key)

    def __setitem__(self, key, value):
        Trace.record(self.label, "[]=", snap(key), snap(value))
        super().__setitem__(key, value)

    def __contains__(self, key):
        Trace.record(self.label, "in", snap(key))
        return super().__contains__(key)

    def __len__(self):
        Trace.record(self.label, "len")
        return super().__len__()

    def __iter__(self):
        Trace.record(self.label, "iter")
        return super().__iter__()

    def get(self, key, default=None):
        Trace.record(self.label, "get", snap(key))
        return super().get(key, default)

    def keys(self):
        Trace.record(self.label, "keys")
        return super().keys()

    def values(self):
        Trace.record(self.label, "values")
        return super().values()

    def items(self):
        Trace.record(self.label, "items")
        return super().items()


def traced_attributes(engine):
    """Replaces the engine's dictionaries (and the rows of its tables) by traced copies, as a caller may."""
    for name in ATTRIBUTES[:-1]:
        value = getattr(engine, name)
        if name in TABLES:
            value = {key: TracedDict(f"{name}[{key}]", row) if type(row) is dict else row
                     for key, row in value.items()}
        setattr(engine, name, TracedDict(name, value))


def replace_attribute(engine, name, kind):
    """What a caller may do to an attribute: replace it (None, a new dict or list, a copy with one entry more),
    or delete it."""
    if kind == "del":
        delattr(engine, name)
    elif kind == "extra":
        value = dict(getattr(engine, name))
        value["extra"] = {} if name in TABLES else 0.5
        setattr(engine, name, value)
    else:
        setattr(engine, name, {"None": None, "{}": {}, "[]": []}[kind])


class Side:
    """One engine under test (TORVEX or the peer) with its own doubles."""

    def __init__(self, module, engine_class, plant, driver_class):
        self.module, self.engine_class = module, engine_class
        self.driver = driver_class(plant.queries())
        self.realtime = Realtime(plant.answers)
        self.js = JavaScript()
        self.clock = Clock(plant.start)
        self.config = types.SimpleNamespace(**plant.settings)
        self.traced_tables, self.traced_globals = plant.traced_tables, plant.traced_globals
        self.engine = None
        self.trace = []

    def globals(self):
        names = dict(pymssql=self.driver, requests=self.realtime, execjs=self.js, time=self.clock, config=self.config)
        if self.traced_globals:
            names = {name: Traced(name, value) for name, value in names.items()}
            names["np"] = Traced("np", np)
            names.update({f.__name__: traced_builtin(f.__name__, f) for f in TRACED_BUILTINS})
        return bound_globals(self.module, **names)

    def run(self, step):
        """Runs one step; returns the exception it raised, or None."""
        Trace.sink = self.trace
        try:
            if step == "construct":
                self.engine = self.engine_class()
                if self.traced_tables:
                    traced_attributes(self.engine)
            elif step[0] == "set":
                replace_attribute(self.engine, *step[1:])
            elif step[0] == "lookup":
                return ("returned", snap(self.engine.getScore(*step[1])))
            else:
                STEPS[step](self.engine)
        except Exception as exc:  # both sides must fail alike, whatever the failure
            return ("raised", type(exc), str(exc))
        finally:
            Trace.sink = None
        return None

    def observed(self):
        """Everything a step may have changed, in a form that compares types, order and NaN."""
        engine = None if self.engine is None else snap(vars(self.engine))
        return {"engine": engine, "driver": snap(self.driver.log), "requests": snap(self.realtime.log),
                "javascript": snap(self.js.texts), "trace": list(self.trace)}


STEPS = {
    "acquire": lambda e: e.getInputDate(),
    "score": lambda e: e.Scoring(),
    "condition": lambda e: e.Conditioning(),
    "subsystem": lambda e: e.weightedSumScoring("subsystem"),
    "system": lambda e: e.weightedSumScoring("system"),
    "unit": lambda e: e.weightedSumScoring("unit"),
    "write": lambda e: e.outputScore(),
    "level Unit": lambda e: e.weightedSumScoring("Unit"),
}


def snap(value):
    """A comparable image of a value: floats by repr (NaN equals NaN, -0.0 differs from 0.0), types kept."""
    if isinstance(value, (float, np.floating)):
        return (type(value).__name__, repr(float(value)))
    if isinstance(value, dict):
        return ("dict", [(snap(k), snap(v)) for k, v in value.items()])
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [snap(v) for v in value])
    if isinstance(value, str):
        return (type(value).__name__, str.__str__(value))
    if value is None or isinstance(value, (bool, int, bytes)):
        return (type(value).__name__, value)
    return (type(value).__name__, repr(value))


# --- plants --------------------------------------------------------------------------------------------------

class Table:
    """A configuration table as the driver delivers it: an id column first, rows as lists of cells."""

    def __init__(self, columns, rows):
        self.columns = ["id"] + columns + ["indice", "result", "time"]
        self.rows = [[n] + list(row) + [n, None, None] for n, row in enumerate(rows)]

    def set(self, n, column, value):
        if column in self.columns:
            self.rows[n][self.columns.index(column)] = value

    def get(self, n, column):
        return self.rows[n][self.columns.index(column)] if column in self.columns else None

    def drop(self, column):
        if column in self.columns:
            i = self.columns.index(column)
            del self.columns[i]
            for row in self.rows:
                del row[i]

    def delivered(self, traced):
        cell = (lambda v: TracedStr(v) if type(v) is str else v) if traced else (lambda v: v)
        return (list(self.columns), [tuple(cell(v) for v in row) for row in self.rows])

    def __repr__(self):
        return f"{self.columns!r}: {self.rows!r}"


class Plant:
    """Six tables (None: missing from the database), the real-time answers in request order, the settings."""

    def __init__(self, tables, answers, settings, start):
        self.tables, self.answers, self.settings, self.start = tables, answers, settings, start
        self.faults = []
        self.traced_cells = self.traced_tables = self.traced_globals = False  # see TracedStr, TracedDict, Traced

    def queries(self):
        return {f"SELECT * FROM [TORVEX].[dbo].[{name}]": table.delivered(self.traced_cells)
                for name, table in self.tables.items() if table is not None}

    def __repr__(self):
        lines = [f"Plant(start={self.start!r}, settings={self.settings!r}, answers={self.answers!r},",
                 f"  faults={self.faults!r}, traced_cells={self.traced_cells}, traced_tables={self.traced_tables}, "
                 f"traced_globals={self.traced_globals}"]
        lines += [f"  {name}: {table!r}" for name, table in self.tables.items()]
        return "\n".join(lines) + ")"


VALUES = [0.0, 1.0, 2.5, -1.5, 0.25, 0.0001, 1e-05, 1e16, 123.456, -0.0, 3.0, 100.0,
          math.nan, math.inf, -math.inf]
NUMBERS = st.one_of(st.sampled_from(VALUES), st.floats(allow_nan=True, allow_infinity=True),
                    st.integers(-10**6, 10**6))
SOUND_FORMULAS = ["0", "1", "2", "x1/x2", "x1-x2", "x1+x2", "x2-x1", "-x1", "x1*x2", "(x1)", "Math.max(x1,x2)",
                  "x1>x2?x1:x2", "x1*0.5+x2*0.5"]
ODD_FORMULAS = ["null", "'ok'", "\"it's\"", "true", "false", "2", "2.5", "0 ", "[x1,x2]", "({v:x1})",
                "undefined", "1/0", "x3", "x12", "x1x2", "'x1'", "'a\\u0000b'", "x1 +", "x1>0?'high':null",
                "x1>x2", "'温度'", 0, None, 2.5, b"x1"]
# Condition codes by the number of placeholders they use.
SOUND_CODES = {1: ["x1", "x1<0", "x1>=0", "x1==x1", "x1 ? 'on' : 'off'", "-x1>1", "[x1]"],
               2: ["x1>x2", "x1+x2", "x1-x2", "x1>0&&x2>0", "x2>x1", "({a:x2})"],
               3: ["x1+x2>x3", "x3"], 10: ["x10>x1", "x1+x10"], 12: ["x12-x11+x1", "x11*x2>x10"]}
ODD_CODES = ["x3", "x10", "'text'", "null", "true", "\"q'uote\"", "'a\\u0000b'", "1", "x1 +", "'\\u0000'",
             "undefined", None, 5]
TEXT_RESULTS = ["'a\\u0000b'", "'\\u0000'", "x1>0?'\\u0000':x1", "\"it's\"", "\"''\"", "'温度'", "'x1'",
                "'\\\\'", "'N\\''"]
SOUND_WEIGHTS = ["1", "2", "0.5", "3", " 1", "0.25"]
ODD_WEIGHTS = ["", "abc", "nan", "inf", "-1", "0", "1_0", "-0", "1e3", " ", "\u0661", "1\u00a0", "0x1"]
IDENTS = st.sampled_from([None, "1", "2", 1, "", decimal.Decimal("1")])
BAD_REFERENCES = ["9", "", " 0", "00", "-1", 0, None, "0,", "0, 1", "1.0"]
BAD_ANSWERS = ["abc", "", "[1.5,2.5]", " 7 ", "[nan]", "[-inf]", "1_0", "[]", "[[2]]"]
REFERENCES = {"scorelist": ["firstpoint", "secondpoint"], "conditionlist": ["inputlist"],
              "subsystemweightlist": ["scorelist"], "systemweightlist": ["subsystemlist"],
              "unitweightlist": ["systemlist"]}
READ_COLUMNS = {"pointconfigs": ["pointname"], "scorelist": ["firstpoint", "secondpoint", "formula", "scoreoutput"],
                "conditionlist": ["inputlist", "code"],
                **{name: [column, "weightlist", "scoreoutput", "unit", "system", "subsystem", "type"]
                   for name, (column, _) in LEVELS.items()}}


def keys(draw, count, most=3):
    """Up to `most` valid row keys of a table of `count` rows, joined by commas."""
    return ",".join(str(draw(st.integers(0, count - 1))) for _ in range(draw(st.integers(1, most))))


def sound_plant(draw):
    """A plant whose pass runs through (JavaScript and NaN permitting)."""
    many = draw(st.integers(0, 9)) == 5  # rows keyed "10", "11", ... and placeholders x10, x11, ...
    points = 12 if many else draw(st.integers(1, 4))
    items = 11 if many else draw(st.integers(0, 4))
    size = {"scorelist": items}
    for name, (_, below) in LEVELS.items():
        size[name] = draw(st.integers(0, 3)) if size[below] else 0
    tables = {"pointconfigs": Table(["pointname"], [(f"P{n}",) for n in range(points)])}
    tables["conditionlist"] = Table(["inputlist", "code"], [])
    for n in range(draw(st.integers(0, 3))):
        inputs = keys(draw, points, most=12 if many else 3)
        usable = [code for k, codes in SOUND_CODES.items() if k <= inputs.count(",") + 1 for code in codes]
        code = draw(st.sampled_from(usable))
        tables["conditionlist"].rows.append([n, inputs, code, n, None, None])
    tables["scorelist"] = Table(["firstpoint", "secondpoint", "formula", "scoreoutput"], [
        (str(draw(st.integers(0, points - 1))), str(draw(st.integers(0, points - 1))),
         draw(st.sampled_from(SOUND_FORMULAS)), f"s{n}") for n in range(items)])
    for name, (column, below) in LEVELS.items():
        rows = []
        for n in range(size[name]):
            children = keys(draw, size[below])
            weights = ",".join(draw(st.sampled_from(SOUND_WEIGHTS)) for _ in children.split(","))
            idents = tuple(draw(IDENTS) for _ in range(4))
            rows.append((children, weights, f"{OUTPUT_PREFIX[name]}{n}", "0") + idents)
        tables[name] = Table([column, "weightlist", "scoreoutput", "conditionlist", "unit", "system", "subsystem",
                              "type"], rows)
    answers = [f"[{v!r}]" for v in draw(st.lists(NUMBERS, min_size=1, max_size=6))]
    settings = {"_PORT": 1433, "_EXA_IP": "127.0.0.2", "_DB_HOST": "127.0.0.1", "_DB_PWD": "pw"}
    settings.update(draw(st.fixed_dictionaries({}, optional={
        "_DB_USER": st.just("sa"), "_DB_NAME": st.just("TORVEX"), "_EXA_TIMEOUT": st.sampled_from([5, 0.5])})))
    start = draw(st.sampled_from([1700000000.0, 1700000000.9, 0.0, 951782399.5]))
    return Plant({name: tables[name] for name in TABLES}, answers, settings, start)


def a_row(draw, plant, names):
    """(table name, row number) of an existing row of one of the named tables, or None."""
    choices = [(name, n) for name in names if plant.tables[name] is not None
               for n in range(len(plant.tables[name].rows))]
    return draw(st.sampled_from(choices)) if choices else None


def break_plant(draw, plant):
    """One of the slips a configuration makes, applied to the plant."""
    kind = draw(st.sampled_from(["drop column", "bad reference", "weights off by one", "odd weight", "zero weights",
                                 "odd formula", "odd code", "duplicate output", "empty table", "bad answer",
                                 "point name", "missing table", "no database name", "not text", "text result"]))
    detail = None
    if kind == "drop column":
        name = draw(st.sampled_from(list(READ_COLUMNS)))
        detail = (name, draw(st.sampled_from(READ_COLUMNS[name])))
        plant.tables[name] and plant.tables[name].drop(detail[1])
    elif kind in ("empty table", "missing table"):
        detail = draw(st.sampled_from(TABLES))
        if plant.tables[detail] is not None:
            plant.tables[detail] = None if kind == "missing table" else Table(plant.tables[detail].columns[1:-3], [])
    elif kind == "bad answer":
        n = draw(st.integers(0, len(plant.answers) - 1))
        plant.answers[n] = detail = draw(st.sampled_from(BAD_ANSWERS) | st.just(ServiceDown("the service went away")))
    elif kind == "no database name":
        plant.settings["_DB_NAME"] = ""
    else:
        tables = {"bad reference": list(REFERENCES), "weights off by one": list(LEVELS), "odd weight": list(LEVELS),
                  "zero weights": list(LEVELS), "odd formula": ["scorelist"], "odd code": ["conditionlist"],
                  "duplicate output": ["scorelist"] + list(LEVELS), "point name": ["pointconfigs"],
                  "not text": list(REFERENCES), "text result": ["scorelist", "conditionlist"]}[kind]
        where = a_row(draw, plant, tables)
        if where is None:
            return
        name, n = where
        table = plant.tables[name]
        if kind == "bad reference":
            column = draw(st.sampled_from(REFERENCES[name]))
            old = table.get(n, column)
            bad = draw(st.sampled_from(BAD_REFERENCES))
            value = draw(st.sampled_from([bad, f"{old},{bad}" if isinstance(old, str) else bad]))
        elif kind in ("weights off by one", "odd weight", "zero weights"):
            column = "weightlist"
            pieces = str(table.get(n, column)).split(",")
            if kind == "weights off by one":
                pieces = pieces[:-1] if draw(st.booleans()) else pieces + ["1"]
            elif kind == "odd weight":
                pieces[draw(st.integers(0, len(pieces) - 1))] = draw(st.sampled_from(ODD_WEIGHTS))
            else:
                pieces = ["0"] * len(pieces)
            value = ",".join(pieces)
        elif kind == "odd formula":
            column, value = "formula", draw(st.sampled_from(ODD_FORMULAS))
        elif kind == "odd code":
            column, value = "code", draw(st.sampled_from(ODD_CODES))
        elif kind == "text result":  # quotes, NUL and other text the statement must carry
            column = "formula" if name == "scorelist" else "code"
            value = draw(st.sampled_from(TEXT_RESULTS))
        elif kind == "duplicate output":
            column = "scoreoutput"
            value = draw(st.sampled_from(["s0", "s1", "b0", "y0", "u0", "点0", None, 7]))
        elif kind == "point name":
            column, value = "pointname", draw(st.sampled_from(["P0", "P1", "点0", None, 7]))
        else:
            column = draw(st.sampled_from(REFERENCES[name] + (["weightlist"] if name in LEVELS else [])))
            value = draw(st.sampled_from([None, 0, 1.5, b"0", decimal.Decimal("1")]))
        table.set(n, column, value)
        detail = (name, n, column, value)
    plant.faults.append((kind, detail))


@st.composite
def plants(draw):
    plant = sound_plant(draw)
    for _ in range(draw(st.integers(0, 3))):
        break_plant(draw, plant)
    if draw(st.integers(0, 1)):
        plant.traced_cells, plant.traced_tables, plant.traced_globals = draw(st.tuples(*[st.booleans()] * 3))
    return plant


LOOKUP = st.tuples(IDENTS, IDENTS, IDENTS, IDENTS).map(lambda args: ("lookup", args))
# A caller replacing or deleting an engine attribute between steps, as it may.
CALLER = st.tuples(st.just("set"), st.sampled_from(ATTRIBUTES), st.sampled_from(["None", "{}", "[]", "extra", "del"]))
ANY_STEP = st.sampled_from(PASS + ["level Unit"]) | LOOKUP | CALLER


@st.composite
def step_sequences(draw):
    """The main program's order (sometimes twice), or a random sequence of steps."""
    kind = draw(st.integers(0, 9))
    if kind < 6:
        steps = PASS + [draw(LOOKUP) for _ in range(draw(st.integers(0, 3)))]
    elif kind < 8:
        steps = PASS + PASS
        steps.insert(draw(st.integers(0, len(steps))), draw(CALLER))
    else:
        steps = draw(st.lists(ANY_STEP, min_size=1, max_size=10))
    return ["construct"] + steps


# --- the test ------------------------------------------------------------------------------------------------

def difference(seen, expected):
    """Where two observations part: per differing part, the first differing entry and the ones around it."""
    lines = []
    for part in seen:
        a, b = seen[part], expected[part]
        if a == b:
            continue
        if isinstance(a, list) and isinstance(b, list):
            at = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
            lines.append(f"{part}: first difference at entry {at} of {len(a)} (module) / {len(b)} (peer)")
            lines.append(f"  module: {a[max(0, at - 2):at + 3]!r}")
            lines.append(f"  peer:   {b[max(0, at - 2):at + 3]!r}")
        else:
            lines.append(f"{part}:\n  module: {a!r}\n  peer:   {b!r}")
    return "\n".join(lines)


def step_name(step):
    if isinstance(step, str):
        return step
    return f"getScore{step[1]!r}" if step[0] == "lookup" else f"the caller's {step[2]} on {step[1]}"


def label(step, outcome):
    """For `--hypothesis-show-statistics`: how each step ended, so a skew in the plants shows."""
    name = step if isinstance(step, str) else {"lookup": "getScore", "set": "caller"}[step[0]]
    return f"{name}: {'ok' if outcome is None else outcome[0] if outcome[0] == 'returned' else outcome[1].__name__}"


@settings(deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(plant=plants(), steps=step_sequences())
def test_module_and_peer_agree_after_every_step(torvex, fake_pymssql, plant, steps):
    ours = Side(torvex, torvex.HealthyScoringSystem, plant, fake_pymssql)
    theirs = Side(peer, peer.HealthyScoringSystem, plant, fake_pymssql)
    with ours.globals(), theirs.globals():
        for step in steps:
            name = step_name(step)
            outcome = ours.run(step)
            event(label(step, outcome))
            assert outcome == theirs.run(step), f"{name}: the module and the peer end differently"
            seen, expected = ours.observed(), theirs.observed()
            assert seen == expected, f"after {name}: the module and the peer differ\n" + difference(seen, expected)
            if ours.engine is None:  # construction failed on both sides
                break
