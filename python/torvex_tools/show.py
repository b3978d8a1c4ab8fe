"""`torvex show`: the health tree as the latest pass wrote it into the database.

The five result tables are read through the module's own `MSSQL` with the
deployment's settings, so this works against a real SQL Server as well as
the stand-in. The tree follows the children columns of the weight tables:
unit -> system -> subsystem -> item. Rows no parent names are listed after
the units, so that nothing written is hidden.

The header says how long ago the latest results were written (from the
tables' time column, the local time of the pass); `--max-age` turns results
older than that into exit status 1, for monitoring.
"""
import argparse
import datetime
import json
import math
import sys
import time

from torvex_tools import console
from torvex_tools.durations import parse_duration, positive_int
from torvex_tools.settings import add_config_dir

PROG = "torvex show"
DESCRIPTION = "Print the health tree (unit, system, subsystem, item) and the conditions from the result tables."
EPILOG = """\
writes:
  stdout    the tree, or with --why the ranking (JSON with --json); nothing is written to the database
  stderr    a warning when the results are older than --max-age

exit status:
  0  the tree was printed (and the results are recent enough for --max-age)
  1  the results are older than --max-age, or were never written, or a table could not be read;
     with --why: no unit, system or subsystem has that output name
  2  usage or settings
  3  SQL Server unreachable, login refused, or no answer within _DB_TIMEOUT seconds (default 30)
"""

# (level, table, children column, level of the children)
LEVELS = (
    ("unit", "unitweightlist", "systemlist", "system"),
    ("system", "systemweightlist", "subsystemlist", "subsystem"),
    ("subsystem", "subsystemweightlist", "scorelist", "item"),
    ("item", "scorelist", None, None),
)
TABLES = ("conditionlist",) + tuple(table for _, table, _, _ in LEVELS)

BAR_WIDTH = 20
# Colour bands of a score, best first: (colour, lowest score of the band, what it means, its range)
BANDS = (("green", 0.8, "good", "0.8 or more"), ("yellow", 0.5, "fair", "0.5 to 0.8"),
         ("red", -math.inf, "poor", "below 0.5"))
# A stamp this far ahead of the clock is reported as such; less is taken for clock jitter.
CLOCK_SKEW = 60.0

def add_arguments(parser):
    parser.description = DESCRIPTION
    parser.epilog = EPILOG
    parser.formatter_class = argparse.RawDescriptionHelpFormatter
    add_config_dir(parser)
    parser.add_argument("--json", action="store_true", help="print the tree as JSON")
    parser.add_argument("--why", metavar="OUTPUT",
                        help="instead of the tree: what pulls the score of this unit, system or subsystem "
                             "(its output name) down, largest share first")
    parser.add_argument("--top", type=positive_int, default=10, metavar="N",
                        help="with --why: the N largest contributors (default: 10)")
    parser.add_argument("--max-age", type=parse_duration, metavar="AGE",
                        help="exit 1 with a warning when the latest results are older than AGE "
                             "(seconds, or with a unit: 90s, 15m, 2h, 1d)")


def read_tables(settings, module=None):
    """The rows of the five result tables and of pointconfigs, read with the connection settings (a Settings).

    The login and each SELECT are bounded by _DB_TIMEOUT seconds, as `torvex check` bounds them.
    `module` is the TORVEX module whose MSSQL reads them (default: the imported one).
    """
    if module is None:
        import TORVEX as module

    from torvex_tools.database import timed_connections
    from torvex_tools.settings import of

    settings = of(settings)
    with timed_connections(module, settings):
        ms = module.MSSQL(**settings.connection())
        return {table: ms.ExecQuery(f"SELECT * FROM [TORVEX].[dbo].[{table}]")
                for table in TABLES + ("pointconfigs",)}


def _text(value):
    return None if value is None else str(value)


def _score(result):
    """The numeric score of a result text, or None (not written, not a number, not finite)."""
    try:
        score = float(result)
    except (TypeError, ValueError):
        return None
    return score if math.isfinite(score) else None


