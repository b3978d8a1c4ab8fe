"""Argument binding: the exact TypeError texts, the calls that bind, and the traceback entries of failures."""
import traceback
import types

import pytest

MANY = "positional arguments"

# (call, qualified name of the function that rejects it, TypeError text)
# H, M: the classes; e, m: instances made without their constructors; g: get_now_data.
REJECTED = [
    # The one-argument form: keywords first, then the count (self included).
    ("H(1)", "HealthyScoringSystem.__init__", "__init__() takes exactly one argument (2 given)"),
    ("H(1, 2)", "HealthyScoringSystem.__init__", "__init__() takes exactly one argument (3 given)"),
    ("H(x=1)", "HealthyScoringSystem.__init__", "__init__() takes no keyword arguments"),
    ("H(1, x=1)", "HealthyScoringSystem.__init__", "__init__() takes no keyword arguments"),
    ("H(**{1: 2})", "HealthyScoringSystem.__init__", "__init__() takes no keyword arguments"),
    ("H.__init__()", "HealthyScoringSystem.__init__", "__init__() takes exactly one argument (0 given)"),
    ("H.__init__(e, e)", "HealthyScoringSystem.__init__", "__init__() takes exactly one argument (2 given)"),
    ("H.__init__(self=e)", "HealthyScoringSystem.__init__", "__init__() takes no keyword arguments"),
    ("e.getInputDate(1)", "HealthyScoringSystem.getInputDate", "getInputDate() takes exactly one argument (2 given)"),
    ("H.getInputDate()", "HealthyScoringSystem.getInputDate", "getInputDate() takes exactly one argument (0 given)"),
    ("H.getInputDate(self=e)", "HealthyScoringSystem.getInputDate", "getInputDate() takes no keyword arguments"),
    ("e.Scoring(1, 2)", "HealthyScoringSystem.Scoring", "Scoring() takes exactly one argument (3 given)"),
    ("e.Scoring(x=1)", "HealthyScoringSystem.Scoring", "Scoring() takes no keyword arguments"),
    ("e.Conditioning(None)", "HealthyScoringSystem.Conditioning", "Conditioning() takes exactly one argument (2 given)"),
    ("H.Conditioning(**{'self': e})", "HealthyScoringSystem.Conditioning", "Conditioning() takes no keyword arguments"),
    ("e.outputScore(1)", "HealthyScoringSystem.outputScore", "outputScore() takes exactly one argument (2 given)"),
    ("e.outputScore(1, x=1)", "HealthyScoringSystem.outputScore", "outputScore() takes no keyword arguments"),
    ("m._MSSQL__GetConnect(1)", "MSSQL.__GetConnect", "__GetConnect() takes exactly one argument (2 given)"),
    ("M._MSSQL__GetConnect()", "MSSQL.__GetConnect", "__GetConnect() takes exactly one argument (0 given)"),
    ("m._MSSQL__GetConnect(x=1)", "MSSQL.__GetConnect", "__GetConnect() takes no keyword arguments"),
    ("g()", "get_now_data", "get_now_data() takes exactly one argument (0 given)"),
    ("g('A', 'B')", "get_now_data", "get_now_data() takes exactly one argument (2 given)"),
    ("g(items='A')", "get_now_data", "get_now_data() takes no keyword arguments"),
    ("g('A', items='A')", "get_now_data", "get_now_data() takes no keyword arguments"),
    ("g(**{1: 2})", "get_now_data", "get_now_data() takes no keyword arguments"),
    # The generic form without defaults: "exactly"; with keywords, the first missing parameter's index.
    ("M()", "MSSQL.__init__", f"__init__() takes exactly 5 {MANY} (1 given)"),
    ("M(1, 2, 3)", "MSSQL.__init__", f"__init__() takes exactly 5 {MANY} (4 given)"),
    ("M(1, 2, 3, 4, 5)", "MSSQL.__init__", f"__init__() takes exactly 5 {MANY} (6 given)"),
    ("M(1, 2, 3, 4, 5, x=1)", "MSSQL.__init__", f"__init__() takes exactly 5 {MANY} (6 given)"),
    ("M(1, user=2, database=4)", "MSSQL.__init__", f"__init__() takes exactly 5 {MANY} (3 given)"),
    ("M(host=1, user=2, pwd=3)", "MSSQL.__init__", f"__init__() takes exactly 5 {MANY} (4 given)"),
    ("M(user=2, pwd=3, database=4)", "MSSQL.__init__", f"__init__() takes exactly 5 {MANY} (1 given)"),
    ("M(1, 2, 3, x=4)", "MSSQL.__init__", f"__init__() takes exactly 5 {MANY} (4 given)"),
    ("M(1, 2, 3, host=4)", "MSSQL.__init__", f"__init__() takes exactly 5 {MANY} (4 given)"),
    ("M(1, 2, 3, **{1: 2})", "MSSQL.__init__", f"__init__() takes exactly 5 {MANY} (4 given)"),
    ("M.__init__(m, 1, 2, 3)", "MSSQL.__init__", f"__init__() takes exactly 5 {MANY} (4 given)"),
    ("M(1, 2, 3, 4, x=5)", "MSSQL.__init__", "__init__() got an unexpected keyword argument 'x'"),
    ("M(1, 2, 3, database=4, x=5)", "MSSQL.__init__", "__init__() got an unexpected keyword argument 'x'"),
    ("M(1, 2, 3, 4, x=5, host=6)", "MSSQL.__init__", "__init__() got an unexpected keyword argument 'x'"),
    ("M(1, 2, 3, 4, host=6, x=5)", "MSSQL.__init__", "__init__() got multiple values for keyword argument 'host'"),
    ("M(1, 2, 3, 4, self=5)", "MSSQL.__init__", "__init__() got multiple values for keyword argument 'self'"),
    ("M(1, 2, 3, 4, **{1: 2})", "MSSQL.__init__", "__init__() keywords must be strings"),
    ("M(1, 2, 3, 4, **{1: 2, 'x': 3})", "MSSQL.__init__", "__init__() keywords must be strings"),
    ("M(1, 2, 3, 4, **{'x': 3, 1: 2})", "MSSQL.__init__", "__init__() got an unexpected keyword argument 'x'"),
    ("M.__init__(m, 1, 2, 3, **{'database': 4, 1: 2})", "MSSQL.__init__", "__init__() keywords must be strings"),
    ("m.ExecQuery()", "MSSQL.ExecQuery", f"ExecQuery() takes exactly 2 {MANY} (1 given)"),
    ("m.ExecQuery('a', 'b')", "MSSQL.ExecQuery", f"ExecQuery() takes exactly 2 {MANY} (3 given)"),
    ("M.ExecQuery()", "MSSQL.ExecQuery", f"ExecQuery() takes exactly 2 {MANY} (0 given)"),
    ("M.ExecQuery(sql='a')", "MSSQL.ExecQuery", f"ExecQuery() takes exactly 2 {MANY} (0 given)"),
    ("m.ExecQuery(query='a')", "MSSQL.ExecQuery", f"ExecQuery() takes exactly 2 {MANY} (1 given)"),
    ("m.ExecQuery('a', sql='b')", "MSSQL.ExecQuery", "ExecQuery() got multiple values for keyword argument 'sql'"),
    ("m.ExecQuery('a', self=m)", "MSSQL.ExecQuery", "ExecQuery() got multiple values for keyword argument 'self'"),
    ("M.ExecQuery(m, 'a', **{1: 2})", "MSSQL.ExecQuery", "ExecQuery() keywords must be strings"),
    ("M.ExecQuery(m, **{1: 2})", "MSSQL.ExecQuery", f"ExecQuery() takes exactly 2 {MANY} (1 given)"),
    ("m.ExecNonQuery()", "MSSQL.ExecNonQuery", f"ExecNonQuery() takes exactly 2 {MANY} (1 given)"),
    ("M.ExecNonQuery(m, **{2: 'a'})", "MSSQL.ExecNonQuery", f"ExecNonQuery() takes exactly 2 {MANY} (1 given)"),
    ("m.ExecNonQuery(sql='a', commit=True)", "MSSQL.ExecNonQuery",
     "ExecNonQuery() got an unexpected keyword argument 'commit'"),
    ("M.ExecNonQuery(m, 'a', **{'sql': 'b'})", "MSSQL.ExecNonQuery",
     "ExecNonQuery() got multiple values for keyword argument 'sql'"),
    ("e.indexMap()", "HealthyScoringSystem.indexMap", f"indexMap() takes exactly 2 {MANY} (1 given)"),
    ("e.indexMap('a', 'b')", "HealthyScoringSystem.indexMap", f"indexMap() takes exactly 2 {MANY} (3 given)"),
    ("e.indexMap(csvfilename='a')", "HealthyScoringSystem.indexMap", f"indexMap() takes exactly 2 {MANY} (1 given)"),
    ("e.indexMap('a', csvFileName='b')", "HealthyScoringSystem.indexMap",
     "indexMap() got multiple values for keyword argument 'csvFileName'"),
    ("e.weightedSumScoring()", "HealthyScoringSystem.weightedSumScoring",
     f"weightedSumScoring() takes exactly 2 {MANY} (1 given)"),
    ("H.weightedSumScoring(e, 'unit', 'x')", "HealthyScoringSystem.weightedSumScoring",
     f"weightedSumScoring() takes exactly 2 {MANY} (3 given)"),
    ("e.weightedSumScoring(levels='unit')", "HealthyScoringSystem.weightedSumScoring",
     f"weightedSumScoring() takes exactly 2 {MANY} (1 given)"),
    ("e.weightedSumScoring(level='unit', x=1)", "HealthyScoringSystem.weightedSumScoring",
     "weightedSumScoring() got an unexpected keyword argument 'x'"),
    # getScore has defaults: "at least" 1 (singular) and "at most" 5.
    ("e.getScore(1, 2, 3, 4, 5)", "HealthyScoringSystem.getScore", f"getScore() takes at most 5 {MANY} (6 given)"),
    ("e.getScore(1, 2, 3, 4, 5, unit=1)", "HealthyScoringSystem.getScore",
     f"getScore() takes at most 5 {MANY} (6 given)"),
    ("H.getScore(e, 1, 2, 3, 4, 5, 6)", "HealthyScoringSystem.getScore", f"getScore() takes at most 5 {MANY} (7 given)"),
    ("H.getScore()", "HealthyScoringSystem.getScore", "getScore() takes at least 1 positional argument (0 given)"),
    ("H.getScore(unit=1)", "HealthyScoringSystem.getScore",
     "getScore() takes at least 1 positional argument (0 given)"),
    ("H.getScore(**{'unit': 1, 2: 3})", "HealthyScoringSystem.getScore",
     "getScore() takes at least 1 positional argument (0 given)"),
    ("e.getScore(1, unit=2)", "HealthyScoringSystem.getScore", "getScore() got multiple values for keyword argument 'unit'"),
    ("e.getScore(1, 2, 3, 4, type=5)", "HealthyScoringSystem.getScore",
     "getScore() got multiple values for keyword argument 'type'"),
    ("e.getScore(self=e)", "HealthyScoringSystem.getScore", "getScore() got multiple values for keyword argument 'self'"),
    ("e.getScore(units=1)", "HealthyScoringSystem.getScore", "getScore() got an unexpected keyword argument 'units'"),
    ("e.getScore(type=1, Type=2)", "HealthyScoringSystem.getScore", "getScore() got an unexpected keyword argument 'Type'"),
    ("H.getScore(e, **{1: 2})", "HealthyScoringSystem.getScore", "getScore() keywords must be strings"),
    ("H.getScore(e, **{'unit': 1, 2: 3})", "HealthyScoringSystem.getScore", "getScore() keywords must be strings"),
    ("H.getScore(e, **{'bad': 1, 2: 3})", "HealthyScoringSystem.getScore",
     "getScore() got an unexpected keyword argument 'bad'"),
]


