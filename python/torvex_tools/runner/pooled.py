"""Pooled I/O for a pass driven step by step: the same engine, fewer round trips.

The engine looks `MSSQL` and `get_now_data` up in the TORVEX module's globals
at each use. For the steps that talk to the outside, PooledIO binds its own
objects there and puts the previous bindings back afterwards:

- construct: an `MSSQL` whose six `ExecQuery` calls share one connection;
- acquire: every point is fetched ahead of the engine, over kept-alive
  connections (http.py: the plain request's bytes without the cost of
  `requests`, one connection per worker), up to `_EXA_WORKERS` requests in
  flight and up to `_EXA_BATCH` points per request; the engine's
  `get_now_data` calls are then answered, in the engine's own order, from what
  was fetched. A point whose request failed raises that request's error at the
  moment the engine asks for it, so `inputData` holds exactly what the
  one-request-per-point acquisition would hold when it stops there;
- write: an `MSSQL` whose `ExecNonQuery` collects the statements. When
  `outputScore` returns, they are sent `_DB_BATCH` to a round trip, on one
  connection, in one transaction, committed once. Any failure (in
  `outputScore` or in the database) sends nothing more and rolls back, so the
  result tables keep the previous pass whole.

The statement texts, the request form and the results are those of the plain
pass; only how they travel changes. Errors keep their own types; what the
pass was doing when one arose is attached as `exc.torvex_context`.
"""
import bisect
import contextlib
import itertools
import threading
import time

from torvex_tools import database as plantdb
from torvex_tools.settings import REALTIME_PORT, SettingsError
from torvex_tools.settings import Settings as _AllSettings

from .diagnose import NO_CURSOR, NO_DATABASE_NAME, add_context
from .progress import statement_row
from .seam import bound_globals

REALTIME_PATH = "/exawebapi/exanow/getfloatvaluebatch"
POOLED_SETTINGS = ("_EXA_WORKERS", "_EXA_BATCH", "_DB_BATCH", "_DB_TIMEOUT")
PooledSettingError = SettingsError  # the name this module gave it first


def Settings(config):
    """The deployment's settings with the pooled pass's own checked; raises SettingsError."""
    return _AllSettings(config).require(*POOLED_SETTINGS)


class _Timer:
    """Seconds spent waiting for the outside, per step."""

    def __init__(self, totals, step):
        self._totals, self._step = totals, step

    def __enter__(self):
        self._start = time.perf_counter()

    def __exit__(self, *exc):
        self._totals[self._step] = self._totals.get(self._step, 0.0) + time.perf_counter() - self._start


# --- SQL Server --------------------------------------------------------------------------------------------

class _Database:
    """One pymssql connection for one step, opened at first use with the engine's connection settings."""

    def __init__(self, io):
        self._io = io
        self.conn = None
        self.target = None  # (host, user, pwd, database) of the open connection

    def where(self):
        target = self.target or (None,) * 4
        return {"host": target[0], "port": self._io.settings.raw("_PORT")}

    def cursor(self, host, user, pwd, database):
        """A cursor on the step's connection; the connection opens at the first call."""
        if not database:
            raise NameError(NO_DATABASE_NAME)
        target = _one_target(self.target, (host, user, pwd, database))
        if self.conn is None:
            settings = self._io.settings
            self.target = target
            self.conn = plantdb.connect(self._io.module.pymssql, settings.db_timeout, host=host, user=user,
                                         password=pwd, database=database, port=settings.db_port, charset="utf8")
        cursor = self.conn.cursor()
        if not cursor:
            raise NameError(NO_CURSOR)
        return cursor

    def rollback_quietly(self):
        """Roll back and close; errors are ignored (a dropped connection is rolled back by the server)."""
        conn, self.conn = self.conn, None
        if conn is None:
            return
        for action in (conn.rollback, conn.close):
            try:
                action()
            except Exception:
                pass

    def close(self):
        conn, self.conn = self.conn, None
        if conn is not None:
            conn.close()


