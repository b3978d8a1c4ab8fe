"""The pooled acquisition's HTTP client: the plain pass's request, byte for byte, at a fraction of its cost.

`requests` spends most of half a millisecond of CPU per request on merging
settings, preparing the URL and wrapping the answer; the engine's workers share
one GIL, so that cost sets the pace of the pooled acquisition. `DirectClient`
sends the same bytes over kept-alive connections of urllib3's HTTPConnection
(the connection class `requests` uses: its socket options, its host form, its
connection errors) and reads each answer with http.client's HTTPResponse:

- the request head is written once per pass by urllib3's own request writer,
  from the request that `requests` prepares for a probe point; only the
  request target changes from batch to batch, encoded as `requests` encodes
  `params={"ItemNames": ...}` (checked against that probe);
- a pass's requests are driven from one thread (`serve`), up to the number
  of workers in flight, each on a kept-alive connection of its own; a request
  alone (`text`) uses its thread's own connection. A connection the service
  closed while it was idle is replaced before it is used, as urllib3's pool
  does;
- failures raise the exceptions `requests` raises for them (the same types,
  messages and causes), so a failed point is diagnosed as in the plain pass;
- the answer's text is what `Response.text` gives: content codings undone by
  urllib3's decoders, the character set taken as `requests` takes it. Unlike
  `requests`, an answer longer than `answer_limit(names)` is refused, so a
  service that never stops sending cannot fill the memory.

Where the plain request would travel differently (a proxy named by the
environment, credentials from a netrc file, a host text that changes the
URL's form, a time-out `requests` would refuse) or where `requests` would do
more than one GET (a redirect), the request goes through a `requests.Session`
instead, exactly as before: `open_client` chooses.
"""
import http.client
import io
import selectors
import threading
import time
from urllib.parse import quote_plus

import requests
import urllib3
from requests.adapters import HTTPAdapter
from urllib3.connection import HTTPConnection
from urllib3.exceptions import (ConnectTimeoutError, DecodeError, MaxRetryError, NewConnectionError, ProtocolError,
                                ReadTimeoutError)

REALTIME_HEADERS = {"Content-Type": "application/json;charset=utf-8"}
REDIRECTS = frozenset((301, 302, 303, 307, 308))
PROBE = "PROBE:0.PNT"  # a point name whose request shows the pass's request form


def answer_limit(names):
    """Bytes an answer for `names` may have: ample for numbers, or for an error page."""
    return max(1 << 20, 64 * len(names))


# How urlencode (quote_plus) writes an ASCII character: letters, digits and "_.-~" as they are, a space as "+",
# everything else as %XX. The result is already in the form requests' requote_uri leaves unchanged.
_QUOTED_ASCII = {c: (chr(c) if chr(c).isalnum() or chr(c) in "_.-~" else "+" if c == 32 else f"%{c:02X}")
                 for c in range(128)}


def _quoted(name):
    return name.translate(_QUOTED_ASCII) if name.isascii() else quote_plus(name)


def item_query(names):
    """The query `requests` sends for params={"ItemNames": names[0] if one name, else names} (text names):
    urlencode's form of each pair, which requests' requote_uri leaves as it is."""
    return "&".join(["ItemNames=" + _quoted(name) for name in names])


_TEXT_ONLY = frozenset((str,))


def _text_only(names):
    """Whether every name is a plain str (not a subclass, whose text or hash may be its own)."""
    return set(map(type, names)) <= _TEXT_ONLY


def _params(names):
    return {"ItemNames": names[0] if len(names) == 1 else list(names)}


def open_client(url, timeout, *, workers):
    """The client for one pass's point requests to `url`, each bounded by `timeout` as `requests` bounds it."""
    session = requests.Session()
    prepared = session.prepare_request(requests.Request("GET", url, headers=REALTIME_HEADERS,
                                                        params={"ItemNames": PROBE}))
    settings = session.merge_environment_settings(prepared.url, {}, None, None, None)
    proxied = requests.utils.select_proxy(prepared.url, settings["proxies"]) is not None
    direct = not proxied and "Authorization" not in prepared.headers
    if direct:
        try:
            return DirectClient(prepared, timeout, session=session, workers=workers)
        except _NotDirect:
            pass
    return SessionClient(url, timeout, session=session, workers=workers)


