"""The pooled acquisition's HTTP client against requests: the same bytes on the wire, the same answers, the
same errors, and through the real command the same diagnoses.

A recording socket server keeps the raw bytes of every request with the connection it came on and answers
from a canned response, so that odd answers (compressed, chunked, endless, redirecting) can be served.
"""
import contextlib
import gzip
import os
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
import requests
from hypothesis import given, settings as hypothesis_settings, strategies as st

import torvex_tools

sys.path.insert(0, str(Path(__file__).parent))  # the suites' own helpers import by name from this directory
from netaddr import free_loopback  # noqa: E402
from torvex_tools.demo import plant as demo_plant  # noqa: E402
from torvex_tools.runner.diagnose import diagnose  # noqa: E402
from torvex_tools.runner.http import DirectClient, SessionClient, item_query, open_client  # noqa: E402
from torvex_tools.standins.realtime import RealtimeStandin  # noqa: E402
from torvex_tools.standins.sqlserver import SqlServerStandin  # noqa: E402

PATH = "/exawebapi/exanow/getfloatvaluebatch"
HEADERS = {"Content-Type": "application/json;charset=utf-8"}
PYTHON_DIR = str(Path(torvex_tools.__file__).resolve().parents[1])


def answer(body=b"[1.5]", status="200 OK", headers=(("Content-Type", "application/json;charset=utf-8"),),
           length=True):
    head = [f"HTTP/1.1 {status}", *(f"{k}: {v}" for k, v in headers)]
    if length:
        head.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body


class RecordingServer:
    """Records (connection number, raw request) and answers each request with `respond(raw)` (bytes, or a
    callable that writes to the socket itself); closes the connection after an answer when `close` is set."""

    def __init__(self, address, port=9000, respond=lambda raw: answer(), close=False):
        self.requests = []
        self.respond, self.close = respond, close
        self._server = socket.create_server((address, port))
        self.address, self.port = address, self._server.getsockname()[1]
        self.url = f"http://{address}:{self.port}{PATH}"
        self._connections = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        number = 0
        while True:
            try:
                conn, _ = self._server.accept()
            except OSError:
                return
            number += 1
            self._connections.append(conn)
            threading.Thread(target=self._serve, args=(conn, number), daemon=True).start()

    def _serve(self, conn, number):
        data = b""
        with contextlib.suppress(OSError), conn:
            while True:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                raw, data = data.split(b"\r\n\r\n", 1)
                raw += b"\r\n\r\n"
                self.requests.append((number, raw))
                reply = self.respond(raw)
                if callable(reply):
                    reply(conn)
                else:
                    conn.sendall(reply)
                if self.close:
                    return

    def stop(self):
        self._server.close()
        for conn in self._connections:
            with contextlib.suppress(OSError):
                conn.shutdown(socket.SHUT_RDWR)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


@pytest.fixture
def server():
    with RecordingServer("127.0.0.1", 0) as recording:
        yield recording


@pytest.fixture
def plain_environment(monkeypatch, tmp_path):
    """No proxy and no netrc from the machine's environment."""
    for name in ("HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NETRC", str(tmp_path / "no-netrc"))
    monkeypatch.setenv("HOME", str(tmp_path))


@pytest.fixture(params=["blocking", "one thread"])
def fetch(request):
    """The client's answer for `names`: read on its blocking socket (a request alone), or by the driver that
    runs many requests from one thread (the pooled pass's workers)."""
    def fetch(client, names):
        if request.param == "blocking":
            return client.text(names)
        outcomes, jobs = [], iter([(0, names)])
        client.serve(lambda: next(jobs, None), lambda index, names, outcome: outcomes.append(outcome), 2)
        (outcome,) = outcomes
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome
    return fetch


def plain_get(url, names, timeout=5):
    return requests.get(url, headers=HEADERS, params={"ItemNames": names[0] if len(names) == 1 else names},
                        timeout=timeout)


# --- on the wire -------------------------------------------------------------------------------------------

@pytest.mark.parametrize("names", [
    ["QX_D2_20DAS05A:LAV10CE101.PNT"], ["a b&c=d%e+f~g/h?i#j;k,l'm\"n<o>"], ["ü€ 漢字\t"], [""],
    ["A:1.PNT", "b c", "d&e"], [7], [2.5], [None], [b"B:2.PNT"],
], ids=["colon", "reserved", "unicode", "empty", "batch", "int", "float", "none", "bytes"])
@pytest.mark.parametrize("host", ["127.0.0.1", "LocalHost"])
def test_a_request_is_byte_for_byte_the_plain_one(server, plain_environment, fetch, names, host):
    url = server.url.replace("127.0.0.1", host)
    plain = plain_get(url, names).text
    client = open_client(url, 5, workers=1)
    try:
        assert isinstance(client, DirectClient)
        assert fetch(client, names) == plain == "[1.5]"
    finally:
        client.close()
    (_, by_requests), (_, direct) = server.requests
    assert direct == by_requests


