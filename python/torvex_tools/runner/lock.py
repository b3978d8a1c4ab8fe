"""One runner per plant on this host: an OS file lock keyed by the database's address, port and name.

This is the cheap first check; the guarantee across hosts is the lock in the
plant's database (plantlock.py). The file lives in a directory that only its
user can write, chosen without regard to the environment of a login session,
so that the service and a runner started by hand find the same one:

- $RUNTIME_DIRECTORY, which systemd sets for a unit with RuntimeDirectory=
  (its first entry);
- else /run/torvex when running as root, or when it exists and belongs to
  this user (the service's runtime directory, for a run by hand as the
  service's user);
- else /run/user/<uid>/torvex when /run/user/<uid> belongs to this user;
- else torvex-<uid> in the temporary directory (which PrivateTmp= hides).

The operating system releases the lock when the process ends, however it
ends. The holder's pid is written into the file for the message of the
runner that is refused. A file left by a process that died is simply locked
again by the next runner.
"""
import contextlib
import hashlib
import os
import socket
import stat
import sys
import tempfile
import time

_PID_WAIT = 0.5   # seconds a refused runner waits for the holder to write its pid
_ATTEMPTS = 20    # times a runner starts again when the file it locked was being removed


def plant_label(config):
    """`plant TORVEX on 127.0.0.1:1433`: the database, host and port as configured."""
    return (f"plant {getattr(config, '_DB_NAME', 'TORVEX')} on "
            f"{getattr(config, '_DB_HOST', '?')}:{getattr(config, '_PORT', '?')}")


class PlantLocked(Exception):
    """Another runner holds the plant's lock: on this host (with its pid) or in the database."""

    def __init__(self, config, pid=None, *, here=True):
        where = f" (pid {pid or 'unknown'} on this host)" if here else ""
        super().__init__(f"another torvex run holds the lock of {plant_label(config)}{where}")
        self.pid = pid


class LockUnavailable(Exception):
    """The lock file cannot be made or opened."""


def resolved_address(host):
    """The address `host` names (its first IPv4 address, else its first one); the name itself when it
    does not resolve."""
    try:
        found = socket.getaddrinfo(host, None, type=socket.SOCK_STREAM)
    except (OSError, UnicodeError, ValueError):
        return host
    found.sort(key=lambda entry: entry[0] != socket.AF_INET)
    return found[0][4][0] if found else host


def plant_key(config):
    """The text that names a plant: database address, port and name; loopback addresses per network
    namespace. "localhost" and "127.0.0.1" are one plant. `config` is a Settings or the settings module."""
    from torvex_tools.settings import of

    settings = of(config)
    host = resolved_address(str(settings.raw("_DB_HOST") or "").strip().lower())
    port = str(settings.raw("_PORT") or "")
    name = str(settings.raw("_DB_NAME")).lower()
    key = f"{host}\0{port}\0{name}"
    if host in ("localhost", "::1") or host.startswith("127."):
        # A loopback address is a different server in each network namespace.
        with contextlib.suppress(OSError):
            key += "\0" + os.readlink("/proc/self/ns/net")
    return key


SERVICE_DIRECTORY = "/run/torvex"


def _owned(path):
    try:
        info = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISDIR(info.st_mode) and info.st_uid == os.getuid()


def lock_directory():
    """The directory of the lock files (see the module's description)."""
    runtime = os.environ.get("RUNTIME_DIRECTORY", "").split(":")[0]
    if runtime:
        return runtime
    if not hasattr(os, "getuid"):  # pragma: no cover - Windows
        return os.path.join(tempfile.gettempdir(), "torvex")
    uid = os.getuid()
    if uid == 0 or _owned(SERVICE_DIRECTORY):
        return SERVICE_DIRECTORY
    if _owned(f"/run/user/{uid}"):
        return f"/run/user/{uid}/torvex"
    return os.path.join(tempfile.gettempdir(), f"torvex-{uid}")


