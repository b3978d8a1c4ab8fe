"""The stand-ins under floods, through real sockets: logins served, guesses slowed, memory bounded, connections capped."""
import contextlib
import logging
import pathlib
import selectors
import socket
import sqlite3
import sys
import threading
import time

import pymssql
import pytest
import requests

if str(pathlib.Path(__file__).parent) not in sys.path:  # --import-mode=importlib leaves tests/ off the path
    sys.path.insert(0, str(pathlib.Path(__file__).parent))
from netaddr import free_loopback  # noqa: E402
from torvex_tools.standins import admission, sqlserver, tds  # noqa: E402
from torvex_tools.standins.realtime import RealtimeStandin  # noqa: E402
from torvex_tools.standins.sqlrewrite import MAX_TOKENS  # noqa: E402
from torvex_tools.standins.sqlserver import SqlServerStandin  # noqa: E402

PASSWORD = "Flood-9'gate"


@pytest.fixture
def db_path(tmp_path):
    path = tmp_path / "plant.sqlite"
    with contextlib.closing(sqlite3.connect(path)) as db:
        db.execute("CREATE TABLE t (indice INTEGER, name TEXT)")
        db.executemany("INSERT INTO t VALUES (?, ?)", [(i, f"point {i:04d}" * 4) for i in range(2000)])
        db.commit()
    return path


def connect(server, password=PASSWORD, **options):
    return pymssql.connect(host=server.address, port=server.port, user="sa", password=password, database="TORVEX",
                           login_timeout=5, timeout=10, **options)


def count_rows(conn):
    cursor = conn.cursor()
    cursor.execute("SELECT COUNT(*) FROM t")
    return cursor.fetchall()[0][0]


class Flood:
    """`count` connections from `source` that send `opening` and then nothing, reconnecting when closed."""

    def __init__(self, target, source, count, opening=b""):
        self.target, self.source, self.count, self.opening = target, source, count, opening
        self.connects = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        with selectors.DefaultSelector() as selector:
            while not self._stop.is_set():
                while len(selector.get_map()) < self.count:
                    sock = socket.socket()
                    sock.bind((self.source, 0))
                    sock.connect(self.target)
                    sock.sendall(self.opening)
                    selector.register(sock, selectors.EVENT_READ)
                    self.connects += 1
                for key, _ in selector.select(0.02):
                    with contextlib.suppress(OSError):
                        if key.fileobj.recv(4096):
                            continue
                    selector.unregister(key.fileobj)
                    key.fileobj.close()
            for key in list(selector.get_map().values()):
                key.fileobj.close()

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


OPENINGS = {"silent": b"", "half-sent prelogin": tds.PRELOGIN_REQUEST[:20],
            "prelogin then silent": tds.PRELOGIN_REQUEST}


@pytest.mark.parametrize("sources", [1, 3], ids=["from one address", "from three"])
@pytest.mark.parametrize("opening", OPENINGS)
def test_logins_are_served_through_a_flood_of_connections_that_never_log_in(db_path, opening, sources):
    with SqlServerStandin(db_path, PASSWORD, max_pending=8, max_pending_per_address=4) as server, \
            contextlib.closing(connect(server)) as before, contextlib.ExitStack() as floods:
        target = (server.address, server.port)
        flood = [floods.enter_context(Flood(target, free_loopback(), 30, OPENINGS[opening])) for _ in range(sources)]
        while sum(f.connects for f in flood) < 60:  # the flood is being dropped, and comes back
            time.sleep(0.01)
        assert server.logged_in == 1
        for _ in range(5):
            began = time.monotonic()
            with contextlib.closing(connect(server)) as conn:
                assert count_rows(conn) == 2000
            assert time.monotonic() - began < 1.0
        assert count_rows(before) == 2000  # the logged-in session is left alone


