"""Item formulas (Scoring), conditions (Conditioning) and weighted means (weightedSumScoring)."""
import math
import types
import warnings

import execjs
import numpy as np
import pytest
from torvex_tools.javascript import QuickJSRuntime

nan, inf = math.nan, math.inf


def plant(torvex, values, **tables):
    """An engine whose point k is named "P<k>" with the value values[k]; tables given as lists of rows."""
    e = torvex.HealthyScoringSystem.__new__(torvex.HealthyScoringSystem)
    e.pointconfigs = {str(k): {"id": k, "pointname": f"P{k}"} for k in range(len(values))}
    e.inputData = {f"P{k}": v for k, v in enumerate(values)}
    e.conditionMap, e.outputData, e.time = {}, {}, 0.0
    for name, rows in tables.items():
        setattr(e, name, {str(i): row for i, row in enumerate(rows)})
    return e


def item(formula, out="s", first="0", second="1"):
    return {"firstpoint": first, "secondpoint": second, "formula": formula, "scoreoutput": out}


def cond(inputlist, code):
    return {"inputlist": inputlist, "code": code}


def same(got, expected):
    """Equal and of the same type; NaN equals NaN."""
    if isinstance(expected, float) and math.isnan(expected):
        return isinstance(got, float) and math.isnan(got)
    return type(got) is type(expected) and got == expected


class RecordingJS:
    """Stands in for the execjs package: records every text evaluated and answers from a list."""

    def __init__(self, answers=None):
        self.answers, self.texts = answers, []
        self.result = object()

    def eval(self, text):
        self.texts.append(text)
        return self.answers.pop(0) if self.answers else self.result


@pytest.fixture
def js(torvex):
    torvex.execjs = RecordingJS()
    return torvex.execjs


RUNTIMES = {"QuickJS": QuickJSRuntime(), "Node": execjs.get(execjs.runtime_names.Node)}


@pytest.fixture(params=list(RUNTIMES))
def runtime(request, torvex):
    """The module's execjs.eval answered by one real runtime, as the deployment's install() arranges."""
    torvex.execjs = types.SimpleNamespace(eval=RUNTIMES[request.param].eval)


