"""`torvex show`: the health tree as the latest pass wrote it into the database.

The five result tables are read through the module's own `MSSQL` with the
deployment's settings, so this works against a real SQL Server as well as
the stand-in. The tree follows the children columns of the weight tables:
unit -> system -> subsystem -> item. Rows no parent names are listed after
the units, so that nothing written is hidden.
"""
import json
import math
import os
import sys

PROG = "torvex show"

# (level, table, children column, level of the children)
LEVELS = (
    ("unit", "unitweightlist", "systemlist", "system"),
    ("system", "systemweightlist", "subsystemlist", "subsystem"),
    ("subsystem", "subsystemweightlist", "scorelist", "item"),
    ("item", "scorelist", None, None),
)
TABLES = ("conditionlist",) + tuple(table for _, table, _, _ in LEVELS)

BAR_WIDTH = 20
GREEN, YELLOW = 0.8, 0.5  # lowest scores drawn green and yellow; below is red
_ANSI = {"green": "\033[32m", "yellow": "\033[33m", "red": "\033[31m", "dim": "\033[2m"}
_RESET = "\033[0m"


def add_arguments(parser):
    parser.add_argument("--config-dir", default=".", metavar="DIR",
                        help="directory holding the deployment's config.py (default: the current directory)")
    parser.add_argument("--json", action="store_true", help="print the tree as JSON")


def read_tables(config):
    """The rows of the five result tables, read with the deployment's connection settings."""
    import TORVEX

    ms = TORVEX.MSSQL(host=config._DB_HOST, user=getattr(config, "_DB_USER", "sa"), pwd=config._DB_PWD,
                      database=getattr(config, "_DB_NAME", "TORVEX"))
    return {table: ms.ExecQuery(f"SELECT * FROM [TORVEX].[dbo].[{table}]") for table in TABLES}


def _text(value):
    return None if value is None else str(value)


def _score(result):
    """The numeric score of a result text, or None (not written, not a number, not finite)."""
    try:
        score = float(result)
    except (TypeError, ValueError):
        return None
    return score if math.isfinite(score) else None


def _node(level, row):
    result = _text(row.get("result"))
    return {
        "level": level,
        "name": _text(row.get("description") or row.get("scoreoutput")),
        "output": _text(row.get("scoreoutput")),
        "result": result,
        "score": _score(result),
        "time": _text(row.get("time")),
        "children": [],
    }


def build_tree(tables):
    """{"time": latest stamp, "tree": [unit nodes, then unreached rows], "conditions": [...]}.

    Rows are keyed by position ("0", "1", ...) as the engine keys them; a
    children reference to no row is skipped.
    """
    rows = {table: {str(i): row for i, row in enumerate(tables[table])} for table in TABLES}
    reached = {level: set() for level, _, _, _ in LEVELS}
    by_level = {level: (table, column, child) for level, table, column, child in LEVELS}

    def make(level, key):
        table, column, child = by_level[level]
        row = rows[table][key]
        node = _node(level, row)
        reached[level].add(key)
        if column is not None and isinstance(row.get(column), str):
            for child_key in row[column].split(","):
                if child_key in rows[by_level[child][0]]:
                    node["children"].append(make(child, child_key))
        return node

    tree = [make("unit", key) for key in rows["unitweightlist"]]
    for level, table, _, _ in LEVELS[1:]:
        tree += [make(level, key) for key in rows[table] if key not in reached[level]]

    conditions = [{"name": _text(row.get("description") or row.get("code")), "code": _text(row.get("code")),
                   "inputlist": _text(row.get("inputlist")), "result": _text(row.get("result")),
                   "time": _text(row.get("time"))} for row in tables["conditionlist"]]
    # The stamp text "%Y-%m-%d %H:%M:%S" (or a datetime column's str()) sorts by time.
    stamps = [str(row["time"]) for table in TABLES for row in tables[table] if row.get("time") is not None]
    return {"time": max(stamps) if stamps else None, "tree": tree, "conditions": conditions}


def _colour_of(score):
    if score >= GREEN:
        return "green"
    return "yellow" if score >= YELLOW else "red"


def _bar_glyphs(stream):
    try:
        "█░".encode(stream.encoding or "ascii")
    except (UnicodeEncodeError, LookupError):
        return "#", "-"
    return "█", "░"


def render(data, *, colour=False, glyphs=("#", "-")):
    """The tree and the conditions as printable lines."""
    def paint(text, name):
        return f"{_ANSI[name]}{text}{_RESET}" if colour else text

    def stamp(time):
        return "" if time is None or time == data["time"] else "  " + paint(f"written {time}", "dim")

    entries = []

    def walk(node, depth):
        entries.append((depth, node))
        for child in node["children"]:
            walk(child, depth + 1)

    for root in data["tree"]:
        walk(root, 0)
    width = max([2 * depth + len(node["name"] or "") for depth, node in entries] + [10])
    full, empty = glyphs

    lines = [f"Health scores, latest results written {data['time']}" if data["time"]
             else "Health scores: no results written yet"]
    for depth, node in entries:
        label = ("  " * depth + (node["name"] or "")).ljust(width)
        if node["result"] is None:
            lines.append(f"{label}  {paint('(not written)', 'dim')}")
            continue
        score = node["score"]
        if score is None:  # written, but no finite number
            lines.append(f"{label}  {node['result']:>6}{stamp(node['time'])}")
            continue
        filled = round(min(max(score, 0.0), 1.0) * BAR_WIDTH)
        shade = _colour_of(score)
        bar = paint(full * filled, shade) + empty * (BAR_WIDTH - filled)
        lines.append(f"{label}  {paint(f'{score:6.3f}', shade)} {bar}{stamp(node['time'])}")

    if data["conditions"]:
        lines.append("")
        lines.append("Conditions")
        width = max(len(c["name"] or "") for c in data["conditions"])
        for condition in data["conditions"]:
            label = (condition["name"] or "").ljust(width)
            code = f"  [{condition['code']}]" if condition["code"] != condition["name"] else ""
            if condition["result"] is None:
                lines.append(f"  {label}  {paint('(not written)', 'dim')}{code}")
            else:
                lines.append(f"  {label}  {condition['result']:<5}{code}{stamp(condition['time'])}")
    return lines


def _one_line(exc):
    """The exception's arguments as one line; pymssql gives (number, bytes of several lines)."""
    parts = [arg.decode("utf-8", "replace") if isinstance(arg, bytes) else str(arg) for arg in exc.args]
    return " ".join(" ".join(parts).split())


def use_colour(stream):
    """Colour only on a terminal, and never when NO_COLOR is set to a non-empty text."""
    return stream.isatty() and not os.environ.get("NO_COLOR")


def main(args):
    from torvex_tools.launcher import load_settings

    config, error = load_settings(args.config_dir, prog=PROG)
    if error:
        print(error, file=sys.stderr)
        return 2
    try:
        tables = read_tables(config)
    except Exception as exc:  # reported in one line, the driver's message included
        print(f"{PROG}: cannot read the result tables: {type(exc).__name__}: {_one_line(exc)}", file=sys.stderr)
        return 1
    data = build_tree(tables)
    if args.json:
        print(json.dumps(data, indent=2, ensure_ascii=False))
    else:
        print("\n".join(render(data, colour=use_colour(sys.stdout), glyphs=_bar_glyphs(sys.stdout))))
    return 0
