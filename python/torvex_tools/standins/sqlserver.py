"""SQL Server stand-in: a TDS server that runs the statements on a SQLite file.

Real SQL Server drivers (pymssql over FreeTDS, python-tds) log in and run the
statements that TORVEX sends. Each client connection is served by a thread of
its own with a SQLite connection of its own, so its transaction is its own: a commit makes it
durable, a disconnect without commit rolls it back, and other connections see
only committed rows. The SQLite file is switched to WAL mode, so readers and a
writer do not block each other; a second writer waits for the first up to the
lock timeout and then gets error 1222.

    with SqlServerStandin(db="plant.sqlite", password=secret) as server:
        pymssql.connect(host=server.address, port=server.port, user="sa",
                        password=secret, database="TORVEX")
"""
import hmac
import itertools
import os
import queue
import selectors
import socket
import sqlite3
import struct
import sys
import threading
import time

from . import serve_until_signalled, tds
from .sqlrewrite import Control, SqlError, syntax_error, translate

PASSWORD_ENV = "TORVEX_STANDIN_PASSWORD"

_CURCMD = {"SELECT": 0xC1, "INSERT": 0xC3, "DELETE": 0xC4, "UPDATE": 0xC5}
_AFTER_LOGIN = frozenset({tds.SQL_BATCH, tds.RPC, tds.ATTENTION, tds.TRANSACTION})
_TM_BEGIN, _TM_COMMIT, _TM_ROLLBACK = 5, 7, 8
_descriptors = itertools.count(1)
_IDLE_WORKER_SECONDS = 2.0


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
    if text.endswith(": syntax error") and text.startswith('near "'):
        return syntax_error(text[6:-15])
    if text == "incomplete input" or "syntax error" in text:
        return SqlError(102, "Incorrect syntax near the end of the statement.", 15)
    return SqlError(50000, text)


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
    """Tokens of one response; every DONE but the last gets DONE_MORE."""

    def __init__(self, version):
        self.version = version
        self.items = []  # bytes, or (status, curcmd, count) for a DONE
        self.summary = "ok"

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
        if not self.items or not isinstance(self.items[-1], tuple):
            self.add_done()
        last = len(self.items) - 1
        return b"".join(
            item if isinstance(item, bytes) else
            tds.done(self.version, item[0] | (0 if i == last else tds.DONE_MORE), item[1], item[2])
            for i, item in enumerate(self.items))


