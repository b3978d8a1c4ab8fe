"""getInputDate over 2,000 points against a plain Python loop of the same requests.

Run: PYTHONPATH=python .venv/bin/python bench/acquisition.py [--rounds N] [--points N] [--address A]

Both talk to the real-time stand-in on its own loopback address (port 9000),
run as `torvex standin realtime` in a child process so that its threads do not
compete with the client for the GIL (--in-process runs it in a thread here).
The loop makes the same `requests.get` calls as `get_now_data` (URL, header,
`ItemNames` parameter, timeout) and reads each value the same way, so the
difference is the module's own overhead. Runs alternate (module, loop, module,
loop, ...) and the medians are compared. Target: module/loop <= 1.05.

Then the pooled pass's acquisition (PooledIO's "acquire" step around the same
getInputDate) with _EXA_BATCH 1 and 500, each beside its floors: raw
http.client sending the same requests on kept-alive connections (bytes built
beforehand, one connection per worker), and for one point per request one
requests.Session doing the same. CPU is this process's CPU time (all its
threads; the stand-in runs in its own process), per request; rounds
alternate, figures are min/median/max. The pooled pass's client CPU is its
CPU less the engine's own part of the acquisition, which no client saves:
getInputDate with every value at hand (a dict lookup for get_now_data),
measured on its own row. The floor for _EXA_BATCH 500 is raw http.client
that also reads each answer's numbers, as any client of the pass must (the
row "+ values"); the ratios to the bare floor are printed too. Targets:
pooled client CPU at most 0.15 ms per request with _EXA_BATCH 1, and within
1.5 times that floor with _EXA_BATCH 500. Exit status 1 when a target is
missed.

A service's passes repeat the same batches, and the pooled client keeps the
latest pass's requests for the next one, so each batch size is measured over
repeated passes of that size: its kinds alternate among themselves, one batch
size after the other. A round is as many passes of a kind as make at least
1,000 requests (one pass at _EXA_BATCH 1, 25 at _EXA_BATCH 500 for 20,000
points), taken in turn with its floors; wall times are per pass. The untimed
first pass of each size, which follows a pass of another size and so builds
its requests, is shown on its own row.
"""
import argparse
import contextlib
import json
import os
import statistics
import sys
import tempfile
import time

from common import Timings, build_plant, install_config, make_engine, raw_requests, standin_process, timed

ADDRESS = "127.0.0.20"
config = install_config(_EXA_IP=ADDRESS)
import requests  # noqa: E402
import TORVEX  # noqa: E402

from torvex_tools.runner.http import item_query  # noqa: E402
from torvex_tools.runner.pooled import REALTIME_PATH, PooledIO  # noqa: E402
from torvex_tools.runner.seam import bound_globals  # noqa: E402
from torvex_tools.standins.realtime import RealtimeStandin  # noqa: E402

HEADERS = {"Content-Type": "application/json;charset=utf-8"}
ROUND_REQUESTS = 1000  # a round of the pooled figures repeats a pass until it has made at least this many requests


def plain_loop(names, url, timeout):
    """What a Python programmer writes for one acquisition."""
    values = {}
    for name in names:
        res = requests.get(url, headers=HEADERS, params={"ItemNames": name}, timeout=timeout)
        values[name] = float(res.text.replace("[", "").replace("]", ""))
    return values


def session_requests(names, url, timeout):
    """(wall, CPU) seconds of one kept-alive requests.Session making the plain requests, one point each."""
    with requests.Session() as session:
        wall, cpu = time.perf_counter(), time.process_time()
        for name in names:
            float(session.get(url, headers=HEADERS, params={"ItemNames": name}, timeout=timeout).text.strip("[]"))
        return time.perf_counter() - wall, time.process_time() - cpu


def pooled_acquisition(engine, batch, workers):
    """(wall, CPU) seconds of getInputDate inside the pooled pass's acquisition."""
    config._EXA_BATCH, config._EXA_WORKERS = batch, workers
    io = PooledIO(TORVEX, config)
    wall, cpu = time.perf_counter(), time.process_time()
    with io.step("acquire", engine):
        engine.getInputDate()
    return time.perf_counter() - wall, time.process_time() - cpu


