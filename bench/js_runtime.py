"""Time per `execjs.eval` with the QuickJS runtime, with and without its kept context, against Node.

Run: PYTHONPATH=python .venv/bin/python bench/js_runtime.py [--evals N] [--rounds N] [--node-sample N]

"every text in a new context" is how every evaluation ran before the kept
context; "side-effect-free texts in the kept context" is the default. Both run
the same texts through `execjs.eval`, alternately, best round of each.
Targets: a default QuickJS evaluation at most 60 us and at least 50 times
faster than a Node one; the two QuickJS ways give identical results, and Node
the same up to the last bit of the maths library.
"""
import argparse
import random
import sys
import time

import execjs

from common import quickjs

# Formula and condition texts as the engine sends them, values already written in.
TEMPLATES = [
    "{a}/{b}",
    "Math.max(0, Math.min(1, 1 - ({a}-{b})/10.0))",
    "{a}>{b}",
    "{a}>{b} && {b}<100.0",
    "Math.exp(-Math.abs({a}-{b})/{a})",
    "{a}-(-{b})",
]
TARGET_US = 60


def texts(count, seed=1):
    rng = random.Random(seed)
    return [rng.choice(TEMPLATES).format(a=repr(rng.uniform(1, 100)), b=repr(rng.uniform(1, 100)))
            for _ in range(count)]


def per_eval(sources):
    """Seconds per `execjs.eval` over `sources`, and the results."""
    results = []
    start = time.perf_counter()
    for source in sources:
        results.append(execjs.eval(source))
    return (time.perf_counter() - start) / len(sources), results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--evals", type=int, default=5000, help="QuickJS evaluations per round (default 5000)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of each QuickJS way (default 3)")
    parser.add_argument("--node-sample", type=int, default=50, help="Node evaluations (default 50)")
    args = parser.parse_args()

    sources = texts(args.evals)
    sample = sources[:args.node_sample]
    with quickjs() as javascript:
        runtime = javascript.install("quickjs")
        kept_share = sum(map(javascript.side_effect_free, sources)) / len(sources)
        timings = {False: [], True: []}
        results = {}
        for _ in range(args.rounds):
            for keep in (False, True):
                runtime.keep_context = keep
                seconds, results[keep] = per_eval(sources)
                timings[keep].append(seconds)
        javascript.install("node")
        node, node_results = per_eval(sample)
    before, after = min(timings[False]), min(timings[True])

    # Math.exp and friends come from different maths libraries: allow the last bit.
    differ = [(q, n) for q, n in zip(results[True], node_results) if q != n]
    off = max((abs(q - n) / abs(n) for q, n in differ), default=0.0)
    same = results[True] == results[False]

    rows = [("QuickJS, every text in a new context", before, f"{len(sources)} evals, best of {args.rounds}"),
            ("QuickJS, side-effect-free texts in the kept context", after,
             f"{kept_share:.0%} of the texts kept; target <= {TARGET_US} us"),
            ("Node", node, f"{len(sample)} evals")]
    for label, seconds, note in rows:
        print(f"{label + ':':53s}{seconds * 1e6:10.1f} us per eval ({note})")
    print(f"new context / kept context: {before / after:.1f}x; Node / kept context: {node / after:.0f}x "
          f"(target >= 50x)")
    print(f"results: the two QuickJS ways {'identical' if same else 'DIFFER'}; Node: "
          f"{len(sample) - len(differ)} of {len(sample)} identical, largest relative difference {off:.1e}")
    met = after * 1e6 <= TARGET_US and node / after >= 50 and same and off < 1e-15
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
