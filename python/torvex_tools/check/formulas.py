"""Formula and condition texts as the engine evaluates them.

The engine writes each point value into the text by plain substring
replacement: a formula gets "x1" and then "x2" replaced, a condition "xn"
down to "x1". A value is written as Python's str() writes it, in
parentheses when it is negative. The texts built here follow the same
rules, with sample numbers, and are run in the sandboxed QuickJS runtime
under its time limit.
"""
import re

import execjs

from torvex_tools import javascript

from .findings import show_text

FORMULA_CODES = ("0", "1", "2")
# A placeholder as the author wrote it: x followed by a run of digits.
_TOKEN = re.compile(r"x([0-9]+)")
_MAX_DIGITS = 9  # longer digit runs are beyond any number of inputs


def value_text(value):
    text = str(value)
    return f"({text})" if text.startswith("-") else text


def formula_text(formula, x1, x2):
    return formula.replace("x1", value_text(x1)).replace("x2", value_text(x2))


def condition_text(code, values):
    for k in range(len(values), 0, -1):
        code = code.replace(f"x{k}", value_text(values[k - 1]))
    return code


def samples(n):
    """(description, values) pairs: positive values, then with some or all of them negative."""
    positive = [3.0 + 1.5 * i for i in range(n)]
    patterns = [(), tuple(range(0, n, 2)), tuple(range(1, n, 2)), tuple(range(n))]
    result = []
    for negative in dict.fromkeys(patterns):
        flipped = set(negative)
        result.append((_describe(negative, n), [-v if i in flipped else v for i, v in enumerate(positive)]))
    return result


def _describe(negative, n):
    if not negative:
        return ""
    if len(negative) == n and n > 2:
        return " when all inputs are negative"
    if len(negative) > 3:
        return f" when every other input is negative (x{negative[0] + 1}, x{negative[1] + 1}, ...)"
    names = [f"x{i + 1}" for i in negative]
    listed = names[0] if len(names) == 1 else ", ".join(names[:-1]) + " and " + names[-1]
    return f" when {listed} {'is' if len(names) == 1 else 'are'} negative"


def _number(digits):
    return int(digits) if len(digits) <= _MAX_DIGITS else float("inf")


def _valid(digits, n):
    return not digits.startswith("0") and 1 <= _number(digits) <= n


def placeholder_problems(text, n, *, formula):
    """(problem, hint) for each distinct token that is not one of the n placeholders.

    `text` is shown as the engine evaluates it with the positive sample
    values; `formula` selects the wording (a formula has x1 and x2 only).
    """
    shown = None
    problems = []
    for digits in dict.fromkeys(m.group(1) for m in _TOKEN.finditer(text)):
        if _valid(digits, n):
            continue
        if shown is None:
            values = samples(n)[0][1]
            shown = formula_text(text, *values) if formula else condition_text(text, values)
        scope = ("a formula has only x1 and x2" if formula else
                 f"the condition has {n} input{'s' if n != 1 else ''}" + (f", x1 to x{n}" if n > 1 else ", x1"))
        prefix = next((digits[:length] for length in range(len(digits) - 1, 0, -1)
                       if _valid(digits[:length], n)), None)
        token = f"x{digits}"
        if prefix is not None:
            rest = digits[len(prefix):]
            problems.append((f"{token} is read as the value of x{prefix} followed by the "
                             f"digit{'s' if len(rest) > 1 else ''} {rest}",
                             f"the engine evaluates {show_text(shown)}; {scope}"))
        elif digits.startswith("0") and _valid(digits.lstrip("0") or "0", n):
            problems.append((f"{token} is not a placeholder",
                             f"placeholders are written without leading zeros: did you mean x{int(digits)}?"))
        else:
            problems.append((f"{token} is not a placeholder: {scope}",
                             f"it stays in the text the engine evaluates, {show_text(shown)}, as an undefined name"))
    return problems


class Sandbox:
    """Evaluates texts in the QuickJS runtime, each once: (status, value or message).

    status is "ok" with the result, "error" with the JavaScript error's first
    line, or "limit" when the evaluation hit the runtime's time or memory
    limit.
    """

    def __init__(self):
        self._runtime = javascript.QuickJSRuntime()
        self._seen = {}

    @property
    def available(self):
        return self._runtime.is_available()

    @property
    def time_limit(self):
        _, seconds, _ = self._runtime._limits()
        return seconds

    def evaluate(self, text):
        if text not in self._seen:
            self._seen[text] = self._evaluate(text)
        return self._seen[text]

    def _evaluate(self, text):
        try:
            return "ok", self._runtime.eval(text)
        except javascript.JavaScriptLimitError as exc:
            return "limit", _first_line(exc)
        except execjs.Error as exc:
            return "error", _first_line(exc)
        except Exception as exc:  # whatever a text makes the runtime do, the check goes on
            return "error", f"{type(exc).__name__}: {_first_line(exc)}"


def _first_line(exc):
    text = str(exc).strip()
    return text.splitlines()[0] if text else type(exc).__name__
