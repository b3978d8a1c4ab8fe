"""Shared pieces of the benches: the settings module, a synthetic plant, timing.

A plant is six tables of rows as the engine holds them (column name -> value,
the first column of the database table left out) plus the current value of
every point. The same rows go into a SQLite file for the SQL Server stand-in,
or straight into engines made without a database.
"""
import contextlib
import os
import random
import re
import signal
import sqlite3
import statistics
import subprocess
import sys
import time
import types

# numpy's BLAS threads spin for a while after each product; with one thread
# they cannot take cores from the process being timed.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

TABLES = ("conditionlist", "pointconfigs", "scorelist", "subsystemweightlist", "systemweightlist", "unitweightlist")

# Columns after the first one (`id`), in table order. `indice` numbers the rows
# from 0, as the write-back expects.
COLUMNS = {
    "pointconfigs": ("indice", "pointname", "description"),
    "scorelist": ("indice", "firstpoint", "secondpoint", "formula", "scoreoutput", "result", "time"),
    "conditionlist": ("indice", "inputlist", "code", "result", "time"),
    "subsystemweightlist": ("indice", "unit", "system", "subsystem", "type", "conditionlist", "scorelist",
                            "weightlist", "scoreoutput", "result", "time"),
    "systemweightlist": ("indice", "unit", "system", "type", "conditionlist", "subsystemlist", "weightlist",
                         "scoreoutput", "result", "time"),
    "unitweightlist": ("indice", "unit", "type", "conditionlist", "systemlist", "weightlist", "scoreoutput",
                       "result", "time"),
}

# JavaScript item formulas (placeholders x1, x2) and condition codes (x1 ... x3).
JS_FORMULAS = (
    "x1/x2",
    "Math.max(0, Math.min(1, 1 - Math.abs(x1-x2)/10))",
    "x1>x2 ? 1 : 0.5",
    "Math.exp(-Math.abs(x1-x2)/100)",
    "(x1+x2)/2",
)
CONDITION_CODES = ("x1>x2", "x1>x2 && x3<2.5", "(x1+x2)/2 > x3", "Math.abs(x1-x2) < 1", "x1 >= 0")
WEIGHTS = ("1", "2", "0.5", "1.5", "3", "0.25")


def install_config(**settings):
    """Put a settings module `config` in sys.modules (TORVEX imports it when it loads)."""
    config = sys.modules.get("config")
    if config is None:
        config = types.ModuleType("config")
        sys.modules["config"] = config
    defaults = {"_PORT": 1433, "_EXA_IP": "127.0.0.1", "_DB_HOST": "127.0.0.1", "_DB_USER": "sa",
                "_DB_PWD": "bench-password", "_DB_NAME": "TORVEX"}
    for name, value in {**defaults, **settings}.items():
        setattr(config, name, value)
    return config


class Plant:
    """Rows of the six tables (lists of dicts) and the points' current values."""

    def __init__(self, rows, values):
        self.rows = rows
        self.values = values

    def tables(self):
        """The configuration dictionaries as the constructor builds them: row key "0", "1", ... -> row."""
        return {name: {str(i): row for i, row in enumerate(self.rows[name])} for name in TABLES}

    def sizes(self):
        return {name: len(self.rows[name]) for name in TABLES}

    @property
    def js_items(self):
        """How many items have a JavaScript formula."""
        return sum(row["formula"] not in ("0", "1", "2") for row in self.rows["scorelist"])

    def describe(self):
        n = self.sizes()
        return (f"{n['pointconfigs']} points, {n['scorelist']} items ({self.js_items} JavaScript), "
                f"{n['conditionlist']} conditions, {n['subsystemweightlist']} subsystems, "
                f"{n['systemweightlist']} systems, {n['unitweightlist']} units")


