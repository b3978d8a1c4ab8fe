"""The history store: reading one output's series over 90 days at a 5-minute cadence, and its growth per pass.

1. Series read. A history of 90 days of passes every 5 minutes (25,920 passes)
   for the outputs of a 20,000-item plant without items (20 units, 200
   systems, 2,000 subsystems: 2,220 outputs, 57.5 million score rows) is
   filled in bulk, then `History.series` of one output over the whole span is
   timed on a freshly opened read-only store (the first read) and again
   (warm), for several outputs; also `series_many` of the 20 units, as a plant
   page reads them. Target: one series under 50 ms. Then a few passes are
   recorded into that full history, each prune deleting the oldest pass.

2. Growth per pass. Passes of the same plant are recorded through
   `History.record_pass` and `prune`, as the runner records them, without and
   with the 20,000 items; the file's growth per pass and the time of one
   write are printed.

    PYTHONPATH=python .venv/bin/python bench/history.py [--days 90] [--cadence 300] [--reads 7] [--passes 40]
"""
import argparse
import os
import random
import statistics
import sys
import tempfile
import time

from torvex_tools.history import History

UNITS, SYSTEMS, SUBSYSTEMS, ITEMS = 20, 200, 2_000, 20_000
TARGET_MS = 50.0


def names():
    return {"unit": [f"U{u}" for u in range(UNITS)], "system": [f"U{s % UNITS}_SYS{s}" for s in range(SYSTEMS)],
            "subsystem": [f"SUB{s}" for s in range(SUBSYSTEMS)], "item": [f"ITEM{i}" for i in range(ITEMS)]}


def fill(path, days, cadence):
    """A history of `days` of passes every `cadence` seconds ending now, scores for every non-item output."""
    passes = int(days * 86400 // cadence)
    start = time.time() - passes * cadence
    History.open(path).close()  # the schema
    import sqlite3

    conn = sqlite3.connect(path)
    conn.execute("PRAGMA journal_mode = OFF")
    conn.execute("PRAGMA synchronous = OFF")
    levels = names()
    outputs = [(name, level) for level, found in enumerate(("unit", "system", "subsystem")) for name in
               levels[found]]
    conn.executemany("INSERT INTO outputs (name, level) VALUES (?, ?)", outputs)
    conn.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                 "INSERT INTO passes (id, start, outcome, duration, steps) "
                 "SELECT i, ? + i * ?, 'ok', 12.5, '{}' FROM n", (passes, start, cadence))
    conn.execute("INSERT INTO scores (output, pass, score) SELECT o.id, p.id, (abs(random()) % 1000000) / 1e6 "
                 "FROM outputs o CROSS JOIN passes p ORDER BY o.id, p.id")
    conn.commit()
    conn.execute("PRAGMA journal_mode = WAL")  # as the runner leaves it
    conn.close()
    return passes, len(outputs)


def time_reads(path, reads):
    levels = names()
    picks = random.Random(7).sample(levels["unit"] + levels["system"] + levels["subsystem"], reads)
    first, warm, points = [], [], 0
    for output in picks:
        with History.open(path, readonly=True) as history:
            began = time.perf_counter()
            series = history.series(output)
            first.append((time.perf_counter() - began) * 1000)
            began = time.perf_counter()
            history.series(output)
            warm.append((time.perf_counter() - began) * 1000)
            points = len(series)
    trends = []  # (what, points, ms) of the units' trends as a page would read them
    with History.open(path, readonly=True) as history:
        for what, since, step in (("whole span", None, None), ("last 7 days", time.time() - 7 * 86400, None),
                                  ("whole span, hourly means", None, 3600)):
            began = time.perf_counter()
            many = history.series_many(levels["unit"], since=since, step=step)
            trends.append((what, sum(map(len, many.values())), (time.perf_counter() - began) * 1000))
    return first, warm, points, trends


