"""`torvex history OUTPUT --history FILE`: one output's scores over time, as text, CSV, JSON or a PNG plot.

The history file is the one `torvex run --history FILE` writes; it is opened
read-only, so this runs beside a service that is writing it. Times are shown
in local time; CSV and JSON also give them as Unix seconds, exactly as stored.
"""
import argparse
import contextlib
import csv
import datetime
import json
import os
import secrets
import sys
import time

from torvex_tools.durations import parse_retention

PROG = "torvex history"
DESCRIPTION = "Print one output's scores over time from the history file that `torvex run --history` writes."
EPILOG = """\
WHEN is a span back from now (90s, 15m, 12h, 7d) or a local date and time
(2026-12-01, "2026-12-01 06:30"; an ISO 8601 offset such as +01:00 is honoured).

writes:
  stdout    the series: lines of time and score, or CSV (--csv) or JSON (--json)
  --png     the series drawn as a plot with the health bands shaded (needs the extra torvex[plot])

exit status:
  0  the series was printed or drawn (it may hold no points in the span)
  1  no history file, a file that is no history, or no such output in it; the PNG could not be written
  2  usage, or --png without matplotlib installed
"""
PLOT_EXTRA = "torvex[plot]"


def parse_when(text):
    """Unix seconds of a WHEN: a span back from now, or a date and time (local unless it carries an offset)."""
    try:
        return time.time() - parse_retention(text)
    except argparse.ArgumentTypeError:
        pass
    try:
        moment = datetime.datetime.fromisoformat(text.strip())
        return moment.timestamp()
    except (ValueError, OverflowError, OSError):
        raise argparse.ArgumentTypeError(
            f"not a time: {text!r} (a span back from now such as 7d or 12h, or a date and time "
            "such as 2026-12-01 or '2026-12-01 06:30')") from None


def add_arguments(parser):
    parser.description = DESCRIPTION
    parser.epilog = EPILOG
    parser.formatter_class = argparse.RawDescriptionHelpFormatter
    parser.add_argument("output", metavar="OUTPUT", help="the output name of a unit, system, subsystem or item")
    parser.add_argument("--history", required=True, metavar="FILE", help="the history file of `torvex run --history`")
    parser.add_argument("--since", type=parse_when, metavar="WHEN", help="only points from WHEN on (default: all)")
    parser.add_argument("--until", type=parse_when, metavar="WHEN", help="only points up to WHEN (default: the latest)")
    form = parser.add_mutually_exclusive_group()
    form.add_argument("--csv", action="store_true", help="print CSV: time,unix,score")
    form.add_argument("--json", action="store_true", help="print JSON")
    form.add_argument("--png", metavar="FILE", help="draw the series into the PNG file FILE instead of printing it")


def local_time(seconds, sep=" "):
    """ISO 8601 local time of Unix seconds, to the second, with the offset when `sep` is "T"."""
    moment = datetime.datetime.fromtimestamp(seconds).astimezone()
    return moment.isoformat(sep=sep, timespec="seconds") if sep == "T" else moment.strftime("%Y-%m-%d %H:%M:%S")


def as_text(output, level, series):
    from torvex_tools.console import safe

    head = f"{safe(output)} ({level})"
    if not series:
        return [f"{head}: no points in this span"]
    lines = [f"{head}: {len(series)} point{'s' if len(series) != 1 else ''}, "
             f"{local_time(series[0][0])} to {local_time(series[-1][0])} (local time)"]
    lines += [f"{local_time(start)}  {'-' if score is None else repr(score)}" for start, score in series]
    return lines


def write_csv(series, stream):
    writer = csv.writer(stream, lineterminator="\n")
    writer.writerow(["time", "unix", "score"])
    for start, score in series:
        writer.writerow([local_time(start, "T"), repr(start), "" if score is None else repr(score)])


def as_json(output, level, since, until, series):
    return {"output": output, "level": level, "since": since, "until": until,
            "points": [{"time": local_time(start, "T"), "unix": start, "score": score} for start, score in series]}


