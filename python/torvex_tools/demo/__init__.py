"""`torvex demo`: real scoring passes on a sample plant, with no server at hand.

The sample plant goes into a SQLite file served by the SQL Server stand-in on
a free loopback port; the real-time stand-in serves drifting point values on
port 9000 of a free loopback address. A generated settings module points the
module at both, and `torvex run` runs each pass in a child process, so the
three lookup lines appear as the pass prints them; `torvex show` then draws
the health tree. The database password is generated for the demo and reaches
the child processes only through their environment.
"""
import argparse
import contextlib
import math
import os
import secrets
import shutil
import signal
import site
import subprocess
import sys
import tempfile
import time

PROG = "torvex demo"
PASSWORD_ENV = "TORVEX_DB_PASSWORD"
DB_FILE = "plant.sqlite"
REALTIME_PORT = 9000
# Loopback addresses tried for the real-time stand-in, in order; 127.0.0.1
# last, for systems that route only it to the loopback interface.
REALTIME_ADDRESSES = tuple(f"127.0.0.{n}" for n in range(10, 255)) + ("127.0.0.1",)
EXA_TIMEOUT = 10

SETTINGS = '''"""Settings of the TORVEX demo: stand-ins on loopback, written by `torvex demo`."""
import os

_EXA_IP = {exa_ip!r}
_EXA_TIMEOUT = {timeout!r}
_DB_HOST = {db_host!r}
_PORT = {port!r}
_DB_USER = {user!r}
_DB_NAME = {database!r}
_DB_PWD = os.environ["{password_env}"]
'''


class _Stopped(Exception):
    """SIGTERM arrived: leave through the same clean-up as Ctrl-C."""


def add_arguments(parser):
    parser.add_argument("--dir", metavar="DIR",
                        help="keep the plant, settings and results in DIR, which must be empty or an earlier demo's "
                             "(default: a temporary directory, removed afterwards)")
    parser.add_argument("--passes", type=_positive_int, default=1, metavar="N",
                        help="number of scoring passes (default: 1)")
    parser.add_argument("--interval", type=_non_negative_float, default=5.0, metavar="S",
                        help="seconds between passes (default: 5)")


def _positive_int(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text}")
    return value


def _non_negative_float(text):
    value = float(text)
    if not (math.isfinite(value) and value >= 0):
        raise argparse.ArgumentTypeError(f"must be a finite number of seconds, 0 or more: {text}")
    return value


def _demo_directory(directory):
    """True for a missing or empty directory, or one whose config.py the demo wrote."""
    if not os.path.exists(directory):
        return True
    if not os.path.isdir(directory):
        return False
    if not os.listdir(directory):
        return True
    try:
        with open(os.path.join(directory, "config.py"), encoding="utf-8") as f:
            return f.readline() == SETTINGS.splitlines(keepends=True)[0]
    except OSError:
        return False


def start_realtime(values, addresses=REALTIME_ADDRESSES):
    """The real-time stand-in with drift, on port 9000 of the first address where it binds."""
    from torvex_tools.standins.realtime import RealtimeStandin

    for address in addresses:
        standin = RealtimeStandin(values, address=address, port=REALTIME_PORT, drift=True)
        try:
            return standin.start()
        except OSError:  # port taken, or the address is not loopback here
            continue
    raise OSError(f"port {REALTIME_PORT} is taken on every address from {addresses[0]} to {addresses[-1]}")


def write_settings(directory, *, exa_ip, db_host, port, user="sa", database="TORVEX"):
    path = os.path.join(directory, "config.py")
    with open(path, "w", encoding="utf-8") as f:
        f.write(SETTINGS.format(exa_ip=exa_ip, timeout=EXA_TIMEOUT, db_host=db_host, port=port, user=user,
                                database=database, password_env=PASSWORD_ENV))
    return path


def child_environment(password):
    """The environment of the child commands: the password, and this torvex_tools on their path."""
    import torvex_tools

    env = dict(os.environ)
    env[PASSWORD_ENV] = password
    root = os.path.dirname(os.path.dirname(os.path.abspath(torvex_tools.__file__)))
    installed = {os.path.abspath(p) for p in site.getsitepackages() + [site.getusersitepackages()]}
    if root not in installed:  # running from a checkout: the children must import the same package
        env["PYTHONPATH"] = os.pathsep.join(p for p in (root, env.get("PYTHONPATH")) if p)
    return env


