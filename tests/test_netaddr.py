"""The suites' address helper: what it hands out is free, stays its holder's, and still takes a server."""
import socket

import pytest

from netaddr import BusyAddress, free_loopback, free_port, is_free


def listen(address, port):
    """A listening socket as the stand-ins open theirs (SO_REUSEADDR, as socket.create_server sets it)."""
    return socket.create_server((address, port))


PICKS = {
    "free_loopback": lambda: (free_loopback(), 9000),  # outside 127.0.0.0/24, where older suites listen
    "free_port": lambda: ("127.0.0.1", free_port()),
}


@pytest.mark.parametrize("pick", PICKS)
def test_an_address_handed_out_is_held_refuses_connections_and_takes_a_server(pick):
    address, port = PICKS[pick]()
    assert address == "127.0.0.1" if pick == "free_port" else not address.startswith(("127.0.0.", "127.255."))
    assert not is_free(address, port)  # another process's probe finds it taken
    with pytest.raises(OSError):  # and so does a plain bind
        socket.socket().bind((address, port))
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((address, port), timeout=5).close()
    for _ in range(2):  # a server can listen there, and again after the first one closed
        with listen(address, port) as server:
            with socket.create_connection((address, port), timeout=5):
                server.accept()[0].close()


def test_addresses_and_ports_are_never_handed_out_twice():
    addresses = [free_loopback() for _ in range(50)]
    ports = [free_port() for _ in range(50)]
    assert len(set(addresses)) == len(addresses) and len(set(ports)) == len(ports)
    taken = []
    for _ in range(200):  # a bind to port 0 elsewhere does not get a held port
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        taken.append(probe)
    assert not {s.getsockname()[1] for s in taken} & set(ports)
    for probe in taken:
        probe.close()


def test_a_port_taken_on_every_loopback_address_is_named_in_one_line():
    with listen("0.0.0.0", 0) as wildcard:
        port = wildcard.getsockname()[1]
        with pytest.raises(BusyAddress) as busy:
            free_loopback(port, tries=5)
    message = str(busy.value)
    assert "\n" not in message and f"0.0.0.0:{port}" in message and f"port {port} is taken" in message
