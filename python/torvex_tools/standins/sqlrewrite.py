"""Translation of the served Transact-SQL subset into SQLite statements.

A batch is split into tokens and parsed statement by statement. The SQLite
text is built only from our own keywords, identifiers re-quoted with
backticks (SQLite never reads those as strings) and validated numbers; every
string or binary literal becomes a bound parameter. Names of the served
database (`[DB].[dbo].[t]`, `[dbo].[t]`, `t`) map to the SQLite table `t`.

Served: SELECT [DISTINCT] ... [FROM table [alias] [WHERE ...] [ORDER BY ...]],
UPDATE ... SET ... [WHERE ...], INSERT [INTO] ... VALUES ..., DELETE [FROM] ...
[WHERE ...], CREATE TABLE, DROP TABLE, BEGIN/COMMIT/ROLLBACK TRAN (also under
`IF @@TRANCOUNT > 0`), USE, and the SET options that drivers send on connect.
"""
import re
from dataclasses import dataclass, field
from functools import lru_cache


class SqlError(Exception):
    """A SQL Server error to send back to the client."""

    def __init__(self, number, message, severity=16):
        super().__init__(message)
        self.number = number
        self.message = message
        self.severity = severity


def syntax_error(near):
    return SqlError(102, f"Incorrect syntax near '{near}'.", 15)


# --- tokens ----------------------------------------------------------------

# One findall splits the text; tokens are then told apart by their first
# character. A character that starts no token comes out alone and is refused.
_TOKEN = re.compile(r"""
    \s+ | --[^\n]* | /\*.*?\*/                                    # space, comments
  | [Nn]?'[^']*(?:''[^']*)*'                                       # string
  | \[[^\]]*(?:\]\][^\]]*)*\] | "[^"]*(?:""[^"]*)*"                # quoted identifier
  | @{0,2}[^\W\d]\w*                                              # word
  | 0[xX][0-9A-Fa-f]* | (?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?  # binary, number
  | <= | >= | <> | != | .                                          # operator, or anything else
""", re.X | re.S)
_OPERATORS = frozenset("<= >= <> != - + * / % = < > ( ) , . ;".split())
_DIGITS = frozenset("0123456789")


class Token:
    __slots__ = ("kind", "text", "value")

    def __init__(self, kind, text, value):
        self.kind = kind    # "word", "id" (quoted identifier), "str", "hex", "num", "op", "end"
        self.text = text    # as written
        self.value = value  # words upper-cased, identifiers and literals decoded

    def __repr__(self):
        return f"Token({self.kind!r}, {self.text!r})"


def tokenize(sql):
    tokens = []
    append = tokens.append
    pos = 0  # the matches cover the text without gaps
    for text in _TOKEN.findall(sql):
        start, pos = pos, pos + len(text)
        first = text[0]
        if first.isspace() or text.startswith(("--", "/*")):
            continue
        if first == "[" or first == '"':
            if len(text) < 2:
                raise syntax_error(sql[start:start + 20])
            value = text[1:-1].replace("]]", "]") if first == "[" else text[1:-1].replace('""', '"')
            if "\0" in value:  # SQLite text cannot hold NUL
                raise syntax_error(text.replace("\0", ""))
            append(Token("id", text, value))
        elif first == "'" or (first in "Nn" and text[1:2] == "'"):
            if len(text) < 2:
                raise syntax_error(sql[start:start + 20])
            append(Token("str", text, text[text.index("'") + 1:-1].replace("''", "'")))
        elif first in _DIGITS or (first == "." and len(text) > 1):
            if text[:2] in ("0x", "0X"):
                if len(text) % 2:
                    raise syntax_error(text)
                append(Token("hex", text, bytes.fromhex(text[2:])))
            else:
                append(Token("num", text, text))
        elif first == "@" or first == "_" or first.isalnum():
            append(Token("word", text, text.upper()))
        elif text in _OPERATORS:
            append(Token("op", text, text))
        else:
            raise syntax_error(sql[start:start + 20])
    end = Token("end", tokens[-1].text if tokens else "", None)
    tokens += (end, end)  # peek(1) may look one past the end
    return tokens


