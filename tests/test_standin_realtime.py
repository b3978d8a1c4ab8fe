"""The real-time web service stand-in, exercised over real HTTP with `requests`."""
import json
import math
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
import requests

from torvex_tools.standins import realtime
from torvex_tools.standins.realtime import RealtimeStandin, load_values

from netaddr import free_loopback

ADDRESS = free_loopback()
URL = f"http://{ADDRESS}:9000/exawebapi/exanow/getfloatvaluebatch"
HEADERS = {"Content-Type": "application/json;charset=utf-8"}
SAMPLE = "QX_D2_20DAS05A:LAV10CE101.PNT"
VALUES = {
    SAMPLE: 12.5,
    "NEG": -1.5,
    "WHOLE": 3.0,
    "SMALL": 1e-05,
    "BIG": 1e16,
    "TENTH": 0.1,
    "NAN": math.nan,
    "INF": math.inf,
    "NINF": -math.inf,
}
PYTHON_DIR = str(Path(realtime.__file__).resolve().parents[2])


@pytest.fixture
def standin():
    with RealtimeStandin(VALUES, address=ADDRESS) as s:
        yield s


def get(items, url=URL, **kwargs):
    params = None if items is None else {"ItemNames": items}
    return requests.get(url, headers=HEADERS, params=params, timeout=5, **kwargs)


@pytest.mark.parametrize("items, status, body", [
    (SAMPLE, 200, "[12.5]"),
    ("NEG", 200, "[-1.5]"),
    ("WHOLE", 200, "[3.0]"),
    ("SMALL", 200, "[1e-05]"),
    ("BIG", 200, "[1e+16]"),
    ("TENTH", 200, "[0.1]"),
    ("NAN", 200, "[NaN]"),
    ("INF", 200, "[Infinity]"),
    ("NINF", 200, "[-Infinity]"),
    (["BIG", "SMALL", "NEG"], 200, "[1e+16,1e-05,-1.5]"),
    (["NEG", "NEG"], 200, "[-1.5,-1.5]"),
    (None, 200, "[]"),
    ("UNKNOWN", 404, "[]"),
    (["NEG", "UNKNOWN"], 404, "[]"),
    ("neg", 404, "[]"),
])
def test_bodies(standin, items, status, body):
    res = get(items)
    assert (res.status_code, res.text) == (status, body)
    assert res.headers["Content-Type"] == "application/json;charset=utf-8"


def test_finite_bodies_are_json_numbers_that_round_trip(standin):
    names = [n for n, v in VALUES.items() if math.isfinite(v)]
    assert json.loads(get(names).text) == [VALUES[n] for n in names]


@pytest.mark.parametrize("path", ["/", "/exawebapi/exanow/getfloatvalue", "/exawebapi/exanow/getfloatvaluebatch/"])
def test_other_paths_are_not_found(standin, path):
    res = get(SAMPLE, url=f"http://{ADDRESS}:9000{path}")
    assert res.status_code == 404
    assert res.text != "[12.5]"
    assert standin.requests[-1].path == path


@pytest.mark.parametrize("items, query, names", [
    (SAMPLE, "ItemNames=QX_D2_20DAS05A%3ALAV10CE101.PNT", [SAMPLE]),
    (["NEG", SAMPLE, "WHOLE"], "ItemNames=NEG&ItemNames=QX_D2_20DAS05A%3ALAV10CE101.PNT&ItemNames=WHOLE",
     ["NEG", SAMPLE, "WHOLE"]),
    ("a b&c", "ItemNames=a+b%26c", ["a b&c"]),
    ("", "ItemNames=", [""]),
])
def test_request_as_received(standin, items, query, names):
    get(items)
    (req,) = standin.requests
    assert req.path == realtime.PATH
    assert (req.query, req.items) == (query, names)
    assert req.headers["content-type"] == "application/json;charset=utf-8"


def test_values_change_between_requests(standin):
    standin.values["NEG"] = -2.0
    assert get("NEG").text == "[-2.0]"
    standin.set_values({"ONLY": 7})
    assert get("ONLY").text == "[7.0]"
    assert get("NEG").status_code == 404


# values files

@pytest.mark.parametrize("name, text, expected", [
    ("with_header.csv", "name,value\nA:1,1.5\nB,-2\n", {"A:1": 1.5, "B": -2.0}),
    ("no_header.csv", "A,1.5\r\n\r\nB , 1e-3\r\n", {"A": 1.5, "B": 0.001}),
    ("special.csv", "Name,Value\nN,nan\nI,-inf\n", {"N": math.nan, "I": -math.inf}),
    ("bom.csv", "\ufeffname,value\nA,1\n", {"A": 1.0}),
    ("plant.json", '{"A:1": 1.5, "B": -2, "N": NaN}', {"A:1": 1.5, "B": -2.0, "N": math.nan}),
    ("sniffed.txt", ' {"A": 4}', {"A": 4.0}),
    ("sniffed.dat", "A,4\n", {"A": 4.0}),
    ("empty.csv", "", {}),
])
def test_load_values(tmp_path, name, text, expected):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    got = load_values(path)
    assert list(got) == list(expected)
    for key, value in expected.items():
        assert got[key] == value or (math.isnan(value) and math.isnan(got[key]))
        assert type(got[key]) is float


