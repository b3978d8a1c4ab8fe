"""`torvex web`: a read-only web view of one plant, in a browser.

It reads the six tables in the background (plant.PlantView) and the trends
from the history file or a Prometheus server (trends), and serves the pages
(app) with Starlette on uvicorn. The service serves the same view from a
thread of its own with `torvex run --every ... --web-port PORT`.
"""
import argparse
import contextlib
import signal
import socket
import sys
import threading

from torvex_tools.durations import parse_duration
from torvex_tools.settings import add_config_dir

PROG = "torvex web"
DESCRIPTION = "Serve a read-only web view of the plant: scores, trends, what pulls a score down, search."
EPILOG = """\
The view only reads: the tables (every --refresh, and at once after a pass the history
records), the history file or Prometheus. On loopback anyone on this machine may read
it; on any other address it needs a credential: a secret in a file (--credential-file,
or the systemd credential torvex-web), sent by a browser as the basic-auth password
(any user name) or by a script as "Authorization: Bearer SECRET".

writes:
  stderr    one line when serving, and errors; nothing is written to the database

exit status:
  0  stopped by SIGINT or SIGTERM
  1  cannot listen on the address
  2  usage or settings; another address without a credential, or a credential file that cannot be read
"""
DEFAULT_ADDRESS = "127.0.0.1"
DEFAULT_PORT = 8080
DEFAULT_REFRESH = 10.0
DEFAULT_SPAN = 7 * 86400.0


def _port(text):
    from torvex_tools.launcher import _port as port

    return port(text)


def add_arguments(parser):
    parser.description = DESCRIPTION
    parser.epilog = EPILOG
    parser.formatter_class = argparse.RawDescriptionHelpFormatter
    add_config_dir(parser)
    parser.add_argument("--address", default=DEFAULT_ADDRESS,
                        help=f"address to listen on (default: {DEFAULT_ADDRESS}, loopback only)")
    parser.add_argument("--port", type=_port, default=DEFAULT_PORT, help=f"port (default: {DEFAULT_PORT})")
    parser.add_argument("--credential-file", metavar="FILE",
                        help="file holding the secret a request must carry (required beyond loopback)")
    parser.add_argument("--history", metavar="FILE", help="the history file of torvex run --history: trends, passes")
    parser.add_argument("--prometheus", metavar="URL",
                        help="read the trends from this Prometheus server instead (e.g. http://127.0.0.1:9090)")
    parser.add_argument("--refresh", type=parse_duration, default=DEFAULT_REFRESH, metavar="DURATION",
                        help="read the tables this often, and at once after a pass the history records "
                             f"(default: {DEFAULT_REFRESH:g} s)")
    parser.add_argument("--span", type=parse_duration, default=DEFAULT_SPAN, metavar="DURATION",
                        help="time the trends cover (default: 7d)")


class SetupError(Exception):
    """The view must not or cannot start as asked; the message says why."""


def trend_source(history=None, prometheus=None):
    """The trends (and the passes) from the history file, Prometheus, both, or neither."""
    from . import trends

    local = None if history is None else trends.LocalHistory(history)
    if prometheus is not None:
        if not prometheus.startswith(("http://", "https://")):
            raise SetupError(f"--prometheus: not an http:// or https:// URL: {prometheus!r}")
        remote = trends.PrometheusTrends(prometheus)
        return trends.Combined(remote, local) if local is not None else remote
    return local or trends.NoTrends()


def build(settings, *, address, secret=None, history=None, prometheus=None, refresh=DEFAULT_REFRESH,
          span=DEFAULT_SPAN):
    """The ASGI app of the view over the deployment's settings; SetupError when it must not or cannot start."""
    from torvex_tools.runner.diagnose import diagnose

    from .app import make_app
    from .plant import PlantView, table_reader
    from .security import CredentialError, require_credential

    try:
        require_credential(address, secret)
    except CredentialError as exc:
        raise SetupError(str(exc)) from None
    source = trend_source(history, prometheus)
    view = PlantView(table_reader(settings), refresh=refresh, pass_marker=source.marker,
                     describe_error=lambda exc: diagnose(exc, settings)[1])
    return make_app(view, source, secret=secret, span=span)


