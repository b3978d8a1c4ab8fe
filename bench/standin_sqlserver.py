"""Write-back cycles per second through the SQL Server stand-in, against SQLite directly.

One cycle is what the TORVEX write-back does per result row: connect, one
UPDATE, commit, close. It is measured three ways in the same run, in
alternating rounds:

- sqlite3 on the same file (the floor for the work itself);
- pymssql against the stand-in (running in its own process, as it would);
- pymssql against a canned responder that answers every request with fixed
  bytes and no work: the cost of the driver and loopback alone.

Then a write-back as the pooled pass sends it: --statements UPDATEs in
batches of --batch on one connection, committed once, against the same
statements through sqlite3 in one transaction; and the translation of one
write-back UPDATE alone, by the parser and by the result-row pattern (with
sqlglot's T-SQL parser beside them when installed).

    PYTHONPATH=python .venv/bin/python bench/standin_sqlserver.py [--cycles 2000] [--statements 20000] [--batch 500] [--dir DIR]
"""
import argparse
import contextlib
import multiprocessing
import os
import socket
import sqlite3
import tempfile
import threading
import time

PASSWORD = "bench-password"
STATEMENT = ("UPDATE [TORVEX].[dbo].[scorelist] SET [result] = N'{0}', [time] = N'2024-05-06 07:08:09' "
             "WHERE [indice] = {1}")
ROWS = 100
NOW = "2024-05-06 07:08:09"


def make_database(path):
    with contextlib.closing(sqlite3.connect(path)) as db:
        db.execute("CREATE TABLE scorelist (indice INTEGER, scoreoutput TEXT, result TEXT, time TEXT)")
        db.executemany("INSERT INTO scorelist VALUES (?, ?, NULL, NULL)", [(i, f"s{i}") for i in range(ROWS)])
        db.commit()


def run_standin(path, pipe):
    from torvex_tools.standins.sqlserver import SqlServerStandin
    with SqlServerStandin(path, PASSWORD) as server:
        pipe.send(server.port)
        pipe.recv()


def run_canned(pipe):
    """A TDS responder that logs anyone in and answers every batch with 'one row affected'."""
    from torvex_tools.standins import tds
    login_reply = tds.loginack(tds.TDS74) + tds.done(tds.TDS74)
    batch_reply = tds.done(tds.TDS74, tds.DONE_COUNT, 0xC5, 1)

    def serve(sock):
        with sock:
            reader = tds.PacketReader(sock)
            try:
                while True:
                    ptype, _, _ = reader.read_message()
                    reply = {tds.PRELOGIN: tds.PRELOGIN_REPLY, tds.LOGIN7: login_reply}.get(ptype, batch_reply)
                    sock.sendall(tds.frame(reply, 4096, 51))
            except (EOFError, OSError):
                pass

    listener = socket.create_server(("127.0.0.1", 0))
    pipe.send(listener.getsockname()[1])
    # The accept loop never returns on its own: the "stop" message ends the process.
    threading.Thread(target=lambda: (pipe.recv(), os._exit(0)), daemon=True).start()
    while True:  # the bench's clients come one after the other: serve them inline
        sock, _ = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        serve(sock)


@contextlib.contextmanager
def child(target, *args):
    parent_end, child_end = multiprocessing.Pipe()
    process = multiprocessing.Process(target=target, args=(*args, child_end), daemon=True)
    process.start()
    child_end.close()  # so that a child that dies early ends recv() with EOFError
    try:
        yield parent_end.recv()
    finally:
        with contextlib.suppress(OSError):
            parent_end.send("stop")
        process.join(5)
        if process.is_alive():
            process.terminate()
            process.join()


def sqlite_cycles(path, count, start):
    for i in range(start, start + count):
        db = sqlite3.connect(path)
        db.execute("UPDATE scorelist SET result = ?, time = ? WHERE indice = ?",
                   (str(i * 0.5), "2024-05-06 07:08:09", i % ROWS))
        db.commit()
        db.close()


def pymssql_cycles(port, count, start):
    import pymssql
    for i in range(start, start + count):
        conn = pymssql.connect(host="127.0.0.1", port=port, user="sa", password=PASSWORD, database="TORVEX",
                               charset="utf8")
        cursor = conn.cursor()
        cursor.execute(STATEMENT.format(i * 0.5, i % ROWS))
        if cursor.rowcount != 1:
            raise RuntimeError(f"UPDATE touched {cursor.rowcount} rows")
        conn.commit()
        conn.close()


