"""SQL Server stand-in: a TDS server that runs the statements on a SQLite file.

Real SQL Server drivers (pymssql over FreeTDS, python-tds) log in and run the
statements that TORVEX sends. Each client connection is served by a thread of
its own with a SQLite connection of its own, so its transaction is its own: a commit makes it
durable, a disconnect without commit rolls it back, and other connections see
only committed rows. The SQLite file is switched to WAL mode, so readers and a
writer do not block each other; a second writer waits for the first up to the
lock timeout and then gets error 1222.

A client must complete its login within `login_timeout` seconds (however
slowly its bytes arrive), and may not send more than a few kilobytes before
it has; SQLite is opened only for a client that logged in. Logged-in
connections have TCP keepalive on, so that a client that vanished without
closing (and its open transaction with the write lock) is dropped within
about `keepalive_idle + keepalive_interval * keepalive_count` seconds. At most
`max_sessions` clients are logged in at once; the next one is refused at
login with error 17809, which its driver reports. Connections still logging
in have a budget of their own (see admission.py), and guessing is slowed.

A request, each value a statement makes and the reply to a request are
bounded in size; past a bound the request is refused with SQL Server's
error (8623, 7119, 701) and the session goes on.

Parameterised statements arrive as procedure calls (sp_executesql,
sp_prepexec, sp_prepare, sp_execute, sp_unprepare); their values are bound
like literals.

Events go to the `logging` logger of this module: start, stop, logins (user
and address, never the password), failed statements and clients that left
before login at INFO, dropped connections at WARNING, every statement at DEBUG.

    with SqlServerStandin(db="plant.sqlite", password=secret) as server:
        pymssql.connect(host=server.address, port=server.port, user="sa",
                        password=secret, database="TORVEX")
"""
import ctypes
import hmac
import itertools
import logging
import math
import os
import queue
import re
import selectors
import socket
import sqlite3
import struct
import sys
import threading
import time

from . import admission, applock, rpc, serve_until_signalled, tds
from .sqlrewrite import (Control, SqlError, Variable, parameters_of, syntax_error, too_complex, translate,
                         undeclared)

PASSWORD_ENV = "TORVEX_STANDIN_PASSWORD"
logger = logging.getLogger(__name__)

_CURCMD = {"SELECT": 0xC1, "INSERT": 0xC3, "DELETE": 0xC4, "UPDATE": 0xC5}
_AFTER_LOGIN = frozenset({tds.SQL_BATCH, tds.RPC, tds.ATTENTION, tds.TRANSACTION})
_TM_BEGIN, _TM_COMMIT, _TM_ROLLBACK = 5, 7, 8
_descriptors = itertools.count(1)
_IDLE_WORKER_SECONDS = 2.0
_BACKLOG = 1024
# Statements a session keeps prepared (sp_prepare, sp_prepexec), by number and by
# characters in all; beyond either, the oldest go first (the newest always stays).
_MAX_PREPARED = 1000
_MAX_PREPARED_CHARS = 4 * 1024 * 1024
_DECLARED = re.compile(r"(@\w+)")
# A flood is logged once per this many seconds of its going on (per address for guessing).
_FLOOD_LOG_QUIET = 60.0


def _login_failed(user):
    return SqlError(18456, f"Login failed for user '{user}'.", 14)


def _out_of_memory():
    return SqlError(701, "There is insufficient system memory in resource pool 'default' to run this query.", 17)


def _too_long(limit):
    return SqlError(7119, f"Attempting to grow LOB beyond maximum allowed size of {limit:,} bytes.")

PRODUCT_VERSION = "16.0.2000.0"  # the version the PRELOGIN reply and LOGINACK give
VERSION_TEXT = (f"Microsoft SQL Server 2022 (RTM) - {PRODUCT_VERSION} (X64)\n"
                f"\tTORVEX SQL Server stand-in on SQLite {sqlite3.sqlite_version}\n")
_SERVER_PROPERTIES = {
    "productversion": PRODUCT_VERSION, "productmajorversion": "16", "productminorversion": "0",
    "productlevel": "RTM", "edition": "Developer Edition (64-bit)", "engineedition": 3,
    "collation": "SQL_Latin1_General_CP1_CI_AS", "isintegratedsecurityonly": 0, "issingleuser": 0,
    "machinename": tds.SERVER_NAME, "servername": tds.SERVER_NAME,
}

# Rows of sp_datatype_info_100 for the ODBC data types that drivers ask about on connect:
# TYPE_NAME, DATA_TYPE, PRECISION, LITERAL_PREFIX, LITERAL_SUFFIX, CREATE_PARAMS, NULLABLE,
# CASE_SENSITIVE, SEARCHABLE, UNSIGNED_ATTRIBUTE, MONEY, AUTO_INCREMENT, LOCAL_TYPE_NAME,
# MINIMUM_SCALE, MAXIMUM_SCALE, SQL_DATA_TYPE, SQL_DATETIME_SUB, NUM_PREC_RADIX,
# INTERVAL_PRECISION, USERTYPE.
_TYPE_INFO_COLUMNS = ("TYPE_NAME", "DATA_TYPE", "PRECISION", "LITERAL_PREFIX", "LITERAL_SUFFIX", "CREATE_PARAMS",
                      "NULLABLE", "CASE_SENSITIVE", "SEARCHABLE", "UNSIGNED_ATTRIBUTE", "MONEY", "AUTO_INCREMENT",
                      "LOCAL_TYPE_NAME", "MINIMUM_SCALE", "MAXIMUM_SCALE", "SQL_DATA_TYPE", "SQL_DATETIME_SUB",
                      "NUM_PREC_RADIX", "INTERVAL_PRECISION", "USERTYPE")