class _Session:
    """One client connection: login, then request after request until it leaves."""

    def __init__(self, server, sock, peer, number):
        self.server = server
        self.sock = sock
        self.name = f"connection {number} from {peer[0]}:{peer[1]}"
        self.spid = 51 + number % 30000
        self.version = tds.TDS74
        self.packet_size = tds.LOGIN_PACKET_SIZE
        self.db = None  # the worker's SQLite connection, used once logged in
        self.trancount = 0
        self.nocount = False
        self.descriptor = bytes(8)

    # -- life cycle --------------------------------------------------------

    def run(self):
        problem = None
        logged_in = False
        try:
            reader = tds.PacketReader(self.sock)
            logged_in = self.login(reader)
            while logged_in:
                ptype, status, payload = reader.read_message(_AFTER_LOGIN)
                self.send(self.respond(ptype, status, payload))
        except EOFError:
            if not logged_in:
                problem = "closed before login"
        except tds.ProtocolError as exc:
            problem = f"protocol error: {exc}"
        except OSError as exc:
            problem = f"socket error: {exc}"
        except Exception as exc:  # a fault here must end only this connection
            problem = f"internal error: {exc!r}"
        finally:
            self.close()
        if problem:
            self.server.log(f"{self.name}: {problem}; closed")

    def abort(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def close(self):
        try:
            if self.db.in_transaction:  # what was not committed is rolled back
                self.db.execute("ROLLBACK")
        except sqlite3.Error:
            pass
        self.sock.close()

    def send(self, payload, packet_size=None):
        self.sock.sendall(tds.frame(payload, packet_size or self.packet_size, self.spid))

    # -- login -------------------------------------------------------------

    def login(self, reader):
        ptype, _, payload = reader.read_message({tds.PRELOGIN, tds.LOGIN7})
        if ptype == tds.PRELOGIN:
            tds.check_prelogin(payload)
            self.send(tds.PRELOGIN_REPLY)
            _, _, payload = reader.read_message({tds.LOGIN7})
        login = tds.parse_login7(payload)
        server = self.server
        who = f"{self.name}: login {login.user!r} to {login.database!r}"
        version = tds.acknowledged_version(login.tds_version)
        # Both are compared, always, so the time taken tells nothing about which was wrong.
        user_ok = hmac.compare_digest(login.user.encode("utf-8", "surrogatepass"), server._user_key)
        password_ok = hmac.compare_digest(login.password.encode("utf-8", "surrogatepass"), server._password_key)
        database = login.database or server.database
        errors = [SqlError(18456, f"Login failed for user '{login.user}'.", 14)]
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
            reason = None
        if reason is not None:
            # No LOGINACK: the reply is read with the widths of the version asked for.
            self.version = version or tds.TDS71
            reply = _Reply(self.version)
            for error in errors[:-1]:
                reply.add_message(error)
            reply.add_error(errors[-1])
            self.send(reply.encode())
            server.log(f"{who} refused ({reason})")
            return False

        self.version = version
        size = tds.negotiated_packet_size(login.packet_size)
        self.send(tds.envchange_text(tds.ENV_DATABASE, server.database, "master")
                  + tds.envchange_bytes(tds.ENV_COLLATION, tds.COLLATION, b"")
                  + tds.envchange_text(tds.ENV_LANGUAGE, "us_english", "")
                  + tds.loginack(version)
                  + tds.envchange_text(tds.ENV_PACKET_SIZE, str(size), str(size))
                  + tds.done(version))
        self.packet_size = size
        server.log(f"{who} accepted")
        return True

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
        reply = _Reply(self.version)
        reply.add_error(SqlError(2812, "Could not find stored procedure: remote procedure calls are not served."))
        self.server.log(f"{self.name}: RPC -> {reply.summary}")
        return reply.encode()

    def batch(self, sql):
        reply = _Reply(self.version)
        try:
            for statement in translate(sql, self.server.database):
                if isinstance(statement, Control):
                    self.control(statement, reply)
                else:
                    self.query(statement, reply)
        except SqlError as exc:
            reply.add_error(exc)
        self.server.log(f"{self.name}: {_one_line(sql)} -> {reply.summary}")
        return reply.encode()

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
        elif statement.only_in_transaction and self.trancount == 0:
            pass
        elif verb == "BEGIN":
            self.begin()
        elif verb == "COMMIT":
            self.commit()
        else:
            self.rollback()

    def query(self, q, reply):
        curcmd = _CURCMD.get(q.verb, 0)
        table = q.table
        if table is not None:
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
        try:
            cursor = self.db.execute(q.sql, q.params)
            if q.verb == "SELECT":
                rows = cursor.fetchall()
                names = [d[0] for d in cursor.description]
        except sqlite3.Error as exc:
            raise _sqlite_error(exc) from None
        count_bit = 0 if self.nocount else tds.DONE_COUNT
        if q.verb == "SELECT":
            declared = {}
            if table is not None and any(all(r[i] is None for r in rows) for i in range(len(names))):
                declared = {name.casefold(): kind for name, kind in
                            self.db.execute("SELECT name, type FROM pragma_table_info(?)", (table.name,))}
            try:
                columns = tds.choose_columns(rows, len(names),
                                             lambda i: _affinity(declared.get(names[i].casefold())), self.version)
            except tds.ValueTooLong as exc:
                raise SqlError(50000, str(exc)) from None
            reply.add(tds.result_set(self.version, names, rows, columns))
            reply.add_done(count_bit, curcmd, len(rows))
            reply.summary = f"{len(rows)} row(s)"
        elif q.verb in ("CREATE", "DROP"):
            reply.add_done()
        else:
            reply.add_done(count_bit, curcmd, max(cursor.rowcount, 0))
            reply.summary = f"{cursor.rowcount} row(s) affected"

    def table_exists(self, name):
        found = self.db.execute("SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') AND name = ? "
                                "COLLATE NOCASE", (name,)).fetchone()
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
        self.server.log(f"{self.name}: transaction manager {names.get(kind, kind)} -> {reply.summary}")
        return reply.encode()


class SqlServerStandin:
    """A TDS server on address:port that serves one database from a SQLite file.

    Logins must give `user` and `password`; the database named at login (or by
    USE) must be `database` (compared case-insensitively). `log` is called with
    one line per connection and per statement; it never receives the password.
    A writer waits up to `lock_timeout` seconds for another writer's lock.
    """

    def __init__(self, db, password, *, address="127.0.0.1", port=0, database="TORVEX", user="sa", log=None,
                 lock_timeout=5.0):
        if not isinstance(password, str) or not password:
            raise ValueError("the stand-in needs a non-empty password")
        self.db = os.fspath(db)
        self.address = address
        self.port = port
        self.database = database
        self.user = user
        self.lock_timeout = lock_timeout
        self._user_key = user.encode("utf-8", "surrogatepass")
        self._password_key = password.encode("utf-8", "surrogatepass")
        self._log = log
        self._listener = None
        self._wake = None
        self._accept_thread = None
        self._numbers = itertools.count(1)
        self._lock = threading.Lock()   # guards everything below
        self._stopping = False
        self._sessions = set()
        self._workers = []
        self._idle_workers = 0          # workers waiting for a connection
        self._queue = None              # accepted connections for the workers
        self._keeper = None

    def __repr__(self):
        return f"SqlServerStandin(db={self.db!r}, address={self.address!r}, port={self.port})"

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def active_connections(self):
        """Number of client connections being served."""
        with self._lock:
            return len(self._sessions)

    def log(self, line):
        if self._log is not None:
            self._log(line)

    def open_sqlite(self):
        return sqlite3.connect(self.db, timeout=self.lock_timeout, isolation_level=None, check_same_thread=False)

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
            listener = socket.create_server((self.address, self.port), family=family, backlog=128)
            opened.append(listener)
            wake = socket.socketpair()
        except BaseException:
            for thing in opened:
                thing.close()
            raise
        self._stopping = False
        self._keeper = keeper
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
        if self._listener is None:
            return
        self._wake[1].send(b"\0")
        self._accept_thread.join()
        for sock in (self._listener, *self._wake):
            sock.close()
        self._listener = self._wake = self._accept_thread = None
        with self._lock:
            self._stopping = True
            sessions, workers = list(self._sessions), list(self._workers)
        for session in sessions:
            session.abort()
        for _ in workers:
            self._queue.put(None)
        for thread in workers:
            thread.join()
        while not self._queue.empty():  # accepted but never served
            item = self._queue.get()
            if item is not None:
                item[0].close()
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
                try:
                    sock, peer = self._listener.accept()
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:  # e.g. out of file descriptors: retry shortly
                    time.sleep(0.05)
                    continue
                try:
                    sock.setblocking(True)
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                except OSError:  # the client is already gone
                    sock.close()
                    continue
                self._dispatch(sock, peer)

    # Each connection is served by a worker thread. A worker that finishes
    # waits a little for the next connection, then ends. Starting a thread and
    # opening a SQLite connection (files, schema) each cost more than a whole
    # UPDATE, so a worker keeps its SQLite connection for the clients it serves.

    def _dispatch(self, sock, peer):
        with self._lock:
            self._workers = [t for t in self._workers if t.is_alive()]
            self._queue.put((sock, peer))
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

    def _work(self):
        db = None
        try:
            while True:
                try:
                    item = self._queue.get(timeout=_IDLE_WORKER_SECONDS)
                except queue.Empty:
                    with self._lock:
                        if not self._queue.empty():
                            continue
                        self._idle_workers -= 1
                        return
                if item is None:
                    return
                db = self._serve(*item, db)
                with self._lock:
                    if self._stopping:
                        return
                    self._idle_workers += 1
        finally:
            if db is not None:
                db.close()

    def _serve(self, sock, peer, db):
        """Serve one client; return the SQLite connection if it can serve the next."""
        session = _Session(self, sock, peer, next(self._numbers))
        with self._lock:
            if self._stopping:
                sock.close()
                return db
            self._sessions.add(session)
        try:
            if db is None:
                db = self.open_sqlite()
            session.db = db
            session.run()
        except sqlite3.Error as exc:
            sock.close()
            self.log(f"{session.name}: cannot open {self.db}: {exc}; closed")
        finally:
            with self._lock:
                self._sessions.discard(session)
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

    write_lock = threading.Lock()

    def log(line):
        with write_lock:
            sys.stderr.write(f"{time.strftime('%Y-%m-%d %H:%M:%S')} {line}\n")
            sys.stderr.flush()

    server = SqlServerStandin(args.db, password, address=args.address, port=args.port, database=args.database,
                              user=args.user, log=log)
    try:
        server.start()
    except (OSError, sqlite3.Error) as exc:
        print(f"{prog}: cannot serve {args.db} on {args.address}:{args.port}: {exc}", file=sys.stderr)
        return 1
    serve_until_signalled(
        lambda: log(f"serving database {server.database} from {server.db} on {server.address}:{server.port}"),
        server.stop)
    log("stopped")
    return 0


if __name__ == "__main__":
    import argparse

    _parser = argparse.ArgumentParser(prog="torvex standin sqlserver")
    add_arguments(_parser)
    sys.exit(main(_parser.parse_args()))
