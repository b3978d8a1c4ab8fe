"""The history: `torvex run --history` through real passes against the stand-ins, the store itself, and
`torvex history` with its text, CSV, JSON and PNG forms."""
import contextlib
import json
import os
import sqlite3
import sys
import time
import types
from pathlib import Path

import pymssql
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from netaddr import free_loopback  # noqa: E402
from test_end_to_end import (VALUES, child_env, expected_results, printed_lookups,  # noqa: E402
                             plant_behind_standins, torvex, write_settings)

from torvex_tools.history import History, HistoryError, PassRecorder  # noqa: E402
from torvex_tools.javascript import QuickJSRuntime  # noqa: E402
from torvex_tools.runner import logs  # noqa: E402
from torvex_tools.runner.drive import STEPS  # noqa: E402
from torvex_tools.runner.metrics import Metrics  # noqa: E402
from torvex_tools.runner.service import Runner  # noqa: E402

EXPECTED = expected_results(VALUES)
LEVEL_OUTPUTS = {  # the small plant's output names by level
    "unit": ["U1", "U2"], "system": ["Y_U1_BLR", "Y_U1_TUR", "Y_U2_GEN"],
    "subsystem": ["S_U1_SW", "S_U1_CMB", "S_U1_BRG", "S_U2_H2"],
    "item": ["I_DRUM_DP", "I_BRG_DIFF", "I_BRG_RATIO", "I_H2", "I_AGREE", "I_MARGIN", "I_RATIO"],
}
LEVEL_TABLES = {"unit": "unitweightlist", "system": "systemweightlist", "subsystem": "subsystemweightlist",
                "item": "scorelist"}


def expected_score(level, output):
    return float(EXPECTED[LEVEL_TABLES[level]][LEVEL_OUTPUTS[level].index(output)])


@pytest.fixture
def plant(tmp_path):
    """The small plant behind both stand-ins; `run(*words)` is `torvex run` on it in a child process."""
    with plant_behind_standins(tmp_path, free_loopback()) as running:
        env = child_env(TORVEX_DB_PASSWORD=running.password, XDG_RUNTIME_DIR=str(running.run_dir), NO_COLOR=None)
        settings = tmp_path / "settings"
        settings.mkdir()
        write_settings(settings, port=running.sqlserver.port, exa_ip=running.address)
        running.port, running.settings = running.sqlserver.port, settings
        running.history = tmp_path / "history.sqlite"
        running.run = lambda *words, settings=settings: torvex("run", "--config-dir", settings, *words, env=env)
        yield running


# --- real passes ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("runs, words", [
    (3, []),                                                            # three single plain passes
    (1, ["--every", "0.1", "--passes", "3", "--pooled", "--history-items", "-q"]),   # a pooled service
], ids=["single", "pooled-service"])
def test_three_passes_give_three_points_of_every_output(plant, runs, words):
    for _ in range(runs):
        result = plant.run("--history", plant.history, *words)
        # a loaded machine may stretch a pass beyond the 0.1 s cadence: the service says so, and goes on
        said = [line for line in result.stderr.splitlines() if "ran longer than the interval" not in line]
        assert (result.returncode, said) == (0, [])
        if not words:  # the same three lines as the module's own pass
            assert result.stdout.splitlines() == printed_lookups(EXPECTED)
    with History.open(plant.history, readonly=True) as history:
        passes = history.passes(10)
        assert [p["outcome"] for p in passes] == ["ok"] * 3
        assert all(list(p["steps"]) == [name for name, _, _ in STEPS] and p["duration"] > 0 for p in passes)
        assert all(p["diagnosis"] is None and p["exit_code"] is None for p in passes)
        starts = sorted(p["start"] for p in passes)
        levels = ["unit", "system", "subsystem"] + (["item"] if "--history-items" in words else [])
        for level in levels:
            for output in LEVEL_OUTPUTS[level]:
                assert history.level_of(output) == level
                series = history.series(output)
                assert [start for start, _ in series] == starts
                assert [score for _, score in series] == pytest.approx([expected_score(level, output)] * 3)
        if "--history-items" not in words:
            assert history.series("I_DRUM_DP") == [] and history.level_of("I_DRUM_DP") is None


