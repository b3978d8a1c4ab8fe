"""Translation of the served Transact-SQL subset into SQLite statements.

A batch is split into tokens and parsed statement by statement. The SQLite
text is built only from our own keywords, identifiers re-quoted with
backticks (SQLite never reads those as strings), validated numbers and the
functions on an allow-list; every string or binary literal becomes a bound
parameter. Names of the served database (`[DB].[dbo].[t]`, `[dbo].[t]`, `t`)
map to the SQLite table `t`; a few catalog views (INFORMATION_SCHEMA.TABLES
and .COLUMNS, sys.system_views, sys.dm_exec_sessions) are built from SQLite's
own catalog.

Served: SELECT [DISTINCT] [TOP n] ... [FROM table [alias] [WHERE ...]
[GROUP BY ...] [HAVING ...] [ORDER BY ...]], UPDATE ... SET ... [WHERE ...],
INSERT [INTO] ... VALUES ..., DELETE [FROM] ... [WHERE ...], CREATE TABLE,
DROP TABLE, BEGIN/COMMIT/ROLLBACK TRAN (also under `IF @@TRANCOUNT > 0`), USE,
the SET options that drivers send on connect, and the procedures in
PROCEDURES. Result columns are named as SQL Server names them: a column by
its name as written, anything else by its alias or not at all.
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


def too_complex():
    """What SQL Server says of a batch too large to plan: here, one of more than MAX_TOKENS tokens."""
    return SqlError(8623, "The query processor ran out of internal resources and could not produce a query "
                          "plan. This is a rare event and only expected for extremely complex queries or queries "
                          "that reference a very large number of tables or partitions. Please simplify the query. "
                          "If you believe you have received this message in error, contact Customer Support "
                          "Services for more information.")


# --- tokens ----------------------------------------------------------------

# One findall splits the text; tokens are then told apart by their first
# character. A character that starts no token comes out alone and is refused.
_TOKEN = re.compile(r"""
    \s+ | --[^\n]* | /\*                                         # space, comments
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


_COMMENT_MARK = re.compile(r"/\*|\*/")
# A batch of more tokens is refused before it is parsed: its tokens alone would
# take tens of bytes each. The result-row UPDATEs of a write-back never get here.
MAX_TOKENS = 250_000
_MAX_PIECES = 2 * MAX_TOKENS + 1  # with the spaces between them


def _pieces(sql):
    """The texts of the tokens, spaces and comments that make up `sql`, without gaps.

    Block comments nest, as SQL Server reads them: `/* a /* b */ c */` is one
    comment, and text after an inner `*/` is still inside the outer one.
    """
    if "/*" not in sql:
        if len(sql) <= _MAX_PIECES:
            return _TOKEN.findall(sql)
        pieces = []
        for found in _TOKEN.finditer(sql):
            if len(pieces) == _MAX_PIECES:
                raise too_complex()
            pieces.append(found.group())
        return pieces
    pieces = []
    pos = 0
    while pos < len(sql):
        if len(pieces) == _MAX_PIECES:
            raise too_complex()
        text = _TOKEN.match(sql, pos).group()
        if text == "/*":
            depth = 0
            for mark in _COMMENT_MARK.finditer(sql, pos):
                depth += 1 if mark.group() == "/*" else -1
                if depth == 0:
                    text = sql[pos:mark.end()]
                    break
            else:
                raise SqlError(113, "Missing end comment mark '*/'.", 15)
        pieces.append(text)
        pos += len(text)
    return pieces


def tokenize(sql):
    tokens = []
    append = tokens.append
    pos = 0  # the pieces cover the text without gaps
    for text in _pieces(sql):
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
    if len(tokens) > MAX_TOKENS:
        raise too_complex()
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
    "SET": "set_option", "USE": "use", "IF": "if_trancount", "EXEC": "execute", "EXECUTE": "execute",
}
_STATEMENT_WORDS = frozenset(_STATEMENT_PARSERS)
_EXPR_WORDS = frozenset("AND OR NOT IS NULL IN LIKE BETWEEN ESCAPE CASE WHEN THEN ELSE END DISTINCT".split())
_SELECT_STOP = ("FROM", "WHERE", "GROUP", "HAVING", "ORDER", "AS")

