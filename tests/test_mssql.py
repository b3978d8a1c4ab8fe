"""MSSQL over a recording pymssql double, and engine construction from the six configuration tables."""
import builtins
import datetime
import decimal
import time
import traceback
import types

import pytest

NO_DATABASE = "没有设置数据库信息"
NO_CURSOR = "连接数据库失败"
DB = ("db-host", "db-user", "db-pass", "db-name")
QUERY = "SELECT * FROM [TORVEX].[dbo].[pointconfigs]"
UPDATE = "UPDATE [TORVEX].[dbo].[scorelist] SET result = '1.0' WHERE indice = 0"
TABLES = ["conditionlist", "pointconfigs", "scorelist", "subsystemweightlist", "systemweightlist", "unitweightlist"]
SELECTS = [f"SELECT * FROM [TORVEX].[dbo].[{table}]" for table in TABLES]
OPERATIONS = {  # method -> (its argument, the calls after connect)
    "ExecQuery": (QUERY, [("cursor",), ("execute", QUERY), ("fetchall",), ("close",)]),
    "ExecNonQuery": (UPDATE, [("cursor",), ("execute", UPDATE), ("commit",), ("close",)]),
}


def connect_items(host, user, pwd, db, port):
    return [("host", host), ("user", user), ("password", pwd), ("database", db), ("port", port), ("charset", "utf8")]


@pytest.fixture
def driver(torvex, fake_pymssql):
    """driver(tables, **options): a recording double installed as TORVEX.pymssql."""
    def install(tables=None, **options):
        torvex.pymssql = fake_pymssql(tables, **options)
        return torvex.pymssql
    return install


def run(m, method):
    """Run one operation of `m`: ExecQuery, ExecNonQuery (with their usual statement) or _MSSQL__GetConnect."""
    if method == "_MSSQL__GetConnect":
        return m._MSSQL__GetConnect()
    return getattr(m, method)(OPERATIONS[method][0])


def full_text(exc):
    return "".join(traceback.format_exception(type(exc), exc, exc.__traceback__)) + repr(exc.args)


class TestMSSQLInstance:
    def test_constructor_stores_arguments_unchanged_and_connects_nothing(self, torvex, driver):
        d = driver()
        values = (object(), 7, None, ["db"])
        m = torvex.MSSQL(*values)
        assert vars(m) == dict(zip(("host", "user", "pwd", "db"), values))
        assert all(getattr(m, a) is v for a, v in zip(("host", "user", "pwd", "db"), values))
        assert d.log == []

    @pytest.mark.parametrize("method", OPERATIONS)
    def test_operation_calls(self, torvex, driver, method):
        d = driver({QUERY: (("id", "a"), [(1, "x")])})
        m = torvex.MSSQL(*DB)
        result = run(m, method)
        assert d.log == [("connect", connect_items(*DB, 1433))] + OPERATIONS[method][1]
        assert result == ([{"a": "x"}] if method == "ExecQuery" else None)

    def test_get_connect_returns_cursor_of_open_connection(self, torvex, driver):
        d = driver()
        m = torvex.MSSQL(*DB)
        cursor = m._MSSQL__GetConnect()
        assert cursor is d.cursors[0]
        assert m.conn is d.connections[0] and not m.conn.closed
        assert d.log == [("connect", connect_items(*DB, 1433)), ("cursor",)]

    def test_operations_get_their_cursor_through_the_instance(self, torvex, driver):
        driver({QUERY: (("id", "a"), [(1, "x")])})
        m = torvex.MSSQL(*DB)
        own = m._MSSQL__GetConnect
        calls = []
        m._MSSQL__GetConnect = lambda: calls.append("__GetConnect") or own()
        assert m.ExecQuery(QUERY) == [{"a": "x"}]
        assert m.ExecNonQuery(UPDATE) is None
        assert calls == ["__GetConnect", "__GetConnect"]

    def test_new_connection_per_operation_closed_after(self, torvex, driver):
        d = driver({QUERY: (("id", "a"), [])})
        m = torvex.MSSQL(*DB)
        assert not hasattr(m, "conn")
        for count, method in enumerate(["ExecQuery", "ExecNonQuery", "ExecQuery"], 1):
            run(m, method)
            assert len(d.connections) == count
            assert m.conn is d.connections[-1] and m.conn.closed
        assert len(set(map(id, d.connections))) == 3

    def test_connect_reads_attributes_port_and_globals_at_each_call(self, torvex, settings, driver, monkeypatch):
        first = driver({QUERY: (("id",), [])})
        m = torvex.MSSQL(*DB)
        settings._PORT = "14330"  # passed on unchanged, whatever its type
        m.ExecQuery(QUERY)
        m.host, m.user, m.pwd, m.db = "h2", "u2", "p2", "d2"
        port = object()
        torvex.config = types.SimpleNamespace(_PORT=port)
        second = driver({QUERY: (("id",), [])})
        m.ExecQuery(QUERY)
        assert first.connect_kwargs() == [connect_items(*DB, "14330")]
        assert second.connect_kwargs() == [connect_items("h2", "u2", "p2", "d2", port)]
        del torvex.pymssql  # falls back to the builtins
        monkeypatch.setattr(builtins, "pymssql", first, raising=False)
        m.ExecNonQuery(UPDATE)
        assert len(first.connections) == 2

    @pytest.mark.parametrize("name", ["pymssql", "config"])
    def test_missing_global_is_name_error(self, torvex, driver, name):
        d = driver()
        m = torvex.MSSQL(*DB)
        delattr(torvex, name)
        with pytest.raises(NameError) as excinfo:
            m.ExecQuery(QUERY)
        assert str(excinfo.value) == f"name '{name}' is not defined"
        assert d.log == [] and not hasattr(m, "conn")


