"""Stand-ins for the two outside services: SQL Server and the real-time database."""
import logging
import signal

from ..signals import StopFlag

# The stand-ins log through `logging`; a program that embeds them decides what is shown.
logging.getLogger(__name__).addHandler(logging.NullHandler())


def serve_until_signalled(announce, stop):
    """Call announce(), wait for SIGINT or SIGTERM, then call stop().

    The handlers are in place before the announcement, so a signal sent as soon
    as it appears is caught; the handlers from before are back afterwards.
    """
    stopping = StopFlag()
    previous = {}
    try:
        for sig in (signal.SIGINT, signal.SIGTERM):
            previous[sig] = signal.signal(sig, lambda *_: stopping.set())
        announce()
        stopping.wait()
    finally:
        try:
            stop()
        finally:
            for sig, handler in previous.items():
                signal.signal(sig, handler)
            stopping.close()