class SessionClient:
    """Point requests through one requests.Session: environment and netrc looked up once for the pass's URL."""

    direct = False

    def __init__(self, url, timeout, *, session, workers):
        self._url, self._timeout = url, timeout
        self._session = session
        session.proxies.update(requests.utils.get_environ_proxies(url))
        session.auth = requests.utils.get_netrc_auth(url)
        session.trust_env = False
        session.mount("http://", HTTPAdapter(pool_connections=1, pool_maxsize=workers, max_retries=0))

    def text(self, names):
        """The body text of the GET for `names` (one name, or a batch of names)."""
        response = self._session.get(self._url, headers=REALTIME_HEADERS, params=_params(names),
                                     timeout=self._timeout)
        return response.text

    def close(self):
        self._session.close()


# The requests of the latest pass by batch ((head, *names) -> (target, bytes)): each is built once, and kept
# while the plant's points and the request form stay the same.
_requests_kept = {}

_PENDING = object()  # an answer not yet whole
_POLL = 0.5  # seconds between looks at whether the client was closed, while requests are in flight
_CHUNK = 65536
_HEAD_LIMIT = 101 * 65537  # beyond this http.client refuses a head (a line too long, or too many lines)


class _NeedMore(Exception):
    """The bytes received so far end before the answer does."""


class _Exchange:
    """One request sent on a connection, and what has arrived of its answer."""

    def __init__(self, names, target, limit, conn):
        self.names, self.target, self.limit, self.conn = names, target, limit, conn
        self.sock = conn.sock
        self.index = None
        self.buffer = bytearray()
        self.offset = 0          # how far the current reading of the answer has come
        self.eof = False
        self.error = None        # the socket's error, raised when the reading reaches it
        self.head_end = 0        # where the body begins, once the head is in
        self.searched = 0        # bytes already searched for the head's end
        self.needed = None       # bytes of the whole answer, once its head gave its length
        self.deadline = None     # when a read of its answer times out, on the monotonic clock

    def whole(self):
        """Whether the bytes so far may hold the whole answer (its head, and its body's length if known)."""
        if not self.head_end:
            # The head ends with an empty line, "\r\n" or (as http.client also reads it) a bare "\n".
            start = max(0, self.searched - 2)
            ends = [found + len(end) for end in (b"\n\r\n", b"\n\n") if (found := self.buffer.find(end, start)) >= 0]
            self.searched = len(self.buffer)
            if not ends:
                return len(self.buffer) > _HEAD_LIMIT  # http.client will refuse it
            self.head_end = min(ends)
        return self.needed is None or len(self.buffer) >= min(self.needed, self.head_end + self.limit + 1)


class _Received(io.RawIOBase):
    """The exchange's bytes so far, then (when blocking) its socket's."""

    def __init__(self, exchange, blocking):
        self._exchange, self._blocking = exchange, blocking

    def readable(self):
        return True

    def readinto(self, buffer):
        exchange = self._exchange
        left = len(exchange.buffer) - exchange.offset
        if left > 0:
            n = min(len(buffer), left)
            buffer[:n] = exchange.buffer[exchange.offset:exchange.offset + n]
            exchange.offset += n
            return n
        if exchange.error is not None:
            raise exchange.error
        if exchange.eof:
            return 0
        if not self._blocking:
            raise _NeedMore()
        return exchange.sock.recv_into(buffer)


class _Source:
    """What http.client's HTTPResponse reads from: the exchange's bytes behind a socket's makefile()."""

    def __init__(self, exchange, blocking):
        self._raw = _Received(exchange, blocking)

    def makefile(self, mode):
        return io.BufferedReader(self._raw)


class _NotDirect(Exception):
    """The request cannot be sent directly with the plain request's bytes."""


class _Capture(HTTPConnection):
    """A connection that keeps what urllib3 would send instead of sending it."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.sent = b""

    def send(self, data):
        self.sent += data


def _timeouts(timeout):
    """(connect, read) seconds as requests' adapter reads its `timeout`; _NotDirect for what it refuses."""
    try:
        if isinstance(timeout, tuple):
            connect, read = timeout
        else:
            connect = read = timeout
        bound = urllib3.Timeout(connect=connect, read=read)
    except (ValueError, TypeError):
        raise _NotDirect() from None
    return bound.connect_timeout, bound.read_timeout


