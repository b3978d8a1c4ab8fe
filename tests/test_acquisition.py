"""Input acquisition: getInputDate over a recording get_now_data, and get_now_data over a recording requests."""
import math
import time
import types

import pytest
import requests


def point_engine(torvex, names, input_data=None, stamp=100.0):
    e = torvex.HealthyScoringSystem.__new__(torvex.HealthyScoringSystem)
    e.pointconfigs = {str(i): {"id": i, "pointname": name} for i, name in enumerate(names)}
    e.inputData = {} if input_data is None else input_data
    e.time = stamp
    return e


class Acquisition:
    """Stands in for get_now_data and time; logs every call with what the engine held at that moment."""

    def __init__(self, torvex, engine, answers, fail_at=None, now=5000.5):
        self.engine, self.answers, self.fail_at, self.now = engine, list(answers), fail_at, now
        self.log = []
        self.error = requests.ConnectionError("service unreachable")
        torvex.get_now_data = self.get_now_data
        torvex.time = types.SimpleNamespace(time=self.time)

    def get_now_data(self, *args, **kwargs):
        self.log.append(("get", args, kwargs, dict(self.engine.inputData), self.engine.time))
        if len(self.requested()) == self.fail_at:
            raise self.error
        return self.answers.pop(0)

    def time(self):
        self.log.append(("time",))
        return self.now

    def requested(self):
        return [entry[1][0] for entry in self.log if entry[0] == "get"]


class TestGetInputDate:
    def test_points_in_order_store_after_request_time_last(self, torvex):
        e = point_engine(torvex, ["A:1", "B:2", "C:3"])
        acq = Acquisition(torvex, e, [1.5, 2.5, 3.5])
        assert e.getInputDate() is None
        assert [entry[:3] for entry in acq.log] == [
            ("get", ("A:1",), {}), ("get", ("B:2",), {}), ("get", ("C:3",), {}), ("time",)]
        # Each request sees the values stored before it, never its own, and the old stamp.
        assert [entry[3] for entry in acq.log[:3]] == [{}, {"A:1": 1.5}, {"A:1": 1.5, "B:2": 2.5}]
        assert [entry[4] for entry in acq.log[:3]] == [100.0, 100.0, 100.0]
        assert e.inputData == {"A:1": 1.5, "B:2": 2.5, "C:3": 3.5}
        assert e.time == 5000.5

    @pytest.mark.parametrize("old", [{}, {"P0": -1.0, "P1": -1.0, "P2": -1.0, "P3": -1.0, "P4": -1.0}])
    def test_failure_at_third_of_five_points(self, torvex, old):
        names = ["P0", "P1", "P2", "P3", "P4"]
        e = point_engine(torvex, names, dict(old), stamp=42.0)
        acq = Acquisition(torvex, e, [10.0, 11.0, 12.0, 13.0, 14.0], fail_at=3)
        with pytest.raises(requests.ConnectionError) as excinfo:
            e.getInputDate()
        assert excinfo.value is acq.error
        assert acq.requested() == ["P0", "P1", "P2"]
        assert ("time",) not in acq.log
        expected = dict(old, P0=10.0, P1=11.0)
        assert e.inputData == expected and list(e.inputData) == list(expected)
        assert e.time == 42.0

    def test_duplicate_names_requested_twice_later_answer_kept(self, torvex):
        e = point_engine(torvex, ["A", "B", "A"])
        acq = Acquisition(torvex, e, [1.0, 2.0, 3.0])
        e.getInputDate()
        assert acq.requested() == ["A", "B", "A"]
        assert list(e.inputData.items()) == [("A", 3.0), ("B", 2.0)]

    def test_empty_pointconfigs_sets_time_and_requests_nothing(self, torvex):
        held = {"old": 1.0}
        e = point_engine(torvex, [], held)
        acq = Acquisition(torvex, e, [])
        e.getInputDate()
        assert acq.log == [("time",)]
        assert e.inputData is held and held == {"old": 1.0}
        assert e.time == 5000.5

    def test_second_call_refreshes_values_and_keeps_key_order(self, torvex):
        held = {"zz": 9.0, "C": 0.0}
        e = point_engine(torvex, ["A", "B", "C"], held)
        Acquisition(torvex, e, [1.0, 2.0, 3.0], now=1.0)
        e.getInputDate()
        Acquisition(torvex, e, [4.0, 5.0, 6.0], now=2.0)
        e.getInputDate()
        # The dict is updated in place: existing keys keep their place, nothing is removed.
        assert e.inputData is held
        assert list(held.items()) == [("zz", 9.0), ("C", 6.0), ("A", 4.0), ("B", 5.0)]
        assert e.time == 2.0

    def test_get_now_data_looked_up_at_each_point(self, torvex):
        e = point_engine(torvex, ["A", "B", "C"])
        acq = Acquisition(torvex, e, [1.0])

        def second(name):
            return {"B": 20.0, "C": 30.0}[name]

        def first(name):
            torvex.get_now_data = second
            return acq.get_now_data(name)

        torvex.get_now_data = first
        e.getInputDate()
        assert e.inputData == {"A": 1.0, "B": 20.0, "C": 30.0}

    def test_name_read_again_from_row_after_request(self, torvex):
        e = point_engine(torvex, ["A"])
        row = e.pointconfigs["0"]

        def rename(name):
            row["pointname"] = "renamed"
            return 7.0

        torvex.get_now_data = rename
        e.getInputDate()
        assert e.inputData == {"renamed": 7.0}

    def test_row_without_pointname_is_key_error(self, torvex):
        e = point_engine(torvex, ["A", "B"], stamp=3.0)
        del e.pointconfigs["1"]["pointname"]
        acq = Acquisition(torvex, e, [1.0, 2.0])
        with pytest.raises(KeyError) as excinfo:
            e.getInputDate()
        assert excinfo.value.args == ("pointname",)
        assert e.inputData == {"A": 1.0} and e.time == 3.0
        assert ("time",) not in acq.log

    def test_real_clock_stamps_end_of_acquisition(self, torvex):
        e = point_engine(torvex, ["A"])
        torvex.get_now_data = lambda name: 1.0
        before = time.time()
        e.getInputDate()
        assert type(e.time) is float and before <= e.time <= time.time()


