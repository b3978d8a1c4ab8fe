"""`torvex show --why`: what pulls a score down, worked out by hand on a small plant, and on hostile tables.

The hand-worked ranking runs through the real command against the SQL Server stand-in (real pymssql);
the cases of odd tables go through `show.build_tree` and `why.explain` in-process.
"""
import contextlib
import json
import secrets
import sqlite3
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_end_to_end import build_plant, child_env, torvex  # noqa: E402

from torvex_tools import show, why  # noqa: E402
from torvex_tools.standins.sqlserver import SqlServerStandin  # noqa: E402

SETTINGS = """import os

_EXA_IP = "127.0.0.9"
_DB_HOST = "127.0.0.1"
_PORT = {port!r}
_DB_PWD = os.environ["TORVEX_DB_PASSWORD"]
"""

# The small plant of test_end_to_end, unit U1:
#   U1        = systems 0,1 weights 3,1      -> Y_U1_BLR 3/4, Y_U1_TUR 1/4
#   Y_U1_BLR  = subsystems 0,1 weights 1,1   -> S_U1_SW 1/2, S_U1_CMB 1/2
#   Y_U1_TUR  = subsystem 2 weight 1         -> S_U1_BRG 1
#   S_U1_SW   = items 0,1,2 weights 2,1,1    -> I_DRUM_DP 1/2, I_BRG_DIFF 1/4, I_BRG_RATIO 1/4
#   S_U1_CMB  = item 5 weight 1              -> I_MARGIN 1
#   S_U1_BRG  = items 0,5 weights 1,3        -> I_DRUM_DP 1/4, I_MARGIN 3/4
# Item scores written by hand, and the scores they give upwards:
#   I_DRUM_DP 0.5, I_BRG_DIFF 1.0, I_BRG_RATIO 0.0, I_MARGIN 0.8
#   S_U1_SW  = (2*0.5 + 1*1.0 + 1*0.0) / 4 = 0.5
#   S_U1_CMB = 0.8
#   S_U1_BRG = (1*0.5 + 3*0.8) / 4 = 0.725
#   Y_U1_BLR = (0.5 + 0.8) / 2 = 0.65,  Y_U1_TUR = 0.725
#   U1       = (3*0.65 + 1*0.725) / 4 = 0.66875, short of 1 by 0.33125
# Parts of U1's whole weight (summed over every way down):
#   Y_U1_BLR 0.75, Y_U1_TUR 0.25, S_U1_SW 0.375, S_U1_CMB 0.375, S_U1_BRG 0.25,
#   I_DRUM_DP 0.375*1/2 + 0.25*1/4 = 0.25, I_BRG_DIFF = I_BRG_RATIO = 0.375*1/4 = 0.09375,
#   I_MARGIN 0.375*1 + 0.25*3/4 = 0.5625
# Shares = part * (1 - score):
#   Y_U1_BLR 0.75*0.35 = 0.2625, S_U1_SW 0.375*0.5 = 0.1875, I_DRUM_DP 0.25*0.5 = 0.125,
#   I_MARGIN 0.5625*0.2 = 0.1125, I_BRG_RATIO 0.09375*1 = 0.09375, S_U1_CMB 0.375*0.2 = 0.075,
#   Y_U1_TUR 0.25*0.275 = 0.06875 = S_U1_BRG (a tie keeps tree order: the system first), I_BRG_DIFF 0
#   (and the two systems' shares add up to the unit's shortfall: 0.2625 + 0.06875 = 0.33125).
ITEM_SCORES = ["0.5", "1.0", "0.0", "0.9", "0.7", "0.8", "0.6"]
SUBSYSTEM_SCORES = ["0.5", "0.8", "0.725", "0.5"]
SYSTEM_SCORES = ["0.65", "0.725", "0.5"]
UNIT_SCORES = ["0.66875", "0.5"]
RANKING = [  # output, level, part of the weight, share, path below U1
    ("Y_U1_BLR", "system", 0.75, 0.2625, ["Y_U1_BLR"]),
    ("S_U1_SW", "subsystem", 0.375, 0.1875, ["Y_U1_BLR", "S_U1_SW"]),
    ("I_DRUM_DP", "item", 0.25, 0.125, ["Y_U1_BLR", "S_U1_SW", "I_DRUM_DP"]),
    ("I_MARGIN", "item", 0.5625, 0.1125, ["Y_U1_BLR", "S_U1_CMB", "I_MARGIN"]),
    ("I_BRG_RATIO", "item", 0.09375, 0.09375, ["Y_U1_BLR", "S_U1_SW", "I_BRG_RATIO"]),
    ("S_U1_CMB", "subsystem", 0.375, 0.075, ["Y_U1_BLR", "S_U1_CMB"]),
    ("Y_U1_TUR", "system", 0.25, 0.06875, ["Y_U1_TUR"]),
    ("S_U1_BRG", "subsystem", 0.25, 0.06875, ["Y_U1_TUR", "S_U1_BRG"]),
    ("I_BRG_DIFF", "item", 0.09375, 0.0, ["Y_U1_BLR", "S_U1_SW", "I_BRG_DIFF"]),
]


