"""systemd's notify protocol: READY=1 and STATUS= lines to the socket in $NOTIFY_SOCKET.

A message is one datagram on an AF_UNIX socket; a name that starts with "@"
is in the abstract namespace (a leading NUL byte). Without $NOTIFY_SOCKET the
process is not under a notify unit and nothing is sent. A message that
cannot be sent is dropped: the service must not fail for its supervisor's
sake.
"""
import os
import socket

MAX_STATUS = 200   # characters of a STATUS= line


def _address(value):
    if not value or value[0] not in "/@":
        return None      # unset, or a kind of socket (vsock) this sender does not speak
    return "\0" + value[1:] if value[0] == "@" else value


def one_line(text, limit=MAX_STATUS):
    """`text` on one line of at most `limit` characters, control characters escaped."""
    text = "".join(c if c.isprintable() else c.encode("unicode_escape").decode("ascii") for c in str(text))
    return text if len(text) <= limit else text[:limit - 3] + "..."


class Notifier:
    def __init__(self, environ=None):
        environ = os.environ if environ is None else environ
        self.address = _address(environ.get("NOTIFY_SOCKET", ""))

    def send(self, *lines):
        if self.address is None:
            return False
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | getattr(socket, "SOCK_CLOEXEC", 0)) as sock:
                sock.sendto("\n".join(lines).encode("utf-8", "replace"), self.address)
        except OSError:
            return False
        return True

    def ready(self, status):
        return self.send("READY=1", f"STATUS={one_line(status)}")

    def status(self, status):
        return self.send(f"STATUS={one_line(status)}")

    def stopping(self):
        return self.send("STOPPING=1")
