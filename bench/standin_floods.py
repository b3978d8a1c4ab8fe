"""The stand-ins under floods: are real clients still served, and what does the flood cost the server?

Each flood runs against a stand-in in a child process while a real client
tries every second: for the SQL Server stand-in a pymssql login and a SELECT
(from 127.0.0.1), for the real-time stand-in a GET on a kept-alive
connection (and one on a fresh connection, shown apart). The floods come
from other loopback addresses, as another machine's would:

- idle: --idle TCP connections that send nothing;
- half-sent: --half connections that send 20 bytes of a PRELOGIN and stop;
- slowloris: --slow connections sending a byte every 2 s;
  all three reconnect at once whenever the server closes them;
- guessing: --guess-seconds of wrong-password logins from 8 threads;
- memory: one logged-in client sends a 7.6 MiB `SELECT 1,1,...`, nested
  REPLACEs growing three columns to 100 MB and to 1 GB each, and a SELECT of
  100,000 rows of 3,000 characters (600 MB as UTF-16);
- statements: 50,000 statements (SELECT and UPDATE, 500 to a connection), the
  server's memory after a warm-up and at the end: it must stay flat;
- plant: the six tables of a 200,000-point plant, read whole with pymssql and
  a write-back of 200,000 result UPDATEs, within the default bounds;
- http-idle: --http-idle idle connections to the real-time stand-in.

For each it prints the real attempts served of tried, their latency, the
server's peak resident memory and threads (sampled every 20 ms), and what
the flood achieved. `--python-dir` runs the stand-ins from another checkout's
`python/` (for a before/after comparison).

    PYTHONPATH=python .venv/bin/python bench/standin_floods.py [--only idle,half,slow,guess,memory,http]
        [--python-dir DIR] [--idle 500] [--half 500] [--slow 150] [--http-idle 3000] [--seconds 35]
"""
import argparse
import contextlib
import os
import re
import resource
import selectors
import socket
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

import psutil
import pymssql
import requests

from torvex_tools.standins import tds

PASSWORD = "bench-Password-1"
REAL = "127.0.0.1"
FLOOD = "127.0.0.66"
GUESSER = "127.0.0.77"
HTTP_ADDRESS = "127.0.0.88"
PATH = "/exawebapi/exanow/getfloatvaluebatch"


def read_reply(sock):
    """Read one whole reply message; False if the server closed first."""
    buf = b""
    while True:
        while len(buf) < 8:
            chunk = sock.recv(65536)
            if not chunk:
                return False
            buf += chunk
        status, length = buf[1], struct.unpack(">H", buf[2:4])[0]
        while len(buf) < length:
            chunk = sock.recv(65536)
            if not chunk:
                return False
            buf += chunk
        if status & 1:
            return True
        buf = buf[length:]


class Background:
    """Runs self._run in a thread for the length of a with block; self._stop asks it to end."""

    def __enter__(self):
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


class Sampler(Background):
    """Peak resident memory, threads and descriptors of a process, sampled in a thread."""

    def __init__(self, pid):
        self.process = psutil.Process(pid)
        self.peak_rss = self.peak_threads = self.peak_fds = 0

    def _run(self):
        while not self._stop.is_set():
            with contextlib.suppress(psutil.Error):
                self.peak_rss = max(self.peak_rss, self.process.memory_info().rss)
                self.peak_threads = max(self.peak_threads, self.process.num_threads())
                self.peak_fds = max(self.peak_fds, self.process.num_fds())
            self._stop.wait(0.02)