# Keywords of statements and clauses that SQL Server has and this server does not serve.
_UNSERVED = frozenset("""
ALTER CROSS DECLARE EXCEPT EXISTS FULL GRANT INNER INTERSECT JOIN LEFT MERGE OVER PERCENT PIVOT RIGHT
TRUNCATE UNION UNPIVOT WAITFOR WITH
""".split())

# Functions served, and the SQLite function each one becomes.
_FUNCTIONS = {
    **{name: name for name in "COUNT SUM MIN MAX AVG COALESCE NULLIF ABS ROUND UPPER LOWER LTRIM RTRIM REPLACE".split()},
    "ISNULL": "IFNULL", "LEN": "LENGTH", "SUBSTRING": "SUBSTR",
}
# Functions and @@ variables answered from the server's and the session's own values.
_SESSION_FUNCTIONS = frozenset("SCHEMA_NAME DB_NAME USER_NAME SUSER_NAME SUSER_SNAME SERVERPROPERTY".split())
_VARIABLES = frozenset("@@VERSION @@SPID @@TRANCOUNT @@SERVERNAME @@SERVICENAME @@LANGUAGE @@MAX_PRECISION".split())

# SET options whose served value matches SQLite's behaviour (None: any value).
_SET_OPTIONS = {
    "ANSI_NULLS": "ON", "ANSI_NULL_DFLT_ON": "ON", "ANSI_PADDING": None, "ANSI_WARNINGS": None,
    "ARITHABORT": None, "CONCAT_NULL_YIELDS_NULL": "ON", "CURSOR_CLOSE_ON_COMMIT": None,
    "QUOTED_IDENTIFIER": "ON", "IMPLICIT_TRANSACTIONS": "OFF", "NOCOUNT": None,
}

# Column types of CREATE TABLE and CAST, and the SQLite type they become.
_COLUMN_TYPES = {
    **dict.fromkeys("INT INTEGER BIGINT SMALLINT TINYINT BIT".split(), "INTEGER"),
    **dict.fromkeys("FLOAT REAL".split(), "REAL"),
    **dict.fromkeys("NVARCHAR VARCHAR NCHAR CHAR NTEXT TEXT SYSNAME".split(), "TEXT"),
}

# Procedures served: the session answers them itself.
PROCEDURES = frozenset({"sp_datatype_info_100", "sp_datatype_info"})

@dataclass(frozen=True)
class Variable:
    """A value of the server or the session, filled in when the statement runs."""
    name: str          # "@@SPID", "SERVERPROPERTY", "@P1", ... (upper-case)
    argument: object = None  # SERVERPROPERTY's; the name as written for a parameter


# Catalog views, built from SQLite's catalog: their SQLite text and its parameters.
_USER_TABLES = "m.type IN ('table', 'view') AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"
_SQL_TYPE = ("CASE WHEN upper(c.type) LIKE '%INT%' THEN 'int' WHEN upper(c.type) LIKE '%BLOB%' THEN 'varbinary' "
             "WHEN c.type = '' OR upper(c.type) LIKE '%CHAR%' OR upper(c.type) LIKE '%TEXT%' "
             "OR upper(c.type) LIKE '%CLOB%' THEN 'nvarchar' ELSE 'float' END")