def names(torvex):
    H, M = torvex.HealthyScoringSystem, torvex.MSSQL
    return {"H": H, "M": M, "e": H.__new__(H), "m": M.__new__(M), "g": torvex.get_now_data}


def torvex_entries(exc):
    return [f.name for f in traceback.extract_tb(exc.__traceback__) if f.filename == "TORVEX.py"]


@pytest.mark.parametrize("call, qualname, text", REJECTED, ids=[case[0] for case in REJECTED])
def test_rejected_call(torvex, call, qualname, text):
    with pytest.raises(TypeError) as excinfo:
        eval(call, names(torvex))
    exc = excinfo.value
    assert (type(exc), str(exc)) == (TypeError, text)
    last = traceback.extract_tb(exc.__traceback__)[-1]
    assert (last.name, last.filename) == ("TORVEX." + qualname, "TORVEX.py")
    assert torvex_entries(exc) == ["TORVEX." + qualname]


def test_non_text_keyword_through_bound_method(torvex):
    # CPython's bound-method call may reject the dict before the function sees it.
    e = torvex.HealthyScoringSystem.__new__(torvex.HealthyScoringSystem)
    with pytest.raises(TypeError, match="keywords must be strings$"):
        e.getScore(**{1: 2})


@pytest.mark.parametrize("call", [
    "M('h', 'u', 'p', 'd')",
    "M(host='h', user='u', pwd='p', database='d')",
    "M(**{'database': 'd', 'pwd': 'p', 'user': 'u', 'host': 'h'})",
    "M('h', 'u', database='d', pwd='p')",
    "M('h', 'u', 'p', 'd', **{})",
])
def test_mssql_constructor_binds(torvex, call):
    m = eval(call, names(torvex))
    assert vars(m) == {"host": "h", "user": "u", "pwd": "p", "db": "d"}


