"""The SQL Server stand-in, driven by the real pymssql and python-tds drivers."""
import contextlib
import logging
import os
import re
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import threading
import time
import types
from pathlib import Path

import hypothesis
import hypothesis.strategies as st
import psutil
import pymssql
import pytds
import pytest

import torvex_tools
from torvex_tools.standins import rpc, sqlserver, tds
from torvex_tools.standins.sqlrewrite import SqlError, translate
from torvex_tools.standins.sqlserver import PASSWORD_ENV, SqlServerStandin

PASSWORD = "Pump-7'station"
PYTHON_DIR = str(Path(torvex_tools.__file__).resolve().parents[1])

COLUMNS = ("indice", "name", "score", "result", "time")
ROWS = [
    (0, "pump A", 1.5, None, None),
    (1, "水泵 ✓", 0.25, "0.5", "2024-01-01 00:00:00"),
    (5, "it's", None, None, None),
]
KINDS = ("int", "text", "float", "text", "text")
MODULE_SELECT = "SELECT * FROM [TORVEX].[dbo].[t]"


def module_update(result, nowtime, indice):
    """The write-back statement as the TORVEX module forms it."""
    def literal(text):
        return "N'" + text.replace("'", "''") + "'"
    return (f"UPDATE [TORVEX].[dbo].[t] SET [result] = {literal(result)}, [time] = {literal(nowtime)} "
            f"WHERE [indice] = {indice}")


# --- fixtures ------------------------------------------------------------------

@pytest.fixture
def db_path(tmp_path):
    path = tmp_path / "plant.sqlite"
    with contextlib.closing(sqlite3.connect(path)) as db:
        db.execute("CREATE TABLE t (indice INTEGER, name TEXT, score REAL, result TEXT, time TEXT)")
        db.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)", ROWS)
        db.execute("CREATE TABLE empty (a INTEGER, b REAL, c TEXT)")
        db.commit()
    return path


@pytest.fixture
def server(db_path):
    with SqlServerStandin(db_path, PASSWORD, lock_timeout=0.5) as standin:
        yield standin


def sqlite_rows(db_path, sql="SELECT * FROM t ORDER BY indice"):
    with contextlib.closing(sqlite3.connect(db_path)) as db:
        return db.execute(sql).fetchall()


class Driver:
    def __init__(self, name, module, connect, type_codes):
        self.name = name
        self.module = module
        self.connect_to = connect
        self.type_codes = type_codes  # kind -> cursor.description type code

    def connect(self, server, user="sa", password=PASSWORD, database="TORVEX", **options):
        return self.connect_to(server, user, password, database, **options)

    def __repr__(self):
        return self.name


def _pymssql(server, user, password, database, **options):
    return pymssql.connect(host=server.address, port=server.port, user=user, password=password,
                           database=database, charset="utf8", login_timeout=10, timeout=10, **options)


def _pytds(server, user, password, database, **options):
    options = {"login_timeout": 10, "timeout": 10, **options}
    return pytds.connect(dsn=server.address, port=server.port, user=user, password=password,
                         database=database, **options)


PYMSSQL = Driver("pymssql", pymssql, _pymssql, {"int": pymssql.NUMBER, "float": pymssql.NUMBER,
                                                 "text": pymssql.STRING})
PYTDS = Driver("pytds", pytds, _pytds, {"int": 56, "float": 62, "text": 231})


@pytest.fixture(params=[PYMSSQL, PYTDS], ids=repr)
def driver(request):
    return request.param


def error_of(exc):
    """(number, message) carried by a driver exception."""
    if isinstance(exc, pytds.Error):
        return exc.number, exc.args[0]
    args = exc.args[0] if isinstance(exc.args[0], tuple) else exc.args
    return args[0], args[1].decode().partition("DB-Lib error message")[0]  # pymssql appends its own lines


def run(conn, sql):
    cur = conn.cursor()
    cur.execute(sql)
    return cur


def wait_for(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.02)
    return condition()


# --- reading -------------------------------------------------------------------

@pytest.mark.parametrize("sql", [
    MODULE_SELECT,
    "SELECT * FROM t",
    "SELECT * FROM [dbo].[t]",
    "select * from [torvex]..[T]",
    "SELECT * FROM TORVEX.dbo.t -- trailing comment",
])
def test_select_gives_table_columns_typed_values_and_nulls(driver, server, sql):
    with contextlib.closing(driver.connect(server)) as conn:
        cur = run(conn, sql)
        rows = cur.fetchall()
        assert [tuple(r) for r in rows] == ROWS
        assert [tuple(type(v) for v in r) for r in rows] == [tuple(type(v) for v in r) for r in ROWS]
        assert [d[0] for d in cur.description] == list(COLUMNS)
        assert [d[1] for d in cur.description] == [driver.type_codes[k] for k in KINDS]


def assert_select(driver, server, sql, names, rows):
    """`sql` answers `rows`, under the column names `names`."""
    with contextlib.closing(driver.connect(server)) as conn:
        cur = run(conn, sql)
        assert [tuple(r) for r in cur.fetchall()] == rows
        assert [d[0] for d in cur.description] == names


@pytest.mark.parametrize("sql, names, rows", [
    ("SELECT [name], score FROM t WHERE indice >= 1 AND score IS NULL", ["name", "score"], [("it's", None)]),
    ("SELECT indice FROM t WHERE name = N'水泵 ✓' OR name LIKE 'pump%' ORDER BY indice DESC",
     ["indice"], [(1,), (0,)]),
    ("SELECT COUNT(*) AS n, MAX(score) AS best FROM [TORVEX].[dbo].[t] WHERE indice IN (0, 1, 2)",
     ["n", "best"], [(2, 1.5)]),
    ("SELECT x.indice FROM t AS x WHERE x.name = 'it''s'", ["indice"], [(5,)]),
    ("SELECT * FROM t WHERE indice = 99", list(COLUMNS), []),
])
def test_select_with_where_order_and_aggregates(driver, server, sql, names, rows):
    assert_select(driver, server, sql, names, rows)