def _weight(text):
    """A weight as the aggregation reads it (float() of the text), or None when it is no finite number."""
    return _score(text)


def _node(level, key, row, points):
    result = _text(row.get("result"))
    node = {
        "level": level,
        "key": key,
        "name": _text(row.get("description") or row.get("scoreoutput")),
        "output": _text(row.get("scoreoutput")),
        "result": result,
        "score": _score(result),
        "time": _text(row.get("time")),
        "children": [],
    }
    if level == "item":
        node["formula"] = _text(row.get("formula"))
        node["points"] = [_text(points.get(row.get(column), {}).get("pointname"))
                          for column in ("firstpoint", "secondpoint") if row.get(column) is not None]
    else:
        node["weights"] = []  # one per child, in order: the weight, or None when it is no number
        node["missing"] = 0   # children references to no row
    return node


def _position(key, count):
    """The row position a children entry names ("0", "1", ... exactly, as the engine keys rows), or None."""
    if not (key.isascii() and key.isdigit()) or (len(key) > 1 and key[0] == "0"):
        return None
    position = int(key)
    return position if position < count else None


def build_tree(tables, *, consume=False):
    """{"time": latest stamp, "tree": [unit nodes, then unreached rows], "conditions": [...]}.

    Rows are keyed by position ("0", "1", ...) as the engine keys them; a
    children reference to no row is skipped and counted in the parent's
    "missing". One node is made per row, the items first, so time and memory
    grow with the rows (a row named by several parents is one node shared by
    them); with `consume` each row is let go as soon as its node is made (the
    caller no longer needs them). Items name their points from `pointconfigs`
    when the tables hold it.
    """
    latest = None

    def stamp(row):
        nonlocal latest
        moment = row.get("time")
        if moment is not None:  # "%Y-%m-%d %H:%M:%S" (or a datetime column's str()) sorts by time
            text = str(moment)
            latest = text if latest is None or text > latest else latest
        return moment

    points = {str(i): row for i, row in enumerate(tables.get("pointconfigs") or ()) if isinstance(row, dict)}
    below, below_reached = [], bytearray()
    tops = []
    for level, table, column, _ in reversed(LEVELS):  # item, subsystem, system, unit
        rows = tables[table]
        made, reached = [], bytearray(len(rows))
        for position in range(len(rows)):
            row = rows[position]
            if consume:
                rows[position] = None
            stamp(row)
            node = _node(level, str(position), row, points)
            listed = row.get(column) if column is not None else None
            if isinstance(listed, str):
                references = listed.split(",")
                weights = row.get("weightlist")
                weights = weights.split(",") if isinstance(weights, str) else []
                if len(weights) != len(references):  # the aggregation refuses such a row: no weight holds
                    weights = [None] * len(references)
                for key, weight in zip(references, weights):
                    child = _position(key, len(below))
                    if child is not None:
                        node["children"].append(below[child])
                        node["weights"].append(_weight(weight))
                        below_reached[child] = 1
                    else:
                        node["missing"] += 1
            made.append(node)
        if below:
            tops.append([node for node, was in zip(below, below_reached) if not was])
        below, below_reached = made, reached
    tree = below + [node for unreached in reversed(tops) for node in unreached]

    conditions = []
    for row in tables["conditionlist"]:
        stamp(row)
        conditions.append({"name": _text(row.get("description") or row.get("code")), "code": _text(row.get("code")),
                           "inputlist": _text(row.get("inputlist")), "result": _text(row.get("result")),
                           "time": _text(row.get("time"))})
    return {"time": latest, "tree": tree, "conditions": conditions}


# --- age of the results --------------------------------------------------------------------------------------

def stamp_seconds(stamp):
    """Seconds since the epoch of a result stamp, or None when it is no date and time.

    The write-back stamps rows with the local time text "%Y-%m-%d %H:%M:%S"; a
    datetime column comes back as a datetime, whose text has the same form.
    A stamp without a zone is taken as local time, as it was written.
    """
    try:
        return datetime.datetime.fromisoformat(str(stamp).strip()).timestamp()
    except (ValueError, OverflowError, OSError):
        return None


