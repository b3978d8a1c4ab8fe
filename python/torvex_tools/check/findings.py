"""Findings of a configuration check and the report that collects them."""
import dataclasses
import datetime
import decimal
import json
import math

from torvex_tools import console

ERROR, WARNING = "error", "warning"
SETTINGS_TABLE = "config"   # findings about the settings module come first

# The six configuration tables in the order the engine reads them.
TABLES = ("conditionlist", "pointconfigs", "scorelist", "subsystemweightlist", "systemweightlist",
          "unitweightlist")

# The field names of a finding in the JSON report; kept stable for scripts that read it.
FIELDS = ("severity", "table", "key", "indice", "column", "value", "problem", "hint")


@dataclasses.dataclass(frozen=True)
class Finding:
    """One problem: where it is (table, row key, indice, column), the value found, and what is wrong.

    `key` is the row key ("0", "1", ...) or None for a problem of the whole
    table or column; `indice` is the row's indice as read, None where the
    table has none. `kind` groups findings of one sort for summarising and
    is not part of the report.
    """
    severity: str
    table: str
    key: object
    indice: object
    column: object
    value: object
    problem: str
    hint: object = None
    kind: str = dataclasses.field(default="", compare=False, repr=False)

    def as_dict(self):
        return {name: _json_value(getattr(self, name)) if name in ("value", "indice") else getattr(self, name)
                for name in FIELDS}

    def sentence(self):
        """Problem and hint as one sentence."""
        return self.problem if not self.hint else f"{self.problem}; {self.hint}"


def _json_value(value):
    """The value as JSON can carry it: text, a finite number, true/false or null; anything else as text."""
    if value is None or isinstance(value, (str, bool, int)):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else str(value)
    if isinstance(value, (decimal.Decimal, datetime.date, datetime.time)):
        return str(value)
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("utf-8", "replace")
    return str(value)


def show_value(value, limit=80):
    """A cell value as the report shows it: text quoted, NULL for None, long texts shortened."""
    return console.quoted(value if value is None or isinstance(value, str) else _json_value(value), limit)


def show_text(text, limit=160):
    """A text quoted, shortened when long (an evaluated formula in a hint)."""
    return show_value(text, limit)


@dataclasses.dataclass
class Report:
    """What a check found, and what it read."""
    findings: list = dataclasses.field(default_factory=list)
    tables_read: int = 0
    rows_read: int = 0
    live_points: object = None    # points asked for with --live, None without
    live_seconds: object = None   # how long asking for them took
    live_unusable: bool = False   # --live was asked for, but the real-time settings cannot be used

    @property
    def errors(self):
        return [f for f in self.findings if f.severity == ERROR]

    @property
    def warnings(self):
        return [f for f in self.findings if f.severity == WARNING]

    def sorted_findings(self):
        """By table in reading order; whole-table findings first, then by row position."""
        def order(f):
            table = -1 if f.table == SETTINGS_TABLE else TABLES.index(f.table) if f.table in TABLES else len(TABLES)
            row = -1 if f.key is None else int(f.key)
            return table, row
        return sorted(self.findings, key=order)

    def summary(self):
        def count(n, word):
            return f"{n} {word}" + ("" if n == 1 else "s")
        line = (f"{count(len(self.errors), 'error')}, {count(len(self.warnings), 'warning')}; "
                f"{count(self.tables_read, 'table')} and {count(self.rows_read, 'row')} read")
        if self.live_points is not None:
            line += (f"; asked the real-time service for {count(self.live_points, 'point')} "
                     f"in {self.live_seconds:.2f} s")
        elif self.live_unusable:
            line += "; the real-time service was not asked (its settings cannot be used)"
        else:
            line += "; the real-time service was not asked (use --live)"
        return line

    def format_text(self):
        from .report import plain_text
        return plain_text(self)

    def to_json(self):
        return json.dumps([f.as_dict() for f in self.sorted_findings()], indent=2, ensure_ascii=False)
