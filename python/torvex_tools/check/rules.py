"""The checks: what a pass reads from the six tables, and what goes wrong when it is not so.

Rows are keyed by position as the engine keys them ("0", "1", ...). Each
check reads a column only where the table has it, so that a missing column
is reported once and not again for every row.
"""
import collections
import decimal
import math
import re

from . import formulas
from .findings import ERROR, WARNING, Finding, show_text, show_value

# (table, children column, table of the children)
LEVELS = (
    ("subsystemweightlist", "scorelist", "scorelist"),
    ("systemweightlist", "subsystemlist", "subsystemweightlist"),
    ("unitweightlist", "systemlist", "systemweightlist"),
)
SCORE_TABLES = ("scorelist", "subsystemweightlist", "systemweightlist", "unitweightlist")
WRITTEN_TABLES = ("conditionlist",) + SCORE_TABLES
# Columns the score lookup compares, per weight table.
LOOKUP_COLUMNS = {
    "subsystemweightlist": ("unit", "system", "subsystem", "type"),
    "systemweightlist": ("unit", "system", "type"),
    "unitweightlist": ("unit", "type"),
}
_DIGITS = re.compile(r"\+?[0-9]+")


class RowKeys:
    """The row keys "0", "1", ... of a table of `count` rows, as a container made of no strings."""

    def __init__(self, count):
        self.count = count
        self._digits = len(str(count))

    def __contains__(self, key):
        return (isinstance(key, str) and 0 < len(key) <= self._digits and key.isascii() and key.isdigit()
                and (key == "0" or key[0] != "0") and int(key) < self.count)


class Table:
    def __init__(self, name, rows):
        self.name = name
        self.rows = rows
        self.keyset = RowKeys(len(rows))
        self.columns = set(rows[0]) if rows else set()

    def items(self):
        return ((str(position), row) for position, row in enumerate(self.rows))

    def extent(self):
        if not self.rows:
            return f"{self.name} has no rows"
        if len(self.rows) == 1:
            return f"{self.name} has only the row '0'"
        return f"{self.name} has the rows '0' to '{len(self.rows) - 1}'"


def _count(n, word, plural=None):
    return f"{n} {word if n == 1 else plural or word + 's'}"


def _a(value):
    """A value that is not text, in words: 'the number 3', 'the bytes value b'3''."""
    if isinstance(value, (int, float, decimal.Decimal)) and not isinstance(value, bool):
        return f"the number {value}"
    return f"the {type(value).__name__} value {value!r}"


def _number_text(value):
    """The row key a number stands for ('3' for 3 or 3.0), or None."""
    if isinstance(value, bool):
        return None
    try:
        if float(value).is_integer() and value >= 0:
            return str(int(value))
    except (TypeError, ValueError, OverflowError):
        return None
    return None


