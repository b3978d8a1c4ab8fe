"""Loopback addresses and ports for the servers a test starts, and for the ones where nothing may listen.

The real-time stand-in must listen on port 9000 (the request URL fixes it), so each one gets its own
loopback address, chosen at random in 127.1.0.0 to 127.254.255.254: outside 127.0.0.0/24, where older
suites, benchmarks and the demo look for addresses in order. The SQL Server stand-in and the other servers
take free ports of 127.0.0.1.

Each address and port handed out is held for the rest of the process by a socket that is bound with
SO_REUSEADDR but never listens. So no other worker, process or later call gets it (a probe, a plain bind
or a bind to port 0 elsewhere finds it taken), a connection to it is refused while no server listens
there, and a server that sets SO_REUSEADDR itself, as socketserver, socket.create_server, asyncio,
uvicorn and prometheus_client all do on POSIX, still listens on it.
"""
import errno
import random
import socket

_rng = random.SystemRandom()
_held = []  # the holding sockets: alive, and so holding, until the process ends


class BusyAddress(OSError):
    """No address could be had; the message is one line that names what is taken."""


def hold(address, port):
    """Bind a non-listening SO_REUSEADDR socket to `address`:`port` and keep it; returns the bound port.

    Raises OSError when something already holds the address.
    """
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind((address, port))
    except BaseException:
        holder.close()
        raise
    _held.append(holder)
    return holder.getsockname()[1]


def is_free(address, port):
    """True when nothing holds `address`:`port` (a wildcard listener on the port counts as holding it)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        try:
            probe.bind((address, port))  # no SO_REUSEADDR: a held address counts as taken
        except OSError:
            return False
    return True


def free_port(host="127.0.0.1"):
    """A TCP port on `host`, free now and held for this process (see the module's docstring)."""
    return hold(host, 0)


def free_loopback(port=9000, tries=200):
    """A 127.x.y.z address, outside 127.0.0.0/24, on which `port` is free now; held for this process."""
    for _ in range(tries):
        address = f"127.{_rng.randrange(1, 255)}.{_rng.randrange(256)}.{_rng.randrange(1, 255)}"
        if not is_free(address, port):
            continue
        try:
            hold(address, port)
        except OSError as exc:  # taken between the probe and the hold
            if exc.errno != errno.EADDRINUSE:
                raise
            continue
        return address
    raise BusyAddress(f"port {port} is taken on {tries} random loopback addresses, the last {address}: "
                      f"something listens on 0.0.0.0:{port} (see `ss -ltnp 'sport = :{port}'`)")