_TYPE_INFO = (
    ("int", 4, 10, None, None, None, 1, 0, 2, 0, 0, 0, "int", 0, 0, 4, None, 10, None, 7),
    ("float", 6, 53, None, None, None, 1, 0, 2, 0, 0, 0, "float", None, None, 6, None, 2, None, 8),
    ("varchar", 12, 8000, "'", "'", "max length", 1, 0, 3, None, 0, None, "varchar", None, None, 12, None,
     None, None, 2),
    ("nvarchar", -9, 4000, "N'", "'", "max length", 1, 0, 3, None, 0, None, "nvarchar", None, None, -9, None,
     None, None, 0),
    ("varbinary", -3, 8000, "0x", None, "max length", 1, 0, 2, None, 0, None, "varbinary", None, None, -3, None,
     None, None, 4),
    ("datetime", 93, 23, "'", "'", None, 1, 0, 3, None, 0, None, "datetime", 3, 3, 9, 3, None, None, 12),
)
_TYPE_INFO_KINDS = ("text", "int", "int", "text", "text", "text", "int", "int", "int", "int", "int", "int", "text",
                    "int", "int", "int", "int", "int", "int", "int")


def _sqlite_error(exc):
    """The SQL Server error that matches a SQLite failure."""
    text = str(exc)
    if isinstance(exc, sqlite3.IntegrityError):
        if text.startswith("NOT NULL constraint failed: "):
            table, _, column = text.rpartition(" ")[2].rpartition(".")
            return SqlError(515, f"Cannot insert the value NULL into column '{column}', table '{table}'; "
                                 "column does not allow nulls.")
        if text.startswith("UNIQUE constraint failed: "):
            return SqlError(2627, f"Violation of UNIQUE KEY constraint. Cannot insert duplicate key "
                                  f"({text.rpartition(' ')[2]}).", 14)
        return SqlError(547, f"The statement conflicted with a constraint: {text}.")
    if "database is locked" in text or "database table is locked" in text:
        return SqlError(1222, "Lock request time out period exceeded.")
    if text.startswith("no such column: "):
        return SqlError(207, f"Invalid column name '{text.rpartition(' ')[2]}'.")
    if text.startswith("wrong number of arguments to function "):
        name = text.rpartition(" ")[2].rstrip("()")
        return SqlError(174, f"The {name} function was given the wrong number of arguments.", 15)
    if text.endswith(": syntax error") and text.startswith('near "'):
        return syntax_error(text[6:-15])
    if text == "incomplete input" or "syntax error" in text:
        return SqlError(102, "Incorrect syntax near the end of the statement.", 15)
    return SqlError(50000, text)


def limit_values(db, limit):
    """Bound every string and blob SQLite makes, and every row it stores, to `limit` bytes."""
    if hasattr(db, "setlimit"):  # Python 3.11 and later
        db.setlimit(sqlite3.SQLITE_LIMIT_LENGTH, limit)
        return
    # Before 3.11 the limit cannot be set: REPLACE, the one served function that
    # can grow a value (nested, without end), is checked here instead.
    def replace(text, old, new):
        if text is None or old is None or new is None:
            return None
        text, old, new = map(_sqlite_text, (text, old, new))
        if old and len(text) + text.count(old) * (len(new) - len(old)) > limit:
            raise _ValueTooLong
        return text.replace(old, new) if old else text

    db.create_function("replace", 3, replace, deterministic=True)


class _ValueTooLong(Exception):
    pass


def _sqlite_text(value):
    """A value as SQLite's text functions read it."""
    if isinstance(value, str):
        return value
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    if isinstance(value, float):
        text = format(value, ".15g")
        return text if any(c in text for c in ".eni") else text + ".0"
    return str(value)


def _too_big(exc):
    """Whether a SQLite failure is a value or row over the length bound."""
    return isinstance(exc, sqlite3.DataError) or "string or blob too big" in str(exc) or (
        "user-defined function raised exception" in str(exc))


def _result_size(rows):
    """The bytes that rows take in a reply, near enough: text as UTF-16, and a few bytes for each cell."""
    size = len(rows)
    for row in rows:
        for v in row:
            kind = v.__class__
            size += 2 * len(v) + 2 if kind is str else len(v) + 2 if kind is bytes else 9
    return size


def _release_memory():
    """Hand the memory a refused request took back to the system (the C allocator keeps it otherwise)."""
    if _malloc_trim is not None:
        _malloc_trim(0)


try:
    _malloc_trim = ctypes.CDLL(None).malloc_trim  # glibc
except (AttributeError, OSError):
    _malloc_trim = None

# Refusals for a bound: after one, the memory is handed back.
_BOUND_ERRORS = frozenset({701, 7119, 8623})
_FETCH_ROWS = 1024


def _affinity(declared):
    """Result type for a column without values, by SQLite's affinity rules."""
    d = (declared or "").upper()
    if "INT" in d:
        return "int"
    if not d or any(k in d for k in ("CHAR", "CLOB", "TEXT", "BLOB")):
        return "text"
    return "float"


def _one_line(text, limit=200):
    text = " ".join(text.split())
    return text if len(text) <= limit else text[:limit - 3] + "..."


class _Reply:
    """Tokens of one response; every DONE but the last gets DONE_MORE.

    The reply to a procedure call has DONEINPROC for each statement, then its
    return status and output parameters (`returns`), then DONEPROC.
    """

    def __init__(self, version, procedure=False):
        self.version = version
        self.items = []  # bytes, or (status, curcmd, count) for a DONE
        self.summary = "ok"
        self.procedure = procedure
        self.returns = []

    def add(self, data):
        self.items.append(data)

    def add_done(self, status=0, curcmd=0, count=0):
        self.items.append((status, curcmd, count))

    def add_message(self, exc):
        self.items.append(tds.error(self.version, exc.number, exc.message, exc.severity))

    def add_error(self, exc, curcmd=0):
        self.add_message(exc)
        self.items.append((tds.DONE_ERROR, curcmd, 0))
        self.summary = f"error {exc.number}: {exc.message}"

    def encode(self):
        if self.procedure:
            failed = any(isinstance(item, tuple) and item[0] & tds.DONE_ERROR for item in self.items)
            statements = b"".join(
                item if isinstance(item, bytes) else
                tds.done(self.version, item[0] | tds.DONE_MORE, item[1], item[2], tds.DONEINPROC)
                for item in self.items)
            return (statements + tds.return_status(1 if failed else 0) + b"".join(self.returns)
                    + tds.done(self.version, tds.DONE_ERROR if failed else 0, token=tds.DONEPROC))
        if not self.items or not isinstance(self.items[-1], tuple):
            self.add_done()
        last = len(self.items) - 1
        return b"".join(
            item if isinstance(item, bytes) else
            tds.done(self.version, item[0] | (0 if i == last else tds.DONE_MORE), item[1], item[2])
            for i, item in enumerate(self.items))


