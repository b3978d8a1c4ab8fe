"""Terminal text: every value read from the tables goes through here before it reaches a terminal or a text log.

Cells are written by people and tools we do not control, so a value is shown
with its control characters escaped (an escape sequence can retitle, clear or
recolour a terminal; a newline can forge a log line) and cut to a readable
width with a mark that says how much was left out. Layouts take a fixed cap,
never the width of the longest cell. JSON output does not come through here:
it keeps values exact.
"""
import re
import sys
import unicodedata

VALUE_WIDTH = 80      # characters of one value in a line (a name, a cell, a formula)
NAME_WIDTH = 48       # the widest the name column of a tree or table grows
LINE_WIDTH = 1000     # characters of a whole diagnosis or log line
_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\ufeff]")
_NAMED = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _escape_one(char):
    if char in _NAMED:
        return _NAMED[char]
    code = ord(char)
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def escape_controls(text):
    """`text` with control, line-breaking and direction-changing characters written as \\x1b, \\n, \\u202e."""
    return _CONTROL.sub(lambda match: _escape_one(match.group()), text)


def _text_of(value, limit):
    """(the text to show of `value`, at least its first `limit` characters; its whole length)."""
    if isinstance(value, str):
        return value, len(value)
    if isinstance(value, (bytes, bytearray)):
        return bytes(value[:limit * 4]).decode("utf-8", "replace"), len(value)
    text = str(value)
    return text, len(text)


def safe(value, limit=VALUE_WIDTH):
    """`value` as text for one line: control characters escaped, cut after `limit` characters with a mark.

    The mark says how many characters of the value were left out:
    "abc...(+1048573 chars)". Only the part that is shown is examined, so a
    value of any size costs the same.
    """
    text, total = _text_of(value, limit)
    if total <= limit and not _CONTROL.search(text) and not _has_wide(text):
        return text
    shown, width, used = [], 0, 0
    for char in text[:limit]:
        piece = _escape_one(char) if _CONTROL.match(char) else char
        size = _cells(piece)
        if width + size > limit:
            break
        shown.append(piece)
        width += size
        used += 1
    left = total - used
    return "".join(shown) + (f"...(+{left} chars)" if left else "")


def quoted(value, limit=VALUE_WIDTH):
    """A text value in quotes (a cell in a report), NULL for None, else as `safe`."""
    if value is None:
        return "NULL"
    if isinstance(value, str):
        return "'" + safe(value, limit) + "'"
    return safe(value, limit)


def line(text, limit=LINE_WIDTH):
    """A whole line (a diagnosis, a log message): every line break and control character escaped, cut at `limit`."""
    return safe(text, limit)


def _has_wide(text):
    return any(unicodedata.east_asian_width(c) in "WF" for c in text) if not text.isascii() else False


def _cells(piece):
    """Terminal cells a piece of text takes (East Asian wide characters take two)."""
    if piece.isascii():
        return len(piece)
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 0 if unicodedata.combining(c) else 1 for c in piece)


def cells(text):
    return _cells(text)


def pad(text, width):
    """`text` padded with spaces to `width` terminal cells."""
    return text + " " * max(0, width - _cells(text))


# --- streams and consoles ------------------------------------------------------------------------------------

def writes_unicode(stream):
    """Whether `stream` can take any text (box and bar glyphs, names in any script)."""
    try:
        "█░…".encode(getattr(stream, "encoding", None) or "ascii")
    except (UnicodeEncodeError, LookupError):
        return False
    return True


def make_console(stream):
    """A rich console on `stream`: colour only on a terminal without NO_COLOR; no markup, emoji or wrapping."""
    from rich.console import Console

    return Console(file=stream, highlight=False, emoji=False, markup=False, soft_wrap=True)


def draws_colour(out):
    """Whether the rich console `out` draws colours, as rich decided from the stream and the environment."""
    return out.color_system is not None and not out.no_color


def error(prog, message, stream=None):
    """One line `prog: message` on stderr, made safe."""
    print(f"{prog}: {line(message)}", file=stream or sys.stderr)


__all__ = ["LINE_WIDTH", "NAME_WIDTH", "VALUE_WIDTH", "cells", "draws_colour", "error", "escape_controls", "line",
           "make_console", "pad", "quoted", "safe", "writes_unicode"]
