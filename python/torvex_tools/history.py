"""The history store: every pass's outcome and scores over time, in one SQLite file.

Schema (integer keys keep the rows small; one row per output and pass):

    outputs(id, name, level)            an output name and its level, interned once
    passes(id, start, outcome, ...)     one row per pass, failed ones included; `id` is the time key
    scores(output, pass, score)         WITHOUT ROWID, clustered by (output, pass)

A series is one range read of `scores` by output, joined to `passes` for the
start times. The file is in WAL mode, so readers (`torvex history`, the web
view) never block the runner's write, and the write never blocks them.

Scores are stored as finite floats; anything else a pass produced (NaN, inf,
a text from a formula) is stored as NULL and read back as None, a pass that
ran without a number for that output.

`History` is the store; `PassRecorder` is what the runner calls after each
pass: it never raises, so a failing history write can never fail a pass.
"""
import contextlib
import itertools
import json
import math
import numbers
import operator
import os
import sqlite3
import threading
import time
import urllib.parse

APPLICATION_ID = 0x54565848      # marks the file as a TORVEX history ("TVXH")
SCHEMA_VERSION = 1
LEVELS = ("unit", "system", "subsystem", "item")
DEFAULT_KEEP = 90 * 86400        # seconds of history kept by default
BUSY_TIMEOUT_MS = 1000           # a write waits at most this long for a reader's lock
DIAGNOSIS_CHARS = 2000           # a diagnosis line longer than this is cut
MAX_PASSES = 10000               # the most passes `passes()` returns
PAGE_SIZE = 1024                 # bytes of a database page of a new history file

_SCHEMA = """
CREATE TABLE outputs (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, level INTEGER NOT NULL);
CREATE TABLE passes (id INTEGER PRIMARY KEY AUTOINCREMENT, start REAL NOT NULL, outcome TEXT NOT NULL,
                     duration REAL, exit_code INTEGER, steps TEXT, diagnosis TEXT);
CREATE INDEX passes_start ON passes (start);
CREATE TABLE scores (output INTEGER NOT NULL, pass INTEGER NOT NULL, score REAL,
                     PRIMARY KEY (output, pass)) WITHOUT ROWID;
"""


class HistoryError(Exception):
    """The history file cannot be used: missing (read-only), not a history, or of a newer schema."""


def score_value(value):
    """The stored form of a score: a finite float, or None for anything else (booleans count 1 and 0)."""
    if isinstance(value, bool):
        return float(value)
    if isinstance(value, numbers.Real):
        try:
            value = float(value)
        except (TypeError, ValueError, OverflowError):
            return None
        return value if math.isfinite(value) else None
    return None


def _span(since, until):
    """The inclusive bounds of a span in Unix seconds; None leaves that side open."""
    return (-math.inf if since is None else float(since)), (math.inf if until is None else float(until))