def batched_writeback(port, statements, per_batch):
    import pymssql
    conn = pymssql.connect(host="127.0.0.1", port=port, user="sa", password=PASSWORD, database="TORVEX",
                           charset="utf8")
    cursor = conn.cursor()
    texts = [STATEMENT.format(i * 0.25, i % ROWS) for i in range(statements)]
    began = time.perf_counter()
    for start in range(0, statements, per_batch):
        cursor.execute("\n".join(texts[start:start + per_batch]))
    conn.commit()
    spent = time.perf_counter() - began
    conn.close()
    return spent


def sqlite_writeback(path, statements):
    db = sqlite3.connect(path)
    began = time.perf_counter()
    db.executemany("UPDATE scorelist SET result = ?, time = ? WHERE indice = ?",
                   ((str(i * 0.25), NOW, i % ROWS) for i in range(statements)))
    db.commit()
    spent = time.perf_counter() - began
    db.close()
    return spent


def translation_us(count=5000):
    """Microseconds to translate one write-back UPDATE: the parser, the result-row pattern, and sqlglot's
    parse alone if installed."""
    from torvex_tools.standins.sqlrewrite import _plain_updates, _translate
    texts = [STATEMENT.format(i * 0.25, i % ROWS) for i in range(count)]
    figures = {}
    for name, translate in (("stand-in parser", _translate), ("stand-in result-row pattern", _plain_updates)):
        began = time.perf_counter()
        for text in texts:
            translate(text, "TORVEX")
        figures[name] = (time.perf_counter() - began) / count * 1e6
    try:
        import sqlglot
    except ImportError:
        return figures
    began = time.perf_counter()
    for text in texts[:count // 5]:
        sqlglot.parse(text, read="tsql")
    figures["sqlglot T-SQL parse only"] = (time.perf_counter() - began) / (count // 5) * 1e6
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cycles", type=int, default=2000, help="cycles per measurement (default 2000)")
    parser.add_argument("--rounds", type=int, default=4, help="alternating rounds (default 4)")
    parser.add_argument("--statements", type=int, default=20000, help="UPDATEs of the batched write-back")
    parser.add_argument("--batch", type=int, default=500, help="UPDATEs per batch (default 500)")
    parser.add_argument("--dir", help="directory for the SQLite file (default: a temporary one)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        path = os.path.join(tmp, "bench.sqlite")
        make_database(path)
        with child(run_standin, path) as standin_port, child(run_canned) as canned_port:
            ways = {
                "sqlite3 directly": lambda n, s: sqlite_cycles(path, n, s),
                "pymssql -> stand-in": lambda n, s: pymssql_cycles(standin_port, n, s),
                "pymssql -> canned replies": lambda n, s: pymssql_cycles(canned_port, n, s),
            }
            for way in ways.values():  # warm-up
                way(50, 0)
            spent = dict.fromkeys(ways, 0.0)
            per_round = max(args.cycles // args.rounds, 1)
            for r in range(args.rounds):
                for name, way in ways.items():
                    began = time.perf_counter()
                    way(per_round, r * per_round)
                    spent[name] += time.perf_counter() - began
            batched = min(batched_writeback(standin_port, args.statements, args.batch) for _ in range(3))
            direct_batched = min(sqlite_writeback(path, args.statements) for _ in range(3))
        total = per_round * args.rounds
        with contextlib.closing(sqlite3.connect(path)) as db:
            written = db.execute("SELECT COUNT(*) FROM scorelist WHERE result IS NOT NULL").fetchone()[0]

    ms = {name: seconds / total * 1000 for name, seconds in spent.items()}
    print(f"{total} cycles each (connect + UPDATE + commit + close), SQLite file in {args.dir or tempfile.gettempdir()}")
    for name, value in ms.items():
        print(f"  {name:28} {1000 / value:8.0f} cycles/s  {value:7.3f} ms/cycle")
    direct, standin, canned = ms.values()
    added = standin - direct
    print(f"stand-in / sqlite3 time ratio: {standin / direct:.2f}")
    print(f"added per cycle by going through pymssql and the stand-in: {added:.3f} ms "
          f"(target < 1 ms: {'met' if added < 1 else 'missed'})")
    print(f"  of which the driver and loopback alone (canned replies): {canned:.3f} ms")
    print(f"  stand-in beyond that and beyond the SQLite work: {standin - canned - direct:.3f} ms")
    print(f"rows written: {written} of {ROWS}")
    print(f"batched write-back: {args.statements} UPDATEs in batches of {args.batch}, one commit: "
          f"{batched:.3f} s ({batched / args.statements * 1e6:.1f} us/statement); "
          f"sqlite3 in one transaction {direct_batched:.3f} s ({direct_batched / args.statements * 1e6:.1f} us)")
    for name, value in translation_us().items():
        print(f"translation of one write-back UPDATE, {name}: {value:.1f} us")


if __name__ == "__main__":
    main()