@pytest.fixture
def why_of(tmp_path):
    """`torvex show --why <words>` against the small plant with the hand-written results above."""
    db = tmp_path / "plant.sqlite"
    build_plant(db)
    with contextlib.closing(sqlite3.connect(db)) as conn:
        for table, scores in (("scorelist", ITEM_SCORES), ("subsystemweightlist", SUBSYSTEM_SCORES),
                              ("systemweightlist", SYSTEM_SCORES), ("unitweightlist", UNIT_SCORES)):
            for indice, score in enumerate(scores):
                conn.execute(f"UPDATE {table} SET result = ?, time = '2026-12-01 06:00:00' WHERE indice = ?",
                             (score, indice))
        conn.commit()
    password = secrets.token_urlsafe(18)
    with SqlServerStandin(db, password, address="127.0.0.1", port=0) as server:
        settings = tmp_path / "settings"
        settings.mkdir()
        (settings / "config.py").write_text(SETTINGS.format(port=server.port))
        env = child_env(TORVEX_DB_PASSWORD=password, NO_COLOR="1")
        yield lambda *words: torvex("show", "--config-dir", settings, "--why", *words, env=env)


def test_the_ranking_of_a_unit_is_the_one_worked_out_by_hand(why_of):
    result = why_of("U1", "--json")
    assert (result.returncode, result.stderr) == (0, "")
    ranking = json.loads(result.stdout)
    assert (ranking["output"], ranking["level"], ranking["name"]) == ("U1", "unit", "Unit 1")
    assert ranking["score"] == 0.66875 and ranking["shortfall"] == pytest.approx(0.33125)
    assert ranking["time"] == "2026-12-01 06:00:00" and ranking["notes"] == []
    got = [(c["output"], c["level"], c["weight"], c["share"], c["path"]) for c in ranking["contributions"]]
    assert [row[:2] for row in got] == [row[:2] for row in RANKING]
    for (_, _, weight, share, path), (_, _, want_weight, want_share, want_path) in zip(got, RANKING):
        assert weight == pytest.approx(want_weight) and share == pytest.approx(want_share, abs=1e-12)
        assert path == ["U1", *want_path]
    fractions = {c["output"]: c["fraction"] for c in ranking["contributions"]}
    assert fractions["Y_U1_BLR"] == pytest.approx(0.2625 / 0.33125)
    drum = ranking["contributions"][2]
    assert (drum["formula"], drum["points"]) == ("0", ["T_BLR:HAD10CP101.PNT", "T_BLR:LBA10CP101.PNT"])
    assert ranking["contributions"][0]["formula"] is None and ranking["contributions"][0]["points"] is None