def format_span(seconds):
    """A span of time for people, rounded down: "12 s", "4 min", "3 h 5 min", "2 days 1 h"."""
    seconds = int(seconds)
    if seconds < 60:
        return f"{seconds} s"
    minutes, hours, days = seconds // 60, seconds // 3600, seconds // 86400
    if minutes < 60:
        return f"{minutes} min"
    if hours < 48:
        return f"{hours} h {minutes % 60} min" if minutes % 60 else f"{hours} h"
    return f"{days} days {hours % 24} h" if hours % 24 else f"{days} days"


def results_age(data, now):
    """Seconds since the latest stamp (negative when it lies ahead of `now`), or None when there is none."""
    moment = None if data["time"] is None else stamp_seconds(data["time"])
    return None if moment is None else now - moment


def staleness(data, age, max_age):
    """The warning for --max-age, or None when the results are recent enough."""
    limit = format_span(max_age)
    if data["time"] is None:
        return f"no results have been written yet (--max-age {limit})"
    if age is None:
        return f"cannot tell the age of the results from their time stamp {data['time']!r} (--max-age {limit})"
    if age > max_age:
        return f"the latest results were written {format_span(age)} ago, longer ago than --max-age {limit}"
    return None


# --- drawing -------------------------------------------------------------------------------------------------

def band_of(score):
    return next(band for band in BANDS if score >= band[1])


def render_lines(data, *, age=None, colour=False, glyphs=("#", "-")):
    """The header, the tree, its legend and the conditions, one line at a time.

    Each line is a list of (text, style or None). Table texts are made safe by
    the console and the name column is as wide as the widest name up to
    console.NAME_WIDTH, so no cell sizes the layout. `colour` says whether
    the colours are drawn, for the legend.
    """
    earlier = []  # a row whose stamp is older than the latest: an earlier pass wrote it

    def stamp(time):
        if time is None or time == data["time"]:
            return ("", None)
        earlier.append(True)
        return ("  written " + console.safe(time), "dim")

    def walk(nodes, depth):
        for node in nodes:
            yield depth, node
            yield from walk(node["children"], depth + 1)

    def label(depth, name):
        return "  " * depth + console.safe(name or "", console.NAME_WIDTH)

    width = min(max((console.cells(label(depth, node["name"])) for depth, node in walk(data["tree"], 0)), default=10),
                console.NAME_WIDTH)
    width = max(width, 10)
    full, empty = glyphs
    shown_time = console.safe(data["time"]) if data["time"] is not None else None

    if data["time"] is None:
        header = "Health scores: no results written yet"
    elif age is None:
        header = f"Health scores, latest results written {shown_time}"
    elif age < -CLOCK_SKEW:
        header = (f"Health scores, latest results stamped {shown_time}, "
                  f"{format_span(-age)} ahead of this machine's clock")
    else:  # a second or so ahead is the clock's jitter
        header = f"Health scores, latest results written {format_span(max(age, 0.0))} ago ({shown_time})"
    yield [(header, None)]
    any_entry = False
    for depth, node in walk(data["tree"], 0):
        any_entry = True
        text = console.pad(label(depth, node["name"]), width)
        score = node["score"]
        if node["result"] is None:
            yield [(f"{text}  ", None), ("(not written)", "dim")]
        elif score is None:  # written, but no finite number
            yield [(f"{text}  {console.safe(node['result']):>6}", None), stamp(node["time"])]
        else:
            filled = round(min(max(score, 0.0), 1.0) * BAR_WIDTH)
            shade = band_of(score)[0]
            yield [(f"{text}  ", None), (f"{score:6.3f}", shade), (" ", None), (full * filled, shade),
                   (empty * (BAR_WIDTH - filled), None), stamp(node["time"])]

    if any_entry:
        yield [("", None)]
        yield from legend(colour=colour, glyph=full, earlier=bool(earlier))
    if data["conditions"]:
        yield [("", None)]
        yield [("Conditions", None)]
        names = [console.safe(c["name"] or "", console.NAME_WIDTH) for c in data["conditions"]]
        width = min(max(console.cells(name) for name in names), console.NAME_WIDTH)
        for name, condition in zip(names, data["conditions"]):
            code = f"  [{console.safe(condition['code'])}]" if condition["code"] != condition["name"] else ""
            if condition["result"] is None:
                yield [(f"  {console.pad(name, width)}  ", None), ("(not written)", "dim"), (code, None)]
            else:
                yield [(f"  {console.pad(name, width)}  {console.safe(condition['result']):<5}{code}", None),
                       stamp(condition["time"])]


