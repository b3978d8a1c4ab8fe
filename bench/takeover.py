"""How soon a standby service writes the plant after the active one is killed.

Two `torvex run --every 1s --standby` services on one plant (the SQL Server and
real-time stand-ins, each service with a runtime directory of its own, as on
two hosts). Each round SIGKILLs the active one at a random moment and times,
from the kill, the standby's taking the lock and the end of its first written
pass; the standby then becomes the active one of the next round. Target: the
lock taken within 5 s in every round.

    PYTHONPATH=python .venv/bin/python bench/takeover.py [--rounds 10]
"""
import argparse
import json
import random
import secrets
import statistics
import sys
import tempfile
import time
from datetime import datetime
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from test_end_to_end import VALUES, build_plant, child_env  # noqa: E402  (the tests' small plant)
from test_service import Child, write_settings  # noqa: E402
from netaddr import free_loopback  # noqa: E402

from torvex_tools.standins.realtime import RealtimeStandin  # noqa: E402
from torvex_tools.standins.sqlserver import SqlServerStandin  # noqa: E402

TARGET = 5.0


def _moment(line):
    return datetime.fromisoformat(json.loads(line)["time"]).timestamp()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=10)
    rounds = parser.parse_args().rounds
    tmp = Path(tempfile.mkdtemp(prefix="torvex-takeover-"))
    db = tmp / "plant.sqlite"
    build_plant(db)
    password = secrets.token_urlsafe(12)
    realtime_address = free_loopback()
    taken, written = [], []
    with SqlServerStandin(db, password, port=0) as sqlserver, RealtimeStandin(VALUES, address=realtime_address):
        settings = write_settings(tmp / "settings", sqlserver.port)
        text = (settings / "config.py").read_text().replace("127.0.0.5", realtime_address)
        (settings / "config.py").write_text(text)

        def start(host):
            runtime = tmp / host
            runtime.mkdir(mode=0o700)
            env = child_env(TORVEX_DB_PASSWORD=password, RUNTIME_DIRECTORY=str(runtime), NO_COLOR=None)
            return Child(["run", "--config-dir", settings, "--every", "1s", "--standby", "--log-format", "json"],
                         env)

        active = start("host-0")
        active.wait_for('"outcome": "ok"')
        for number in range(1, rounds + 1):
            standby = start(f"host-{number}")
            standby.wait_for("on standby")
            time.sleep(random.uniform(1.0, 3.0))
            killed = time.time()
            active.process.kill()
            active.finish()
            taken.append(_moment(standby.wait_for("active: took the lock")) - killed)
            standby.wait_for('"outcome": "ok"')
            record = next(json.loads(line) for line in standby.stderr
                          if line.startswith("{") and '"outcome": "ok"' in line)
            written.append(datetime.fromisoformat(record["started"]).timestamp() + record["duration"] - killed)
            active = standby
        active.process.kill()
        active.finish()
    for name, values in (("lock taken", taken), ("first pass written", written)):
        print(f"{name} after the kill, {rounds} rounds: min {min(values):.2f} s, median "
              f"{statistics.median(values):.2f} s, max {max(values):.2f} s")
    if max(taken) > TARGET:
        print(f"target missed: the lock taken within {TARGET:g} s")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
