"""The pooled acquisition answers the engine's get_now_data calls as one request per row would.

A recording client stands for the real-time service: each answer's value
tells which request of that name it was, so a value taken from the wrong
request shows. The real engine's getInputDate runs once with the plain call
(one request per row) and once with the prefetched values, and the two
inputData dicts must be equal, key order included.
"""
import zlib

import pytest

from torvex_tools.runner import pooled
from torvex_tools.runner.seam import bound_globals


class Named(str):
    """A point name that is a str subclass."""


def number(name):
    return zlib.crc32(f"{type(name).__name__}:{name!r}".encode()) % 100


class Recording:
    """A client whose value for a name is 100 * (the name's requests so far) + the name's number."""

    def __init__(self, refused=()):
        self.requests = []
        self._asked = {}
        self._refused = refused

    def value(self, name):
        key = (type(name), repr(name))
        self._asked[key] = self._asked.get(key, 0) + 1
        return 100 * self._asked[key] + number(name)

    def text(self, names):
        self.requests.append(list(names))
        if any(name in self._refused for name in names if isinstance(name, str)):
            raise ConnectionRefusedError(f"refused: {names[0]!r}")
        return "[" + ",".join(str(self.value(name)) for name in names) + "]"


def acquire(torvex, plan, get_now_data):
    """(inputData, the exception or None) of the real engine's getInputDate over rows naming `plan`."""
    engine = torvex.HealthyScoringSystem.__new__(torvex.HealthyScoringSystem)
    engine.pointconfigs = {str(k): {"pointname": name} for k, name in enumerate(plan)}
    engine.inputData = {}
    with bound_globals(torvex, get_now_data=get_now_data):
        try:
            engine.getInputDate()
        except Exception as exc:  # compared with the plain pass's
            return engine.inputData, exc
    return engine.inputData, None


def prefetched(plan, client, batch):
    timer = pooled._Timer({}, "acquire")
    return pooled._Prefetch(plan, client=client, batch=batch, workers=1, where={}, timer=timer)


@pytest.mark.parametrize("plan, batch, refused", [
    (["A", "B", "A", "C", "A"], 2, ()),                       # a name planned again, in the same and a later batch
    (["A", "B", "C", "D", "E", "F", "G"], 3, ()),
    (["A", None, 7, "B", True, 1, 7.0, "C"], 2, ()),          # names a dict would take for one another
    (["A", Named("A"), "B", Named("B"), "A"], 2, ()),         # a str subclass beside the plain str
    (["A", "B", "C", "D", "E"], 2, ("C",)),                   # a refused batch stops the engine at its row
    (["A", "B", "C", "A", "D"], 2, ("D",)),                   # ... with a name of it answered by an earlier one
    (["A", None, "B", "C"], 1, ("B",)),
])
def test_the_engine_reads_what_one_request_per_row_gives(torvex, plan, batch, refused):
    plain = Recording(refused)
    expected, plain_error = acquire(torvex, plan, lambda items: pooled._one_value(plain.text([items])))
    got, error = acquire(torvex, plan, prefetched(plan, Recording(refused), batch).get)
    assert list(got.items()) == list(expected.items())
    assert type(error) is type(plain_error) and str(error) == str(plain_error)


def test_a_name_outside_the_plan_is_fetched_alone_and_the_planned_rows_keep_their_values(torvex):
    client = Recording()
    plan = ["A", "B", "C"]
    prefetch = prefetched(plan, client, 2)
    assert prefetch.get("Z") == 100 + number("Z")
    assert [prefetch.get(name) for name in plan] == [100 + number(name) for name in plan]
    assert sorted(map(tuple, client.requests)) == [("A", "B"), ("C",), ("Z",)]
