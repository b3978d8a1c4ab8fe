"""A full scoring pass on the stand-ins: the TORVEX module against the Python peer.

Run: PYTHONPATH=python .venv/bin/python bench/pass.py [--rounds N] [--plant P,I,C,S,Y,U] [--pooled]

The plant (2,000 points, 2,000 items of which a fifth JavaScript, 300
conditions, 200 subsystems, 20 systems, 2 units) is written to SQLite with
sqlite3 and served by the SQL Server stand-in; its values by the real-time
stand-in. Both run as `torvex standin ...` in child processes on 127.0.0.21.
Each round runs the module's pass and the peer's pass in lockstep, step by
step as the script run orders them (who goes first alternates), with QuickJS
behind `execjs.eval`; the medians are printed.

To show where the time goes, the same outside work is then timed alone: the
six query cycles and the UPDATE cycles through pymssql (connect, execute,
fetch or commit, close), the point requests through `requests.get`, and the
JavaScript texts through `execjs.eval`; all recorded from the module's own
warm-up pass and timed right after the step. Exit status 1 when module and
peer results differ.

With --pooled the module's plain pass runs against its pooled pass instead
(torvex_tools.runner.pooled.PooledIO: one connection per step, point requests
in batches over kept-alive connections, the write-back in one transaction), by
default on a plant of 20,000 points, 20,000 items, 2,000 conditions, 2,000
subsystems, 200 systems and 20 units. Each step of both is printed side by
side, with the whole-pass ratio and the share of the pooled pass spent waiting
for the outside. Targets: pooled at least 20 times faster end to end, its
write-back at least 50 times faster, its acquisition at most 0.1 ms per point
(with _EXA_BATCH 500); exit status 1 when one is missed or the results differ. With --pooled --command, whole
`torvex run` and `torvex run --pooled` processes are timed instead, the pooled
pass with its default settings (target: at least 10 times faster).
"""
import argparse
import contextlib
import json
import os
import secrets
import sqlite3
import subprocess
import sys
import tempfile
import time

from common import (Timings, build_plant, install_config, quickjs, raw_requests as raw_http, standin_process, timed,
                    write_sqlite)

ADDRESS = "127.0.0.21"
config = install_config(_EXA_IP=ADDRESS, _DB_HOST=ADDRESS)
import execjs  # noqa: E402
import pymssql  # noqa: E402
import requests  # noqa: E402
import TORVEX  # noqa: E402

import peer  # noqa: E402

STEPS = ("construction", "acquisition", "scoring", "conditions", "subsystem", "system", "unit", "write-back",
         "lookups")


def lookups(engine):
    return (engine.getScore(unit="1", type="1"), engine.getScore(unit="1", system="1", type="1"),
            engine.getScore(unit="1", system="1", subsystem="1", type="1"))


# What each step does to an engine; construction makes it.
ACTIONS = {
    "acquisition": lambda e: e.getInputDate(),
    "scoring": lambda e: e.Scoring(),
    "conditions": lambda e: e.Conditioning(),
    "subsystem": lambda e: e.weightedSumScoring("subsystem"),
    "system": lambda e: e.weightedSumScoring("system"),
    "unit": lambda e: e.weightedSumScoring("unit"),
    "write-back": lambda e: e.outputScore(),
    "lookups": lookups,
}


def run_pass(make):
    """One pass in the order of the script run; the engine."""
    engine = make()
    for step in STEPS[1:]:
        ACTIONS[step](engine)
    return engine


class Recorded:
    """The outside calls of one module pass: SQL texts, point names, JavaScript texts."""

    def __init__(self):
        self.queries, self.updates, self.points, self.scripts = [], [], [], []


def recording_pass(recorded):
    """The module's pass with recorders in front of MSSQL, get_now_data and execjs."""
    real_mssql, real_get, real_execjs = TORVEX.MSSQL, TORVEX.get_now_data, TORVEX.execjs

    class RecordingMSSQL(real_mssql):
        def ExecQuery(self, sql):
            recorded.queries.append(sql)
            return super().ExecQuery(sql)

        def ExecNonQuery(self, sql):
            recorded.updates.append(sql)
            return super().ExecNonQuery(sql)

    class RecordingExecjs:
        @staticmethod
        def eval(text):
            recorded.scripts.append(text)
            return execjs.eval(text)

    def get_now_data(name):
        recorded.points.append(name)
        return real_get(name)

    TORVEX.MSSQL, TORVEX.get_now_data, TORVEX.execjs = RecordingMSSQL, get_now_data, RecordingExecjs
    try:
        return run_pass(TORVEX.HealthyScoringSystem)
    finally:
        TORVEX.MSSQL, TORVEX.get_now_data, TORVEX.execjs = real_mssql, real_get, real_execjs


