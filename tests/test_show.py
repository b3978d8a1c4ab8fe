"""`torvex show` on the sample plant, with results and stamps written straight into its tables.

The command runs as a child process against the SQL Server stand-in (real pymssql), so the age, the
`--max-age` verdict, the legend and the exit status are seen as an operator or a monitoring check sees them.
"""
import argparse
import contextlib
import json
import os
import secrets
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest

from torvex_tools.demo import plant
from torvex_tools.durations import parse_duration
from torvex_tools.show import format_span
from torvex_tools.standins.sqlserver import SqlServerStandin

from netaddr import free_loopback

CHECKOUT_PYTHON = Path(__file__).resolve().parents[1] / "python"
RESULT_TABLES = ("conditionlist", "scorelist", "subsystemweightlist", "systemweightlist", "unitweightlist")
SETTINGS = """import os

_EXA_IP = {exa_ip!r}
_DB_HOST = "127.0.0.1"
_PORT = {port!r}
_DB_PWD = os.environ["TORVEX_DB_PASSWORD"]
"""


def show(*words, env):
    """`torvex show <words>` in a child, the checkout's torvex_tools first on its path."""
    if (CHECKOUT_PYTHON / "torvex_tools").is_dir():
        env = {**env, "PYTHONPATH": os.pathsep.join(filter(None, (str(CHECKOUT_PYTHON), env.get("PYTHONPATH"))))}
    return subprocess.run([sys.executable, "-m", "torvex_tools.cli", "show", *map(str, words)], env=env,
                          text=True, capture_output=True, timeout=120)


def stamp_of(age):
    """The write-back's stamp text for the local time `age` seconds ago."""
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(time.time() - age))


def write_results(db, stamp, *, older=None, scores=(0.9, 0.6, 0.2)):
    """Give every result row a result and `stamp`; the first unit row gets the stamp `older`, when given."""
    with contextlib.closing(sqlite3.connect(db)) as conn:
        for table in RESULT_TABLES:
            for (indice,) in conn.execute(f"SELECT indice FROM {table}").fetchall():
                result = "True" if table == "conditionlist" else str(scores[indice % len(scores)])
                conn.execute(f"UPDATE {table} SET result = ?, time = ? WHERE indice = ?", (result, stamp, indice))
        if older is not None:
            conn.execute("UPDATE unitweightlist SET time = ? WHERE indice = 0", (older,))
        conn.commit()


@pytest.fixture
def plant_db(tmp_path):
    path = tmp_path / "plant.sqlite"
    plant.build(path)
    return path


@pytest.fixture
def shown(tmp_path, plant_db):
    """Runs `torvex show --config-dir <settings> <words>` against the plant served by the stand-in."""
    password = secrets.token_urlsafe(18)
    with SqlServerStandin(plant_db, password, address="127.0.0.1", port=0) as server:
        settings = tmp_path / "settings"
        settings.mkdir()
        (settings / "config.py").write_text(SETTINGS.format(exa_ip=free_loopback(), port=server.port))
        env = {**os.environ, "TORVEX_DB_PASSWORD": password}
        env.pop("NO_COLOR", None)
        yield lambda *words, **changes: show("--config-dir", settings, *words, env={**env, **changes})


@pytest.mark.parametrize("age, header", [
    (4 * 60 + 10, "Health scores, latest results written 4 min ago ({stamp})"),
    (3 * 3600 + 5 * 60 + 10, "Health scores, latest results written 3 h 5 min ago ({stamp})"),
    (-(2 * 3600 + 10 * 60 + 30),
     "Health scores, latest results stamped {stamp}, 2 h 10 min ahead of this machine's clock"),
])
def test_header_says_how_long_ago_the_results_were_written(shown, plant_db, age, header):
    stamp = stamp_of(age)
    write_results(plant_db, stamp)
    result = shown()
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines()[0] == header.format(stamp=stamp)


@pytest.mark.parametrize("age, max_age, status, warning", [
    (20 * 60 + 10, "15m", 1, "the latest results were written 20 min ago, longer ago than --max-age 15 min"),
    (20 * 60 + 10, "900", 1, "longer ago than --max-age 15 min"),
    (5 * 60, "15m", 0, None),
    (2 * 3600, "3h", 0, None),
    (3 * 86400, "2d", 1, "written 3 days ago, longer ago than --max-age 2 days"),
    (None, "15m", 1, "no results have been written yet (--max-age 15 min)"),
])
@pytest.mark.parametrize("as_json", [False, True], ids=["tree", "json"])
def test_max_age_turns_old_or_missing_results_into_status_1_with_a_warning(shown, plant_db, age, max_age,
                                                                          status, warning, as_json):
    if age is not None:
        write_results(plant_db, stamp_of(age))
    result = shown("--max-age", max_age, *(["--json"] if as_json else []))
    assert result.returncode == status
    if warning is None:
        assert result.stderr == ""
    else:
        [line] = result.stderr.splitlines()
        assert line.startswith("torvex show: warning: ") and warning in line
    # The results are printed all the same: the warning is about their age, not their absence.
    assert result.stdout.startswith("{" if as_json else "Health scores")