def listen(address, port):
    """A listening socket on address:port; OSError when it cannot be had."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    # IPPROTO_TCP named, so that asyncio sets TCP_NODELAY on each connection: without it a kept-alive
    # connection waits for the client's delayed ACK (40 ms) between the headers and the body.
    sock = socket.socket(family, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((address.strip("[]"), port))
        sock.listen(128)
    except OSError:
        sock.close()
        raise
    return sock


def url(address, port):
    shown = f"[{address.strip('[]')}]" if ":" in address else address
    return f"http://{shown}:{port}/"


def server(app):
    import uvicorn

    class Server(uvicorn.Server):
        @contextlib.contextmanager
        def capture_signals(self):
            """SIGINT or SIGTERM stops the server (a second one at once), and the command exits 0.

            uvicorn's own handling raises the signal again once stopped, so the process would die of it.
            """
            if threading.current_thread() is not threading.main_thread():
                yield
                return

            def stop(signum, frame):
                self.force_exit = self.should_exit
                self.should_exit = True

            previous = {signum: signal.signal(signum, stop) for signum in (signal.SIGINT, signal.SIGTERM)}
            try:
                yield
            finally:
                for signum, handler in previous.items():
                    signal.signal(signum, handler)

    # The view logs nothing per request; uvicorn's own errors still go to stderr.
    return Server(uvicorn.Config(app, log_config=None, log_level="warning", access_log=False,
                                 lifespan="on", server_header=False, timeout_graceful_shutdown=2))


class Background:
    """The view served from a thread of its own, for the service: `stop()` ends it."""

    def __init__(self, app, sock):
        self._server = server(app)
        self._thread = threading.Thread(target=self._server.run, kwargs={"sockets": [sock]},
                                        name="torvex-web", daemon=True)
        self._sock = sock
        self.url = url(*sock.getsockname()[:2])
        self._thread.start()

    def stop(self):
        self._server.should_exit = True
        self._thread.join(timeout=5)
        self._sock.close()


def start_in_thread(settings, *, address, port, secret=None, history=None, prometheus=None):
    """Starts the view beside a service; SetupError or OSError (the address) when it cannot."""
    app = build(settings, address=address, secret=secret, history=history, prometheus=prometheus)
    return Background(app, listen(address, port))


def _say_if_unreadable(path):
    """A warning line when the history file cannot be read yet; the view tries again at each page."""
    from torvex_tools.history import History

    try:
        History.open(path, readonly=True).close()
    except Exception as exc:
        print(f"{PROG}: warning: the history cannot be read yet: {type(exc).__name__}: {exc}", file=sys.stderr)


def main(args):
    from torvex_tools import settings as settings_module

    from .security import CredentialError, find_credential

    settings, status = settings_module.load_for(PROG, args.config_dir)
    if settings is None:
        return status
    try:
        secret = find_credential(args.credential_file)
        app = build(settings, address=args.address, secret=secret, history=args.history,
                    prometheus=args.prometheus, refresh=args.refresh, span=args.span)
    except CredentialError as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        return 2
    except SetupError as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        return 2
    if args.history is not None:
        _say_if_unreadable(args.history)
    try:
        sock = listen(args.address, args.port)
    except OSError as exc:
        print(f"{PROG}: cannot listen on {args.address}:{args.port}: {exc.strerror or exc}", file=sys.stderr)
        return 1
    print(f"{PROG}: serving the plant read-only at {url(args.address, sock.getsockname()[1])}"
          f"{' (a credential is needed)' if secret is not None else ''}", file=sys.stderr, flush=True)
    try:
        server(app).run(sockets=[sock])
    finally:
        sock.close()
    return 0