class Attempts(Background):
    """A real client's attempts, one started every second in a thread of its own."""

    def __init__(self, attempt, within=1.0):
        self.attempt = attempt
        self.within = within
        self.results = []  # (ok, seconds)
        self._threads = []

    def _one(self):
        began = time.perf_counter()
        try:
            self.attempt()
            ok = True
        except Exception:  # a failed attempt is counted, whatever it was
            ok = False
        self.results.append((ok, time.perf_counter() - began))

    def _run(self):
        while not self._stop.is_set():
            thread = threading.Thread(target=self._one, daemon=True)
            thread.start()
            self._threads.append(thread)
            self._stop.wait(1.0)

    def __exit__(self, *exc):
        super().__exit__(*exc)
        for thread in self._threads:
            thread.join(30)

    def summary(self):
        served = [s for ok, s in self.results if ok]
        quick = sum(1 for s in served if s <= self.within)
        latency = (f"latency median {statistics.median(served) * 1000:.0f} ms, max {max(served) * 1000:.0f} ms"
                   if served else "no latency")
        return (f"{len(served)} of {len(self.results)} served ({quick} within {self.within:g} s), {latency}")


class Flood(Background):
    """`count` connections from `source` that each send `opening` and then a byte of `trickle` every
    `every` seconds (never, if None), reconnecting whenever the server closes them."""

    def __init__(self, target, source, count, opening=b"", trickle=b"", every=None):
        self.target, self.source, self.count = target, source, count
        self.opening, self.trickle, self.every = opening, trickle, every
        self.connects = self.closed_by_server = 0

    def _connect(self, selector, socks):
        sock = socket.socket()
        try:
            sock.bind((self.source, 0))
            sock.setblocking(False)
            with contextlib.suppress(BlockingIOError):
                sock.connect(self.target)
        except OSError:
            sock.close()
            return
        self.connects += 1
        socks[sock] = [0, time.monotonic(), bool(self.opening)]
        selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE)

    def _run(self):
        selector = selectors.DefaultSelector()
        socks = {}
        while not self._stop.is_set():
            while len(socks) < self.count and not self._stop.is_set():
                before = len(socks)
                self._connect(selector, socks)
                if len(socks) == before:
                    time.sleep(0.01)
                    break
            now = time.monotonic()
            for key, events in selector.select(0.05):
                sock = key.fileobj
                state = socks[sock]
                if events & selectors.EVENT_WRITE:
                    selector.modify(sock, selectors.EVENT_READ)
                    if state[2]:
                        with contextlib.suppress(OSError):
                            sock.send(self.opening)
                        state[2] = False
                if events & selectors.EVENT_READ:
                    try:
                        data = sock.recv(65536)
                    except OSError:
                        data = b""
                    if not data:
                        self.closed_by_server += 1
                        selector.unregister(sock)
                        sock.close()
                        del socks[sock]
            if self.every is not None:
                for sock, state in list(socks.items()):
                    if now - state[1] >= self.every and state[0] < len(self.trickle):
                        with contextlib.suppress(OSError):
                            sock.send(self.trickle[state[0]:state[0] + 1])
                        state[0] += 1
                        state[1] = now
        for sock in socks:
            sock.close()
        selector.close()


def guesses(target, seconds, threads=8):
    """Wrong-password logins from GUESSER for `seconds`; the number answered."""
    answered = [0] * threads
    end = time.monotonic() + seconds
    packet = tds.login7_request("sa", "wrong-guess", "TORVEX")

    def guess(i):
        while time.monotonic() < end:
            try:
                with socket.socket() as sock:
                    sock.bind((GUESSER, 0))
                    sock.settimeout(max(end - time.monotonic(), 0.01) + 5)
                    sock.connect(target)
                    sock.sendall(tds.PRELOGIN_REQUEST)
                    if read_reply(sock):
                        sock.sendall(packet)
                        if read_reply(sock):
                            answered[i] += 1
            except OSError:
                time.sleep(0.01)

    workers = [threading.Thread(target=guess, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return sum(answered)


MEMORY_CAP = 8 * 2**30  # address space of the SQL Server stand-in: one without bounds must not take the machine


def _cap_memory():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_CAP, MEMORY_CAP))


def start_child(argv, env, log_path, ready, cap_memory=False):
    with open(log_path, "wb") as log:
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env,
                                 preexec_fn=_cap_memory if cap_memory else None)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        found = re.search(ready, open(log_path, encoding="utf-8", errors="replace").read())
        if found:
            return child, found
        if child.poll() is not None:
            break
        time.sleep(0.05)
    child.kill()
    raise RuntimeError("the stand-in did not start:\n" + open(log_path, errors="replace").read()[-2000:])


