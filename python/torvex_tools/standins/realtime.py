"""Stand-in for the real-time database's web service.

Answers `GET /exawebapi/exanow/getfloatvaluebatch?ItemNames=...` with a
bracketed list of the current values of the named points, in request order,
e.g. `[12.5,-1.5,NaN]`. An unknown point gets HTTP 404 with the body `[]`,
every other path a plain 404. Connections are kept alive (HTTP/1.1, every
answer with a Content-Length), so a client may send request after request;
stop() closes the connections it still holds.

Each request must arrive whole within `request_timeout` seconds of the
previous answer (or of the connection), however slowly its bytes trickle in;
a connection that idles or dawdles longer is closed. At most
`max_connections` are open at once. One more takes the place of the oldest
connection that has not sent a request yet, if there is one; else it is
answered 503 and closed at once, without a thread of its own. Connections
that have sent requests (kept-alive clients) keep being served. The last
`record` requests are kept in `requests` for tests to inspect.

Usable from tests (`with RealtimeStandin({...}, address="127.0.0.2") as s:`)
and as `torvex standin realtime --values FILE`.
"""
import collections
import contextlib
import csv
import io
import json
import math
import os
import random
import socket
import sys
import threading
import time
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from . import serve_until_signalled

PORT = 9000
PATH = "/exawebapi/exanow/getfloatvaluebatch"
CONTENT_TYPE = "application/json;charset=utf-8"

# Drift: each answered point takes a uniform step of at most DRIFT_STEP times
# its scale (|initial value|, at least 1) and stays within DRIFT_SPAN times the
# scale of its initial value.
DRIFT_STEP = 0.01
DRIFT_SPAN = 0.1

_BUSY_BODY = b"too many connections\n"
_BUSY = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
         b"Connection: close\r\n\r\n%s" % (len(_BUSY_BODY), _BUSY_BODY))


@dataclass
class Request:
    """One GET request as the stand-in received it."""
    path: str
    query: str          # raw query string, still percent-encoded
    items: list         # the ItemNames values, decoded, in order
    headers: object     # http.client.HTTPMessage (case-insensitive look-up)


def format_value(value):
    """The JSON number text of a value; NaN and the infinities as JavaScript writes them."""
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "Infinity" if value > 0 else "-Infinity"
    return repr(value)


def _number(name, value, where, text=True):
    """float(value); booleans, and number texts unless `text`, are refused."""
    if isinstance(value, bool) or (not text and isinstance(value, str)):
        raise ValueError(f"{where}: value of {name!r} is not a number: {value!r}")
    try:
        return float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{where}: value of {name!r} is not a number: {value!r}") from None


def _parse_json(text, where):
    data = json.loads(text)
    if not isinstance(data, dict):
        raise ValueError(f"{where}: expected a JSON object of point name to number")
    return {name: _number(name, value, where, text=False) for name, value in data.items()}


def _parse_csv(text, where):
    values = {}
    for lineno, row in enumerate(csv.reader(io.StringIO(text)), 1):
        row = [field.strip() for field in row]
        if not any(row):
            continue
        if not values and lineno == 1 and [f.lower() for f in row] == ["name", "value"]:
            continue
        if len(row) != 2:
            raise ValueError(f"{where}:{lineno}: expected name,value, got {len(row)} fields")
        name, value = row
        if name in values:
            raise ValueError(f"{where}:{lineno}: point {name!r} given twice")
        values[name] = _number(name, value, f"{where}:{lineno}")
    return values


def load_values(path):
    """Read a values file: JSON object (by .json or a leading '{') or CSV name,value rows."""
    path = os.fspath(path)
    with open(path, encoding="utf-8-sig") as f:
        text = f.read()
    ext = os.path.splitext(path)[1].lower()
    if ext == ".json" or (ext != ".csv" and text.lstrip().startswith("{")):
        return _parse_json(text, path)
    return _parse_csv(text, path)


class _DeadlineReader(io.RawIOBase):
    """Socket reads that must all be done by `deadline` (a time.monotonic() value)."""

    def __init__(self, sock):
        self._sock = sock
        self.deadline = None

    def readable(self):
        return True

    def readinto(self, buffer):
        if self.deadline is not None:
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout("request not complete in time")
            self._sock.settimeout(left)
        return self._sock.recv_into(buffer)