def test_unbound_init_takes_self_by_keyword(torvex):
    ns = names(torvex)
    m = ns["m"]
    assert ns["M"].__init__(self=m, host="h", user="u", pwd="p", database="d") is None
    assert vars(m) == {"host": "h", "user": "u", "pwd": "p", "db": "d"}


QUERY = "SELECT * FROM t"
# The six configuration tables of an engine, all empty.
EMPTY_TABLES = {f"SELECT * FROM [TORVEX].[dbo].[{t}]": (("id",), []) for t in (
    "conditionlist", "pointconfigs", "scorelist", "subsystemweightlist", "systemweightlist", "unitweightlist")}


@pytest.mark.parametrize("call", [
    "m.ExecQuery(sql=Q)", "M.ExecQuery(m, Q)", "M.ExecQuery(self=m, sql=Q)", "M.ExecQuery(**{'sql': Q, 'self': m})",
    "m.ExecQuery(Q, **{})",
])
def test_exec_query_binds(torvex, fake_pymssql, call):
    torvex.pymssql = fake_pymssql({QUERY: (("id", "a"), [(1, "x")])})
    ns = names(torvex)
    ns["m"].__init__("h", "u", "p", "d")
    assert eval(call, dict(ns, Q=QUERY)) == [{"a": "x"}]
    assert torvex.pymssql.executed() == [QUERY]


