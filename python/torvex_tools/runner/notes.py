"""Notes for the diagnosis: the JavaScript text that failed, the point being read, the row being written."""
import contextlib

from .diagnose import add_context
from .progress import PassCounters, statement_row
from .seam import bound_globals


def noting_eval(evaluate):
    """A wrapper of `evaluate(text)` whose exceptions carry the text as torvex_context["expression"]."""
    def eval(source, *args, **kwargs):
        try:
            return evaluate(source, *args, **kwargs)
        except BaseException as exc:
            if isinstance(source, str):
                add_context(exc, expression=source)
            raise
    return eval


class _Evaluator:
    """Stands for the execjs package in the module's globals: the same package, with a noting eval."""

    def __init__(self, package):
        self._package = package
        self.eval = noting_eval(package.eval)

    def __getattr__(self, name):
        return getattr(self._package, name)


class ExpressionNotes:
    """Observer: during scoring and conditions, the module's `execjs` notes each failing text."""

    def __init__(self, module):
        self.module = module

    def step(self, name, engine):
        if name not in ("score", "condition") or "execjs" not in self.module.__dict__:
            return contextlib.nullcontext()
        return bound_globals(self.module, execjs=_Evaluator(self.module.execjs))


class _NotedCursor:
    """A driver cursor whose statements are noted before they run; everything else is the cursor's own."""

    def __init__(self, cursor, notes):
        self._cursor, self._notes = cursor, notes

    def execute(self, sql, *args, **kwargs):
        self._notes.statement(sql)
        result = self._cursor.execute(sql, *args, **kwargs)
        self._notes.done(sql)
        return result

    def __bool__(self):
        return bool(self._cursor)

    def __getattr__(self, name):
        return getattr(self._cursor, name)


class _NotedConnection:
    def __init__(self, conn, notes):
        self._conn, self._notes = conn, notes

    def cursor(self, *args, **kwargs):
        cursor = self._conn.cursor(*args, **kwargs)
        return _NotedCursor(cursor, self._notes) if cursor else cursor

    def __getattr__(self, name):
        return getattr(self._conn, name)


class PackageNotes:
    """For the main-program pass, whose globals the module binds itself: notes taken in the packages.

    While entered, execjs.eval notes each failing text on its exception;
    requests.get keeps the point of the latest request in `point` (the module
    reads the answer's number after the request returned); and `counters`
    follows the pass as far as its I/O shows it (construct, acquire, write, the
    point or row reached), for the report of a pass time-out. The requests and
    statements themselves are the module's, unchanged.
    """

    def __init__(self):
        self.point = None
        self.counters = PassCounters()
        self._restore = []

    def statement(self, sql):
        counters = self.counters
        row = statement_row(sql)
        if row is not None:
            counters.step, counters.writing = "write", row
        elif counters.step is None:
            counters.step = "construct"

    def done(self, sql):
        if self.counters.step == "write":
            self.counters.rows_written += 1

    def __enter__(self):
        import execjs
        import pymssql
        import requests

        counters = self.counters

        def get(url, *args, **kwargs):
            params = kwargs.get("params")
            self.point = params.get("ItemNames") if isinstance(params, dict) else None
            counters.step, counters.reading = "acquire", self.point
            value = request(url, *args, **kwargs)
            counters.points_read += 1
            return value

        def evaluate(*args, **kwargs):
            if counters.step in ("construct", "acquire"):
                counters.step = "score or condition"
            return noting(*args, **kwargs)

        def connect(*args, **kwargs):
            # The module connects to read its tables, and again only to write the results back.
            counters.step = "construct" if counters.step in (None, "construct") else "write"
            return _NotedConnection(opened(*args, **kwargs), self)

        request, opened, noting = requests.get, pymssql.connect, noting_eval(execjs.eval)
        self._restore = [(execjs, "eval", execjs.eval), (requests, "get", request), (pymssql, "connect", opened)]
        execjs.eval, requests.get, pymssql.connect = evaluate, get, connect
        return self

    def __exit__(self, *exc):
        for package, name, original in self._restore:
            setattr(package, name, original)
        self._restore = []
