"""Batches of result-row UPDATEs: the stand-in's pattern for them against its general parser.

The pattern must give the very statements the parser gives, the session the
very reply bytes and table contents, and a client the same counts and errors;
anything outside the exact form must be left to the parser.
"""
import contextlib
import sqlite3
from unittest import mock

import hypothesis
import hypothesis.strategies as st
import pymssql
import pytest

from torvex_tools.standins import sqlrewrite, sqlserver
from torvex_tools.standins.sqlserver import SqlServerStandin

PASSWORD = "Write-back'9"
SCHEMA = ("CREATE TABLE t (indice INTEGER, scoreoutput TEXT, result TEXT, time TEXT)",
          "CREATE INDEX t_indice ON t (indice)",
          "CREATE VIEW v AS SELECT * FROM t")
ROWS = [(i, f"s{i}", None, None) for i in range(8)]


def fill(db):
    for sql in SCHEMA:
        db.execute(sql)
    db.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", ROWS)


@contextlib.contextmanager
def parser_only():
    """Every batch through the general parser, as if the pattern did not exist."""
    with mock.patch.object(sqlrewrite, "_plain_updates", lambda sql, database: None):
        yield


# --- generated batches -----------------------------------------------------------

def literal(text):
    return "N'" + text.replace("'", "''") + "'"


def bracketed(name):
    return "[" + name.replace("]", "]]") + "]"


_ODD_TEXT = st.one_of(
    st.text(st.characters(blacklist_categories=("Cs",)), max_size=12),
    st.sampled_from(["", "'", "''", "a'b", "\n", "\r\n", "--x", "/*", "*/ x", "]", "N'", "\x00", "’", "0.25",
                     "', [time] = N'", "' WHERE [indice] = 1\nUPDATE [TORVEX].[dbo].[t] SET [result] = N'"]))
class _Part:
    """Values of one part of a statement: those the pattern takes, and those it must leave to the parser."""

    def __init__(self, taken, refused):
        self.taken, self.refused = taken, refused

    def values(self, odd=False):
        """(value, whether the pattern takes it): a refused one if `odd`, else a taken one."""
        return st.sampled_from(self.refused if odd else self.taken).map(lambda v: (v, not odd))


_DATABASE = _Part(["TORVEX", "torvex"], ["OTHER", ""])
_SCHEMA = _Part(["dbo", "DBO", ""], ["sys"])
_TABLE = _Part(["t", "T", "v", "gone", "水 t"], ["a]b", "", "x\x00"])
_COLUMN = _Part(["result", "time", "RESULT", "nocol", "indice"], [""])
_KEY = _Part(["indice", "nocol", "Indice"], ["x]]y"])
_NUMBER = _Part([str(n) for n in range(12)] + ["007", "99999999999999999999"],
                ["-1", "1.5", "1e2", "0x1", "1 "])
_SEPARATOR = _Part(["\n"], ["\n\n", ";", " ", "\r\n", "\n;\n"])
_ENDING = _Part(["", "\n"], [" ", ";"])
_OTHERS = st.sampled_from([
    "SELECT 1",
    "UPDATE [TORVEX].[dbo].[t] SET [result] = 'x' WHERE [indice] = 1",
    "update [TORVEX].[dbo].[t] SET [result] = N'x' WHERE [indice] = 1",
    "UPDATE [TORVEX].[dbo].[t] SET [result] = N'x' WHERE [indice] = 1 OR 1 = 1",
    "UPDATE [TORVEX].[dbo].[t]  SET [result] = N'x' WHERE [indice] = 1",
    "UPDATE TORVEX.dbo.t SET result = N'x' WHERE indice = 1",
    "UPDATE [TORVEX]..[t] SET [result] = N'x' WHERE [indice] = 1",
    "UPDATE [TORVEX].[dbo].[t] SET [result] = N'x' WHERE [indice] = 1 -- done",
    "COMMIT TRAN",
])


_PARTS = ("database", "schema", "table", "column", "assignments", "key", "number")