def test_engine_constructor_with_empty_keyword_dict(torvex, fake_pymssql):
    torvex.pymssql = fake_pymssql(EMPTY_TABLES)
    engine = torvex.HealthyScoringSystem(**{})
    assert engine.pointconfigs == {} and engine.outputData == {}


def outcome(call):
    """What a call did: its result, or the type and text of what it raised."""
    try:
        return ("returned", call())
    except Exception as exc:  # compared, not judged: the same outcome is what counts
        return ("raised", type(exc), str(exc))


def scored_engine(torvex):
    """An engine with one row per weight table and the scores below it, made without a database."""
    e = torvex.HealthyScoringSystem.__new__(torvex.HealthyScoringSystem)
    row = {"unit": "1", "system": "1", "subsystem": "1", "type": "1", "conditionlist": "0", "weightlist": "1,3"}
    e.scorelist = {"0": {"scoreoutput": "i0"}, "1": {"scoreoutput": "i1"}}
    e.subsystemweightlist = {"0": dict(row, scorelist="0,1", scoreoutput="b0")}
    e.systemweightlist = {"0": dict(row, subsystemlist="0,0", scoreoutput="s0")}
    e.unitweightlist = {"0": dict(row, systemlist="0,0", scoreoutput="u0")}
    e.conditionlist, e.pointconfigs, e.inputData, e.conditionMap = {}, {}, {}, {}
    e.outputData = {"i0": 1.0, "i1": 0.0, "b0": 0.25, "s0": 0.5, "u0": 0.75}
    e.time = 100.0
    return e


# (positional call, equivalent call with keywords); each runs on a fresh engine.
EQUIVALENT = [
    ("e.weightedSumScoring('subsystem')", "e.weightedSumScoring(level='subsystem')"),
    ("e.weightedSumScoring('unit')", "H.weightedSumScoring(self=e, level='unit')"),
    ("e.weightedSumScoring('system')", "H.weightedSumScoring(**{'level': 'system', 'self': e})"),
    ("e.weightedSumScoring('plant')", "e.weightedSumScoring(level='plant')"),
    ("e.getScore('1', '1', '1', '1')", "e.getScore(type='1', subsystem='1', system='1', unit='1')"),
    ("e.getScore('1', '1', None, '1')", "e.getScore('1', system='1', type='1')"),
    ("e.getScore('1', None, None, '1')", "H.getScore(self=e, unit='1', type='1')"),
    ("e.getScore(None, None, None, '1')", "e.getScore(type='1')"),
    ("e.getScore()", "e.getScore(**{})"),
    ("e.getInputDate()", "e.getInputDate(**{})"),
    ("e.Scoring()", "H.Scoring(e, **{})"),
    ("e.Conditioning()", "e.Conditioning(**{})"),
    ("e.outputScore()", "e.outputScore(**{})"),
    ("g('P:1')", "g('P:1', **{})"),
]