ROW_VALUE = object()
STAMP = datetime.datetime(2024, 5, 1, 8, 30)
AMOUNT = decimal.Decimal("1.25")
ROWS = [  # (case, columns, rows, result)
    ("values as delivered", ("id", "name", "value", "stamp", "count", "note"),
     [(1, "泵", 2.5, STAMP, 3, None), (2, "b", AMOUNT, STAMP, -1, "x")],
     [{"name": "泵", "value": 2.5, "stamp": STAMP, "count": 3, "note": None},
      {"name": "b", "value": AMOUNT, "stamp": STAMP, "count": -1, "note": "x"}]),
    ("single column", ("id",), [(1,), (2,), (3,)], [{}, {}, {}]),
    ("duplicate names", ("id", "x", "y", "x"), [(1, "a", "b", "c"), (2, "d", "e", "f")],
     [{"x": "c", "y": "b"}, {"x": "f", "y": "e"}]),
    ("no rows", ("id", "a"), [], []),
    ("column order", ("id", "z", "a", "m"), [(0, 1, 2, 3)], [{"z": 1, "a": 2, "m": 3}]),
    ("row shorter than names", ("id", "a", "b", "c"), [(1, "x")], [{"a": "x"}]),
    ("row longer than names", ("id", "a"), [(1, "x", "y")], [{"a": "x"}]),
    ("object kept", ("id", "obj"), [(1, ROW_VALUE)], [{"obj": ROW_VALUE}]),
]


@pytest.mark.parametrize("columns, rows, expected", [case[1:] for case in ROWS], ids=[case[0] for case in ROWS])
def test_exec_query_rows(torvex, driver, columns, rows, expected):
    d = driver({QUERY: (columns, rows)})
    m = torvex.MSSQL(*DB)
    result = m.ExecQuery(QUERY)
    assert type(result) is list and all(type(row) is dict for row in result)
    assert result == expected
    assert [list(row.items()) for row in result] == [list(row.items()) for row in expected]
    assert [[type(v) for v in row.values()] for row in result] == [[type(v) for v in row.values()] for row in expected]
    assert all(a is b for got, want in zip(result, expected) for a, b in zip(got.values(), want.values())
               if type(b) not in (int, float, str))
    assert m.conn.closed and d.log[-1] == ("close",) and ("commit",) not in d.log