def render(data, **options):
    """The lines of render_lines as rich Text (their colours as styles)."""
    from rich.text import Text

    lines = []
    for parts in render_lines(data, **options):
        text = Text()
        for part, style in parts:
            text.append(part, style)
        lines.append(text)
    return lines


def legend(*, colour, glyph, earlier):
    """What the scores, the bars and (when drawn) the colours and the older stamps mean."""
    yield [("Scores run from 0 to 1, 1 is healthy; each bar fills with its score.", None)]
    if colour:
        bands = [("Colours:", None)]
        for shade, _, meaning, span in BANDS:
            bands += [("  ", None), (f"{glyph * 2} {meaning}", shade), (f" {span}", None)]
        yield bands
    if earlier:
        yield [("written ...: the row keeps a result of an earlier pass than the latest", None)]


def write_lines(lines, stream, *, colour):
    """The lines on `stream`: through rich where it draws colour, else as plain text, written in chunks."""
    if colour:
        from rich.text import Text

        out = console.make_console(stream)
        for parts in lines:
            text = Text()
            for part, style in parts:
                text.append(part, style)
            out.print(text)
        return
    chunk = []
    for parts in lines:
        chunk.append("".join(part for part, _ in parts))
        if len(chunk) >= 1000:
            stream.write("\n".join(chunk) + "\n")
            chunk.clear()
    if chunk:
        stream.write("\n".join(chunk) + "\n")


def write_json(data, stream, *, ensure_ascii):
    """`data` as indented JSON on `stream`, encoded piece by piece and written in chunks of about 64 KiB."""
    chunk, size = [], 0
    for piece in json.JSONEncoder(indent=2, ensure_ascii=ensure_ascii).iterencode(data):
        chunk.append(piece)
        size += len(piece)
        if size >= 65536:
            stream.write("".join(chunk))
            chunk, size = [], 0
    stream.write("".join(chunk) + "\n")


def main(args):
    from torvex_tools import settings as settings_module

    settings, status = settings_module.load_for(PROG, args.config_dir)
    if settings is None:
        return status
    try:
        tables = read_tables(settings)
    except Exception as exc:  # one diagnosis line, as `torvex run` and `torvex check` give it
        from torvex_tools.runner.diagnose import diagnose

        status, line = diagnose(exc, settings)
        print(f"{PROG}: {line}", file=sys.stderr)
        return status
    data = build_tree(tables, consume=True)
    del tables
    age = results_age(data, time.time())
    unicode = console.writes_unicode(sys.stdout)
    if not unicode and not args.json and hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(errors="replace")  # a name the stream cannot take is shown with "?"
    if args.why is not None:
        from torvex_tools import why

        status = why.show(data, args.why, top=args.top, as_json=args.json, ascii_only=not unicode, prog=PROG)
        if status:
            return status
    elif args.json:  # escaped where the stream cannot take the text: the same JSON
        write_json(data, sys.stdout, ensure_ascii=not unicode)
    else:
        colour = console.draws_colour(console.make_console(sys.stdout))
        write_lines(render_lines(data, age=age, colour=colour, glyphs=("█", "░") if unicode else ("#", "-")),
                    sys.stdout, colour=colour)
    sys.stdout.flush()
    warning = None if args.max_age is None else staleness(data, age, args.max_age)
    if warning:
        print(f"{PROG}: warning: {console.line(warning)}", file=sys.stderr)
        return 1
    return 0
