"""Scoring, Conditioning and weightedSumScoring: the TORVEX module against the Python peer.

Run: PYTHONPATH=python .venv/bin/python bench/scoring.py [--repeat N] [--js-repeat N] [--node-sample N]

A synthetic plant of 20,000 items (a fifth of them JavaScript), 2,000
conditions, 2,000 subsystems, 200 systems and 20 units, held by engines made
without a database. Module and peer run the same tables, alternately, with
QuickJS behind `execjs.eval` for both. Then the texts that the module sent to
`execjs.eval` are evaluated once more per runtime: all of them with QuickJS,
a sample with PyExecJS's Node runtime.

Targets: weightedSumScoring >= 10x faster than the peer; Scoring on built-in
formulas no slower than the peer; a QuickJS evaluation >= 50x faster than a
Node one. Exit status 1 when one is missed.
"""
import argparse
import math
import sys

from common import Timings, build_plant, install_config, make_engine, ms, quickjs, timed, us

install_config()
import execjs  # noqa: E402
import TORVEX  # noqa: E402

import peer  # noqa: E402

CODES = ("0", "1", "2")


class RecordingExecjs:
    """Stands for the execjs package: records every text and passes it on."""

    def __init__(self):
        self.texts = []

    def eval(self, text):
        self.texts.append(text)
        return execjs.eval(text)


def alternate(steps, repeat):
    """Run each (label, fn) in turn, `repeat` rounds, the order reversed every
    other round; Timings per label."""
    timings = {label: Timings() for label, _ in steps}
    for round_ in range(repeat):
        for label, fn in (steps if round_ % 2 == 0 else steps[::-1]):
            timings[label].add(timed(fn))
    return timings


def largest_difference(a, b):
    """The largest relative difference between the values of two equal-keyed dicts."""
    if list(a) != list(b):
        return math.inf
    worst = 0.0
    for key in a:
        x, y = float(a[key]), float(b[key])
        if x != y:
            worst = max(worst, abs(x - y) / max(abs(x), abs(y)))
    return worst


def report(label, timings, target=None):
    module, python = timings["module"], timings["peer"]
    ratio = python.median / module.median
    line = (f"{label:<42} module {ms(module.median)} (best {ms(module.best).strip()})   "
            f"peer {ms(python.median)} (best {ms(python.best).strip()})   peer/module {ratio:6.2f}x")
    ok = True
    if target is not None:
        ok = ratio >= target
        line += f"   target >= {target:g}x: {'met' if ok else 'MISSED'}"
    print(line)
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=11, help="rounds of the fast steps (default 11)")
    parser.add_argument("--js-repeat", type=int, default=3, help="rounds of the steps with JavaScript (default 3)")
    parser.add_argument("--node-sample", type=int, default=50, help="Node evaluations (default 50)")
    args = parser.parse_args()

    with quickjs() as javascript:
        return run(args, javascript)


def run(args, javascript):
    plant = build_plant(points=10_000, items=20_000, conditions=2_000, subsystems=2_000, systems=200, units=20)
    sizes = plant.sizes()
    js_items = plant.js_items
    print(f"plant: {plant.describe()}; JavaScript on {execjs.get().name}; median of {args.repeat} rounds "
          f"({args.js_repeat} with JavaScript)")

    module = make_engine(TORVEX.HealthyScoringSystem, plant)
    python = make_engine(peer.PeerEngine, plant)
    results = []
    problems = []

    # Scoring on the built-in formulas alone.
    built_in = {k: row for k, row in module.scorelist.items() if row["formula"] in CODES}
    module_b = make_engine(TORVEX.HealthyScoringSystem, plant)
    python_b = make_engine(peer.PeerEngine, plant)
    module_b.scorelist = python_b.scorelist = built_in
    t = alternate([("module", module_b.Scoring), ("peer", python_b.Scoring)], args.repeat)
    results.append(report(f"Scoring, {len(built_in)} built-in items", t, target=1.0))
    if largest_difference(module_b.outputData, python_b.outputData) != 0.0:
        problems.append("built-in scores differ between module and peer")

    # Scoring with the JavaScript items, and Conditioning.
    t = alternate([("module", module.Scoring), ("peer", python.Scoring)], args.js_repeat)
    report(f"Scoring, {sizes['scorelist']} items with JS", t)
    if largest_difference(module.outputData, python.outputData) != 0.0:
        problems.append("item scores differ between module and peer")
    t = alternate([("module", module.Conditioning), ("peer", python.Conditioning)], args.js_repeat)
    report(f"Conditioning, {sizes['conditionlist']} conditions", t)
    if module.conditionMap != python.conditionMap:
        problems.append("condition results differ between module and peer")

    # The three levels, bottom-up, each on the scores of the level below.
    total = {"module": 0.0, "peer": 0.0}
    for level, table in (("subsystem", "subsystemweightlist"), ("system", "systemweightlist"),
                         ("unit", "unitweightlist")):
        t = alternate([("module", lambda level=level: module.weightedSumScoring(level)),
                       ("peer", lambda level=level: python.weightedSumScoring(level))], args.repeat)
        results.append(report(f"weightedSumScoring {level!r}, {sizes[table]} rows", t, target=10.0))
        total["module"] += t["module"].median
        total["peer"] += t["peer"].median
    print(f"{'weightedSumScoring, three levels':<42} module {ms(total['module'])}   peer {ms(total['peer'])}"
          f"   peer/module {total['peer'] / total['module']:6.2f}x")
    off = largest_difference(module.outputData, python.outputData)
    print(f"weighted means: largest relative difference module/peer {off:.1e} (summation order)")
    if off > 1e-12:
        problems.append("weighted means differ between module and peer")

    # Per evaluation: the texts the module sends, QuickJS against Node.
    recorder = RecordingExecjs()
    TORVEX.execjs = recorder
    try:
        module.Scoring()
        module.Conditioning()
    finally:
        TORVEX.execjs = execjs
    texts = recorder.texts
    sample = texts[::max(1, len(texts) // args.node_sample)][:args.node_sample]
    quick = timed(lambda: [execjs.eval(text) for text in texts]) / len(texts)
    quick_results = [execjs.eval(text) for text in sample]
    javascript.install("node")
    node_results = []
    node = timed(lambda: node_results.extend(execjs.eval(text) for text in sample)) / len(sample)
    ratio = node / quick
    same = sum(q == n or (isinstance(q, float) and isinstance(n, float) and abs(q - n) <= 1e-15 * abs(n))
               for q, n in zip(quick_results, node_results))
    ok = ratio >= 50
    results.append(ok)
    print(f"execjs.eval per evaluation: QuickJS {us(quick)} ({len(texts)} texts)   Node {us(node)} "
          f"({len(sample)} texts)   Node/QuickJS {ratio:6.1f}x   target >= 50x: {'met' if ok else 'MISSED'}")
    print(f"  results of the sample: {same} of {len(sample)} identical under QuickJS and Node")
    print(f"  JavaScript share of the module's Scoring with JS: about {js_items} x {us(quick).strip()} "
          f"= {ms(js_items * quick).strip()}")

    for problem in problems:
        print("PROBLEM:", problem)
    missed = not all(results) or problems
    print("all targets met" if not missed else "a target was missed")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