_DB_NAME = Variable("DB_NAME")
_VIEWS = {
    ("INFORMATION_SCHEMA", "TABLES"): ((
        "SELECT ? AS TABLE_CATALOG, 'dbo' AS TABLE_SCHEMA, m.name AS TABLE_NAME, "
        "CASE m.type WHEN 'view' THEN 'VIEW' ELSE 'BASE TABLE' END AS TABLE_TYPE "
        f"FROM sqlite_master AS m WHERE {_USER_TABLES}"), (_DB_NAME,)),
    ("INFORMATION_SCHEMA", "COLUMNS"): ((
        "SELECT ? AS TABLE_CATALOG, 'dbo' AS TABLE_SCHEMA, m.name AS TABLE_NAME, c.name AS COLUMN_NAME, "
        "c.cid + 1 AS ORDINAL_POSITION, c.dflt_value AS COLUMN_DEFAULT, "
        "CASE WHEN c.\"notnull\" OR c.pk THEN 'NO' ELSE 'YES' END AS IS_NULLABLE, "
        f"{_SQL_TYPE} AS DATA_TYPE, "
        f"CASE WHEN {_SQL_TYPE} IN ('nvarchar', 'varbinary') THEN -1 END AS CHARACTER_MAXIMUM_LENGTH, "
        "NULL AS NUMERIC_PRECISION, NULL AS NUMERIC_SCALE, NULL AS COLLATION_NAME "
        f"FROM sqlite_master AS m JOIN pragma_table_info(m.name) AS c WHERE {_USER_TABLES}"), (_DB_NAME,)),
    ("SYS", "SYSTEM_VIEWS"): ("SELECT 'dm_exec_sessions' AS name", ()),
    # READ COMMITTED (2) is what the server gives; see the session's transactions.
    ("SYS", "DM_EXEC_SESSIONS"): ("SELECT ? AS session_id, 2 AS transaction_isolation_level",
                                  (Variable("@@SPID"),)),
}


def quote_identifier(name):
    return "`" + name.replace("`", "``") + "`"


# --- statements ------------------------------------------------------------

@dataclass
class TableRef:
    name: str      # SQLite table name, None if it is not in the served database
    written: str   # the name as the statement wrote it, for error messages
    view: tuple = None  # a catalog view: (schema, name) in _VIEWS


@dataclass
class Query:
    """A statement for SQLite."""
    verb: str                      # SELECT, INSERT, UPDATE, DELETE, CREATE, DROP
    sql: str
    params: list
    table: TableRef = None         # the table the statement names, if any
    dynamic: bool = False          # some params are Variables


@dataclass
class Control:
    """A statement the session handles itself."""
    verb: str                      # SET, USE, BEGIN, COMMIT, ROLLBACK, EXEC
    args: tuple = ()
    only_in_transaction: bool = False  # under IF @@TRANCOUNT > 0


