"""Leak check: 5,000 complete passes of the TORVEX module on a small plant.

Run: PYTHONPATH=python .venv/bin/python bench/leaks.py [--passes N] [--warmup N] [--windows N] [--js fake|quickjs]

Each pass constructs an engine through the module's MSSQL class over a
recording double of pymssql, reads the points through a double of
get_now_data, scores, evaluates the conditions (a double of execjs, or the
real QuickJS runtime with --js quickjs), aggregates the three levels, writes
back, makes the three lookups and reads an index map file. It then takes the
failure paths once each: a failed acquisition, a missing point, an unknown
level, misaligned results, a missing file, a missing database name, an
argument error. The doubles keep only the current pass's calls.

After the warm-up the remaining passes are split into windows. At the end of
each window it takes, after gc.collect(): sys.getallocatedblocks(), the
number of gc-tracked objects of each type, the open file descriptors and the
RSS. A figure that grew in every window is a leak: exit status 1.
"""
import argparse
import collections
import gc
import json
import os
import sys
import tempfile

import psutil

from common import COLUMNS, TABLES, build_plant, install_config

config = install_config()
import TORVEX  # noqa: E402

LEVELS = ("subsystem", "system", "unit")


class Recorder:
    """The calls of the current pass, in order; cleared at the start of each pass."""

    def __init__(self):
        self.calls = []

    def add(self, *call):
        self.calls.append(call)


class FakeCursor:
    def __init__(self, driver):
        self._driver = driver
        self._rows = None
        self.description = None

    def execute(self, sql):
        self._driver.recorder.add("execute", sql)
        table = self._driver.selects.get(sql)
        if table is None:
            self._rows, self.description = None, None
        else:
            names = ("id", *COLUMNS[table])
            self.description = tuple((name, 1, None, None, None, None, None) for name in names)
            self._rows = self._driver.rows[table]

    def fetchall(self):
        return list(self._rows)


class FakeConnection:
    def __init__(self, driver):
        self._driver = driver

    def cursor(self):
        return FakeCursor(self._driver)

    def commit(self):
        self._driver.recorder.add("commit")

    def close(self):
        self._driver.recorder.add("close")


class FakePymssql:
    """Stands for pymssql: answers the six SELECTs with the plant's rows as tuples."""

    def __init__(self, plant, recorder):
        self.recorder = recorder
        self.selects = {f"SELECT * FROM [TORVEX].[dbo].[{t}]": t for t in TABLES}
        self.rows = {t: [(i + 1, *(row[c] for c in COLUMNS[t])) for i, row in enumerate(plant.rows[t])]
                     for t in TABLES}

    def connect(self, **settings):
        self.recorder.add("connect", settings["database"])
        return FakeConnection(self)


class RecordingExecjs:
    """Stands for execjs: records the text, and passes it to `runtime` or, without
    one, answers a number (or a comparison's truth value) made from the text."""

    def __init__(self, recorder, runtime=None):
        self.recorder = recorder
        self.runtime = runtime

    def eval(self, text):
        self.recorder.add("eval", text)
        if self.runtime is not None:
            return self.runtime.eval(text)
        return len(text) % 2 == 0 if ">" in text or "<" in text else len(text) / 100.0


class ServiceDown(Exception):
    pass


def make_get_now_data(values, recorder, fail_at=None):
    def get_now_data(name):
        recorder.add("get", name)
        if fail_at is not None and sum(1 for c in recorder.calls if c[0] == "get") == fail_at:
            raise ServiceDown(f"no answer for {name}")
        return values[name]
    return get_now_data