# Reserved words of Transact-SQL: never read as a bare identifier.
_RESERVED = frozenset("""
ADD ALL ALTER AND ANY AS ASC AUTHORIZATION BACKUP BEGIN BETWEEN BREAK BROWSE BULK BY CASCADE CASE CHECK
CHECKPOINT CLOSE CLUSTERED COALESCE COLLATE COLUMN COMMIT COMPUTE CONSTRAINT CONTAINS CONTAINSTABLE CONTINUE
CONVERT CREATE CROSS CURRENT CURRENT_DATE CURRENT_TIME CURRENT_TIMESTAMP CURRENT_USER CURSOR DATABASE DBCC
DEALLOCATE DECLARE DEFAULT DELETE DENY DESC DISK DISTINCT DISTRIBUTED DOUBLE DROP DUMP ELSE END ERRLVL ESCAPE
EXCEPT EXEC EXECUTE EXISTS EXIT EXTERNAL FETCH FILE FILLFACTOR FOR FOREIGN FREETEXT FREETEXTTABLE FROM FULL
FUNCTION GOTO GRANT GROUP HAVING HOLDLOCK IDENTITY IDENTITY_INSERT IDENTITYCOL IF IN INDEX INNER INSERT
INTERSECT INTO IS JOIN KEY KILL LEFT LIKE LINENO LOAD MERGE NATIONAL NOCHECK NONCLUSTERED NOT NULL NULLIF OF
OFF OFFSETS ON OPEN OPENDATASOURCE OPENQUERY OPENROWSET OPENXML OPTION OR ORDER OUTER OVER PERCENT PIVOT PLAN
PRECISION PRIMARY PRINT PROC PROCEDURE PUBLIC RAISERROR READ READTEXT RECONFIGURE REFERENCES REPLICATION
RESTORE RESTRICT RETURN REVERT REVOKE RIGHT ROLLBACK ROWCOUNT ROWGUIDCOL RULE SAVE SCHEMA SECURITYAUDIT SELECT
SESSION_USER SET SETUSER SHUTDOWN SOME STATISTICS SYSTEM_USER TABLE TABLESAMPLE TEXTSIZE THEN TO TOP TRAN
TRANSACTION TRIGGER TRUNCATE TRY_CONVERT TSEQUAL UNION UNIQUE UNPIVOT UPDATE UPDATETEXT USE USER VALUES
VARYING VIEW WAITFOR WHEN WHERE WHILE WITH WITHIN WRITETEXT
""".split())

# The words that begin a statement, and the parser method for each.
_STATEMENT_PARSERS = {
    "SELECT": "select", "UPDATE": "update", "INSERT": "insert", "DELETE": "delete", "CREATE": "create",
    "DROP": "drop", "BEGIN": "begin", "COMMIT": "end_transaction", "ROLLBACK": "end_transaction",
    "SET": "set_option", "USE": "use", "IF": "if_trancount",
}
_STATEMENT_WORDS = frozenset(_STATEMENT_PARSERS)
_EXPR_WORDS = frozenset("AND OR NOT IS NULL IN LIKE BETWEEN ESCAPE".split())
_FUNCTIONS = frozenset("COUNT SUM MIN MAX AVG COALESCE".split())

# SET options whose served value matches SQLite's behaviour (None: any value).
_SET_OPTIONS = {
    "ANSI_NULLS": "ON", "ANSI_NULL_DFLT_ON": "ON", "ANSI_PADDING": None, "ANSI_WARNINGS": None,
    "ARITHABORT": None, "CONCAT_NULL_YIELDS_NULL": "ON", "CURSOR_CLOSE_ON_COMMIT": None,
    "QUOTED_IDENTIFIER": "ON", "IMPLICIT_TRANSACTIONS": "OFF", "NOCOUNT": None,
}

# Column types of CREATE TABLE and the SQLite type they become.
_COLUMN_TYPES = {
    **dict.fromkeys("INT INTEGER BIGINT SMALLINT TINYINT BIT".split(), "INTEGER"),
    **dict.fromkeys("FLOAT REAL".split(), "REAL"),
    **dict.fromkeys("NVARCHAR VARCHAR NCHAR CHAR NTEXT TEXT".split(), "TEXT"),
}


def quote_identifier(name):
    return "`" + name.replace("`", "``") + "`"


# --- statements ------------------------------------------------------------

@dataclass
class TableRef:
    name: str      # SQLite table name, None if it is not in the served database
    written: str   # the name as the statement wrote it, for error messages


@dataclass
class Query:
    """A statement for SQLite."""
    verb: str                      # SELECT, INSERT, UPDATE, DELETE, CREATE, DROP
    sql: str
    params: list
    table: TableRef = None         # the table the statement names, if any


@dataclass
class Control:
    """A statement the session handles itself."""
    verb: str                      # SET, USE, BEGIN, COMMIT, ROLLBACK
    args: tuple = ()
    only_in_transaction: bool = False  # under IF @@TRANCOUNT > 0


@dataclass
class _Output:
    parts: list = field(default_factory=list)
    params: list = field(default_factory=list)

    def add(self, text):
        self.parts.append(text)

    def sql(self):
        return " ".join(self.parts)