def _one_target(held, target):
    """`target` (host, user, pwd, database), if it is the step's first or the same as `held`."""
    if held is not None and held != target:
        raise ValueError("the pooled pass serves one database per step; the engine named a second one")
    return target


def _rows(cursor):
    """Rows as the module's MSSQL.ExecQuery returns them: column name -> value, the first column left out."""
    rows = cursor.fetchall()
    names = [entry[0] for entry in cursor.description[1:]]
    return [dict(zip(names, row[1:])) for row in rows]


def _query_class(db, timer):
    class MSSQL:
        """MSSQL for the construction: every query on the step's one connection."""

        def __init__(self, host, user, pwd, database):
            self.host, self.user, self.pwd, self.db = host, user, pwd, database

        def ExecQuery(self, sql):
            try:
                with timer:
                    cursor = db.cursor(self.host, self.user, self.pwd, self.db)
                    self.conn = db.conn
                    cursor.execute(sql)
                    return _rows(cursor)
            except BaseException as exc:
                add_context(exc, step="construct", statement=sql, **db.where())
                raise

    return MSSQL


class _Statements:
    """The write-back's statements, collected in order for one transaction."""

    def __init__(self):
        self.texts = []
        self.target = None

    def mssql_class(self):
        statements = self

        class MSSQL:
            """MSSQL for the write-back: statements are collected, sent when outputScore is done."""

            def __init__(self, host, user, pwd, database):
                self.host, self.user, self.pwd, self.db = host, user, pwd, database

            def ExecNonQuery(self, sql):
                if not self.db:
                    raise NameError(NO_DATABASE_NAME)
                statements.target = _one_target(statements.target, (self.host, self.user, self.pwd, self.db))
                if not isinstance(sql, str):
                    raise TypeError(f"ExecNonQuery takes a statement text, not {type(sql).__name__}")
                statements.texts.append(sql)

        return MSSQL


# --- real-time service -------------------------------------------------------------------------------------

def _one_value(text):
    """The value of a one-point answer, read exactly as get_now_data reads it."""
    return float(text.replace("[", "").replace("]", ""))


def _batch_values(text, names):
    """One value per name from a batch answer, in order, or ValueError naming the batch."""
    pieces = text.replace("[", "").replace("]", "").split(",")
    if len(pieces) != len(names):
        raise ValueError(f"the real-time service answered {len(pieces)} value(s) for a batch of {len(names)} "
                         f"points ({_batch_label(names)}): {_clip(text)}")
    try:
        return list(map(float, pieces))
    except ValueError:
        raise ValueError(f"the real-time service's answer for a batch of {len(names)} points "
                         f"({_batch_label(names)}) is not one number per point: {_clip(text)}") from None


def _batch_label(names):
    return repr(names[0]) if len(names) == 1 else f"{names[0]!r} ... {names[-1]!r}"


def _clip(text, limit=120):
    text = repr(text)
    return text if len(text) <= limit else text[:limit - 3] + "..."


_LOOKAHEAD = 32  # batches the engine lets arrive before it wakes to read the values it waits for


class _Skipped(Exception):
    """A batch that was not requested because an earlier one failed."""