def connect():
    return pymssql.connect(host=config._DB_HOST, user=config._DB_USER, password=config._DB_PWD,
                           database=config._DB_NAME, port=config._PORT, charset="utf8")


def raw_queries(queries):
    for sql in queries:
        conn = connect()
        cur = conn.cursor()
        cur.execute(sql)
        cur.fetchall()
        conn.close()


def raw_updates(updates):
    for sql in updates:
        conn = connect()
        conn.cursor().execute(sql)
        conn.commit()
        conn.close()


def raw_requests(points):
    url = f"http://{config._EXA_IP}:9000/exawebapi/exanow/getfloatvaluebatch"
    headers = {"Content-Type": "application/json;charset=utf-8"}
    for name in points:
        _ = requests.get(url, headers=headers, params={"ItemNames": name}, timeout=30).text  # the body is read


def raw_scripts(scripts):
    for text in scripts:
        execjs.eval(text)


PLANT_SIZES = ("points", "items", "conditions", "subsystems", "systems", "units")
PEER_PLANT = (2_000, 2_000, 300, 200, 20, 2)
POOLED_PLANT = (20_000, 20_000, 2_000, 2_000, 200, 20)


def plant_size(text):
    try:
        sizes = tuple(int(part) for part in text.split(","))
    except ValueError:
        sizes = ()
    if len(sizes) != len(PLANT_SIZES) or min(sizes) < 1:
        raise argparse.ArgumentTypeError(f"expected {len(PLANT_SIZES)} whole numbers of at least 1 "
                                         f"({','.join(PLANT_SIZES)}): {text}")
    return sizes


