"""`torvex run`: a scoring pass, as the TORVEX module's main program or driven step by step.

Without the service options the module runs its built-in pass: it runs when
its global `__name__` is "__main__", and an extension module cannot be run
with `python -m`, so the launcher creates the module from its spec, renames
it, and executes it. A failure is reported as one diagnosis line and an exit
status by kind.

With `--every` (or `--pooled`) the runner drives the steps itself, in the
main program's order, so that it can count, show progress, log, serve metrics
and stop cleanly (see torvex_tools.runner).

`--pass-timeout` bounds every pass, the main program's too: past it, the
step and the last point or row reached are reported and the process exits 5
(the operating system releases the lock with it).
"""
import argparse
import importlib
import importlib.util
import os
import sys
import time
import traceback

from torvex_tools import settings as settings_module
from torvex_tools.durations import parse_duration, parse_retention, positive_int
from torvex_tools.settings import add_config_dir

PROG = "torvex run"
DEFAULT_METRICS_ADDRESS = "127.0.0.1"
MIN_DEFAULT_TIMEOUT = 60.0       # seconds; the default pass time-out is the interval, but at least this


def _port(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}") from None
    if not 1 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"a port lies between 1 and 65535: {text!r}")
    return value


def add_arguments(parser):
    add_config_dir(parser)
    parser.add_argument("--js", choices=("quickjs", "node"), default="quickjs",
                        help="JavaScript runtime for formulas and conditions (default: quickjs)")
    parser.add_argument("--check", action="store_true",
                        help="check the six configuration tables first; stop with status 1 if they have errors")
    parser.add_argument("--traceback", action="store_true",
                        help="print the full traceback after the diagnosis line of a failed pass")
    service = parser.add_argument_group("service mode (the runner drives the steps)")
    service.add_argument("--every", type=parse_duration, metavar="DURATION",
                         help="run a pass on this fixed cadence, e.g. 300, 90s, 5m, 1h")
    service.add_argument("--passes", type=positive_int, metavar="N",
                         help="with --every: stop after N passes (default: run until stopped)")
    service.add_argument("--pass-timeout", type=parse_duration, metavar="DURATION",
                         help="exit with status 5 when a pass runs longer, naming the step and the last point "
                              "or row reached (default with --every: the interval, at least "
                              f"{MIN_DEFAULT_TIMEOUT:g} s; else none)")
    service.add_argument("--standby", action="store_true",
                         help="with --every: when another runner holds the plant's lock, wait on standby and "
                              "take over as soon as it is free (default: exit with status 2)")
    service.add_argument("--pooled", action="store_true",
                         help="pooled I/O: concurrent point reads, batched write-back in one transaction; "
                              "without --every, one pass that prints the same three lines")
    logging_group = parser.add_argument_group("log")
    logging_group.add_argument("--log-file", metavar="FILE",
                               help="also log to FILE (rotated at 10 MiB, 5 kept), tracebacks included")
    logging_group.add_argument("--log-format", choices=("text", "json"), default="text",
                               help="log lines as text or as JSON objects, one a line (default: text)")
    verbosity = logging_group.add_mutually_exclusive_group()
    verbosity.add_argument("-q", "--quiet", action="store_true", help="log only warnings and errors on stderr")
    verbosity.add_argument("-v", "--verbose", action="store_true", help="log debug lines too")
    history = parser.add_argument_group("history")
    history.add_argument("--history", metavar="FILE",
                         help="record every pass (outcome, step times, scores of units, systems and subsystems) "
                              "in the SQLite file FILE, after the write-back; a pass without --every or --pooled "
                              "is then driven step by step, printing the same three lines")
    history.add_argument("--history-keep", type=parse_retention, metavar="DURATION",
                         help="with --history: keep this much history, pruned a little each pass (default: 90d)")
    history.add_argument("--history-items", action="store_true",
                         help="with --history: record the scoring items' scores too (about ten times the rows)")
    metrics = parser.add_argument_group("metrics")
    metrics.add_argument("--metrics-port", type=_port, metavar="PORT",
                         help="with --every: serve Prometheus metrics at http://ADDRESS:PORT/metrics")
    metrics.add_argument("--metrics-address", metavar="ADDRESS",
                         help=f"address of the metrics endpoint (default: {DEFAULT_METRICS_ADDRESS}, loopback only)")
    metrics.add_argument("--metrics-subsystems", action="store_true",
                         help="also a score gauge per subsystem (one series per subsystem of the plant)")
    metrics.add_argument("--stale-after", type=parse_duration, metavar="DURATION",
                         help="/healthz on the metrics port answers 503 once the latest successful pass is older "
                              "(default: 3 intervals, at least the interval plus the pass time-out)")
    web = parser.add_argument_group("web view")
    web.add_argument("--web-port", type=_port, metavar="PORT",
                     help="with --every: serve the read-only web view (torvex web) at http://ADDRESS:PORT/")
    web.add_argument("--web-address", metavar="ADDRESS",
                     help=f"address of the web view (default: {DEFAULT_METRICS_ADDRESS}; any other needs a credential)")
    web.add_argument("--web-credential-file", metavar="FILE",
                     help="file holding the secret a request to the web view must carry")