class _Parser:
    def __init__(self, tokens, database):
        self.tokens = tokens
        self.pos = 0
        self.database = database.upper()

    # helpers
    def peek(self, offset=0):
        return self.tokens[self.pos + offset]

    def next(self):
        tok = self.peek()
        if tok.kind != "end":
            self.pos += 1
        return tok

    def at_word(self, *words):
        tok = self.peek()
        return tok.kind == "word" and tok.value in words

    def accept_word(self, *words):
        if self.at_word(*words):
            return self.next().value
        return None

    def expect_word(self, *words):
        word = self.accept_word(*words)
        if word is None:
            raise syntax_error(self.peek().text)
        return word

    def accept_op(self, op):
        tok = self.peek()
        if tok.kind == "op" and tok.value == op:
            self.pos += 1
            return True
        return False

    def expect_op(self, op):
        if not self.accept_op(op):
            raise syntax_error(self.peek().text)

    def at_statement_end(self):
        tok = self.peek()
        return tok.kind == "end" or (tok.kind == "op" and tok.value == ";") or \
            (tok.kind == "word" and tok.value in _STATEMENT_WORDS)

    def identifier(self):
        """One name part: a quoted identifier or a bare word that is no reserved word."""
        tok = self.peek()
        if tok.kind == "id" or (tok.kind == "word" and tok.value not in _RESERVED and not tok.text.startswith("@")):
            self.pos += 1
            return tok.value if tok.kind == "id" else tok.text
        raise syntax_error(tok.text)

    def multipart(self):
        """A dotted name; empty middle parts (db..t) are kept as ''."""
        parts = [self.identifier()]
        while self.accept_op("."):
            if self.peek().kind == "op" and self.peek().value == ".":
                parts.append("")
            else:
                parts.append(self.identifier())
        if len(parts) > 4 or parts[-1] == "":
            raise syntax_error(".")
        return parts

    def table(self):
        parts = self.multipart()
        written = ".".join(parts)
        *qualifiers, name = parts
        schema = qualifiers[-1] if qualifiers else "dbo"
        database = qualifiers[-2] if len(qualifiers) >= 2 else self.database
        served = (len(parts) <= 3 and schema.lower() in ("dbo", "")
                  and database.upper() == self.database and name != "")
        return TableRef(name if served else None, written)

    # batch
    def batch(self):
        statements = []
        while self.peek().kind != "end":
            if self.accept_op(";"):
                continue
            statements.append(self.statement())
            if not self.at_statement_end():
                raise syntax_error(self.peek().text)
        return statements

    def statement(self):
        tok = self.peek()
        if tok.kind != "word":
            raise syntax_error(tok.text)
        parser = _STATEMENT_PARSERS.get(tok.value)
        if parser is None:
            raise syntax_error(tok.text)
        return getattr(self, parser)()

    # control statements
    def begin(self):
        self.next()
        self.expect_word("TRAN", "TRANSACTION")
        return Control("BEGIN")

    def end_transaction(self):
        verb = self.next().value
        self.accept_word("TRAN", "TRANSACTION", "WORK")
        return Control(verb)

    def if_trancount(self):
        self.next()
        tok = self.next()
        if tok.kind != "word" or tok.value != "@@TRANCOUNT":
            raise syntax_error(tok.text)
        self.expect_op(">")
        tok = self.next()
        if tok.kind != "num" or tok.text != "0":
            raise syntax_error(tok.text)
        if not self.at_word("COMMIT", "ROLLBACK"):
            raise syntax_error(self.peek().text)
        statement = self.end_transaction()
        statement.only_in_transaction = True
        return statement

    def set_option(self):
        self.next()
        tok = self.next()
        option = tok.value if tok.kind == "word" else None
        if option == "TEXTSIZE":
            value = self.next()
            if value.kind != "num":
                raise syntax_error(value.text)
            return Control("SET", (option, value.text))
        if option not in _SET_OPTIONS:
            raise syntax_error(tok.text)
        value = self.expect_word("ON", "OFF")
        wanted = _SET_OPTIONS[option]
        if wanted is not None and value != wanted:
            raise syntax_error(value)
        return Control("SET", (option, value))

    def use(self):
        self.next()
        return Control("USE", (self.identifier(),))

    # queries
    def expression(self, out, stop=(), allow=()):
        """Copy an expression run up to a stop word or the statement's end."""
        depth = 0
        start = len(out.parts)
        while True:
            tok = self.peek()
            if depth == 0 and (self.at_statement_end() or (tok.kind == "word" and tok.value in stop)):
                break
            if tok.kind == "op" and tok.value == ";":
                raise syntax_error(tok.text)
            if tok.kind == "end":
                raise syntax_error(tok.text)
            if tok.kind in ("str", "hex"):
                self.next()
                out.add("?")
                out.params.append(tok.value)
            elif tok.kind == "num":
                self.next()
                out.add(tok.text)
            elif tok.kind == "op":
                if tok.value == ".":
                    raise syntax_error(tok.text)
                self.next()
                if tok.value == "(":
                    depth += 1
                elif tok.value == ")":
                    depth -= 1
                    if depth < 0:
                        raise syntax_error(tok.text)
                out.add(tok.value)
            elif tok.kind == "word" and tok.value in _FUNCTIONS and self.peek(1).text == "(":
                self.next()
                out.add(tok.value)
            elif tok.kind == "word" and (tok.value in _EXPR_WORDS or tok.value in allow):
                self.next()
                out.add(tok.value)
            else:
                parts = self.multipart()
                if len(parts) > 2 or "" in parts:
                    raise syntax_error(".".join(parts))
                out.add(".".join(quote_identifier(p) for p in parts))
        if len(out.parts) == start:
            raise syntax_error(self.peek().text)

    def select(self):
        self.next()
        out = _Output(["SELECT"])
        if self.accept_word("DISTINCT"):
            out.add("DISTINCT")
        self.expression(out, stop=("FROM", "WHERE", "ORDER"), allow=("AS",))
        table = None
        if self.accept_word("FROM"):
            table = self.table()
            out.add("FROM")
            out.add(quote_identifier(table.name or ""))
            if self.accept_word("AS") or self.peek().kind == "id" or (
                    self.peek().kind == "word" and self.peek().value not in _RESERVED):
                out.add(quote_identifier(self.identifier()))
            self.where(out, stop=("ORDER",))
        if self.accept_word("ORDER"):
            self.expect_word("BY")
            out.add("ORDER BY")
            self.expression(out, allow=("ASC", "DESC"))
        return Query("SELECT", out.sql(), out.params, table)

    def where(self, out, stop=()):
        if self.accept_word("WHERE"):
            out.add("WHERE")
            self.expression(out, stop=stop)

    def update(self):
        self.next()
        table = self.table()
        self.expect_word("SET")
        out = _Output(["UPDATE", quote_identifier(table.name or ""), "SET"])
        self.expression(out, stop=("WHERE",))
        self.where(out)
        return Query("UPDATE", out.sql(), out.params, table)

    def insert(self):
        self.next()
        self.accept_word("INTO")
        table = self.table()
        out = _Output(["INSERT INTO", quote_identifier(table.name or "")])
        if self.peek().text == "(":
            self.expect_op("(")
            names = [self.identifier()]
            while self.accept_op(","):
                names.append(self.identifier())
            self.expect_op(")")
            out.add("(" + ", ".join(quote_identifier(n) for n in names) + ")")
        self.expect_word("VALUES")
        out.add("VALUES")
        self.expression(out)
        return Query("INSERT", out.sql(), out.params, table)

    def delete(self):
        self.next()
        self.accept_word("FROM")
        table = self.table()
        out = _Output(["DELETE FROM", quote_identifier(table.name or "")])
        self.where(out)
        return Query("DELETE", out.sql(), out.params, table)

    def create(self):
        self.next()
        self.expect_word("TABLE")
        table = self.table()
        self.expect_op("(")
        columns = [self.column_definition()]
        while self.accept_op(","):
            columns.append(self.column_definition())
        self.expect_op(")")
        sql = f"CREATE TABLE {quote_identifier(table.name or '')} ({', '.join(columns)})"
        return Query("CREATE", sql, [], table)

    def column_definition(self):
        name = self.identifier()
        tok = self.next()
        sqlite_type = _COLUMN_TYPES.get(tok.value.upper()) if tok.kind in ("word", "id") else None
        if sqlite_type is None:
            raise syntax_error(tok.text)
        if self.accept_op("("):  # length or precision: SQLite ignores it
            if not self.accept_word("MAX"):
                size = self.next()
                if size.kind != "num":
                    raise syntax_error(size.text)
            self.expect_op(")")
        parts = [quote_identifier(name), sqlite_type]
        while True:
            if self.accept_word("NULL"):
                parts.append("NULL")
            elif self.accept_word("NOT"):
                self.expect_word("NULL")
                parts.append("NOT NULL")
            elif self.accept_word("PRIMARY"):
                self.expect_word("KEY")
                parts.append("PRIMARY KEY")
            else:
                return " ".join(parts)

    def drop(self):
        self.next()
        self.expect_word("TABLE")
        table = self.table()
        return Query("DROP", f"DROP TABLE {quote_identifier(table.name or '')}", [], table)


def translate(sql, database):
    """Parse a batch into a tuple of Query and Control statements; SqlError 102 if not served.

    Drivers send the same short batches over and over (SET options, BEGIN
    TRAN, COMMIT TRAN), so those results are cached; callers must not change them.
    """
    if len(sql) <= 1024:
        return _translate_cached(sql, database)
    return _translate(sql, database)


def _translate(sql, database):
    return tuple(_Parser(tokenize(sql), database).batch())


_translate_cached = lru_cache(maxsize=256)(_translate)