@pytest.mark.parametrize("name, text, message", [
    ("bad.csv", "A,abc\n", "not a number"),
    ("three.csv", "A,1,2\n", "expected name,value"),
    ("one.csv", "A\n", "expected name,value"),
    ("late_header.csv", "A,1\nname,value\n", "not a number"),
    ("twice.csv", "A,1\nA,2\n", "given twice"),
    ("list.json", "[1, 2]", "JSON object"),
    ("text.json", '{"A": "1.5"}', "not a number"),
    ("bool.json", '{"A": true}', "not a number"),
])
def test_load_values_rejects(tmp_path, name, text, message):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    with pytest.raises(ValueError, match=message):
        load_values(path)


def test_serves_a_values_file(tmp_path):
    path = tmp_path / "plant.csv"
    path.write_text(f"name,value\n{SAMPLE},12.5\nB,-0.25\n", encoding="utf-8")
    with RealtimeStandin(str(path), address=ADDRESS):
        assert get([SAMPLE, "B"]).text == "[12.5,-0.25]"


# drift

def drifted_bodies(seed, passes=6):
    with RealtimeStandin({"A": 100.0, "B": -5.0, "N": math.nan}, address=ADDRESS, drift=True, seed=seed):
        return [get(["A", "B", "N"]).text for _ in range(passes)]


def test_drift_is_reproducible_from_the_seed():
    first = drifted_bodies(seed=7)
    assert drifted_bodies(seed=7) == first
    assert drifted_bodies(seed=8) != first
    assert len(set(first)) == len(first)


def test_drift_stays_near_the_initial_values():
    for body in drifted_bodies(seed=3, passes=40):
        a, b, n = body.strip("[]").split(",")
        assert 90.0 <= float(a) <= 110.0 and -6.0 <= float(b) <= -4.0
        assert n == "NaN"


def test_without_drift_values_stay():
    with RealtimeStandin({"A": 100.0}, address=ADDRESS):
        assert {get("A").text for _ in range(3)} == {"[100.0]"}


# hang mode and lifecycle

@pytest.mark.parametrize("from_start", [True, False])
def test_hang_accepts_but_never_answers(from_start):
    with RealtimeStandin(VALUES, address=ADDRESS, hang=from_start) as s:
        if not from_start:
            assert get(SAMPLE).text == "[12.5]"
            s.set_hang(True)
        with pytest.raises(requests.exceptions.ReadTimeout):
            requests.get(URL, params={"ItemNames": SAMPLE}, timeout=0.3)
        assert s.requests[-1].items == [SAMPLE]
        s.set_hang(False)
        assert get(SAMPLE).text == "[12.5]"


def test_stop_ends_a_hanging_request():
    s = RealtimeStandin(VALUES, address=ADDRESS, hang=True).start()
    errors = []

    def client():
        try:
            requests.get(URL, params={"ItemNames": SAMPLE}, timeout=30)
        except requests.RequestException as exc:
            errors.append(exc)

    pending = threading.Thread(target=client)
    pending.start()
    received = threading.Event()
    while not s.requests:
        received.wait(0.01)
    stopper = threading.Thread(target=s.stop)
    stopper.start()
    stopper.join(10)
    assert not stopper.is_alive(), "stop() blocked on a hanging request"
    pending.join(10)
    assert not pending.is_alive()
    assert [type(e) for e in errors] == [requests.ConnectionError]


def test_restart_on_the_same_address():
    s = RealtimeStandin(VALUES, address=ADDRESS)
    for _ in range(3):
        with s:
            assert (s.address, s.port) == (ADDRESS, 9000)
            assert get("NEG").text == "[-1.5]"
        with pytest.raises(requests.ConnectionError):
            get("NEG")
    s.stop()  # stopping twice is harmless


def test_default_address_is_loopback():
    assert RealtimeStandin({}).address == "127.0.0.1"
    parser = __import__("argparse").ArgumentParser()
    realtime.add_arguments(parser)
    args = parser.parse_args(["--values", "x.csv"])
    assert (args.address, args.drift, args.seed) == ("127.0.0.1", False, 0)


# command line

@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_command_serves_until_signalled(tmp_path, sig):
    path = tmp_path / "plant.json"
    path.write_text(json.dumps({SAMPLE: 12.5}), encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    proc = subprocess.Popen([sys.executable, "-m", "torvex_tools.standins.realtime", "--values", str(path),
                             "--address", ADDRESS], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)
    try:
        assert proc.stdout.readline().startswith(f"serving 1 points on {URL}")
        assert get(SAMPLE).text == "[12.5]"
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=10)
    finally:
        proc.kill()
    assert proc.returncode == 0
    assert err == ""  # quiet: no request log