@contextlib.contextmanager
def serving(plant, stack):
    """The plant in SQLite behind the SQL Server stand-in, its values behind the real-time stand-in."""
    password = secrets.token_urlsafe(18)
    config._DB_PWD = password
    folder = stack.enter_context(tempfile.TemporaryDirectory(prefix="torvex-bench-"))
    db = os.path.join(folder, "plant.sqlite")
    write_sqlite(db, plant)
    values = os.path.join(folder, "values.json")
    with open(values, "w", encoding="utf-8") as f:
        json.dump(plant.values, f)
    found = stack.enter_context(standin_process(
        ["sqlserver", "--db", db, "--address", ADDRESS, "--port", "0"],
        r"serving database \S+ from .* on \S+:(\d+)", os.path.join(folder, "sqlserver.log"),
        env={"TORVEX_STANDIN_PASSWORD": password}))
    config._PORT = int(found.group(1))
    stack.enter_context(standin_process(["realtime", "--values", values, "--address", ADDRESS],
                                        r"serving \d+ points", os.path.join(folder, "realtime.log")))
    yield db


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=None,
                        help="pass pairs (default 3; 1 with --pooled)")
    parser.add_argument("--plant", type=plant_size, default=None, metavar=",".join(s[0].upper() for s in PLANT_SIZES),
                        help="plant size: " + ",".join(PLANT_SIZES) + " (default "
                             + ",".join(map(str, PEER_PLANT)) + "; with --pooled " + ",".join(map(str, POOLED_PLANT))
                             + ")")
    parser.add_argument("--pooled", action="store_true", help="the module's plain pass against its pooled pass")
    parser.add_argument("--exa-batch", type=int, default=500, help="_EXA_BATCH of the pooled pass (default 500)")
    parser.add_argument("--exa-workers", type=int, default=8, help="_EXA_WORKERS of the pooled pass (default 8)")
    parser.add_argument("--db-batch", type=int, default=None, help="_DB_BATCH of the pooled pass (default: its own)")
    parser.add_argument("--command", action="store_true",
                        help="with --pooled: time whole `torvex run` and `torvex run --pooled` processes instead, "
                             "with the pooled pass's default settings")
    args = parser.parse_args()
    if args.pooled and args.command:
        return command_main(args)
    if args.pooled:
        return pooled_main(args)
    rounds = args.rounds or 3

    plant = build_plant(*(args.plant or PEER_PLANT))
    js_items = plant.js_items

    with contextlib.ExitStack() as stack:
        stack.enter_context(quickjs())
        stack.enter_context(serving(plant, stack))

        # Warm-up: the module's pass with recorders, then the peer's.
        recorded = Recorded()
        module_engine = recording_pass(recorded)
        peer_engine = run_pass(peer.PeerEngine)
        same = (module_engine.outputData == peer_engine.outputData
                and module_engine.conditionMap == peer_engine.conditionMap)

        # The module's pass and the peer's in lockstep, step by step, with the
        # outside work of the step alone after them; who goes first alternates.
        makers = {"module": TORVEX.HealthyScoringSystem, "peer": peer.PeerEngine}
        outside = {
            "construction": lambda: raw_queries(recorded.queries),
            "acquisition": lambda: raw_requests(recorded.points),
            "scoring": lambda: raw_scripts(recorded.scripts[:js_items]),
            "conditions": lambda: raw_scripts(recorded.scripts[js_items:]),
            "write-back": lambda: raw_updates(recorded.updates),
        }
        times = {name: {step: Timings() for step in STEPS} for name in ("module", "peer", "outside", "client")}
        for round_ in range(rounds):
            order = ("module", "peer") if round_ % 2 == 0 else ("peer", "module")
            engines = {}
            for step in STEPS:
                for name in order:
                    if step == "construction":
                        start = time.perf_counter()
                        engines[name] = makers[name]()
                        times[name][step].add(time.perf_counter() - start)
                    else:
                        times[name][step].add(timed(ACTIONS[step], engines[name]))
                if step in outside:
                    cpu = time.process_time()
                    times["outside"][step].add(timed(outside[step]))
                    times["client"][step].add(time.process_time() - cpu)
        if not (engines["module"].outputData == engines["peer"].outputData
                and engines["module"].conditionMap == engines["peer"].conditionMap):
            same = False

    print(f"plant: {plant.describe()}; stand-ins in child processes on {ADDRESS}; JavaScript on QuickJS; "
          f"median of {rounds} rounds")
    print(f"outside calls of one pass: {len(recorded.queries)} queries, {len(recorded.points)} point requests, "
          f"{len(recorded.scripts)} JavaScript evaluations, {len(recorded.updates)} UPDATE statements "
          f"(one connection each)")
    print(f"module and peer results identical: {same}")
    print()
    print(f"{'step':<14}{'module':>12}{'peer':>12}{'peer/module':>13}{'outside alone':>15}{'module rest':>13}"
          f"{'module share':>14}")
    total = {"module": 0.0, "peer": 0.0, "outside": 0.0}
    for step in STEPS:
        m, p = times["module"][step].median, times["peer"][step].median
        total["module"] += m
        total["peer"] += p
        line = f"{step:<14}{m * 1e3:10.2f}ms{p * 1e3:10.2f}ms{p / m:12.2f}x"
        if times["outside"][step].runs:
            o = times["outside"][step].median
            total["outside"] += o
            line += f"{o * 1e3:13.2f}ms{(m - o) * 1e3:11.2f}ms{(m - o) / m * 100:13.1f}%"
        print(line)
    m, p, o = total["module"], total["peer"], total["outside"]
    print(f"{'whole pass':<14}{m * 1e3:10.2f}ms{p * 1e3:10.2f}ms{p / m:12.2f}x{o * 1e3:13.2f}ms"
          f"{(m - o) * 1e3:11.2f}ms{(m - o) / m * 100:13.1f}%")
    print()
    print("outside alone: the same driver calls without the engine (pymssql cycles against the SQL Server "
          "stand-in, requests.get against the real-time stand-in, execjs.eval on QuickJS); module rest: the "
          "module's step minus that, i.e. the module's own work plus noise.")
    # CPU time of this process during the outside calls alone is the drivers'
    # (and the JavaScript runtime's) work; the rest of their time is spent
    # waiting for the stand-ins.
    print("per outside call, wall time (of which CPU time of this process: the client side, driver or runtime):")
    for label, steps, count in (("query cycle", ("construction",), len(recorded.queries)),
                                ("point request", ("acquisition",), len(recorded.points)),
                                ("JavaScript evaluation", ("scoring", "conditions"), len(recorded.scripts)),
                                ("UPDATE cycle", ("write-back",), len(recorded.updates))):
        wall = sum(times["outside"][step].median for step in steps) / count
        cpu = sum(times["client"][step].median for step in steps) / count
        print(f"  {label:<22}{wall * 1e3:9.3f} ms  (client {cpu * 1e3:.3f} ms, {cpu / wall * 100:.0f}%)")
    return 0 if same else 1


# The runner's names of the steps that the pooled pass's I/O strategy sees.
IO_STEPS = {"construction": "construct", "acquisition": "acquire", "scoring": "score", "conditions": "condition",
            "subsystem": "subsystem", "system": "system", "unit": "unit", "write-back": "write"}
RESULT_TABLES = ("conditionlist", "scorelist", "subsystemweightlist", "systemweightlist", "unitweightlist")


