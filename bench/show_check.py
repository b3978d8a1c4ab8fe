"""`torvex show` and `torvex check` on a large plant: wall time and peak memory of each command.

A synthetic plant (by default 1,000,000 items under 1,000 subsystems, with
results written) goes into SQLite behind the SQL Server stand-in in a
process of its own; each command then runs as a child under /usr/bin/time -v,
its output thrown away, and its elapsed time and maximum resident set size
are printed. With --before DIR, the same commands also run with DIR (a
`python/` directory of another checkout, e.g. the main branch's) first on
PYTHONPATH, and the figures are printed side by side. The TORVEX module is
the installed one for both.

    PYTHONPATH=python .venv/bin/python bench/show_check.py [--items 1000000] [--before /path/to/main/python]
"""
import argparse
import contextlib
import os
import re
import secrets
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import build_plant, standin_process, write_sqlite  # noqa: E402

COMMANDS = (("show",), ("show", "--json"), ("check",), ("check", "--json"))
STAMP = "2026-01-01 00:00:00"


def measured(words, config_dir, env):
    """(seconds, peak MiB, exit status) of `torvex WORDS --config-dir DIR` under /usr/bin/time -v."""
    command = ["/usr/bin/time", "-v", sys.executable, "-m", "torvex_tools.cli", *words, "--config-dir", config_dir]
    done = subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", done.stderr)
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr)
    status = re.search(r"Exit status: (\d+)", done.stderr)
    seconds = int(wall[1] or 0) * 3600 + int(wall[2]) * 60 + float(wall[3])
    return seconds, int(rss[1]) / 1024, int(status[1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--items", type=int, default=1_000_000)
    parser.add_argument("--subsystems", type=int, default=1_000)
    parser.add_argument("--before", metavar="DIR", help="a python/ directory to compare with")
    parser.add_argument("--only", choices=("show", "check"), help="run only this command's measurements")
    args = parser.parse_args()

    plant = build_plant(points=1_000, items=args.items, conditions=1_000, subsystems=args.subsystems,
                        systems=max(1, args.subsystems // 10), units=max(1, args.subsystems // 100), js_share=0)
    with tempfile.TemporaryDirectory(prefix="torvex-bench-") as folder, contextlib.ExitStack() as stack:
        db = os.path.join(folder, "plant.sqlite")
        write_sqlite(db, plant)
        with contextlib.closing(sqlite3.connect(db)) as conn:
            for table in ("conditionlist", "scorelist", "subsystemweightlist", "systemweightlist", "unitweightlist"):
                conn.execute(f"UPDATE {table} SET result = '0.75', time = ?", (STAMP,))
            conn.commit()
        password = secrets.token_urlsafe(18)
        found = stack.enter_context(standin_process(
            ["sqlserver", "--db", db, "--address", "127.0.0.1", "--port", "0"],
            r"serving database \S+ from .* on \S+:(\d+)", os.path.join(folder, "sqlserver.log"),
            env={"TORVEX_STANDIN_PASSWORD": password}))
        with open(os.path.join(folder, "config.py"), "w") as f:
            f.write(f"_EXA_IP = '127.0.0.1'\n_PORT = {int(found.group(1))}\n_DB_HOST = '127.0.0.1'\n"
                    f"_DB_PWD = {password!r}\n_DB_TIMEOUT = 600\n")
        here = os.environ.get("PYTHONPATH", "")
        sides = [("this checkout", here)] + ([("before", args.before)] if args.before else [])
        print(f"plant: {plant.describe()}")
        for words in (w for w in COMMANDS if args.only in (None, w[0])):
            figures = []
            for name, path in sides:
                env = {**os.environ, "PYTHONPATH": path, "NO_COLOR": "1"}
                seconds, mib, status = measured(words, folder, env)
                figures.append(f"{name}: {seconds:7.1f} s {mib:8.0f} MiB (exit {status})")
            print(f"torvex {' '.join(words):<14} " + "   ".join(figures))


if __name__ == "__main__":
    main()