class Checker:
    """Runs every check over `tables` (name -> list of rows; absent when unreadable)."""

    def __init__(self, tables, sandbox=None):
        self.t = {name: Table(name, rows) for name, rows in tables.items() if rows is not None}
        self.sandbox = sandbox if sandbox is not None else formulas.Sandbox()
        self.findings = []
        self.parents = set()  # (child table, child key) that some parent row lists
        self._names = {}

    # -- recording -------------------------------------------------------------------------------------------

    def add(self, severity, table, key, column, value, problem, hint=None, kind=""):
        indice = None
        if key is not None and table in self.t:
            indice = self.t[table].rows[int(key)].get("indice")
        self.findings.append(Finding(severity, table, key, indice, column, value, problem, hint, kind))

    def run(self):
        self.columns()
        self.points()
        self.items()
        self.conditions()
        self.weights()
        self.outputs()
        self.alignment()
        self.hierarchy()
        self.summarise_number_columns()
        return self.findings

    def has(self, table, column):
        return table in self.t and column in self.t[table].columns

    # -- columns ---------------------------------------------------------------------------------------------

    def columns(self):
        needed = {
            "pointconfigs": [("pointname", "the acquisition reads it for every point")],
            "scorelist": [("firstpoint", "the scoring reads it for every item"),
                          ("formula", "the scoring reads it for every item"),
                          ("scoreoutput", "the scoring stores each score under it")],
            "conditionlist": [("inputlist", "the condition evaluation reads it for every condition"),
                              ("code", "the condition evaluation reads it for every condition")],
        }
        if "scorelist" in self.t and any(row.get("formula") != "2" for row in self.t["scorelist"].rows):
            needed["scorelist"].append(("secondpoint", "the scoring reads it for every formula but '2'"))
        for table, column, _ in LEVELS:
            needed[table] = [(column, "the weighted mean reads the children from it"),
                             ("weightlist", "the weighted mean reads the weights from it"),
                             ("scoreoutput", "the weighted mean stores the score under it")]
            needed[table] += [(c, "the score lookup compares it") for c in LOOKUP_COLUMNS[table]]
        for table in WRITTEN_TABLES:
            needed.setdefault(table, [])
            needed[table] += [("indice", "the write-back finds each row by it"),
                              ("result", "the write-back writes the result into it"),
                              ("time", "the write-back writes the time stamp into it")]
        for table, columns in needed.items():
            if table not in self.t or not self.t[table].rows:
                continue
            for column, reason in columns:
                if column not in self.t[table].columns:
                    self.add(ERROR, table, None, column, None, "missing",
                             f"{reason}, so the pass fails")

    # -- references ------------------------------------------------------------------------------------------

    def names_of(self, target):
        """Hints for references written as names: point name or output name -> row key."""
        if target not in self._names:
            column = "pointname" if target == "pointconfigs" else "scoreoutput"
            names = self._names[target] = {}
            for key, row in self.t[target].items():
                name = row.get(column)
                if isinstance(name, str) and name:
                    names.setdefault(name, (column, key))
        return self._names[target]

    def reference(self, entry, target):
        """(problem, hint, kind, the key probably meant or None) when `entry` is no row key of `target`, else None."""
        table = self.t[target]
        if isinstance(entry, str) and entry in table.keyset:
            return None
        if entry is None:
            return "is NULL, not a row key", f"name a row of {target} by its key, e.g. '0'", "null", None
        if not isinstance(entry, str):
            text = _number_text(entry)
            hint = "row keys are text" + (f": write {text!r}, not {entry}" if text in table.keyset else "")
            return f"{_a(entry)} is not a row key", hint, "number", text if text in table.keyset else None
        if entry == "":
            return "an empty text is not a row key", f"name a row of {target} by its key, e.g. '0'", "", None
        stripped = entry.strip()
        fixed = self._canonical(stripped)
        if stripped != entry and fixed in table.keyset:
            return (f"{entry!r} is not a row key", f"row keys are written without blanks: did you mean {fixed!r}?",
                    "blank", fixed)
        if fixed != entry and fixed in table.keyset:
            how = "a sign" if entry.startswith("+") else "leading zeros" if _DIGITS.fullmatch(entry) else "a point"
            return (f"{entry!r} is not a row key",
                    f"row keys are written without {how}: did you mean {fixed!r}?", "form", fixed)
        names = self.names_of(target)
        if stripped in names:
            column, key = names[stripped]
            return (f"{entry!r} is not a row key",
                    f"it is the {column} of {target} row {key}: did you mean {key!r}?", "name", key)
        return f"{entry!r} is not a row key: {table.extent()}", None, "", None

    @staticmethod
    def _canonical(text):
        """'3' for '03', '+3' or '3.0'; the text itself otherwise."""
        if _DIGITS.fullmatch(text):
            return str(int(text))
        try:
            number = float(text)
        except ValueError:
            return text
        return str(int(number)) if math.isfinite(number) and number.is_integer() and number >= 0 else text

    def single_reference(self, severity, table, key, column, target):
        """A column holding one row key; returns the key when it is valid."""
        value = self.t[table].rows[int(key)][column]
        found = self.reference(value, target)
        if found is None:
            return value
        problem, hint, kind, _ = found
        self.add(severity, table, key, column, value, problem, hint, kind)
        return None

    def list_reference(self, severity, table, key, column, target):
        """A column holding row keys joined by commas: (entries or None if it is no text, valid keys, keys meant).

        The keys meant are the valid ones and those the hints suggest for the others.
        """
        value = self.t[table].rows[int(key)][column]
        if not isinstance(value, str):
            if value is None:
                self.add(severity, table, key, column, value, "is NULL, not a list of row keys",
                         f"list rows of {target} by key, e.g. '0,1'", "null")
            else:
                text = _number_text(value)
                self.add(severity, table, key, column, value, f"{_a(value)} is not a list of row keys",
                         "lists of row keys are text" + (f": write {text!r}, not {value}" if text else ""),
                         "number")
            return None, [], []
        entries = value.split(",")
        valid, meant = [], []
        for position, entry in enumerate(entries):
            if entry == "":
                if len(entries) == 1:
                    problem = "the list is empty"
                elif position == 0:
                    problem = "the list starts with a comma"
                elif position == len(entries) - 1:
                    problem = "the list ends with a comma"
                else:
                    problem = "the list has two commas in a row"
                self.add(severity, table, key, column, value, problem,
                         "an empty entry names no row" + ("" if len(entries) == 1 else ": remove the extra comma"),
                         "empty")
                continue
            found = self.reference(entry, target)
            if found is None:
                valid.append(entry)
                meant.append(entry)
            else:
                problem, hint, kind, fixed = found
                self.add(severity, table, key, column, value, problem, hint, kind)
                if fixed is not None:
                    meant.append(fixed)
        return entries, valid, meant

    # -- points ----------------------------------------------------------------------------------------------

    def points(self):
        if not self.has("pointconfigs", "pointname"):
            return
        first = {}
        for key, row in self.t["pointconfigs"].items():
            name = row["pointname"]
            if name is None or (isinstance(name, str) and not name.strip()):
                self.add(ERROR, "pointconfigs", key, "pointname", name, "no point name",
                         "the real-time service gives no value for it, so the acquisition fails")
                continue
            if isinstance(name, str) and name != name.strip():
                self.add(WARNING, "pointconfigs", key, "pointname", name, "the point name has blanks around it",
                         f"it is requested with them: did you mean {name.strip()!r}?")
            if name in first:
                self.add(WARNING, "pointconfigs", key, "pointname", name,
                         f"the point name of row {first[name]} too", "it is requested twice in every pass")
            else:
                first[name] = key

    # -- items -----------------------------------------------------------------------------------------------

    def items(self):
        if "scorelist" not in self.t:
            return
        points = "pointconfigs" in self.t
        for key, row in self.t["scorelist"].items():
            if points and "firstpoint" in row:
                self.single_reference(ERROR, "scorelist", key, "firstpoint", "pointconfigs")
            if "formula" not in row:
                continue
            formula = row["formula"]
            if formula != "2" and points and "secondpoint" in row:
                self.single_reference(ERROR, "scorelist", key, "secondpoint", "pointconfigs")
            self.formula(key, formula)

    def formula(self, key, formula):
        if not isinstance(formula, str):
            if formula is None:
                problem = "no formula (NULL)"
            else:
                problem = (f"the number {formula} is not the code '{formula}'"
                           if str(formula) in formulas.FORMULA_CODES else f"{_a(formula)} is not a formula")
            hint = ("a formula that is not text is taken for JavaScript and has no replace, so the scoring fails"
                    + (f": write the text '{formula}'" if str(formula) in formulas.FORMULA_CODES else ""))
            self.add(ERROR, "scorelist", key, "formula", formula, problem, hint,
                     "number" if formula is not None else "null")
            return
        if formula in formulas.FORMULA_CODES:
            return
        stripped = formula.strip()
        if stripped in formulas.FORMULA_CODES:
            self.add(WARNING, "scorelist", key, "formula", formula, f"{formula!r} is not the code {stripped!r}",
                     f"it is evaluated as JavaScript and scores the number {stripped}, not the built-in formula "
                     f"{stripped!r}: write {stripped!r} without blanks")
            return
        problems = formulas.placeholder_problems(formula, 2, formula=True)
        for problem, hint in problems:
            self.add(ERROR, "scorelist", key, "formula", formula, problem, hint)
        if not problems:
            self.evaluate("scorelist", key, "formula", formula, formulas.samples(2),
                          lambda values: formulas.formula_text(formula, *values), item=True)

    def evaluate(self, table, key, column, text, samples, substitute, item=False):
        """Runs the text with each sample; reports the first failure, and for a formula a result that is no score."""
        if not self.sandbox.available:
            if not any(f.kind == "no runtime" and f.table == table for f in self.findings):
                self.add(WARNING, table, None, column, None, "not run: the QuickJS runtime is not available",
                         "install the quickjs-ng package to have the texts checked", "no runtime")
            return
        for when, values in samples:
            evaluated = substitute(values)
            status, result = self.sandbox.evaluate(evaluated)
            if status == "limit":
                self.add(ERROR, table, key, column, text,
                         f"does not finish within the JavaScript time limit ({self.sandbox.time_limit} s){when}",
                         f"the pass fails on it ({result}); the engine evaluates {show_text(evaluated)}")
                return
            if status == "error":
                self.add(ERROR, table, key, column, text, f"does not evaluate{when}: {result}",
                         f"the engine evaluates {show_text(evaluated)}")
                return
            if item and not isinstance(result, (int, float)):  # a boolean score counts as 1 or 0
                self.score_not_a_number(key, text, result, when)
                return

    def score_not_a_number(self, key, text, result, when):
        what = ("no number (NaN, Infinity and undefined come back as None)" if result is None
                else f"{type(result).__name__} {show_value(result, 60)}, not a number")
        parents = self.parents_of_item(key)
        if parents:
            self.add(ERROR, "scorelist", key, "formula", text, f"gives {what}{when}",
                     f"the weighted mean of subsystemweightlist row {parents[0]} fails on it")
        else:
            self.add(WARNING, "scorelist", key, "formula", text, f"gives {what}{when}",
                     "it is written as its text")

    def parents_of_item(self, key):
        if not self.has("subsystemweightlist", "scorelist"):
            return []
        return [parent for parent, row in self.t["subsystemweightlist"].items()
                if isinstance(row["scorelist"], str) and key in row["scorelist"].split(",")]

    # -- conditions ------------------------------------------------------------------------------------------

    def conditions(self):
        if "conditionlist" not in self.t:
            return
        for key, row in self.t["conditionlist"].items():
            entries = None
            if "inputlist" in row:
                if "pointconfigs" in self.t:
                    entries, _, _ = self.list_reference(ERROR, "conditionlist", key, "inputlist", "pointconfigs")
                elif isinstance(row["inputlist"], str):
                    entries = row["inputlist"].split(",")
            if "code" in row and entries is not None:
                self.condition(key, row["code"], len(entries))

    def condition(self, key, code, n):
        if not isinstance(code, str):
            problem = "no code (NULL)" if code is None else f"{_a(code)} is not an expression text"
            self.add(ERROR, "conditionlist", key, "code", code, problem,
                     "a code that is not text has no replace, so the condition evaluation fails",
                     "null" if code is None else "number")
            return
        problems = formulas.placeholder_problems(code, n, formula=False)
        for problem, hint in problems:
            self.add(ERROR, "conditionlist", key, "code", code, problem, hint)
        if not problems:
            self.evaluate("conditionlist", key, "code", code, formulas.samples(n),
                          lambda values: formulas.condition_text(code, values))

    # -- weights ---------------------------------------------------------------------------------------------

    def weights(self):
        for table, column, child in LEVELS:
            if table not in self.t:
                continue
            for key, row in self.t[table].items():
                entries = None
                if column in row and child in self.t:
                    entries, valid, meant = self.list_reference(ERROR, table, key, column, child)
                    if entries is not None and "" in entries:
                        entries = None  # a list with a stray comma: its count says nothing
                    for entry in meant:  # a child written wrongly is reported once, not as an orphan too
                        self.parents.add((child, entry))
                    counts = collections.Counter(valid)  # linear in the children: a subsystem may list thousands
                    twice = [e for e, n in counts.items() if n > 1]
                    for entry in twice:
                        self.add(WARNING, table, key, column, row[column], f"{entry!r} is named twice",
                                 "it counts twice in the weighted mean")
                elif column in row and isinstance(row[column], str):
                    entries = row[column].split(",")
                if "weightlist" in row:
                    self.weight_list(table, key, row["weightlist"], entries)
                if "conditionlist" in row and "conditionlist" in self.t and row["conditionlist"] not in (None, ""):
                    # Not read by the pass: the weighted mean counts every row, whatever its conditions.
                    self.list_reference(WARNING, table, key, "conditionlist", "conditionlist")

    def weight_list(self, table, key, value, children):
        if not isinstance(value, str):
            text = None if value is None else _number_text(value) or str(value)
            self.add(ERROR, table, key, "weightlist", value,
                     "no weights (NULL)" if value is None else f"{_a(value)} is not a list of weights",
                     "weights are text, one per child, joined by commas" + (f": write {text!r}" if text else ""),
                     "null" if value is None else "number")
            return
        weights = []
        for position, piece in enumerate(value.split(",")):
            try:
                weights.append(float(piece))
            except ValueError:
                hint = ("an empty weight: remove the extra comma" if not piece.strip()
                        else "weights are decimal numbers separated by commas")
                self.add(ERROR, table, key, "weightlist", value, f"weight {position + 1}, {piece!r}, is not a number",
                         hint)
                weights = None
                break
        if weights is None:
            return
        if children is not None and len(weights) != len(children):
            self.add(ERROR, table, key, "weightlist", value,
                     f"{_count(len(weights), 'weight')} for {_count(len(children), 'child', 'children')}",
                     "give one weight per child, in the same order")
            return
        if not all(math.isfinite(w) for w in weights):
            self.add(ERROR, table, key, "weightlist", value, "a weight is not a finite number",
                     "the score would be NaN")
            return
        total = 0.0
        for w in weights:
            total += w
        if total == 0:
            self.add(ERROR, table, key, "weightlist", value, "the weights add up to 0",
                     "the score is divided by the total, so it would be infinite or NaN")
            return
        negative = [p for p, w in zip(value.split(","), weights) if w < 0]
        if negative:
            self.add(WARNING, table, key, "weightlist", value,
                     f"negative weight{'s' if len(negative) > 1 else ''} {', '.join(map(repr, negative))}",
                     "the score may fall outside the range of the children's scores")

    # -- output names ----------------------------------------------------------------------------------------

    def outputs(self):
        first = {}
        for table in SCORE_TABLES:
            if not self.has(table, "scoreoutput"):
                continue
            for key, row in self.t[table].items():
                name = row["scoreoutput"]
                if name in first:
                    where = first[name]
                    self.add(ERROR, table, key, "scoreoutput", name,
                             f"{'no output name, as' if name in (None, '') else 'also the output name of'} "
                             f"{where[0]} row {where[1]}",
                             "the two rows share one result and the results after it are written into other rows: "
                             "give each row its own scoreoutput")
                    continue
                first[name] = (table, key)
                if name is None or name == "":
                    self.add(WARNING, table, key, "scoreoutput", name, "no output name",
                             f"its score is stored under {name!r}: give the row its own scoreoutput")

    # -- write-back alignment --------------------------------------------------------------------------------

    def alignment(self):
        for table in WRITTEN_TABLES:
            if not self.has(table, "indice"):
                continue
            rows = self.t[table].rows
            numbers = [self._row_number(row["indice"]) for row in rows]
            wrong = [k for k, n in enumerate(numbers) if n != k]
            if not wrong:
                continue
            k = wrong[0]
            value = rows[k]["indice"]
            if numbers[k] is None:
                cause = "not a row number"
            elif numbers[k] in numbers[:k]:
                cause = f"the indice of row {numbers.index(numbers[k])} too"
            elif k not in numbers:
                cause = f"{k} expected, and no row has indice {k}"
            else:
                cause = f"{k} expected: the rows are not read in indice order"
            listed = ", ".join(map(str, wrong[:5])) + (f" and {len(wrong) - 5} more" if len(wrong) > 5 else "")
            self.add(ERROR, table, str(k), "indice", value,
                     f"{cause}; results land in the wrong rows ({'row' if len(wrong) == 1 else 'rows'} {listed})",
                     "indice must run 0, 1, 2, ... in the order the table returns its rows")

    @staticmethod
    def _row_number(value):
        if isinstance(value, bool) or value is None:
            return None
        if isinstance(value, int):
            return value
        if isinstance(value, str):
            return int(value) if value.isascii() and value.isdigit() else None
        try:
            return int(value) if float(value).is_integer() else None
        except (TypeError, ValueError, OverflowError):
            return None

    # -- hierarchy -------------------------------------------------------------------------------------------

    def hierarchy(self):
        for table, column, child in LEVELS:
            if child not in self.t or not self.has(table, column):
                continue
            what = {"scorelist": "item", "subsystemweightlist": "subsystem", "systemweightlist": "system"}[child]
            above = {"scorelist": "subsystem", "subsystemweightlist": "system", "systemweightlist": "unit"}[child]
            for key, _ in self.t[child].items():
                if (child, key) not in self.parents:
                    self.add(WARNING, child, key, None, None, f"no {above} lists this {what}",
                             f"it is scored and written but counts for nothing above it: add '{key}' to the "
                             f"{column} of a {table} row")

    # -- one finding for a column of numbers -----------------------------------------------------------------

    def summarise_number_columns(self):
        """A column that holds numbers in every row gets one finding instead of one per row."""
        groups = {}
        for f in self.findings:
            if f.kind == "number" and f.key is not None:
                groups.setdefault((f.table, f.column), []).append(f)
        for (table, column), found in groups.items():
            rows = self.t[table].rows
            if len(found) < 2 or len({f.key for f in found}) < sum(row.get(column) is not None for row in rows):
                continue
            first = found[0]
            drop = {id(f) for f in found}
            self.findings = [f for f in self.findings if id(f) not in drop]
            self.add(first.severity, table, None, column, first.value,
                     f"holds numbers, not text, in all {len(found)} rows", f"store it as text: {first.hint}",
                     "number")