@dataclass
class _Output:
    parts: list = field(default_factory=list)
    params: list = field(default_factory=list)
    dynamic: bool = False

    def add(self, text):
        self.parts.append(text)

    def bind(self, value):
        self.parts.append("?")
        self.params.append(value)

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

    def at_op(self, op, offset=0):
        tok = self.peek(offset)
        return tok.kind == "op" and tok.value == op

    def accept_word(self, *words):
        if self.at_word(*words):
            return self.next().value
        return None

    def expect_word(self, *words):
        word = self.accept_word(*words)
        if word is None:
            raise unexpected(self.peek())
        return word

    def accept_op(self, op):
        tok = self.tokens[self.pos]
        if tok.kind == "op" and tok.value == op:
            self.pos += 1
            return True
        return False

    def expect_op(self, op):
        if not self.accept_op(op):
            raise unexpected(self.peek())

    def at_statement_end(self):
        tok = self.peek()
        return tok.kind == "end" or (tok.kind == "op" and tok.value == ";") or \
            (tok.kind == "word" and tok.value in _STATEMENT_WORDS)

    def at_identifier(self, offset=0):
        tok = self.peek(offset)
        return tok.kind == "id" or (tok.kind == "word" and tok.value not in _RESERVED and tok.text[0] != "@")

    def identifier(self):
        """One name part: a quoted identifier or a bare word that is no reserved word."""
        tok = self.peek()
        if self.at_identifier():
            self.pos += 1
            return tok.value if tok.kind == "id" else tok.text
        raise unexpected(tok)

    def multipart(self):
        """A dotted name; empty middle parts (db..t) are kept as ''."""
        parts = [self.identifier()]
        while self.accept_op("."):
            tok = self.tokens[self.pos]
            if tok.kind == "op" and tok.value == ".":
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
        in_database = len(parts) <= 3 and database.upper() == self.database and name != ""
        if in_database and schema.lower() in ("dbo", ""):
            return TableRef(name, written)
        view = (schema.upper(), name.upper())
        return TableRef(None, written, view if in_database and view in _VIEWS else None)

    # batch
    def batch(self):
        statements = []
        if self.at_identifier():  # a procedure named first in a batch needs no EXEC
            statements.append(self.procedure_call())
        while self.peek().kind != "end":
            if self.accept_op(";"):
                continue
            statements.append(self.statement())
            if not self.at_statement_end():
                raise unexpected(self.peek())
        return statements

    def statement(self):
        tok = self.peek()
        parser = _STATEMENT_PARSERS.get(tok.value) if tok.kind == "word" else None
        if parser is None:
            raise unexpected(tok)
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
            raise unexpected(tok)
        self.expect_op(">")
        tok = self.next()
        if tok.kind != "num" or tok.text != "0":
            raise unexpected(tok)
        if not self.at_word("COMMIT", "ROLLBACK"):
            raise unexpected(self.peek())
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
                raise unexpected(value)
            return Control("SET", (option, value.text))
        if option not in _SET_OPTIONS:
            raise unexpected(tok)
        value = self.expect_word("ON", "OFF")
        wanted = _SET_OPTIONS[option]
        if wanted is not None and value != wanted:
            raise unexpected(self.tokens[self.pos - 1])
        return Control("SET", (option, value))

    def use(self):
        self.next()
        return Control("USE", (self.identifier(),))

    def execute(self):
        self.next()
        return self.procedure_call()

    def procedure_call(self):
        """A served procedure and its arguments (literals)."""
        parts = self.multipart()
        args = []
        while not self.at_statement_end():
            if args and not self.accept_op(","):
                raise unexpected(self.peek())
            sign = "-" if self.accept_op("-") else ""
            tok = self.next()
            if tok.kind == "num":
                args.append(float(sign + tok.text) if any(c in tok.text for c in ".eE") else int(sign + tok.text))
            elif tok.kind == "str" and not sign:
                args.append(tok.value)
            elif tok.kind == "word" and tok.value == "NULL" and not sign:
                args.append(None)
            else:
                raise unexpected(tok)
        name = parts[-1].lower()
        if name not in PROCEDURES or len(parts) > 3 or any(p.lower() not in ("dbo", "sys", "") for p in parts[1:-1]):
            raise SqlError(2812, f"Could not find stored procedure '{'.'.join(parts)}'.")
        return Control("EXEC", (name, tuple(args)))

    # expressions
    def expression(self, out, stop=(), allow=(), list_ends=False):
        """Copy an expression up to a stop word, an alias or the statement's end.

        With `list_ends` a comma outside parentheses also ends it. Returns the
        name as written when the expression is one column name, else None.
        """
        depth = 0
        start = len(out.parts)
        column = None
        operand = False  # the last thing copied ends an operand: a name after it is an alias
        while True:
            tok = self.peek()
            kind, value = tok.kind, tok.value
            if depth == 0 and (self.at_statement_end() or (kind == "word" and value in stop)
                               or (list_ends and kind == "op" and value == ",")):
                break
            if kind == "end" or (kind == "op" and value == ";"):
                raise unexpected(tok)
            if operand and depth == 0 and (kind == "id" or (kind == "word" and self.at_identifier())
                                           or (list_ends and kind == "str")):
                break  # an alias
            if kind == "str" or kind == "hex":
                self.next()
                out.bind(value)
                operand = True
            elif kind == "num":
                self.next()
                out.add(tok.text)
                operand = True
            elif kind == "op":
                if value == ".":
                    raise unexpected(tok)
                self.next()
                if value == "(":
                    depth += 1
                elif value == ")":
                    depth -= 1
                    if depth < 0:
                        raise unexpected(tok)
                out.add(value)
                operand = value == ")"
            elif kind == "word" and value[0] == "@":
                if value[1] == "@" and value not in _VARIABLES:
                    raise undeclared(tok.text)
                self.next()
                out.bind(Variable(value, tok.text))  # @name: a parameter of the call, or undeclared
                out.dynamic = operand = True
            elif kind == "word" and (value in _EXPR_WORDS or value in allow):
                self.next()
                out.add(value)
                operand = value in ("NULL", "END")
            elif kind == "word" and self.at_op("(", 1):
                self.function(out)
                operand = True
            else:
                parts = self.multipart()
                if self.at_op("("):
                    raise SqlError(195, f"'{'.'.join(parts)}' is not a recognized built-in function name.", 15)
                if len(parts) > 2 or "" in parts:
                    raise syntax_error(".".join(parts))
                column = parts[-1]
                out.add(".".join(quote_identifier(p) for p in parts))
                operand = True
        if len(out.parts) == start:
            raise unexpected(self.peek())
        return column if len(out.parts) == start + 1 else None

    def function(self, out):
        """A call of a served function: copied, or answered from the session."""
        tok = self.next()
        name = tok.value
        if name == "CAST":
            self.expect_op("(")
            out.add("CAST (")
            self.expression(out, stop=("AS",))
            self.expect_word("AS")
            out.add("AS " + self.type_name())
            self.expect_op(")")
            out.add(")")
        elif name in _SESSION_FUNCTIONS:
            self.expect_op("(")
            argument = None
            if name == "SERVERPROPERTY":
                arg = self.next()
                if arg.kind != "str":
                    raise unexpected(arg)
                argument = arg.value
            self.expect_op(")")
            out.bind(Variable(name, argument))
            out.dynamic = True
        elif name in _FUNCTIONS:
            out.add(_FUNCTIONS[name])
        else:
            raise SqlError(195, f"'{tok.text}' is not a recognized built-in function name.", 15)

    def type_name(self):
        """A column type, with its length or precision (which SQLite ignores); the SQLite type."""
        tok = self.next()
        sqlite_type = _COLUMN_TYPES.get(tok.value.upper()) if tok.kind in ("word", "id") else None
        if sqlite_type is None:
            raise unexpected(tok)
        if self.accept_op("("):
            if not self.accept_word("MAX"):
                size = self.next()
                if size.kind != "num":
                    raise unexpected(size)
            self.expect_op(")")
        return sqlite_type

    # queries
    def select(self):
        self.next()
        out = _Output(["SELECT"])
        if self.accept_word("DISTINCT"):
            out.add("DISTINCT")
        limit = self.top()
        self.select_list(out)
        table = None
        if self.accept_word("FROM"):
            table = self.table()
            if self.at_op("("):  # a table-valued function
                raise SqlError(208, f"Invalid object name '{table.written}'.")
            out.add("FROM")
            alias = None
            if self.accept_word("AS") or self.at_identifier():
                alias = self.identifier()
            if table.view is not None:
                view_sql, view_params = _VIEWS[table.view]
                out.add(f"( {view_sql} ) AS {quote_identifier(alias or table.view[1])}")
                out.params.extend(view_params)
                out.dynamic = out.dynamic or bool(view_params)
            else:
                out.add(quote_identifier(table.name or ""))
                if alias is not None:
                    out.add(quote_identifier(alias))
            self.where(out, stop=("GROUP", "HAVING", "ORDER"))
        if self.accept_word("GROUP"):
            self.expect_word("BY")
            out.add("GROUP BY")
            self.expression(out, stop=("HAVING", "ORDER"))
        if self.accept_word("HAVING"):
            out.add("HAVING")
            self.expression(out, stop=("ORDER",))
        if self.accept_word("ORDER"):
            self.expect_word("BY")
            out.add("ORDER BY")
            self.expression(out, allow=("ASC", "DESC"))
        if limit is not None:
            out.add(f"LIMIT {limit}")
        return Query("SELECT", out.sql(), out.params, table, out.dynamic)

    def top(self):
        """TOP n or TOP (n): the number of rows, or None."""
        if not self.accept_word("TOP"):
            return None
        parenthesized = self.accept_op("(")
        tok = self.next()
        if tok.kind != "num" or not tok.text.isdigit():
            raise unexpected(tok)
        if parenthesized:
            self.expect_op(")")
        if self.at_word("PERCENT", "WITH"):
            raise unexpected(self.peek())
        return int(tok.text)

    def select_list(self, out):
        """The result columns, each named as SQL Server names it."""
        while True:
            if self.at_op("*"):
                self.next()
                out.add("*")
            elif self.at_identifier() and self.at_op(".", 1) and self.at_op("*", 2):
                out.add(quote_identifier(self.identifier()) + ".*")
                self.pos += 2
            else:
                alias = None
                if self.at_identifier() and self.at_op("=", 1):  # alias = expression
                    alias = self.identifier()
                    self.next()
                column = self.expression(out, stop=_SELECT_STOP, list_ends=True)
                if alias is None and (self.accept_word("AS") or self.at_identifier() or self.peek().kind == "str"):
                    tok = self.peek()
                    alias = self.next().value if tok.kind == "str" else self.identifier()
                out.add("AS " + quote_identifier(alias if alias is not None else column or ""))
            if not self.accept_op(","):
                return
            out.add(",")

    def where(self, out, stop=()):
        if self.accept_word("WHERE"):
            out.add("WHERE")
            self.expression(out, stop=stop)

    def update(self):
        self.next()
        table = self.table()
        self.expect_word("SET")
        out = _Output(["UPDATE", quote_identifier(table.name or ""), "SET"])
        while True:  # column = expression, ...
            out.add(quote_identifier(self.identifier()))
            self.expect_op("=")
            out.add("=")
            self.expression(out, stop=("WHERE",), list_ends=True)
            if not self.accept_op(","):
                break
            out.add(",")
        self.where(out)
        return Query("UPDATE", out.sql(), out.params, table, out.dynamic)

    def insert(self):
        self.next()
        self.accept_word("INTO")
        table = self.table()
        out = _Output(["INSERT INTO", quote_identifier(table.name or "")])
        if self.at_op("("):
            self.expect_op("(")
            names = [self.identifier()]
            while self.accept_op(","):
                names.append(self.identifier())
            self.expect_op(")")
            out.add("(" + ", ".join(quote_identifier(n) for n in names) + ")")
        self.expect_word("VALUES")
        out.add("VALUES")
        self.expression(out)
        return Query("INSERT", out.sql(), out.params, table, out.dynamic)

    def delete(self):
        self.next()
        self.accept_word("FROM")
        table = self.table()
        out = _Output(["DELETE FROM", quote_identifier(table.name or "")])
        self.where(out)
        return Query("DELETE", out.sql(), out.params, table, out.dynamic)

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
        parts = [quote_identifier(self.identifier()), self.type_name()]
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