def test_empty_table_takes_column_types_from_declarations(driver, server):
    with contextlib.closing(driver.connect(server)) as conn:
        cur = run(conn, "SELECT * FROM [TORVEX].[dbo].[empty]")
        assert cur.fetchall() == []
        assert [(d[0], d[1]) for d in cur.description] == [
            ("a", driver.type_codes["int"]), ("b", driver.type_codes["float"]), ("c", driver.type_codes["text"])]


def test_long_text_big_integers_and_bytes_round_trip(driver, server, db_path):
    values = [("x" * 5000 + "€", 2**40, b"\x00\xff"), ("😀", -1, b""), ("", 0, None)]
    with contextlib.closing(sqlite3.connect(db_path)) as db:
        db.execute("CREATE TABLE wide (s TEXT, n INTEGER, b BLOB)")
        db.executemany("INSERT INTO wide VALUES (?, ?, ?)", values)
        db.commit()
    with contextlib.closing(driver.connect(server)) as conn:
        assert [tuple(r) for r in run(conn, "SELECT * FROM wide").fetchall()] == values


_CELLS = st.fixed_dictionaries({
    "n": st.none() | st.integers(-2**63, 2**63 - 1),
    "f": st.none() | st.floats(allow_nan=False, allow_infinity=False) | st.integers(-2**31, 2**31 - 1),
    "s": st.none() | st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\0"), max_size=6),
    "b": st.none() | st.binary(max_size=6),
    "m": st.none() | st.integers(-5, 5) | st.text("ab", max_size=2),
})


def test_any_rows_round_trip_with_the_types_picked_from_their_values(driver, server, db_path):
    with contextlib.closing(sqlite3.connect(db_path)) as db:
        db.execute("CREATE TABLE mixed (n INTEGER, f REAL, s TEXT, b BLOB, m)")
        db.commit()
    with contextlib.closing(driver.connect(server)) as conn, contextlib.closing(sqlite3.connect(db_path)) as db:
        @hypothesis.settings(max_examples=40, deadline=None)
        @hypothesis.given(st.lists(_CELLS, max_size=5))
        def round_trip(cells):
            rows = [(c["n"], c["f"], c["s"], c["b"], c["m"]) for c in cells]
            db.execute("DELETE FROM mixed")
            db.executemany("INSERT INTO mixed VALUES (?, ?, ?, ?, ?)", rows)
            db.commit()
            mixed = any(isinstance(r[4], str) for r in rows)  # then the column is text, numbers as written
            f_float = any(isinstance(r[1], float) for r in rows)
            expected = [(n, None if f is None else float(f) if f_float else f, s, b,
                         str(m) if mixed and m is not None else m) for n, f, s, b, m in rows]
            got = [tuple(r) for r in run(conn, "SELECT * FROM mixed").fetchall()]
            conn.commit()
            assert [tuple(float(v) if i == 1 and v is not None else v for i, v in enumerate(r)) for r in got] == \
                [tuple(float(v) if i == 1 and v is not None else v for i, v in enumerate(r)) for r in expected]
        round_trip()


# --- writing and transactions ------------------------------------------------

def test_update_counts_rows_and_commit_makes_it_durable(driver, server, db_path):
    with contextlib.closing(driver.connect(server)) as conn:
        assert run(conn, module_update("0.625", "2024-05-06 07:08:09", 5)).rowcount == 1
        assert run(conn, module_update("1.0", "2024-05-06 07:08:09", 99)).rowcount == 0
        assert run(conn, "UPDATE t SET score = score * 2 WHERE score IS NOT NULL").rowcount == 2
        conn.commit()
    assert sqlite_rows(db_path) == [
        (0, "pump A", 3.0, None, None),
        (1, "水泵 ✓", 0.5, "0.5", "2024-01-01 00:00:00"),
        (5, "it's", None, "0.625", "2024-05-06 07:08:09"),
    ]


def test_rollback_discards_and_a_new_transaction_follows(driver, server, db_path):
    with contextlib.closing(driver.connect(server)) as conn:
        run(conn, module_update("True", "2024-05-06 07:08:09", 0))
        conn.rollback()
        assert tuple(run(conn, "SELECT result FROM t WHERE indice = 0").fetchall()[0]) == (None,)
        assert sqlite_rows(db_path) == ROWS
        run(conn, module_update("False", "2024-05-06 07:08:09", 0))
        conn.commit()
    assert sqlite_rows(db_path, "SELECT result FROM t WHERE indice = 0") == [("False",)]


def test_uncommitted_rows_are_invisible_to_other_connections(driver, server, db_path):
    with contextlib.closing(driver.connect(server)) as writer, \
            contextlib.closing(driver.connect(server)) as reader:
        def seen():
            return run(reader, "SELECT result FROM t WHERE indice = 5").fetchall()[0][0]
        assert seen() is None
        run(writer, module_update("x", "2024-05-06 07:08:09", 5))
        run(writer, "INSERT INTO t (indice) VALUES (6)")
        assert seen() is None
        assert run(reader, "SELECT COUNT(*) FROM t").fetchall()[0][0] == 3
        assert sqlite_rows(db_path) == ROWS
        writer.commit()
        assert seen() == "x"  # committed rows show up within the reader's open transaction
        assert run(reader, "SELECT COUNT(*) FROM t").fetchall()[0][0] == 4


def test_disconnect_without_commit_rolls_back_and_releases_the_lock(driver, server, db_path):
    conn = driver.connect(server)
    run(conn, module_update("lost", "2024-05-06 07:08:09", 5))
    conn.close()
    assert wait_for(lambda: sqlite_rows(db_path) == ROWS)
    with contextlib.closing(driver.connect(server)) as conn:
        run(conn, module_update("kept", "2024-05-06 07:08:09", 5))
        conn.commit()
    assert sqlite_rows(db_path, "SELECT result FROM t WHERE indice = 5") == [("kept",)]


def test_second_writer_waits_for_the_lock_then_gets_an_error(driver, server, db_path):
    with contextlib.closing(driver.connect(server)) as first, \
            contextlib.closing(driver.connect(server)) as second:
        run(first, module_update("first", "2024-05-06 07:08:09", 5))
        with pytest.raises(driver.module.OperationalError) as caught:
            run(second, module_update("second", "2024-05-06 07:08:09", 0))
        assert error_of(caught.value) == (1222, "Lock request time out period exceeded.")
        first.commit()
        run(second, module_update("second", "2024-05-06 07:08:09", 0))
        second.commit()
    assert sqlite_rows(db_path, "SELECT result FROM t WHERE indice IN (0, 5) ORDER BY indice") == [
        ("second",), ("first",)]


