"""Prometheus metrics of the passes, served over HTTP with prometheus_client, beside /healthz.

The HTTP endpoint answers /metrics (the exposition, as prometheus_client
makes it), /healthz (the service's health, see health.py) and nothing else
(404). No series has a `_created` sample. The unit and system score gauges
hold the scores of the latest successful pass; torvex_scores_timestamp_seconds
beside them says when that pass read its values, so a consumer can tell a
stale score from a fresh one.
"""
import socket
import socketserver
import threading
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer

PASS_BUCKETS = (0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600, 1800)
STEP_BUCKETS = (0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300)
# Kinds of failed passes by their exit status (see cli.EXIT_STATUSES).
FAILURE_KINDS = {1: "configuration", 2: "configuration", 3: "sqlserver", 4: "realtime", 5: "timeout"}
ROLES = ("starting", "active", "standby")
NOT_FOUND = "not found: this endpoint answers /metrics and /healthz\n"


def _version():
    from importlib import metadata

    try:
        return metadata.version("torvex")
    except metadata.PackageNotFoundError:
        return "unknown"


class Metrics:
    """The runner's metrics in a registry of their own; `serve` starts the HTTP endpoint."""

    def __init__(self, subsystems=False):
        from prometheus_client import CollectorRegistry, Counter, Enum, Gauge, Histogram, Info, disable_created_metrics

        disable_created_metrics()
        self.registry = registry = CollectorRegistry()
        build = Info("torvex_build", "The torvex package that runs the service", registry=registry)
        build.info({"version": _version()})
        self.role = Enum("torvex_role", "Whether this runner writes the plant (active) or waits for its lock "
                         "(standby)", states=list(ROLES), registry=registry)
        self.failures = Counter("torvex_pass_failures", "Failed passes by kind (configuration, sqlserver, realtime, "
                                "timeout), as their exit statuses tell them", ["kind"], registry=registry)
        for kind in sorted(set(FAILURE_KINDS.values())):
            self.failures.labels(kind)
        self.passes = Counter("torvex_passes", "Scoring passes by outcome (ok, failed, abandoned)",
                              ["outcome"], registry=registry)
        for outcome in ("ok", "failed", "abandoned"):
            self.passes.labels(outcome)
        self.pass_duration = Histogram("torvex_pass_duration_seconds", "Duration of a scoring pass",
                                       buckets=PASS_BUCKETS, registry=registry)
        self.step_duration = Histogram("torvex_step_duration_seconds", "Duration of one step of a pass",
                                       ["step"], buckets=STEP_BUCKETS, registry=registry)
        self.last_success = Gauge("torvex_last_success_timestamp_seconds",
                                  "Time (Unix seconds) at which the latest successful pass ended", registry=registry)
        self.points_read = Counter("torvex_points_read", "Point values read from the real-time service",
                                   registry=registry)
        self.rows_written = Counter("torvex_rows_written", "Result rows written to SQL Server", registry=registry)
        self.history_failures = Counter("torvex_history_write_failures",
                                        "Passes whose history could not be written (the pass itself stands)",
                                        registry=registry)
        self.unit_score = Gauge("torvex_unit_score", "Latest score of a unit (0 to 1, 1 healthy)", ["output"],
                                registry=registry)
        self.system_score = Gauge("torvex_system_score", "Latest score of a system (0 to 1, 1 healthy)", ["output"],
                                  registry=registry)
        # One series per subsystem: as many as the plant has subsystems (thousands on a large plant).
        self.subsystem_score = Gauge("torvex_subsystem_score", "Latest score of a subsystem (0 to 1, 1 healthy)",
                                     ["output"], registry=registry) if subsystems else None
        self.scores_timestamp = Gauge("torvex_scores_timestamp_seconds",
                                      "Time (Unix seconds) at which the pass whose scores the unit and system "
                                      "gauges hold read its point values", registry=registry)
        self._server = None

    def serve(self, address, port, health=None):
        """Serve /metrics and /healthz on address:port; raises OSError when the address cannot be bound.

        health() gives (HTTP status, text) for /healthz; without it /healthz is not served.
        """
        from prometheus_client import make_wsgi_app

        self._server = _serve(address, port, _routes(make_wsgi_app(self.registry), health))

    def close(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def set_role(self, role):
        self.role.state(role)

    def count_time_out(self):
        self.failures.labels(FAILURE_KINDS[5]).inc()

    def record(self, report, ended):
        """Account for one pass that ended at `ended` (Unix seconds)."""
        self.passes.labels(report.outcome).inc()
        self.pass_duration.observe(report.duration)
        for step, seconds in report.durations.items():
            self.step_duration.labels(step).observe(seconds)
        self.points_read.inc(report.points_read)
        self.rows_written.inc(report.rows_written)
        if report.outcome == "failed":
            self.failures.labels(FAILURE_KINDS.get(report.exit_code, "configuration")).inc()
        if report.outcome == "ok":
            self.last_success.set(ended)
            self.scores_timestamp.set(report.acquired if report.acquired is not None else ended)
            levels = [(self.unit_score, report.unit_scores), (self.system_score, report.system_scores)]
            if self.subsystem_score is not None:
                levels.append((self.subsystem_score, report.subsystem_scores))
            for gauge, scores in levels:
                gauge.clear()  # a unit or system no longer in the tables has no score
                for name, score in scores.items():
                    if isinstance(score, (int, float)):
                        gauge.labels(str(name)).set(score)


# --- the HTTP endpoint ---------------------------------------------------------------------------------------

def _routes(metrics_app, health):
    def app(environ, start_response):
        path = environ.get("PATH_INFO") or "/"
        if path == "/metrics":
            return metrics_app(environ, start_response)
        if path == "/healthz" and health is not None:
            code, text = health()
            reason = "OK" if code == 200 else "Service Unavailable"
            body = (text.rstrip("\n") + "\n").encode("utf-8")
        else:
            code, reason, body = 404, "Not Found", NOT_FOUND.encode("ascii")
        start_response(f"{code} {reason}", [("Content-Type", "text/plain; charset=utf-8"),
                                            ("Content-Length", str(len(body))), ("Cache-Control", "no-store")])
        return [body]
    return app


class _QuietHandler(WSGIRequestHandler):
    timeout = 10   # seconds a client may take to send its request: a silent one does not hold a thread for ever

    def log_message(self, format, *args):
        """Requests are not logged: a scrape every few seconds would drown the service's own lines."""


class _Server(socketserver.ThreadingMixIn, WSGIServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        """A client that timed out or went away is no error of the service: nothing on its stderr."""


def _serve(address, port, app):
    family = socket.getaddrinfo(address, port, type=socket.SOCK_STREAM)[0][0]
    server_class = type("_Server", (_Server,), {"address_family": family})
    server = server_class((address, port), _QuietHandler)
    server.set_app(app)
    threading.Thread(target=server.serve_forever, name="torvex-metrics", daemon=True).start()
    return server