def written_results(db):
    """table -> [(indice, result)] as the write-back left them (the time stamps differ from pass to pass)."""
    with contextlib.closing(sqlite3.connect(db)) as conn:
        return {t: conn.execute(f"SELECT indice, result FROM {t} ORDER BY indice").fetchall() for t in RESULT_TABLES}


def timed_step(io, step, engine, make):
    """Seconds of one step inside the I/O strategy's context (plain: none); the engine after it."""
    context = io.step(IO_STEPS[step], engine) if io is not None and step in IO_STEPS else contextlib.nullcontext()
    start = time.perf_counter()
    with context:
        if step == "construction":
            engine = make()
        else:
            ACTIONS[step](engine)
    return time.perf_counter() - start, engine


def pooled_main(args):
    from torvex_tools.runner.http import item_query
    from torvex_tools.runner.pooled import REALTIME_PATH, PooledIO

    config._EXA_BATCH, config._EXA_WORKERS = args.exa_batch, args.exa_workers
    if args.db_batch is not None:
        config._DB_BATCH = args.db_batch
    rounds = args.rounds or 1
    plant = build_plant(*(args.plant or POOLED_PLANT))
    kinds = ("plain", "pooled")
    times = {kind: {step: Timings() for step in STEPS} for kind in kinds}
    waits = {step: Timings() for step in ("construct", "acquire", "write")}
    floor, floor_cpu = Timings(), Timings()
    names = [row["pointname"] for row in plant.rows["pointconfigs"]]
    batch = max(1, args.exa_batch)
    targets = [f"{REALTIME_PATH}?{item_query(names[i:i + batch])}" for i in range(0, len(names), batch)]
    head = "".join(f"{k}: {v}\r\n" for k, v in {**requests.utils.default_headers(),
                                                   "Content-Type": "application/json;charset=utf-8"}.items())

    with contextlib.ExitStack() as stack:
        stack.enter_context(quickjs())
        db = stack.enter_context(serving(plant, stack))
        io = PooledIO(TORVEX, config)
        engine = None
        for step in STEPS:  # warm-up: the stand-ins' caches, QuickJS, the pooled code
            _, engine = timed_step(io, step, engine, TORVEX.HealthyScoringSystem)
        same = True
        for round_ in range(rounds):
            order = kinds if round_ % 2 == 0 else kinds[::-1]
            ios = {"plain": None, "pooled": PooledIO(TORVEX, config)}
            engines, written = {}, {}
            for step in STEPS:
                for kind in order:
                    seconds, engines[kind] = timed_step(ios[kind], step, engines.get(kind),
                                                        TORVEX.HealthyScoringSystem)
                    times[kind][step].add(seconds)
                    if step == "write-back":
                        written[kind] = written_results(db)
                if step == "acquisition":
                    wall, cpu = raw_http(ADDRESS, targets, head, args.exa_workers)
                    floor.add(wall)
                    floor_cpu.add(cpu)
            for step, seconds in ios["pooled"].io_time.items():
                waits[step].add(seconds)
            same = same and written["plain"] == written["pooled"] and all(
                getattr(engines["plain"], name) == getattr(engines["pooled"], name)
                for name in ("inputData", "outputData", "conditionMap"))
        settings = io.settings

    points = len(plant.rows["pointconfigs"])
    statements = sum(len(plant.rows[t]) for t in RESULT_TABLES)
    print(f"plant: {plant.describe()}; stand-ins in child processes on {ADDRESS}; JavaScript on QuickJS; "
          f"median of {rounds} round(s) after a pooled warm-up pass")
    print(f"pooled pass: _EXA_WORKERS={settings.exa_workers}, _EXA_BATCH={settings.exa_batch}, "
          f"_DB_BATCH={settings.db_batch}; {points} points, {statements} UPDATE statements")
    print(f"plain and pooled results identical: {same}")
    print()
    print(f"{'step':<14}{'plain':>12}{'pooled':>12}{'plain/pooled':>14}{'pooled I/O wait':>17}"
          f"   pooled min/median/max ms")
    wait_of = {"construction": "construct", "acquisition": "acquire", "write-back": "write"}
    total = {kind: 0.0 for kind in kinds}
    passes = {kind: [0.0] * rounds for kind in kinds}
    for step in STEPS:
        plain, pool = times["plain"][step].median, times["pooled"][step].median
        total["plain"] += plain
        total["pooled"] += pool
        for kind in kinds:
            passes[kind] = [a + b for a, b in zip(passes[kind], times[kind][step].runs)]
        line = f"{step:<14}{plain * 1e3:10.1f}ms{pool * 1e3:10.1f}ms{plain / pool:13.1f}x"
        line += (f"{waits[wait_of[step]].median * 1e3:15.1f}ms" if step in wait_of and waits[wait_of[step]].runs
                 else " " * 17)
        print(line + f"   {times['pooled'][step].spread(width=7)}")
    waited = sum(w.median for w in waits.values() if w.runs)
    ratio = total["plain"] / total["pooled"]
    whole = {kind: Timings() for kind in kinds}
    for kind in kinds:
        for seconds in passes[kind]:
            whole[kind].add(seconds)
    print(f"{'whole pass':<14}{total['plain'] * 1e3:10.1f}ms{total['pooled'] * 1e3:10.1f}ms{ratio:13.1f}x"
          f"{waited * 1e3:15.1f}ms   {whole['pooled'].spread(width=7)}")
    print(f"  plain whole pass min/median/max ms: {whole['plain'].spread(width=9)}")
    print(f"  acquisition floor, raw http.client, same {len(targets)} requests on {args.exa_workers} connection(s), "
          f"min/median/max: wall ms {floor.spread(width=7)}, client CPU ms {floor_cpu.spread(width=7)}")
    print()
    print(f"pooled I/O share: {waited / total['pooled'] * 100:.1f}% of the pooled pass waits for the database or "
          f"the real-time service (construction, acquisition, write-back)")
    write_ratio = times["plain"]["write-back"].median / times["pooled"]["write-back"].median
    per_point = times["pooled"]["acquisition"].median / points
    plain_point = times["plain"]["acquisition"].median / points
    print(f"acquisition per point: plain {plain_point * 1e3:.3f} ms, pooled {per_point * 1e3:.4f} ms")
    print(f"write-back per statement: plain {times['plain']['write-back'].median / statements * 1e3:.3f} ms, "
          f"pooled {times['pooled']['write-back'].median / statements * 1e3:.4f} ms")
    wanted = 20 if settings.exa_batch > 1 else 10
    goals = [
        (f"whole pass at least {wanted}x faster: {ratio:.1f}x", ratio >= wanted),
        (f"write-back at least 50x faster: {write_ratio:.1f}x", write_ratio >= 50),
    ]
    if settings.exa_batch > 1:
        goals.append((f"acquisition at most 0.1 ms per point: {per_point * 1e3:.4f} ms", per_point <= 1e-4))
    for text, met in goals:
        print(f"target {'met' if met else 'MISSED'}: {text}")
    return 0 if same and all(met for _, met in goals) else 1


