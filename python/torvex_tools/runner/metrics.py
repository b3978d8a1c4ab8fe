"""Prometheus metrics of the passes, served over HTTP by prometheus_client."""

PASS_BUCKETS = (0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600, 1800)
STEP_BUCKETS = (0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300)


class Metrics:
    """The runner's metrics in a registry of their own; `serve` starts the HTTP endpoint."""

    def __init__(self, subsystems=False):
        from prometheus_client import CollectorRegistry, Counter, Gauge, Histogram

        self.registry = registry = CollectorRegistry()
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
        self._server = None

    def serve(self, address, port):
        """Serve /metrics on address:port; raises OSError when the address cannot be bound."""
        from prometheus_client import start_http_server

        started = start_http_server(port, addr=address, registry=self.registry)
        self._server = started[0] if isinstance(started, tuple) else None

    def close(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def record(self, report, ended):
        """Account for one pass that ended at `ended` (Unix seconds)."""
        self.passes.labels(report.outcome).inc()
        self.pass_duration.observe(report.duration)
        for step, seconds in report.durations.items():
            self.step_duration.labels(step).observe(seconds)
        self.points_read.inc(report.points_read)
        self.rows_written.inc(report.rows_written)
        if report.outcome == "ok":
            self.last_success.set(ended)
            levels = [(self.unit_score, report.unit_scores), (self.system_score, report.system_scores)]
            if self.subsystem_score is not None:
                levels.append((self.subsystem_score, report.subsystem_scores))
            for gauge, scores in levels:
                gauge.clear()  # a unit or system no longer in the tables has no score
                for name, score in scores.items():
                    if isinstance(score, (int, float)):
                        gauge.labels(str(name)).set(score)
