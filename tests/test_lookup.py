"""Score lookup: getScore against small weight tables."""
import numpy as np
import pytest

SUBSYSTEMS = [  # unit, system, subsystem, type, scoreoutput
    ("2", "1", "1", "1", "S211"),
    ("1", "1", "1", "1", "S111"),
    ("1", "1", "1", "1", "S111-later"),
    (None, None, "1", None, "S-alone"),
    ("1", None, "1", "1", "S1-1"),
]
SYSTEMS = [  # unit, system, type, scoreoutput
    ("1", "1", "1", "Y11"),
    (None, "1", None, "Y-null"),
    ("1", "1", None, "Y11-notype"),
    ("1", "2", "1", "Y12"),
]
UNITS = [  # unit, type, scoreoutput
    (1, "2", "U-int"),
    ("1", "1", "U1"),
    ("1", None, "U1-notype"),
    ("01", "1", "U01"),
    ("1 ", "1", "U1-blank"),
]


def table(columns, rows):
    return {str(n): dict(zip(columns, row)) for n, row in enumerate(rows)}


@pytest.fixture
def engine(torvex):
    e = torvex.HealthyScoringSystem.__new__(torvex.HealthyScoringSystem)
    e.subsystemweightlist = table(("unit", "system", "subsystem", "type", "scoreoutput"), SUBSYSTEMS)
    e.systemweightlist = table(("unit", "system", "type", "scoreoutput"), SYSTEMS)
    e.unitweightlist = table(("unit", "type", "scoreoutput"), UNITS)
    names = [row[-1] for row in SUBSYSTEMS + SYSTEMS + UNITS]
    e.outputData = {name: np.float64(n / 16) for n, name in enumerate(names)}
    return e


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, None),
    ((), {"type": "1"}, None),
    ((), {"unit": "1", "type": "1"}, "U1"),
    ((), {"unit": "1"}, "U1-notype"),
    ((), {"unit": "01", "type": "1"}, "U01"),
    ((), {"unit": "1 ", "type": "1"}, "U1-blank"),
    ((), {"unit": "1", "type": "2"}, None),
    ((), {"unit": 1, "type": "2"}, "U-int"),
    ((), {"unit": "3", "type": "1"}, None),
    ((), {"unit": "1", "system": "1", "type": "1"}, "Y11"),
    ((), {"unit": "1", "system": "1"}, "Y11-notype"),
    ((), {"system": "1"}, "Y-null"),
    ((), {"unit": "1", "system": "2", "type": "1"}, "Y12"),
    ((), {"unit": "1", "system": "1", "subsystem": "1", "type": "1"}, "S111"),
    ((), {"unit": "2", "system": "1", "subsystem": "1", "type": "1"}, "S211"),
    ((), {"subsystem": "1"}, "S-alone"),
    ((), {"unit": "1", "subsystem": "1", "type": "1"}, "S1-1"),
    ((), {"unit": 1, "system": "1", "subsystem": "1", "type": "1"}, None),
    (("1", None, None, "1"), {}, "U1"),
    (("1", "1", "1", "1"), {}, "S111"),
    (("1",), {"system": None, "subsystem": None, "type": "1"}, "U1"),
])
def test_lookup(engine, args, kwargs, expected):
    got = engine.getScore(*args, **kwargs)
    if expected is None:
        assert got is None
    else:
        assert got is engine.outputData[expected]


@pytest.mark.parametrize("kwargs", [{}, {"type": "1"}, {"type": None}])
def test_no_level_reads_no_table(torvex, kwargs):
    bare = torvex.HealthyScoringSystem.__new__(torvex.HealthyScoringSystem)
    assert bare.getScore(**kwargs) is None


class Yes:
    def __eq__(self, other):
        return True


class No:
    def __eq__(self, other):
        return False


class Boom:
    def __eq__(self, other):
        raise ZeroDivisionError("compared")


@pytest.mark.parametrize("rows, outputData, unit, outcome", [
    # an earlier mismatch stops the row before its missing column is reached
    ([{"unit": "2", "scoreoutput": "a"}, {"unit": "1", "type": "1", "scoreoutput": "b"}], {"b": 0.5}, "1", "b"),
    ([{"unit": "1", "scoreoutput": "a"}], {"a": 0.5}, "1", KeyError("type")),
    ([{"unit": "1", "type": "1"}], {}, "1", KeyError("scoreoutput")),
    ([{"unit": "1", "type": "1", "scoreoutput": "a"}], {}, "1", KeyError("a")),
    ([{"unit": "2", "type": "1", "scoreoutput": "a"}], {}, "1", None),
    ([], {}, "1", None),
    ([{"unit": Boom(), "type": "1", "scoreoutput": "a"}], {"a": 0.5}, "1", ZeroDivisionError("compared")),
    # the first match ends the walk: later rows are never compared
    ([{"unit": "1", "type": "1", "scoreoutput": "a"}, {"unit": Boom(), "scoreoutput": "b"}], {"a": 0.5}, "1", "a"),
    # the row's value stands on the left of ==
    ([{"unit": Yes(), "type": "1", "scoreoutput": "a"}], {"a": 0.5}, No(), "a"),
])
def test_unit_walk(torvex, rows, outputData, unit, outcome):
    e = torvex.HealthyScoringSystem.__new__(torvex.HealthyScoringSystem)
    e.unitweightlist = {str(n): row for n, row in enumerate(rows)}
    e.outputData = outputData
    if isinstance(outcome, Exception):
        with pytest.raises(type(outcome)) as excinfo:
            e.getScore(unit=unit, type="1")
        assert excinfo.value.args == outcome.args
    else:
        got = e.getScore(unit=unit, type="1")
        assert got is (None if outcome is None else outputData[outcome])
