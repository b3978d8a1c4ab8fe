"""A stop flag that a signal handler may set."""
import contextlib
import os
import select
import time

# The longest a wait sleeps without running Python code. A signal that the kernel
# hands to another thread does not interrupt the main thread's select(); its
# handler runs only once the main thread runs bytecode again.
POLL_SECONDS = 0.5


class StopFlag:
    """A one-way flag for signal handlers, which the main thread can wait on with a time-out.

    A Python signal handler runs in the main thread between two bytecodes, possibly
    while that thread holds the lock inside a `threading.Event` it is waiting on;
    `Event.set()` from the handler then waits for that lock for ever. Setting this
    flag takes no lock: it records the fact and writes a byte to a pipe that
    `wait()` selects on, so a wait already under way, or about to begin, wakes at once
    (within POLL_SECONDS when the signal reached another thread).
    """

    def __init__(self):
        self._set = False
        self._read, self._write = os.pipe()
        os.set_blocking(self._write, False)

    def set(self):
        self._set = True
        with contextlib.suppress(OSError):  # the pipe is full or closed: a wake-up is already there or not needed
            os.write(self._write, b"\0")

    def is_set(self):
        return self._set

    def wait(self, timeout=None):
        """Until the flag is set or `timeout` seconds passed; returns whether it is set."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while not self._set:
            left = POLL_SECONDS if deadline is None else min(POLL_SECONDS, deadline - time.monotonic())
            if left <= 0:
                break
            select.select([self._read], [], [], left)
        return self._set

    def close(self):
        """Release the pipe; a later set() is harmless, a later wait() is an error."""
        for fd in (self._read, self._write):
            with contextlib.suppress(OSError):
                os.close(fd)
        self._read = self._write = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