class TestScoring:
    @pytest.mark.parametrize("code, x1, x2, expected", [
        ("0", 5.0, 4.5, 0.5), ("0", 4.0, 5.0, 0.0), ("0", 7.0, 3.0, 1.0),
        ("0", 1.0, 0.0, 1.0), ("0", 3.0, 3.0, 0.0), ("0", 0.25, 0.0, 0.25),
        ("0", inf, 1.0, 1.0), ("0", nan, 1.0, nan), ("0", 1.0, nan, nan),
        ("1", 4.0, 4.5, 0.5), ("1", 4.5, 4.0, 0.5), ("1", -3.0, 2.0, 1.0), ("1", 0.0, -0.75, 0.75),
        ("1", 2.0, 2.0, 0.0), ("1", nan, 0.0, nan),
        ("2", 1.0, 99.0, 0.7615941559557649), ("2", -1.0, 0.0, -0.7615941559557649),
        ("2", 0.0, 0.0, 0.0), ("2", 50.0, 0.0, 1.0), ("2", nan, 0.0, nan),
    ])
    def test_builtin_codes(self, torvex, js, code, x1, x2, expected):
        e = plant(torvex, [x1, x2], scorelist=[item(code)])
        assert e.Scoring() is None
        score = e.outputData["s"]
        assert type(score) is np.float64
        assert math.isnan(score) if math.isnan(expected) else score == expected
        assert js.texts == []

    @pytest.mark.parametrize("code, calls", [
        ("0", [("clip", 0.5, 0, 1)]),
        ("1", [("abs", 0.5), ("clip", "|0.5|", 0, 1)]),
        ("2", [("tanh", 5.0)]),
    ])
    def test_builtin_codes_call_np_and_abs_through_module_globals(self, torvex, code, calls):
        log = []

        def recorder(name, result):
            return lambda *args: log.append((name,) + args) or result

        torvex.np = types.SimpleNamespace(clip=recorder("clip", "clipped"), tanh=recorder("tanh", "tanh'd"))
        torvex.abs = recorder("abs", "|0.5|")
        e = plant(torvex, [5.0, 4.5], scorelist=[item(code)])
        e.Scoring()
        assert log == calls
        assert [type(arg) for arg in log[-1][1:]] == [type(arg) for arg in calls[-1][1:]]
        assert e.outputData["s"] == ("tanh'd" if code == "2" else "clipped")

    @pytest.mark.parametrize("row", [
        {"firstpoint": "0", "formula": "2", "scoreoutput": "s"},
        item("2", second=""), item("2", second="99"), item("2", second=None),
    ])
    def test_code_2_never_reads_second_point(self, torvex, row):
        e = plant(torvex, [1.0], scorelist=[row])
        e.Scoring()
        assert e.outputData == {"s": np.tanh(1.0)}

    @pytest.mark.parametrize("formula, x1, x2, expected", [
        ("x1/x2", 3.0, 4.0, 0.75),
        ("0 ", 3.0, 4.0, 0),
        ("x1-x2", 3.0, -1.5, 4.5),
        ("-x1", -2.0, 0.0, 2),
        ("x11", 2.0, 0.0, 2.01),
        ("x1>x2", 3.0, 2.5, True),
        ("Math.max(x1, x2)", 3.0, 4.0, 4),
        ("x1*x2", 0.0001, 1e-05, 0.0001 * 1e-05),
    ])
    @pytest.mark.usefixtures("runtime")
    def test_javascript_formulas(self, torvex, formula, x1, x2, expected):
        e = plant(torvex, [x1, x2], scorelist=[item(formula)])
        e.Scoring()
        assert same(e.outputData["s"], expected)

    @pytest.mark.parametrize("formula, x1, x2, text", [
        ("x1/x2", 3.0, 4.0, "3.0/4.0"),
        ("x1-x2", 3.0, -1.5, "3.0-(-1.5)"),
        ("x1-x2", -3.0, 1.5, "(-3.0)-1.5"),
        ("x2*x1", 100.0, 0.0001, "0.0001*100.0"),
        ("x1+x2", 1e-05, 1e+16, "1e-05+1e+16"),
        ("x1+x2", -1e-05, 1.5e-07, "(-1e-05)+1.5e-07"),
        ("x1", -0.0, 0.0, "(-0.0)"),
        ("x1+x2", nan, inf, "nan+inf"),
        ("x1", -inf, 0.0, "(-inf)"),
        ("x11+x21", 2.0, 3.0, "2.01+3.01"),
        ("x1x2x1", 1.0, 2.0, "1.02.01.0"),
        ("x1/x2", 3, 4, "3/4"),
        ("x1", "x2", 5.0, "5.0"),
        ("0 ", 1.0, 2.0, "0 "), (" 0", 1.0, 2.0, " 0"), ("0.0", 1.0, 2.0, "0.0"),
        ("00", 1.0, 2.0, "00"), ("2 ", 1.0, 2.0, "2 "), ("", 1.0, 2.0, ""),
    ])
    def test_javascript_text_sent(self, torvex, js, formula, x1, x2, text):
        e = plant(torvex, [x1, x2], scorelist=[item(formula)])
        e.Scoring()
        assert js.texts == [text]
        assert e.outputData["s"] is js.result

    @pytest.mark.parametrize("formula, x1", [
        ("x1+1", nan), ("x1+1", inf), ("x1+1", -inf), ("x1+x3", 1.0), ("x1+", 1.0),
    ])
    @pytest.mark.usefixtures("runtime")
    def test_javascript_errors_propagate(self, torvex, formula, x1):
        e = plant(torvex, [x1, 0.0], scorelist=[item(formula)])
        with pytest.raises(execjs.ProgramError):
            e.Scoring()
        assert e.outputData == {}

    def test_same_output_name_later_wins_first_place_kept(self, torvex):
        e = plant(torvex, [0.5, 1.0], scorelist=[
            item("2", out="s", first="0"), item("2", out="t", first="1"), item("2", out="s", first="1")])
        e.outputData = {"zz": 0, "t": "old"}
        e.Scoring()
        assert list(e.outputData.items()) == [("zz", 0), ("t", np.tanh(1.0)), ("s", np.tanh(1.0))]

    def test_failure_keeps_earlier_scores_of_this_call(self, torvex):
        e = plant(torvex, [0.5], scorelist=[item("2", out="a"), item("2", out="b", first="9"), item("2", out="c")])
        e.outputData = {"c": "old"}
        with pytest.raises(KeyError):
            e.Scoring()
        assert list(e.outputData.items()) == [("c", "old"), ("a", np.tanh(0.5))]

    @pytest.mark.parametrize("formula", [0, None, 2.0])
    def test_formula_not_text_is_attribute_error(self, torvex, js, formula):
        e = plant(torvex, [1.0, 2.0], scorelist=[item(formula)])
        with pytest.raises(AttributeError):
            e.Scoring()
        assert js.texts == [] and e.outputData == {}

    @pytest.mark.parametrize("row, key", [
        ({"secondpoint": "1", "formula": "2", "scoreoutput": "s"}, "firstpoint"),
        (item("2", first="7"), "7"),
        (item("2", first=0), 0),
        (item("2", first="2"), "P2"),
        (item("2", first="3"), "pointname"),
        ({"firstpoint": "9", "scoreoutput": "s"}, "9"),  # x1 is read before the formula
        ({"firstpoint": "0", "scoreoutput": "s"}, "formula"),
        ({"firstpoint": "0", "formula": "1", "scoreoutput": "s"}, "secondpoint"),
        (item("0", second="9"), "9"),
        (item("x1+x2", second="9"), "9"),
        (item(0, second="9"), "9"),  # x2 is read before the formula is used
        ({"firstpoint": "0", "secondpoint": "1", "formula": "0"}, "scoreoutput"),
        ({"firstpoint": "0", "secondpoint": "1", "formula": "x1"}, "scoreoutput"),
    ])
    def test_key_errors(self, torvex, js, row, key):
        e = plant(torvex, [1.0, 2.0], scorelist=[row])
        e.pointconfigs.update({"2": {"pointname": "P2"}, "3": {}})
        with pytest.raises(KeyError) as excinfo:
            e.Scoring()
        assert excinfo.value.args == (key,)
        assert e.outputData == {}

    def test_empty_scorelist(self, torvex, js):
        e = plant(torvex, [], scorelist=[])
        e.Scoring()
        assert e.outputData == {} and js.texts == []


