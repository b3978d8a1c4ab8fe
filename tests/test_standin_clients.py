"""Everyday SQL Server clients against the SQL Server stand-in: SQLAlchemy, pandas, FreeTDS's tsql, pyodbc."""
import contextlib
import os
import shutil
import sqlite3
import subprocess

import pandas
import pytest

from torvex_tools.standins.sqlserver import SqlServerStandin

PASSWORD = "Plant-3ngineer"
POINTS = [(1, 0, "QX_D2_20DAS05A:LAV10CE101.PNT", "pump inlet"), (2, 1, "B.PNT", "bearing"),
          (3, 2, "C.PNT", None)]
FREETDS_HINT = "install FreeTDS's tools and ODBC driver (Debian: apt-get install freetds-bin tdsodbc unixodbc)"


def _odbc_driver():
    """The name under which the FreeTDS ODBC driver is registered, or None."""
    try:
        import pyodbc  # needs unixODBC's library
    except ImportError:
        return None
    return next((name for name in pyodbc.drivers() if "freetds" in name.lower()), None)


needs_tsql = pytest.mark.skipif(shutil.which("tsql") is None, reason=f"no tsql: {FREETDS_HINT}")
needs_odbc = pytest.mark.skipif(_odbc_driver() is None, reason=f"no FreeTDS ODBC driver: {FREETDS_HINT}")


@pytest.fixture
def db_path(tmp_path):
    path = tmp_path / "plant.sqlite"
    with contextlib.closing(sqlite3.connect(path)) as db:
        db.execute("CREATE TABLE pointconfigs (id INTEGER PRIMARY KEY, indice INTEGER, pointname TEXT, "
                   "description TEXT)")
        db.executemany("INSERT INTO pointconfigs VALUES (?, ?, ?, ?)", POINTS)
        db.commit()
    return path


@pytest.fixture
def server(db_path):
    with SqlServerStandin(db_path, PASSWORD) as standin:
        yield standin


def pymssql_url(server):
    return f"mssql+pymssql://sa:{PASSWORD}@{server.address}:{server.port}/TORVEX"


def pyodbc_url(server):
    return (f"mssql+pyodbc://sa:{PASSWORD}@{server.address}:{server.port}/TORVEX"
            f"?driver={_odbc_driver()}&TDS_Version=7.4")


DIALECTS = [pytest.param(pymssql_url, id="pymssql"), pytest.param(pyodbc_url, id="pyodbc", marks=needs_odbc)]


@pytest.mark.parametrize("url", DIALECTS)
def test_sqlalchemy_connects_reads_and_writes(server, db_path, url):
    import sqlalchemy
    engine = sqlalchemy.create_engine(url(server))
    try:
        with engine.connect() as conn:
            # What the dialect learned on connect, from the start-up queries.
            assert engine.dialect.server_version_info[:2] == (16, 0)
            assert engine.dialect.default_schema_name == "dbo"
            assert conn.get_isolation_level() == "READ COMMITTED"
            rows = conn.execute(sqlalchemy.text("SELECT TOP 2 indice, pointname FROM pointconfigs "
                                                "ORDER BY indice DESC")).fetchall()
            assert [tuple(r) for r in rows] == [(2, "C.PNT"), (1, "B.PNT")]
            assert conn.execute(sqlalchemy.text("SELECT COUNT(*) FROM pointconfigs")).scalar() == 3
        with engine.begin() as conn:
            conn.execute(sqlalchemy.text("UPDATE pointconfigs SET description = N'edited' WHERE indice = 2"))
    finally:
        engine.dispose()
    with contextlib.closing(sqlite3.connect(db_path)) as db:
        assert db.execute("SELECT description FROM pointconfigs WHERE indice = 2").fetchone() == ("edited",)


@pytest.mark.parametrize("url", DIALECTS)
def test_pandas_reads_a_table_through_an_engine(server, url):
    import sqlalchemy
    engine = sqlalchemy.create_engine(url(server))
    try:
        frame = pandas.read_sql("SELECT * FROM [TORVEX].[dbo].[pointconfigs] ORDER BY indice", engine)
        counted = pandas.read_sql(sqlalchemy.text("SELECT COUNT(*) AS n FROM pointconfigs WHERE indice >= :low "
                                                  "AND description IS NOT NULL"), engine, params={"low": 1})
    finally:
        engine.dispose()
    assert list(frame.columns) == ["id", "indice", "pointname", "description"]
    assert frame["pointname"].tolist() == [p[2] for p in POINTS]
    assert counted["n"].tolist() == [1]


