"""The report as text: findings grouped by table, one line each, then a one-line summary.

Where rich draws colour (on a terminal, without NO_COLOR) the severities are
coloured; everywhere else the text is plain. Every line is made safe by the
console: a cell, or a message quoting one, never reaches the terminal raw.
"""
import itertools

from torvex_tools import console

from .findings import SETTINGS_TABLE, show_value

_STYLES = {"error": "bold red", "warning": "yellow", "table": "bold", "summary": "bold"}


def _where(finding):
    if finding.table == SETTINGS_TABLE:
        return ""
    if finding.key is None:
        return f"column {finding.column}: " if finding.column else ""
    where = f"row {finding.key}"
    if finding.indice is not None and finding.column != "indice":
        where += f" (indice {show_value(finding.indice)})"
    if finding.column:
        where += f", {finding.column} {show_value(finding.value)}"
    return where + ": "


def segments(report):
    """The report's lines, each a list of (text, style or None)."""
    lines = []
    for table, found in itertools.groupby(report.sorted_findings(), key=lambda f: f.table):
        lines.append([(table, "table")])
        for finding in found:
            lines.append([("  ", None), (f"{finding.severity:<8}", finding.severity),
                          (" " + console.line(f"{_where(finding)}{finding.sentence()}"), None)])
    lines.append([(f"torvex check: {report.summary()}", "summary")])
    return lines


def plain_text(report):
    return "\n".join("".join(text for text, _ in line) for line in segments(report))


def print_report(report, stream, *, colour=None):
    """The report on `stream`; coloured when `colour`, or by default where the console draws colour."""
    from rich.text import Text

    out = console.make_console(stream)
    if not (console.draws_colour(out) if colour is None else colour):
        print(plain_text(report), file=stream)
        return
    for line in segments(report):
        text = Text()
        for part, style in line:
            text.append(part, style=_STYLES.get(style) if style else None)
        out.print(text)