class _Handler(BaseHTTPRequestHandler):
    server_version = "RealtimeStandin/1.0"
    protocol_version = "HTTP/1.1"  # keep-alive: every answer carries a Content-Length
    # Status, headers and body leave in one write when the request is done, and
    # at once: on a kept-alive connection a second small write would wait for
    # the client's delayed acknowledgement of the first.
    wbufsize = 64 * 1024
    disable_nagle_algorithm = True

    def setup(self):
        self.timeout = self.server.standin.request_timeout
        super().setup()
        self.rfile.close()  # replaced by one whose reads keep to the request's deadline
        self._reader = _DeadlineReader(self.connection)
        self.rfile = io.BufferedReader(self._reader)

    def handle_one_request(self):
        # The whole request (line and headers) must be in by the deadline; the
        # time-out of each single read would let a trickling client stay for ever.
        self._reader.deadline = time.monotonic() + self.timeout
        super().handle_one_request()

    def do_GET(self):
        self.server.in_use(self.connection)
        self._reader.deadline = None
        self.connection.settimeout(self.timeout)  # for writing the answer
        standin = self.server.standin
        split = urlsplit(self.path)
        items = parse_qs(split.query, keep_blank_values=True).get("ItemNames", [])
        if standin.requests.maxlen:
            standin._record(Request(split.path, split.query, items, self.headers))
        released = standin._released  # before the test: set_hang(False) may swap it
        if standin._hang:
            # Accept and read the request, never answer; released by stop().
            released.wait()
            self.close_connection = True
            return
        if split.path != PATH:
            self._reply(404, "Not Found")
            return
        numbers = standin._lookup(items)
        if numbers is None:
            self._reply(404, "[]")
        else:
            self._reply(200, "[" + ",".join(map(format_value, numbers)) + "]")

    def _reply(self, status, body):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", CONTENT_TYPE)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, format, *args):
        if self.server.standin.verbose:
            super().log_message(format, *args)


