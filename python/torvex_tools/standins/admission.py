"""Who a stand-in serves when clients come in floods: pure bookkeeping, no I/O.

`PendingLogins` is the budget of connections that have not completed a login,
in all and per client address. When a new connection finds it full, one
that has come least far is dropped to make room: the one with the fewest
whole messages sent, and of those the one that has gone longest without
sending anything, from the new connection's own address when that is at its
cap, else from the address that holds the most. A real driver sends its
login messages as soon as it is answered, so idle, half-sent and trickling
connections go first, and a flood from a few addresses cannot keep a client
of another address out. (A flood from the client's own address, reconnecting
as fast as it is dropped, still can.)

`LoginThrottle` slows guessing: after a few failed logins from one address,
each further attempt from it is checked only after a growing delay, one at a
time, so parallel connections do not help either. A correct login from
another address is never slowed.

`Once` limits log lines to one per key and quiet period.
"""
import collections
import time


class PendingLogins:
    """Connections not yet logged in, at most `total` in all and `per_address` from one address.

    Each one is an object with the attributes `address` (of its client) and
    `progress`, a value that orders connections by how far they have come
    (the least first), e.g. (messages sent, time.monotonic() of the last bytes).
    """

    def __init__(self, total, per_address):
        if total < 1 or per_address < 1:
            raise ValueError("the pre-login budget and its per-address cap must be at least 1")
        self.total = total
        self.per_address = per_address
        self._by_address = {}  # address -> set of connections
        self._count = 0

    def __len__(self):
        return self._count

    def admit(self, connection):
        """Count `connection` in; return the connection to drop to make room (or None), and why.

        The one dropped is the least advanced one of the same address when
        that address is at its cap, else, when the budget is full, the least
        advanced one of the address that holds the most. It is already
        counted out.
        """
        address = connection.address
        victim = reason = None
        mine = self._by_address.get(address)
        if mine is not None and len(mine) >= self.per_address:
            victim, reason = min(mine, key=_progress), "address"
        elif self._count >= self.total:
            victim, reason = min(max(self._by_address.values(), key=len), key=_progress), "total"
        if victim is not None:
            self.remove(victim)
        self._by_address.setdefault(address, set()).add(connection)
        self._count += 1
        return victim, reason

    def remove(self, connection):
        """Count a connection out (it logged in or left); False if it was not counted."""
        address = connection.address
        mine = self._by_address.get(address)
        if mine is None or connection not in mine:
            return False
        mine.discard(connection)
        if not mine:
            del self._by_address[address]
        self._count -= 1
        return True


def _progress(connection):
    return connection.progress


class LoginThrottle:
    """Failed logins by client address, and the wait they impose on the next attempts.

    Once `free` attempts from an address have failed, the next one is checked
    `first` seconds after the previous one, and each further failure doubles
    that, up to `longest`. An address is forgotten `quiet` seconds after its
    last failure; at most `addresses` are remembered (the least recent go).
    """

    def __init__(self, free=5, first=0.25, longest=4.0, quiet=60.0, addresses=10000, clock=time.monotonic):
        if not longest >= 0:
            raise ValueError("the longest login delay must not be negative")
        self.free = free
        self.first = first
        self.longest = longest
        self.quiet = quiet
        self.addresses = addresses
        self._clock = clock
        self._state = collections.OrderedDict()  # address -> [failures, last failure, next check]

    def _current(self, address, now):
        state = self._state.get(address)
        if state is not None and now - state[1] > self.quiet:
            del self._state[address]
            return None
        return state

    def delay(self, failures):
        if failures < self.free:
            return 0.0
        return min(self.first * 2 ** (failures - self.free), self.longest)

    def reserve(self, address, deadline=None):
        """Seconds to wait before checking an attempt from `address`; None if that passes `deadline`.

        The wait is reserved: the next attempt from the address waits after it.
        """
        now = self._clock()
        state = self._current(address, now)
        if state is None or state[0] < self.free:
            return 0.0
        at = max(now, state[2])
        if deadline is not None and at > deadline:
            return None
        state[2] = at + self.delay(state[0])
        return at - now

    def failed(self, address):
        """Count a failed login; the number of failures from the address in its current burst."""
        now = self._clock()
        state = self._current(address, now)
        if state is None:
            state = self._state[address] = [0, now, now]
            while len(self._state) > self.addresses:
                self._state.popitem(last=False)
        state[0] += 1
        state[1] = now
        state[2] = max(state[2], now + self.delay(state[0]))
        self._state.move_to_end(address)
        return state[0]

    def failures(self, address):
        state = self._current(address, self._clock())
        return 0 if state is None else state[0]


class Once:
    """True for a key at most once per `quiet` seconds of its not being asked about; at most `keys` kept."""

    def __init__(self, quiet=60.0, keys=1000, clock=time.monotonic):
        self.quiet = quiet
        self.keys = keys
        self._clock = clock
        self._seen = collections.OrderedDict()

    def __call__(self, key):
        now = self._clock()
        last = self._seen.pop(key, None)
        self._seen[key] = now
        while len(self._seen) > self.keys:
            self._seen.popitem(last=False)
        return last is None or now - last > self.quiet