def test_a_failed_pass_is_recorded_with_its_diagnosis_and_no_scores(plant):
    elsewhere = plant.tmp / "elsewhere"
    elsewhere.mkdir()
    write_settings(elsewhere, port=plant.port, exa_ip=free_loopback())
    result = plant.run("--history", plant.history, settings=elsewhere)
    assert result.returncode == 4 and result.stdout == ""
    [line] = result.stderr.splitlines()
    with History.open(plant.history, readonly=True) as history:
        [failed] = history.passes()
        assert history.outputs() == []
    assert (failed["outcome"], failed["exit_code"]) == ("failed", 4)
    assert line == f"torvex run: {failed['diagnosis']}"
    assert list(failed["steps"]) == ["construct", "acquire"]


def test_a_pass_over_its_time_out_is_recorded_before_the_exit(plant):
    plant.realtime.set_hang(True)
    # 3 s: room for taking the lock and reading the tables first, even on a loaded machine or under the
    # sanitizers, so that the time-out falls in the hanging acquisition.
    result = plant.run("--history", plant.history, "--pass-timeout", "3s")
    assert result.returncode == 5 and result.stdout == ""
    with History.open(plant.history, readonly=True) as history:
        [timed_out] = history.passes()
    assert (timed_out["outcome"], timed_out["exit_code"]) == ("timeout", 5)
    assert timed_out["diagnosis"].startswith("ran over its time-out of 3 s in step acquire, reading point ")
    assert 0 < timed_out["duration"] <= 3.5  # the run's 3 s also covered taking the plant's lock


@pytest.mark.parametrize("where", ["under a file", "not a history"])
def test_a_history_that_cannot_be_written_warns_and_the_pass_stands(plant, where):
    if where == "under a file":
        path = plant.db / "\x1b[2Jhistory.sqlite"  # below a regular file: even root cannot create it
    else:
        path = plant.db                         # a SQLite file that is no history: it is left alone
    before = plant.db.read_bytes() if where == "not a history" else None
    result = plant.run("--history", path)
    assert result.returncode == 0
    assert result.stdout.splitlines() == printed_lookups(EXPECTED)
    [line] = result.stderr.splitlines()
    shown = str(path).replace("\x1b", "\\x1b")  # the terminal gets the escape written out
    assert line.startswith(f"torvex run: warning: history not written to {shown}: ")
    if before is not None:
        with contextlib.closing(sqlite3.connect(plant.db)) as conn:
            tables = {name for (name,) in conn.execute("SELECT name FROM sqlite_master")}
        assert "passes" not in tables and "outputs" not in tables


def test_history_options_without_history_are_usage_errors(plant):
    for words in (["--history-keep", "30d"], ["--history-items"]):
        result = plant.run(*words)
        assert result.returncode == 2
        assert result.stderr == "torvex run: --history-keep and --history-items need --history\n"
    result = plant.run("--history", plant.history, "--history-keep", "0d")
    assert result.returncode == 2 and "--history-keep: not a span of time" in result.stderr


@pytest.fixture
def module(torvex, settings, plant):
    """The TORVEX module in-process on real pymssql and QuickJS, its settings pointing at the plant."""
    torvex.pymssql = pymssql
    torvex.execjs = types.SimpleNamespace(eval=QuickJSRuntime().eval)
    settings._EXA_IP, settings._PORT, settings._DB_PWD = plant.address, plant.port, plant.password
    settings._DB_HOST, settings._DB_USER, settings._DB_NAME, settings._EXA_TIMEOUT = "127.0.0.1", "sa", "TORVEX", 10
    return torvex


