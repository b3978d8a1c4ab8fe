"""One runner per plant: an OS file lock keyed by the database host, port and name.

The lock lives in a directory private to the user ($XDG_RUNTIME_DIR/torvex,
else torvex-<uid> in the temporary directory), and the operating system
releases it when the process ends, however it ends. The holder's pid is
written into the file for the message of the runner that is refused. A file
left by a process that died is simply locked again by the next runner.
"""
import contextlib
import hashlib
import os
import stat
import sys
import tempfile
import time

_PID_WAIT = 0.5   # seconds a refused runner waits for the holder to write its pid
_ATTEMPTS = 20    # times a runner starts again when the file it locked was being removed


class PlantLocked(Exception):
    def __init__(self, pid):
        super().__init__(f"another torvex run is writing this plant (pid {pid or 'unknown'})")
        self.pid = pid


class LockUnavailable(Exception):
    """The lock file cannot be made or opened."""


def plant_key(config):
    """The text that names a plant: database host, port and name; loopback hosts per network namespace.

    `config` is a Settings or the settings module.
    """
    from torvex_tools.settings import of

    settings = of(config)
    host = str(settings.raw("_DB_HOST") or "").strip().lower()
    port = str(settings.raw("_PORT") or "")
    name = str(settings.raw("_DB_NAME")).lower()
    key = f"{host}\0{port}\0{name}"
    if host in ("localhost", "::1") or host.startswith("127."):
        # A loopback address is a different server in each network namespace.
        with contextlib.suppress(OSError):
            key += "\0" + os.readlink("/proc/self/ns/net")
    return key


def lock_directory():
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if runtime and os.path.isdir(runtime):
        return os.path.join(runtime, "torvex")
    suffix = f"-{os.getuid()}" if hasattr(os, "getuid") else ""
    return os.path.join(tempfile.gettempdir(), f"torvex{suffix}")


def _private_directory(path):
    """Make `path` a directory only this user can use, or refuse one that is not."""
    with contextlib.suppress(FileExistsError):
        os.mkdir(path, 0o700)
    info = os.lstat(path)
    if not stat.S_ISDIR(info.st_mode):
        raise LockUnavailable(f"the lock directory {path} is not a directory")
    if hasattr(os, "getuid") and (info.st_uid != os.getuid() or info.st_mode & 0o077):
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


@contextlib.contextmanager
def plant_lock(config):
    """Hold the plant's lock while the block runs; raises PlantLocked or LockUnavailable.

    The holder removes the file (and the directory, when empty) as it lets
    go, so nothing is left behind; a runner that locked a file that was just
    removed notices it and starts again with a new one.
    """
    path = lock_path(config)
    for _ in range(_ATTEMPTS):
        try:
            fd = _open(path)
        except FileNotFoundError:   # the directory went with the last holder: make it again
            continue
        except OSError as exc:
            raise LockUnavailable(f"cannot open the lock file {path}: {exc.strerror}") from None
        if not _try_lock(fd):
            try:
                raise PlantLocked(_read_pid(fd))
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
        yield path
    finally:
        with contextlib.suppress(OSError):
            os.unlink(path)
        os.close(fd)
        with contextlib.suppress(OSError):
            os.rmdir(os.path.dirname(path))