def test_the_text_ranking_shows_shares_scores_and_the_items_formula_and_points(why_of):
    result = why_of("U1", "--top", "3")
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    assert lines[0] == "Why unit U1 (Unit 1) scores 0.669: 0.331 short of 1"
    assert lines[1].split() == ["share", "of", "it", "score", "weight", "level", "contributor"]
    assert lines[2].split() == ["0.262", "79%", "0.650", "0.750", "system", "Y_U1_BLR"]
    assert lines[3].split() == ["0.188", "57%", "0.500", "0.375", "subsystem", "Y_U1_BLR", ">", "S_U1_SW",
                                "(Steam-water", "circuit)"]
    assert lines[4].split() == ["0.125", "38%", "0.500", "0.250", "item", "Y_U1_BLR", ">", "S_U1_SW", ">",
                                "I_DRUM_DP"]
    assert lines[5].strip() == "formula 0; points T_BLR:HAD10CP101.PNT, T_BLR:LBA10CP101.PNT"
    assert lines[6] == ""


def test_a_system_is_ranked_on_its_own_and_an_unknown_output_is_status_1(why_of):
    ranking = json.loads(why_of("Y_U1_TUR", "--json").stdout)
    # Y_U1_TUR = S_U1_BRG alone: its share is the whole shortfall 0.275; then I_DRUM_DP 1/4 * 0.5 = 0.125
    # and I_MARGIN 3/4 * 0.2 = 0.15.
    assert [(c["output"], round(c["share"], 12)) for c in ranking["contributions"]] == [
        ("S_U1_BRG", 0.275), ("I_MARGIN", 0.15), ("I_DRUM_DP", 0.125)]
    unknown = why_of("I_DRUM_DP")  # an item has nothing below it
    assert unknown.returncode == 1 and unknown.stdout == ""
    assert unknown.stderr == "torvex show: no unit, system or subsystem has the output name I_DRUM_DP\n"


# --- odd and hostile tables, in-process ----------------------------------------------------------------------

def tables(subsystems, items, systems=(), units=()):
    """Result-table rows as ExecQuery gives them: subsystems (children, weights, output, result), items (output,
    result); systems and units like subsystems."""
    def weighted(rows, column):
        return [{column: children, "weightlist": weights, "scoreoutput": output, "result": result}
                for children, weights, output, result in rows]
    return {"conditionlist": [], "scorelist": [{"scoreoutput": o, "result": r, "formula": "x1", "firstpoint": "0"}
                                               for o, r in items],
            "subsystemweightlist": weighted(subsystems, "scorelist"),
            "systemweightlist": weighted(systems, "subsystemlist"), "unitweightlist": weighted(units, "systemlist"),
            "pointconfigs": [{"pointname": "P0"}]}


def ranked(data, output="S"):
    ranking = why.explain(show.build_tree(data), output, top=100)
    return [(c.output, c.weight, c.share) for c in ranking.contributions], ranking.notes


ITEMS3 = [("a", "0.5"), ("b", "0.0"), ("c", "nan")]


@pytest.mark.parametrize("children, weights, want, noted", [
    # weights 1,1,2 over 0.5, 0.0 and NaN: c keeps its part of the weight but has no share, and comes last
    ("0,1,2", "1,1,2", [("b", 0.25, 0.25), ("a", 0.25, 0.125), ("c", 0.5, None)], None),
    # a child listed twice counts twice: a has 1+1 of 3
    ("0,1,0", "1,1,1", [("a", 2 / 3, 1 / 3), ("b", 1 / 3, 1 / 3)], None),
    # a total weight of zero, a blank weight, a weight that is no number, too few weights: nothing apportioned
    ("0,1", "1,-1", [("a", None, None), ("b", None, None)], "weights cannot be used"),
    ("0,1", "1,", [("a", None, None), ("b", None, None)], "weights cannot be used"),
    ("0,1", "1,x", [("a", None, None), ("b", None, None)], "weights cannot be used"),
    ("0,1", "1", [("a", None, None), ("b", None, None)], "weights cannot be used"),
    ("0,1", None, [("a", None, None), ("b", None, None)], "weights cannot be used"),
    ("0,1", "1e308,1e308", [("a", None, None), ("b", None, None)], "weights cannot be used"),
    # a reference to no row is left out and noted; the rest share the weight that is there
    ("0,9", "1,1", [("a", 1.0, 0.5)], "1 of its children name no row"),
    # negative weights are used as they are: b lifts the score
    ("0,1", "3,-1", [("a", 1.5, 0.75), ("b", -0.5, -0.5)], None),
])
def test_odd_weights_scores_and_references(children, weights, want, noted):
    got, notes = ranked(tables([(children, weights, "S", "0.3")], ITEMS3))
    assert len(got) == len(want)
    for (output, weight, share), (want_output, want_weight, want_share) in zip(got, want):
        assert output == want_output
        assert weight == (None if want_weight is None else pytest.approx(want_weight))
        assert share == (None if want_share is None else pytest.approx(want_share))
    assert (noted is None) == (notes == []) and all(noted in note for note in notes)