def test_failing_history_writes_are_counted_and_the_next_good_one_is_recorded(module, settings, plant):
    metrics = Metrics()
    recorder = PassRecorder(plant.db / "history.sqlite", logger=logs.setup(console=False))
    runner = Runner(module, settings, logs.setup(console=False), metrics=metrics, history=recorder)
    outcomes = [runner.run_pass(number).outcome for number in (1, 2)]
    assert outcomes == ["ok", "ok"]
    assert metrics.registry.get_sample_value("torvex_history_write_failures_total") == 2
    assert metrics.registry.get_sample_value("torvex_passes_total", {"outcome": "ok"}) == 2
    recorder.path = plant.history           # the disk is back: the next pass opens the file again
    assert runner.run_pass(3).outcome == "ok"
    recorder.close()
    assert metrics.registry.get_sample_value("torvex_history_write_failures_total") == 2
    with History.open(plant.history, readonly=True) as history:
        assert [score for _, score in history.series("U1")] == [pytest.approx(expected_score("unit", "U1"))]


def test_each_pass_prunes_what_is_older_than_the_retention(module, settings, plant):
    with History.open(plant.history) as history:  # an old pass, ten days ago
        history.record_pass(start=time.time() - 10 * 86400, outcome="ok", scores={"unit": {"U1": 0.1}})
    recorder = PassRecorder(plant.history, logger=logs.setup(console=False), keep_seconds=86400)
    runner = Runner(module, settings, logs.setup(console=False), history=recorder)
    assert runner.run_pass(1).outcome == "ok"
    recorder.close()
    with History.open(plant.history, readonly=True) as history:
        assert [score for _, score in history.series("U1")] == [pytest.approx(expected_score("unit", "U1"))]
        assert len(history.passes()) == 1


# --- the store -----------------------------------------------------------------------------------------------

@pytest.fixture
def store(tmp_path):
    with History.open(tmp_path / "h.sqlite") as history:
        yield history


def test_scores_are_stored_as_finite_floats_or_none(store):
    import numpy as np

    store.record_pass(start=100.0, outcome="ok", scores={
        "unit": {"a": np.float64(0.25), "b": float("nan"), "c": float("inf"), "d": "0.5", "e": True, "f": 3},
        "system": {}, "subsystem": {"g": None}})
    assert store.series_many("abcdefg") == {"a": [(100.0, 0.25)], "b": [(100.0, None)], "c": [(100.0, None)],
                                            "d": [(100.0, None)], "e": [(100.0, 1.0)], "f": [(100.0, 3.0)],
                                            "g": [(100.0, None)]}


def test_series_spans_are_inclusive_and_passes_come_newest_first(store):
    for start in (100.0, 200.0, 300.0, 400.0):
        store.record_pass(start=start, outcome="ok", duration=1.0, scores={"unit": {"u": start / 1000}})
    store.record_pass(start=450.0, outcome="failed", duration=0.5, diagnosis="x" * 5000, exit_code=4)
    assert store.series("u", since=200, until=300) == [(200.0, 0.2), (300.0, 0.3)]
    assert store.series("u", since=301) == [(400.0, 0.4)]
    assert store.series("u", until=99) == [] and store.series("nobody") == []
    # Means over spans of 200 s: [0, 200) holds 100, [200, 400) holds 200 and 300, [400, 600) holds 400.
    assert store.series("u", step=200) == [(0.0, 0.1), (200.0, pytest.approx(0.25)), (400.0, 0.4)]
    assert store.series_many(["u"], since=250, step=200) == {"u": [(200.0, 0.3), (400.0, 0.4)]}
    with pytest.raises(ValueError):
        store.series("u", step=0)
    newest = store.passes(2)
    assert [(p["start"], p["outcome"], p["exit_code"]) for p in newest] == [(450.0, "failed", 4), (400.0, "ok", None)]
    assert len(newest[0]["diagnosis"]) == 2000


