"""`torvex demo`: real scoring passes on a sample plant, with no server at hand.

The sample plant goes into a SQLite file served by the SQL Server stand-in on
a loopback port; the real-time stand-in serves drifting point values on port
9000 of a free loopback address. A generated settings module points the
module at both, and `torvex run` runs each pass in a child process, so the
three lookup lines appear as the pass prints them; `torvex show` then draws
the health tree. With `--every`, one `torvex run --every` child shows the
service mode instead.

The directory holds everything a later run needs: the plant, the settings,
the point values and the stand-in's password (generated, in a file only its
owner can read, which the settings read). With `--dir` it is kept, and the
next `torvex demo --dir` on it serves the same plant, results included, on
the same port and address when they are free.
"""
import argparse
import ast
import contextlib
import json
import math
import os
import secrets
import shlex
import shutil
import signal
import site
import subprocess
import sys
import tempfile
import time

from torvex_tools.durations import positive_int

PROG = "torvex demo"
DESCRIPTION = "Run real scoring passes on a sample plant, with stand-ins for SQL Server and the real-time service."
EPILOG = """\
writes:
  files   the plant (plant.sqlite), its settings (config.py), the point values (values.json) and
          the stand-ins' password (password, readable only by you) into DIR, or into a
          temporary directory that is removed at the end
  stdout  each pass's lines, the health tree and the commands to try next

exit status:
  0      the passes ran and the tree was shown
  1      a file could not be written or read, or a port could not be had
  2      usage, or DIR holds other files
  130    interrupted (143 for SIGTERM)
  other  the status of the torvex run or torvex show that failed (see their --help)
"""
DB_FILE = "plant.sqlite"
VALUES_FILE = "values.json"
PASSWORD_FILE = "password"
SETTINGS_FILE = "config.py"
REALTIME_PORT = 9000
# Loopback addresses tried for the real-time stand-in, in order; 127.0.0.1
# last, for systems that route only it to the loopback interface.
REALTIME_ADDRESSES = tuple(f"127.0.0.{n}" for n in range(10, 255)) + ("127.0.0.1",)
EXA_TIMEOUT = 10
# Every name the demo writes into its directory: the plant with SQLite's side files, and files being written.
PLANT_SUFFIXES = ("-wal", "-shm", "-journal", ".new", ".new-journal")
DEMO_FILES = {name + suffix for name, suffixes in ((DB_FILE, ("",) + PLANT_SUFFIXES),
                                                   (VALUES_FILE, ("", ".new")), (PASSWORD_FILE, ("",)))
              for suffix in suffixes}

SETTINGS = '''"""Settings of the TORVEX demo: stand-ins on loopback, written by `torvex demo`."""
import os

_EXA_IP = {exa_ip!r}
_EXA_TIMEOUT = {timeout!r}
_DB_HOST = {db_host!r}
_PORT = {port!r}
_DB_USER = {user!r}
_DB_NAME = {database!r}


def _password():
    """The SQL Server stand-in's password, from the file {password_file!r} beside this one."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), {password_file!r})
    with open(path, encoding="utf-8") as f:
        return f.read().rstrip("\\r\\n")


_DB_PWD = _password()
'''


class _Stopped(Exception):
    """SIGTERM arrived: leave through the same clean-up as Ctrl-C."""


def add_arguments(parser):
    parser.description = DESCRIPTION
    parser.epilog = EPILOG
    parser.formatter_class = argparse.RawDescriptionHelpFormatter
    parser.add_argument("--dir", metavar="DIR",
                        help="keep the plant, settings, values and password in DIR, which must be empty or an "
                             "earlier demo's, and reuse them there (default: a temporary directory, removed "
                             "afterwards)")
    parser.add_argument("--passes", type=positive_int, metavar="N",
                        help="number of scoring passes (default: 1; with --every, until stopped)")
    cadence = parser.add_mutually_exclusive_group()
    cadence.add_argument("--interval", type=_non_negative_float, metavar="S",
                         help="seconds between passes, each run by its own torvex run (default: 5)")
    cadence.add_argument("--every", metavar="INTERVAL", type=_interval,
                         help="show the service mode: one torvex run --every INTERVAL for all passes "
                              "(seconds or with a unit: 3s, 1m)")