@hypothesis_settings(max_examples=300, deadline=None)
@given(st.lists(st.text(st.characters(exclude_categories=["Cs"])), min_size=1, max_size=4))
def test_a_query_is_the_one_requests_prepares(names):
    prepared = requests.PreparedRequest()
    prepared.prepare_url(f"http://127.0.0.1:9000{PATH}", {"ItemNames": names[0] if len(names) == 1 else names})
    assert f"{PATH}?{item_query(names)}" == prepared.path_url


def test_requests_share_kept_alive_connections_one_per_request_in_flight(server, plain_environment):
    client = open_client(server.url, 5, workers=2)
    for name in ("A", "B", "C"):
        assert client.text([name]) == "[1.5]"
    outcomes, jobs = [], iter(enumerate([["D"], ["E"], ["F"], ["G"], ["H"]]))
    client.serve(lambda: next(jobs, None), lambda index, names, outcome: outcomes.append((index, outcome)), 2)
    client.close()
    numbers = [number for number, _ in server.requests]
    assert numbers[:3] == [1, 1, 1] and set(numbers[3:]) == {2, 3}
    assert sorted(outcomes) == [(index, "[1.5]") for index in range(5)]


def test_a_connection_the_service_closed_is_replaced_before_the_next_request(plain_environment, fetch):
    with RecordingServer("127.0.0.1", 0, close=True) as server:
        client = open_client(server.url, 5, workers=1)
        for _ in range(3):
            assert fetch(client, ["A"]) == "[1.5]"
            time.sleep(0.05)  # the service's close arrives while the connection is idle
        client.close()
    assert [number for number, _ in server.requests] == [1, 2, 3]


# --- answers -------------------------------------------------------------------------------------------------

def _chunked(raw):
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"3\r\n[2.\r\n2\r\n5]\r\n0\r\n\r\n")


ANSWERS = {
    "gzip": lambda raw: answer(gzip.compress(b"[3.25]"), headers=(("Content-Encoding", "gzip"),
                                                                   ("Content-Type", "application/json"))),
    "chunked": _chunked,
    "latin-1 text": lambda raw: answer("[1.5] ü".encode("latin-1"), headers=(("Content-Type", "text/plain"),)),
    "no content type": lambda raw: answer("[1.5] ü".encode("utf-8"), headers=()),
    "unknown charset": lambda raw: answer(b"[1.5]", headers=(("Content-Type", "text/plain; charset=nonesuch"),)),
    "not found": lambda raw: answer(b"[]", status="404 Not Found"),
    "empty": lambda raw: answer(b""),
    "bare line feeds": lambda raw: answer(b"[2.5]").replace(b"\r\n", b"\n"),
    "interim answer": lambda raw: b"HTTP/1.1 100 Continue\r\n\r\n" + answer(b"[6.5]"),
    "in pieces": lambda raw: lambda conn: [conn.sendall(piece) or time.sleep(0.02)
                                           for piece in (answer(b"[7.25]")[:20], answer(b"[7.25]")[20:-3],
                                                         answer(b"[7.25]")[-3:])],
    "redirect": lambda raw: (answer(b"[4.5]") if b"GET /moved" in raw else
                             answer(b"", status="302 Found", headers=(("Location", "/moved"),))),
}


@pytest.mark.parametrize("kind", ANSWERS)
def test_an_answer_reads_as_requests_reads_it(plain_environment, fetch, kind):
    with RecordingServer("127.0.0.1", 0, respond=ANSWERS[kind]) as server:
        plain = plain_get(server.url, ["A"]).text
        client = open_client(server.url, 5, workers=1)
        try:
            assert [fetch(client, ["A"]), fetch(client, ["A"])] == [plain, plain]
        finally:
            client.close()


def _endless(raw):
    def write(conn):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n")
        with contextlib.suppress(OSError):
            for _ in range(4096):
                conn.sendall(b"1" * 65536)
    return write


def test_an_endless_answer_is_refused_once_it_passes_its_bound(plain_environment, fetch):
    with RecordingServer("127.0.0.1", 0, respond=_endless) as server:
        client = open_client(server.url, 5, workers=1)
        with pytest.raises(ValueError, match="longer than 1048576 bytes"):
            fetch(client, ["A"])
        client.close()


