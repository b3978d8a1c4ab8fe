"""What the service says about itself: /healthz, the role metric, and systemd's STATUS= line.

Healthy (HTTP 200) means: this runner is on standby, or the latest successful
pass ended at most `stale_after` seconds ago. Otherwise /healthz answers 503
with the reason: no pass has succeeded yet, or the last success is too old,
with what the last pass said.
"""
import threading
import time

from .notify import one_line

MAX_REASON = 500   # characters of a /healthz answer


class ServiceStatus:
    """The service's role and latest passes, for /healthz, the role metric and the notify STATUS= line."""

    def __init__(self, *, stale_after, metrics=None, notifier=None, clock=time.monotonic):
        self.stale_after = stale_after
        self.metrics = metrics
        self.notifier = notifier
        self.clock = clock
        self.role = "starting"
        self._reason = "the plant's lock is being taken"
        self._success = None     # (clock, pass number) of the latest successful pass
        self._last = None        # the text of the latest pass
        self._guard = threading.Lock()

    def _announce(self, text):
        if self.metrics is not None:
            self.metrics.set_role(self.role)
        if self.notifier is not None:
            self.notifier.status(text)

    def ready(self):
        """Tell systemd that the service has started."""
        if self.notifier is not None:
            self.notifier.ready(self.status_line())

    def active(self):
        with self._guard:
            if self.role == "active":
                return
            self.role, self._reason = "active", None
        self._announce(self.status_line())

    def standby(self, reason):
        with self._guard:
            self.role, self._reason = "standby", reason
        self._announce(self.status_line())

    def record(self, report, ended):
        moment = time.strftime("%H:%M:%S", time.localtime(ended))
        if report.outcome == "ok":
            text = f"pass {report.number} ok at {moment} in {report.duration:.2f} s"
        elif report.outcome == "failed":
            text = f"pass {report.number} failed at {moment}: {report.diagnosis} [exit status {report.exit_code}]"
        else:
            text = f"pass {report.number} abandoned at {moment}" + (f": {report.diagnosis}" if report.diagnosis
                                                                    else "")
        with self._guard:
            if report.outcome == "ok":
                self._success = (self.clock(), report.number)
            self._last = text
        if self.notifier is not None:
            self.notifier.status(self.status_line())

    def status_line(self):
        with self._guard:
            if self.role == "active":
                return f"active; {self._last}" if self._last else "active; no pass finished yet"
            return f"{self.role}: {self._reason}"

    def health(self):
        """(HTTP status, one line of text) for /healthz."""
        with self._guard:
            role, reason, success, last = self.role, self._reason, self._success, self._last
        if role == "standby":
            return 200, one_line(f"standby: {reason}", MAX_REASON)
        if success is not None:
            age = self.clock() - success[0]
            if age <= self.stale_after:
                return 200, f"ok: pass {success[1]} succeeded {age:.0f} s ago"
            why = (f"the latest successful pass ({success[1]}) ended {age:.0f} s ago, "
                   f"more than {self.stale_after:g} s")
        elif role == "starting":
            why = f"not writing yet: {reason}"
        else:
            why = "no pass has succeeded yet"
        if last:
            why += f"; last: {last}"
        return 503, one_line(f"stale: {why}", MAX_REASON)
