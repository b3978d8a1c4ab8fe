"""Hostile callers: odd but legal objects and ordinary doubles driven through the public API.

Each case states the exception Python itself raises for the same step (computed here from the
plain Python expression the step stands for, wherever that is possible) and, for the write-back,
that no statement is sent where none should be. None of them may crash the process.
"""
import builtins
import contextlib
import ctypes
import decimal
import gc
import importlib.util
import itertools
import pathlib
import re
import sys
import time
import types
import unittest.mock

import numpy as np
import pytest

T0 = 1700000000.0


def python_error(thunk):
    """(type, str) of the exception that plain Python raises for `thunk()`."""
    try:
        thunk()
    except Exception as exc:  # noqa: BLE001 - the point is to capture whatever Python raises
        return type(exc), str(exc)
    raise AssertionError("Python raised nothing")


def raised(thunk):
    with pytest.raises(Exception) as excinfo:
        thunk()
    return type(excinfo.value), str(excinfo.value)


def load_peer():
    """The plain Python peer of the engine's steps (the differential test's reference): a module whose functions
    read their globals, builtins included, by name."""
    if "differential_peer" not in sys.modules:
        path = pathlib.Path(__file__).with_name("differential_peer.py")
        spec = importlib.util.spec_from_file_location("differential_peer", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        sys.modules["differential_peer"] = module
    return sys.modules["differential_peer"]


@contextlib.contextmanager
def rebound(module, **names):
    """The module with `names` bound as globals; its globals are put back as they were afterwards."""
    saved = dict(module.__dict__)
    module.__dict__.update(names)
    try:
        yield module
    finally:
        module.__dict__.clear()
        module.__dict__.update(saved)


def engine(torvex, **attrs):
    """An engine made without its constructor, with the given attributes."""
    e = torvex.HealthyScoringSystem.__new__(torvex.HealthyScoringSystem)
    for name, value in attrs.items():
        setattr(e, name, value)
    return e


def passed(torvex, conditions=(), **tables):
    """An engine after a pass: condition results, and per score table a list of (output name, score)."""
    e = engine(torvex, time=T0)
    e.conditionlist = {str(n): {} for n in range(len(conditions))}
    e.conditionMap = {str(n): result for n, result in enumerate(conditions)}
    e.outputData = {}
    for table in ("scorelist", "subsystemweightlist", "systemweightlist", "unitweightlist"):
        entries = tables.get(table, [])
        setattr(e, table, {str(n): {"scoreoutput": name} for n, (name, _) in enumerate(entries)})
        e.outputData.update(entries)
    return e


def table_of(sql):
    return re.search(r"\[dbo\]\.\[(\w+)\]", sql).group(1)


@pytest.fixture
def sent(torvex):
    """Replaces MSSQL by a recorder; returns the list of statements sent through ExecNonQuery."""
    statements = []

    class RecordingMSSQL:
        def __init__(self, **settings):
            pass

        def ExecNonQuery(self, sql):
            statements.append(sql)

    torvex.MSSQL = RecordingMSSQL
    return statements


class Text(str):
    """A str whose replace() returns what the test says."""

    def __new__(cls, value, replaced):
        obj = super().__new__(cls, value)
        obj.replaced = replaced
        return obj

    def replace(self, *args):
        return self.replaced


class StrReturns:
    """A result whose str() is the given str (subclass)."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


def stub_time(stamp):
    return types.SimpleNamespace(localtime=lambda seconds: None, strftime=lambda fmt, broken: stamp)


# --- 1. the function type cannot be instantiated ----------------------------------------------

@pytest.mark.parametrize("make", [
    lambda t: t(),
    lambda t: t.__new__(t),
    lambda t: t(1, 2, x=3),
], ids=["call", "__new__", "arguments"])
def test_function_type_cannot_be_instantiated(torvex, make):
    function_type = type(torvex.get_now_data)
    assert type(torvex.HealthyScoringSystem.getScore) is function_type
    with pytest.raises(TypeError):
        make(function_type)
    with pytest.raises(TypeError):  # as for the builtin function type
        make(type(len))


# --- 2. every piece of a write-back statement is a str ----------------------------------------

def not_str(piece):
    """What joining `piece` to the statement text raises (a MagicMock would even join silently)."""
    return TypeError, f'can only concatenate str (not "{type(piece).__name__}") to str'


NOT_STR_PIECES = [
    # (what is hostile, how the module is set up, the piece that would go into the statement)
    ("time is a MagicMock", lambda t: setattr(t, "time", unittest.mock.MagicMock()), unittest.mock.MagicMock()),
    ("stamp.replace gives an int", lambda t: setattr(t, "time", stub_time(Text("2024-01-01 00:00:00", 5))), 5),
    ("stamp.replace gives a list", lambda t: setattr(t, "time", stub_time(Text("x", ["x"]))), ["x"]),
]


@pytest.mark.parametrize("case, setup, piece", NOT_STR_PIECES, ids=[c[0] for c in NOT_STR_PIECES])
def test_stamp_that_is_no_str_sends_nothing(torvex, sent, case, setup, piece):
    e = passed(torvex, conditions=[True], scorelist=[("i0", 0.5)])
    setup(torvex)
    assert raised(e.outputScore) == not_str(piece)
    assert sent == []


@pytest.mark.parametrize("where", ["conditions", "scorelist", "unitweightlist"])
@pytest.mark.parametrize("replaced", [["a"], None, 3.5])
def test_result_text_that_is_no_str_sends_nothing(torvex, sent, where, replaced):
    hostile = StrReturns(Text("a", replaced))
    if where == "conditions":
        e = passed(torvex, conditions=[True, hostile], scorelist=[("i0", 0.5)])
    else:
        e = passed(torvex, conditions=[True], scorelist=[("i0", 0.5)], subsystemweightlist=[("s0", 0.5)],
                   systemweightlist=[("y0", 0.5)], unitweightlist=[("u0", 0.5)])
        e.outputData[{"scorelist": "i0", "unitweightlist": "u0"}[where]] = hostile
    assert raised(e.outputScore) == not_str(replaced) == python_error(lambda: "N'" + replaced)
    assert sent == []


# --- 3. huge sizes: the boundaries saturate as Python's slice indices do ----------------------

class Huge(dict):
    def __len__(self):
        return sys.maxsize


def test_huge_table_sizes_clamp_like_slicing(torvex, sent):
    e = passed(torvex, conditions=[True], scorelist=[("i0", 0.5)], subsystemweightlist=[("s0", 0.25)])
    e.subsystemweightlist = Huge(e.subsystemweightlist)
    e.systemweightlist = Huge()
    e.outputScore()
    # Python: values[0:1], values[1:1 + maxsize], values[1 + 2 * maxsize:] (empty)
    assert [table_of(sql) for sql in sent] == ["conditionlist", "scorelist", "subsystemweightlist"]
    assert "N'0.25'" in sent[2]


def test_huge_scorelist_takes_every_value(torvex, sent):
    e = passed(torvex, scorelist=[("i0", 0.5)])
    e.scorelist = Huge(e.scorelist)
    e.outputScore()
    assert [table_of(sql) for sql in sent] == ["scorelist"]


# --- 4. a function whose type's clear slot ran keeps working ----------------------------------

def test_function_after_clear_slot(settings):
    # A copy of the module of its own, so that whatever the slot does stays with this test.
    spec = importlib.util.find_spec("TORVEX")
    copy = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(copy)
    f = copy.get_now_data
    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype, get_slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
    Py_tp_clear = 51
    clear = get_slot(type(f), Py_tp_clear)
    if clear:  # what a collection does to a function in a garbage cycle
        ctypes.CFUNCTYPE(ctypes.c_int, ctypes.py_object)(clear)(f)
    copy.requests = types.SimpleNamespace(get=lambda url, **kw: types.SimpleNamespace(text="[2.5]"))
    try:
        assert f("P") == 2.5
    except SystemError:
        pass  # a cleared function may refuse to run, but not crash


# --- 5. the module's own containers, changed by Python code it runs ---------------------------

def containers_holding(obj, *kinds):
    return [r for r in gc.get_referrers(obj) if type(r) in kinds]


class ShrinkingRow:
    """A CSV record whose item 1, when read, empties every list that holds the header cell `name`."""

    def __init__(self, name):
        self.name = name

    def __getitem__(self, i):
        if i == 1:
            for holder in containers_holding(self.name, list):
                holder.clear()
        return f"cell{i}"


class Reader:
    def __init__(self, records):
        self.records, self.line_num = records, 0

    def __iter__(self):
        for record in self.records:
            self.line_num += 1
            yield record


def test_index_map_column_names_shrunk_by_a_cell(torvex, tmp_path):
    path = tmp_path / "map.csv"
    path.write_text("")

    def records():
        name = "".join(["col", "umn"])  # a cell object of its own, held by the column list only
        return [("key", name, "other"), ShrinkingRow(name)]

    csv_module = types.SimpleNamespace(reader=lambda file: Reader(records()))
    with rebound(load_peer(), csv=csv_module) as peer:
        expected = python_error(lambda: engine(peer).indexMap(str(path)))
    assert expected == (IndexError, "list index out of range")
    torvex.csv = csv_module
    e = engine(torvex)
    assert raised(lambda: e.indexMap(str(path))) == expected


class LevelThatSwaps(str):
    """A level name whose == with the level table's key replaces that table's entry by 5."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        for table in containers_holding(self.table_below, list, tuple):
            for switch in containers_holding(table, dict):
                switch[str(self)] = 5
        return str.__eq__(self, other)


def test_level_entry_replaced_during_lookup(torvex):
    e = engine(torvex, scorelist={}, subsystemweightlist={}, systemweightlist={}, unitweightlist={}, outputData={})
    level = LevelThatSwaps("subsystem")
    level.table_below = e.scorelist

    def python_step(self, level):
        switch = {
            "subsystem": [self.subsystemweightlist, self.scorelist, "scorelist"],
            "system": [self.systemweightlist, self.subsystemweightlist, "subsystemlist"],
            "unit": [self.unitweightlist, self.systemweightlist, "systemlist"],
        }
        currentlevellist, nextlevellist, nextlevelliststr = switch[level]

    expected = python_error(lambda: python_step(e, level))
    assert expected == (TypeError, "cannot unpack non-iterable int object")
    assert raised(lambda: e.weightedSumScoring(level)) == expected


# --- 6. a missing key of an exact dict is looked up once ---------------------------------------

class CountingKey:
    def __init__(self, name):
        self.name, self.hashes, self.compares = name, 0, 0

    def __hash__(self):
        self.hashes += 1
        return hash(self.name)

    def __eq__(self, other):
        self.compares += 1
        return NotImplemented

    def __repr__(self):
        return f"CountingKey({self.name!r})"


@pytest.mark.parametrize("step", ["level", "pointname", "scoreoutput"])
def test_exact_dict_miss_hashes_once_and_raises_key_error(torvex, step):
    key = CountingKey("k")
    if step == "level":
        e = engine(torvex, scorelist={}, subsystemweightlist={}, systemweightlist={}, unitweightlist={})
        call = lambda: e.weightedSumScoring(key)  # noqa: E731
    elif step == "pointname":
        e = engine(torvex, pointconfigs={"0": {"pointname": key}}, inputData={}, outputData={},
                   scorelist={"0": {"firstpoint": "0", "formula": "2", "scoreoutput": "s"}})
        call = e.Scoring
    else:
        e = engine(torvex, systemweightlist={"0": {"unit": "1", "system": "1", "type": "1", "scoreoutput": key}},
                   outputData={})
        call = lambda: e.getScore(unit="1", system="1", type="1")  # noqa: E731
    with pytest.raises(KeyError) as excinfo:
        call()
    assert excinfo.value.args == (key,)
    assert (key.hashes, key.compares) == (1, 0)  # what `{}[key]` costs in Python


def test_tuple_key_miss_keeps_the_tuple_as_one_argument(torvex):
    e = engine(torvex, scorelist={}, subsystemweightlist={}, systemweightlist={}, unitweightlist={})
    with pytest.raises(KeyError) as excinfo:
        e.weightedSumScoring(("subsystem",))
    assert excinfo.value.args == (("subsystem",),)  # as `{}[("subsystem",)]` raises it


# --- 7. keyword names are matched as the interpreter matches them ------------------------------

class OtherHash(str):
    """Equal to the same str, with a hash of its own: Python's binder compares names, never hashes."""

    def __hash__(self):
        return str.__hash__(self) + 1


class NeverEqual(str):
    """Same hash as the str, but never equal to anything: Python's binder takes it for no parameter."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return False

    def __ne__(self, other):
        return True


def get_score(self, unit=None, system=None, subsystem=None, type=None):
    return unit, system, subsystem, type


@pytest.mark.parametrize("kwargs, expected", [
    ({OtherHash("unit"): "1"}, ("1", None, None, None)),
    ({OtherHash("type"): "t", "unit": "u"}, ("u", None, None, "t")),
])
def test_str_subclass_keyword_binds_where_python_binds(torvex, kwargs, expected):
    seen = []
    e = engine(torvex, unitweightlist=RecordingRows(seen), outputData={"x": "score"})
    assert get_score(None, **kwargs) == expected
    assert e.getScore(**kwargs) == "score"
    assert seen == [("unit", expected[0]), ("type", expected[3])]


class RecordingRows:
    """A weight table with one row that records the comparisons made with its columns."""

    def __init__(self, seen):
        self.seen = seen

    def items(self):
        seen = self.seen

        class Column:
            def __init__(self, name):
                self.name = name

            def __eq__(self, argument):
                seen.append((self.name, argument))
                return True

        return iter([("0", {"unit": Column("unit"), "type": Column("type"), "scoreoutput": "x"})])


@pytest.mark.parametrize("call, python_call", [
    (lambda e: e.getScore(**{NeverEqual("unit"): "1"}), lambda: get_score(None, **{NeverEqual("unit"): "1"})),
    (lambda e: e.getScore(**{"unit": 1, OtherHash("unit"): 2}), lambda: get_score(None, **{"unit": 1, OtherHash("unit"): 2})),
    (lambda e: e.getScore("1", **{OtherHash("unit"): 2}), lambda: get_score(None, "1", **{OtherHash("unit"): 2})),
    (lambda e: e.getScore("1", **{NeverEqual("unit"): 2}), lambda: get_score(None, "1", **{NeverEqual("unit"): 2})),
], ids=["never-equal", "two-equal-names", "name-and-position", "never-equal-and-position"])
def test_str_subclass_keyword_refused_where_python_refuses(torvex, call, python_call):
    e = engine(torvex, unitweightlist={}, outputData={})
    kind, text = raised(lambda: call(e))
    python_kind, python_text = python_error(python_call)
    assert kind is python_kind is TypeError
    # Same complaint; Python names the qualified function and says "argument", the module "keyword argument".
    ours, python = (t.split("() ", 1)[1].replace("keyword argument", "argument") for t in (text, python_text))
    assert ours == python


class RaisingEq(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise RuntimeError("no comparing")


def test_keyword_name_whose_eq_raises(torvex):
    e = engine(torvex, unitweightlist={}, outputData={})
    kwargs = {RaisingEq("unit"): 1}
    assert raised(lambda: e.getScore(**kwargs)) == python_error(lambda: get_score(None, **kwargs))


def test_required_parameter_by_str_subclass_keyword(torvex):
    m = torvex.MSSQL(1, 2, 3, **{OtherHash("database"): 4})
    assert (m.host, m.user, m.pwd, m.db) == (1, 2, 3, 4)


# --- 8. builtins come from the module, never from the caller's frame ---------------------------

def aggregated(torvex):
    return engine(torvex, scorelist={"0": {"scoreoutput": "c0"}}, outputData={"c0": 0.5}, systemweightlist={},
                  unitweightlist={},
                  subsystemweightlist={"0": {"scorelist": "0", "weightlist": "2", "scoreoutput": "w"}})


@pytest.mark.parametrize("caller_builtins", [{}, {"float": lambda w: pytest.fail("the caller's float was called")}],
                         ids=["empty", "own-float"])
def test_caller_builtins_are_not_used(torvex, caller_builtins):
    e = aggregated(torvex)
    exec("e.weightedSumScoring('subsystem')", {"__builtins__": caller_builtins, "e": e})
    assert e.outputData["w"] == 0.5
    e = engine(torvex, pointconfigs={"0": {"pointname": "A"}, "1": {"pointname": "B"}}, inputData={"A": 1.0, "B": 3.0},
               outputData={}, scorelist={"0": {"firstpoint": "0", "secondpoint": "1", "formula": "1", "scoreoutput": "s"}})
    exec("e.Scoring()", {"__builtins__": caller_builtins, "e": e})  # abs
    assert e.outputData["s"] == 1.0


# --- 8 (continued). a builtin bound in the module is the one every step calls ------------------
#
# Each step runs in TORVEX and in the plain Python peer of the differential test (a module whose
# functions call str, len, range, ... by name), with the same builtin bound as a global of both:
# the calls it receives, the result, the error and what reached the doubles must be the same.

def shown(value):
    """A comparable image: objects whose repr carries an address by their type."""
    if isinstance(value, zip):
        return "zip"
    if isinstance(value, (tuple, list)):
        return type(value)([shown(v) for v in value])
    if hasattr(value, "__dict__") and not isinstance(value, type):
        return {k: repr(v) for k, v in vars(value).items()}
    return repr(value)


class Bound:
    """A builtin bound as a module global: records each call, then does what `behave` does."""

    def __init__(self, behave):
        self.behave, self.calls = behave, []

    def __call__(self, *args):
        self.calls.append(shown(args))
        return self.behave(*args)


class Doubles:
    """The outside world of one side (JavaScript, the database, the clock, the service, a CSV file), and the
    engine the step ran on."""

    def __init__(self, tmp_path):
        self.texts, self.statements, self.requests, self.engine = [], [], [], None
        self.csv_path = tmp_path / "map.csv"
        self.csv_path.write_text("key,a,b\nk1,1,2\nk2,3,4\n")
        statements = self.statements

        class RecordingMSSQL:
            def __init__(self, **settings):
                pass

            def ExecQuery(self, sql):
                return [{"pointname": "P0", "inputlist": "0", "code": "x1"}, {"pointname": "P1"}]

            def ExecNonQuery(self, sql):
                statements.append(sql)

        self.MSSQL = RecordingMSSQL
        cursor = types.SimpleNamespace(execute=lambda sql: None, fetchall=lambda: [(1, "a", 2), (2, "b", 3)],
                                       description=(("id",), ("x",), ("y",)))
        connection = types.SimpleNamespace(cursor=lambda: cursor, close=lambda: None)
        self.globals = {
            "execjs": types.SimpleNamespace(eval=lambda text: self.texts.append(text) or len(self.texts)),
            "time": types.SimpleNamespace(time=lambda: T0, localtime=time.localtime, strftime=time.strftime),
            "pymssql": types.SimpleNamespace(connect=lambda **kw: connection),
            "requests": types.SimpleNamespace(get=lambda url, **kw: self.requests.append(url)
                                              or types.SimpleNamespace(text="[2.5]")),
        }

    def keep(self, e):
        self.engine = e
        return e


def scored(m):
    return engine(m, pointconfigs={"0": {"pointname": "A"}, "1": {"pointname": "B"}}, inputData={"A": 2.5, "B": -1.5},
                  outputData={}, scorelist={"0": {"firstpoint": "0", "secondpoint": "1", "formula": "x1-x2",
                                                  "scoreoutput": "s0"},
                                            "1": {"firstpoint": "0", "secondpoint": "1", "formula": "1",
                                                  "scoreoutput": "s1"}})


def conditioned(m):
    return engine(m, pointconfigs={"0": {"pointname": "A"}, "1": {"pointname": "B"}}, inputData={"A": 2.5, "B": -1.5},
                  conditionMap={}, conditionlist={"0": {"inputlist": "0,1", "code": "x1>x2"},
                                                  "1": {"inputlist": "1", "code": "x1"}})


def written(m, d):
    m.MSSQL = d.MSSQL
    return passed(m, conditions=[True, 0.5], scorelist=[("i0", 0.25), ("i1", "it's")], unitweightlist=[("u0", 1.0)])


def constructed(m, d):
    m.MSSQL = d.MSSQL
    return m.HealthyScoringSystem()


# step: (how it runs on a module m with doubles d, the builtins it calls by name)
STEPS_WITH_BUILTINS = {
    "construct": (constructed, ["str", "len", "range", "zip", "dict"]),
    "ExecQuery": (lambda m, d: m.MSSQL("h", "u", "p", "d").ExecQuery("SELECT"), ["len", "range", "zip", "dict"]),
    "Scoring": (lambda m, d: d.keep(scored(m)).Scoring(), ["str", "abs"]),
    "Conditioning": (lambda m, d: d.keep(conditioned(m)).Conditioning(), ["str", "len", "range"]),
    "weightedSumScoring": (lambda m, d: d.keep(aggregated(m)).weightedSumScoring("subsystem"), ["float"]),
    "outputScore": (lambda m, d: d.keep(written(m, d)).outputScore(), ["str", "len", "range", "list"]),
    "indexMap": (lambda m, d: engine(m).indexMap(str(d.csv_path)), ["len", "range"]),
    "get_now_data": (lambda m, d: m.get_now_data("P0"), ["float"]),
}

B = builtins
# builtin: (behaviour id, what the bound object does)
BEHAVIOURS = {
    "str": [("same", B.str), ("constant", lambda v: "7"), ("negative", lambda v: "-" + B.str(v)),
            ("not text", lambda v: 7)],
    "len": [("same", B.len), ("one", lambda o: 1), ("one more", lambda o: B.len(o) + 1), ("text", lambda o: "2")],
    "range": [("same", B.range), ("reversed", lambda n: reversed(B.range(n))), ("zeros", lambda n: [0, 0]),
              ("empty", lambda n: iter(()))],
    "zip": [("same", B.zip), ("rows reversed", lambda a, b: B.zip(a, B.list(b)[::-1]))],
    "dict": [("same", B.dict), ("wrapped", lambda pairs: {"pairs": B.list(pairs)})],
    "list": [("same", B.list), ("reversed", lambda v: B.list(v)[::-1]), ("tuple", B.tuple)],
    "abs": [("same", B.abs), ("constant", lambda v: 0.25)],
    "float": [("same", B.float), ("constant", lambda v: 2.0)],
}

CASES = [pytest.param(step, name, behave, id=f"{step}-{name}-{label}")
         for step, (_, names) in STEPS_WITH_BUILTINS.items() for name in names
         for label, behave in BEHAVIOURS[name]]


@pytest.mark.parametrize("step, name, behave", CASES)
def test_builtin_bound_in_the_module_is_called_as_python_calls_it(torvex, tmp_path, step, name, behave):
    seen = []
    for side in (torvex, load_peer()):
        d, bound = Doubles(tmp_path), Bound(behave)
        with rebound(side, **d.globals, **{name: bound}) as m:
            try:
                outcome = ("returned", shown(STEPS_WITH_BUILTINS[step][0](m, d)))
            except Exception as exc:  # noqa: BLE001 - both sides must fail alike, whatever the failure
                outcome = ("raised", type(exc), str(exc))
        seen.append({"outcome": outcome, "calls": bound.calls, "engine": shown(d.engine), "javascript": d.texts,
                     "statements": d.statements, "requests": d.requests})
    module, python = seen
    assert python["calls"], f"the peer does not call {name} in {step}"
    assert module == python

# --- 9. ExecQuery slices the description in Python's order ------------------------------------

class Description(tuple):
    log = None

    def __getitem__(self, index):
        self.log.append(("getitem", index))
        return Description(tuple.__getitem__(self, index))

    def __add__(self, other):
        self.log.append(("add",))
        return Description(tuple.__add__(self, other))


def test_exec_query_description_slices_in_order(torvex):
    log = []
    Description.log = log
    cursor = types.SimpleNamespace(execute=lambda sql: None, fetchall=lambda: [(1, 2)],
                                   description=Description((("id",), ("x",))))
    conn = types.SimpleNamespace(cursor=lambda: cursor, close=lambda: None)
    torvex.pymssql = types.SimpleNamespace(connect=lambda **kw: conn)
    m = torvex.MSSQL("h", "u", "p", "d")
    assert m.ExecQuery("SELECT") == [{"x": 2}]
    slices = [entry[1] for entry in log if entry[0] == "getitem" and isinstance(entry[1], slice)]
    assert slices[:2] == [slice(None, 0, None), slice(1, None, None)]
    assert log.index(("add",)) == 2


# --- 10. np and float are looked up where the expression uses them -----------------------------

@pytest.mark.parametrize("np_binding", ["no np", "np without float64"])
def test_empty_level_touches_neither_np_nor_float(torvex, np_binding):
    if np_binding == "no np":
        del torvex.np
    else:
        torvex.np = types.SimpleNamespace()
    torvex.float = lambda w: pytest.fail("float was called")
    e = engine(torvex, scorelist={}, subsystemweightlist={}, systemweightlist={}, unitweightlist={}, outputData={})
    for level in ("subsystem", "system", "unit"):
        e.weightedSumScoring(level)
    assert e.outputData == {}


class RebindingWeights(str):
    """A weights text whose split() rebinds the module's float first."""

    def split(self, sep):
        self.module.float = self.replacement
        return str.split(self, sep)


def test_float_rebound_between_rows_is_seen(torvex):
    calls = []
    weights = RebindingWeights("1,3")
    weights.module, weights.replacement = torvex, lambda w: calls.append(w) or 1.0
    e = engine(torvex, scorelist={"0": {"scoreoutput": "c0"}, "1": {"scoreoutput": "c1"}},
               outputData={"c0": 0.5, "c1": 1.0}, systemweightlist={}, unitweightlist={},
               subsystemweightlist={"0": {"scorelist": "0", "weightlist": "2", "scoreoutput": "a"},
                                    "1": {"scorelist": "0,1", "weightlist": weights, "scoreoutput": "b"}})
    e.weightedSumScoring("subsystem")
    assert calls == ["1", "3"]
    assert (e.outputData["a"], e.outputData["b"]) == (0.5, 0.75)


def test_np_absent_is_name_error_before_the_difference(torvex):
    del torvex.np
    e = engine(torvex, pointconfigs={"0": {"pointname": "A"}, "1": {"pointname": "B"}}, inputData={"A": None, "B": 1.0},
               outputData={}, scorelist={"0": {"firstpoint": "0", "secondpoint": "1", "formula": "0", "scoreoutput": "s"}})
    assert raised(e.Scoring) == (NameError, "name 'np' is not defined")  # np.clip(x1 - x2, 0, 1): np comes first


# --- 11. pairs from items() are unpacked as Python unpacks them --------------------------------

class OddItems:
    def __init__(self, pair):
        self.pair = pair

    def items(self):
        return [self.pair()]


def endless():
    """As good as endless: Python takes three items; taking it whole ends in AssertionError."""
    for i in range(10_000):
        yield str(i)
    raise AssertionError("the pair was consumed whole")


PAIRS = {
    "endless": endless,
    "one item": lambda: iter(["0"]),
    "three items": lambda: ["0", {}, "x"],
    "not iterable": lambda: 5,
    "None": lambda: None,
}


def python_unpack(pair):
    key, row = pair


@pytest.mark.parametrize("pair", list(PAIRS))
@pytest.mark.parametrize("step", ["Scoring", "Conditioning", "weightedSumScoring", "getScore"])
def test_odd_pairs(torvex, pair, step):
    e = engine(torvex, scorelist={}, subsystemweightlist={}, systemweightlist={}, unitweightlist={}, outputData={},
               conditionMap={}, pointconfigs={}, inputData={})
    odd = OddItems(PAIRS[pair])
    call = {
        "Scoring": lambda: (setattr(e, "scorelist", odd), e.Scoring()),
        "Conditioning": lambda: (setattr(e, "conditionlist", odd), e.Conditioning()),
        "weightedSumScoring": lambda: (setattr(e, "subsystemweightlist", odd), e.weightedSumScoring("subsystem")),
        "getScore": lambda: (setattr(e, "unitweightlist", odd), e.getScore("1")),
    }[step]
    assert raised(call) == python_error(lambda: python_unpack(PAIRS[pair]()))


def test_list_pair_is_unpacked(torvex):
    e = engine(torvex, unitweightlist=OddItems(lambda: ["0", {"unit": "1", "type": None, "scoreoutput": "u"}]),
               outputData={"u": 0.5})
    assert e.getScore("1") == 0.5


# --- 12. a child score that is no number fails as the product fails ---------------------------

@pytest.mark.parametrize("child", [None, "0.5", decimal.Decimal("0.5"), [1], {}], ids=repr)
def test_non_numeric_child_score(torvex, child):
    e = aggregated(torvex)
    e.outputData["c0"] = child
    assert raised(lambda: e.weightedSumScoring("subsystem")) == python_error(lambda: child * float("2"))
    assert "w" not in e.outputData


@pytest.mark.parametrize("child, expected", [(True, 1.0), (np.float32(0.5), 0.5), (np.int64(3), 3.0), (2, 2.0)])
def test_numeric_child_scores_still_aggregate(torvex, child, expected):
    e = aggregated(torvex)
    e.outputData["c0"] = child
    e.weightedSumScoring("subsystem")
    assert type(e.outputData["w"]) is np.float64 and e.outputData["w"] == expected


# --- 13. a result text with NUL is refused before the first statement --------------------------

@pytest.mark.parametrize("where, table, row", [
    ("condition", "conditionlist", 1),
    ("score", "scorelist", 1),
    ("unit", "unitweightlist", 0),
])
def test_nul_in_result_text_sends_nothing(torvex, sent, where, table, row):
    e = passed(torvex, conditions=[True, "ok"], scorelist=[("i0", 0.5), ("i1", 0.25)], unitweightlist=[("u0", 1.0)])
    if where == "condition":
        e.conditionMap["1"] = "a\u0000b"  # as a JavaScript condition may return it
    else:
        e.outputData[{"score": "i1", "unit": "u0"}[where]] = "x\u0000"
    with pytest.raises(ValueError) as excinfo:
        e.outputScore()
    assert table in str(excinfo.value) and f"row {row}" in str(excinfo.value)
    assert sent == []


def test_nul_in_stamp_sends_nothing(torvex, sent):
    torvex.time = stub_time("2024-01-01\u000000:00:00")
    e = passed(torvex, conditions=[True])
    with pytest.raises(ValueError, match="time stamp"):
        e.outputScore()
    assert sent == []


def test_missing_condition_result_still_stops_after_earlier_rows(torvex, sent):
    # The check before the first statement stops at the first missing result, like the call.
    e = passed(torvex, conditions=[True, False], scorelist=[("i0", "x\u0000")])
    del e.conditionMap["1"]
    with pytest.raises(KeyError):
        e.outputScore()
    assert len(sent) == 1 and "[conditionlist]" in sent[0]


def test_each_result_text_formed_once(torvex, sent):
    calls = []

    class Counted:
        def __str__(self):
            calls.append(1)
            return "c"

    e = passed(torvex, conditions=[Counted()], scorelist=[("i0", Counted())])
    e.outputScore()
    assert len(sent) == 2 and len(calls) == 2


# --- beyond the list: the constructor stops where zip stops ------------------------------------

class Rows:
    """Rows whose len() says `n` and whose iterator refuses to give more than n."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __iter__(self):
        for i in itertools.count():
            if i == self.n:
                raise AssertionError("asked for a row beyond len()")
            yield {"row": i}


def test_constructor_takes_len_rows_without_asking_for_more(torvex):
    class MSSQL:
        def __init__(self, **settings):
            pass

        def ExecQuery(self, sql):
            return Rows(2)

    torvex.MSSQL = MSSQL
    e = torvex.HealthyScoringSystem()
    assert e.pointconfigs == {"0": {"row": 0}, "1": {"row": 1}}