class _Prefetch:
    """The values of every planned point, fetched by worker threads while the engine asks for them in order.

    plan: the point name of each point row, in row order. A name that is text
    travels in batches of up to `batch` names; any other value alone, as the
    plain request sends it. Workers take the batches in order, so the values
    the engine asks for first arrive first; once a batch fails, later batches
    are not requested.
    """

    def __init__(self, plan, *, client, batch, workers, where, timer, progress=None):
        self._plan = plan
        self._timer = timer  # times the waits of the engine's calls
        self._client = client
        self._where = where
        self._progress = progress
        # Where each batch starts: runs of text names cut every `batch` names, any other name alone.
        starts, start = [], 0
        if all(map(isinstance, plan, itertools.repeat(str))):  # the usual plant: one pass over the plan in C
            others = []
        else:
            others = [k for k, name in enumerate(plan) if not isinstance(name, str)]
        for other in [*others, len(plan)]:
            starts.extend(range(start, other, max(batch, 1)))
            starts.append(other)
            start = other + 1
        self._starts = starts[:-1]  # sorted: the batch of a plan position is found by bisection
        self._batches = list(zip(self._starts, starts[1:]))  # (start, stop) into plan
        count = len(self._batches)
        self._outcomes = [None] * count  # list of floats, or the exception of the batch
        # An event only for a batch the engine waits for: most batches are in before it asks for them.
        self._waits = {}  # batch index -> the event the engine waits on
        self._wait_lock = threading.Lock()
        self._lock = threading.Lock()
        self._next = 0
        self._failed = count  # index of the first failed batch
        self._stopped = False
        self._fetched = 0
        self._progress_lock = threading.Lock()
        self._served = 0
        self._current, self._current_start, self._current_stop = None, 0, 0  # the values of the batch being read
        serve = getattr(client, "serve", None)
        if serve is not None:  # the client drives all its connections from one thread
            self._threads = [threading.Thread(target=self._serve, args=(serve, workers), name="torvex-prefetch",
                                              daemon=True)]
        else:
            self._threads = [threading.Thread(target=self._work, name=f"torvex-prefetch-{n}", daemon=True)
                             for n in range(min(workers, count))]
        for thread in self._threads:
            thread.start()

    @property
    def total(self):
        return len(self._plan)

    def _take(self):
        with self._lock:
            index = self._next
            self._next += 1
            return index, (self._stopped or index > self._failed)

    def _take_batch(self):
        """(index, names) of the next batch to request, or None when none is left to request."""
        while True:
            index, skip = self._take()
            if index >= len(self._batches):
                return None
            if not skip:
                start, stop = self._batches[index]
                return index, self._plan[start:stop]
            self._finish(index, _Skipped())

    def _serve(self, serve, workers):
        """The client's own driver of all requests; whatever it leaves unfinished ends with its error."""
        ended = _Skipped()
        try:
            serve(self._take_batch, self._done, workers)
        except BaseException as exc:  # kept for the engine's call
            ended = exc
        for index, outcome in enumerate(self._outcomes):
            if outcome is None:
                with self._lock:
                    self._failed = min(self._failed, index)
                self._finish(index, ended)

    def _work(self):
        while (job := self._take_batch()) is not None:
            index, names = job
            try:
                text = self._client.text(names)
            except BaseException as exc:  # kept for the engine's call; this thread only fetches
                text = exc
            self._done(index, names, text)

    def _done(self, index, names, text):
        """The batch's values from its answer's text (or its request's exception), kept for the engine."""
        try:
            outcome = self._values(names, text)
            if self._progress is not None:
                with self._progress_lock:
                    self._fetched += len(names)
                    self._progress(self._fetched, self.total)
        except BaseException as exc:  # kept for the engine's call
            outcome = exc
            with self._lock:
                self._failed = min(self._failed, index)
        self._finish(index, outcome)

    def _finish(self, index, outcome):
        with self._wait_lock:
            self._outcomes[index] = outcome
            event = self._waits.pop(index, None)
        if event is not None:
            event.set()

    def _wait_for(self, index):
        """Return once batch `index` is finished."""
        with self._wait_lock:
            if self._outcomes[index] is not None:
                return
            event = self._waits.get(index)
            if event is None:
                event = self._waits[index] = threading.Event()
        event.wait()

    def _values(self, names, text):
        """The values of one batch from its answer's text, or the request's error with the batch noted on it."""
        single = len(names) == 1
        try:
            if isinstance(text, BaseException):
                raise text
            return [_one_value(text)] if single else _batch_values(text, names)
        except BaseException as exc:
            context = {"step": "acquire", "point": names[0], **self._where}
            if not single:
                context["batch"] = list(names)
            add_context(exc, **context)
            raise

    def _fetch(self, names):
        """The values of one batch: one GET whose ItemNames are the names, in order."""
        try:
            text = self._client.text(names)
        except BaseException as exc:
            text = exc
        return self._values(names, text)

    def fetch_alone(self, items):
        """A request outside the plan, made as the plain get_now_data makes it."""
        with self._timer:
            return self._fetch([items])[0]

    def get(self, items):
        """The value for the engine's next call; its batch's error if that batch failed."""
        k = self._served
        if k < self._current_stop:  # within the batch whose values the last call read: no lookups or waits
            if self._plan[k] is items or (isinstance(items, str) and self._plan[k] == items):
                self._served = k + 1
                return self._current[k - self._current_start]
            return self.fetch_alone(items)
        if k >= len(self._plan) or not (self._plan[k] is items or (isinstance(items, str) and self._plan[k] == items)):
            return self.fetch_alone(items)
        index = bisect.bisect_right(self._starts, k) - 1
        if self._outcomes[index] is None:
            with self._timer:
                # Waiting for a batch further on as well wakes the engine once for a run of batches instead of
                # once for each: every batch is finished in the end (fetched, failed or skipped).
                self._wait_for(min(index + _LOOKAHEAD, len(self._outcomes) - 1))
                self._wait_for(index)
        outcome = self._outcomes[index]
        if isinstance(outcome, BaseException):
            raise outcome
        self._served = k + 1
        self._current_start, self._current_stop = self._batches[index]
        self._current = outcome
        return outcome[k - self._current_start]

    def stop(self):
        """No further batch is started; requests in flight end within their time-out."""
        with self._lock:
            self._stopped = True


