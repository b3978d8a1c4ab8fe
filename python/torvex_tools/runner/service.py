"""Runner-driven passes: one, or a service on a fixed cadence, with clean stops and a pass time-out.

Pass k of a service starts at start + k * interval. A pass that overruns
skips the ticks it missed: passes never overlap and never come in a burst. A
failed pass is logged and the next tick runs as usual. Each pass constructs a
fresh engine, so changes to the configuration tables take effect at the next
pass.

Stopping (SIGTERM, SIGINT): between passes the service stops at once; before
the write-back has begun the pass is abandoned (nothing is written); once it
has begun it is finished. Then the service exits 0; a second Ctrl-C
interrupts at once (130).

A pass that runs over its time-out is reported with the step and the last row
it reached, and the process exits 5 at once: a driver call that blocks cannot
be interrupted from inside the process, so the supervisor restarts it.

With a plant writer (plantlock.PlantWriter), each pass first holds the
plant's lock (taken again after it was lost) and its write-back begins only
while the lock is held; a pass whose lock was lost is abandoned. When
another runner holds the lock, the service stops with status 2 or, on
standby, waits until the lock is free and then runs a pass at once.
"""
import contextlib
import math
import os
import signal
import threading
import time

from ..signals import StopFlag
from . import logs
from .diagnose import DATABASE, INTERRUPTED, OK, TIMED_OUT, diagnose
from .drive import PassTrace, drive_pass
from .lock import LockUnavailable, PlantLocked
from .notes import ExpressionNotes
from .plantlock import LockLost
from .progress import Counting, PassCounters

STANDBY_POLL = 1.0   # seconds between two tries of a standby to take the lock


class PassAbandoned(BaseException):
    """A stop was requested before the write-back began; raised into the pass to end it."""


_REPORT_WAIT = 5.0   # seconds the time-out report may take before the process exits anyway


class _StepDebug:
    """Observer: a debug line as each step begins."""

    def __init__(self, logger, number):
        self.logger, self.number = logger, number

    def step(self, name, engine):
        self.logger.debug(f"pass {self.number}: step {name}")
        return contextlib.nullcontext()


class PassReport:
    """What one runner-driven pass did, for the log line and the metrics."""

    def __init__(self, number, tick, started):
        self.number, self.tick, self.started = number, tick, started
        self.outcome = "ok"              # ok | failed | abandoned
        self.exit_code = OK
        self.diagnosis = None
        self.error = None                # the exception of a failed pass
        self.step = None
        self.duration = 0.0
        self.durations = {}
        self.points_read = self.rows_written = 0
        self.items_scored = self.conditions_true = self.conditions_false = self.conditions_other = 0
        self.unit_scores, self.system_scores, self.subsystem_scores = {}, {}, {}
        self.acquired = None             # the engine's time stamp: when the pass read its point values
        self.lookups = None


class StopControl:
    """SIGINT/SIGTERM handling and the observer that lets a stop abandon a pass before its write-back."""

    def __init__(self):
        self.requested = None            # the name of the first stop signal
        self.wake = StopFlag()           # set from the handler, so it must take no lock
        self._abandonable = False
        self._previous = {}

    def install(self):
        for signum in (signal.SIGINT, signal.SIGTERM):
            self._previous[signum] = signal.signal(signum, self._handle)

    def restore(self):
        for signum, handler in self._previous.items():
            signal.signal(signum, handler)
        self._previous.clear()
        self.wake.close()

    def _handle(self, signum, frame):
        if self.requested is not None:
            if signum == signal.SIGINT:
                raise KeyboardInterrupt
            return
        self.requested = signal.Signals(signum).name
        self.wake.set()
        if self._abandonable:
            self._abandonable = False
            raise PassAbandoned

    @contextlib.contextmanager
    def step(self, name, engine):
        if self.requested is not None:
            raise PassAbandoned
        self._abandonable = name != "write"
        try:
            yield
        finally:
            self._abandonable = False


class Watchdog:
    """Calls `expire()` when an armed pass runs longer than `timeout` seconds."""

    def __init__(self, timeout, expire):
        self.timeout = timeout
        self.expire = expire
        self._timer = None

    def arm(self):
        self._timer = threading.Timer(self.timeout, self.expire)
        self._timer.daemon = True
        self._timer.start()

    def disarm(self):
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None


def _scores(engine, table):
    scores = {}
    for row in getattr(engine, table).values():
        name = row.get("scoreoutput") if isinstance(row, dict) else None
        if name in engine.outputData:
            value = engine.outputData[name]
            scores[str(name)] = float(value) if isinstance(value, (int, float)) else value
    return scores