class TestFailures:
    @pytest.mark.parametrize("db", ["", None, 0])
    @pytest.mark.parametrize("method", ["ExecQuery", "ExecNonQuery", "_MSSQL__GetConnect"])
    def test_no_database_name(self, torvex, driver, method, db):
        d = driver()
        m = torvex.MSSQL(*DB[:3], db)
        with pytest.raises(NameError) as excinfo:
            run(m, method)
        assert type(excinfo.value) is NameError and excinfo.value.args == (NO_DATABASE,)
        assert d.log == [] and not hasattr(m, "conn")

    def test_no_database_name_keeps_previous_connection(self, torvex, driver):
        d = driver({QUERY: (("id",), [])})
        m = torvex.MSSQL(*DB)
        m.ExecQuery(QUERY)
        m.db = ""
        with pytest.raises(NameError, match=f"^{NO_DATABASE}$"):
            m.ExecNonQuery(UPDATE)
        assert m.conn is d.connections[0] and len(d.log) == 5

    @pytest.mark.parametrize("falsy", [True, None, 0, ""], ids=["falsy-object", "None", "0", "empty"])
    @pytest.mark.parametrize("method", ["ExecQuery", "ExecNonQuery", "_MSSQL__GetConnect"])
    def test_falsy_cursor(self, torvex, driver, method, falsy):
        d = driver({QUERY: (("id",), [])}, falsy_cursor=falsy)
        m = torvex.MSSQL(*DB)
        with pytest.raises(NameError) as excinfo:
            run(m, method)
        assert type(excinfo.value) is NameError and excinfo.value.args == (NO_CURSOR,)
        assert m.conn is d.connections[0] and not m.conn.closed
        assert d.log == [("connect", connect_items(*DB, 1433)), ("cursor",)]

    @pytest.mark.parametrize("method", ["ExecQuery", "ExecNonQuery"])
    def test_connect_failure_propagates_and_keeps_conn(self, torvex, driver, method):
        d = driver({QUERY: (("id",), [])}, fail_connect_at=2)
        m = torvex.MSSQL(*DB)
        run(m, method)
        with pytest.raises(d.OperationalError) as excinfo:
            run(m, method)
        assert excinfo.value is d.raised[0]
        assert m.conn is d.connections[0] and len(d.connections) == 1

    @pytest.mark.parametrize("method, sql, options, calls", [
        ("ExecQuery", QUERY, {"fail_execute_at": 1}, [("cursor",), ("execute", QUERY)]),
        ("ExecQuery", "SELECT * FROM nowhere", {}, [("cursor",), ("execute", "SELECT * FROM nowhere"), ("fetchall",)]),
        ("ExecNonQuery", UPDATE, {"fail_execute_at": 1}, [("cursor",), ("execute", UPDATE)]),
        ("ExecNonQuery", UPDATE, {"fail_commit_at": 1}, [("cursor",), ("execute", UPDATE), ("commit",)]),
    ], ids=["query-execute", "query-no-result-set", "nonquery-execute", "nonquery-commit"])
    def test_statement_failure_leaves_connection_open(self, torvex, driver, method, sql, options, calls):
        d = driver({QUERY: (("id",), [])}, **options)
        m = torvex.MSSQL(*DB)
        with pytest.raises(d.OperationalError) as excinfo:
            getattr(m, method)(sql)
        assert excinfo.value is d.raised[-1]
        assert d.log == [("connect", connect_items(*DB, 1433))] + calls
        assert m.conn is d.connections[0] and not m.conn.closed

    @pytest.mark.parametrize("options, db", [({}, ""), ({"falsy_cursor": True}, "d"), ({"fail_connect_at": 1}, "d")],
                             ids=["no-database", "no-cursor", "connect-fails"])
    def test_password_never_shown(self, torvex, driver, capfd, options, db):
        driver(**options)
        m = torvex.MSSQL("h", "u", "Pw-5ecret!", db)
        with pytest.raises(Exception) as excinfo:
            m.ExecQuery(QUERY)
        assert "Pw-5ecret!" not in full_text(excinfo.value)
        assert capfd.readouterr() == ("", "")


