"""Durations on the command line: "90", "90s", "15m", "1.5h", "1d"; and counts of 1 or more."""
import argparse
import re

_DURATION = re.compile(r"\s*(\d+(?:\.\d*)?|\.\d+)\s*(s|m|min|h|d)?\s*")
_UNIT_SECONDS = {None: 1, "s": 1, "m": 60, "min": 60, "h": 3600, "d": 86400}
LONGEST = 10 ** 7  # seconds; far beyond any cadence or age, short of what timers and sleeps accept
RETENTION_LONGEST = 36500 * 86400  # seconds of history that may be kept


def _seconds(text):
    """The seconds of a duration text, or 0.0 when it is none."""
    match = _DURATION.fullmatch(text or "")
    return float(match[1]) * _UNIT_SECONDS[match[2]] if match else 0.0


def parse_duration(text):
    """Seconds, above zero and below LONGEST; argparse's error for anything else."""
    seconds = _seconds(text)
    if not 0 < seconds < LONGEST:
        raise argparse.ArgumentTypeError(
            f"not a duration: {text!r} (a number of seconds, or followed by s, m, min, h or d; "
            "above zero and below 10^7 s)")
    return seconds


def parse_retention(text):
    """A span of history to keep, like a duration (90d, 12h) but up to 100 years; argparse's error otherwise."""
    seconds = _seconds(text)
    if not 0 < seconds <= RETENTION_LONGEST:
        raise argparse.ArgumentTypeError(
            f"not a span of time: {text!r} (a number of seconds, or followed by s, m, min, h or d; "
            "above zero and at most 36500d)")
    return seconds


def positive_int(text):
    """A whole number of at least 1; argparse's error for anything else."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text!r}")
    return value