def _plan_of(engine):
    """The point name of each point row, in the order getInputDate reads them.

    Planning stops at the first row the engine itself could not read (it
    raises there on its own), so no point after it is requested.
    """
    plan = []
    try:
        for row in engine.pointconfigs.values():
            plan.append(row["pointname"])
    except Exception:
        pass
    return plan


# --- the I/O strategy ------------------------------------------------------------------------------------------

class PooledIO:
    """I/O strategy of the pooled pass; see the module's description.

    `on_progress(step, done, total)`, when set, is called with the points
    fetched during "acquire" (from the fetching threads, one call at a time)
    and with the statements sent during "write". `io_time` holds, per step of
    the latest pass, the seconds spent waiting for the database or the
    real-time service. `counters`, when set (a progress.PassCounters), has
    its rows written advanced as each batch is sent, and put back to 0 when
    the transaction is rolled back.
    """

    on_progress = None
    counters = None
    all_or_nothing = True  # a failed write-back is rolled back whole
    # Set by a runner holding the plant's lock (a plantlock.LockSession): the write-back runs on the
    # lock's own session, so that losing it rolls the write-back back and frees the lock in one event.
    write_session = None

    def __init__(self, module, config=None):
        self.module = module
        self.config = config
        self.settings = Settings(self._config())
        self.io_time = {}

    def _config(self):
        return self.config if self.config is not None else self.module.config

    def step(self, name, engine):
        if name == "construct":
            return self._construct()
        if name == "acquire":
            return self._acquire(engine)
        if name == "write":
            return self._write()
        return contextlib.nullcontext()

    def close(self):
        """Nothing outlives a step; kept for the I/O strategy protocol."""

    def _report(self, step):
        callback = self.on_progress
        if callback is None:
            return None
        return lambda done, total: callback(step, done, total)

    # construct

    @contextlib.contextmanager
    def _construct(self):
        # A pass begins: its settings are the config module's now (a caller may have changed them since).
        self.settings = Settings(self._config())
        self.io_time = {}
        db = _Database(self)
        try:
            with bound_globals(self.module, MSSQL=_query_class(db, _Timer(self.io_time, "construct"))):
                yield
        except BaseException as exc:
            add_context(exc, step="construct")
            db.rollback_quietly()
            raise
        db.close()

    # acquire

    @contextlib.contextmanager
    def _acquire(self, engine):
        from .http import open_client

        settings = self.settings
        plan = _plan_of(engine)
        if not plan:  # the engine asks for no point: nothing to bind
            yield
            return
        host = str(settings.exa_host)
        url = f"http://{host}:{REALTIME_PORT}{REALTIME_PATH}"
        # The same bound as the plain get_now_data, from the same setting.
        timeout = settings.exa_timeout
        timer = _Timer(self.io_time, "acquire")
        with timer:
            client = open_client(url, timeout, workers=settings.exa_workers)
        try:
            with timer:
                prefetch = _Prefetch(plan, client=client, batch=settings.exa_batch, workers=settings.exa_workers,
                                     where={"host": host, "port": REALTIME_PORT}, timer=timer,
                                     progress=self._report("acquire"))
            try:
                with bound_globals(self.module, get_now_data=prefetch.get):
                    yield
            except BaseException as exc:
                add_context(exc, step="acquire")
                raise
            finally:
                prefetch.stop()
        finally:
            client.close()

    # write

    @contextlib.contextmanager
    def _write(self):
        settings = self.settings
        statements = _Statements()
        try:
            with bound_globals(self.module, MSSQL=statements.mssql_class()):
                yield
        except BaseException as exc:
            add_context(exc, step="write")  # nothing was sent: the tables keep the previous pass
            raise
        if statements.texts:
            with _Timer(self.io_time, "write"):
                self._send(statements, settings)

    def _send(self, statements, settings):
        """All statements in one transaction, settings.db_batch to a round trip; rolled back on any failure."""
        db = self.write_session or _Database(self)
        texts, size = statements.texts, settings.db_batch
        progress = self._report("write")
        counters = self.counters
        batch = None
        try:
            cursor = db.cursor(*statements.target)
            for start in range(0, len(texts), size):
                batch = (start, min(start + size, len(texts)))
                if counters is not None:
                    counters.writing = statement_row(texts[batch[1] - 1])
                cursor.execute("\n".join(texts[batch[0]:batch[1]]))
                if counters is not None:
                    counters.rows_written = batch[1]
                if progress is not None:
                    progress(batch[1], len(texts))
            batch = None
            db.conn.commit()
        except BaseException as exc:
            if counters is not None:
                counters.rows_written = 0  # rolled back: nothing of the write-back stays
            context = {"step": "write", **db.where()}
            if batch is not None:
                members = texts[batch[0]:batch[1]]
                context["batch"] = [statement_row(sql) for sql in members]
                failing = _failing_statement(db, cursor, members, exc) if isinstance(exc, Exception) else None
                if failing is not None:
                    found = statement_row(failing)
                    context.update(statement=failing, **({"table": found[0], "indice": found[1]} if found else {}))
            db.rollback_quietly()
            add_context(exc, **context)
            raise
        db.close()


def _failing_statement(db, cursor, members, exc):
    """The statement of a failed batch that raised `exc`'s error, found by running them one by one.

    Only when the connection survived the failure: the batch is rolled back,
    its statements are run again one at a time inside a new transaction until
    one fails with the same error, and that transaction is rolled back too.
    Nothing of it is committed.
    """
    conn = db.conn
    try:
        conn.rollback()
    except Exception:
        return None
    number = exc.args[0] if exc.args else None
    try:
        for sql in members:
            try:
                cursor.execute(sql)
            except Exception as again:
                same = type(again) is type(exc) and (again.args[0] if again.args else None) == number
                return sql if same else None
        return None
    finally:
        try:
            conn.rollback()
        except Exception:
            pass