COMMAND_SETTINGS = """import os

_EXA_IP = {address!r}
_DB_HOST = {address!r}
_PORT = {port!r}
_DB_PWD = os.environ["TORVEX_DB_PASSWORD"]
"""


def command_main(args):
    """Whole `torvex run` processes, plain and --pooled in turn, on the pooled plant; min/median/max."""
    rounds = args.rounds or 1
    plant = build_plant(*(args.plant or POOLED_PLANT))
    times = {"plain": Timings(), "pooled": Timings()}
    with contextlib.ExitStack() as stack:
        stack.enter_context(serving(plant, stack))
        folder = stack.enter_context(tempfile.TemporaryDirectory(prefix="torvex-bench-run-"))
        with open(os.path.join(folder, "config.py"), "w", encoding="utf-8") as f:
            f.write(COMMAND_SETTINGS.format(address=ADDRESS, port=config._PORT))
        env = {**os.environ, "TORVEX_DB_PASSWORD": config._DB_PWD}
        for round_ in range(rounds):
            for kind in (("plain", "pooled") if round_ % 2 == 0 else ("pooled", "plain")):
                words = ["--pooled"] if kind == "pooled" else []
                start = time.perf_counter()
                done = subprocess.run([sys.executable, "-m", "torvex_tools.cli", "run", "--quiet", "--config-dir",
                                       folder, *words], env=env, capture_output=True, text=True)
                times[kind].add(time.perf_counter() - start)
                if done.returncode != 0:
                    print(f"PROBLEM: torvex run {' '.join(words)} ended with status {done.returncode}:\n"
                          f"{done.stderr[-2000:]}")
                    return 1
    ratio = times["plain"].median / times["pooled"].median
    print(f"plant: {plant.describe()}; stand-ins in child processes on {ADDRESS}; {rounds} round(s), "
          f"min/median/max seconds; the pooled pass with its default settings")
    print(f"  torvex run            {times['plain'].spread(1, 9, 2)}")
    print(f"  torvex run --pooled   {times['pooled'].spread(1, 9, 2)}")
    met = ratio >= 10
    print(f"target {'met' if met else 'MISSED'}: torvex run --pooled at least 10x faster (aim 20x): {ratio:.1f}x")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