def run_main_program():
    """Executes the TORVEX module with __name__ == "__main__"; returns the module."""
    spec = importlib.util.find_spec("TORVEX")
    if spec is None:
        raise ModuleNotFoundError("No module named 'TORVEX'", name="TORVEX")
    module = importlib.util.module_from_spec(spec)
    module.__name__ = "__main__"
    sys.modules["TORVEX"] = module  # a later `import TORVEX` finds this instance
    try:
        spec.loader.exec_module(module)
    except BaseException:
        sys.modules.pop("TORVEX", None)
        raise
    return module


def _option_error(args):
    """The first misuse of the options, or None."""
    if args.passes is not None and args.every is None:
        return "--passes needs --every"
    if args.history is None and (args.history_keep is not None or args.history_items):
        return "--history-keep and --history-items need --history"
    if args.metrics_port is None and args.metrics_address is not None:
        return "--metrics-address needs --metrics-port"
    if args.metrics_port is not None and args.every is None:
        return "--metrics-port needs --every"
    if args.metrics_subsystems and args.metrics_port is None:
        return "--metrics-subsystems needs --metrics-port"
    if args.web_port is None and (args.web_address is not None or args.web_credential_file is not None):
        return "--web-address and --web-credential-file need --web-port"
    if args.web_port is not None and args.every is None:
        return "--web-port needs --every"
    if args.standby and args.every is None:
        return "--standby needs --every"
    if args.stale_after is not None and args.metrics_port is None:
        return "--stale-after needs --metrics-port"
    return None