def draw_png(series, path, title):
    """Draw `series` into the PNG file `path` (written whole or not at all), health bands shaded.

    Raises ImportError without matplotlib, OSError when the file cannot be written.
    """
    import math
    import warnings

    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.dates import AutoDateLocator, ConciseDateFormatter
    from matplotlib.figure import Figure

    from torvex_tools.console import safe
    from torvex_tools.show import BANDS

    times = [datetime.datetime.fromtimestamp(start) for start, _ in series]
    scores = [math.nan if score is None else score for _, score in series]
    known = [score for score in scores if not math.isnan(score)]
    low, high = min([0.0] + known), max([1.0] + known)
    figure = Figure(figsize=(10, 4), dpi=100)
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    edges = [high] + [max(lowest, low) for _, lowest, _, _ in BANDS]
    colours = {"green": "#2e7d32", "yellow": "#f9a825", "red": "#c62828"}
    for (colour, _, meaning, span), top, bottom in zip(BANDS, edges, edges[1:]):
        axes.axhspan(bottom, top, color=colours[colour], alpha=0.15, linewidth=0, label=f"{meaning} ({span})")
    if series:
        axes.plot(times, scores, color="#1f3b73", linewidth=1.5, marker="o" if len(series) <= 50 else None,
                  markersize=4)
        locator = AutoDateLocator()
        axes.xaxis.set_major_locator(locator)
        axes.xaxis.set_major_formatter(ConciseDateFormatter(locator))
    else:
        axes.text(0.5, 0.5, "no points in this span", transform=axes.transAxes, ha="center", va="center")
    margin = 0.02 * (high - low)  # a point beyond 0..1 is drawn inside the frame, not on it
    axes.set_ylim(low - margin if low < 0 else low, high + margin if high > 1 else high)
    axes.set_ylabel("score (1 is healthy)")
    axes.set_title(safe(title, 100), parse_math=False)
    axes.grid(True, alpha=0.3)
    axes.set_xlabel("local time")
    axes.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize="small", frameon=False)
    figure.tight_layout()
    # Written beside the target and renamed over it, so that no reader ever sees half a PNG.
    temporary = os.path.join(os.path.dirname(os.path.abspath(path)),
                             f".{os.path.basename(path)}.{os.getpid()}.{secrets.token_hex(4)}.tmp")
    handle = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(handle, "wb") as stream, warnings.catch_warnings():
            warnings.simplefilter("ignore")  # a glyph the font lacks is drawn as a box, not a warning
            figure.savefig(stream, format="png")
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def main(args):
    from torvex_tools.console import error, safe
    from torvex_tools.history import History, HistoryError

    if args.png is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            error(PROG, f"--png needs matplotlib, which is not installed: pip install '{PLOT_EXTRA}'")
            return 2
    try:
        with History.open(args.history, readonly=True) as history:
            level = history.level_of(args.output)
            series = history.series(args.output, args.since, args.until) if level else []
            similar = [] if level else [found["output"] for found in history.outputs(args.output, limit=5)]
    except (HistoryError, OSError, ValueError) as exc:
        error(PROG, str(exc))
        return 1
    except Exception as exc:  # sqlite3.Error: a damaged or locked file
        error(PROG, f"cannot read the history {args.history}: {type(exc).__name__}: {exc}")
        return 1
    if level is None:
        hint = f"; names containing it: {', '.join(safe(name, 40) for name in similar)}" if similar else ""
        error(PROG, f"the history {args.history} has no output named {safe(args.output)}{hint}")
        return 1
    if args.png is not None:
        try:
            draw_png(series, args.png, f"{args.output} ({level})")
        except OSError as exc:
            error(PROG, f"cannot write the plot {args.png}: {exc.strerror or exc}")
            return 1
    elif args.csv:
        write_csv(series, sys.stdout)
    elif args.json:
        print(json.dumps(as_json(args.output, level, args.since, args.until, series), indent=2))
    else:
        print("\n".join(as_text(args.output, level, series)))
    sys.stdout.flush()
    return 0