def config_tables(**tables):
    """The six configuration SELECTs; each table (columns, rows), by default a one-column empty table."""
    return {sql: tables.get(name, (("id",), [])) for name, sql in zip(TABLES, SELECTS)}


@pytest.fixture
def mssql_calls(torvex):
    """Record how the engine builds its MSSQL instances: a list of (args, kwargs)."""
    calls = []
    base = torvex.MSSQL

    class Recorded(base):
        def __init__(self, *args, **kwargs):
            calls.append((args, kwargs))
            base.__init__(self, *args, **kwargs)

    torvex.MSSQL = Recorded
    return calls


POINTS = (("id", "pointname", "indice"), [(100 + i, f"P{i}", i) for i in range(12)])
PLANT = {
    "conditionlist": (("id", "inputlist", "code"), [(7, "0,1", "x1>x2"), (8, "2", "x1>0")]),
    "pointconfigs": POINTS,
    "scorelist": (("id",), [(1,), (2,), (3,)]),
    "systemweightlist": (("id", "scoreoutput", "unit", "scoreoutput"), [(1, "old", "1", "s0")]),
    "unitweightlist": (("id", "systemlist", "weightlist", "scoreoutput"), [(5, "0", "1", "u0")]),
}
ATTRIBUTES = TABLES + ["inputData", "conditionMap", "outputData", "time"]