# --- the environment ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("environment, timeout, kind", [
    ({}, 5, DirectClient),
    ({}, (1, 5), DirectClient),
    ({"HTTP_PROXY": "http://127.0.0.1:1"}, 5, SessionClient),
    ({"HTTP_PROXY": "http://127.0.0.1:1", "NO_PROXY": "127.0.0.1"}, 5, DirectClient),
    ({"netrc": True}, 5, SessionClient),
    ({}, 0, SessionClient),
    ({}, "30", SessionClient),
], ids=["direct", "two-time-outs", "proxy", "no-proxy", "netrc", "zero-time-out", "text-time-out"])
def test_what_requests_would_do_differently_goes_through_requests(server, plain_environment, monkeypatch, tmp_path,
                                                                  environment, timeout, kind):
    for name, value in environment.items():
        if name == "netrc":
            netrc = tmp_path / "netrc"
            netrc.write_text("machine 127.0.0.1 login plant password secret\n")
            netrc.chmod(0o600)
            monkeypatch.setenv("NETRC", str(netrc))
        else:
            monkeypatch.setenv(name, value)
    client = open_client(server.url, timeout, workers=1)
    try:
        assert type(client) is kind
        if kind is DirectClient:
            assert client.text(["A"]) == "[1.5]"
    finally:
        client.close()


# --- failures ----------------------------------------------------------------------------------------------

def _chain(exc):
    kinds = []
    while exc is not None:
        kinds.append(type(exc))
        exc = exc.__cause__ or exc.__context__
    return kinds


@contextlib.contextmanager
def failing(kind):
    """(URL, time-out) of a service that fails in the way `kind` names."""
    if kind == "refused":
        address = free_loopback()
        yield f"http://{address}:9000{PATH}", 5
    elif kind == "unknown host":
        yield f"http://plant-historian.invalid:9000{PATH}", 5
    elif kind == "timed out":
        with RecordingServer("127.0.0.1", 0, respond=lambda raw: lambda conn: time.sleep(2)) as server:
            yield server.url, 0.3
    elif kind == "dropped":
        with RecordingServer("127.0.0.1", 0, respond=lambda raw: b"", close=True) as server:
            yield server.url, 5
    elif kind == "cut short":
        with RecordingServer("127.0.0.1", 0, respond=lambda raw: answer(b"[1.5]")[:-2], close=True) as server:
            yield server.url, 5


@pytest.mark.parametrize("kind", ["refused", "unknown host", "timed out", "dropped", "cut short"])
def test_a_failed_request_raises_what_requests_raises_and_is_diagnosed_alike(plain_environment, settings, fetch,
                                                                             kind):
    with failing(kind) as (url, timeout):
        with pytest.raises(Exception) as by_requests:
            plain_get(url, ["A:1.PNT"], timeout)
        client = open_client(url, timeout, workers=1)
        with pytest.raises(Exception) as directly:
            fetch(client, ["A:1.PNT"])
        client.close()
    plain, direct = by_requests.value, directly.value
    assert _chain(direct) == _chain(plain)
    assert diagnose(direct, settings) == diagnose(plain, settings)


# --- through the real command ------------------------------------------------------------------------------

SETTINGS = """import os

_EXA_IP = {exa_ip!r}
_EXA_TIMEOUT = 0.5
_DB_HOST = "127.0.0.1"
_PORT = {port!r}
_DB_PWD = os.environ["TORVEX_DB_PASSWORD"]
"""


@contextlib.contextmanager
def service(kind, address, values):
    """The real-time service at `address`:9000 failing in the way `kind` names (None: nothing there)."""
    if kind == "timed out":
        with RealtimeStandin(values, address=address, hang=True):
            yield
    elif kind == "not a number":
        with RealtimeStandin({}, address=address):
            yield
    elif kind == "dropped":
        with RecordingServer(address, respond=lambda raw: b"", close=True):
            yield
    else:
        yield


@pytest.mark.parametrize("kind", ["refused", "timed out", "not a number", "dropped", "unknown host"])
def test_the_command_diagnoses_a_pooled_acquisition_as_a_plain_one(tmp_path, kind):
    password = "pw-" + os.urandom(8).hex()
    db = tmp_path / "plant.sqlite"
    values = demo_plant.build(db)
    address = "plant-historian.invalid" if kind == "unknown host" else free_loopback()
    env = {k: v for k, v in os.environ.items() if k not in ("HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy")}
    env.update(TORVEX_DB_PASSWORD=password, NO_COLOR="1",
               PYTHONPATH=os.pathsep.join(p for p in (PYTHON_DIR, env.get("PYTHONPATH")) if p))
    lines = {}
    with SqlServerStandin(db, password, address="127.0.0.1", port=0) as sql, service(kind, address, values):
        (tmp_path / "config.py").write_text(SETTINGS.format(exa_ip=address, port=sql.port))
        for words in ((), ("--pooled",)):
            done = subprocess.run([sys.executable, "-m", "torvex_tools.cli", "run", "--config-dir", str(tmp_path),
                                   *words], env=env, text=True, capture_output=True, timeout=60)
            assert done.returncode == (1 if kind == "not a number" else 4), done.stderr
            lines[words] = done.stderr.strip().splitlines()[-1]
    point = demo_plant.point_name("1", "BLR", "HAD10CP101")
    plain, pooled = lines[()], lines[("--pooled",)]
    assert point in plain
    assert pooled.startswith(plain.rstrip(")").split(" (step")[0])
