"""Time per `execjs.eval` with the QuickJS runtime against PyExecJS's Node runtime.

Run: PYTHONPATH=python .venv/bin/python bench/js_runtime.py [--evals N] [--node-sample N]
Target: a QuickJS evaluation at least 50 times faster than a Node one.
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
]


def texts(count, seed=1):
    rng = random.Random(seed)
    return [rng.choice(TEMPLATES).format(a=repr(rng.uniform(1, 100)), b=repr(rng.uniform(1, 100)))
            for _ in range(count)]


def per_eval(javascript, runtime_name, sources):
    javascript.install(runtime_name)
    results = []
    start = time.perf_counter()
    for source in sources:
        results.append(execjs.eval(source))
    return (time.perf_counter() - start) / len(sources), results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--evals", type=int, default=5000, help="QuickJS evaluations (default 5000)")
    parser.add_argument("--node-sample", type=int, default=50, help="Node evaluations (default 50)")
    args = parser.parse_args()

    sources = texts(args.evals)
    sample = sources[:args.node_sample]
    with quickjs() as javascript:
        quick, quick_results = per_eval(javascript, "quickjs", sources)
        node, node_results = per_eval(javascript, "node", sample)
    # Math.exp and friends come from different maths libraries: allow the last bit.
    differ = [(q, n) for q, n in zip(quick_results, node_results) if q != n]
    off = max((abs(q - n) / abs(n) for q, n in differ), default=0.0)

    ratio = node / quick
    print(f"QuickJS: {quick * 1e6:10.1f} us per eval ({len(sources)} evals)")
    print(f"Node:    {node * 1e6:10.1f} us per eval ({len(sample)} evals)")
    print(f"ratio Node/QuickJS: {ratio:.1f}x (target >= 50x)")
    print(f"results: {len(sample) - len(differ)} of {len(sample)} identical, largest relative difference {off:.1e}")
    return 0 if ratio >= 50 and off < 1e-15 else 1


if __name__ == "__main__":
    sys.exit(main())
