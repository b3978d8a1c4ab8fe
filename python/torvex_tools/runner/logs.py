"""The runner's log: standard logging, as text or JSON lines, on stderr and in a rotating file.

A record may carry structured fields in `record.torvex` (a dict); the JSON
form writes them as they are, the text form relies on the message. Tracebacks
go to the log file always and to stderr only when asked. The database
password is replaced by *** in everything written. A text line carries table
text made safe by the console (control characters escaped, long values cut);
a JSON line keeps every value exact, as JSON escapes what a terminal would obey.
"""
import datetime
import json
import logging
import logging.handlers
import sys

from torvex_tools import console

LOGGER_NAME = "torvex"
FILE_BYTES = 10 * 1024 * 1024   # size at which the log file is rotated
FILE_BACKUPS = 5                # rotated files kept


class _Formatter(logging.Formatter):
    """Text or JSON lines; with or without the traceback; the secret redacted."""

    def __init__(self, form, *, traceback, secret=None):
        super().__init__("%(asctime)s %(levelname)s %(message)s", "%Y-%m-%d %H:%M:%S")
        self.form = form
        self.traceback = traceback
        self.secret = secret if isinstance(secret, str) and len(secret) >= 4 else None

    def format(self, record):
        if self.form == "json":
            return self._json(record)
        message = console.line(self._hide(record.getMessage()))
        text = f"{self.formatTime(record, self.datefmt)} {record.levelname} {message}"
        if self.traceback and record.exc_info:
            trace = self._hide(self.formatException(record.exc_info))
            text += "".join("\n" + console.line(line) for line in trace.splitlines())
        return text

    def _hide(self, text):
        return text.replace(self.secret, "***") if self.secret else text

    def _hidden(self, value):
        """`value` with the secret redacted from every text in it (before JSON escapes could disguise it)."""
        if isinstance(value, str):
            return self._hide(value)
        if isinstance(value, dict):
            return {self._hide(key) if isinstance(key, str) else key: self._hidden(item) for key, item in value.items()}
        if isinstance(value, (list, tuple)):
            return [self._hidden(item) for item in value]
        return value

    def _json(self, record):
        moment = datetime.datetime.fromtimestamp(record.created).astimezone()
        data = {"time": moment.isoformat(timespec="milliseconds"), "level": record.levelname,
                "message": record.getMessage()}
        fields = getattr(record, "torvex", None)
        if isinstance(fields, dict):
            data.update(fields)
        if self.traceback and record.exc_info:
            data["traceback"] = self.formatException(record.exc_info)
        return json.dumps(self._hidden(data), ensure_ascii=False, default=lambda value: self._hide(str(value)))


class _StderrHandler(logging.StreamHandler):
    """Writes to the sys.stderr of the moment (a live display may stand in for it)."""

    def __init__(self):
        super().__init__()

    @property
    def stream(self):
        return sys.stderr

    @stream.setter
    def stream(self, value):
        pass


def setup(*, console=True, verbosity=0, log_file=None, form="text", traceback=False, secret=None):
    """Configure and return the "torvex" logger.

    console: log to stderr (level INFO; WARNING with verbosity < 0, DEBUG with
    verbosity > 0); log_file: a rotating file (INFO, or DEBUG when verbose),
    which always receives tracebacks. Raises OSError when the file cannot be
    opened.
    """
    logger = logging.getLogger(LOGGER_NAME)
    for handler in list(logger.handlers):
        logger.removeHandler(handler)
        handler.close()
    logger.propagate = False
    level = logging.DEBUG if verbosity > 0 else logging.WARNING if verbosity < 0 else logging.INFO
    logger.setLevel(logging.DEBUG)
    if console:
        handler = _StderrHandler()
        handler.setLevel(level)
        handler.setFormatter(_Formatter(form, traceback=traceback, secret=secret))
        logger.addHandler(handler)
    if log_file:
        handler = logging.handlers.RotatingFileHandler(log_file, maxBytes=FILE_BYTES, backupCount=FILE_BACKUPS,
                                                       encoding="utf-8")
        handler.setLevel(logging.DEBUG if verbosity > 0 else logging.INFO)
        handler.setFormatter(_Formatter(form, traceback=True, secret=secret))
        logger.addHandler(handler)
    if not logger.handlers:
        logger.addHandler(logging.NullHandler())
    return logger


def flush(logger):
    for handler in logger.handlers:
        try:
            handler.flush()
        except Exception:  # a full disk must not keep the process from exiting
            pass


# --- the pass line -----------------------------------------------------------------------------------------

def _seconds(value):
    return f"{value:.2f}"


def pass_fields(report):
    """The structured fields of one pass, as the JSON line carries them."""
    fields = {
        "pass": report.number, "tick": report.tick, "outcome": report.outcome,
        "started": datetime.datetime.fromtimestamp(report.started).astimezone().isoformat(timespec="milliseconds"),
        "duration": round(report.duration, 6),
        "steps": {name: round(seconds, 6) for name, seconds in report.durations.items()},
        "points_read": report.points_read, "rows_written": report.rows_written,
    }
    if report.outcome == "ok":
        fields.update(items_scored=report.items_scored, conditions_true=report.conditions_true,
                      conditions_false=report.conditions_false, conditions_other=report.conditions_other,
                      units=report.unit_scores)
    else:
        fields.update(exit_code=report.exit_code, step=report.step, diagnosis=report.diagnosis)
    return fields


def pass_message(report):
    """The one text line of a pass."""
    steps = ", ".join(f"{name} {_seconds(seconds)}" for name, seconds in report.durations.items())
    head = f"pass {report.number} {report.outcome} in {_seconds(report.duration)} s ({steps})"
    if report.outcome == "ok":
        conditions = f"conditions {report.conditions_true} true {report.conditions_false} false"
        if report.conditions_other:
            conditions += f" {report.conditions_other} other"
        units = " ".join(f"{name}={score}" for name, score in report.unit_scores.items()) or "none"
        return (f"{head}; {report.points_read} points read, {report.items_scored} items scored, {conditions}, "
                f"{report.rows_written} rows written; units {units}")
    if report.outcome == "abandoned" and report.diagnosis:
        return f"{head}: {report.diagnosis}"
    if report.outcome == "abandoned":
        return f"{head}: stopped in step {report.step} before the write-back, nothing written"
    return f"{head}: {report.diagnosis} [exit status {report.exit_code}]"


def log_pass(logger, report, exc=None):
    level = {"ok": logging.INFO, "abandoned": logging.WARNING}.get(report.outcome, logging.ERROR)
    exc_info = (type(exc), exc, exc.__traceback__) if exc is not None else None
    logger.log(level, pass_message(report), exc_info=exc_info, extra={"torvex": pass_fields(report)})