def undeclared(name):
    return SqlError(137, f'Must declare the scalar variable "{name}".', 15)


def parameters_of(statements):
    """The call parameters that the statements use, in order of use: upper-cased @name -> the name as written."""
    used = {}
    for q in statements:
        if isinstance(q, Query) and q.dynamic:
            for p in q.params:
                if isinstance(p, Variable) and p.name[:2] != "@@" and p.name[0] == "@":
                    used.setdefault(p.name, p.argument)
    return used


def unexpected(tok):
    """The error for a token where it cannot stand, naming it as SQL Server would."""
    if tok.kind == "word" and tok.value in _UNSERVED:
        return SqlError(40517, f"Keyword or statement option '{tok.text}' is not supported in this version "
                               "of SQL Server.")
    if tok.kind == "word" and tok.value in _RESERVED:
        return SqlError(156, f"Incorrect syntax near the keyword '{tok.text}'.", 15)
    if tok.kind == "end":
        return SqlError(102, "Incorrect syntax near the end of the statement." if not tok.text else
                        f"Incorrect syntax near '{tok.text}'.", 15)
    return syntax_error(tok.text)


def translate(sql, database):
    """Parse a batch into a tuple of Query and Control statements; SqlError 102 if not served.

    Drivers send the same short batches over and over (SET options, BEGIN
    TRAN, COMMIT TRAN), so those results are cached; callers must not change them.
    A batch made only of the UPDATEs that TORVEX writes results with is read
    by one pattern instead (see _plain_updates); it gives the same statements.
    """
    plain = _plain_updates(sql, database)
    if plain is not None:
        return plain
    if len(sql) <= 1024:
        return _translate_cached(sql, database)
    return _translate(sql, database)