@st.composite
def statements(draw, odd):
    """A result-row UPDATE with the part named `odd` (if any) out of the pattern's form, or for "other"
    another statement; (text, whether the pattern takes it)."""
    if odd == "other":
        return draw(_OTHERS), False
    database, schema, table = (draw(part.values(odd == name)) for part, name in
                               ((_DATABASE, "database"), (_SCHEMA, "schema"), (_TABLE, "table")))
    count = 3 if odd == "assignments" else draw(st.integers(1, 2))
    assignments = draw(st.lists(st.tuples(_COLUMN.values(), _ODD_TEXT), min_size=count, max_size=count))
    if odd == "column":
        at = draw(st.integers(0, len(assignments) - 1))
        assignments[at] = (draw(_COLUMN.values(True)), assignments[at][1])
    key, number = draw(_KEY.values(odd == "key")), draw(_NUMBER.values(odd == "number"))
    text = ("UPDATE " + ".".join(bracketed(name) for name, _ in (database, schema, table)) + " SET "
            + ", ".join(f"{bracketed(column)} = {literal(value)}" for (column, _), value in assignments)
            + f" WHERE {bracketed(key[0])} = {number[0]}")
    return text, odd is None


@st.composite
def batches(draw):
    """A batch of statements, about half of them wholly in the pattern's form, the others with one thing out
    of it; (text, whether the pattern takes all of it)."""
    count = draw(st.integers(1, 5))
    odd = draw(st.none() | st.sampled_from((*_PARTS, "other", "separator", "ending")))
    odd_at = draw(st.integers(0, count - 1))
    members = [draw(statements(odd if i == odd_at and odd in (*_PARTS, "other") else None))
               for i in range(count)]
    separators = [draw(_SEPARATOR.values(odd == "separator" and i == odd_at)) for i in range(count - 1)]
    ending = draw(_ENDING.values(odd == "ending"))
    text = members[0][0] + "".join(sep + sql for (sep, _), (sql, _) in zip(separators, members[1:])) + ending[0]
    taken = all(ok for _, ok in members) and all(ok for _, ok in separators) and ending[1]
    return text, taken


def general(sql, database="TORVEX"):
    """The parser's statements, or the SqlError it refuses the batch with."""
    try:
        return sqlrewrite._translate(sql, database)
    except sqlrewrite.SqlError as exc:
        return exc


@hypothesis.settings(max_examples=600, deadline=None)
@hypothesis.given(batches())
def test_the_pattern_gives_the_parsers_statements_or_leaves_the_batch_to_it(batch):
    sql, taken = batch
    plain = sqlrewrite._plain_updates(sql, "TORVEX")
    if taken:
        assert plain is not None, "the write-back form was left to the parser"
    if plain is not None:
        assert plain == general(sql)
        assert sqlrewrite.translate(sql, "TORVEX") == plain


@pytest.mark.parametrize("database", ["TORVEX", "Plant"])
def test_the_pattern_takes_only_the_served_database(database):
    sql = "UPDATE [Plant].[dbo].[t] SET [result] = N'1' WHERE [indice] = 1"
    plain = sqlrewrite._plain_updates(sql, database)
    assert (plain is not None) == (database == "Plant")
    if plain is None:
        assert general(sql, database)[0].table.name is None  # the parser's "Invalid object name" follows


# --- what the session answers ------------------------------------------------------

def session(in_transaction):
    db = sqlite3.connect(":memory:", isolation_level=None, check_same_thread=False)
    fill(db)
    standin = SqlServerStandin("unused.sqlite", PASSWORD)
    one = sqlserver._Session(standin, None, ("127.0.0.1", 1), 1, db)
    if in_transaction:
        one.begin()
    return one


@hypothesis.settings(max_examples=300, deadline=None)
@hypothesis.given(st.lists(batches(), min_size=1, max_size=3), st.booleans(), st.booleans())
def test_the_session_answers_the_same_bytes_and_leaves_the_same_rows(batches, in_transaction, nocount):
    fast, slow = session(in_transaction), session(in_transaction)
    fast.nocount = slow.nocount = nocount
    for sql, _ in batches:
        fast_reply = fast.batch(sql)
        with parser_only():
            slow_reply = slow.batch(sql)
        assert fast_reply == slow_reply
        assert (fast.db.in_transaction, fast.trancount) == (slow.db.in_transaction, slow.trancount)
    for one in (fast, slow):
        if one.db.in_transaction:
            one.db.execute("COMMIT")
    rows = [one.db.execute("SELECT * FROM t ORDER BY rowid").fetchall() for one in (fast, slow)]
    assert rows[0] == rows[1]