class _Signals:
    """Ctrl-C and SIGTERM as exceptions, held back while a child is being started.

    A signal in the middle of starting a child would leave it running without
    the demo knowing its id; held back, it is raised once the child is known.
    """

    def __init__(self):
        self.holding = False
        self.pending = None

    def handler(self, signum, frame):
        if self.holding:
            self.pending = signum
        else:
            self.raise_for(signum)

    @staticmethod
    def raise_for(signum):
        if signum == signal.SIGINT:
            raise KeyboardInterrupt
        raise _Stopped()

    @contextlib.contextmanager
    def held(self):
        self.holding = True
        try:
            yield
        finally:
            self.holding = False
            signum, self.pending = self.pending, None
            if signum is not None:
                self.raise_for(signum)


_signals = _Signals()


def run_child(words, env):
    """Run `torvex <words>` with our output streams; returns its exit status.

    The child has its own process group, so a Ctrl-C reaches only the demo,
    which then ends the child quietly instead of leaving it a traceback.
    """
    options = ({"start_new_session": True} if os.name == "posix"
               else {"creationflags": subprocess.CREATE_NEW_PROCESS_GROUP})
    sys.stdout.flush()
    child = None
    try:
        with _signals.held():
            child = subprocess.Popen([sys.executable, "-m", "torvex_tools.cli", *words], env=env, **options)
        return child.wait()
    except BaseException:
        if child is not None:
            child.terminate()
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        raise


def run(directory, passes, interval):
    """Build the plant in `directory`, serve it, and run the passes; returns the exit status."""
    from torvex_tools.demo import plant
    from torvex_tools.standins.sqlserver import SqlServerStandin

    db_path = os.path.join(directory, DB_FILE)
    values = plant.build(db_path)
    password = secrets.token_urlsafe(24)
    with SqlServerStandin(db_path, password, address="127.0.0.1", port=0) as sqlserver, \
            start_realtime(values) as realtime:
        write_settings(directory, exa_ip=realtime.address, db_host=sqlserver.address, port=sqlserver.port)
        env = child_environment(password)
        print(f"Sample plant: {len(values)} points in {db_path}")
        print(f"SQL Server stand-in on {sqlserver.address}:{sqlserver.port}, "
              f"real-time stand-in on {realtime.address}:{realtime.port} (drifting values)")
        for number in range(1, passes + 1):
            if number > 1:
                time.sleep(interval)
            print()
            print(f"Pass {number} of {passes}: torvex run --config-dir {directory}")
            status = run_child(["run", "--config-dir", directory], env)
            if status != 0:
                print(f"{PROG}: the pass failed (exit status {status})", file=sys.stderr)
                return status
            print()
            status = run_child(["show", "--config-dir", directory], env)
            if status != 0:
                print(f"{PROG}: torvex show failed (exit status {status})", file=sys.stderr)
                return status
    return 0


def main(args):
    directory = os.path.abspath(args.dir) if args.dir else tempfile.mkdtemp(prefix="torvex-demo-")

    previous = {signum: signal.signal(signum, _signals.handler) for signum in (signal.SIGINT, signal.SIGTERM)}
    try:
        if args.dir:
            if not _demo_directory(directory):
                print(f"{PROG}: {directory} is neither empty nor an earlier demo's directory; "
                      "its files are left alone", file=sys.stderr)
                return 2
            os.makedirs(directory, exist_ok=True)
            for suffix in ("", "-wal", "-shm"):  # the plant of an earlier demo is built afresh
                with contextlib.suppress(FileNotFoundError):
                    os.remove(os.path.join(directory, DB_FILE + suffix))
        return run(directory, args.passes, args.interval)
    except KeyboardInterrupt:
        return 130
    except _Stopped:
        return 128 + signal.SIGTERM
    except OSError as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        return 1
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
        if not args.dir:
            shutil.rmtree(directory, ignore_errors=True)