def steady_state(path, days, cadence, rounds=3):
    """(median ms of record_pass, of prune, median WAL bytes of both) of passes into the full history,
    each prune deleting the oldest pass's rows as the retention moves on."""
    levels = names()
    rng = random.Random(13)
    records, prunes, journal = [], [], []
    with History.open(path) as history:
        history._conn.execute("PRAGMA wal_autocheckpoint = 0")
        first = history._conn.execute("SELECT min(start) FROM passes").fetchone()[0]
        for number in range(rounds):
            scores = {level: {name: rng.random() for name in levels[level]}
                      for level in ("unit", "system", "subsystem")}
            began = time.perf_counter()
            history.record_pass(start=time.time(), outcome="ok", duration=12.5, scores=scores)
            middle = time.perf_counter()
            # as if the clock had moved on by (number + 1) cadences: the oldest passes fall out of 90 days
            history.prune(days * 86400, 2 * (UNITS + SYSTEMS + SUBSYSTEMS) + 1000,
                          now=first + days * 86400 + (number + 0.5) * cadence)
            records.append((middle - began) * 1000)
            prunes.append((time.perf_counter() - middle) * 1000)
            journal.append(os.path.getsize(path + "-wal"))
            history._conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    return statistics.median(records), statistics.median(prunes), statistics.median(journal)


def growth(passes, items):
    """(bytes per pass, median ms of one record_pass + prune, median WAL bytes of one) of `passes` passes."""
    levels = names()
    rng = random.Random(11)
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "growth.sqlite")
        sizes, times, journal = [], [], []
        with History.open(path) as history:
            history._conn.execute("PRAGMA wal_autocheckpoint = 0")  # checkpointed after each pass, below
            for _ in range(passes + 1):
                scores = {level: {name: rng.random() for name in levels[level]}
                          for level in ("unit", "system", "subsystem")}
                began = time.perf_counter()
                history.record_pass(start=time.time(), outcome="ok", duration=12.5,
                                    steps={"construct": 1.0, "acquire": 8.0, "write": 3.5}, scores=scores,
                                    items={name: rng.random() for name in levels["item"]} if items else None)
                history.prune(90 * 86400, 50_000)
                times.append((time.perf_counter() - began) * 1000)
                journal.append(os.path.getsize(path + "-wal"))
                history._conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
                sizes.append(os.path.getsize(path))
        # The first pass also interns the output names; growth is measured from there on.
        return (sizes[-1] - sizes[0]) / passes, statistics.median(times[1:]), statistics.median(journal[1:])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--days", type=float, default=90)
    parser.add_argument("--cadence", type=float, default=300, help="seconds between passes")
    parser.add_argument("--reads", type=int, default=7)
    parser.add_argument("--passes", type=int, default=40, help="passes recorded for the growth figures")
    parser.add_argument("--keep", metavar="FILE", help="fill FILE (kept) instead of a temporary file; reuse it when "
                                                        "it exists")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as directory:
        path = args.keep or os.path.join(directory, "history.sqlite")
        if not os.path.exists(path):
            began = time.perf_counter()
            passes, outputs = fill(path, args.days, args.cadence)
            print(f"filled {passes} passes x {outputs} outputs = {passes * outputs:,} score rows in "
                  f"{time.perf_counter() - began:.0f} s: {os.path.getsize(path) / 2**20:,.0f} MiB")
        first, warm, points, trends = time_reads(path, args.reads)
        record_ms, prune_ms, wal = steady_state(path, args.days, args.cadence)
    print(f"series of one output, {points} points ({args.days:g} days every {args.cadence:g} s): "
          f"first read median {statistics.median(first):.1f} ms (max {max(first):.1f}), "
          f"warm median {statistics.median(warm):.1f} ms (max {max(warm):.1f}); target < {TARGET_MS:g} ms")
    for what, count, ms in trends:
        print(f"series_many of the {UNITS} units, {what} ({count} points): {ms:.0f} ms")
    print(f"a pass into the full history (without items): record_pass {record_ms:.0f} ms, prune of the oldest "
          f"pass {prune_ms:.0f} ms, {wal / 2**20:.1f} MiB written to the WAL")
    for items in (False, True):
        per_pass, write_ms, journal = growth(args.passes, items)
        what = f"{UNITS + SYSTEMS + SUBSYSTEMS + ITEMS * items:,} outputs ({'with' if items else 'without'} items)"
        per_day = per_pass * 86400 / args.cadence
        print(f"growth per pass, {what}: {per_pass / 1024:,.1f} KiB; {per_day / 2**20:,.0f} MiB a day and "
              f"{per_day * 90 / 2**30:,.1f} GiB in 90 days at one pass every {args.cadence:g} s; "
              f"one record_pass + prune {write_ms:.0f} ms, writing {journal / 2**20:.1f} MiB to the WAL")
    return 0 if max(first) < TARGET_MS else 1


if __name__ == "__main__":
    sys.exit(main())
