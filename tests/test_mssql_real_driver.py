"""MSSQL and engine construction through the real pymssql driver, against the SQL Server stand-in."""
import sqlite3

import pymssql
import pytest

from torvex_tools.standins.sqlserver import SqlServerStandin

PASSWORD = "stand-in-secret"

# table -> (create statement, rows)
PLANT = {
    "conditionlist": ("id INTEGER, inputlist TEXT, code TEXT, indice INTEGER, result TEXT, time TEXT",
                      [(10, "0,1", "x1>x2", 0, None, None)]),
    "pointconfigs": ("id INTEGER, pointname TEXT, scale REAL, indice INTEGER",
                     [(100 + i, f"U1:P{i}.PNT", i * 0.5, i) for i in range(12)]),
    "scorelist": ("id INTEGER, firstpoint TEXT, secondpoint TEXT, formula TEXT, scoreoutput TEXT, "
                  "indice INTEGER, result TEXT, time TEXT", []),
    "subsystemweightlist": ("id INTEGER, x TEXT, y INTEGER, x2 TEXT", [(1, "a", None, "b")]),
    "systemweightlist": ("id INTEGER", [(1,), (2,)]),
    "unitweightlist": ("id INTEGER, name TEXT", [(1, "单元一")]),
}


@pytest.fixture
def server(tmp_path):
    db = tmp_path / "plant.sqlite"
    with sqlite3.connect(db) as conn:
        for table, (columns, rows) in PLANT.items():
            conn.execute(f"CREATE TABLE {table} ({columns})")
            if rows:
                marks = ",".join("?" * len(rows[0]))
                conn.executemany(f"INSERT INTO {table} VALUES ({marks})", rows)
    conn.close()
    with SqlServerStandin(db=str(db), password=PASSWORD) as standin:
        standin.db_path = db
        yield standin


@pytest.fixture
def real(torvex, settings, server):
    """The module on the real driver, with settings pointing at the stand-in."""
    torvex.pymssql = pymssql
    settings._DB_HOST = "127.0.0.1"
    settings._PORT = server.port
    settings._DB_USER = "sa"
    settings._DB_PWD = PASSWORD
    settings._DB_NAME = "TORVEX"
    return torvex


def gateway(torvex, password=PASSWORD, database="TORVEX"):
    return torvex.MSSQL(host="127.0.0.1", user="sa", pwd=password, database=database)


def test_exec_query_row_shape_and_types(real):
    ms = gateway(real)
    rows = ms.ExecQuery("SELECT * FROM [TORVEX].[dbo].[pointconfigs]")
    assert rows[0] == {"pointname": "U1:P0.PNT", "scale": 0.0, "indice": 0}
    assert [type(v) for v in rows[3].values()] == [str, float, int]
    assert len(rows) == 12
    # NULL arrives as None; the first column is in no row
    assert ms.ExecQuery("SELECT * FROM [TORVEX].[dbo].[subsystemweightlist]") == [{"x": "a", "y": None, "x2": "b"}]
    assert ms.ExecQuery("SELECT * FROM [TORVEX].[dbo].[systemweightlist]") == [{}, {}]
    assert ms.ExecQuery("SELECT * FROM [TORVEX].[dbo].[scorelist]") == []


def test_connection_is_closed_after_each_operation(real):
    ms = gateway(real)
    ms.ExecQuery("SELECT * FROM [TORVEX].[dbo].[unitweightlist]")
    first = ms.conn
    ms.ExecQuery("SELECT * FROM [TORVEX].[dbo].[unitweightlist]")
    assert ms.conn is not first
    with pytest.raises(pymssql.InterfaceError):
        first.cursor().execute("SELECT * FROM [TORVEX].[dbo].[unitweightlist]")


def test_exec_non_query_commits(real, server):
    gateway(real).ExecNonQuery(
        "UPDATE [TORVEX].[dbo].[conditionlist] SET [result] = N'True', [time] = N'2026-01-01 00:00:00' "
        "WHERE [indice] = 0")
    with sqlite3.connect(server.db_path) as conn:
        assert conn.execute("SELECT result, time FROM conditionlist").fetchall() == [("True", "2026-01-01 00:00:00")]
    conn.close()


def test_exec_query_never_commits(real, server):
    # An UPDATE sent through ExecQuery fails for want of a result set, and is not committed.
    ms = gateway(real)
    with pytest.raises(pymssql.Error):
        ms.ExecQuery("UPDATE [TORVEX].[dbo].[conditionlist] SET [result] = N'x' WHERE [indice] = 0")
    ms.conn.close()
    with sqlite3.connect(server.db_path) as conn:
        assert conn.execute("SELECT result FROM conditionlist").fetchall() == [(None,)]
    conn.close()


@pytest.mark.parametrize("password, database, message", [
    ("wrong", "TORVEX", "18456"),
    (PASSWORD, "OTHER", "4060"),
])
def test_driver_errors_pass_through_unchanged(real, password, database, message):
    ms = gateway(real, password=password, database=database)
    with pytest.raises(pymssql.OperationalError) as excinfo:
        ms.ExecQuery("SELECT * FROM [TORVEX].[dbo].[unitweightlist]")
    assert message in str(excinfo.value)
    assert not hasattr(ms, "conn")
    assert "wrong" not in str(excinfo.value) and PASSWORD not in str(excinfo.value)


def test_missing_table_leaves_the_connection_open(real):
    ms = gateway(real)
    with pytest.raises(pymssql.ProgrammingError, match="208"):
        ms.ExecQuery("SELECT * FROM [TORVEX].[dbo].[missing]")
    ms.conn.cursor().execute("SELECT * FROM [TORVEX].[dbo].[unitweightlist]")  # still open
    ms.conn.close()


def test_construction_reads_the_six_tables(real):
    e = real.HealthyScoringSystem()
    assert list(e.pointconfigs) == [str(i) for i in range(12)]
    assert e.pointconfigs["10"]["pointname"] == "U1:P10.PNT"
    assert e.conditionlist == {"0": {"inputlist": "0,1", "code": "x1>x2", "indice": 0, "result": None, "time": None}}
    assert e.scorelist == {}
    assert e.systemweightlist == {"0": {}, "1": {}}
    assert e.unitweightlist == {"0": {"name": "单元一"}}
    assert (e.inputData, e.conditionMap, e.outputData) == ({}, {}, {})
    other = real.HealthyScoringSystem()
    assert other.pointconfigs == e.pointconfigs and other.pointconfigs is not e.pointconfigs


def test_construction_with_a_wrong_password_fails_with_the_driver_error(real, settings):
    settings._DB_PWD = "not-the-password"
    with pytest.raises(pymssql.OperationalError) as excinfo:
        real.HealthyScoringSystem()
    assert "not-the-password" not in str(excinfo.value)