class DirectClient:
    """Point requests on kept-alive connections, one per thread; see the module's description."""

    direct = True

    def __init__(self, prepared, timeout, *, session, workers):
        self._connect_timeout, self._read_timeout = _timeouts(timeout)
        self._session_args = (prepared.url, timeout, session, workers)
        self._fallback = None
        self._fallback_lock = threading.Lock()
        pool = urllib3.PoolManager().connection_from_url(prepared.url)
        self._pool = pool  # named in error messages as urllib3 names it; it opens no connection itself
        self._host, self._port = pool.host, pool.port
        self._headers = prepared.headers
        path, _, query = prepared.path_url.partition("?")
        if query != item_query([PROBE]):
            raise _NotDirect()
        self._path = path
        capture = _Capture(self._host, self._port)
        capture.request("GET", prepared.path_url, headers=prepared.headers)
        line = f"GET {prepared.path_url} HTTP/1.1\r\n".encode("ascii")
        if not capture.sent.startswith(line):
            raise _NotDirect()
        self._head = b" HTTP/1.1\r\n" + capture.sent[len(line):]
        self._local = threading.local()
        self._connections = []
        self._lock = threading.Lock()
        self._encodings = {}  # Content-Type header -> character set, as requests reads it
        self._closed = False
        self._made = {}  # batch -> (target, request bytes) of this pass, kept for the next one

    # requests

    def target(self, names):
        """The request target of the GET for `names`, as requests writes it."""
        if _text_only(names):
            return f"{self._path}?{item_query(names)}"
        prepared = requests.PreparedRequest()
        prepared.prepare_url(f"http://{self._host}:{self._port}{self._path}", _params(names))
        return prepared.path_url

    def text(self, names):
        """The body text of the GET for `names` (one name, or a batch of names), on this thread's connection."""
        conn = getattr(self._local, "conn", None)
        if conn is None:
            conn = self._local.conn = self._new_connection()
        return self._answer(self._start(names, conn), blocking=True)

    def serve(self, take, done, workers):
        """Requests for the batches that take() hands out ((index, names), None when there are no more), up to
        `workers` in flight on as many kept-alive connections, all driven from this one thread; done(index,
        names, text or exception) as each ends.

        One thread instead of one per connection: threads waiting on sockets hand the interpreter lock to each
        other at every answer, which costs more CPU than the request itself. Each answer is read by
        http.client from the bytes received so far, once they hold it whole; an answer framed other than by
        its length (chunked, or ended by closing) is read to its end on its blocking socket.
        """
        selector = selectors.DefaultSelector()
        idle, flying = [], {}
        watched = {}  # connection -> its socket registered with the selector: once, for as long as it is open
        read_timeout = self._read_timeout
        exhausted = False
        try:
            while True:
                started = False
                while not exhausted and len(flying) < workers:
                    job = take()
                    if job is None:
                        exhausted = True
                        break
                    index, names = job
                    conn = idle.pop() if idle else self._new_connection()
                    try:
                        exchange = self._start(names, conn, nonblocking=True)
                    except BaseException as exc:
                        conn.close()
                        idle.append(conn)
                        done(index, names, exc)
                        continue
                    exchange.index = index
                    sock = exchange.sock
                    if watched.get(conn) is not sock:  # a new connection, or one replaced since it was registered
                        if conn in watched:
                            selector.unregister(watched.pop(conn))
                        selector.register(sock, selectors.EVENT_READ)
                        watched[conn] = sock
                    flying[sock] = exchange
                    started = True
                if not flying or self._closed:
                    return
                if started and read_timeout is not None:  # one clock reading for the requests just sent
                    now = time.monotonic()
                    for exchange in flying.values():
                        if exchange.deadline is None:
                            exchange.deadline = now + read_timeout
                if read_timeout is None:
                    wait = _POLL
                else:
                    soonest = min(exchange.deadline for exchange in flying.values())
                    wait = max(0.0, min(soonest - time.monotonic(), _POLL))
                events = selector.select(wait)
                now = time.monotonic() if read_timeout is not None else None
                ended = []
                for key, _ in events:
                    sock = key.fileobj
                    exchange = flying.get(sock)
                    if exchange is None:
                        # An idle connection the service closed or sent something unasked: it is left out of
                        # the selector, and replaced before it is used again.
                        selector.unregister(sock)
                        watched = {conn: s for conn, s in watched.items() if s is not sock}
                        continue
                    outcome = self._advance(exchange, now)
                    if outcome is not _PENDING:
                        ended.append((exchange, outcome))
                if now is not None and soonest <= now:
                    for exchange in flying.values():
                        if exchange.deadline <= now and all(exchange is not e for e, _ in ended):
                            ended.append((exchange, self._timed_out(exchange)))
                for exchange, outcome in ended:
                    sock = exchange.sock
                    del flying[sock]
                    if isinstance(outcome, BaseException) or exchange.conn.sock is not sock:
                        exchange.conn.close()
                        selector.unregister(sock)
                        del watched[exchange.conn]
                    idle.append(exchange.conn)
                    done(exchange.index, exchange.names, outcome)
        finally:
            selector.close()
            for exchange in flying.values():
                exchange.conn.close()

    def _new_connection(self):
        conn = HTTPConnection(self._host, self._port, timeout=self._connect_timeout)
        with self._lock:
            self._connections.append(conn)
        return conn

    def _start(self, names, conn, nonblocking=False):
        """Connect `conn` if needed and send the GET for `names` on it; the exchange, its answer still to read.
        With `nonblocking` the socket is left without a time-out, to be read when the selector finds it ready."""
        key = (self._head, *names) if _text_only(names) else None
        known = _requests_kept.get(key) if key is not None else None
        if known is None:
            target = self.target(names)
            known = (target, b"GET " + target.encode("ascii") + self._head)
        if key is not None:
            self._made[key] = known
        target, request = known
        if conn.sock is not None and not conn.is_connected:
            conn.close()  # closed by the service while idle (or sent something unasked): a new one
        if conn.sock is None:
            try:
                conn.connect()
            except ConnectTimeoutError as exc:  # also NewConnectionError and NameResolutionError
                retried = MaxRetryError(self._pool, target, exc)
                retried.__cause__ = exc
                kind = requests.ConnectionError if isinstance(exc, NewConnectionError) else requests.ConnectTimeout
                self._raise(kind, retried, target)
        sock = conn.sock
        try:
            try:
                sent = 0
                if nonblocking and sock.gettimeout() == 0:
                    # Already without a time-out from its previous request: most requests fit the socket's
                    # buffer at once, without two changes of the socket's mode.
                    try:
                        sent = sock.send(request)
                    except BlockingIOError:
                        pass
                if sent < len(request):
                    sock.settimeout(self._connect_timeout)
                    sock.sendall(request[sent:] if sent else request)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the service may have answered and closed: its answer is still readable
            if nonblocking and sock.gettimeout() != 0:
                sock.settimeout(0)
        except TimeoutError as exc:
            self._read_timed_out(exc, target, self._connect_timeout)
        except OSError as exc:
            conn.close()
            self._raise(requests.ConnectionError, ProtocolError("Connection aborted.", exc), target)
        return _Exchange(names, target, answer_limit(names), conn)

    def _answer(self, exchange, *, blocking):
        """The text of the exchange's answer, read by http.client from the bytes received so far and, when
        `blocking`, from its socket; _PENDING when more bytes are needed."""
        exchange.offset = 0
        conn = exchange.conn
        if blocking:
            exchange.sock.settimeout(self._read_timeout)
        response = http.client.HTTPResponse(_Source(exchange, blocking), method="GET")
        begun = False
        try:
            try:
                response.begin()
            except TimeoutError as exc:
                self._read_timed_out(exc, exchange.target, self._read_timeout)
            except (OSError, http.client.HTTPException) as exc:
                self._raise(requests.ConnectionError, ProtocolError("Connection aborted.", exc), exchange.target)
            begun = True
            raw = self._body(conn, response, exchange.limit)
        except _NeedMore:
            if begun and response.length is not None and exchange.needed is None:
                exchange.needed = exchange.head_end + response.length
                return _PENDING
            if exchange.head_end:  # chunked, ended by closing, or after an interim answer: read on to its end
                return self._answer(exchange, blocking=True)
            return _PENDING
        except BaseException:
            conn.close()
            raise
        if response.status in REDIRECTS and response.msg.get("location") is not None:
            # requests would follow it: it answers this batch, as in the plain pass.
            return self._session_client().text(exchange.names)
        return self._decoded_text(response.msg, raw, exchange.limit)

    def _advance(self, exchange, now):
        """Take what the exchange's socket has (at `now` on the monotonic clock); its outcome (text or exception)
        once it is known, else _PENDING."""
        try:
            chunk = exchange.sock.recv(_CHUNK)
        except BlockingIOError:
            return _PENDING
        except OSError as exc:
            exchange.error, chunk = exc, b""  # raised where http.client meets it, as on a blocking socket
        if chunk:
            exchange.buffer += chunk
            if now is not None:
                exchange.deadline = now + self._read_timeout
        else:
            exchange.eof = True
        if not (exchange.eof or exchange.whole()):
            return _PENDING
        try:
            return self._answer(exchange, blocking=exchange.eof)
        except BaseException as exc:
            return exc

    def _timed_out(self, exchange):
        """The exception a blocking read of the exchange's answer would have raised on its time-out."""
        try:
            error = TimeoutError("timed out")
            try:
                raise error
            except TimeoutError as exc:
                if exchange.head_end:  # in the body
                    timed_out = ReadTimeoutError(self._pool, None, "Read timed out.")
                    timed_out.__cause__ = exc
                    self._raise(requests.ConnectionError, timed_out)
                self._read_timed_out(exc, exchange.target, self._read_timeout)
        except BaseException as exc:
            return exc

    def _read_timed_out(self, exc, target, seconds):
        timed_out = ReadTimeoutError(self._pool, target, f"Read timed out. (read timeout={seconds})")
        timed_out.__cause__ = exc
        self._raise(requests.ReadTimeout, timed_out, target)

    def _body(self, conn, response, limit):
        """The body's bytes, at most `limit` of them; the connection closed unless it can be reused."""
        try:
            raw = response.read(limit + 1)
            if response.length and len(raw) <= limit:  # the service closed before the end
                raise urllib3.exceptions.IncompleteRead(len(raw), response.length)
        except TimeoutError as exc:
            timed_out = ReadTimeoutError(self._pool, None, "Read timed out.")
            timed_out.__cause__ = exc
            self._raise(requests.ConnectionError, timed_out)
        except (OSError, http.client.HTTPException) as exc:
            self._raise(requests.exceptions.ChunkedEncodingError, ProtocolError(f"Connection broken: {exc!r}", exc))
        if len(raw) > limit:
            raise ValueError(f"the real-time service's answer is longer than {limit} bytes")
        if response.will_close or not response.isclosed():
            conn.close()
        return raw

    def _decoded_text(self, headers, raw, limit):
        """The body as Response.text reads it."""
        if headers.get("content-encoding") is not None:
            raw = self._decoded(headers, raw, limit)
        content_type = headers.get_all("content-type")
        key = ", ".join(content_type) if content_type else None
        encoding = self._encodings.get(key, False)
        if encoding is False:
            encoding = requests.utils.get_encoding_from_headers({"content-type": key} if key else {})
            self._encodings[key] = encoding
        if not raw:
            return ""
        if encoding is None:
            chardet = requests.compat.chardet
            encoding = chardet.detect(raw)["encoding"] if chardet is not None else None
        try:
            return str(raw, encoding or "utf-8", errors="replace")
        except (LookupError, TypeError):
            return str(raw, errors="replace")

    def _decoded(self, headers, raw, limit):
        """`raw` with its content codings undone by urllib3's decoders, as requests has them undone."""
        decoder = urllib3.response.HTTPResponse(body=io.BytesIO(raw), headers=list(headers.items()),
                                                preload_content=False, decode_content=True)
        try:
            data = decoder.read(limit + 1)
        except DecodeError as exc:
            self._raise(requests.exceptions.ContentDecodingError, exc)
        if len(data) > limit:
            raise ValueError(f"the real-time service's answer is longer than {limit} bytes once decoded")
        return data

    def _raise(self, kind, error, target=None):
        """Raise `error` (urllib3's) and, while it is handled, the requests exception `kind` for it, as
        requests does: the same chain of causes. A failure of the request itself carries the request."""
        try:
            raise error
        except type(error) as handled:
            # No `from`: the implicit chain is the one requests' own exceptions carry.
            if target is None:
                raise kind(handled)  # noqa: B904
            raise kind(handled, request=self._request_for(target))  # noqa: B904

    def _request_for(self, target):
        prepared = requests.PreparedRequest()
        prepared.prepare(method="GET", url=f"http://{self._host}:{self._port}{target}", headers=self._headers)
        return prepared

    def _session_client(self):
        with self._fallback_lock:
            if self._fallback is None:
                url, timeout, session, workers = self._session_args
                self._fallback = SessionClient(url, timeout, session=session, workers=workers)
            return self._fallback

    def close(self):
        global _requests_kept
        self._closed = True
        if self._made:  # the next pass reuses the requests of the batches that stay the same
            _requests_kept = self._made
        with self._lock:
            connections, self._connections = self._connections, []
        for conn in connections:
            conn.close()
        if self._fallback is not None:
            self._fallback.close()