# The UPDATE that writes a result row, in exactly the form TORVEX sends it:
#   UPDATE [db].[schema].[table] SET [c] = N'...'[, [c] = N'...'] WHERE [c] = 123
# one or more per batch, a newline between two. Bracketed names hold no `]`
# and no NUL, literals double their quotes. Parsing this through the tokenizer
# costs many times what SQLite takes to run it, and a write-back sends
# thousands of them.
_BRACKETED = r"\[([^\]\x00]+)\]"
_LITERAL = r"N'([^']*(?:''[^']*)*)'"
_PLAIN_UPDATE = re.compile(
    rf"UPDATE {_BRACKETED}\.\[([^\]\x00]*)\]\.{_BRACKETED} SET {_BRACKETED} = {_LITERAL}"
    rf"(?:, {_BRACKETED} = {_LITERAL})? WHERE {_BRACKETED} = ([0-9]+)(?:\n|\Z)")


def _plain_updates(sql, database):
    """The statements of a batch of result-row UPDATEs, as the parser would give them; None for any other batch.

    Only a table of the served database (`[db].[dbo].[t]` or `[db].[].[t]`) is
    taken; anything else goes through the parser, with its errors.
    """
    if not sql.startswith("UPDATE ["):
        return None
    served = database.upper()
    statements = []
    append = statements.append
    shapes = {}  # (names of the statement) -> (its SQLite text up to the key's value, its table)
    pos, end = 0, len(sql)
    match = _PLAIN_UPDATE.match
    while pos < end:
        m = match(sql, pos)
        if m is None:
            return None
        db, schema, name, first, first_value, second, second_value, key, number = m.groups()
        shape = (db, schema, name, first, second, key)
        known = shapes.get(shape)
        if known is None:
            if db.upper() != served or schema.lower() not in ("dbo", ""):
                return None
            assignments = " , ".join(f"{quote_identifier(c)} = ?" for c in (first, second) if c is not None)
            known = shapes[shape] = (
                f"UPDATE {quote_identifier(name)} SET {assignments} WHERE {quote_identifier(key)} = ",
                TableRef(name, f"{db}.{schema}.{name}"))
        text, table = known
        values = [first_value.replace("''", "'")]
        if second is not None:
            values.append(second_value.replace("''", "'"))
        append(Query("UPDATE", text + number, values, table))
        pos = m.end()
    return tuple(statements) if statements else None


def _translate(sql, database):
    return tuple(_Parser(tokenize(sql), database).batch())


_translate_cached = lru_cache(maxsize=256)(_translate)