class TestConditioning:
    TEN = ",".join(str(k) for k in range(10))

    @pytest.mark.parametrize("inputlist, code, values, expected", [
        ("0,1", "x1>x2", [3.0, 2.5], True),
        ("0,1", "x1<x2", [3.0, 2.5], False),
        ("0,1", "x1-x2", [5.0, -1.5], 6.5),
        ("0", "x12", [3.0], 3.02),
        (TEN, "x10*100+x1", [float(k) for k in range(1, 11)], 1001),
        ("1,0", "x1/x2", [1.0, 4.0], 4),
        ("0,0", "x1==x2", [7.0], True),
        ("0", "'on'", [7.0], "on"),
    ])
    @pytest.mark.usefixtures("runtime")
    def test_values_through_javascript(self, torvex, inputlist, code, values, expected):
        e = plant(torvex, values, conditionlist=[cond(inputlist, code)])
        assert e.Conditioning() is None
        assert list(e.conditionMap) == ["0"]
        assert same(e.conditionMap["0"], expected)

    @pytest.mark.parametrize("inputlist, code, values, text", [
        ("0,1", "x1>x2", [3.0, 2.5], "3.0>2.5"),
        (TEN, "x10+x1+x2", [float(k) for k in range(1, 11)], "10.0+1.0+2.0"),
        ("0", "x12", [3.0], "3.02"),
        ("0,1", "x3>x1", [1.0, 2.0], "x3>1.0"),
        ("0,1", "x1-x2", [5.0, -1.5], "5.0-(-1.5)"),
        ("1,0", "x1x2", [1.5, 2.5], "2.51.5"),
        ("0", "1", [nan], "1"),
        ("0", "x1", [nan], "nan"),
        ("0", "x1||x1", [-inf], "(-inf)||(-inf)"),
        ("0", "x1", [1e-05], "1e-05"),
    ])
    def test_text_sent(self, torvex, js, inputlist, code, values, text):
        e = plant(torvex, values, conditionlist=[cond(inputlist, code)])
        e.Conditioning()
        assert js.texts == [text]
        assert e.conditionMap["0"] is js.result

    @pytest.mark.parametrize("inputlist, code, value", [("0,1", "x3>x1", 1.0), ("0", "x1>0", nan)])
    @pytest.mark.usefixtures("runtime")
    def test_javascript_errors_propagate(self, torvex, inputlist, code, value):
        e = plant(torvex, [value, 2.0], conditionlist=[cond(inputlist, code)])
        with pytest.raises(execjs.ProgramError):
            e.Conditioning()
        assert e.conditionMap == {}

    @pytest.mark.parametrize("row, error, key", [
        (cond("0,7,8", "x1"), KeyError, "8"),  # entries are looked up from the last to the first
        (cond("8,0,7", "x1"), KeyError, "7"),
        (cond("0,5", "1"), KeyError, "5"),  # every entry is looked up, placeholder or not
        (cond("0,", "x1"), KeyError, ""),
        (cond("", "1"), KeyError, ""),
        (cond("0, 1", "x1"), KeyError, " 1"),
        (cond("2", "x1"), KeyError, "P2"),
        (cond("3", "x1"), KeyError, "pointname"),
        ({"inputlist": "9"}, KeyError, "code"),
        ({"code": "1"}, KeyError, "inputlist"),
        (cond(None, "1"), AttributeError, None),
    ])
    def test_lookup_errors(self, torvex, js, row, error, key):
        e = plant(torvex, [1.0, 2.0], conditionlist=[row])
        e.pointconfigs.update({"2": {"pointname": "P2"}, "3": {}})
        with pytest.raises(error) as excinfo:
            e.Conditioning()
        if key is not None:
            assert excinfo.value.args == (key,)
        assert js.texts == [] and e.conditionMap == {}

    def test_result_stored_under_the_very_key_object(self, torvex, js):
        key = "".join(["c", "7"])
        e = plant(torvex, [1.0])
        e.conditionlist = {key: cond("0", "x1")}
        e.Conditioning()
        stored = next(iter(e.conditionMap))
        assert stored is key

    def test_second_call_replaces_values_keeps_order(self, torvex):
        e = plant(torvex, [1.0], conditionlist=[cond("0", "x1"), cond("0", "x1+1")])
        held = {"1": "old", "zz": 0}
        e.conditionMap = held
        torvex.execjs = RecordingJS(["a", "b", "c", "d"])
        e.Conditioning()
        e.inputData["P0"] = 2.0
        e.Conditioning()
        assert torvex.execjs.texts == ["1.0", "1.0+1", "2.0", "2.0+1"]
        assert e.conditionMap is held
        assert list(held.items()) == [("1", "d"), ("zz", 0), ("0", "c")]

    def test_failure_keeps_earlier_results_of_this_call(self, torvex, js):
        e = plant(torvex, [1.0], conditionlist=[cond("0", "x1"), cond("9", "x1"), cond("0", "x1")])
        e.conditionMap = {"2": "old"}
        with pytest.raises(KeyError):
            e.Conditioning()
        assert list(e.conditionMap.items()) == [("2", "old"), ("0", js.result)]

    def test_empty_conditionlist(self, torvex, js):
        e = plant(torvex, [], conditionlist=[])
        held = {"x": 1}
        e.conditionMap = held
        e.Conditioning()
        assert js.texts == [] and e.conditionMap is held and held == {"x": 1}