def stop_child(child):
    child.terminate()
    try:
        child.wait(10)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()


def mib(n):
    return f"{n / 2**20:.0f} MiB"


def sqlserver_floods(args, env, tmp, wanted):
    path = os.path.join(tmp, "bench.sqlite")
    with contextlib.closing(sqlite3.connect(path)) as db:
        db.execute("CREATE TABLE t (indice INTEGER, name TEXT)")
        db.executemany("INSERT INTO t VALUES (?, ?)", [(i, f"point {i}") for i in range(100)])
        db.execute("CREATE TABLE big (indice INTEGER, name TEXT)")
        db.executemany("INSERT INTO big VALUES (?, ?)", [(i, "p" * 3) for i in range(100_000)])
        db.commit()
    argv = [sys.executable, "-m", "torvex_tools.standins.sqlserver", "--db", path, "--port", "0"]
    child, found = start_child(argv, env, os.path.join(tmp, "sqlserver.log"), r"on 127\.0\.0\.1:(\d+)",
                               cap_memory=True)
    port = int(found.group(1))
    target = (REAL, port)

    def real_login():
        conn = pymssql.connect(host=REAL, port=port, user="sa", password=PASSWORD, database="TORVEX",
                               login_timeout=5, timeout=10)
        try:
            cursor = conn.cursor()
            cursor.execute("SELECT COUNT(*) FROM t")
            assert cursor.fetchall()[0][0] == 100
        finally:
            conn.close()

    floods = {
        "idle": (f"{args.idle} idle TCP connections", lambda: Flood(target, FLOOD, args.idle), args.seconds),
        "half": (f"{args.half} half-sent PRELOGINs",
                 lambda: Flood(target, FLOOD, args.half, tds.PRELOGIN_REQUEST[:20]), args.seconds),
        "slow": (f"{args.slow} slowloris (a byte every 2 s)",
                 lambda: Flood(target, FLOOD, args.slow, b"",
                               tds.PRELOGIN_REQUEST + tds.login7_request("sa", "x", "TORVEX"), 2.0),
                 2 * args.seconds),
    }
    try:
        for name, (title, make, seconds) in floods.items():
            if name not in wanted:
                continue
            with Sampler(child.pid) as sampler, Attempts(real_login) as real, make() as flood:
                time.sleep(seconds)
            print(f"{title}, {seconds:g} s: real logins {real.summary()}; server peak {mib(sampler.peak_rss)}, "
                  f"{sampler.peak_threads} threads, {sampler.peak_fds} descriptors; flood connected "
                  f"{flood.connects} times, closed by the server {flood.closed_by_server} times")
        if "guess" in wanted:
            with Sampler(child.pid) as sampler, Attempts(real_login) as real:
                answered = guesses(target, args.guess_seconds)
            print(f"wrong-password guesses, {args.guess_seconds:g} s from 8 threads: {answered} answered "
                  f"({answered / args.guess_seconds:.1f}/s); real logins from another address {real.summary()}; "
                  f"server peak {mib(sampler.peak_rss)}, {sampler.peak_threads} threads")
        if "memory" in wanted:
            memory_statements(port, child)
        if "statements" in wanted:
            many_statements(port, child)
    finally:
        stop_child(child)
    log = open(os.path.join(tmp, "sqlserver.log"), errors="replace").read()
    print(f"server log: {log.count(chr(10))} lines; password in it: {PASSWORD in log}")