def _summarise(report, engine):
    report.items_scored = len(engine.scorelist)
    results = list(engine.conditionMap.values())
    report.conditions_true = sum(1 for value in results if value is True)
    report.conditions_false = sum(1 for value in results if value is False)
    report.conditions_other = len(results) - report.conditions_true - report.conditions_false
    report.unit_scores = _scores(engine, "unitweightlist")
    report.system_scores = _scores(engine, "systemweightlist")
    report.subsystem_scores = _scores(engine, "subsystemweightlist")
    stamp = getattr(engine, "time", None)
    if isinstance(stamp, (int, float)) and not isinstance(stamp, bool) and math.isfinite(stamp):
        report.acquired = float(stamp)


class Runner:
    """Runs passes of the module step by step, with counting, progress, stops, time-out, log and metrics.

    io_factory() makes the I/O strategy of one pass (None: the module's own
    I/O); display is a progress.Display or None; metrics a metrics.Metrics or
    None; pass_timeout seconds or None; history a history.PassRecorder or None.
    """

    def __init__(self, module, config, logger, *, io_factory=None, display=None, metrics=None,
                 pass_timeout=None, stop=None, lookups=False, writer=None, status=None,
                 history=None):
        self.module = module
        self.config = config
        self.logger = logger
        self.io_factory = io_factory
        self.display = display
        self.metrics = metrics
        self.pass_timeout = pass_timeout
        self.stop = stop
        self.lookups = lookups
        self.writer = writer      # plantlock.PlantWriter, or None: no lock is taken
        self.status = status      # health.ServiceStatus, or None
        self.history = history    # a history.PassRecorder or None
        self._counters = None
        self._report = None

    def run_pass(self, number, tick=0):
        """One pass; returns its PassReport (failures are reported, not raised; KeyboardInterrupt is)."""
        report = self._report = PassReport(number, tick, time.time())
        counters = self._counters = PassCounters()
        trace = PassTrace()
        counting = Counting(self.module, counters, self.display)
        observers = [_StepDebug(self.logger, number), counting, ExpressionNotes(self.module)]
        if self.writer is not None:
            observers.insert(0, self.writer.guard(self.module))
        if self.stop is not None:
            observers.append(self.stop)   # innermost: only the engine's own work is abandoned
        failure = io = None
        watchdog = Watchdog(self.pass_timeout, self._expire) if self.pass_timeout else None
        started = time.monotonic()
        try:
            if watchdog:
                watchdog.arm()
            if self.writer is not None:
                trace.step = "lock"
                self.writer.take()   # PlantLocked goes to the caller: this is no pass
                trace.step = None
                if self.status is not None:
                    self.status.active()
            if self.io_factory is not None:
                io = self.io_factory()
                if self.writer is not None and hasattr(io, "write_session"):
                    io.write_session = self.writer.session()
                if self.display is not None and hasattr(io, "on_progress"):
                    io.on_progress = self.display.io_progress
                if getattr(io, "all_or_nothing", False):  # its rows count as it sends them, in one transaction
                    io.counters, counting.count_writes = counters, False
            drive_pass(self.module, io=io, observers=observers, lookups=self.lookups, trace=trace)
        except PassAbandoned:
            report.outcome, report.step = "abandoned", trace.step
        except (PlantLocked, LockUnavailable):
            raise
        except LockLost as exc:
            report.outcome, report.step, report.diagnosis = "abandoned", trace.step, str(exc)
            report.exit_code = DATABASE
        except Exception as exc:
            failure = report.error = exc
            report.outcome, report.step = "failed", trace.step
            report.exit_code, report.diagnosis = diagnose(exc, self.config, step=trace.step, engine=trace.engine)
        finally:
            if watchdog:
                watchdog.disarm()
            if self.display is not None:
                self.display.stop()
            if io is not None:
                io.close()
        report.duration = time.monotonic() - started
        report.durations = dict(trace.durations)
        report.points_read, report.rows_written = counters.points_read, counters.rows_written
        if trace.completed:
            _summarise(report, trace.engine)
            report.lookups = trace.lookups
        # Metrics first: whoever reads the pass's log line must find it in the metrics too.
        ended = time.time()
        if self.metrics is not None:
            self.metrics.record(report, ended)
        if self.status is not None:
            self.status.record(report, ended)
        logs.log_pass(self.logger, report, failure)
        if self.history is not None:  # after the write-back and the log line; it never raises
            self.history.record(report, trace.engine if trace.completed else None, self.metrics)
        return report

    @property
    def counters(self):
        """How far the latest pass got (a progress.PassCounters; None before the first pass)."""
        return self._counters

    def _expire(self):
        """The pass ran over its time-out: say where it stood and leave with status 5."""
        exit_timed_out(self._report_time_out)

    def _report_time_out(self):
        with contextlib.suppress(Exception):
            if self.display is not None:
                self.display.stop()
            report, counters = self._report, self._counters
            if self.metrics is not None:
                self.metrics.count_time_out()
            self.logger.error(
                f"pass {report.number} ran over its time-out of {self.pass_timeout:g} s "
                f"{counters.whereabouts()}; exiting with status {TIMED_OUT} for a restart",
                extra={"torvex": {"pass": report.number, "outcome": "timeout", "exit_code": TIMED_OUT,
                                  "step": counters.step, "points_read": counters.points_read,
                                  "rows_written": counters.rows_written,
                                  "row": list(counters.writing) if counters.writing else None,
                                  "point": counters.reading}})
            logs.flush(self.logger)
            self.record_time_out(self.pass_timeout, counters)

    def record_time_out(self, seconds, counters):
        """Record the pass under way in the history as over its time-out of `seconds` (before the exit)."""
        report = self._report
        if self.history is None or report is None:
            return
        report.outcome, report.exit_code, report.step = "timeout", TIMED_OUT, counters.step
        report.duration = time.time() - report.started
        report.diagnosis = f"ran over its time-out of {seconds:g} s {counters.whereabouts()}"
        self.history.record(report, None, self.metrics)