def _blocks(parents, children):
    """Children of each parent: contiguous ranges of row keys joined by commas."""
    return [",".join(str(c) for c in range(p * children // parents, (p + 1) * children // parents))
            for p in range(parents)]


def build_plant(points, items, conditions, subsystems, systems, units, js_share=0.2, seed=1):
    """A plant in which every level covers the one below in contiguous blocks.

    Every 1/js_share-th item has a JavaScript formula, the others cycle through
    the codes "0", "1", "2". Values lie in [-1, 3), so some are negative.
    """
    rng = random.Random(seed)
    js_every = round(1 / js_share) if js_share else 0
    names = [f"PLANT_D{i % 7}:P{i:05d}.PNT" for i in range(points)]
    values = {name: round(rng.uniform(-1.0, 3.0), 4) for name in names}

    rows = {name: [] for name in TABLES}
    rows["pointconfigs"] = [{"indice": i, "pointname": name, "description": f"point {i}"}
                            for i, name in enumerate(names)]
    for i in range(items):
        if js_every and i % js_every == js_every - 1:
            formula = rng.choice(JS_FORMULAS)
        else:
            formula = "012"[i % 3]
        rows["scorelist"].append({"indice": i, "firstpoint": str(rng.randrange(points)),
                                  "secondpoint": str(rng.randrange(points)), "formula": formula,
                                  "scoreoutput": f"S{i:05d}", "result": None, "time": None})
    for i in range(conditions):
        inputs = ",".join(str(rng.randrange(points)) for _ in range(3))
        rows["conditionlist"].append({"indice": i, "inputlist": inputs, "code": rng.choice(CONDITION_CODES),
                                      "result": None, "time": None})

    def weights(children):
        return ",".join(rng.choice(WEIGHTS) for _ in children.split(","))

    def condition_refs():
        return ",".join(str(rng.randrange(conditions)) for _ in range(2)) if conditions else ""

    # Identifying columns: unit u holds systems "1", "2", ...; system s holds subsystems "1", "2", ...
    unit_of_system = [s * units // systems for s in range(systems)]
    system_of_subsystem = [s * systems // subsystems for s in range(subsystems)]
    for i, children in enumerate(_blocks(subsystems, items)):
        system = system_of_subsystem[i]
        rank = i - system_of_subsystem.index(system)
        rows["subsystemweightlist"].append({
            "indice": i, "unit": str(unit_of_system[system] + 1), "system": str(system + 1),
            "subsystem": str(rank + 1), "type": "1", "conditionlist": condition_refs(), "scorelist": children,
            "weightlist": weights(children), "scoreoutput": f"SS{i:04d}", "result": None, "time": None})
    for i, children in enumerate(_blocks(systems, subsystems)):
        rank = i - unit_of_system.index(unit_of_system[i])
        rows["systemweightlist"].append({
            "indice": i, "unit": str(unit_of_system[i] + 1), "system": str(rank + 1), "type": "1",
            "conditionlist": condition_refs(), "subsystemlist": children, "weightlist": weights(children),
            "scoreoutput": f"SY{i:03d}", "result": None, "time": None})
    for i, children in enumerate(_blocks(units, systems)):
        rows["unitweightlist"].append({
            "indice": i, "unit": str(i + 1), "type": "1", "conditionlist": condition_refs(), "systemlist": children,
            "weightlist": weights(children), "scoreoutput": f"U{i:02d}", "result": None, "time": None})
    return Plant(rows, values)


def make_engine(cls, plant, input_data=None):
    """An engine of class `cls` made without a database, holding the plant's tables."""
    engine = cls.__new__(cls)
    for name, table in plant.tables().items():
        setattr(engine, name, table)
    engine.inputData = dict(plant.values if input_data is None else input_data)
    engine.conditionMap = {}
    engine.outputData = {}
    engine.time = time.time()
    return engine


def write_sqlite(path, plant):
    """The plant's six tables in a SQLite file, each with a leading `id` column."""
    with contextlib.closing(sqlite3.connect(path)) as db:
        for name in TABLES:
            columns = COLUMNS[name]
            kinds = ", ".join(f"{c} {'INTEGER' if c == 'indice' else 'TEXT'}" for c in columns)
            db.execute(f"DROP TABLE IF EXISTS {name}")
            db.execute(f"CREATE TABLE {name} (id INTEGER PRIMARY KEY, {kinds})")
            if "result" in columns:  # the write-back selects rows by indice
                db.execute(f"CREATE INDEX {name}_indice ON {name} (indice)")
            marks = ", ".join("?" * (len(columns) + 1))
            db.executemany(f"INSERT INTO {name} VALUES ({marks})",
                           [(i + 1, *(row[c] for c in columns)) for i, row in enumerate(plant.rows[name])])
        db.commit()


@contextlib.contextmanager
def quickjs():
    """QuickJS behind execjs.eval for the block; EXECJS_RUNTIME as it was afterwards."""
    from torvex_tools import javascript

    saved = os.environ.get("EXECJS_RUNTIME")
    javascript.install("quickjs")
    try:
        yield javascript
    finally:
        javascript.install("quickjs")
        if saved is None:
            os.environ.pop("EXECJS_RUNTIME", None)
        else:
            os.environ["EXECJS_RUNTIME"] = saved


@contextlib.contextmanager
def standin_process(words, ready, log_path, env=None, wait=30.0):
    """`torvex standin WORDS...` in a child process, until the block ends.

    The child has a core and an interpreter of its own, so the client being
    timed never waits for the stand-in's threads to release its GIL. Its
    output goes to `log_path`; yields the match of the regex `ready` in it.
    """
    command = [sys.executable, "-m", "torvex_tools.cli", "standin", *words]
    with open(log_path, "wb") as log:
        child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                 env={**os.environ, **(env or {})})
    try:
        deadline = time.monotonic() + wait
        while True:
            with open(log_path, encoding="utf-8", errors="replace") as log:
                found = re.search(ready, log.read())
            if found:
                break
            if child.poll() is not None or time.monotonic() > deadline:
                with open(log_path, encoding="utf-8", errors="replace") as log:
                    raise RuntimeError(f"stand-in {' '.join(words)} did not start:\n{log.read()[-2000:]}")
            time.sleep(0.05)
        yield found
    finally:
        if child.poll() is None:
            child.send_signal(signal.SIGTERM)
            try:
                child.wait(10)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()


def timed(fn, *args):
    """Seconds that one call of fn(*args) takes."""
    start = time.perf_counter()
    fn(*args)
    return time.perf_counter() - start


class Timings:
    """Repeated timings of one step; reports the best and the median."""

    def __init__(self):
        self.runs = []

    def add(self, seconds):
        self.runs.append(seconds)

    @property
    def best(self):
        return min(self.runs)

    @property
    def median(self):
        return statistics.median(self.runs)

    @property
    def worst(self):
        return max(self.runs)

    def spread(self, scale=1e3, width=8, digits=1):
        """min/median/max, multiplied by `scale` (milliseconds by default)."""
        return "/".join(f"{v * scale:{width}.{digits}f}" for v in (self.best, self.median, self.worst))


def raw_requests(address, targets, head, workers=1, values=False):
    """(wall, CPU) seconds of one GET per request target on `workers` kept-alive connections of raw http.client.

    The floor of a client in this process: each request's bytes built beforehand
    (request line, Host and `head`), sent with one sendall, its answer read with
    http.client's HTTPResponse. The targets are taken in order by `workers`
    threads, one connection each, opened and closed within the time. With
    `values`, each answer's text is also read into its numbers as the pass
    reads a list of values (brackets dropped, split at commas, float of each).
    """
    import http.client
    import socket
    import threading

    requests_bytes = [f"GET {t} HTTP/1.1\r\nHost: {address}:9000\r\n{head}\r\n".encode("ascii") for t in targets]
    taken = iter(range(len(requests_bytes)))
    lock = threading.Lock()
    # Timed from the connections on: a pass opens its connections too.
    wall, cpu = time.perf_counter(), time.process_time()
    sockets = [socket.create_connection((address, 9000), timeout=30) for _ in range(workers)]
    for sock in sockets:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def work(sock):
        while True:
            with lock:
                index = next(taken, None)
            if index is None:
                return
            sock.sendall(requests_bytes[index])
            response = http.client.HTTPResponse(sock, method="GET")
            response.begin()
            text = response.read().decode("utf-8")
            if values:
                list(map(float, text.replace("[", "").replace("]", "").split(",")))

    threads = [threading.Thread(target=work, args=(sock,)) for sock in sockets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for sock in sockets:
        sock.close()
    return time.perf_counter() - wall, time.process_time() - cpu


def ms(seconds):
    return f"{seconds * 1e3:10.2f} ms"


def us(seconds):
    return f"{seconds * 1e6:10.1f} us"