class TestConstruction:
    def test_six_queries_in_order_one_connection_each(self, torvex, driver, mssql_calls, capfd):
        d = driver(config_tables(**PLANT))
        torvex.HealthyScoringSystem()
        assert d.log == sum(([d.log[0]] + [("cursor",), ("execute", sql), ("fetchall",), ("close",)]
                             for sql in SELECTS), [])
        assert len(d.connections) == 6 and all(c.closed for c in d.connections)
        assert len(mssql_calls) == 1
        assert capfd.readouterr() == ("", "")

    @pytest.mark.parametrize("drop, user, database", [
        ((), "dbuser", "plantdb"), (("_DB_USER",), "sa", "plantdb"), (("_DB_NAME",), "dbuser", "TORVEX"),
        (("_DB_USER", "_DB_NAME"), "sa", "TORVEX"),
    ])
    def test_connection_settings(self, torvex, settings, driver, mssql_calls, drop, user, database):
        d = driver(config_tables())
        settings._DB_HOST, settings._DB_USER, settings._DB_PWD, settings._DB_NAME = "10.0.0.5", "dbuser", "pw", "plantdb"
        settings._PORT = 1444
        for name in drop:
            delattr(settings, name)
        torvex.HealthyScoringSystem()
        assert mssql_calls == [((), {"host": "10.0.0.5", "user": user, "pwd": "pw", "database": database})]
        assert d.connect_kwargs() == [connect_items("10.0.0.5", user, "pw", database, 1444)] * 6

    def test_settings_read_at_each_construction(self, torvex, settings, driver, mssql_calls):
        driver(config_tables())
        settings._DB_HOST, settings._DB_PWD = "h1", "p1"
        torvex.HealthyScoringSystem()
        settings._DB_HOST, settings._DB_PWD = "h2", "p2"
        torvex.HealthyScoringSystem()
        assert [(kw["host"], kw["pwd"]) for _, kw in mssql_calls] == [("h1", "p1"), ("h2", "p2")]

    def test_configuration_dictionaries(self, torvex, driver):
        driver(config_tables(**PLANT))
        e = torvex.HealthyScoringSystem()
        assert list(e.pointconfigs) == [str(i) for i in range(12)]
        assert list(e.pointconfigs.items())[9:] == [
            ("9", {"pointname": "P9", "indice": 9}), ("10", {"pointname": "P10", "indice": 10}),
            ("11", {"pointname": "P11", "indice": 11})]
        assert e.conditionlist == {"0": {"inputlist": "0,1", "code": "x1>x2"}, "1": {"inputlist": "2", "code": "x1>0"}}
        assert e.scorelist == {"0": {}, "1": {}, "2": {}}
        assert e.subsystemweightlist == {}
        assert list(e.systemweightlist["0"].items()) == [("scoreoutput", "s0"), ("unit", "1")]
        assert e.unitweightlist == {"0": {"systemlist": "0", "weightlist": "1", "scoreoutput": "u0"}}
        assert all(type(getattr(e, name)) is dict for name in TABLES)
        assert e.pointconfigs["0"]["pointname"] == "P0"
        with pytest.raises(KeyError):
            e.pointconfigs[0]

    def test_attributes_after_construction(self, torvex, driver):
        driver(config_tables())
        before = time.time()
        e = torvex.HealthyScoringSystem()
        after = time.time()
        assert list(vars(e)) == ATTRIBUTES
        results = [e.inputData, e.conditionMap, e.outputData]
        assert all(type(r) is dict and r == {} for r in results) and len(set(map(id, results))) == 3
        assert type(e.time) is float and before <= e.time <= after

    def test_time_from_module_time_global(self, torvex, driver):
        driver(config_tables())
        torvex.time = types.SimpleNamespace(time=lambda: 1234.5)
        assert torvex.HealthyScoringSystem().time == 1234.5

    def test_two_engines_independent(self, torvex, driver):
        d = driver(config_tables(**PLANT))
        first, second = torvex.HealthyScoringSystem(), torvex.HealthyScoringSystem()
        assert d.executed() == SELECTS * 2 and len(d.connections) == 12
        for name in ATTRIBUTES[:-1]:
            assert getattr(first, name) == getattr(second, name)
            assert getattr(first, name) is not getattr(second, name)
        first.pointconfigs["0"]["pointname"] = "changed"
        first.inputData["P0"] = 1.0
        assert second.pointconfigs["0"]["pointname"] == "P0" and second.inputData == {}

    @pytest.mark.parametrize("options, tables", [
        ({"fail_execute_at": 4}, config_tables()),
        ({}, {sql: table for sql, table in config_tables().items() if sql != SELECTS[3]}),
    ], ids=["execute-fails", "table-missing"])
    def test_failure_in_fourth_query(self, torvex, driver, options, tables):
        d = driver(tables, **options)
        H = torvex.HealthyScoringSystem
        e = H.__new__(H)
        with pytest.raises(d.OperationalError) as excinfo:
            H.__init__(e)
        assert excinfo.value is d.raised[-1]
        assert vars(e) == {}
        assert d.executed() == SELECTS[:4]
        assert [c.closed for c in d.connections] == [True, True, True, False]

    def test_empty_database_name(self, torvex, settings, driver):
        d = driver(config_tables())
        settings._DB_NAME = ""
        with pytest.raises(NameError) as excinfo:
            torvex.HealthyScoringSystem()
        assert excinfo.value.args == (NO_DATABASE,) and d.log == []

    @pytest.mark.parametrize("options, name", [({}, ""), ({"falsy_cursor": True}, "TORVEX"),
                                               ({"fail_connect_at": 1}, "TORVEX"), ({"fail_execute_at": 2}, "TORVEX")],
                             ids=["no-database", "no-cursor", "connect-fails", "query-fails"])
    def test_password_never_shown(self, torvex, settings, driver, capfd, options, name):
        driver(config_tables(), **options)
        settings._DB_PWD, settings._DB_NAME = "Pw-5ecret!", name
        with pytest.raises(Exception) as excinfo:
            torvex.HealthyScoringSystem()
        assert "Pw-5ecret!" not in full_text(excinfo.value)
        assert capfd.readouterr() == ("", "")