def test_the_session_cap_counts_only_logged_in_sessions(db_path):
    with SqlServerStandin(db_path, PASSWORD, max_sessions=2, max_pending=4) as server, \
            Flood((server.address, server.port), free_loopback(), 4):
        first, second = connect(server), connect(server)
        try:
            with pytest.raises(pymssql.OperationalError) as caught:
                connect(server)
            assert caught.value.args[0][0] == 17809
            assert server.logged_in == 2
        finally:
            first.close()
            second.close()


def probe_login(target, source, password):
    """A login from `source` over a raw socket; seconds until the server answered it."""
    with socket.socket() as sock:
        sock.bind((source, 0))
        sock.settimeout(10)
        sock.connect(target)
        began = time.monotonic()
        reader = tds.PacketReader(sock)
        sock.sendall(tds.PRELOGIN_REQUEST)
        reader.read_message({tds.REPLY})
        sock.sendall(tds.login7_request("sa", password, "TORVEX"))
        reader.read_message({tds.REPLY})
        return time.monotonic() - began


def test_guessing_is_slowed_for_its_address_alone_and_logged_once(db_path, caplog):
    caplog.set_level(logging.INFO, logger=sqlserver.__name__)
    guesser = free_loopback()
    with SqlServerStandin(db_path, PASSWORD, max_login_delay=0.5) as server:
        target = (server.address, server.port)
        free = admission.LoginThrottle().free
        quick = [probe_login(target, guesser, f"guess {i}") for i in range(free)]
        assert max(quick) < 0.2
        slowed = []

        def guess():
            slowed.extend(probe_login(target, guesser, "guess again") for _ in range(3))

        thread = threading.Thread(target=guess)
        thread.start()
        while not slowed:  # meanwhile another address logs in at full speed
            began = time.monotonic()
            with contextlib.closing(connect(server)) as conn:
                assert count_rows(conn) == 2000
            assert time.monotonic() - began < 0.2
        thread.join()
        assert slowed[0] >= 0.2 and all(s >= 0.45 for s in slowed[1:])  # growing, up to the longest delay
        # The right password from the guessing address waits its turn too: a fast answer would tell it apart.
        assert probe_login(target, guesser, PASSWORD) >= 0.45
    messages = [r.getMessage() for r in caplog.records]
    assert sum(f"client {guesser}: {free} failed logins" in m for m in messages) == 1
    assert sum(f"from {guesser}:" in m and "refused" in m for m in messages) == free
    assert not any(PASSWORD in m or "guess" in m for m in messages)


def nested_replace(levels):
    text = "'x'"
    for _ in range(levels):
        text = f"REPLACE({text}, 'x', 'xxxxxxxxxx')"
    return text