def engine_at_hand(engine, values):
    """(wall, CPU) seconds of getInputDate with every value at hand: the engine's own part of an acquisition."""
    with bound_globals(TORVEX, get_now_data=values.__getitem__):
        wall, cpu = time.perf_counter(), time.process_time()
        engine.getInputDate()
        return time.perf_counter() - wall, time.process_time() - cpu


def pooled_figures(names, engine, address, url, timeout, rounds, workers, expected):
    """The pooled acquisition at _EXA_BATCH 1 and 500 beside its floors; True when the targets are met."""
    head = "".join(f"{k}: {v}\r\n" for k, v in {**requests.utils.default_headers(), **HEADERS}.items())
    groups = {}  # batch size -> {kind: (requests, run)}, measured one group after the other
    for batch in (1, 500):
        targets = [f"{REALTIME_PATH}?{item_query(names[i:i + batch])}" for i in range(0, len(names), batch)]
        groups[batch] = {
            f"pooled, _EXA_BATCH {batch}": (len(targets), lambda b=batch: pooled_acquisition(engine, b, workers)),
            f"raw http.client, batch {batch}, {workers} conn.": (
                len(targets), lambda t=targets: raw_requests(address, t, head, workers)),
            f"raw http.client, batch {batch}, 1 conn.": (len(targets), lambda t=targets: raw_requests(address, t, head)),
            f"raw http.client + values, batch {batch}, {workers} conn.": (
                len(targets), lambda t=targets: raw_requests(address, t, head, workers, values=True)),
            f"getInputDate, values at hand, {batch}": (len(targets), lambda: engine_at_hand(engine, expected)),
        }
    groups[1]["requests.Session, batch 1"] = (len(names), lambda: session_requests(names, url, timeout))
    rows, walls, cpus = {}, {}, {}
    first = {}  # pooled kind -> (wall, CPU per request) of its first pass, the one that builds its requests
    for kinds in groups.values():
        for kind, (count, run) in kinds.items():  # warm-up
            reads = kind.startswith(("pooled", "getInputDate"))  # fills the engine's inputData
            if reads:
                engine.inputData = {}
            wall, cpu = run()
            if reads and engine.inputData != expected:
                print(f"PROBLEM: {kind} read other values than the stand-in's")
                return False
            if kind.startswith("pooled"):
                first[kind] = (wall, cpu / count)
        for kind, (count, _) in kinds.items():
            rows[kind], walls[kind], cpus[kind] = count, Timings(), Timings()
        # A round of a batch size is enough passes for ROUND_REQUESTS requests of each kind, taken in turn.
        repeat = max(1, ROUND_REQUESTS // min(count for count, _ in kinds.values()))
        for round_ in range(rounds):
            order = list(kinds.items()) if round_ % 2 == 0 else list(kinds.items())[::-1]
            spent = {kind: [0.0, 0.0] for kind in kinds}
            for _ in range(repeat):
                for kind, (_, run) in order:
                    wall, cpu = run()
                    spent[kind][0] += wall
                    spent[kind][1] += cpu
            for kind, (count, _) in kinds.items():
                walls[kind].add(spent[kind][0] / repeat)
                cpus[kind].add(spent[kind][1] / (count * repeat))
    print()
    print(f"pooled acquisition of {len(names)} points, _EXA_WORKERS {workers}, {rounds} alternating rounds "
          f"per batch size of at least {ROUND_REQUESTS} requests each, min/median/max")
    print(f"  {'':<46}{'requests':>9}{'wall ms':>27}{'CPU us per request':>30}")
    for kind, count in rows.items():
        print(f"  {kind:<46}{count:9d}  {walls[kind].spread()}  {cpus[kind].spread(1e6)}")
        if kind in first:
            wall, cpu = first[kind]
            print(f"  {'  its first pass':<46}{count:9d}  {'':>17}{wall * 1e3:8.1f}  {'':>17}{cpu * 1e6:8.1f}")
    one = cpus["pooled, _EXA_BATCH 1"].median - cpus["getInputDate, values at hand, 1"].median
    floor = cpus[f"raw http.client + values, batch 500, {workers} conn."].median
    bare = cpus[f"raw http.client, batch 500, {workers} conn."].median
    whole = cpus["pooled, _EXA_BATCH 500"].median
    many = whole - cpus["getInputDate, values at hand, 500"].median
    print(f"  client CPU: the pooled acquisition's less the engine's own (getInputDate with the values at hand). "
          f"_EXA_BATCH 500: {many / bare:.2f}x raw http.client that does not read the numbers, "
          f"{whole / bare:.2f}x with the engine's part too")
    session = cpus["requests.Session, batch 1"].median
    print(f"  _EXA_BATCH 1: {one / session:.2f} of the client CPU of one requests.Session ({session * 1e6:.1f} us "
          f"per request here), a figure that moves less with the machine's speed than microseconds do")
    targets = [(f"pooled client CPU per request with _EXA_BATCH 1 at most 150 us: {one * 1e6:.1f} us", one <= 150e-6),
               (f"pooled client CPU with _EXA_BATCH 500 within 1.5x of raw http.client reading the values: "
                f"{many / floor:.2f}x", many <= 1.5 * floor)]
    for text, met in targets:
        print(f"  target {'met' if met else 'MISSED'}: {text}")
    return all(met for _, met in targets)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5, help="module/loop pairs (default 5)")
    parser.add_argument("--points", type=int, default=2000, help="points per acquisition (default 2000)")
    parser.add_argument("--address", default=ADDRESS, help=f"loopback address of the stand-in (default {ADDRESS})")
    parser.add_argument("--in-process", action="store_true", help="run the stand-in in a thread of this process")
    parser.add_argument("--pooled-rounds", type=int, default=3, help="rounds of the pooled figures (default 3)")
    parser.add_argument("--exa-workers", type=int, default=8, help="_EXA_WORKERS of the pooled pass (default 8)")
    args = parser.parse_args()

    config._EXA_IP = args.address
    timeout = getattr(config, "_EXA_TIMEOUT", 30)
    plant = build_plant(points=args.points, items=0, conditions=0, subsystems=0, systems=0, units=0)
    names = [row["pointname"] for row in plant.rows["pointconfigs"]]
    engine = make_engine(TORVEX.HealthyScoringSystem, plant, input_data={})
    url = f"http://{args.address}:9000/exawebapi/exanow/getfloatvaluebatch"

    with contextlib.ExitStack() as stack:
        if args.in_process:
            stack.enter_context(RealtimeStandin(plant.values, address=args.address))
        else:
            folder = stack.enter_context(tempfile.TemporaryDirectory(prefix="torvex-bench-"))
            values = os.path.join(folder, "values.json")
            with open(values, "w", encoding="utf-8") as f:
                json.dump(plant.values, f)
            stack.enter_context(standin_process(["realtime", "--values", values, "--address", args.address],
                                                r"serving \d+ points", os.path.join(folder, "realtime.log")))
        # One untimed round each, so that connections, imports and caches are warm.
        engine.getInputDate()
        loop_values = plain_loop(names, url, timeout)
        if engine.inputData != plant.values or loop_values != plant.values:
            print("PROBLEM: the values read differ from the stand-in's")
            return 1
        module, loop = Timings(), Timings()
        for _ in range(args.rounds):
            module.add(timed(engine.getInputDate))
            loop.add(timed(plain_loop, names, url, timeout))
        engine.inputData = {}
        pooled_ok = pooled_figures(names, engine, args.address, url, timeout, args.pooled_rounds, args.exa_workers,
                                   plant.values)

    ratio = module.median / loop.median
    pairs = [m / p for m, p in zip(module.runs, loop.runs)]
    where = "in this process" if args.in_process else "in its own process"
    print(f"acquisition of {len(names)} points on the real-time stand-in at {args.address}:9000 ({where}), "
          f"{args.rounds} alternating rounds")
    print(f"  getInputDate       median {module.median:8.3f} s  best {module.best:8.3f} s  "
          f"({module.median / len(names) * 1e6:7.1f} us per point)")
    print(f"  plain Python loop  median {loop.median:8.3f} s  best {loop.best:8.3f} s  "
          f"({loop.median / len(names) * 1e6:7.1f} us per point)")
    print(f"  rounds module/loop: {', '.join(f'{r:.3f}' for r in pairs)} (median {statistics.median(pairs):.3f})")
    ok = ratio <= 1.05
    print(f"  module/loop {ratio:.3f} (target <= 1.05): {'met' if ok else 'MISSED'}")
    return 0 if ok and pooled_ok else 1


if __name__ == "__main__":
    sys.exit(main())