def main(args):
    from torvex_tools.runner import diagnose as diagnosis
    from torvex_tools.runner import lock, logs

    error = _option_error(args)
    if error:
        print(f"{PROG}: {error}", file=sys.stderr)
        return diagnosis.USAGE
    settings, status = settings_module.load_for(PROG, args.config_dir, warnings=False)
    if settings is None:
        return status
    service = args.every is not None
    try:
        logger = logs.setup(console=service, verbosity=-1 if args.quiet else 1 if args.verbose else 0,
                            log_file=args.log_file, form=args.log_format, traceback=args.traceback,
                            secret=settings.password)
    except OSError as exc:
        print(f"{PROG}: cannot open the log file {args.log_file}: {exc.strerror or exc}", file=sys.stderr)
        return diagnosis.USAGE
    for warning in settings.warnings:  # in the log too; on stderr through it in service mode
        if not service:
            print(f"{PROG}: warning: {warning}", file=sys.stderr)
        logger.warning(warning, extra={"torvex": {"setting_warning": warning}})
    from torvex_tools import javascript
    try:
        javascript.install(args.js)
    except (javascript.JavaScriptRuntimeUnavailable, ValueError) as exc:
        print(f"{PROG}: no JavaScript runtime: {exc}", file=sys.stderr)
        return diagnosis.USAGE
    from torvex_tools.runner.plantlock import PlantWriter

    writer = PlantWriter(settings.config)
    run_watch = None
    try:
        if service:   # the service takes the lock before each pass, and may stand by for it
            return _run(args, settings, logger, writer)
        run_watch = _RunWatch(args, logger)  # a single run's --pass-timeout covers taking the lock too
        try:
            writer.take()
        except (lock.PlantLocked, lock.LockUnavailable):
            raise
        except Exception as exc:   # the database cannot be reached to take the lock
            return _report_failure(exc, settings, args, logger)
        return _run(args, settings, logger, writer, run_watch)
    except (lock.PlantLocked, lock.LockUnavailable) as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        return diagnosis.USAGE
    except KeyboardInterrupt:
        logger.warning("interrupted", extra={"torvex": {"outcome": "interrupted", "exit_code": diagnosis.INTERRUPTED}})
        return diagnosis.INTERRUPTED
    finally:
        if run_watch is not None:
            run_watch.disarm()
        writer.release()
        logs.flush(logger)


def _run(args, settings, logger, writer, run_watch=None):
    if args.check:
        status = _check(settings, args, logger)
        if status:
            return status
    if args.every is None and not args.pooled and args.history is None:
        return _plain_pass(settings, args, logger, writer, run_watch)
    try:
        import TORVEX
        io_factory = _pooled_io(TORVEX, settings) if args.pooled else None
    except Exception as exc:
        return _report_failure(exc, settings, args, logger)
    if args.every is None:
        return _single_pass(TORVEX, settings, args, logger, io_factory, writer, run_watch)
    return _service(TORVEX, settings, args, logger, io_factory, writer)


def _pooled_io(module, settings):
    """A factory of the pooled I/O strategy (its settings were checked when they were read)."""
    from torvex_tools.runner.pooled import PooledIO

    return lambda: PooledIO(module, settings.config)


def _check(settings, args, logger):
    """Runs the configuration check; returns 1 when it finds errors, else 0 (a failure's own status)."""
    from torvex_tools.check import check_plant

    try:
        report = check_plant(settings)
    except Exception as exc:
        return _report_failure(exc, settings, args, logger)
    if report.errors:
        sys.stderr.write(report.format_text().rstrip("\n") + "\n")
        logger.error(f"the configuration check found {len(report.errors)} error(s); no pass was run",
                     extra={"torvex": {"check_errors": len(report.errors), "check_warnings": len(report.warnings)}})
        return 1
    if report.warnings:
        sys.stderr.write(report.format_text().rstrip("\n") + "\n")
    return 0


def _print_traceback(exc, settings):
    """The full traceback of `exc` on stderr, the password redacted."""
    from torvex_tools.runner.diagnose import redact

    text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
    sys.stderr.write(redact(text, settings))


def _report_failure(exc, settings, args, logger, *, step=None, engine=None, elapsed=None):
    """Prints the diagnosis line (and with --traceback the traceback) on stderr, logs it; returns the status."""
    from torvex_tools.runner.diagnose import diagnose

    status, line = diagnose(exc, settings, step=step, engine=engine)
    print(f"{PROG}: {line}", file=sys.stderr)
    if args.traceback:
        _print_traceback(exc, settings)
    took = "" if elapsed is None else f" in {elapsed:.2f} s"
    logger.error(f"pass failed{took}: {line} [exit status {status}]", exc_info=(type(exc), exc, exc.__traceback__),
                 extra={"torvex": {"outcome": "failed", "exit_code": status, "diagnosis": line,
                                   **({} if elapsed is None else {"duration": round(elapsed, 6)})}})
    return status