def test_a_table_dropped_by_another_connection_within_a_batch_is_an_invalid_object(tmp_path):
    path = tmp_path / "plant.sqlite"
    with contextlib.closing(sqlite3.connect(path)) as db:
        fill(db)
        db.commit()
    db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    one = sqlserver._Session(SqlServerStandin(path, PASSWORD), None, ("127.0.0.1", 1), 1, db)
    other = sqlite3.connect(path, isolation_level=None)
    statement = "UPDATE [TORVEX].[dbo].[t] SET [result] = N'x' WHERE [indice] = 1"
    real_execute = one.query

    def query_then_drop(q, reply):  # the table goes between the first and the second statement
        real_execute(q, reply)
        other.execute("DROP VIEW IF EXISTS v")
        other.execute("DROP TABLE IF EXISTS t")

    one.query = query_then_drop
    reply = one.batch(statement + "\n" + statement)
    assert "Invalid object name 'TORVEX.dbo.t'.".encode("utf-16-le") in reply
    other.close()
    db.close()


# --- through pymssql ---------------------------------------------------------------

@pytest.fixture
def database(tmp_path):
    path = tmp_path / "plant.sqlite"
    with contextlib.closing(sqlite3.connect(path)) as db:
        fill(db)
        db.commit()
    return path


def outcome(path, batch):
    """What pymssql reports for a batch run and committed on a stand-in over a fresh copy of `path`."""
    copy = path.with_name(f"copy-{id(batch)}.sqlite")
    copy.unlink(missing_ok=True)
    with contextlib.closing(sqlite3.connect(path)) as source, contextlib.closing(sqlite3.connect(copy)) as target:
        source.backup(target)
    with SqlServerStandin(copy, PASSWORD) as server, \
            contextlib.closing(pymssql.connect(host=server.address, port=server.port, user="sa", password=PASSWORD,
                                               database="TORVEX", login_timeout=10, timeout=10)) as conn:
        cursor = conn.cursor()
        try:
            cursor.execute(batch)
            result = ("rows", cursor.rowcount)
        except pymssql.DatabaseError as exc:
            result = ("error", exc.args[0], exc.args[1].decode().partition("DB-Lib error message")[0])
        conn.commit()
    with contextlib.closing(sqlite3.connect(copy)) as db:
        return result, db.execute("SELECT * FROM t ORDER BY indice").fetchall()


W = "UPDATE [TORVEX].[dbo].[{0}] SET [{1}] = N'{2}', [time] = N'2024-05-06 07:08:09' WHERE [indice] = {3}"


@pytest.mark.parametrize("batch, expected", [
    ("\n".join(W.format("t", "result", f"0.{i}", i) for i in range(8)), ("rows", 1)),
    (W.format("t", "result", "it''s\nnew -- /* ]", 3), ("rows", 1)),
    (W.format("t", "result", "x", 99), ("rows", 0)),
    (W.format("t", "result", "a", 1) + "\n" + W.format("gone", "result", "b", 2),
     ("error", 208, "Invalid object name 'TORVEX.dbo.gone'.")),
    (W.format("t", "result", "a", 1) + "\n" + W.format("t", "nocol", "b", 2),
     ("error", 207, "Invalid column name 'nocol'.")),
], ids=["eight rows", "odd literal", "no such row", "missing table", "missing column"])
def test_pymssql_sees_the_same_counts_errors_and_rows(database, batch, expected):
    assert sqlrewrite._plain_updates(batch, "TORVEX") is not None
    fast = outcome(database, batch)
    with parser_only():
        slow = outcome(database, batch)
    assert fast == slow
    assert fast[0] == expected