def test_a_clock_set_back_keeps_series_in_time_order(store):
    for start in (100.0, 300.0, 50.0, 200.0):  # the clock went back between the second and third pass
        store.record_pass(start=start, outcome="ok", scores={"unit": {"u": start / 1000}})
    assert [t for t, _ in store.series("u")] == [50.0, 100.0, 200.0, 300.0]
    assert store.series("u", since=40, until=60) == [(50.0, 0.05)]
    assert store.series("u", since=150, until=250) == [(200.0, 0.2)]


@pytest.mark.parametrize("substring, found", [
    ("", ["100%", "U1_a", "U1_b", "u1_C", "u_1"]), ("u1", ["U1_a", "U1_b", "u1_C"]), ("_", ["U1_a", "U1_b", "u1_C",
                                                                                            "u_1"]),
    ("%", ["100%"]), ("U1_A", ["U1_a"]), ("zz", []),
])
def test_outputs_are_found_by_substring_without_wildcards(store, substring, found):
    store.record_pass(start=1.0, outcome="ok", scores={"unit": dict.fromkeys(["U1_a", "U1_b", "u1_C", "u_1", "100%"],
                                                                             0.5)})
    assert [o["output"] for o in store.outputs(substring)] == found
    assert {o["level"] for o in store.outputs(substring)} <= {"unit"}


def test_prune_deletes_a_bounded_number_of_rows_each_time(store):
    for start in range(10):  # ten passes of three outputs, one second apart
        store.record_pass(start=float(start), outcome="ok", scores={"unit": {"a": 0.1, "b": 0.2, "c": 0.3}})
    deleted = []
    while True:  # keep the last 3 seconds at t = 9.5: passes 7, 8, 9 stay
        count = store.prune(3, 4, now=9.5)
        if not count:
            break
        deleted.append(count)
        assert count <= 4
    assert sum(deleted) == 7 * 3 + 7          # 21 score rows, then the 7 passes
    assert [start for start, _ in store.series("a")] == [7.0, 8.0, 9.0]
    assert [p["start"] for p in store.passes()] == [9.0, 8.0, 7.0]


@pytest.mark.parametrize("content, message", [
    (b"this is not a database at all, just text" * 50, "is not a TORVEX history file"),
    ("other", "is not a TORVEX history file"),
    ("newer", "was written by a newer TORVEX"),
])
def test_a_file_that_is_no_history_of_ours_is_refused_and_left_alone(tmp_path, content, message):
    path = tmp_path / "file"
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        with contextlib.closing(sqlite3.connect(path)) as conn:
            if content == "other":
                conn.execute("CREATE TABLE t (x)")
            else:
                History.open(path).close()
                conn.execute("PRAGMA user_version = 99")
            conn.commit()
    before = path.read_bytes()
    for readonly in (False, True):
        with pytest.raises(HistoryError, match=message):
            History.open(path, readonly=readonly)
    assert path.read_bytes() == before


def test_read_only_opening_creates_nothing(tmp_path):
    with pytest.raises(HistoryError, match="no history file"):
        History.open(tmp_path / "missing.sqlite", readonly=True)
    assert list(tmp_path.iterdir()) == []


# --- torvex history ------------------------------------------------------------------------------------------

HOSTILE = "\x1b]0;owned\x07Y\n"


@pytest.fixture
def recorded(tmp_path):
    """A history of three passes and a failed one at known times; `history(*words)` runs the command in UTC."""
    path = tmp_path / "history.sqlite"
    with History.open(path) as history:
        for start, score in ((1798000000.0, 0.75), (1798000300.5, None), (1798000600.0, 0.5)):
            history.record_pass(start=start, outcome="ok", scores={"unit": {"U1": score}, "system": {HOSTILE: 0.25}})
        history.record_pass(start=1798000900.0, outcome="failed", diagnosis="boom", exit_code=4)
    return lambda *words: torvex("history", *words, "--history", path, env=child_env(TZ="UTC"))