def _plain_pass(settings, args, logger, writer, run_watch=None):
    """The module's own pass as its main program; its three lines on stdout, as they are.

    Each connection the module opens first verifies the plant's lock; a lost
    lock ends the pass there with status 3.
    """
    from torvex_tools.runner.diagnose import DATABASE, add_context
    from torvex_tools.runner.notes import PackageNotes
    from torvex_tools.runner.plantlock import LockLost

    started = time.monotonic()
    notes = PackageNotes()
    if run_watch is not None:
        run_watch.follow(lambda: notes.counters)
    try:
        with notes, writer.guarding_package():
            run_main_program()
    except KeyboardInterrupt:
        raise
    except LockLost as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        logger.error(f"pass abandoned: {exc} [exit status {DATABASE}]",
                     extra={"torvex": {"outcome": "abandoned", "exit_code": DATABASE, "diagnosis": str(exc)}})
        return DATABASE
    except Exception as exc:
        if isinstance(exc, ValueError) and isinstance(notes.point, str):
            add_context(exc, point=notes.point)
        return _report_failure(exc, settings, args, logger, elapsed=time.monotonic() - started)
    sys.stdout.flush()
    elapsed = time.monotonic() - started
    logger.info(f"pass ok in {elapsed:.2f} s", extra={"torvex": {"outcome": "ok", "duration": round(elapsed, 6)}})
    return 0


class _RunWatch:
    """A single run's --pass-timeout: from before the lock is taken to the end of the pass.

    Past it, says on stderr and in the log where the run stood (the step and
    the last point or row, from the counters it follows) and exits with status 5.
    """

    def __init__(self, args, logger):
        from torvex_tools.runner.progress import PassCounters
        from torvex_tools.runner.service import Watchdog, exit_timed_out

        self.seconds, self.logger = args.pass_timeout, logger
        waiting = PassCounters()
        waiting.step = "lock"
        self._counters = lambda: waiting
        self.on_time_out = None       # on_time_out(counters), after the report: the history's record
        self._watchdog = None
        if self.seconds is not None:
            self._watchdog = Watchdog(self.seconds, lambda: exit_timed_out(self._report))
            self._watchdog.arm()

    def follow(self, counters):
        """From now on, `counters()` tells where the run stands."""
        self._counters = counters

    def disarm(self):
        if self._watchdog is not None:
            self._watchdog.disarm()

    def _report(self):
        from torvex_tools.runner.diagnose import TIMED_OUT
        from torvex_tools.runner.logs import flush

        counters = self._counters() or self._counters_before()
        line = (f"the pass ran over its time-out of {self.seconds:g} s {counters.whereabouts()}; "
                f"exiting with status {TIMED_OUT}")
        print(f"{PROG}: {line}", file=sys.stderr, flush=True)
        self.logger.error(line, extra={"torvex": {
            "outcome": "timeout", "exit_code": TIMED_OUT, "step": counters.step, "points_read": counters.points_read,
            "rows_written": counters.rows_written, "row": list(counters.writing) if counters.writing else None,
            "point": counters.reading}})
        flush(self.logger)
        if self.on_time_out is not None:
            self.on_time_out(counters)

    @staticmethod
    def _counters_before():
        from torvex_tools.runner.progress import PassCounters

        return PassCounters()


def _single_pass(module, settings, args, logger, io_factory, writer, run_watch=None):
    """One runner-driven pass that prints the main program's three lines."""
    from torvex_tools.runner import progress, service

    runner = service.Runner(module, settings, logger, io_factory=io_factory,
                            display=progress.terminal_display(not args.quiet),
                            lookups=True, writer=writer,  # its time-out is the run's (run_watch)
                            history=_history(args, logger, echo=True))
    if run_watch is not None:
        run_watch.follow(lambda: runner.counters)
        run_watch.on_time_out = lambda counters: runner.record_time_out(run_watch.seconds, counters)
    report = runner.run_pass(1)
    if report.outcome != "ok":
        print(f"{PROG}: {report.diagnosis}", file=sys.stderr)
        if args.traceback and report.error is not None:
            _print_traceback(report.error, settings)
        return report.exit_code
    for value in report.lookups:
        print(value)
    sys.stdout.flush()
    return 0