class _Session:
    """One client connection: login, then request after request until it leaves."""

    def __init__(self, server, sock, peer, number, db=None):
        self.server = server
        self.sock = sock
        self.address = peer[0]
        self.name = f"connection {number} from {peer[0]}:{peer[1]}"
        self.spid = 51 + number % 30000
        self.version = tds.TDS74
        self.packet_size = tds.LOGIN_PACKET_SIZE
        # The whole login must be done within the login time, counted from the connection.
        self.reader = tds.PacketReader(sock, deadline=time.monotonic() + server.login_timeout)
        self.db = db  # the worker's SQLite connection (opened at login if None)
        self.dropped = None  # why the server dropped it before its login was done
        self.logged_in = False
        self.user = None
        self.result_left = server.max_result_bytes  # what the rows of a request's reply may still take
        self.arguments = {}  # values of the parameters of the call being run, by upper-case name
        self.prepared = {}   # handle -> statement text
        self.handles = itertools.count(1)
        self.trancount = 0
        self.nocount = False
        self.descriptor = bytes(8)
        self.tables = set()  # tables found in this batch so far (see table_exists)

    # -- life cycle --------------------------------------------------------

    @property
    def progress(self):
        """How far the login has come: the messages the client sent, then when it last sent bytes."""
        return self.reader.messages, self.reader.progress

    def run(self):
        """Serve the connection until it ends; close() runs however it ends."""
        problem = None
        level = logging.WARNING
        server = self.server
        reader = self.reader
        try:
            self.login(reader)
            if self.logged_in:
                reader.deadline = None
                self.sock.settimeout(None)
            while self.logged_in:
                try:
                    ptype, status, payload = reader.read_message(_AFTER_LOGIN, server.max_request_bytes,
                                                                 skip_oversized=True)
                except tds.MessageTooLarge as exc:
                    self.send(self.refuse_oversized(exc))
                    continue
                self.send(self.respond(ptype, status, payload))
        except (EOFError, OSError) as exc:
            if self.dropped is not None:
                pass  # already told in the server's log, once per flood
            elif isinstance(exc, EOFError):
                if not self.logged_in:  # also what a check that the port is open does
                    problem, level = "closed before login", logging.INFO
            else:
                problem = f"socket error: {exc}"
        except tds.TimedOut:
            problem = f"login not completed within {server.login_timeout:g} s"
        except tds.ProtocolError as exc:
            problem = f"protocol error: {exc}"
        except Exception as exc:  # a fault here must end only this connection
            problem = f"internal error: {exc!r}"
        finally:
            self.close()
        if problem:
            logger.log(level, "%s: %s; closed", self.name, problem)

    def abort(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def close(self):
        """The end of the session, whatever ended it: its application locks, what was not committed, the socket."""
        self.server.applocks.end_session(self)  # a session's application locks end with it
        try:
            if self.db is not None and self.db.in_transaction:  # what was not committed is rolled back
                self.db.execute("ROLLBACK")
        except sqlite3.Error:
            pass
        finally:
            self.sock.close()

    def send(self, payload, packet_size=None):
        for chunk in tds.frames(payload, packet_size or self.packet_size, self.spid):
            self.sock.sendall(chunk)

    def refuse_oversized(self, exc):
        """The reply to a request longer than the server takes (it was read and thrown away)."""
        logger.info("%s: request of more than %d bytes refused", self.name, exc.limit)
        reply = _Reply(self.version)
        reply.add_error(too_complex())
        _release_memory()
        return reply.encode()

    # -- login -------------------------------------------------------------

    def login(self, reader):
        limit = tds.MAX_LOGIN_MESSAGE
        ptype, _, payload = reader.read_message({tds.PRELOGIN, tds.LOGIN7}, limit)
        if ptype == tds.PRELOGIN:
            tds.check_prelogin(payload)
            self.send(tds.PRELOGIN_REPLY)
            _, _, payload = reader.read_message({tds.LOGIN7}, limit)
        login = tds.parse_login7(payload)
        server = self.server
        who = f"{self.name}: login {login.user!r} to {login.database!r}"
        version = tds.acknowledged_version(login.tds_version)
        server.wait_for_turn(self, reader.deadline)

        # Both are compared, always, so the time taken tells nothing about which was wrong.
        user_ok = hmac.compare_digest(login.user.encode("utf-8", "surrogatepass"), server._user_key)
        password_ok = hmac.compare_digest(login.password.encode("utf-8", "surrogatepass"), server._password_key)
        database = login.database or server.database
        errors = [_login_failed(login.user)]
        if version is None:
            reason = f"TDS version {login.tds_version:#010x} is not served"
        elif not (user_ok and password_ok):
            reason = "wrong user name or password"
        elif database.casefold() != server.database.casefold():
            reason = "no such database"
            # As SQL Server does, 4060 comes before 18456. Both have class 14:
            # pymssql reports the first message of the highest class (4060),
            # python-tds the last one (it would retry a login ending in 4060).
            errors.insert(0, SqlError(4060, f'Cannot open database "{database}" requested by the login. '
                                            "The login failed.", 14))
        else:
            reason = self.open_database()
            if reason is not None:
                errors.insert(0, SqlError(4060, f'Cannot open database "{database}" requested by the login. '
                                                "The login failed.", 14))
        if reason is None and not server.log_in(self):
            reason = f"{server.max_sessions} sessions are being served"
            errors = [SqlError(17809, f"Could not connect because the maximum number of '{server.max_sessions}' "
                                      "user connections has already been reached. The connection has been "
                                      "closed.", 20)]
        if reason is not None:
            guessing = not (user_ok and password_ok) and server.login_failed(self)
            self.refuse_login(version, errors)
            if not guessing:  # a guesser's attempts are logged once per burst, not one by one
                logger.info("%s refused (%s)", who, reason)
            return

        server.keep_alive(self.sock)
        self.user = login.user
        self.version = version
        size = tds.negotiated_packet_size(login.packet_size)
        self.send(tds.envchange_text(tds.ENV_DATABASE, server.database, "master")
                  + tds.envchange_bytes(tds.ENV_COLLATION, tds.COLLATION, b"")
                  + tds.envchange_text(tds.ENV_LANGUAGE, "us_english", "")
                  + tds.loginack(version)
                  + tds.envchange_text(tds.ENV_PACKET_SIZE, str(size), str(size))
                  + tds.done(version))
        self.packet_size = size
        logger.info("%s accepted", who)

    def refuse_login(self, version, errors):
        # No LOGINACK: the reply is read with the widths of the version asked for.
        self.version = version or tds.TDS71
        reply = _Reply(self.version)
        for error in errors[:-1]:
            reply.add_message(error)
        reply.add_error(errors[-1])
        self.send(reply.encode())

    def open_database(self):
        """Open the SQLite file unless the worker has it open; the reason if that fails."""
        if self.db is None:
            try:
                self.db = self.server.open_sqlite()
            except sqlite3.Error as exc:
                logger.warning("%s: cannot open %s: %s", self.name, self.server.db, exc)
                return "the database file cannot be opened"
        return None

    # -- requests ----------------------------------------------------------

    def respond(self, ptype, status, payload):
        if ptype == tds.ATTENTION:
            return tds.done(self.version, tds.DONE_ATTN)
        if status & tds.STATUS_IGNORE:
            return tds.done(self.version)
        if self.version >= tds.TDS72:  # skip ALL_HEADERS
            if len(payload) < 4:
                raise tds.ProtocolError("request without ALL_HEADERS")
            total = struct.unpack_from("<I", payload)[0]
            if not 4 <= total <= len(payload):
                raise tds.ProtocolError("bad ALL_HEADERS length")
            payload = payload[total:]
        if ptype == tds.SQL_BATCH:
            try:
                sql = payload.decode("utf-16-le")
            except UnicodeDecodeError:
                raise tds.ProtocolError("SQL text is not UTF-16") from None
            return self.batch(sql)
        if ptype == tds.TRANSACTION:
            return self.transaction_request(payload)
        return self.call(payload)

    def batch(self, sql):
        self.result_left = self.server.max_result_bytes
        reply = _Reply(self.version)
        try:
            self.run_statements(sql, reply)
        except SqlError as exc:
            reply.add_error(exc)
            logger.info("%s: %s -> %s", self.name, _one_line(sql), reply.summary)
            exc.__traceback__ = None  # its frames hold what the statement took
            if exc.number in _BOUND_ERRORS:
                _release_memory()
        else:
            if logger.isEnabledFor(logging.DEBUG):
                logger.debug("%s: %s -> %s", self.name, _one_line(sql), reply.summary)
        return reply.encode()

    def run_statements(self, sql, reply, arguments=None):
        call = applock.parse(sql)
        if call is not None:
            return self.server.applocks.run(call, self, reply, lambda: applock.peer_gone(self.sock))
        self.run_translated(translate(sql, self.server.database), reply, arguments)

    def run_translated(self, statements, reply, arguments=None):
        for name, written in parameters_of(statements).items():
            if name not in (arguments or ()):
                raise undeclared(written)
        self.arguments = arguments or {}
        self.tables.clear()
        try:
            for statement in statements:
                if isinstance(statement, Control):
                    self.tables.clear()  # a ROLLBACK may undo a CREATE TABLE
                    self.control(statement, reply)
                else:
                    self.query(statement, reply)
        finally:
            self.arguments = {}
            self.tables.clear()

    # -- procedure calls (parameterised statements) ----------------------------

    def call(self, payload):
        self.result_left = self.server.max_result_bytes
        reply = _Reply(self.version, procedure=True)
        procedure, sql = "RPC", ""
        try:
            call = rpc.parse_call(payload)
            procedure = call.procedure
            params = call.parameters
            name = procedure.lower()
            if name == "sp_executesql":
                sql = self.text_parameter(params, 0)
                declared = self.text_parameter(params, 1, required=False)
                self.run_statements(sql, reply, self.call_arguments(declared, params[2:]))
            elif name in ("sp_prepexec", "sp_prepare"):
                declared = self.text_parameter(params, 1, required=False)
                sql = self.text_parameter(params, 2)
                statements = translate(sql, self.server.database)  # refused now if it is not served
                handle = self.prepare(declared, sql)
                # The handle goes back even when the statements then fail, so the client can unprepare it.
                reply.returns.append(tds.return_int(self.version, 0, params[0].name, handle))
                if name == "sp_prepexec":
                    self.run_translated(statements, reply, self.call_arguments(declared, params[3:]))
            elif name == "sp_execute":
                declared, sql = self.prepared.get(self.handle_parameter(params), (None, None))
                if sql is None:
                    raise SqlError(8179, f"Could not find prepared statement with handle {params[0].value}.")
                self.run_statements(sql, reply, self.call_arguments(declared, params[1:]))
            elif name == "sp_unprepare":
                self.prepared.pop(self.handle_parameter(params), None)
            else:
                raise SqlError(2812, f"Could not find stored procedure '{procedure}'.")
        except SqlError as exc:
            reply.add_error(exc)
            logger.info("%s: %s %s -> %s", self.name, procedure, _one_line(sql), reply.summary)
            exc.__traceback__ = None  # its frames hold what the statement took
            if exc.number in _BOUND_ERRORS:
                _release_memory()
        else:
            if logger.isEnabledFor(logging.DEBUG):
                logger.debug("%s: %s %s -> %s", self.name, procedure, _one_line(sql), reply.summary)
        return reply.encode()

    @staticmethod
    def text_parameter(params, index, required=True):
        if index < len(params) and isinstance(params[index].value, str):
            return params[index].value
        if index >= len(params) and not required:
            return ""
        raise SqlError(214, f"Procedure expects parameter {index + 1} of type 'ntext/nchar/nvarchar'.")

    @staticmethod
    def handle_parameter(params):
        if not params or not isinstance(params[0].value, int):
            raise SqlError(214, "Procedure expects parameter 1 (the handle) of type 'int'.")
        return params[0].value

    @staticmethod
    def call_arguments(declared, values):
        """Values by upper-case @name: named ones by their name, the others in declaration order."""
        names = [name.upper() for name in _DECLARED.findall(declared or "")]
        arguments = {}
        for position, param in enumerate(values):
            if param.name:
                arguments[param.name.upper()] = param.value
            elif position < len(names):
                arguments[names[position]] = param.value
            else:
                raise SqlError(8144, "Procedure or function has too many arguments specified.")
        return arguments

    def prepare(self, declared, sql):
        handle = next(self.handles)
        self.prepared[handle] = (declared, sql)
        chars = sum(len(d) + len(q) for d, q in self.prepared.values())
        while len(self.prepared) > 1 and (len(self.prepared) > _MAX_PREPARED or chars > _MAX_PREPARED_CHARS):
            d, q = self.prepared.pop(next(iter(self.prepared)))
            chars -= len(d) + len(q)
        return handle

    def control(self, statement, reply):
        verb = statement.verb
        if verb == "SET":
            option, value = statement.args
            if option == "NOCOUNT":
                self.nocount = value == "ON"
        elif verb == "USE":
            name = statement.args[0]
            if name.casefold() != self.server.database.casefold():
                raise SqlError(911, f"Database '{name}' does not exist. Make sure that the name is entered correctly.")
            reply.add(tds.envchange_text(tds.ENV_DATABASE, self.server.database, self.server.database))
        elif verb == "EXEC":
            self.procedure(*statement.args, reply)
        elif statement.only_in_transaction and self.trancount == 0:
            pass
        elif verb == "BEGIN":
            self.begin()
        elif verb == "COMMIT":
            self.commit()
        else:
            self.rollback()

    def procedure(self, name, args, reply):
        """The served procedures: the data type information ODBC drivers ask for."""
        wanted = args[0] if args else None
        rows = [row for row in _TYPE_INFO if wanted is None or row[1] == wanted]
        columns = tds.encode_columns(rows, len(_TYPE_INFO_COLUMNS), _TYPE_INFO_KINDS.__getitem__, self.version)
        reply.add(tds.result_set(self.version, _TYPE_INFO_COLUMNS, columns))
        reply.add_done(0 if self.nocount else tds.DONE_COUNT, _CURCMD["SELECT"], len(rows))
        reply.summary = f"{len(rows)} row(s)"

    def variable(self, value):
        """The value of a server or session variable in a statement's parameters."""
        if not isinstance(value, Variable):
            return value
        name = value.name
        if name[0] == "@" and name[1] != "@":
            return self.arguments[name]
        if name == "@@SPID":
            return self.spid
        if name == "@@TRANCOUNT":
            return self.trancount
        if name == "@@VERSION":
            return VERSION_TEXT
        if name == "DB_NAME":
            return self.server.database
        if name in ("SCHEMA_NAME", "USER_NAME"):
            return "dbo"
        if name in ("SUSER_NAME", "SUSER_SNAME"):
            return self.user
        if name == "SERVERPROPERTY":
            return _SERVER_PROPERTIES.get(value.argument.casefold())
        if name == "@@LANGUAGE":
            return "us_english"
        if name == "@@MAX_PRECISION":
            return 38
        return tds.SERVER_NAME  # @@SERVERNAME, @@SERVICENAME

    def query(self, q, reply):
        curcmd = _CURCMD.get(q.verb, 0)
        table = q.table
        params = [self.variable(p) for p in q.params] if q.dynamic else q.params
        if table is not None and table.view is None:
            exists = table.name is not None and self.table_exists(table.name)
            if q.verb == "CREATE" and exists:
                raise SqlError(2714, f"There is already an object named '{table.name}' in the database.")
            if q.verb == "DROP" and not exists:
                raise SqlError(3701, f"Cannot drop the table '{table.written}', because it does not exist "
                                     "or you do not have permission.", 11)
            if table.name is None or (q.verb != "CREATE" and not exists):
                raise SqlError(208, f"Invalid object name '{table.written}'.")
        if q.verb != "SELECT":
            self.before_write()
        if q.verb in ("CREATE", "DROP"):
            self.tables.clear()
        try:
            cursor = self.db.execute(q.sql, params)
            if q.verb == "SELECT":
                names = [d[0] for d in cursor.description]
                rows = self.fetch(cursor)
        except sqlite3.Error as exc:
            if table is not None and table.view is None and str(exc).startswith("no such table: "):
                # Dropped by another connection since it was found.
                raise SqlError(208, f"Invalid object name '{table.written}'.") from None
            if _too_big(exc):
                raise _too_long(self.server.max_value_bytes) from None
            raise _sqlite_error(exc) from None
        count_bit = 0 if self.nocount else tds.DONE_COUNT
        if q.verb == "SELECT":
            declared = {}
            if table is not None and table.view is None and \
                    any(all(r[i] is None for r in rows) for i in range(len(names))):
                declared = {name.casefold(): kind for name, kind in
                            self.db.execute("SELECT name, type FROM pragma_table_info(?)", (table.name,))}
            try:
                columns = tds.encode_columns(rows, len(names),
                                             lambda i: _affinity(declared.get(names[i].casefold())), self.version)
            except tds.ValueTooLong as exc:
                raise SqlError(50000, str(exc)) from None
            reply.add(tds.result_set(self.version, names, columns))
            reply.add_done(count_bit, curcmd, len(rows))
            reply.summary = f"{len(rows)} row(s)"
        elif q.verb in ("CREATE", "DROP"):
            reply.add_done()
        else:
            reply.add_done(count_bit, curcmd, max(cursor.rowcount, 0))
            reply.summary = f"{cursor.rowcount} row(s) affected"

    def fetch(self, cursor):
        """The rows of a SELECT; error 701 once they would take the reply past its bound."""
        rows = []
        left = self.result_left
        while True:
            chunk = cursor.fetchmany(_FETCH_ROWS)
            left -= _result_size(chunk)
            if left < 0:
                del rows, chunk
                cursor.close()
                raise _out_of_memory()
            rows += chunk
            if len(chunk) < _FETCH_ROWS:
                break
        self.result_left = left
        return rows

    def table_exists(self, name):
        """Whether the table or view exists; one found is taken as found for the rest of the batch.

        Only CREATE, DROP and a rolled-back transaction change that, and the
        batch forgets what it found at each of them.
        """
        if name in self.tables:
            return True
        found = self.db.execute("SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') AND name = ? "
                                "COLLATE NOCASE", (name,)).fetchone()
        if found is not None:
            self.tables.add(name)
        return found is not None

    # -- transactions --------------------------------------------------------

    def _sqlite(self, sql):
        try:
            self.db.execute(sql)
        except sqlite3.Error as exc:
            raise _sqlite_error(exc) from None

    # The SQLite transaction starts at the first write of a SQL Server
    # transaction (BEGIN IMMEDIATE, so a second writer waits for the lock).
    # Until then reads run on their own and see the latest committed rows; once
    # the write lock is held nobody else can commit, so the same holds after.
    # This gives READ COMMITTED, and an open but unused transaction (pymssql
    # always keeps one) holds no lock.

    def begin(self):
        if self.trancount == 0:
            self.descriptor = struct.pack("<Q", next(_descriptors))
        self.trancount += 1

    def before_write(self):
        if self.trancount and not self.db.in_transaction:
            self._sqlite("BEGIN IMMEDIATE")

    def commit(self):
        if self.trancount == 0:
            raise SqlError(3902, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.")
        if self.trancount == 1 and self.db.in_transaction:
            self._sqlite("COMMIT")  # on failure the transaction stays open
        self.trancount -= 1

    def rollback(self):
        if self.trancount == 0:
            raise SqlError(3903, "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.")
        self.trancount = 0
        if self.db.in_transaction:
            self._sqlite("ROLLBACK")

    def transaction_request(self, body):
        """Transaction Manager request: begin, commit or roll back, with descriptors."""
        if len(body) < 2:
            raise tds.ProtocolError("short transaction manager request")
        kind = struct.unpack_from("<H", body)[0]
        reply = _Reply(self.version)
        names = {_TM_BEGIN: "BEGIN", _TM_COMMIT: "COMMIT", _TM_ROLLBACK: "ROLLBACK"}
        try:
            if kind == _TM_BEGIN:
                self.begin()
                reply.add(tds.envchange_bytes(tds.ENV_BEGIN_TRAN, self.descriptor, b""))
            elif kind in (_TM_COMMIT, _TM_ROLLBACK):
                flags_at = 3 + 2 * body[2] if len(body) > 2 else len(body)
                begin_again = flags_at < len(body) and body[flags_at] & 1
                old = self.descriptor
                if kind == _TM_COMMIT:
                    self.commit()
                    reply.add(tds.envchange_bytes(tds.ENV_COMMIT_TRAN, b"", old))
                else:
                    self.rollback()
                    reply.add(tds.envchange_bytes(tds.ENV_ROLLBACK_TRAN, b"", old))
                if begin_again:
                    self.begin()
                    reply.add(tds.envchange_bytes(tds.ENV_BEGIN_TRAN, self.descriptor, b""))
            else:
                raise SqlError(50000, f"Transaction manager request {kind} is not served.")
        except SqlError as exc:
            reply.add_error(exc)
        if reply.summary != "ok":
            logger.info("%s: transaction manager %s -> %s", self.name, names.get(kind, kind), reply.summary)
        elif logger.isEnabledFor(logging.DEBUG):
            logger.debug("%s: transaction manager %s -> %s", self.name, names.get(kind, kind), reply.summary)
        return reply.encode()


class SqlServerStandin:
    """A TDS server on address:port that serves one database from a SQLite file.

    Logins must give `user` and `password`; the database named at login (or by
    USE) must be `database` (compared case-insensitively). A writer waits up
    to `lock_timeout` seconds for another writer's lock.

    At most `max_sessions` clients are logged in at once. Connections that have
    not completed their login are counted apart: at most `max_pending` of
    them, and `max_pending_per_address` from one client address; a new one
    beyond either takes the place of one that has come least far in its
    login (see admission.py). After a few failed logins from one address, each
    further attempt from it waits longer, up to `max_login_delay` seconds.
    A request may hold `max_request_bytes`, a value `max_value_bytes` and the
    reply to a request `max_result_bytes`; past a bound the request is
    refused with an error and the session goes on.
    """

    def __init__(self, db, password, *, address="127.0.0.1", port=0, database="TORVEX", user="sa",
                 lock_timeout=5.0, login_timeout=30.0, max_sessions=100, keepalive_idle=60.0,
                 keepalive_interval=10.0, keepalive_count=3, max_pending=64, max_pending_per_address=16,
                 max_login_delay=4.0, max_request_bytes=tds.MAX_MESSAGE, max_value_bytes=16 * 2**20,
                 max_result_bytes=256 * 2**20):
        if not isinstance(password, str) or not password:
            raise ValueError("the stand-in needs a non-empty password")
        if not (0 < login_timeout < math.inf and 1 <= keepalive_idle < math.inf and 1 <= keepalive_interval < math.inf
                and max_sessions >= 1 and keepalive_count >= 1):
            raise ValueError("the login time-out, session cap and keepalive settings must be positive "
                             "(keepalive times at least 1 s)")
        if not (0 <= max_login_delay < math.inf and min(max_request_bytes, max_value_bytes, max_result_bytes) >= 1024):
            raise ValueError("the login delay must not be negative and the size bounds at least 1 KiB")
        self.db = os.fspath(db)
        self.address = address
        self.port = port
        self.database = database
        self.user = user
        self.lock_timeout = lock_timeout
        self.login_timeout = login_timeout
        self.max_sessions = max_sessions
        self.max_request_bytes = int(max_request_bytes)
        self.max_value_bytes = int(max_value_bytes)
        self.max_result_bytes = int(max_result_bytes)
        self.keepalive = (int(keepalive_idle), int(keepalive_interval), int(keepalive_count))
        self._user_key = user.encode("utf-8", "surrogatepass")
        self._password_key = password.encode("utf-8", "surrogatepass")
        self._listener = None
        self._wake = None
        self._accept_thread = None
        self._numbers = itertools.count(1)
        self._lock = threading.Lock()   # guards everything below
        self._halt = threading.Event()  # set by stop(): ends the waits of slowed logins
        self._stopping = False
        self._sessions = set()          # every connection being served, logged in or not
        self._logged_in = 0
        self._pending = admission.PendingLogins(max_pending, max_pending_per_address)
        self._throttle = admission.LoginThrottle(longest=max_login_delay)
        self._once = admission.Once(_FLOOD_LOG_QUIET)
        self._workers = []
        self._idle_workers = 0          # workers waiting for a connection
        self._queue = None              # accepted connections for the workers
        self._keeper = None
        self._stop_lock = threading.Lock()  # one stop at a time: a second caller waits, then finds it stopped
        self.applocks = applock.AppLocks()

    def __repr__(self):
        return f"SqlServerStandin(db={self.db!r}, address={self.address!r}, port={self.port})"

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def active_connections(self):
        """Number of client connections being served, logged in or not."""
        with self._lock:
            return len(self._sessions)

    @property
    def logged_in(self):
        """Number of sessions logged in."""
        with self._lock:
            return self._logged_in

    def keep_alive(self, sock):
        """Probe an idle connection, and drop it when its peer stops answering."""
        idle, interval, count = self.keepalive
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
        for option, value in (("TCP_KEEPIDLE", idle), ("TCP_KEEPINTVL", interval), ("TCP_KEEPCNT", count),
                              # A reply the peer never acknowledges ends it as soon.
                              ("TCP_USER_TIMEOUT", (idle + interval * count) * 1000)):
            if hasattr(socket, option):
                sock.setsockopt(socket.IPPROTO_TCP, getattr(socket, option), value)

    def open_sqlite(self):
        db = sqlite3.connect(self.db, timeout=self.lock_timeout, isolation_level=None, check_same_thread=False)
        limit_values(db, self.max_value_bytes)
        return db

    # -- logins --------------------------------------------------------------

    def wait_for_turn(self, session, deadline):
        """Wait as long as failed logins from the session's address impose.

        An attempt whose turn would come after its login deadline waits until
        then and is closed unchecked (told in the log once, with the burst).
        """
        with self._lock:
            wait = self._throttle.reserve(session.address, deadline)
        if wait is None:
            self._halt.wait(max(deadline - time.monotonic(), 0))
            session.dropped = "slowed"
            raise EOFError
        if wait > 0:
            self._halt.wait(wait)

    def login_failed(self, session):
        """Count a failed login; True once its address is being slowed (then its attempts are not logged one by one)."""
        with self._lock:
            failures = self._throttle.failed(session.address)
        free = self._throttle.free
        if failures == free:
            logger.warning("client %s: %d failed logins; its further attempts are slowed, up to %g s each",
                           session.address, failures, self._throttle.longest)
        return failures > free

    def log_in(self, session):
        """Count the session among the logged-in ones; False if max_sessions are."""
        with self._lock:
            if session.dropped is not None:
                raise EOFError
            if self._logged_in >= self.max_sessions:
                return False
            self._pending.remove(session)
            self._logged_in += 1
            session.logged_in = True
        return True

    # -- serving -------------------------------------------------------------

    def start(self):
        if self._listener is not None:
            raise RuntimeError("the stand-in is already serving")
        # WAL lets readers and one writer proceed side by side. The connection
        # stays open while serving, so the WAL file is not rebuilt per client.
        keeper = self.open_sqlite()
        opened = [keeper]
        try:
            keeper.execute("PRAGMA journal_mode=WAL").fetchall()
            family = socket.AF_INET6 if ":" in self.address else socket.AF_INET
            # A deep queue: under a flood that reconnects as fast as it is dropped, a
            # full one would drop a real client's SYN and cost it a second or more.
            listener = socket.create_server((self.address, self.port), family=family, backlog=_BACKLOG)
            opened.append(listener)
            wake = socket.socketpair()
        except BaseException:
            for thing in opened:
                thing.close()
            raise
        self._stopping = False
        self._halt.clear()
        self._keeper = keeper
        self.applocks.start()
        listener.setblocking(False)
        self._listener = listener
        self.port = listener.getsockname()[1]
        self._wake = wake
        self._queue = queue.SimpleQueue()
        self._accept_thread = threading.Thread(target=self._accept_loop, name="sqlserver-standin", daemon=True)
        self._accept_thread.start()
        return self

    def stop(self):
        """Stop listening, close every client connection and wait for all threads."""
        with self._stop_lock:
            self._stop()

    def _stop(self):
        if self._listener is None:
            return
        self._wake[1].send(b"\0")
        self._accept_thread.join()
        self.applocks.stop()  # waits for an application lock end with -2
        for sock in (self._listener, *self._wake):
            sock.close()
        self._listener = self._wake = self._accept_thread = None
        with self._lock:
            self._stopping = True
            sessions, workers = list(self._sessions), list(self._workers)
        self._halt.set()
        for session in sessions:
            session.abort()
        for _ in workers:
            self._queue.put(None)
        for thread in workers:
            thread.join()
        while not self._queue.empty():  # accepted but never served
            session = self._queue.get()
            if session is not None:
                session.close()
        self._sessions.clear()
        self._logged_in = 0
        self._pending = admission.PendingLogins(self._pending.total, self._pending.per_address)
        self._workers, self._idle_workers = [], 0
        self._keeper.close()
        self._keeper = None

    def _accept_loop(self):
        with selectors.DefaultSelector() as selector:
            selector.register(self._listener, selectors.EVENT_READ)
            selector.register(self._wake[0], selectors.EVENT_READ)
            while True:
                events = selector.select()
                if any(key.fileobj is self._wake[0] for key, _ in events):
                    return
                for _ in range(_BACKLOG):  # all that are waiting, but not for ever
                    try:
                        sock, peer = self._listener.accept()
                    except (BlockingIOError, InterruptedError):
                        break
                    except OSError:  # e.g. out of file descriptors: retry shortly
                        time.sleep(0.05)
                        break
                    try:
                        sock.setblocking(True)
                        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    except OSError:  # the client is already gone
                        sock.close()
                        continue
                    self._dispatch(_Session(self, sock, peer, next(self._numbers)))

    # Each connection is served by a worker thread. A worker that finishes
    # waits a little for the next connection, then ends. Starting a thread and
    # opening a SQLite connection (files, schema) each cost more than a whole
    # UPDATE, so a worker keeps its SQLite connection for the clients it serves.

    def _dispatch(self, session):
        with self._lock:
            dropped, why = self._pending.admit(session)
            if dropped is not None:
                self._drop(dropped, why)
            self._sessions.add(session)
            self._workers = [t for t in self._workers if t.is_alive()]
            self._queue.put(session)
            if self._idle_workers:
                self._idle_workers -= 1
                return
            worker = threading.Thread(target=self._work, name="sqlserver-standin-worker", daemon=True)
            self._workers.append(worker)
        try:
            worker.start()
        except RuntimeError:  # no thread could be started: the connection waits for a worker
            with self._lock:
                self._workers.remove(worker)

    def _drop(self, session, why):
        """End a connection that has not logged in, to make room for a new one (under the lock)."""
        session.dropped = why
        session.abort()
        if why == "address":
            key, text = ("address", session.address), (
                f"client {session.address}: {self._pending.per_address} connections without a completed login; "
                "the slowest are dropped for new ones")
        else:
            key, text = "total", (f"{self._pending.total} connections without a completed login; the slowest "
                                  "are dropped for new ones")
        if self._once(key):
            logger.warning("%s", text)

    def _work(self):
        db = None
        try:
            while True:
                try:
                    session = self._queue.get(timeout=_IDLE_WORKER_SECONDS)
                except queue.Empty:
                    with self._lock:
                        if not self._queue.empty():
                            continue
                        self._idle_workers -= 1
                        return
                if session is None:
                    return
                db = self._serve(session, db)
                with self._lock:
                    if self._stopping:
                        return
                    self._idle_workers += 1
        finally:
            if db is not None:
                db.close()

    def _serve(self, session, db):
        """Serve one client; return the SQLite connection if it can serve the next."""
        session.db = db
        try:
            with self._lock:
                stopping = self._stopping
            if stopping:
                session.close()
            else:
                session.run()
        finally:
            with self._lock:
                self._sessions.discard(session)
                if session.logged_in:
                    self._logged_in -= 1
                else:
                    self._pending.remove(session)
        db = session.db
        if db is not None and db.in_transaction:  # the rollback failed: do not reuse it
            db.close()
            db = None
        return db


# --- command line ------------------------------------------------------------

def add_arguments(parser):
    parser.allow_abbrev = False  # so that no --password abbreviates --password-file
    parser.add_argument("--db", required=True, metavar="FILE", help="SQLite file holding the tables")
    parser.add_argument("--address", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=1433, help="TCP port, 0 for any free one (default 1433)")
    parser.add_argument("--database", default="TORVEX", help="database name to serve (default TORVEX)")
    parser.add_argument("--user", default="sa", help="login name (default sa)")
    parser.add_argument("--password-file", metavar="FILE",
                        help=f"file holding the login password (else ${PASSWORD_ENV})")
    parser.add_argument("--login-timeout", type=float, default=30.0, metavar="SECONDS",
                        help="time a client has to complete its login (default 30)")
    parser.add_argument("--max-sessions", type=int, default=100, metavar="N",
                        help="clients logged in at once; more are refused at login (default 100)")
    parser.add_argument("--max-pending-logins", type=int, default=64, metavar="N",
                        help="connections not yet logged in; a new one beyond this takes the place of the one "
                             "longest silent (default 64)")
    parser.add_argument("--max-pending-per-address", type=int, default=16, metavar="N",
                        help="of those, from one client address (default 16)")
    parser.add_argument("--max-login-delay", type=float, default=4.0, metavar="SECONDS",
                        help="longest wait imposed on each login attempt from an address after a few failed "
                             "ones (default 4)")
    parser.add_argument("--max-request-mib", type=float, default=16.0, metavar="MIB",
                        help="largest request (a batch or a call); a larger one is refused (default 16)")
    parser.add_argument("--max-value-mib", type=float, default=16.0, metavar="MIB",
                        help="largest value a statement makes or a row stored (default 16)")
    parser.add_argument("--max-result-mib", type=float, default=256.0, metavar="MIB",
                        help="largest reply to a request; a larger one is refused (default 256)")
    parser.add_argument("--verbose", action="store_true", help="log every statement, not only failed ones")


def _read_password(args):
    if args.password_file:
        with open(args.password_file, encoding="utf-8") as f:
            return f.read().rstrip("\r\n")
    return os.environ.get(PASSWORD_ENV, "")


def main(args):
    prog = "torvex standin sqlserver"
    try:
        password = _read_password(args)
    except OSError as exc:
        print(f"{prog}: cannot read the password file: {exc.strerror}: {args.password_file}", file=sys.stderr)
        return 2
    if not password:
        print(f"{prog}: no password: set {PASSWORD_ENV} or give --password-file FILE", file=sys.stderr)
        return 2
    if not os.path.isfile(args.db):
        print(f"{prog}: no such database file: {args.db}", file=sys.stderr)
        return 2

    try:
        server = SqlServerStandin(args.db, password, address=args.address, port=args.port, database=args.database,
                                  user=args.user, login_timeout=args.login_timeout, max_sessions=args.max_sessions,
                                  max_pending=args.max_pending_logins,
                                  max_pending_per_address=args.max_pending_per_address,
                                  max_login_delay=args.max_login_delay,
                                  max_request_bytes=int(args.max_request_mib * 2**20),
                                  max_value_bytes=int(args.max_value_mib * 2**20),
                                  max_result_bytes=int(args.max_result_mib * 2**20))
    except ValueError as exc:
        print(f"{prog}: {exc}", file=sys.stderr)
        return 2
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("%(asctime)s %(message)s", "%Y-%m-%d %H:%M:%S"))
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG if args.verbose else logging.INFO)
    try:
        server.start()
    except (OSError, sqlite3.Error) as exc:
        print(f"{prog}: cannot serve {args.db} on {args.address}:{args.port}: {exc}", file=sys.stderr)
        return 2
    serve_until_signalled(
        lambda: logger.info("serving database %s from %s on %s:%s (login time %g s, at most %d sessions)",
                            server.database, server.db, server.address, server.port, server.login_timeout,
                            server.max_sessions),
        server.stop)
    logger.info("stopped")
    return 0


if __name__ == "__main__":
    import argparse

    _parser = argparse.ArgumentParser(prog="torvex standin sqlserver")
    add_arguments(_parser)
    sys.exit(main(_parser.parse_args()))