def test_command_reports_a_bad_values_file(tmp_path):
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    proc = subprocess.run([sys.executable, "-m", "torvex_tools.standins.realtime", "--values",
                           str(tmp_path / "missing.csv"), "--address", ADDRESS],
                          capture_output=True, text=True, env=env, timeout=30)
    assert proc.returncode == 2
    assert "missing.csv" in proc.stderr


# connections, time bounds and what is kept

def test_one_connection_serves_many_batches(standin):
    with requests.Session() as session:
        bodies = [session.get(URL, headers=HEADERS, params={"ItemNames": names}, timeout=5).text
                  for names in (["NEG", "WHOLE"], [SAMPLE], ["BIG", "SMALL", "NEG"])]
        assert bodies == ["[-1.5,3.0]", "[12.5]", "[1e+16,1e-05,-1.5]"]
        res = session.get(URL, headers=HEADERS, params={"ItemNames": "UNKNOWN"}, timeout=5)
        assert (res.status_code, res.text, res.headers["Content-Length"]) == (404, "[]", "2")
        assert session.get(URL, headers=HEADERS, params={"ItemNames": "NEG"}, timeout=5).text == "[-1.5]"
    assert len(standin.requests) == 5


def test_many_requests_one_connection_over_a_raw_socket(standin):
    with socket.create_connection((ADDRESS, 9000), timeout=5) as sock:
        request = (f"GET {realtime.PATH}?ItemNames=NEG HTTP/1.1\r\nHost: x\r\n\r\n").encode()
        sock.sendall(request * 3)
        received = b""
        while received.count(b"[-1.5]") < 3:
            chunk = sock.recv(4096)
            assert chunk, "the connection was closed after " + received.decode()
            received += chunk
    assert received.count(b"HTTP/1.1 200 ") == 3


TRICKLE_LIMIT = 1.0


@pytest.mark.parametrize("sent", [b"", b"GET / HTTP/1.1\r\n", b"GET " + b"x" * 100])
def test_trickling_and_idle_clients_are_dropped_within_the_request_time(sent):
    with RealtimeStandin(VALUES, address=ADDRESS, request_timeout=TRICKLE_LIMIT) as s:
        with socket.create_connection((ADDRESS, 9000), timeout=5) as sock:
            began = time.monotonic()
            closed = False
            for i in range(60):  # one byte every 0.2 s, for at most 12 s
                try:
                    if i < len(sent):
                        sock.sendall(sent[i:i + 1])
                    sock.settimeout(0.2)
                    data = sock.recv(4096)
                except socket.timeout:
                    continue
                except OSError:
                    data = b""
                if data == b"" or data.startswith(b"HTTP/1.1 408"):
                    closed = True
                    break
            assert closed and time.monotonic() - began < TRICKLE_LIMIT + 5
            assert get("NEG").text == "[-1.5]"  # others are served meanwhile
        assert [r.items for r in s.requests] == [["NEG"]]


def test_only_recent_requests_are_kept():
    with RealtimeStandin(VALUES, address=ADDRESS, record=3) as s, requests.Session() as session:
        for name in ("NEG", "WHOLE", "BIG", "SMALL", "TENTH"):
            session.get(URL, params={"ItemNames": name}, timeout=5)
        assert [r.items for r in s.requests] == [["BIG"], ["SMALL"], ["TENTH"]]
    with RealtimeStandin(VALUES, address=ADDRESS, record=0) as s:
        assert get("NEG").text == "[-1.5]"
        assert list(s.requests) == []


@pytest.mark.parametrize("kwargs", [{"record": -1}, {"request_timeout": 0}, {"request_timeout": float("inf")}])
def test_bad_limits_are_refused(kwargs):
    with pytest.raises(ValueError):
        RealtimeStandin(VALUES, address=ADDRESS, **kwargs)


def test_stop_closes_kept_alive_connections():
    s = RealtimeStandin(VALUES, address=ADDRESS).start()
    try:
        with socket.create_connection((ADDRESS, 9000), timeout=5) as idle, \
                socket.create_connection((ADDRESS, 9000), timeout=5) as busy:
            request = f"GET {realtime.PATH}?ItemNames=NEG HTTP/1.1\r\nHost: x\r\n\r\n".encode()
            for sock in (idle, busy):
                sock.sendall(request)
                assert b"[-1.5]" in sock.recv(4096)
            busy.sendall(request[:10])  # a request begun and not finished
            s.stop()
            for sock in (idle, busy):
                try:
                    sock.sendall(request)
                    assert sock.recv(4096) == b"", "a connection was still answered after stop()"
                except (ConnectionResetError, BrokenPipeError):
                    pass
    finally:
        s.stop()