class History:
    """One history file. Use `History.open(path)`; also a context manager that closes it.

    The object may be shared between threads: its calls are serialized.
    """

    def __init__(self, conn, path, readonly):
        self._conn = conn
        self.path = path
        self.readonly = readonly
        self._lock = threading.Lock()
        self._ids = None             # output name -> id, loaded at the first write

    @classmethod
    def open(cls, path, *, readonly=False):
        """Open (and, unless `readonly`, create) the history file at `path`.

        Raises HistoryError for a file that is no TORVEX history or has a newer
        schema, or (read-only) does not exist; sqlite3.Error or OSError when the
        file cannot be opened or created.
        """
        path = os.fspath(path)
        if readonly:
            if not os.path.isfile(path):
                raise HistoryError(f"no history file at {path}")
            uri = "file:" + urllib.parse.quote(os.path.abspath(path)) + "?mode=ro"
            conn = sqlite3.connect(uri, uri=True, check_same_thread=False, isolation_level=None)
        else:
            conn = sqlite3.connect(path, check_same_thread=False, isolation_level=None)
        try:
            conn.execute(f"PRAGMA busy_timeout = {BUSY_TIMEOUT_MS}")
            cls._prepare(conn, path, readonly)
        except BaseException:
            conn.close()
            raise
        return cls(conn, path, readonly)

    @staticmethod
    def _prepare(conn, path, readonly):
        try:
            application_id = conn.execute("PRAGMA application_id").fetchone()[0]
            version = conn.execute("PRAGMA user_version").fetchone()[0]
            tables = conn.execute("SELECT count(*) FROM sqlite_master").fetchone()[0]
        except sqlite3.DatabaseError as exc:  # "file is not a database"
            raise HistoryError(f"{path} is not a TORVEX history file ({exc})") from None
        if tables == 0 and application_id == 0:
            if readonly:
                raise HistoryError(f"{path} holds no history yet")
            History._create(conn)
        elif application_id != APPLICATION_ID:
            raise HistoryError(f"{path} is not a TORVEX history file")
        elif version > SCHEMA_VERSION:
            raise HistoryError(f"{path} was written by a newer TORVEX (history schema {version})")
        if not readonly:
            conn.execute("PRAGMA journal_mode = WAL")
            conn.execute("PRAGMA synchronous = NORMAL")  # in WAL mode: a crash loses no committed pass

    @staticmethod
    def _create(conn):
        # Each pass adds one row at the end of every output's range, so it rewrites one page per output:
        # small pages cut what a pass writes (to the WAL, then the file) four-fold against 4 KiB ones,
        # and a series still reads as fast (see bench/history.py).
        conn.execute(f"PRAGMA page_size = {PAGE_SIZE}")
        conn.execute("BEGIN IMMEDIATE")
        try:
            if conn.execute("SELECT count(*) FROM sqlite_master").fetchone()[0] == 0:  # no one was faster
                for statement in filter(str.strip, _SCHEMA.split(";")):
                    conn.execute(statement)
                conn.execute(f"PRAGMA application_id = {APPLICATION_ID}")
                conn.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")
        except BaseException:
            conn.execute("ROLLBACK")
            raise
        conn.execute("COMMIT")

    def close(self):
        with self._lock:
            self._conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- writing --------------------------------------------------------------------------------------------

    def record_pass(self, *, start, outcome, duration=None, steps=None, scores=None, items=None,
                    diagnosis=None, exit_code=None):
        """Store one pass in one transaction; returns its id.

        start: the pass's start (Unix seconds); outcome: "ok", "failed",
        "abandoned" or "timeout"; duration: seconds; steps: step name -> seconds; scores:
        level ("unit", "system", "subsystem") -> {output name: score}; items:
        {output name: score} of the scoring items, or None; diagnosis: the
        diagnosis line of a failed pass; exit_code: its exit status.
        """
        rows = [(level, scores.get(level) or {}) for level in LEVELS[:3]] if scores else []
        if items:
            rows.append(("item", items))
        if diagnosis is not None:
            diagnosis = str(diagnosis)[:DIAGNOSIS_CHARS]
        steps_text = json.dumps({str(k): round(float(v), 6) for k, v in (steps or {}).items()})
        with self._lock, self._transaction():
            cursor = self._conn.execute(
                "INSERT INTO passes (start, outcome, duration, exit_code, steps, diagnosis) VALUES (?, ?, ?, ?, ?, ?)",
                (float(start), str(outcome), None if duration is None else float(duration), exit_code, steps_text,
                 diagnosis))
            pass_id = cursor.lastrowid
            for level, by_output in rows:
                ids = self._output_ids(by_output, LEVELS.index(level))
                self._conn.executemany("INSERT OR REPLACE INTO scores (output, pass, score) VALUES (?, ?, ?)",
                                       ((ids[str(name)], pass_id, score_value(score))
                                        for name, score in by_output.items()))
        return pass_id

    @contextlib.contextmanager
    def _transaction(self):
        self._conn.execute("BEGIN IMMEDIATE")
        try:
            yield
        except BaseException:
            self._conn.execute("ROLLBACK")
            self._ids = None  # ids inserted in the rolled-back transaction are gone
            raise
        self._conn.execute("COMMIT")

    def _output_ids(self, names, level):
        """name -> id for every name, interning new ones at `level` (inside the write transaction)."""
        if self._ids is None:
            self._ids = dict(self._conn.execute("SELECT name, id FROM outputs"))
        ids = self._ids
        new = [str(name) for name in names if str(name) not in ids]
        for name in new:
            ids[name] = self._conn.execute("INSERT INTO outputs (name, level) VALUES (?, ?)", (name, level)).lastrowid
        return ids

    def prune(self, keep_seconds, budget_rows, *, now=None):
        """Delete at most `budget_rows` rows older than `keep_seconds`; returns how many were deleted.

        Old score rows go first, output by output; the old passes themselves go
        once no old score row is left. Each call is one short transaction, so a
        large backlog (a shortened retention) is worked off over many passes.
        """
        cutoff = (time.time() if now is None else now) - keep_seconds
        budget = max(int(budget_rows), 1)
        with self._lock, self._transaction():
            first_kept = self._conn.execute("SELECT min(id) FROM passes WHERE start >= ?", (cutoff,)).fetchone()[0]
            if first_kept is None:
                first_kept = (self._conn.execute("SELECT max(id) FROM passes").fetchone()[0] or 0) + 1
            deleted = self._conn.execute(
                "DELETE FROM scores WHERE (output, pass) IN (SELECT s.output, s.pass FROM outputs o "
                "CROSS JOIN scores s ON s.output = o.id AND s.pass < ? ORDER BY o.id, s.pass LIMIT ?)",
                (first_kept, budget)).rowcount
            if deleted < budget:
                deleted += self._conn.execute(
                    "DELETE FROM passes WHERE id IN (SELECT id FROM passes WHERE id < ? ORDER BY id LIMIT ?)",
                    (first_kept, budget - deleted)).rowcount
        return deleted

    # --- reading --------------------------------------------------------------------------------------------

    def series(self, output, since=None, until=None, *, step=None):
        """[(start of the pass in Unix seconds, score or None)] of one output, oldest first.

        `since` and `until` (Unix seconds, inclusive) bound the span; an output
        the history does not know gives an empty list. With `step` (seconds),
        the points are the mean score of each span of `step` seconds that holds
        a pass (None when none of its passes had a number), each at the span's
        start: a trend of a long span in a few hundred points.
        """
        return self.series_many([output], since, until, step=step).get(str(output), [])

    def series_many(self, outputs, since=None, until=None, *, step=None):
        """{output: series} for several outputs in one query; outputs the history does not know are left out."""
        since, until = _span(since, until)
        parameters = {"names": json.dumps([str(name) for name in outputs]), "since": since, "until": until}
        # Every pass that started within the span has an id between these two, whatever the clock did,
        # so each output's rows are read as one range of its key, in pass order.
        joined = ("FROM outputs o CROSS JOIN scores s ON s.output = o.id AND s.pass BETWEEN "
                  "(SELECT min(id) FROM passes WHERE start >= :since) AND "
                  "(SELECT max(id) FROM passes WHERE start <= :until) CROSS JOIN passes p ON p.id = s.pass "
                  "WHERE o.id IN (SELECT id FROM outputs WHERE name IN (SELECT value FROM json_each(:names))) "
                  "AND p.start BETWEEN :since AND :until ")
        if step is None:
            query = f"SELECT o.id, p.start, s.score {joined} ORDER BY o.id, s.pass"
        else:
            step = float(step)
            if not (math.isfinite(step) and step > 0):
                raise ValueError(f"step must be a number of seconds above zero, not {step!r}")
            query = (f"SELECT o.id, floor(p.start / :step) * :step AS t, avg(s.score) {joined} "
                     "GROUP BY o.id, t ORDER BY o.id, t")
            parameters["step"] = step
        with self._lock:
            names = dict(self._conn.execute("SELECT id, name FROM outputs WHERE name IN "
                                            "(SELECT value FROM json_each(:names))", parameters))
            rows = self._conn.execute(query, parameters).fetchall()
        found = {}
        for key, group in itertools.groupby(rows, key=operator.itemgetter(0)):
            series = found[names[key]] = [(start, score) for _, start, score in group]
            series.sort(key=operator.itemgetter(0))  # one look at sorted rows, unless the clock was set back
        return found

    def passes(self, limit=20):
        """The latest `limit` passes, newest first.

        Dicts of id, start (Unix seconds), outcome, duration, exit_code (None
        for a pass that did not fail), steps (name -> seconds) and diagnosis.
        """
        limit = min(max(int(limit), 0), MAX_PASSES)
        with self._lock:
            rows = self._conn.execute(
                "SELECT id, start, outcome, duration, exit_code, steps, diagnosis FROM passes "
                "ORDER BY start DESC, id DESC LIMIT ?", (limit,)).fetchall()
        return [{"id": id_, "start": start, "outcome": outcome, "duration": duration, "exit_code": exit_code,
                 "steps": _steps(steps), "diagnosis": diagnosis}
                for id_, start, outcome, duration, exit_code, steps, diagnosis in rows]

    def outputs(self, substring="", limit=100):
        """Output names containing `substring` (case-insensitive, no wildcards): [{"output", "level"}], by name."""
        limit = min(max(int(limit), 0), 10000)
        with self._lock:
            rows = self._conn.execute(
                "SELECT name, level FROM outputs WHERE instr(lower(name), lower(?)) > 0 ORDER BY name LIMIT ?",
                (str(substring), limit)).fetchall()
        return [{"output": name, "level": LEVELS[level] if 0 <= level < len(LEVELS) else None}
                for name, level in rows]

    def level_of(self, output):
        """The level ("unit", ...) the history knows `output` at, or None."""
        with self._lock:
            row = self._conn.execute("SELECT level FROM outputs WHERE name = ?", (str(output),)).fetchone()
        return None if row is None or not 0 <= row[0] < len(LEVELS) else LEVELS[row[0]]