def test_a_node_that_cannot_apportion_stops_the_descent_and_a_nan_one_does_not():
    data = tables([("0", "1", "S1", "nan"), ("1", "1", "S2", "0.0")], [("a", "0.5"), ("b", "0.0")],
                  systems=[("0,1", "1,1", "Y", "nan"), ("1", "0", "Z", "0.0")])
    got, _ = ranked(data, "Y")
    # S1 has no score but a weight, so its item a is still ranked: 1/2 * 1 * (1 - 0.5)
    assert got == [("S2", 0.5, 0.5), ("b", 0.5, 0.5), ("a", 0.5, 0.25), ("S1", 0.5, None)]
    got, notes = ranked(data, "Z")  # a total weight of zero: S2 listed without a share, b not reached
    assert got == [("S2", None, None)] and notes


def test_a_hostile_fan_out_is_ranked_without_expanding_it():
    # 5000 references on each of three levels would be 1.25e11 ways down if each were followed
    many = ",".join(["0"] * 5000)
    ones = ",".join(["1"] * 5000)
    data = tables([(many, ones, "S", "0.5")], [("a", "0.5")], systems=[(many, ones, "Y", "0.5")],
                  units=[(many, ones, "U", "0.5")])
    got, notes = ranked(data, "U")
    assert got == [("Y", pytest.approx(1.0), pytest.approx(0.5)), ("S", pytest.approx(1.0), pytest.approx(0.5)),
                   ("a", pytest.approx(1.0), pytest.approx(0.5))] and notes == []


def test_a_tree_that_loops_or_holds_junk_ends():
    unit = {"level": "unit", "output": "U", "score": 0.5, "children": [], "weights": []}
    system = {"level": "system", "output": "Y", "score": 0.5, "children": [unit, "junk", None], "weights": [1, 1, 1]}
    unit["children"], unit["weights"] = [system, unit, {"level": "system"}], [1.0, 1.0, 1.0]
    ranking = why.explain({"tree": [unit, 7, None]}, "U")
    assert [c.output for c in ranking.contributions] == ["Y", None]
    with pytest.raises(KeyError):
        why.explain({"tree": "not a list"}, "U")


def test_the_text_of_hostile_names_reaches_the_terminal_escaped():
    hostile = "\x1b]0;owned\x07S\n\u202eX"
    data = tables([("0", "1", hostile, "0.25")], [("\x1b[2J" + "i" * 300, "0.25")])
    data["scorelist"][0]["formula"] = "x1\r\n; rm -rf /"
    lines = why.render(why.explain(show.build_tree(data), hostile))
    text = "\n".join(lines)
    assert not any(ch in text for ch in "\x1b\x07\r\u202e") and text.count("\n") == len(lines) - 1
    assert "\\x1b]0;owned\\x07S\\n\\u202eX" in lines[0] and "formula x1\\r\\n; rm -rf /" in text
    assert max(map(len, lines)) < 300