LEVELS = {  # level: (weight table, table below, children column)
    "subsystem": ("subsystemweightlist", "scorelist", "scorelist"),
    "system": ("systemweightlist", "subsystemweightlist", "subsystemlist"),
    "unit": ("unitweightlist", "systemweightlist", "systemlist"),
}


def weighted(torvex, level, scores, *rows):
    """Children c0, c1, ... one level below with the given scores; weight rows as (children, weights, output)."""
    current, below, column = LEVELS[level]
    e = plant(torvex, [], scorelist=[], subsystemweightlist=[], systemweightlist=[], unitweightlist=[])
    setattr(e, below, {str(i): {"id": i, "scoreoutput": f"c{i}"} for i in range(len(scores))})
    setattr(e, current, {str(i): {column: children, "weightlist": weights, "conditionlist": "0", "scoreoutput": out}
                         for i, (children, weights, out) in enumerate(rows)})
    e.conditionMap = {"0": False}  # conditions take no part in the aggregation
    e.outputData = {f"c{i}": score for i, score in enumerate(scores)}
    return e


class Untouchable(dict):
    def _touched(self, *args):
        raise AssertionError("a weight table was read")

    items = values = keys = __iter__ = __getitem__ = __len__ = _touched


class TestWeightedSum:
    @pytest.mark.parametrize("level", list(LEVELS))
    def test_worked_example_on_every_level(self, torvex, level):
        e = weighted(torvex, level, [1.0, 0.5, 0.0], ("0,1,2", "2,1,1", "w"))
        assert e.weightedSumScoring(level) is None
        assert list(e.outputData) == ["c0", "c1", "c2", "w"]
        assert type(e.outputData["w"]) is np.float64 and e.outputData["w"] == 0.625

    @pytest.mark.parametrize("scores, children, weights, expected", [
        ([0.2, 0.4], "0,1", "1,1", pytest.approx(0.3)),
        ([0.7], "0", "3", pytest.approx(0.7)),
        ([1.0, 0.0], "0,1", "2,-1", 2.0),
        ([0.5, 1.0], "0,1", "-1,3", 1.25),
        ([True, False], "0,1", "1,3", 0.25),
        ([0.2, 0.8], "1,0,1", "1,1,2", pytest.approx(0.65)),
        ([1, 0.5], "0,1", " 1 , 1\n", 0.75),
        ([0.5, 1.0], "0,1", "1_0,\u0663", pytest.approx(8 / 13)),  # Python float() spellings
    ])
    def test_means(self, torvex, scores, children, weights, expected):
        e = weighted(torvex, "subsystem", scores, (children, weights, "w"))
        e.weightedSumScoring("subsystem")
        assert type(e.outputData["w"]) is np.float64
        assert e.outputData["w"] == expected

    @pytest.mark.parametrize("scores, weights, expected", [
        ([1.0, 0.5], "1,-1", inf), ([0.5, 1.0], "1,-1", -inf), ([0.5, 0.5], "1,-1", nan), ([1.0, 1.0], "0,0", nan),
    ])
    def test_zero_weight_total_gives_inf_or_nan_silently(self, torvex, capfd, scores, weights, expected):
        e = weighted(torvex, "subsystem", scores, ("0,1", weights, "w"))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            e.weightedSumScoring("subsystem")
        assert same(float(e.outputData["w"]), expected)
        assert caught == []
        assert capfd.readouterr() == ("", "")

    @pytest.mark.parametrize("scores, children, weights, error, key", [
        ([0.1, 0.2], "0, 1", "1,1", KeyError, " 1"),
        ([0.1], "0,7", "1,1", KeyError, "7"),
        ([0.1], "", "1", KeyError, ""),
        ([0.1, 0.2], "0,1", "1", ValueError, None),
        ([0.1], "0", "1,1", ValueError, None),
        ([0.1, 0.2], "0,1", "1,x", ValueError, None),
        ([0.1, 0.2], "0,1", "1,", ValueError, None),
        (["0.5", 0.2], "0,1", "1,1", TypeError, None),
        ([None, 0.2], "0,1", "1,1", TypeError, None),
        ([0.1], None, "1", AttributeError, None),
        ([0.1], "0", None, AttributeError, None),
    ])
    def test_row_errors(self, torvex, scores, children, weights, error, key):
        e = weighted(torvex, "subsystem", scores, (children, weights, "w"))
        with pytest.raises(error) as excinfo:
            e.weightedSumScoring("subsystem")
        if key is not None:
            assert excinfo.value.args == (key,)
        assert "w" not in e.outputData

    @pytest.mark.parametrize("column", ["scorelist", "weightlist", "scoreoutput"])
    def test_weight_row_missing_column(self, torvex, column):
        e = weighted(torvex, "subsystem", [0.5], ("0", "1", "w"))
        del e.subsystemweightlist["0"][column]
        with pytest.raises(KeyError) as excinfo:
            e.weightedSumScoring("subsystem")
        assert excinfo.value.args == (column,)

    def test_child_row_without_scoreoutput(self, torvex):
        e = weighted(torvex, "subsystem", [0.5], ("0", "1", "w"))
        del e.scorelist["0"]["scoreoutput"]
        with pytest.raises(KeyError) as excinfo:
            e.weightedSumScoring("subsystem")
        assert excinfo.value.args == ("scoreoutput",)

    @pytest.mark.parametrize("level", ["Unit", "subsystems", "", "scorelist"])
    def test_unknown_level_before_any_row(self, torvex, level):
        e = weighted(torvex, "subsystem", [0.5], ("0", "1", "w"))
        for name, _, _ in LEVELS.values():
            setattr(e, name, Untouchable())
        with pytest.raises(KeyError) as excinfo:
            e.weightedSumScoring(level)
        assert excinfo.value.args == (level,)

    def test_level_below_not_computed(self, torvex):
        e = weighted(torvex, "subsystem", [0.5], ("0", "1", "s0"), ("0", "1", "s1"))
        e.systemweightlist = {"0": {"subsystemlist": "0,1", "weightlist": "1,1", "scoreoutput": "y0"}}
        with pytest.raises(KeyError) as excinfo:
            e.weightedSumScoring("system")
        assert excinfo.value.args == ("s0",)

    def test_existing_key_keeps_place_and_failure_keeps_earlier_rows(self, torvex):
        e = weighted(torvex, "subsystem", [0.5, 1.0], ("0", "1", "a"), ("0,1", "1,1", "b"), ("9", "1", "c"))
        e.outputData = {"b": "old", "c0": 0.5, "c1": 1.0, "c": "old"}
        with pytest.raises(KeyError):
            e.weightedSumScoring("subsystem")
        assert list(e.outputData.items()) == [("b", 0.75), ("c0", 0.5), ("c1", 1.0), ("c", "old"), ("a", 0.5)]

    def test_tables_read_at_each_call_level_by_keyword(self, torvex):
        e = weighted(torvex, "subsystem", [0.5, 1.0], ("0", "1", "a"))
        e.weightedSumScoring(level="subsystem")
        e.subsystemweightlist = {"0": {"scorelist": "1", "weightlist": "2", "scoreoutput": "a"}}
        e.weightedSumScoring("subsystem")
        assert e.outputData["a"] == 1.0

    def test_empty_weight_table_writes_nothing(self, torvex):
        e = weighted(torvex, "unit", [0.5])
        e.weightedSumScoring("unit")
        assert e.outputData == {"c0": 0.5}