BOUNDS = {
    "request": ({"max_request_bytes": 64 * 1024}, "SELECT 1 -- " + "x" * 40000, 8623),
    "tokens": ({}, "SELECT " + ",".join(["1"] * (MAX_TOKENS // 2 + 1)), 8623),
    "value": ({"max_value_bytes": 2**20}, "SELECT " + nested_replace(7), 7119),
    "stored value": ({"max_value_bytes": 2**20}, f"UPDATE t SET name = {nested_replace(7)} WHERE indice = 0", 7119),
    "reply": ({"max_result_bytes": 64 * 1024}, "SELECT * FROM t", 701),
    "reply of a batch": ({"max_result_bytes": 256 * 1024}, "SELECT * FROM t; " * 4, 701),
}


@pytest.mark.parametrize("bound", BOUNDS)
def test_a_request_past_a_memory_bound_is_refused_and_the_session_goes_on(db_path, bound):
    options, sql, number = BOUNDS[bound]
    with SqlServerStandin(db_path, PASSWORD, **options) as server, contextlib.closing(connect(server)) as conn:
        cursor = conn.cursor()
        with pytest.raises(pymssql.DatabaseError) as caught:
            cursor.execute(sql)
            cursor.fetchall()
            while cursor.nextset():
                cursor.fetchall()
        assert caught.value.args[0] == number
        assert count_rows(conn) == 2000
        cursor.execute("SELECT name FROM t WHERE indice = 0")
        assert cursor.fetchall() == [("point 0000" * 4,)]


def test_values_and_replies_within_the_bounds_are_served(db_path):
    with SqlServerStandin(db_path, PASSWORD, max_value_bytes=2**20, max_result_bytes=2**20) as server, \
            contextlib.closing(connect(server)) as conn:
        cursor = conn.cursor()
        cursor.execute("SELECT " + nested_replace(5))  # 100,000 characters
        assert len(cursor.fetchall()[0][0]) == 10**5
        cursor.execute("SELECT * FROM t")
        assert len(cursor.fetchall()) == 2000


# --- the real-time stand-in --------------------------------------------------------

def closed_by_server(sock):
    sock.settimeout(5)
    try:
        return sock.recv(4096) == b""
    except ConnectionResetError:
        return True


def test_the_realtime_connection_cap_drops_unused_connections_then_refuses_and_keeps_its_clients():
    address = free_loopback()
    url = f"http://{address}:9000/exawebapi/exanow/getfloatvaluebatch"

    def get(session=requests):
        return session.get(url, params={"ItemNames": "A"}, timeout=5)

    with RealtimeStandin({"A": 1.5}, address=address, max_connections=3) as standin, \
            contextlib.ExitStack() as stack:
        kept = [stack.enter_context(requests.Session()) for _ in range(3)]
        assert get(kept[0]).text == "[1.5]"
        idle = [stack.enter_context(socket.create_connection((address, 9000), timeout=5)) for _ in range(2)]
        time.sleep(0.1)
        assert get().text == "[1.5]"  # a new client takes the place of the oldest idle connection
        assert closed_by_server(idle[0])
        for session in kept[1:]:  # now every place holds a client that has sent requests
            assert get(session).text == "[1.5]"
        began = time.monotonic()
        try:
            status = get().status_code
        except requests.ConnectionError:
            status = None  # closed before the answer was read
        assert status in (503, None) and time.monotonic() - began < 1.0
        assert [get(session).text for session in kept] == ["[1.5]"] * 3
        assert len(standin.requests) == 7


def test_the_throttle_doubles_the_wait_up_to_its_longest_and_forgets_a_quiet_address():
    now = [0.0]
    throttle = admission.LoginThrottle(free=2, first=0.25, longest=1.0, quiet=60, addresses=2, clock=lambda: now[0])
    waits = []
    for _ in range(6):
        waits.append(throttle.reserve("a"))
        now[0] += waits[-1]
        throttle.failed("a")
    assert waits == [0, 0, 0.25, 0.5, 1.0, 1.0]
    assert throttle.reserve("b") == 0  # another address is never slowed
    assert throttle.reserve("a", deadline=now[0] + 0.5) is None  # its turn would come too late
    now[0] += 61
    assert throttle.reserve("a") == 0 and throttle.failures("a") == 0
    for address in ("x", "y", "z"):  # at most two remembered: the least recent goes
        throttle.failed(address)
    assert [throttle.failures(a) for a in ("x", "y", "z")] == [0, 1, 1]


def test_the_pending_budget_drops_the_least_advanced_of_the_fullest_address():
    budget = admission.PendingLogins(total=4, per_address=3)

    class connection:
        def __init__(self, address, messages, last):
            self.address, self.progress = address, (messages, last)

    real = connection("10.0.0.1", 1, 5.0)
    flood = [connection("10.0.0.9", 0, 1.0), connection("10.0.0.9", 1, 0.5), connection("10.0.0.9", 0, 2.0)]
    assert [budget.admit(c) for c in (real, *flood)] == [(None, None)] * 4
    assert budget.admit(connection("10.0.0.9", 0, 9.0)) == (flood[0], "address")  # fewest messages, oldest
    assert budget.admit(connection("10.0.0.2", 0, 9.0)) == (flood[2], "total")  # not the real client
    assert len(budget) == 4 and budget.remove(real) and not budget.remove(real)