def exit_timed_out(report):
    """Calls `report()` and exits the process with status 5, however the main thread is blocked.

    The report is made on a thread of its own and given a few seconds, so
    that a log stream that blocks cannot keep the process from exiting. The
    operating system releases what the process held (the plant's lock, its
    connections) as it ends.
    """
    reporter = threading.Thread(target=report, daemon=True)
    reporter.start()
    reporter.join(_REPORT_WAIT)
    os._exit(TIMED_OUT)


def run_service(runner, *, interval, passes=None, clock=time.monotonic, standby=False):
    """Passes every `interval` seconds until `passes` have run or a stop; returns the exit status.

    With runner.writer, each pass holds the plant's lock first: when another
    runner holds it, PlantLocked is raised (status 2), or with `standby` it waits
    for it (see stand_by) and then runs a pass at once, the cadence counted
    from there.
    """
    stop, logger = runner.stop, runner.logger
    start = clock()
    tick = number = 0
    last = None
    while True:
        delay = start + tick * interval - clock()
        if delay > 0:
            stop.wake.wait(delay)
        if stop.requested:
            break
        try:
            report = runner.run_pass(number + 1, tick)
        except PlantLocked as exc:
            if not standby:
                raise
            if not stand_by(runner, exc):
                break
            start, tick = clock(), 0
            continue
        number, last = number + 1, report
        if stop.requested or (passes is not None and number >= passes):
            break
        next_tick = math.floor((clock() - start) / interval) + 1
        if next_tick > tick + 1:
            missed = next_tick - tick - 1
            logger.warning(f"pass {number} ran longer than the interval of {interval:g} s: "
                           f"{missed} tick{'s' if missed > 1 else ''} skipped",
                           extra={"torvex": {"pass": number, "skipped": missed}})
        tick = next_tick
    plural = "es" if number != 1 else ""
    if stop.requested:
        logger.info(f"stopped on {stop.requested} after {number} pass{plural}",
                    extra={"torvex": {"stopped": stop.requested, "passes": number}})
        return OK
    status = last.exit_code if last is not None else OK
    logger.info(f"finished after {number} pass{plural} (--passes {passes}); exit status {status}",
                extra={"torvex": {"finished": True, "passes": number, "exit_code": status}})
    return status


def stand_by(runner, refusal):
    """Wait on standby until this runner holds the plant's lock; False when a stop came first.

    The lock is tried every STANDBY_POLL seconds, each try bounded by the
    lock session's time-outs. The standby is logged once, and so is the
    first failure to reach the database while on it.
    """
    logger, stop, writer = runner.logger, runner.stop, runner.writer
    logger.info(f"on standby: {refusal}; taking over as soon as it is free",
                extra={"torvex": {"role": "standby"}})
    if runner.status is not None:
        runner.status.standby(str(refusal))
    waited = time.monotonic()
    unreachable = False
    while not stop.requested:
        stop.wake.wait(STANDBY_POLL)
        if stop.requested:
            break
        try:
            writer.take()
        except PlantLocked:
            continue
        except Exception as exc:
            if not unreachable:
                _, line = diagnose(exc, runner.config, step="lock")
                logger.warning(f"on standby, the lock cannot be tried: {line}", extra={"torvex": {"role": "standby"}})
                unreachable = True
            continue
        logger.info(f"active: took the lock of {writer.label} after {time.monotonic() - waited:.1f} s on standby",
                    extra={"torvex": {"role": "active"}})
        if runner.status is not None:
            runner.status.active()
        return True
    return False


__all__ = ["INTERRUPTED", "PassAbandoned", "PassReport", "Runner", "StopControl", "Watchdog", "exit_timed_out",
           "run_service", "stand_by"]
