"""The web view's pages on a 20,000-item plant: the plant page and a node's page, as a browser asks for them.

A plant of 20,000 items, 2,000 conditions, 2,000 subsystems, 200 systems and
20 units, with results in every row, goes into SQLite behind the SQL Server
stand-in (a child process); a history file holds --days of passes every five
minutes for every unit, system and subsystem. `torvex web` runs as a child
over both, and each page is asked for --rounds times over one kept-alive
connection, after the view's first read of the tables. Targets: the plant
page under 300 ms, a node's page under 100 ms (medians).
"""
import argparse
import contextlib
import os
import random
import re
import secrets
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

import requests

from common import Timings, build_plant, standin_process, write_sqlite

HERE = os.path.dirname(os.path.abspath(__file__))
PLANT_TARGET, NODE_TARGET = 0.300, 0.100
CADENCE = 300.0
PAGES = [("plant", "/", PLANT_TARGET), ("unit", "/node?output=U00", NODE_TARGET),
         ("system", "/node?output=SY000", NODE_TARGET), ("subsystem", "/node?output=SS0000", NODE_TARGET),
         ("item", "/node?output=S00000", NODE_TARGET), ("search", "/search?q=P0001", NODE_TARGET)]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def fill_results(db):
    """A result and the same stamp in every result row, as a pass writes them."""
    stamp = time.strftime("%Y-%m-%d %H:%M:%S")
    with contextlib.closing(sqlite3.connect(db)) as conn:
        for table in ("scorelist", "subsystemweightlist", "systemweightlist", "unitweightlist"):
            conn.execute(f"UPDATE {table} SET result = printf('%.6f', abs(random() % 1000000) / 1e6), time = ?",
                         (stamp,))
        conn.execute("UPDATE conditionlist SET result = 'True', time = ?", (stamp,))
        conn.commit()


def write_history(path, plant, days, seed=3):
    """`days` of passes every CADENCE seconds, with a score for every unit, system and subsystem."""
    from torvex_tools.history import History

    rng = random.Random(seed)
    levels = {"unit": "unitweightlist", "system": "systemweightlist", "subsystem": "subsystemweightlist"}
    names = {level: [row["scoreoutput"] for row in plant.rows[table]] for level, table in levels.items()}
    passes = int(days * 86400 / CADENCE)
    now = time.time()
    with History.open(path) as history:
        for n in range(passes):
            scores = {level: {name: rng.random() for name in outputs} for level, outputs in names.items()}
            history.record_pass(start=now - (passes - n) * CADENCE, outcome="ok", duration=1.0, scores=scores)
    return passes, sum(map(len, names.values()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=20, help="requests per page (default 20)")
    parser.add_argument("--days", type=float, default=7.0, help="days of history (default 7: the default span)")
    args = parser.parse_args()

    plant = build_plant(points=20_000, items=20_000, conditions=2_000, subsystems=2_000, systems=200, units=20)
    print(f"plant: {plant.describe()}")
    with tempfile.TemporaryDirectory(prefix="torvex-bench-web-") as folder, contextlib.ExitStack() as stack:
        db, history = os.path.join(folder, "plant.sqlite"), os.path.join(folder, "history.sqlite")
        write_sqlite(db, plant)
        fill_results(db)
        started = time.perf_counter()
        passes, outputs = write_history(history, plant, args.days)
        print(f"history: {passes} passes x {outputs} outputs, {os.path.getsize(history) / 1e6:.1f} MB, "
              f"written in {time.perf_counter() - started:.1f} s")
        password = secrets.token_urlsafe(18)
        found = stack.enter_context(standin_process(
            ["sqlserver", "--db", db, "--address", "127.0.0.1", "--port", "0"],
            r"serving database \S+ from .* on \S+:(\d+)", os.path.join(folder, "sqlserver.log"),
            env={"TORVEX_STANDIN_PASSWORD": password}))
        with open(os.path.join(folder, "config.py"), "w", encoding="utf-8") as f:
            f.write(f"import os\n_EXA_IP = '127.0.0.1'\n_DB_HOST = '127.0.0.1'\n_PORT = {int(found.group(1))}\n"
                    "_DB_PWD = os.environ['TORVEX_DB_PASSWORD']\n_DB_TIMEOUT = 120\n")
        log_path = os.path.join(folder, "web.log")
        env = {**os.environ, "TORVEX_DB_PASSWORD": password,
               "PYTHONPATH": os.pathsep.join(filter(None, (os.path.join(HERE, "..", "python"),
                                                           os.environ.get("PYTHONPATH"))))}
        with open(log_path, "wb") as log:
            web = subprocess.Popen([sys.executable, "-m", "torvex_tools.cli", "web", "--config-dir", folder,
                                    "--port", str(free_port()), "--history", history, "--refresh", "600"],
                                   stdout=log, stderr=subprocess.STDOUT, env=env)
        stack.callback(lambda: (web.terminate(), web.wait(10)))
        base = None
        deadline = time.monotonic() + 60
        while base is None:
            with open(log_path, encoding="utf-8", errors="replace") as log:
                match = re.search(r"at (http://\S+)/", log.read())
            if match:
                base = match[1]
            elif web.poll() is not None or time.monotonic() > deadline:
                sys.exit(f"torvex web did not start:\n{open(log_path).read()[-2000:]}")
            else:
                time.sleep(0.1)
        session = requests.Session()
        while (state := session.get(base + "/api/state", timeout=300).json())["read_at"] is None:
            time.sleep(0.2)
        print(f"tables read by the view in {state['read_seconds']:.2f} s (in the background, every --refresh)")
        missed = False
        for name, path, target in PAGES:
            timings = Timings()
            size = 0
            for _ in range(args.rounds):
                started = time.perf_counter()
                answer = session.get(base + path, timeout=60)
                timings.add(time.perf_counter() - started)
                assert answer.status_code == 200, (path, answer.status_code)
                size = len(answer.content)
            verdict = "ok" if timings.median < target else "MISSED"
            missed |= timings.median >= target
            print(f"{name:10} {path:24} median {timings.median * 1e3:7.1f} ms  best {timings.best * 1e3:7.1f} ms  "
                  f"{size / 1e3:7.1f} kB   target < {target * 1e3:.0f} ms: {verdict}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