def test_history_as_csv_and_json_is_exact(recorded):
    csv = recorded("U1", "--csv")
    assert (csv.returncode, csv.stderr) == (0, "")
    assert csv.stdout == ("time,unix,score\n"
                          "2026-12-23T04:26:40+00:00,1798000000.0,0.75\n"
                          "2026-12-23T04:31:40+00:00,1798000300.5,\n"
                          "2026-12-23T04:36:40+00:00,1798000600.0,0.5\n")
    data = recorded("U1", "--json", "--since", "2026-12-23 04:30", "--until", "2026-12-23T04:40:00+00:00")
    assert (data.returncode, data.stderr) == (0, "")
    assert json.loads(data.stdout) == {
        "output": "U1", "level": "unit", "since": 1798000200.0, "until": 1798000800.0,
        "points": [{"time": "2026-12-23T04:31:40+00:00", "unix": 1798000300.5, "score": None},
                   {"time": "2026-12-23T04:36:40+00:00", "unix": 1798000600.0, "score": 0.5}]}


def test_history_as_text_escapes_the_names_and_says_what_is_wrong(recorded):
    text = recorded(HOSTILE)
    assert (text.returncode, text.stderr) == (0, "")
    assert text.stdout.splitlines() == [
        "\\x1b]0;owned\\x07Y\\n (system): 3 points, 2026-12-23 04:26:40 to 2026-12-23 04:36:40 (local time)",
        "2026-12-23 04:26:40  0.25", "2026-12-23 04:31:40  0.25", "2026-12-23 04:36:40  0.25"]
    empty = recorded("U1", "--since", "1d")
    assert (empty.returncode, empty.stdout) == (0, "U1 (unit): no points in this span\n")
    unknown = recorded("Y")
    assert unknown.returncode == 1 and unknown.stdout == ""
    assert unknown.stderr.endswith("has no output named Y; names containing it: \\x1b]0;owned\\x07Y\\n\n")
    for words, message in ((["U1", "--since", "yesterday"], "--since: not a time"),
                           (["U1", "--csv", "--json"], "not allowed with argument")):
        wrong = recorded(*words)
        assert wrong.returncode == 2 and message in wrong.stderr


def test_history_of_a_missing_file_is_status_1(tmp_path):
    result = torvex("history", "U1", "--history", tmp_path / "nothing.sqlite", env=child_env())
    assert result.returncode == 1 and result.stderr == f"torvex history: no history file at {tmp_path}/nothing.sqlite\n"
    assert not (tmp_path / "nothing.sqlite").exists()


def test_history_png_is_a_plot_that_opens_with_the_bands_shaded(recorded, tmp_path):
    from matplotlib import image

    path = tmp_path / "U1.png"
    result = recorded("U1", "--png", path)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    pixels = image.imread(path)
    assert pixels.shape[:2] == (400, 1000)
    # The three bands tint the plot area in pale green, yellow and red.
    colours = {tuple(float(c) for c in pixel[:3]) for row in pixels[::10] for pixel in row[::10]}
    assert any(g > r + 0.03 and g > b + 0.03 for r, g, b in colours)             # green
    assert any(r > b + 0.1 and g > b + 0.05 and r > 0.95 for r, g, b in colours)  # yellow
    assert any(r > g + 0.07 and abs(g - b) < 0.02 for r, g, b in colours)        # red
    assert [p.name for p in tmp_path.iterdir() if p.name.endswith(".tmp")] == []


def test_history_png_without_matplotlib_says_how_to_get_it(recorded, tmp_path, monkeypatch):
    blocker = tmp_path / "blocker" / "matplotlib"
    blocker.mkdir(parents=True)
    (blocker / "__init__.py").write_text("raise ImportError('No module named matplotlib')\n")
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(blocker.parent), os.environ.get("PYTHONPATH", "")]))
    result = recorded("U1", "--png", tmp_path / "U1.png")
    assert result.returncode == 2 and not (tmp_path / "U1.png").exists()
    assert result.stderr == ("torvex history: --png needs matplotlib, which is not installed: "
                             "pip install 'torvex[plot]'\n")