@pytest.mark.parametrize("url", DIALECTS)
def test_sqlalchemy_bound_parameters_and_executemany(server, db_path, url):
    import sqlalchemy
    engine = sqlalchemy.create_engine(url(server))
    try:
        with engine.begin() as conn:
            conn.execute(sqlalchemy.text("UPDATE pointconfigs SET description = :d WHERE indice = :i"),
                         [{"d": "first", "i": 0}, {"d": "it's third", "i": 2}])
        with engine.connect() as conn:
            found = conn.execute(sqlalchemy.text("SELECT indice FROM pointconfigs WHERE description = :d"),
                                 {"d": "it's third"}).fetchall()
    finally:
        engine.dispose()
    assert [tuple(r) for r in found] == [(2,)]
    with contextlib.closing(sqlite3.connect(db_path)) as db:
        assert db.execute("SELECT description FROM pointconfigs ORDER BY indice").fetchall() == [
            ("first",), ("bearing",), ("it's third",)]


@needs_tsql
def test_tsql_script_with_top_version_and_count(server):
    script = ("SELECT TOP 2 pointname FROM pointconfigs ORDER BY indice\ngo\n"
              "SELECT @@VERSION\ngo\n"
              "SELECT COUNT(*) FROM pointconfigs\ngo\n"
              "SELECT sqlite_version()\ngo\n")
    # tsql is no Python program: it runs without the sanitizer runtime of a sanitizer test run
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS")}
    done = subprocess.run(["tsql", "-H", server.address, "-p", str(server.port), "-U", "sa", "-P", PASSWORD,
                           "-D", "TORVEX", "-o", "q"], input=script, capture_output=True, text=True, timeout=60,
                          env=env)
    out = done.stdout
    assert "QX_D2_20DAS05A:LAV10CE101.PNT\nB.PNT\n" in out and "C.PNT" not in out
    assert "Microsoft SQL Server 2022" in out
    assert "\n3\n" in out and "COUNT" not in out  # the count's column has no name
    assert "'sqlite_version' is not a recognized built-in function name." in done.stderr


@needs_odbc
def test_pyodbc_with_the_freetds_driver(server):
    import pyodbc
    conn = pyodbc.connect(f"DRIVER={{{_odbc_driver()}}};SERVER={server.address};PORT={server.port};UID=sa;"
                          f"PWD={PASSWORD};DATABASE=TORVEX;TDS_Version=7.4", timeout=10)
    try:
        cursor = conn.cursor()
        rows = cursor.execute("SELECT indice, pointname FROM pointconfigs WHERE indice < 2 ORDER BY indice").fetchall()
        assert [tuple(r) for r in rows] == [(0, POINTS[0][2]), (1, "B.PNT")]
        tables = cursor.execute("SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES").fetchall()
        assert [tuple(r) for r in tables] == [("pointconfigs",)]
        cursor.execute("UPDATE pointconfigs SET description = N'odbc' WHERE indice = 0")
        assert cursor.rowcount == 1
        conn.rollback()
        assert cursor.execute("SELECT description FROM pointconfigs WHERE indice = 0").fetchone()[0] == "pump inlet"
        # Parameters travel as a procedure call (sp_prepexec) and are bound, never spliced in.
        hostile = "x'); DELETE FROM pointconfigs; --" + "y" * 5000
        cursor.execute("UPDATE pointconfigs SET description = ? WHERE indice = ? AND id > ?", hostile, 2, 0.5)
        assert cursor.rowcount == 1
        conn.commit()
        found = cursor.execute("SELECT description, LEN(description) FROM pointconfigs WHERE pointname = ? "
                               "OR indice = ?", "B.PNT", None).fetchall()
        assert [tuple(r) for r in found] == [("bearing", 7)]
        assert cursor.execute("SELECT COUNT(*) FROM pointconfigs WHERE description = ?", hostile).fetchone()[0] == 1
    finally:
        conn.close()
