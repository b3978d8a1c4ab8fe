"""Loopback addresses and ports for the servers a test starts.

The real-time stand-in must listen on port 9000 (the request URL fixes it), so each one gets
its own loopback address, chosen at random in 127.0.0.0/8 so that parallel workers and other
processes on the machine do not meet. The SQL Server stand-in takes any free port.
"""
import random
import socket

_rng = random.SystemRandom()


def free_port(host="127.0.0.1"):
    """A TCP port on `host` that is free at the moment of the call."""
    with socket.socket() as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


def is_free(address, port):
    """True when nothing holds `address`:`port` (a wildcard listener on the port counts as holding it)."""
    with socket.socket() as probe:
        try:
            probe.bind((address, port))
        except OSError:
            return False
    return True


def free_loopback(port=9000, tries=100):
    """A 127.x.y.z address other than 127.0.0.1 on which `port` is free now."""
    for _ in range(tries):
        address = f"127.{_rng.randrange(1, 255)}.{_rng.randrange(256)}.{_rng.randrange(1, 255)}"
        if is_free(address, port):
            return address
    raise OSError(f"no free loopback address for port {port} after {tries} tries "
                  f"(does something listen on 0.0.0.0:{port}?)")