def many_statements(port, child, total=50_000, warmup=5_000, per_connection=500):
    process = psutil.Process(child.pid)

    def run(count, start):
        for first in range(start, start + count, per_connection):
            conn = pymssql.connect(host=REAL, port=port, user="sa", password=PASSWORD, database="TORVEX")
            cursor = conn.cursor()
            for i in range(first, first + per_connection):
                if i % 2:
                    cursor.execute(f"UPDATE t SET name = N'value {i}' WHERE indice = {i % 100}")
                else:
                    cursor.execute(f"SELECT name FROM t WHERE indice = {i % 100}")
                    cursor.fetchall()
            conn.commit()
            conn.close()

    run(warmup, 0)
    time.sleep(3)  # idle workers end
    base = process.memory_info().rss
    began = time.perf_counter()
    run(total, warmup)
    spent = time.perf_counter() - began
    time.sleep(3)
    print(f"{total} statements after {warmup} warm-up ones ({total / spent:.0f}/s): server RSS {base / 2**20:.1f} MiB "
          f"before, {process.memory_info().rss / 2**20:.1f} MiB after")


def nested_replace(levels):
    text = "'x'"
    for _ in range(levels):
        text = f"REPLACE({text}, 'x', 'xxxxxxxxxx')"
    return text


def memory_statements(port, child):
    statements = {
        "7.6 MiB SELECT 1,1,...": "SELECT " + ",".join(["1"] * (4 * 2**20 // 2)),
        "nested REPLACE to 100 MB, 3 columns": "SELECT " + ", ".join([nested_replace(8)] * 3),
        "nested REPLACE to 1 GB, 3 columns": "SELECT " + ", ".join([nested_replace(9)] * 3),
        "100,000 rows of 3,000 characters": "SELECT indice, REPLACE(REPLACE(REPLACE(name, 'p', 'pppppppppp'), 'p', "
                                            "'pppppppppp'), 'p', 'pppppppppp') FROM big",
    }
    conn = pymssql.connect(host=REAL, port=port, user="sa", password=PASSWORD, database="TORVEX", timeout=600)
    process = psutil.Process(child.pid)
    try:
        for title, sql in statements.items():
            before = process.memory_info().rss
            began = time.perf_counter()

            def real_login():
                c = pymssql.connect(host=REAL, port=port, user="sa", password=PASSWORD, database="TORVEX",
                                    login_timeout=5, timeout=10)
                c.close()

            with Sampler(child.pid) as sampler, Attempts(real_login) as real:
                try:
                    cursor = conn.cursor()
                    cursor.execute(sql)
                    rows = cursor.fetchall()
                    outcome = f"answered {len(rows)} row(s)"
                except pymssql.Error as exc:
                    outcome = f"refused: {str(exc.args[0])[:110]}"
                spent = time.perf_counter() - began
                time.sleep(1.5)  # one more real login after it
            try:
                conn.cursor().execute("SELECT 1")  # the session goes on
            except pymssql.Error:
                outcome += "; the session was lost"
                conn = pymssql.connect(host=REAL, port=port, user="sa", password=PASSWORD, database="TORVEX",
                                       timeout=600)
            time.sleep(3)  # the real logins' workers have ended by then
            after = process.memory_info().rss
            print(f"{title} ({2 * len(sql) / 2**20:.1f} MiB of UTF-16 text): {outcome} in {spent:.1f} s; server RSS "
                  f"{mib(before)} before, peak {mib(sampler.peak_rss)}, {mib(after)} after; real logins "
                  f"{real.summary()}")
    finally:
        conn.close()


def plant_tables(env, tmp):
    """A 200,000-point plant read whole and written back through the stand-in with its default bounds."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import common

    path = os.path.join(tmp, "plant.sqlite")
    plant = common.build_plant(200_000, 200_000, 20_000, 20_000, 2_000, 200)
    common.write_sqlite(path, plant)
    argv = [sys.executable, "-m", "torvex_tools.standins.sqlserver", "--db", path, "--port", "0"]
    child, found = start_child(argv, env, os.path.join(tmp, "plant.log"), r"on 127\.0\.0\.1:(\d+)")
    try:
        with Sampler(child.pid) as sampler:
            conn = pymssql.connect(host=REAL, port=int(found.group(1)), user="sa", password=PASSWORD,
                                   database="TORVEX", timeout=600)
            cursor = conn.cursor()
            read = []
            for table in common.TABLES:
                began = time.perf_counter()
                cursor.execute(f"SELECT * FROM [TORVEX].[dbo].[{table}]")
                rows = cursor.fetchall()
                size = sum(len(str(v)) * 2 for row in rows for v in row if v is not None)
                read.append(f"{table} {len(rows)} rows (~{mib(size)} of text) {time.perf_counter() - began:.1f} s")
            began = time.perf_counter()
            updates = [f"UPDATE [TORVEX].[dbo].[scorelist] SET [result] = N'{i * 0.5}', [time] = "
                       f"N'2024-05-06 07:08:09' WHERE [indice] = {i}" for i in range(200_000)]
            for start in range(0, len(updates), 5000):
                cursor.execute("\n".join(updates[start:start + 5000]))
            conn.commit()
            written = time.perf_counter() - began
            conn.close()
        print(f"200,000-point plant: read {'; '.join(read)}; 200,000 UPDATEs in batches of 5,000 "
              f"{written:.1f} s; server peak {mib(sampler.peak_rss)}")
    finally:
        stop_child(child)


def http_flood(args, env, tmp):
    values = os.path.join(tmp, "values.json")
    with open(values, "w") as f:
        f.write('{"A": 1.5}')
    argv = [sys.executable, "-m", "torvex_tools.standins.realtime", "--values", values, "--address", HTTP_ADDRESS]
    child, _ = start_child(argv, env, os.path.join(tmp, "realtime.log"), r"serving")
    url = f"http://{HTTP_ADDRESS}:9000{PATH}"
    session = requests.Session()
    try:
        assert session.get(url, params={"ItemNames": "A"}, timeout=5).text == "[1.5]"
        lock = threading.Lock()

        def kept_alive():
            with lock:
                assert session.get(url, params={"ItemNames": "A"}, timeout=5).text == "[1.5]"

        def fresh():
            assert requests.get(url, params={"ItemNames": "A"}, timeout=5).text == "[1.5]"

        flood = Flood((HTTP_ADDRESS, 9000), FLOOD, args.http_idle)
        with Sampler(child.pid) as sampler, Attempts(kept_alive, 0.1) as kept, Attempts(fresh, 0.1) as new, flood:
            time.sleep(args.seconds)
        print(f"{args.http_idle} idle HTTP connections, {args.seconds:g} s: kept-alive requests {kept.summary()}; "
              f"requests on new connections {new.summary()}; server peak {mib(sampler.peak_rss)}, "
              f"{sampler.peak_threads} threads, {sampler.peak_fds} descriptors; flood connected "
              f"{flood.connects} times, closed by the server {flood.closed_by_server} times")
    finally:
        session.close()
        stop_child(child)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--only", default="idle,half,slow,guess,memory,statements,plant,http",
                        help="floods to run, comma-separated")
    parser.add_argument("--python-dir", help="run the stand-ins from this python/ directory")
    parser.add_argument("--idle", type=int, default=500)
    parser.add_argument("--half", type=int, default=500)
    parser.add_argument("--slow", type=int, default=150)
    parser.add_argument("--http-idle", type=int, default=3000)
    parser.add_argument("--seconds", type=float, default=35.0, help="length of a flood (slowloris: twice)")
    parser.add_argument("--guess-seconds", type=float, default=10.0)
    args = parser.parse_args()
    wanted = set(args.only.split(","))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the floods and the servers' own
    python_dir = os.path.abspath(args.python_dir or os.path.join(os.path.dirname(__file__), "..", "python"))
    env = {**os.environ, "PYTHONPATH": python_dir, "TORVEX_STANDIN_PASSWORD": PASSWORD}
    print(f"stand-ins from {python_dir}; descriptor limit {hard}; the SQL Server stand-in's address space capped at {mib(MEMORY_CAP)}")
    with tempfile.TemporaryDirectory() as tmp:
        if wanted & {"idle", "half", "slow", "guess", "memory", "statements"}:
            sqlserver_floods(args, env, tmp, wanted)
        if "plant" in wanted:
            plant_tables(env, tmp)
        if "http" in wanted:
            http_flood(args, env, tmp)


if __name__ == "__main__":
    main()