class _Server(ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True
    # Room for a pooled pass's workers connecting at once (the default of 5
    # makes the sixth wait for a SYN retry, about a second), and for a new
    # client behind a flood of connections that are being dropped.
    request_queue_size = 1024
    block_on_close = False  # stop() must not wait for a client that never finishes

    def __init__(self, *args, max_connections, **kwargs):
        self._open = set()  # accepted connections not yet closed
        self._unused = {}   # those of them that have sent no request yet (and are not being dropped) -> None
        self._dropping = set()  # those shut down to make room, until their handlers close them
        self._open_lock = threading.Lock()
        self.max_connections = max_connections
        super().__init__(*args, **kwargs)

    def in_use(self, sock):
        with self._open_lock:
            self._unused.pop(sock, None)

    def process_request(self, request, client_address):
        with self._open_lock:
            full = len(self._open) - 1 >= self.max_connections + len(self._dropping)
            dropped = None
            if full and self._unused:
                dropped = next(iter(self._unused))  # the oldest: the dict keeps the order of accepting
                del self._unused[dropped]
                self._dropping.add(dropped)
                full = False
            if not full:
                self._unused[request] = None
        if dropped is not None:  # its handler sees the connection closed and ends
            with contextlib.suppress(OSError):
                dropped.shutdown(socket.SHUT_RDWR)
        if not full:
            super().process_request(request, client_address)
            return
        try:  # refused in the accepting thread, never waiting on the client
            request.setblocking(False)
            request.send(_BUSY)
        except OSError:
            pass
        self.shutdown_request(request)

    def get_request(self):
        sock, peer = super().get_request()
        with self._open_lock:
            self._open.add(sock)
        return sock, peer

    def shutdown_request(self, request):
        with self._open_lock:  # so that close_connections never meets a closed socket
            self._open.discard(request)
            self._unused.pop(request, None)
            self._dropping.discard(request)
        super().shutdown_request(request)

    def handle_error(self, request, client_address):
        if isinstance(sys.exc_info()[1], OSError):
            return  # the client left, or stop() closed the connection: nothing to report
        super().handle_error(request, client_address)

    def close_connections(self):
        """End every connection still open: its handler then sees the client gone and finishes."""
        with self._open_lock:
            for sock in self._open:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


class RealtimeStandin:
    """The real-time web service on `address`:`port`, serving `values`.

    `values` is a dict of point name to number or the path of a values file.
    With `drift`, every answered point wanders by a bounded random walk drawn
    from `seed`, so a given seed and request sequence give the same answers.
    With `hang`, requests are accepted and read but never answered. The last
    `record` requests (0: none) are kept in `requests`, oldest first.
    """

    def __init__(self, values, *, address="127.0.0.1", port=PORT, drift=False, seed=0,
                 hang=False, verbose=False, record=1000, request_timeout=30.0, max_connections=256):
        if not 0 < request_timeout < math.inf or record < 0 or max_connections < 1:
            raise ValueError("the request time-out and the connection cap must be positive and the number of "
                             "recorded requests not negative")
        self._address = address
        self._port = port
        self.drift = drift
        self.seed = seed
        self.verbose = verbose
        self.request_timeout = request_timeout
        self.max_connections = max_connections
        self.requests = collections.deque(maxlen=record)
        self._hang = hang
        self._lock = threading.Lock()
        self._released = threading.Event()
        self._server = None
        self._thread = None
        self.set_values(values if isinstance(values, dict) else load_values(values))

    # values

    @property
    def values(self):
        """The live dict of point name to current value; changes apply to the next request."""
        return self._values

    def set_values(self, values):
        """Replace all values; drift starts again from these, with a fresh generator from the seed."""
        with self._lock:
            self._values = {name: _number(name, v, "values") for name, v in values.items()}
            self._base = dict(self._values)
            self._rng = random.Random(self.seed)

    def _lookup(self, items):
        with self._lock:
            if any(name not in self._values for name in items):
                return None
            if self.drift:
                for name in items:
                    self._step(name)
            return [self._values[name] for name in items]

    def _step(self, name):
        value = self._values[name]
        base = self._base.get(name, value)
        if not (math.isfinite(value) and math.isfinite(base)):
            return
        scale = max(abs(base), 1.0)
        step = self._rng.uniform(-DRIFT_STEP, DRIFT_STEP) * scale
        low, high = base - DRIFT_SPAN * scale, base + DRIFT_SPAN * scale
        self._values[name] = min(max(value + step, low), high)

    # requests and hang mode

    def _record(self, request):
        with self._lock:
            self.requests.append(request)

    def set_hang(self, hang):
        """In hang mode requests are read and never answered (until stop())."""
        self._hang = bool(hang)
        if not hang:
            self._released.set()
            self._released = threading.Event()

    # lifecycle

    @property
    def address(self):
        return self._server.server_address[0] if self._server else self._address

    @property
    def port(self):
        return self._server.server_address[1] if self._server else self._port

    @property
    def url(self):
        return f"http://{self.address}:{self.port}{PATH}"

    def start(self):
        if self._server is not None:
            return self
        self._released = threading.Event()
        server = _Server((self._address, self._port), _Handler, max_connections=self.max_connections)
        server.standin = self
        self._server = server
        self._thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                                        name=f"realtime-standin-{self._address}", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        server, self._server = self._server, None
        if server is None:
            return
        self._released.set()  # let hung handlers finish without answering
        server.shutdown()
        server.server_close()
        server.close_connections()  # kept-alive clients would otherwise still be answered
        self._thread.join()
        self._thread = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# command line

def add_arguments(parser):
    parser.add_argument("--values", required=True, metavar="FILE",
                        help="CSV rows name,value (optional header) or a JSON object of name to number")
    parser.add_argument("--address", default="127.0.0.1",
                        help="address to listen on, port 9000 (default: 127.0.0.1, loopback only)")
    parser.add_argument("--drift", action="store_true", help="let values wander reproducibly from --seed")
    parser.add_argument("--seed", type=int, default=0, help="seed of the drift (default: 0)")
    parser.add_argument("--request-timeout", type=float, default=30.0, metavar="SECONDS",
                        help="time a client has to send a whole request (default 30)")
    parser.add_argument("--max-connections", type=int, default=256, metavar="N",
                        help="connections open at once; one more takes the place of the oldest that has sent no "
                             "request, else it is answered 503 and closed (default 256)")
    parser.add_argument("--verbose", action="store_true", help="log each request to stderr")


def main(args):
    try:
        # Nobody reads the requests of a stand-in run as a command: none are kept.
        standin = RealtimeStandin(args.values, address=args.address, drift=args.drift, seed=args.seed,
                                  verbose=args.verbose, record=0, request_timeout=args.request_timeout,
                                  max_connections=args.max_connections)
        standin.start()
    except (OSError, ValueError) as exc:
        print(f"torvex standin realtime: {exc}", file=sys.stderr)
        return 2
    serve_until_signalled(lambda: print(f"serving {len(standin.values)} points on {standin.url}", flush=True),
                          standin.stop)
    return 0


if __name__ == "__main__":
    import argparse

    _parser = argparse.ArgumentParser(prog="torvex standin realtime", description=__doc__.splitlines()[0])
    add_arguments(_parser)
    sys.exit(main(_parser.parse_args()))
