"""getInputDate over 2,000 points against a plain Python loop of the same requests.

Run: PYTHONPATH=python .venv/bin/python bench/acquisition.py [--rounds N] [--points N] [--address A]

Both talk to the real-time stand-in on its own loopback address (port 9000),
run as `torvex standin realtime` in a child process so that its threads do not
compete with the client for the GIL (--in-process runs it in a thread here).
The loop makes the same `requests.get` calls as `get_now_data` (URL, header,
`ItemNames` parameter, timeout) and reads each value the same way, so the
difference is the module's own overhead. Runs alternate (module, loop, module,
loop, ...) and the medians are compared. Target: module/loop <= 1.05; exit
status 1 when it is missed.
"""
import argparse
import contextlib
import json
import os
import statistics
import sys
import tempfile

from common import Timings, build_plant, install_config, make_engine, standin_process, timed

ADDRESS = "127.0.0.20"
config = install_config(_EXA_IP=ADDRESS)
import requests  # noqa: E402
import TORVEX  # noqa: E402

from torvex_tools.standins.realtime import RealtimeStandin  # noqa: E402

HEADERS = {"Content-Type": "application/json;charset=utf-8"}


def plain_loop(names, url, timeout):
    """What a Python programmer writes for one acquisition."""
    values = {}
    for name in names:
        res = requests.get(url, headers=HEADERS, params={"ItemNames": name}, timeout=timeout)
        values[name] = float(res.text.replace("[", "").replace("]", ""))
    return values


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5, help="module/loop pairs (default 5)")
    parser.add_argument("--points", type=int, default=2000, help="points per acquisition (default 2000)")
    parser.add_argument("--address", default=ADDRESS, help=f"loopback address of the stand-in (default {ADDRESS})")
    parser.add_argument("--in-process", action="store_true", help="run the stand-in in a thread of this process")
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
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