def _non_negative_float(text):
    value = float(text)
    if not (math.isfinite(value) and value >= 0):
        raise argparse.ArgumentTypeError(f"must be a finite number of seconds, 0 or more: {text}")
    return value


def _interval(text):
    """The text itself, handed on to `torvex run --every`, once it reads as a duration."""
    from torvex_tools.durations import parse_duration

    parse_duration(text)
    return text.strip()


# --- the directory -------------------------------------------------------------------------------------------

def _demo_directory(directory):
    """True for a missing directory, or one holding only the demo's files (an interrupted demo's included)."""
    if not os.path.exists(directory):
        return True
    if not os.path.isdir(directory):
        return False
    names = set(os.listdir(directory))
    if SETTINGS_FILE in names:
        try:
            with open(os.path.join(directory, SETTINGS_FILE), encoding="utf-8") as f:
                return f.readline() == SETTINGS.splitlines(keepends=True)[0]
        except OSError:
            return False
    return names <= DEMO_FILES


def write_password(path, password):
    """A new file holding `password`, readable and writable by its owner only (mode 0600)."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with open(fd, "w", encoding="utf-8") as f:
        if hasattr(os, "fchmod"):  # exactly 0600, whatever the umask
            os.fchmod(f.fileno(), 0o600)
        f.write(password + "\n")


def read_password(path):
    with open(path, encoding="utf-8") as f:
        password = f.read().rstrip("\r\n")
    if not password:
        raise ValueError(f"the password file {path} is empty; remove it and the demo writes a new one")
    return password


def previous_settings(path):
    """The constant settings of an earlier demo's config.py ({} when there is none), read without running it."""
    try:
        with open(path, encoding="utf-8") as f:
            tree = ast.parse(f.read(), path)
    except (OSError, SyntaxError, ValueError):
        return {}
    found = {}
    for statement in tree.body:
        if isinstance(statement, ast.Assign) and len(statement.targets) == 1 \
                and isinstance(statement.targets[0], ast.Name):
            with contextlib.suppress(ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
                found[statement.targets[0].id] = ast.literal_eval(statement.value)
    return found


def prepare(directory):
    """Build what `directory` lacks of plant, values and password; returns (password, values, plant reused)."""
    from torvex_tools.demo import plant
    from torvex_tools.standins.realtime import load_values

    db_path = os.path.join(directory, DB_FILE)
    reused = os.path.isfile(db_path)
    if not reused:
        for suffix in PLANT_SUFFIXES:  # of an earlier plant, or of an interrupted build
            with contextlib.suppress(FileNotFoundError):
                os.remove(db_path + suffix)
        plant.build(db_path + ".new")
        os.replace(db_path + ".new", db_path)  # a plant file is complete or absent

    values_path = os.path.join(directory, VALUES_FILE)
    if os.path.exists(values_path):
        values = load_values(values_path)
    else:
        values = plant.initial_values()
        with open(values_path + ".new", "w", encoding="utf-8") as f:
            json.dump(values, f, indent=1, ensure_ascii=False)
        os.replace(values_path + ".new", values_path)

    password_path = os.path.join(directory, PASSWORD_FILE)
    if os.path.exists(password_path):
        password = read_password(password_path)
    else:
        password = secrets.token_urlsafe(24)
        write_password(password_path, password)
    return password, values, reused


def write_settings(directory, *, exa_ip, db_host, port, user="sa", database="TORVEX"):
    path = os.path.join(directory, SETTINGS_FILE)
    with open(path, "w", encoding="utf-8") as f:
        f.write(SETTINGS.format(exa_ip=exa_ip, timeout=EXA_TIMEOUT, db_host=db_host, port=port, user=user,
                                database=database, password_file=PASSWORD_FILE))
    return path


# --- the stand-ins -------------------------------------------------------------------------------------------

def start_sqlserver(db_path, password, port=0):
    """The SQL Server stand-in on 127.0.0.1, on `port` when it is still free, else on any free port."""
    from torvex_tools.standins.sqlserver import SqlServerStandin

    if port:
        with contextlib.suppress(OSError):  # taken since the earlier demo
            return SqlServerStandin(db_path, password, address="127.0.0.1", port=port).start()
    return SqlServerStandin(db_path, password, address="127.0.0.1", port=0).start()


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


# --- the child commands --------------------------------------------------------------------------------------

def child_environment():
    """The environment of the child commands: this torvex_tools first on their path."""
    import torvex_tools

    env = dict(os.environ)
    root = os.path.dirname(os.path.dirname(os.path.abspath(torvex_tools.__file__)))
    installed = {os.path.abspath(p) for p in site.getsitepackages() + [site.getusersitepackages()]}
    if root not in installed:  # running from a checkout: the children must import the same package
        env["PYTHONPATH"] = os.pathsep.join(p for p in (root, env.get("PYTHONPATH")) if p)
    return env


def command_name():
    """How a shell here calls `torvex`: by name when that finds this environment's, else by its path."""
    script = os.path.join(os.path.dirname(sys.executable), "torvex.exe" if os.name == "nt" else "torvex")
    if not os.path.isfile(script):
        return f"{shlex.quote(sys.executable)} -m torvex_tools.cli"
    found = shutil.which("torvex")
    if found and os.path.samefile(found, script):
        return "torvex"
    relative = os.path.relpath(script)
    return shlex.quote(script if relative.startswith(os.pardir) else relative)


def command_line(*words):
    return " ".join([command_name()] + [shlex.quote(str(word)) for word in words])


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


# --- what the demo prints ------------------------------------------------------------------------------------

def lookup_heading():
    """The heading of the pass's three lookup lines, naming what they look up in the sample plant."""
    from torvex_tools.demo import plant

    system = next(s for s in plant.SYSTEMS if s[0] == "1")
    return (f"The pass prints three lookups: unit 1, its system 1 ({system[2]}), "
            f"and that system's subsystem 1 ({system[3][0][1]}):")


def next_steps(directory, kept, *, exa_ip, port):
    """The commands to try once the demo has ended; none names a directory that is about to go."""
    if not kept:
        return ["Try next:",
                f"  {command_line('demo', '--dir', 'torvex-demo')}   # keep the plant, settings and values to reuse",
                f"  {command_line('demo', '--every', '3s', '--passes', '5')}   # the service mode",
                f"  {command_line('run', '--help')}   # passes against a real plant"]
    db_path, values_path, password_path = (os.path.join(directory, name)
                                           for name in (DB_FILE, VALUES_FILE, PASSWORD_FILE))
    sqlserver = command_line("standin", "sqlserver", "--db", db_path, "--port", port, "--password-file", password_path)
    realtime = command_line("standin", "realtime", "--values", values_path, "--address", exa_ip, "--drift")
    return [f"Kept in {directory}: {DB_FILE}, {SETTINGS_FILE}, {VALUES_FILE} and {PASSWORD_FILE} "
            "(readable only by you).",
            "Try next:",
            f"  {command_line('demo', '--dir', directory)}   # again, on the kept plant and its results",
            f"  {command_line('demo', '--dir', directory, '--every', '3s', '--passes', '5')}   # the service mode",
            "or serve the kept plant yourself and use it as you would a real one:",
            f"  {sqlserver} &",
            f"  {realtime} &",
            f"  {command_line('run', '--config-dir', directory)}",
            f"  {command_line('show', '--config-dir', directory)}"]


# --- the demo ------------------------------------------------------------------------------------------------

def run(directory, args, *, kept):
    """Prepare `directory`, serve it, and run the passes; returns the exit status."""
    password, values, reused = prepare(directory)
    earlier = previous_settings(os.path.join(directory, SETTINGS_FILE))
    port = earlier.get("_PORT")
    port = port if isinstance(port, int) and 0 < port < 65536 else 0
    # The earlier address first, if it is one of ours: the kept commands then stay right.
    exa_ip = earlier.get("_EXA_IP")
    addresses = tuple(dict.fromkeys(((exa_ip,) if exa_ip in REALTIME_ADDRESSES else ()) + REALTIME_ADDRESSES))
    db_path = os.path.join(directory, DB_FILE)
    with contextlib.ExitStack() as running:
        sqlserver = start_sqlserver(db_path, password, port)
        running.callback(sqlserver.stop)
        realtime = start_realtime(values, addresses)
        running.callback(realtime.stop)
        write_settings(directory, exa_ip=realtime.address, db_host=sqlserver.address, port=sqlserver.port)
        env = child_environment()
        where = db_path if kept else "a temporary directory, removed at the end (--dir DIR keeps it)"
        print(f"Sample plant: {len(values)} points, " +
              (f"kept from an earlier demo with its results, in {where}" if reused else f"built in {where}"))
        print(f"SQL Server stand-in on {sqlserver.address}:{sqlserver.port}, "
              f"real-time stand-in on {realtime.address}:{realtime.port} (drifting values)")
        status = (run_service if args.every else run_passes)(directory, args, env, kept=kept)
        if status != 0:
            return status
        print()
        print("\n".join(next_steps(directory, kept, exa_ip=realtime.address, port=sqlserver.port)))
    return 0


def run_passes(directory, args, env, *, kept):
    """Each pass by its own `torvex run`, the tree shown after each."""
    passes = args.passes or 1
    for number in range(1, passes + 1):
        if number > 1:
            time.sleep(5.0 if args.interval is None else args.interval)
        print()
        print(f"Pass {number} of {passes}" + (f": {command_line('run', '--config-dir', directory)}" if kept else ""))
        print(lookup_heading())
        status = run_child(["run", "--config-dir", directory], env)
        if status != 0:
            print(f"{PROG}: the pass failed (exit status {status})", file=sys.stderr)
            return status
        print()
        status = show(directory, env)
        if status != 0:
            return status
    return 0


def run_service(directory, args, env, *, kept):
    """One `torvex run --every` for all passes, its progress and log lines as it writes them; then the tree."""
    words = ["run", "--every", args.every] + (["--passes", str(args.passes)] if args.passes else [])
    print()
    shown = words + (["--config-dir", directory] if kept else [])  # no directory that is about to go
    print(f"Service mode: {command_line(*shown)}"
          + ("" if args.passes else "  (Ctrl-C stops it)"))
    status = run_child(words + ["--config-dir", directory], env)
    if status != 0:
        print(f"{PROG}: the service run failed (exit status {status})", file=sys.stderr)
        return status
    print()
    return show(directory, env)


def show(directory, env):
    status = run_child(["show", "--config-dir", directory], env)
    if status != 0:
        print(f"{PROG}: torvex show failed (exit status {status})", file=sys.stderr)
    return status


def main(args):
    kept = bool(args.dir)
    directory = os.path.abspath(args.dir) if kept else tempfile.mkdtemp(prefix="torvex-demo-")

    previous = {signum: signal.signal(signum, _signals.handler) for signum in (signal.SIGINT, signal.SIGTERM)}
    try:
        if kept:
            if not _demo_directory(directory):
                print(f"{PROG}: {directory} is neither empty nor an earlier demo's directory; "
                      "its files are left alone", file=sys.stderr)
                return 2
            os.makedirs(directory, exist_ok=True)
        return run(directory, args, kept=kept)
    except KeyboardInterrupt:
        return 130
    except _Stopped:
        return 128 + signal.SIGTERM
    except (OSError, ValueError) as exc:  # a file, a port, or a kept file that does not read
        print(f"{PROG}: {exc}", file=sys.stderr)
        return 1
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
        if not kept:
            shutil.rmtree(directory, ignore_errors=True)