def expect(error, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except error:
        return
    raise AssertionError(f"{fn!r} did not raise {error.__name__}")


def one_pass(plant, recorder, csv_path):
    recorder.calls.clear()
    TORVEX.get_now_data = make_get_now_data(plant.values, recorder)
    engine = TORVEX.HealthyScoringSystem()
    engine.getInputDate()
    engine.Scoring()
    engine.Conditioning()
    for level in LEVELS:
        engine.weightedSumScoring(level)
    engine.outputScore()
    engine.getScore(unit="1", type="1")
    engine.getScore(unit="1", system="1", type="1")
    engine.getScore(unit="1", system="1", subsystem="1", type="1")
    engine.indexMap(csv_path)
    return engine


def failure_paths(engine, plant, recorder, csv_path):
    recorder.calls.clear()
    TORVEX.get_now_data = make_get_now_data(plant.values, recorder, fail_at=3)
    expect(ServiceDown, engine.getInputDate)
    TORVEX.get_now_data = make_get_now_data(plant.values, recorder)

    saved = engine.inputData
    engine.inputData = {}
    expect(KeyError, engine.Scoring)
    expect(KeyError, engine.Conditioning)
    engine.inputData = saved

    expect(KeyError, engine.weightedSumScoring, "plant")
    saved = engine.outputData
    engine.outputData = {"foreign": 1.0, **saved}
    expect(ValueError, engine.outputScore)
    engine.outputData = saved

    expect(FileNotFoundError, engine.indexMap, csv_path + ".missing")
    expect(NameError, TORVEX.MSSQL("127.0.0.1", "sa", "pw", "").ExecQuery, "SELECT 1")
    expect(TypeError, engine.getScore, "1", "1", "1", "1", "1")
    expect(TypeError, engine.Scoring, 1)


class Meter:
    """Takes the figures after gc.collect() and keeps them in a file.

    Held in memory, the records would grow the heap they measure.
    """

    def __init__(self):
        self._file = tempfile.TemporaryFile("w+", encoding="utf-8")
        self._process = psutil.Process()

    def measure(self):
        gc.collect()
        blocks = sys.getallocatedblocks()
        fds = len(os.listdir("/proc/self/fd")) - 1  # less the record file
        rss = self._process.memory_info().rss
        types = collections.Counter(type(o).__qualname__ for o in gc.get_objects())
        self._file.write(json.dumps([blocks, fds, rss, types]) + "\n")
        self._file.flush()

    def records(self):
        """[(blocks, fds, rss, {type name: count}), ...], and closes the file."""
        self._file.seek(0)
        records = [json.loads(line) for line in self._file]
        self._file.close()
        return records


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--passes", type=int, default=5000, help="complete passes in all (default 5000)")
    parser.add_argument("--warmup", type=int, default=500, help="passes before the first measure (default 500)")
    parser.add_argument("--windows", type=int, default=5, help="measured windows (default 5)")
    parser.add_argument("--js", choices=("fake", "quickjs"), default="fake",
                        help="JavaScript: a recording double (default) or the real QuickJS runtime")
    args = parser.parse_args()

    plant = build_plant(points=20, items=20, conditions=5, subsystems=4, systems=2, units=1)
    recorder = Recorder()
    TORVEX.pymssql = FakePymssql(plant, recorder)
    if args.js == "quickjs":
        from torvex_tools import javascript
        javascript.install("quickjs")
        TORVEX.execjs = RecordingExecjs(recorder, TORVEX.execjs)
    else:
        TORVEX.execjs = RecordingExecjs(recorder)

    with tempfile.TemporaryDirectory(prefix="torvex-leaks-") as folder:
        csv_path = os.path.join(folder, "index.csv")
        with open(csv_path, "w", encoding="utf-8") as f:
            f.write("key,name,kind\n1,pump A,motor\n2,fan B,motor\n")

        def run(count):
            for _ in range(count):
                engine = one_pass(plant, recorder, csv_path)
                failure_paths(engine, plant, recorder, csv_path)

        # The first measure takes the meter's own first-use costs out of the windows.
        meter = Meter()
        meter.measure()
        # The last warm-up pass's outside calls show that a pass is complete.
        run(args.warmup - 1)
        engine = one_pass(plant, recorder, csv_path)
        kinds = collections.Counter(call[0] for call in recorder.calls)
        failure_paths(engine, plant, recorder, csv_path)
        del engine
        measured = args.passes - args.warmup
        windows = [measured // args.windows + (i < measured % args.windows) for i in range(args.windows)]
        meter.measure()
        for i in range(args.windows):
            run(windows[i])
            meter.measure()

    print(f"{args.warmup + sum(windows)} complete passes ({args.warmup} warm-up, then {args.windows} windows of "
          f"{'/'.join(map(str, sorted(set(windows))))}), each with the failure paths; JavaScript: {args.js}")
    print(f"one pass: {kinds['connect']} connections, {kinds['execute']} statements, {kinds['commit']} commits, "
          f"{kinds['get']} point reads, {kinds['eval']} evaluations")
    print(f"{'after':<22}{'allocated blocks':>18}{'gc objects':>12}{'open fds':>10}{'RSS KiB':>10}")
    labels = ["start", "warm-up"] + [f"window {i + 1}" for i in range(args.windows)]
    records = meter.records()
    for label, (blocks, fds, rss, counts) in zip(labels, records):
        print(f"{label:<22}{blocks:>18}{sum(counts.values()):>12}{fds:>10}{rss // 1024:>10}")
    records = records[1:]  # the verdict is on the windows after the warm-up
    types = [record[3] for record in records]

    def grew_every_window(values):
        return all(b > a for a, b in zip(values, values[1:]))

    leaks = []
    figures = {name: [record[i] for record in records]
               for i, name in enumerate(("allocated blocks", "open file descriptors", "RSS"))}
    for name, values in figures.items():
        deltas = [b - a for a, b in zip(values, values[1:])]
        print(f"{name}: change per window {deltas}")
        if grew_every_window(values):
            leaks.append(name)
    names = sorted(set().union(*types))
    changed = [n for n in names if len({counts.get(n, 0) for counts in types}) > 1]
    print(f"object types whose count changed between measures: {changed or 'none'}")
    for n in changed:
        series = [counts.get(n, 0) for counts in types]
        print(f"  {n}: {series}")
        if grew_every_window(series):
            leaks.append(f"objects of type {n}")
    if leaks:
        print("LEAK: grew in every window:", ", ".join(leaks))
        return 1
    print("settled: no figure grew in every window")
    return 0


if __name__ == "__main__":
    sys.exit(main())