def test_create_insert_delete_and_drop(driver, server, db_path):
    with contextlib.closing(driver.connect(server)) as conn:
        run(conn, "CREATE TABLE [TORVEX].[dbo].[extra] ([id] INT NOT NULL PRIMARY KEY, [label] NVARCHAR(50) NULL,"
                  " [w] FLOAT)")
        assert run(conn, "INSERT INTO extra (id, label, w) VALUES (1, N'a', 0.5), (2, NULL, -1)").rowcount == 2
        assert run(conn, "INSERT [dbo].[extra] VALUES (3, 'c', 2)").rowcount == 1
        with pytest.raises(driver.module.IntegrityError):
            run(conn, "INSERT INTO extra VALUES (1, 'again', 0)")
        assert run(conn, "DELETE FROM extra WHERE id = 1").rowcount == 1
        assert [tuple(r) for r in run(conn, "SELECT * FROM extra").fetchall()] == [(2, None, -1.0), (3, "c", 2.0)]
        conn.commit()
        run(conn, "DROP TABLE extra")
        conn.rollback()
    assert sqlite_rows(db_path, "SELECT * FROM extra") == [(2, None, -1.0), (3, "c", 2.0)]


@pytest.mark.parametrize("text", ["it's", "'; DROP TABLE t; --", "N'' + '", "] ; DELETE FROM t --", "a\\'b\""])
def test_literals_reach_the_table_as_data(driver, server, db_path, text):
    with contextlib.closing(driver.connect(server)) as conn:
        assert run(conn, module_update(text, text, 5)).rowcount == 1
        conn.commit()
    assert sqlite_rows(db_path, "SELECT result, time FROM t WHERE indice = 5") == [(text, text)]
    assert len(sqlite_rows(db_path)) == 3


def test_pymssql_client_side_parameters_are_literals(server, db_path):
    text = "x'); DELETE FROM t; --"
    with contextlib.closing(PYMSSQL.connect(server)) as conn:
        conn.cursor().execute("UPDATE [TORVEX].[dbo].[t] SET [result] = %s WHERE [indice] = %d", (text, 5))
        conn.commit()
    assert sqlite_rows(db_path, "SELECT result FROM t WHERE indice = 5") == [(text,)]


# --- errors ----------------------------------------------------------------------

@pytest.mark.parametrize("sql, number, message", [
    ("SELECT * FROM x", 208, "Invalid object name 'x'."),
    ("SELECT * FROM [TORVEX].[dbo].[missing]", 208, "Invalid object name 'TORVEX.dbo.missing'."),
    ("UPDATE [OTHER].[dbo].[t] SET result = N'1'", 208, "Invalid object name 'OTHER.dbo.t'."),
    ("SELECT * FROM [TORVEX].[sys].[t]", 208, "Invalid object name 'TORVEX.sys.t'."),
    ("SELECT * FROM sqlite_master", 208, "Invalid object name 'sqlite_master'."),
    ("SELEKT * FROM t", 102, "Incorrect syntax near '*'."),
    ("SELECT * FROM t; EXEC xp_cmdshell 'dir'", 2812, "Could not find stored procedure 'xp_cmdshell'."),
    ("sp_configure 'show advanced options', 1", 2812, "Could not find stored procedure 'sp_configure'."),
    ("SELECT TOP 10 PERCENT * FROM t", 40517,
     "Keyword or statement option 'PERCENT' is not supported in this version of SQL Server."),
    ("SELECT * FROM t JOIN t AS u ON 1 = 1", 40517,
     "Keyword or statement option 'JOIN' is not supported in this version of SQL Server."),
    ("SELECT 1 UNION SELECT 2", 40517,
     "Keyword or statement option 'UNION' is not supported in this version of SQL Server."),
    ("DROP DATABASE TORVEX", 156, "Incorrect syntax near the keyword 'DATABASE'."),
    ("UPDATE t SET result = N'unterminated", 102, "Incorrect syntax near ''unterminated'."),
    ("UPDATE t SET (result, name) = (N'1', N'2')", 102, "Incorrect syntax near '('."),
    ("SELECT * FROM t WHERE indice = @id", 137, 'Must declare the scalar variable "@id".'),
    ("SET XACT_ABORT ON", 102, "Incorrect syntax near 'XACT_ABORT'."),
    ("SELECT nosuch FROM t", 207, "Invalid column name 'nosuch'."),
    # Only the functions on the list are served, whatever SQLite has.
    ("SELECT printf('%.*c', 200000000, 'x')", 195, "'printf' is not a recognized built-in function name."),
    ("SELECT sqlite_version()", 195, "'sqlite_version' is not a recognized built-in function name."),
    ("SELECT [load_extension]('x')", 195, "'load_extension' is not a recognized built-in function name."),
    ("SELECT name FROM t WHERE zeroblob(1000000000) IS NULL", 195,
     "'zeroblob' is not a recognized built-in function name."),
    ("SELECT ABS(1, 2)", 174, "The ABS function was given the wrong number of arguments."),
    ("SELECT 1 /* open /* nested */ still open", 113, "Missing end comment mark '*/'."),
])
def test_unserved_statements_raise_driver_errors(driver, server, sql, number, message):
    with contextlib.closing(driver.connect(server)) as conn:
        with pytest.raises(driver.module.DatabaseError) as caught:
            run(conn, sql).fetchall()
        assert error_of(caught.value) == (number, message)
        assert run(conn, "SELECT COUNT(*) FROM t").fetchall()[0][0] == 3  # the connection still serves


def test_batch_with_a_syntax_error_runs_nothing(driver, server, db_path):
    with contextlib.closing(driver.connect(server)) as conn:
        with pytest.raises(driver.module.ProgrammingError):
            run(conn, "UPDATE t SET result = N'z'; SELEKT 1")
        conn.commit()
    assert sqlite_rows(db_path) == ROWS


