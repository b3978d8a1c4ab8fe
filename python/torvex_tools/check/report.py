"""The report as text: findings grouped by table, one line each, then a one-line summary.

On a terminal the severities are coloured through rich; everywhere else the
text is plain.
"""
import itertools

from .findings import show_value

_STYLES = {"error": "bold red", "warning": "yellow", "table": "bold", "summary": "bold"}


def _where(finding):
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
                          (f" {_where(finding)}{finding.sentence()}", None)])
    lines.append([(f"torvex check: {report.summary()}", "summary")])
    return lines


def plain_text(report):
    return "\n".join("".join(text for text, _ in line) for line in segments(report))


def print_report(report, stream, *, colour):
    if not colour:
        print(plain_text(report), file=stream)
        return
    from rich.console import Console
    from rich.text import Text

    console = Console(file=stream, highlight=False, markup=False, emoji=False, soft_wrap=True)
    for line in segments(report):
        text = Text()
        for part, style in line:
            text.append(part, style=_STYLES.get(style) if style else None)
        console.print(text)