@pytest.mark.parametrize("plain, keyword", EQUIVALENT, ids=[case[1] for case in EQUIVALENT])
def test_keyword_call_same_as_positional(torvex, fake_pymssql, plain, keyword):
    # Every peer is a double that answers nothing, so both calls stay inside this process.
    torvex.pymssql = fake_pymssql({})
    torvex.requests = types.SimpleNamespace(get=refuse)
    torvex.execjs = types.SimpleNamespace(eval=refuse)
    torvex.get_now_data = refuse
    results = []
    for call in (plain, keyword):
        e = scored_engine(torvex)
        ns = dict(names(torvex), e=e)
        results.append((outcome(lambda call=call, ns=ns: eval(call, ns)), e.outputData, list(e.outputData)))
    assert results[0] == results[1]


def refuse(*args, **kwargs):
    raise ConnectionError("no peer in this test")


DB = ("db-host", "db-user", "db-pass", "db-name")


def drop(name):
    return lambda torvex, settings, m: delattr(torvex, name)


def clear_db_name(torvex, settings, m):
    settings._DB_NAME = ""
    m.db = ""


# (call, driver options, extra setup, exception type name, TORVEX entries from the outermost,
#  the double's frame that raised, or None when the module raised it)
NESTED = [
    ("H()", {"fail_connect_at": 1}, None, "OperationalError",
     ["HealthyScoringSystem.__init__", "MSSQL.ExecQuery", "MSSQL.__GetConnect"], "connect"),
    ("H()", {"fail_execute_at": 4}, None, "OperationalError",
     ["HealthyScoringSystem.__init__", "MSSQL.ExecQuery"], "execute"),
    ("H()", {}, clear_db_name, "NameError",
     ["HealthyScoringSystem.__init__", "MSSQL.ExecQuery", "MSSQL.__GetConnect"], None),
    ("H()", {"falsy_cursor": True}, None, "NameError",
     ["HealthyScoringSystem.__init__", "MSSQL.ExecQuery", "MSSQL.__GetConnect"], None),
    ("H()", {}, drop("MSSQL"), "NameError", ["HealthyScoringSystem.__init__"], None),
    ("H()", {}, drop("pymssql"), "NameError",
     ["HealthyScoringSystem.__init__", "MSSQL.ExecQuery", "MSSQL.__GetConnect"], None),
    ("m.ExecQuery('SELECT 1')", {}, None, "OperationalError", ["MSSQL.ExecQuery"], "fetchall"),
    ("m.ExecNonQuery('UPDATE t SET a = 1')", {"fail_commit_at": 1}, None, "OperationalError",
     ["MSSQL.ExecNonQuery"], "commit"),
    ("m.ExecNonQuery('UPDATE t SET a = 1')", {"falsy_cursor": None}, None, "NameError",
     ["MSSQL.ExecNonQuery", "MSSQL.__GetConnect"], None),
    ("m._MSSQL__GetConnect()", {"fail_connect_at": 1}, None, "OperationalError", ["MSSQL.__GetConnect"], "connect"),
    ("m._MSSQL__GetConnect()", {}, clear_db_name, "NameError", ["MSSQL.__GetConnect"], None),
]


@pytest.mark.parametrize("call, options, setup, kind, entries, raiser", NESTED,
                         ids=[f"{c[0]}-{c[3]}-{'/'.join(c[4])}" for c in NESTED])
def test_traceback_entries_of_nested_failure(torvex, settings, fake_pymssql, call, options, setup, kind, entries,
                                             raiser):
    torvex.pymssql = fake_pymssql(EMPTY_TABLES, **options)
    ns = names(torvex)
    ns["m"] = torvex.MSSQL(*DB)
    if setup:
        setup(torvex, settings, ns["m"])
    with pytest.raises(Exception) as excinfo:
        eval(call, ns)
    assert type(excinfo.value).__name__ == kind
    tb = traceback.extract_tb(excinfo.value.__traceback__)
    start = next(i for i, f in enumerate(tb) if f.filename == "TORVEX.py")
    tail = [f.name if f.filename == "TORVEX.py" else f"{f.filename.rsplit('/', 1)[-1]}:{f.name}" for f in tb[start:]]
    assert tail == ["TORVEX." + name for name in entries] + ([f"conftest.py:{raiser}"] if raiser else [])