def test_commit_and_rollback_without_transaction_are_errors(server):
    with contextlib.closing(PYMSSQL.connect(server, autocommit=True)) as conn:
        for verb, number in (("COMMIT TRAN", 3902), ("ROLLBACK TRANSACTION", 3903)):
            with pytest.raises(pymssql.OperationalError) as caught:
                run(conn, verb)
            assert error_of(caught.value)[0] == number
        run(conn, "IF @@TRANCOUNT > 0 COMMIT TRAN")  # no transaction: nothing to do
        run(conn, "BEGIN TRAN; UPDATE t SET result = N'a' WHERE indice = 0; ROLLBACK")


@pytest.mark.parametrize("sql, expected_sql, params", [
    ("UPDATE [TORVEX].[dbo].[t] SET [result] = N'a''b', [time] = '' WHERE [indice] = 5",
     "UPDATE `t` SET `result` = ? , `time` = ? WHERE `indice` = 5", ["a'b", ""]),
    ('SELECT [we`ird], "q""x" FROM [t`x]', "SELECT `we``ird` AS `we``ird` , `q\"x` AS `q\"x` FROM `t``x`", []),
    ("SELECT * FROM t WHERE name = 'a;b' -- ; DROP TABLE t", "SELECT * FROM `t` WHERE `name` = ?", ["a;b"]),
    ("INSERT t VALUES (0x00ff, 1.5e3, -2)", "INSERT INTO `t` VALUES ( ? , 1.5e3 , - 2 )", [b"\x00\xff"]),
])
def test_translation_binds_literals_and_requotes_names(sql, expected_sql, params):
    (query,) = translate(sql, "TORVEX")
    assert (query.sql, query.params) == (expected_sql, params)


@pytest.mark.parametrize("sql", ["SELECT 'a' 'b", "SELECT [a", "SELECT a FROM t WHERE (a = 1", "SELECT 0x1"])
def test_translation_refuses_unbalanced_text(sql):
    with pytest.raises(SqlError) as caught:
        translate(sql, "TORVEX")
    assert caught.value.number == 102


# --- logins ----------------------------------------------------------------------

@pytest.mark.parametrize("login, numbers, message", [
    ({"password": "wrong"}, {"pymssql": 18456, "pytds": 18456}, "Login failed for user 'sa'."),
    ({"password": PASSWORD + "x"}, {"pymssql": 18456, "pytds": 18456}, "Login failed for user 'sa'."),
    ({"user": "operator"}, {"pymssql": 18456, "pytds": 18456}, "Login failed for user 'operator'."),
    # pytds reports the last message (18456) and keeps the text of both.
    ({"database": "OTHER"}, {"pymssql": 4060, "pytds": 18456},
     'Cannot open database "OTHER" requested by the login. The login failed.'),
], ids=["password", "password-prefix", "user", "database"])
def test_wrong_login_is_refused_and_others_still_served(driver, server, login, numbers, message):
    with pytest.raises(driver.module.OperationalError) as caught:
        driver.connect(server, **login)
    number, text = error_of(caught.value)
    assert number == numbers[driver.name]
    assert text.startswith(message)
    with contextlib.closing(driver.connect(server, database="torvex")) as conn:
        assert run(conn, "SELECT COUNT(*) FROM t").fetchall()[0][0] == 3


@pytest.mark.parametrize("driver, version", [
    (PYMSSQL, "7.1"), (PYMSSQL, "7.2"), (PYMSSQL, "7.3"), (PYMSSQL, "7.4"),
    (PYTDS, pytds.tds_base.TDS71), (PYTDS, pytds.tds_base.TDS72), (PYTDS, pytds.tds_base.TDS73),
    (PYTDS, pytds.tds_base.TDS74),
], ids=lambda v: v if isinstance(v, str) else hex(v) if isinstance(v, int) else repr(v))
def test_each_tds_version_reads_writes_and_commits(server, db_path, driver, version):
    with contextlib.closing(driver.connect(server, tds_version=version)) as conn:
        assert [tuple(r) for r in run(conn, MODULE_SELECT).fetchall()] == ROWS
        assert run(conn, module_update("ok", "2024-05-06 07:08:09", 5)).rowcount == 1
        conn.commit()
        run(conn, module_update("undone", "2024-05-06 07:08:09", 5))
        conn.rollback()
    assert sqlite_rows(db_path, "SELECT result FROM t WHERE indice = 5") == [("ok",)]


# --- robustness ------------------------------------------------------------------

PRELOGIN = bytes.fromhex("1201002f00000000" "000015000601001b000102001c000103001d0000ff" "090000000000" "00" "00")


def _packet(ptype, payload, status=1, length=None):
    return struct.pack(">BBHHBB", ptype, status, length or len(payload) + 8, 0, 1, 0) + payload