def _private_directory(path):
    """Make `path` a directory only this user can write, or refuse one that is not."""
    with contextlib.suppress(FileExistsError):
        os.mkdir(path, 0o700)
    info = os.lstat(path)
    if not stat.S_ISDIR(info.st_mode):
        raise LockUnavailable(f"the lock directory {path} is not a directory")
    if hasattr(os, "getuid") and (info.st_uid != os.getuid() or info.st_mode & 0o022):
        raise LockUnavailable(f"the lock directory {path} is not private to this user")


def lock_path(config):
    digest = hashlib.sha256(plant_key(config).encode("utf-8", "surrogatepass")).hexdigest()[:24]
    return os.path.join(lock_directory(), f"plant-{digest}.lock")


def _read_pid(fd):
    deadline = time.monotonic() + _PID_WAIT
    while True:
        os.lseek(fd, 0, os.SEEK_SET)
        text = os.read(fd, 32).decode("ascii", "replace").strip()
        if text.isdigit() or time.monotonic() > deadline:
            return int(text) if text.isdigit() else None
        time.sleep(0.02)


if sys.platform == "win32":  # pragma: no cover - exercised on Windows only
    import msvcrt

    _LOCK_OFFSET = 1 << 20   # the locked byte lies beyond the pid, which stays readable

    def _try_lock(fd):
        os.lseek(fd, _LOCK_OFFSET, os.SEEK_SET)
        try:
            msvcrt.locking(fd, msvcrt.LK_NBLCK, 1)
        except OSError:
            return False
        return True
else:
    import fcntl

    def _try_lock(fd):
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        return True


def _open(path):
    _private_directory(os.path.dirname(path))
    return os.open(path, os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0), 0o600)


def _is_at(fd, path):
    """Whether the open file `fd` is still the file at `path` (its last holder may have removed it)."""
    try:
        here, there = os.fstat(fd), os.stat(path)
    except OSError:
        return False
    return (here.st_dev, here.st_ino) == (there.st_dev, there.st_ino)


class FileLock:
    """The plant's lock file on this host: `acquire()` takes it or raises PlantLocked or LockUnavailable.

    The holder removes the file as it lets go (and the directory, when it is
    one of the fallbacks and empty), so nothing is left behind; a runner that
    locked a file that was just removed notices it and starts again.
    """

    def __init__(self, config):
        self.config = config
        self.path = lock_path(config)
        self._fd = None

    @property
    def held(self):
        return self._fd is not None

    def acquire(self):
        if self._fd is not None:
            return self.path
        path = self.path
        for _ in range(_ATTEMPTS):
            try:
                fd = _open(path)
            except FileNotFoundError:   # the directory went with the last holder: make it again
                continue
            except OSError as exc:
                raise LockUnavailable(f"cannot open the lock file {path}: {exc.strerror}") from None
            if not _try_lock(fd):
                try:
                    raise PlantLocked(self.config, _read_pid(fd))
                finally:
                    os.close(fd)
            if _is_at(fd, path):
                break
            os.close(fd)
        else:
            raise LockUnavailable(f"cannot settle the lock file {path}")
        try:
            os.ftruncate(fd, 0)
            os.lseek(fd, 0, os.SEEK_SET)
            os.write(fd, f"{os.getpid()}\n".encode("ascii"))
        except OSError as exc:
            os.close(fd)
            raise LockUnavailable(f"cannot write the lock file {path}: {exc.strerror}") from None
        self._fd = fd
        return path

    def release(self):
        fd, self._fd = self._fd, None
        if fd is None:
            return
        with contextlib.suppress(OSError):
            os.unlink(self.path)
        os.close(fd)
        directory = os.path.dirname(self.path)
        if directory != os.environ.get("RUNTIME_DIRECTORY", "").split(":")[0]:
            with contextlib.suppress(OSError):
                os.rmdir(directory)


@contextlib.contextmanager
def plant_lock(config):
    """Hold the plant's lock file while the block runs; raises PlantLocked or LockUnavailable."""
    held = FileLock(config)
    path = held.acquire()
    try:
        yield path
    finally:
        held.release()
