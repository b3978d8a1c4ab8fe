"""get_now_data and getInputDate over real HTTP: real requests against the real-time stand-in."""
import math
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
import requests

from torvex_tools.standins.realtime import RealtimeStandin

from netaddr import free_loopback

ADDRESS = free_loopback()
POINT = "QX_D2_20DAS05A:LAV10CE101.PNT"


@pytest.fixture
def service(settings):
    settings._EXA_IP = ADDRESS
    with RealtimeStandin({POINT: 12.5, "B.PNT": -1000.0, "N.PNT": math.nan}, address=ADDRESS) as standin:
        yield standin


class _FixedBody(BaseHTTPRequestHandler):
    """Answers every GET with the server's `body` and `status`."""

    def do_GET(self):
        data = self.server.body.encode()
        self.send_response(self.server.status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


@pytest.fixture
def fixed_body(settings):
    """A service whose answer a test sets: fixed_body(body, status=200)."""
    settings._EXA_IP = ADDRESS
    server = ThreadingHTTPServer((ADDRESS, 9000), _FixedBody)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()

    def answer(body, status=200):
        server.body, server.status = body, status

    yield answer
    server.shutdown()
    server.server_close()
    thread.join()


def test_the_request_as_the_service_receives_it(torvex, service):
    assert torvex.get_now_data(POINT) == 12.5
    request = service.requests[-1]
    assert request.path == "/exawebapi/exanow/getfloatvaluebatch"
    assert request.query == "ItemNames=QX_D2_20DAS05A%3ALAV10CE101.PNT"
    assert request.headers["Content-Type"] == "application/json;charset=utf-8"
    assert request.headers["Host"] == f"{ADDRESS}:9000"


def test_a_list_is_sent_as_one_parameter_per_element(torvex, service):
    with pytest.raises(ValueError):  # two numbers in the answer
        torvex.get_now_data([POINT, "B.PNT"])
    assert service.requests[-1].items == [POINT, "B.PNT"]


@pytest.mark.parametrize("body, expected", [
    ("[12.5]", 12.5),
    (" [ 12.5 ] ", 12.5),
    ("12.5", 12.5),
    ("[[3]]", 3.0),
    ("[-1e3]", -1000.0),
    ("[NaN]", math.nan),
    ("[]", ValueError),
    ("[1.5,2.5]", ValueError),
    ('["12.5"]', ValueError),
    ("<html>error</html>", ValueError),
])
def test_bodies(torvex, fixed_body, body, expected):
    fixed_body(body)
    if expected is ValueError:
        with pytest.raises(ValueError):
            torvex.get_now_data(POINT)
        return
    value = torvex.get_now_data(POINT)
    assert type(value) is float
    assert value == expected or (math.isnan(expected) and math.isnan(value))


def test_an_error_status_with_one_number_is_accepted(torvex, fixed_body):
    fixed_body("[7]", status=500)
    assert torvex.get_now_data(POINT) == 7.0


def test_an_unknown_point_fails_in_float(torvex, service):
    with pytest.raises(ValueError):
        torvex.get_now_data("UNKNOWN.PNT")


def test_an_unreachable_service_raises_the_client_error(torvex, settings):
    settings._EXA_IP = free_loopback()  # nothing listens there
    with pytest.raises(requests.ConnectionError) as excinfo:
        torvex.get_now_data(POINT)
    assert [f.name for f in excinfo.traceback if f.path == "TORVEX.py"] == ["TORVEX.get_now_data"]


def test_a_service_that_never_answers_is_ended_by_the_bound(torvex, service, settings):
    settings._EXA_TIMEOUT = 0.3
    service.set_hang(True)
    started = time.monotonic()
    with pytest.raises(requests.Timeout):
        torvex.get_now_data(POINT)
    assert time.monotonic() - started < 10


def test_get_input_date_over_http(torvex, service):
    e = torvex.HealthyScoringSystem.__new__(torvex.HealthyScoringSystem)
    e.pointconfigs = {"0": {"pointname": POINT}, "1": {"pointname": "B.PNT"}, "2": {"pointname": "N.PNT"}}
    e.inputData = {}
    e.time = 0.0
    e.getInputDate()
    assert list(e.inputData) == [POINT, "B.PNT", "N.PNT"]
    assert e.inputData[POINT] == 12.5 and e.inputData["B.PNT"] == -1000.0 and math.isnan(e.inputData["N.PNT"])
    assert [r.items for r in service.requests] == [[POINT], ["B.PNT"], ["N.PNT"]]
    assert e.time > 0.0

    # A point the service does not know stops the acquisition there and keeps the time stamp.
    stamp = e.time
    service.set_values({POINT: 1.0, "N.PNT": 2.0})
    with pytest.raises(ValueError):
        e.getInputDate()
    assert e.inputData[POINT] == 1.0 and e.inputData["B.PNT"] == -1000.0 and e.time == stamp