BAD_CLIENTS = {
    "http request": (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", True),
    "tls hello": (bytes.fromhex("160301020001000001fc0303") + bytes(40), True),
    "short packet length": (_packet(0x12, b"", length=4), True),
    "batch before login": (_packet(0x01, "SELECT 1".encode("utf-16-le")), True),
    "broken prelogin": (_packet(0x12, b"\x00\x00\x99\x00\x06\xff"), True),
    "prelogin then garbage login": (PRELOGIN + _packet(0x10, bytes(40)), True),
    "drops mid-packet": (_packet(0x12, bytes(50))[:20], False),
    "drops mid-login": (PRELOGIN + _packet(0x10, bytes(200))[:100], False),
    # Before login a message may hold a few kilobytes, not the 16 MiB of a request.
    "oversized prelogin": (_packet(0x12, bytes(4000), status=0) * 3, True),
    "oversized login": (PRELOGIN + _packet(0x10, bytes(4000), status=0) * 3, True),
}


@pytest.mark.parametrize("name", BAD_CLIENTS)
def test_bad_client_affects_only_its_own_connection(server, db_path, name):
    data, server_closes = BAD_CLIENTS[name]
    with contextlib.closing(PYMSSQL.connect(server)) as good:
        run(good, module_update("before", "2024-05-06 07:08:09", 5))
        with socket.create_connection((server.address, server.port), timeout=10) as bad:
            bad.sendall(data)
            if server_closes:
                received = b""
                while chunk := bad.recv(4096):
                    received += chunk
                assert received[:1] in (b"", b"\x04")  # at most a PRELOGIN reply, then closed
        run(good, module_update("after", "2024-05-06 07:08:09", 5))
        good.commit()
    assert sqlite_rows(db_path, "SELECT result FROM t WHERE indice = 5") == [("after",)]
    assert wait_for(lambda: server.active_connections == 0)


def test_attention_is_acknowledged(driver, server):
    with contextlib.closing(driver.connect(server)) as conn:
        cur = run(conn, "SELECT * FROM t")
        cur.fetchone()  # rows left unread: the next execute cancels with an ATTENTION
        assert [tuple(r) for r in run(conn, "SELECT COUNT(*) FROM t").fetchall()] == [(3,)]


def test_stop_closes_client_connections_and_ends_threads(db_path):
    baseline = threading.active_count()
    standin = SqlServerStandin(db_path, PASSWORD).start()
    conn = PYMSSQL.connect(standin)
    run(conn, module_update("open", "2024-05-06 07:08:09", 5))
    standin.stop()
    assert threading.active_count() == baseline
    with pytest.raises(pymssql.Error):
        run(conn, "SELECT 1")
    conn.close()
    assert sqlite_rows(db_path) == ROWS
    with pytest.raises(OSError):
        socket.create_connection((standin.address, standin.port), timeout=5).close()


def test_logins_and_failures_are_logged_never_the_password_nor_every_statement(db_path, caplog):
    caplog.set_level(logging.DEBUG, logger=sqlserver.__name__)
    with SqlServerStandin(db_path, PASSWORD) as standin:
        with contextlib.closing(PYTDS.connect(standin)) as conn:
            run(conn, "SELECT * FROM t").fetchall()
            with pytest.raises(pytds.ProgrammingError):
                run(conn, "SELECT * FROM nowhere")
        with pytest.raises(pymssql.OperationalError):
            PYMSSQL.connect(standin, password=PASSWORD[::-1])
    records = [(r.levelno, r.getMessage()) for r in caplog.records]
    text = "\n".join(message for _, message in records)
    assert PASSWORD not in text and PASSWORD[::-1] not in text

    def level_of(pattern):
        return [level for level, message in records if re.search(pattern, message)]
    assert level_of(r"from 127\.0\.0\.1:\d+: login 'sa' to 'TORVEX' accepted") == [logging.INFO]
    assert level_of(r"login 'sa' to 'TORVEX' refused \(wrong user name or password\)") == [logging.INFO]
    assert level_of(r"SELECT \* FROM nowhere -> error 208") == [logging.INFO]
    assert level_of(r"SELECT \* FROM t -> 3 row\(s\)") == [logging.DEBUG]  # shown only when verbose


# --- the command ---------------------------------------------------------------

# The module's own entry point: the same add_arguments and main that `torvex standin sqlserver` calls.
COMMAND = [sys.executable, "-m", "torvex_tools.standins.sqlserver"]


@contextlib.contextmanager
def command_server(db_path, tmp_path, *extra, env=None):
    log_path = tmp_path / "standin.log"
    # The stand-in is plain Python: it runs without the sanitizer runtime of a sanitizer
    # test run, whose allocator quarantine would hide its real memory use.
    inherited = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS")}
    environment = {**inherited, "PYTHONPATH": PYTHON_DIR, PASSWORD_ENV: PASSWORD, **(env or {})}
    with open(log_path, "w") as log:
        proc = subprocess.Popen([*COMMAND, "--db", str(db_path), "--port", "0", *extra], stderr=log, env=environment)
    try:
        found = []

        def listening():
            found[:] = re.findall(r"on 127\.0\.0\.1:(\d+)", log_path.read_text())
            return found or proc.poll() is not None
        assert wait_for(listening) and found, log_path.read_text()
        yield proc, types.SimpleNamespace(address="127.0.0.1", port=int(found[0])), log_path
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()


def test_thousands_of_cycles_leave_no_growth_in_the_server(db_path, tmp_path):
    with command_server(db_path, tmp_path) as (proc, server, _):
        watched = psutil.Process(proc.pid)

        def cycle(i):
            conn = PYMSSQL.connect(server)
            conn.cursor().execute(module_update(str(i), "2024-05-06 07:08:09", 5))
            conn.commit()
            conn.close()

        for i in range(20):
            cycle(i)
        # Idle workers end after a short wait; then only the main and accept threads remain.
        assert wait_for(lambda: watched.num_threads() == 2)
        fds, memory = watched.num_fds(), watched.memory_info().rss
        for i in range(2000):
            cycle(i)
        assert wait_for(lambda: watched.num_threads() == 2)
        assert watched.num_fds() == fds
        assert watched.memory_info().rss - memory < 4 * 1024 * 1024
    assert sqlite_rows(db_path, "SELECT result FROM t WHERE indice = 5") == [("1999",)]


@pytest.mark.parametrize("signum, verbose", [(signal.SIGINT, False), (signal.SIGTERM, True)],
                         ids=["SIGINT", "SIGTERM-verbose"])
def test_command_serves_logs_and_stops_on_signal(db_path, tmp_path, signum, verbose):
    password_file = tmp_path / "password"
    password_file.write_text(PASSWORD + "\n")
    with command_server(db_path, tmp_path, "--password-file", str(password_file), *(["--verbose"] * verbose),
                        env={PASSWORD_ENV: "not-this-one"}) as (proc, server, log_path):
        with contextlib.closing(PYMSSQL.connect(server)) as conn:
            run(conn, module_update("0.5", "2024-05-06 07:08:09", 5))
            conn.commit()
        proc.send_signal(signum)
        assert proc.wait(timeout=10) == 0
    log = log_path.read_text()
    assert PASSWORD not in log
    assert "(login time 30 s, at most 100 sessions)" in log
    assert re.search(r"connection 1 from 127\.0\.0\.1:\d+: login 'sa' to 'TORVEX' accepted", log)
    logged_statement = "UPDATE [TORVEX].[dbo].[t] SET [result] = N'0.5'" in log and "-> 1 row(s) affected" in log
    assert logged_statement == verbose
    assert log.rstrip().endswith("stopped")


@pytest.mark.parametrize("args, message", [
    ([], "no password: set TORVEX_STANDIN_PASSWORD or give --password-file FILE"),
    (["--password-file", "/nonexistent/pw"], "cannot read the password file"),
    (["--password", PASSWORD], "unrecognized arguments"),
])
def test_command_refuses_to_start_without_a_password(db_path, args, message):
    environment = {k: v for k, v in os.environ.items() if k != PASSWORD_ENV}
    environment["PYTHONPATH"] = PYTHON_DIR
    done = subprocess.run([*COMMAND, "--db", str(db_path), "--port", "0", *args], env=environment,
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 2
    assert message in done.stderr


# --- what everyday clients send ------------------------------------------------

@pytest.mark.parametrize("sql, names, rows", [
    ("SELECT TOP 2 indice FROM t ORDER BY indice DESC", ["indice"], [(5,), (1,)]),
    ("SELECT TOP (1) * FROM [dbo].[t] ORDER BY indice", list(COLUMNS), [ROWS[0]]),
    # SQL Server leaves computed columns unnamed; a column keeps its name as written.
    ("SELECT COUNT(*), MIN(Indice), MAX(score) AS best FROM t", ["", "", "best"], [(3, 0, 1.5)]),
    ("SELECT INDICE FROM t WHERE indice = 0", ["INDICE"], [(0,)]),
    ("SELECT n = COUNT(*) FROM t WHERE score IS NOT NULL", ["n"], [(2,)]),
    ("SELECT name AS label, indice i, [time] 'when' FROM t WHERE indice BETWEEN 1 AND 5 ORDER BY i",
     ["label", "i", "when"], [("水泵 ✓", 1, "2024-01-01 00:00:00"), ("it's", 5, None)]),
    ("SELECT result, COUNT(*) AS n FROM t GROUP BY result HAVING COUNT(*) > 1", ["result", "n"], [(None, 2)]),
    ("SELECT UPPER(name), LEN(name), ABS(-2), ROUND(score, 0) FROM t WHERE indice = 0", ["", "", "", ""],
     [("PUMP A", 6, 2, 2.0)]),
    ("SELECT ISNULL(result, N'none') AS r, COALESCE(score, 0) AS s FROM t WHERE indice = 5", ["r", "s"],
     [("none", 0)]),
    ("SELECT CASE WHEN score > 1 THEN 'high' ELSE 'low' END AS band FROM t ORDER BY indice", ["band"],
     [("high",), ("low",), ("low",)]),
    ("SELECT CAST(indice AS NVARCHAR(10)) AS s, CAST('7' AS INT) AS n FROM t WHERE indice = 1", ["s", "n"],
     [("1", 7)]),
    ("SELECT x.* FROM t x WHERE x.indice = 0", list(COLUMNS), [ROWS[0]]),
    ("SELECT DB_NAME(), SCHEMA_NAME(), SERVERPROPERTY('ProductVersion'), SERVERPROPERTY('NoSuchProperty')",
     ["", "", "", ""], [("TORVEX", "dbo", "16.0.2000.0", None)]),
    ("SELECT TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM INFORMATION_SCHEMA.TABLES "
     "ORDER BY TABLE_NAME", ["TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "TABLE_TYPE"],
     [("TORVEX", "dbo", "empty", "BASE TABLE"), ("TORVEX", "dbo", "t", "BASE TABLE")]),
    ("SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE FROM [TORVEX].[INFORMATION_SCHEMA].[COLUMNS] "
     "WHERE TABLE_NAME = N'empty' ORDER BY ORDINAL_POSITION", ["COLUMN_NAME", "DATA_TYPE", "IS_NULLABLE"],
     [("a", "int", "YES"), ("b", "float", "YES"), ("c", "nvarchar", "YES")]),
    ("/* outer /* inner */ SELECT 1 --*/ SELECT 2", [""], [(2,)]),
])
def test_select_forms_of_everyday_clients(driver, server, sql, names, rows):
    assert_select(driver, server, sql, names, rows)


def test_version_and_session_variables(driver, server):
    with contextlib.closing(driver.connect(server)) as conn:
        version, spid = run(conn, "SELECT @@VERSION, @@SPID").fetchall()[0]
        assert re.match(r"Microsoft SQL Server \d+ .* - 16\.0\.\d+\.\d+ ", version)
        assert [tuple(r) for r in run(conn, "SELECT session_id, transaction_isolation_level FROM "
                                            "sys.dm_exec_sessions WHERE session_id = @@SPID").fetchall()] == [(spid, 2)]


def test_nested_block_comment_hides_everything_in_it(driver, server, db_path):
    with contextlib.closing(driver.connect(server)) as conn:
        run(conn, "/* outer /* inner */ DROP TABLE t --*/")
        run(conn, "/* a /* b /* c */ */ DELETE FROM t */ UPDATE t SET result = N'/* not a comment */' "
                  "WHERE indice = 0")
        conn.commit()
    assert sqlite_rows(db_path, "SELECT indice, result FROM t ORDER BY indice") == [
        (0, "/* not a comment */"), (1, "0.5"), (5, None)]


def test_translation_of_unnamed_columns_and_limits():
    (query,) = translate("SELECT TOP 3 COUNT(*), name FROM t WHERE score > N'1' GROUP BY name ORDER BY name",
                         "TORVEX")
    assert query.sql == ("SELECT COUNT ( * ) AS `` , `name` AS `name` FROM `t` WHERE `score` > ? GROUP BY `name` "
                         "ORDER BY `name` LIMIT 3")
    assert query.params == ["1"]


# --- batches, transactions and several clients ---------------------------------

def test_a_batch_of_updates_is_one_transaction(driver, server, db_path):
    batch = "\n".join(module_update(f"r{i}", "2024-05-06 07:08:09", i) for i in (0, 1, 5))
    with contextlib.closing(driver.connect(server)) as writer, \
            contextlib.closing(driver.connect(server)) as reader:
        assert run(writer, batch).rowcount in (1, 3)  # drivers report the last or the total count
        assert [tuple(r) for r in run(reader, "SELECT COUNT(*) FROM t WHERE result LIKE 'r%'").fetchall()] == [(0,)]
        writer.rollback()
        assert sqlite_rows(db_path) == ROWS
        run(writer, batch)
        writer.commit()
    assert sqlite_rows(db_path, "SELECT result FROM t ORDER BY indice") == [("r0",), ("r1",), ("r5",)]


def test_a_failing_statement_ends_the_batch_and_rollback_undoes_the_rest(driver, server, db_path):
    batch = ";".join([module_update("a", "t", 0), "UPDATE [TORVEX].[dbo].[missing] SET x = 1",
                      module_update("b", "t", 1)])
    with contextlib.closing(driver.connect(server)) as conn:
        with pytest.raises(driver.module.DatabaseError) as caught:
            cur = run(conn, batch)
            while cur.nextset():  # pytds reports an error of a later statement when its result is read
                pass
        assert error_of(caught.value)[0] == 208
        conn.rollback()
        conn.commit()
    assert sqlite_rows(db_path) == ROWS


def test_several_clients_writing_batches_at_once(db_path):
    clients, rounds = 4, 8
    with contextlib.closing(sqlite3.connect(db_path)) as db:
        db.execute("CREATE TABLE w (client INTEGER, slot INTEGER, value TEXT)")
        db.executemany("INSERT INTO w VALUES (?, ?, NULL)", [(c, s) for c in range(clients) for s in range(3)])
        db.commit()
    errors = []

    def client(number):
        try:
            with contextlib.closing(PYMSSQL.connect(standin)) as conn:
                for r in range(rounds):
                    run(conn, "\n".join(f"UPDATE w SET value = N'{number}.{r}' WHERE client = {number} AND slot = {s}"
                                        for s in range(3)))
                    conn.commit()
        except Exception as exc:  # reported below, in the test's thread
            errors.append(exc)

    with SqlServerStandin(db_path, PASSWORD, lock_timeout=10) as standin:
        threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert sqlite_rows(db_path, "SELECT client, slot, value FROM w ORDER BY client, slot") == [
        (c, s, f"{c}.{rounds - 1}") for c in range(clients) for s in range(3)]


# --- limits: login time, session cap, keepalive, pre-login size ------------------

LOGIN_TIMEOUT = 1.0


def _open_db_files(db_path):
    return sum(1 for f in psutil.Process().open_files() if f.path.startswith(str(db_path)))


def _closed_by_server(sock, trickle=b"", within=10.0):
    """Send `trickle` a byte at a time (0.2 s apart) until the server closes; True if it did in time."""
    deadline = time.monotonic() + within
    pending = bytearray(trickle)
    while time.monotonic() < deadline:
        try:
            if pending:
                sock.sendall(bytes(pending[:1]))
                del pending[:1]
            sock.settimeout(0.2)
            if sock.recv(4096) == b"":
                return True
        except socket.timeout:
            continue
        except OSError:  # reset by the server
            return True
    return False


SLOW_CLIENTS = {
    "silent": lambda sock: b"",
    "partial packet": lambda sock: sock.sendall(PRELOGIN[:20]) or b"",
    "prelogin then silent": lambda sock: sock.sendall(PRELOGIN) or b"",
    "trickling": lambda sock: PRELOGIN * 4,
}


@pytest.mark.parametrize("behaviour", SLOW_CLIENTS)
def test_slow_clients_are_dropped_within_the_login_time(db_path, behaviour):
    with SqlServerStandin(db_path, PASSWORD, login_timeout=LOGIN_TIMEOUT, max_sessions=3) as standin:
        files = _open_db_files(db_path)
        slow = [socket.create_connection((standin.address, standin.port), timeout=5) for _ in range(2)]
        try:
            began = time.monotonic()
            trickles = [SLOW_CLIENTS[behaviour](sock) for sock in slow]
            assert wait_for(lambda: standin.active_connections == 2)
            assert _open_db_files(db_path) == files  # no SQLite for a client that has not logged in
            with contextlib.closing(PYMSSQL.connect(standin)) as good:  # the third of three sessions
                assert run(good, "SELECT COUNT(*) FROM t").fetchall()[0][0] == 3
            assert all(_closed_by_server(sock, trickle) for sock, trickle in zip(slow, trickles))
            assert time.monotonic() - began < LOGIN_TIMEOUT + 5
        finally:
            for sock in slow:
                sock.close()
        assert wait_for(lambda: standin.active_connections == 0)
        with contextlib.closing(PYTDS.connect(standin)) as good:
            assert run(good, "SELECT COUNT(*) FROM t").fetchall()[0][0] == 3


def test_session_cap_refuses_the_next_login_with_an_error(db_path):
    with SqlServerStandin(db_path, PASSWORD, max_sessions=2) as standin:
        first, second = PYMSSQL.connect(standin), PYTDS.connect(standin)
        try:
            with pytest.raises(pymssql.OperationalError) as caught:
                PYMSSQL.connect(standin)
            number, text = error_of(caught.value)
            assert number == 17809
            assert "maximum number of '2' user connections has already been reached" in text
            # pytds retries a refusal like this one until its login time-out, then says why.
            with pytest.raises((TimeoutError, pytds.OperationalError)) as caught:
                PYTDS.connect(standin, login_timeout=1)
            refusal = caught.value if isinstance(caught.value, pytds.OperationalError) else caught.value.__cause__
            assert "maximum number of '2' user connections has already been reached" in str(refusal)
            assert run(second, "SELECT COUNT(*) FROM t").fetchall()[0][0] == 3
        finally:
            first.close()
        assert wait_for(lambda: standin.active_connections == 1)
        with contextlib.closing(PYMSSQL.connect(standin)) as conn:
            assert run(conn, "SELECT COUNT(*) FROM t").fetchall()[0][0] == 3
        second.close()


def test_logged_in_connections_are_probed_by_keepalive(db_path):
    # A peer that vanishes without a FIN cannot be made on loopback; what drops
    # it is the kernel's keepalive on the server's socket, checked here.
    with SqlServerStandin(db_path, PASSWORD, keepalive_idle=7, keepalive_interval=2, keepalive_count=4) as standin:
        with contextlib.closing(PYMSSQL.connect(standin)) as conn:
            run(conn, module_update("open", "t", 5))
            (session,) = standin._sessions
            sock = session.sock
            assert sock.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE) == 1
            if hasattr(socket, "TCP_KEEPIDLE"):
                options = (socket.TCP_KEEPIDLE, socket.TCP_KEEPINTVL, socket.TCP_KEEPCNT, socket.TCP_USER_TIMEOUT)
                assert [sock.getsockopt(socket.IPPROTO_TCP, o) for o in options] == [7, 2, 4, 15000]


def test_failed_logins_open_no_database(db_path):
    with SqlServerStandin(db_path, PASSWORD) as standin:
        files = _open_db_files(db_path)
        for _ in range(3):
            with pytest.raises(pymssql.OperationalError):
                PYMSSQL.connect(standin, password="wrong")
            assert _open_db_files(db_path) == files


@pytest.mark.parametrize("kwargs", [{"login_timeout": 0}, {"login_timeout": float("inf")},
                                    {"login_timeout": float("nan")}, {"max_sessions": 0}, {"keepalive_idle": 0.5}])
def test_limits_must_be_positive(db_path, kwargs):
    with pytest.raises(ValueError):
        SqlServerStandin(db_path, PASSWORD, **kwargs)


_PIECES = ["SELECT", "TOP", "(", ")", "*", ",", "FROM", "t", "[t]", "WHERE", "=", "N'x'", "1", "0x00", "AS", "a",
           "COUNT", "CAST", "INT", "UPDATE", "SET", "INSERT", "VALUES", "DELETE", "ORDER", "BY", "GROUP", "/*", "*/",
           "--", "\n", ";", ".", "@@SPID", "@x", "SERVERPROPERTY", "INFORMATION_SCHEMA.TABLES", "EXEC",
           "sp_datatype_info_100", "-", "CASE", "WHEN", "END", "IF", "@@TRANCOUNT", ">", "COMMIT", "BEGIN", "TRAN",
           "CREATE", "TABLE", "NULL", "x.*", "printf", "'", '"', "[", "]"]


@hypothesis.settings(max_examples=300, deadline=None)
@hypothesis.given(st.lists(st.sampled_from(_PIECES), max_size=12), st.text(max_size=20))
def test_any_text_translates_or_is_refused_with_a_server_error(pieces, junk):
    for text in (" ".join(pieces), " ".join(pieces) + junk):
        try:
            translate(text, "TORVEX")
        except SqlError as exc:
            assert exc.number > 0 and exc.message


# --- parameterised statements (procedure calls) ----------------------------------

def test_pytds_parameters_are_bound(server, db_path):
    hostile = "'); DROP TABLE t; --"
    with contextlib.closing(PYTDS.connect(server)) as conn:
        cur = conn.cursor()
        cur.execute("UPDATE t SET result = %s, [time] = %s WHERE indice = %s AND score > %s",
                    (hostile, "2024-05-06 07:08:09", 0, 1.25))
        assert cur.rowcount == 1
        cur.execute("SELECT indice FROM t WHERE name = %s OR name = %s ORDER BY indice", ("it's", "水泵 ✓"))
        assert [tuple(r) for r in cur.fetchall()] == [(1,), (5,)]
        conn.commit()
    assert sqlite_rows(db_path, "SELECT result FROM t WHERE indice = 0") == [(hostile,)]


@pytest.mark.parametrize("call, number, message", [
    (lambda cur: cur.callproc("sp_who"), 2812, "Could not find stored procedure 'sp_who'."),
    (lambda cur: cur.execute("SELECT * FROM t WHERE indice = %s AND name = @other", (1,)), 137,
     'Must declare the scalar variable "@other".'),
    (lambda cur: cur.execute("SELECT * FROM t WHERE name = @zeta OR name = @alpha OR name = @Mid OR indice = %s",
                             (1,)), 137, 'Must declare the scalar variable "@zeta".'),  # the first one used
    (lambda cur: cur.execute("SELECT printf(%s)", ("x",)), 195,
     "'printf' is not a recognized built-in function name."),
])
def test_refused_procedure_calls_name_what_is_refused(server, call, number, message):
    with contextlib.closing(PYTDS.connect(server)) as conn:
        with pytest.raises(pytds.DatabaseError) as caught:
            call(conn.cursor())
        assert error_of(caught.value) == (number, message)
        assert run(conn, "SELECT COUNT(*) FROM t").fetchall()[0][0] == 3


# A parameter: no name, not output, then its type code, and bytes.
_PARAMETER = st.builds(lambda code, rest: b"\x00\x00" + bytes([code]) + rest,
                       st.sampled_from([0x1F, 0x26, 0x28, 0x29, 0x2A, 0x24, 0x30, 0x6A, 0x6D, 0x6F, 0x7F, 0xA5, 0xE7,
                                        0x63, 0x23, 0x22, 0x99]),
                       st.binary(max_size=24))


@pytest.mark.parametrize("parameters, refusal", [
    ([b"\x00\x00\x1f"] * 2104, (SqlError, 8003)),            # more than 2,100 arguments, however small
    ([b"\x00\x00\x26\x08\x03\x01\x02\x03"], (tds.ProtocolError, None)),  # an integer of 3 bytes
])
def test_call_payloads_beyond_what_sql_server_takes_are_refused(parameters, refusal):
    kind, number = refusal
    with pytest.raises(kind) as caught:
        rpc.parse_call(b"\xff\xff\x0a\x00\x00\x00" + b"".join(parameters))
    assert getattr(caught.value, "number", None) == number


def test_prepared_statements_are_kept_within_a_budget_of_characters():
    import itertools

    session = types.SimpleNamespace(handles=itertools.count(1), prepared={})
    big = "SELECT 1 -- " + "x" * (sqlserver._MAX_PREPARED_CHARS // 3 - 100)  # three fit
    handles = [sqlserver._Session.prepare(session, "", big) for _ in range(5)]
    assert list(session.prepared) == handles[-3:]  # the oldest went first
    huge = big * 4
    newest = sqlserver._Session.prepare(session, "", huge)
    assert list(session.prepared) == [newest]  # the newest always stays


@hypothesis.settings(max_examples=500, deadline=None)
@hypothesis.given(st.lists(_PARAMETER, max_size=4), st.binary(max_size=40))
def test_any_call_payload_is_read_or_refused(parameters, tail):
    from torvex_tools.standins import rpc, tds
    try:
        rpc.parse_call(b"\xff\xff\x0a\x00\x00\x00" + b"".join(parameters) + tail)
    except (tds.ProtocolError, SqlError):
        pass
