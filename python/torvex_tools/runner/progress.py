"""Counting a pass's point reads and row writes, and a live display of them on a terminal.

The engine looks `get_now_data` and `MSSQL` up in the module's globals at
each use, so for acquisition and write-back the counting observer binds
wrappers around whatever is bound there (the module's own functions, or an
I/O strategy's). The counts serve the log line, the metrics and the pass
time-out's report of where a pass stood.
"""
import contextlib
import re
import sys
import threading

from torvex_tools import console

from .diagnose import add_context
from .seam import bound_globals

_TARGET = re.compile(r"UPDATE\s+(?:\[[^\]]*\]\.)*\[(?P<table>[^\]]+)\]")
_INDICE = re.compile(r"WHERE\s+\[?indice\]?\s*=\s*(?P<indice>-?\d+)\s*;?\s*$", re.IGNORECASE)


def statement_row(sql):
    """(table, indice) that a write-back UPDATE addresses, or None."""
    if not isinstance(sql, str):
        return None
    target, row = _TARGET.match(sql.lstrip()), _INDICE.search(sql)
    return (target.group("table"), int(row.group("indice"))) if target and row else None


class PassCounters:
    """How far one pass got: its step, points read, rows written, and what it was doing last."""

    def __init__(self):
        self.step = None
        self.points_total = self.points_read = 0
        self.reading = None          # the point being read
        self.rows_total = self.rows_written = 0
        self.writing = None          # (table, indice) of the statement being sent

    def whereabouts(self):
        """Where the pass stands, in words: the step and the last point or row reached."""
        text = f"in step {self.step or 'between steps'}"
        if self.step == "acquire" and self.reading is not None:
            text += (f", reading point {console.safe(self.reading)} "
                     f"({self.points_read}{_of(self.points_total)} points read)")
        elif self.step == "write" and self.writing is not None:
            table, indice = self.writing
            text += (f", last row reached {console.safe(table)} row {indice} "
                     f"({self.rows_written}{_of(self.rows_total)} rows written)")
        return text


def _of(total):
    """" of N" where the total is known."""
    return f" of {total}" if total else ""


class _CountingMSSQL:
    """An MSSQL instance whose ExecNonQuery calls are counted; everything else is the instance's own."""

    def __init__(self, inner, counting):
        self._inner = inner
        self._counting = counting

    def __getattr__(self, name):
        return getattr(self._inner, name)

    def ExecNonQuery(self, *args, **kwargs):
        sql = args[0] if args else kwargs.get("sql")
        counters = self._counting.counters
        counters.writing = statement_row(sql)
        try:
            result = self._inner.ExecNonQuery(*args, **kwargs)
        except BaseException as exc:
            found = counters.writing
            add_context(exc, statement=sql, **({"table": found[0], "indice": found[1]} if found else {}))
            raise
        counters.rows_written += 1
        self._counting.report("write", counters.rows_written, counters.rows_total)
        return result


class Counting:
    """Observer of a pass: counts point reads and row writes through the module's globals.

    With `count_writes` false the write-back's statements are not counted
    here: an I/O strategy that sends them later counts the rows it sends.
    """

    def __init__(self, module, counters, display=None):
        self.module = module
        self.counters = counters
        self.display = display
        self.count_writes = True

    def report(self, step, done, total):
        if self.display is not None:
            self.display.update(_LABELS[step], done, total)

    @contextlib.contextmanager
    def step(self, name, engine):
        self.counters.step = name
        if name == "acquire":
            self.counters.points_total = len(engine.pointconfigs)
            bindings = {"get_now_data": self._counting_reader(self.module.get_now_data)}
        elif name == "write":
            self.counters.rows_total = len(engine.conditionlist) + len(engine.outputData)
            if not self.count_writes:
                yield
                return
            bindings = {"MSSQL": self._counting_class(self.module.MSSQL)}
        else:
            yield
            return
        try:
            with bound_globals(self.module, **bindings):
                total = self.counters.points_total if name == "acquire" else self.counters.rows_total
                self.report(name, 0, total)
                yield
        finally:
            if self.display is not None:
                self.display.stop()

    def _counting_reader(self, read):
        counters = self.counters

        def get_now_data(items, /):
            counters.reading = items
            try:
                value = read(items)
            except BaseException as exc:
                add_context(exc, point=items)
                raise
            counters.points_read += 1
            self.report("acquire", counters.points_read, counters.points_total)
            return value
        return get_now_data

    def _counting_class(self, cls):
        def MSSQL(*args, **kwargs):
            return _CountingMSSQL(cls(*args, **kwargs), self)
        return MSSQL


_LABELS = {"acquire": "reading points", "write": "writing rows"}


class Display:
    """A live progress display on a terminal (rich): done of total, rate and time left per task.

    Shown while a step reports progress and cleared when it ends, so that log
    lines never mix with it.
    """

    def __init__(self, stream=None):
        from rich.console import Console
        from rich.progress import (BarColumn, MofNCompleteColumn, Progress, ProgressColumn, TextColumn,
                                   TimeRemainingColumn)
        from rich.text import Text

        class RateColumn(ProgressColumn):
            def render(self, task):
                return Text("" if task.speed is None else f"{task.speed:,.0f}/s")

        self._progress = Progress(TextColumn("{task.description}"), BarColumn(), MofNCompleteColumn(),
                                  RateColumn(), TimeRemainingColumn(),
                                  console=Console(file=stream or sys.stderr), transient=True,
                                  redirect_stdout=False, redirect_stderr=False)
        self._tasks = {}
        self._started = False
        self._lock = threading.Lock()

    def update(self, label, done, total):
        """Show `done` of `total` for the task `label`; the display starts with its first update."""
        with self._lock:
            if not self._started:
                self._progress.start()
                self._started = True
            task = self._tasks.get(label)
            if task is None:
                task = self._tasks[label] = self._progress.add_task(label, total=total)
            self._progress.update(task, completed=done, total=total)

    def stop(self):
        """Clear the display; the next update starts it again."""
        with self._lock:
            if not self._started:
                return
            self._progress.stop()
            for task in self._tasks.values():
                self._progress.remove_task(task)
            self._tasks.clear()
            self._started = False

    def io_progress(self, step, done, total):
        """on_progress of an I/O strategy: its own work (prefetching, batches) as a task of its own."""
        self.update(f"{step}: {'prefetching points' if step == 'acquire' else 'sending batches'}", done, total)


def terminal_display(enabled=True):
    """A Display when stderr is a terminal and `enabled`, else None."""
    stream = sys.stderr
    if not enabled or stream is None or not stream.isatty():
        return None
    return Display(stream)