def _steps(text):
    try:
        steps = json.loads(text) if text else {}
    except ValueError:
        return {}
    return steps if isinstance(steps, dict) else {}


# --- the runner's side ----------------------------------------------------------------------------------------

# (level, engine table) whose rows' output names are recorded
_LEVEL_TABLES = (("unit", "unitweightlist"), ("system", "systemweightlist"), ("subsystem", "subsystemweightlist"))


def engine_scores(engine, table):
    """{output name: score} of the rows of one of the engine's tables that have a score in outputData."""
    output_data = engine.outputData
    scores = {}
    for row in getattr(engine, table).values():
        name = row.get("scoreoutput") if isinstance(row, dict) else None
        if name is not None and name in output_data:
            scores[str(name)] = output_data[name]
    return scores


class PassRecorder:
    """Records each pass of a runner in the history at `path`, and prunes it a little each time.

    `record` never raises: a failure is logged as a warning (and echoed on
    stderr with `echo`), counted in the metrics when there are any, and the
    file is opened again at the next pass.
    """

    def __init__(self, path, *, logger, keep_seconds=DEFAULT_KEEP, items=False, echo=None):
        self.path = path
        self.logger = logger
        self.keep_seconds = keep_seconds
        self.items = items
        self.echo = echo             # None, or a callable taking the warning line
        self.failures = 0
        self._history = None

    def record(self, report, engine=None, metrics=None):
        """Store the pass of `report` (a runner PassReport); `engine` is the engine of a completed pass."""
        try:
            self._record(report, engine)
        except Exception as exc:  # whatever the file or the disk does, the pass stands
            self.failures += 1
            self._reset()
            line = f"history not written to {self.path}: {type(exc).__name__}: {exc}"
            self.logger.warning(line, extra={"torvex": {"history": str(self.path), "history_error": str(exc)}})
            if self.echo is not None:
                self.echo(line)
            if metrics is not None:
                with contextlib.suppress(Exception):
                    metrics.history_failures.inc()

    def _record(self, report, engine):
        if self._history is None:
            self._history = History.open(self.path)
        scores = items = None
        if engine is not None and report.outcome == "ok":
            scores = {level: engine_scores(engine, table) for level, table in _LEVEL_TABLES}
            items = engine_scores(engine, "scorelist") if self.items else None
        written = self._history.record_pass(
            start=report.started, outcome=report.outcome, duration=report.duration, steps=report.durations,
            scores=scores, items=items, diagnosis=report.diagnosis,
            exit_code=None if report.outcome == "ok" else report.exit_code)
        rows = sum(len(by_output) for by_output in (scores or {}).values()) + len(items or ())
        # Twice this pass's rows, so that a backlog shrinks while the steady state keeps up.
        self._history.prune(self.keep_seconds, 2 * rows + 1000)
        return written

    def _reset(self):
        if self._history is not None:
            with contextlib.suppress(Exception):
                self._history.close()
            self._history = None

    def close(self):
        self._reset()