def _history(args, logger, *, echo=False):
    """The recorder of --history, or None; with `echo`, its warnings also go to stderr (no log on the console)."""
    if args.history is None:
        return None
    from torvex_tools import console
    from torvex_tools.history import DEFAULT_KEEP, PassRecorder

    return PassRecorder(args.history, logger=logger, items=args.history_items,
                        keep_seconds=args.history_keep or DEFAULT_KEEP,
                        echo=(lambda line: console.error(PROG, f"warning: {line}")) if echo else None)


def _service(module, settings, args, logger, io_factory, writer):
    from torvex_tools.runner import progress, service
    from torvex_tools.runner.health import ServiceStatus
    from torvex_tools.runner.notify import Notifier

    interval = args.every
    timeout = args.pass_timeout if args.pass_timeout is not None else max(interval, MIN_DEFAULT_TIMEOUT)
    stale_after = args.stale_after if args.stale_after is not None else max(3 * interval, interval + timeout)
    metrics = None
    where = ""
    notifier = Notifier()
    status = ServiceStatus(stale_after=stale_after, notifier=notifier)
    if args.metrics_port is not None:
        from torvex_tools.runner.metrics import Metrics

        address = args.metrics_address or DEFAULT_METRICS_ADDRESS
        metrics = status.metrics = Metrics(subsystems=args.metrics_subsystems)
        metrics.set_role(status.role)
        try:
            metrics.serve(address, args.metrics_port, health=status.health)
        except OSError as exc:
            print(f"{PROG}: cannot serve metrics on {address}:{args.metrics_port}: {exc.strerror or exc}",
                  file=sys.stderr)
            return 2
        shown = f"[{address}]" if ":" in address else address
        where = f", metrics at http://{shown}:{args.metrics_port}/metrics"
    view = None
    if args.web_port is not None:
        view, error = _web_view(settings, args)
        if error:
            print(f"{PROG}: {error}", file=sys.stderr)
            if metrics is not None:
                metrics.close()
            return 2
        where += f", web view at {view.url}"
    stop = service.StopControl()
    runner = service.Runner(module, settings, logger, io_factory=io_factory,
                            display=progress.terminal_display(not args.quiet), metrics=metrics,
                            pass_timeout=timeout, stop=stop, writer=writer, status=status,
                            history=_history(args, logger))
    logger.info(f"service started (pid {os.getpid()}): a pass every {interval:g} s, time-out {timeout:g} s, "
                f"plant {settings.db_host}:{settings.db_port} database {settings.db_name}{where}",
                extra={"torvex": {"pid": os.getpid(), "interval": interval, "pass_timeout": timeout,
                                  "passes": args.passes, "pooled": bool(args.pooled)}})
    stop.install()
    status.ready()
    try:
        return service.run_service(runner, interval=interval, passes=args.passes, standby=args.standby)
    finally:
        notifier.stopping()
        stop.restore()
        if metrics is not None:
            metrics.close()
        if view is not None:
            view.stop()


def _web_view(settings, args):
    """(the web view serving from a thread of its own, None) or (None, the error line)."""
    from torvex_tools import web
    from torvex_tools.web.security import CredentialError, find_credential

    address = args.web_address or DEFAULT_METRICS_ADDRESS
    try:
        secret = find_credential(args.web_credential_file)
        return web.start_in_thread(settings, address=address, port=args.web_port, secret=secret,
                                   history=args.history), None
    except (CredentialError, web.SetupError) as exc:
        return None, f"web view: {exc}"
    except OSError as exc:
        return None, f"cannot serve the web view on {address}:{args.web_port}: {exc.strerror or exc}"