URL_TAIL = ":9000/exawebapi/exanow/getfloatvaluebatch"
HEADERS = {"Content-Type": "application/json;charset=utf-8"}


class FakeRequests:
    """A recording double of the requests package: every get answers the next body."""

    def __init__(self, *bodies, error=None):
        self.bodies, self.error, self.calls = list(bodies), error, []

    def get(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        # Only the body text is offered: status and headers are not to be examined.
        return types.SimpleNamespace(text=self.bodies.pop(0))


@pytest.fixture
def fake_requests(torvex, settings, monkeypatch):
    monkeypatch.delattr(settings, "_EXA_TIMEOUT", raising=False)

    def install(*bodies, error=None):
        torvex.requests = FakeRequests(*bodies, error=error)
        return torvex.requests

    return install


class TestGetNowData:
    def test_request_as_sent(self, torvex, settings, fake_requests):
        fake = fake_requests("[1.0]")
        assert torvex.get_now_data("QX_D2_20DAS05A:LAV10CE101.PNT") == 1.0
        args, kwargs = fake.calls[0]
        assert args == (f"http://{settings._EXA_IP}" + URL_TAIL,)
        assert kwargs == {"headers": HEADERS, "params": {"ItemNames": "QX_D2_20DAS05A:LAV10CE101.PNT"}, "timeout": 30}

    def test_host_read_at_each_call_numbers_in_decimal_text(self, torvex, settings, fake_requests):
        fake = fake_requests("[1]", "[2]", "[3]")
        for host in ("10.1.2.3", "plant-historian", 2130706433):
            settings._EXA_IP = host
            torvex.get_now_data("p")
        assert [c[0] for c in fake.calls] == [
            ("http://10.1.2.3" + URL_TAIL,), ("http://plant-historian" + URL_TAIL,), ("http://2130706433" + URL_TAIL,)]

    def test_timeout_from_settings_read_at_each_call(self, torvex, settings, fake_requests):
        fake = fake_requests("[1]", "[2]")
        bound = 2.5
        settings._EXA_TIMEOUT = bound
        torvex.get_now_data("p")
        del settings._EXA_TIMEOUT
        torvex.get_now_data("p")
        assert fake.calls[0][1]["timeout"] is bound
        assert fake.calls[1][1]["timeout"] == 30

    def test_items_passed_unchanged(self, torvex, fake_requests):
        fake = fake_requests("[1]")
        items = ["A:1", "B:2"]
        torvex.get_now_data(items)
        assert fake.calls[0][1]["params"]["ItemNames"] is items

    @pytest.mark.parametrize("body, value", [
        ("[12.5]", 12.5),
        (" [ 12.5 ] ", 12.5),
        ("12.5", 12.5),
        ("[[3]]", 3.0),
        ("[-1e3]", -1000.0),
        ("[Infinity]", math.inf),
        ("\n[0.0001]\r\n", 0.0001),
    ])
    def test_body_to_value(self, torvex, fake_requests, body, value):
        fake_requests(body)
        got = torvex.get_now_data("p")
        assert type(got) is float and got == value

    def test_nan_body(self, torvex, fake_requests):
        fake_requests("[NaN]")
        got = torvex.get_now_data("p")
        assert type(got) is float and math.isnan(got)

    @pytest.mark.parametrize("body", ["[]", "[1,2]", '["1"]', "<html>Not Found</html>", ""])
    def test_body_not_one_number_is_value_error(self, torvex, fake_requests, body):
        fake_requests(body)
        with pytest.raises(ValueError):
            torvex.get_now_data("p")

    @pytest.mark.parametrize("error", [
        requests.ConnectionError("refused"),
        requests.Timeout("no answer in time"),
        OSError("name look-up failed"),
    ])
    def test_client_errors_unchanged(self, torvex, fake_requests, error):
        fake_requests(error=error)
        with pytest.raises(type(error)) as excinfo:
            torvex.get_now_data("p")
        assert excinfo.value is error