def test_max_age_of_a_stamp_that_is_no_time_says_so(shown, plant_db):
    write_results(plant_db, "yesterday")
    result = shown("--max-age", "15m")
    assert result.returncode == 1
    assert "cannot tell the age of the results from their time stamp 'yesterday'" in result.stderr
    assert result.stdout.splitlines()[0] == "Health scores, latest results written yesterday"


@pytest.mark.parametrize("max_age", ["0", "15x", "-5m", "m", "nan", ""])
def test_max_age_that_is_no_duration_is_a_usage_error(shown, max_age):
    result = shown(f"--max-age={max_age}")
    assert result.returncode == 2 and result.stdout == ""
    assert "--max-age: not a duration" in result.stderr


def test_legend_off_a_terminal_explains_the_scores_and_older_rows_without_colours(shown, plant_db):
    stamp, older = stamp_of(60), stamp_of(7200)
    write_results(plant_db, stamp, older=older)
    result = shown()
    assert (result.returncode, result.stderr) == (0, "")
    assert "\033[" not in result.stdout
    lines = result.stdout.splitlines()
    legend = lines[lines.index("") + 1:lines.index("Conditions") - 1]
    assert legend == ["Scores run from 0 to 1, 1 is healthy; each bar fills with its score.",
                      "written ...: the row keeps a result of an earlier pass than the latest"]
    assert lines[1].startswith("Unit 1 ") and lines[1].endswith(f"  written {older}")
    # Scores of 0.9, 0.6 and 0.2 fill 18, 12 and 4 of the 20 bar cells.
    bars = {line.split()[-1].count("█") for line in lines[1:lines.index("")] if "written" not in line}
    assert bars == {18, 12, 4}


def test_a_stream_that_takes_only_ascii_gets_the_tree_and_the_json_all_the_same(shown, plant_db):
    write_results(plant_db, stamp_of(60))
    tree = shown(PYTHONIOENCODING="ascii")
    assert (tree.returncode, tree.stderr) == (0, "")
    assert "#" * 18 + "--" in tree.stdout and "Drum level within ?100 mm" in tree.stdout
    as_json = shown("--json", PYTHONIOENCODING="ascii")
    assert (as_json.returncode, as_json.stderr) == (0, "") and as_json.stdout.isascii()
    assert json.loads(as_json.stdout) == json.loads(shown("--json").stdout)


def test_login_refused_exits_3_and_a_missing_table_exits_1(shown, plant_db):
    refused = shown(TORVEX_DB_PASSWORD="wrong-password")
    assert refused.returncode == 3 and refused.stdout == ""
    [line] = refused.stderr.splitlines()
    assert line.startswith("torvex show: cannot log in to SQL Server at 127.0.0.1:")  # the words of run and check
    assert "wrong-password" not in refused.stderr

    with contextlib.closing(sqlite3.connect(plant_db)) as conn:
        conn.execute("DROP TABLE conditionlist")
        conn.commit()
    missing = shown()
    assert missing.returncode == 1 and missing.stdout == ""
    assert missing.stderr.startswith("torvex show: SQL Server at 127.0.0.1:")
    assert "refused a statement: Invalid object name" in missing.stderr


@pytest.mark.parametrize("text, seconds", [
    ("90", 90), ("90s", 90), ("15m", 900), ("15min", 900), ("1.5m", 90), (" 2h ", 7200), ("1d", 86400),
    ("0.5", 0.5), ("15 m", 900), ("5m", 300), ("1.5h", 5400), (" 2 min ", 120),
])
def test_durations_read_as_seconds(text, seconds):
    assert parse_duration(text) == seconds


@pytest.mark.parametrize("text", ["", "0", "0s", "-1", "-5", "5x", "m", "1e3", "nan", "inf", "15M", "m5", "5 5", "1h30m", "99999999"])
def test_non_durations_are_refused(text):
    with pytest.raises(argparse.ArgumentTypeError):
        parse_duration(text)


@pytest.mark.parametrize("seconds, text", [
    (0, "0 s"), (59.9, "59 s"), (60, "1 min"), (3599, "59 min"), (3600, "1 h"), (3660, "1 h 1 min"),
    (47 * 3600 + 59 * 60, "47 h 59 min"), (48 * 3600, "2 days"), (49 * 3600, "2 days 1 h"),
])
def test_spans_round_down_to_the_unit_shown(seconds, text):
    assert format_span(seconds) == text
