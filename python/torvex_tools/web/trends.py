"""Where the trends and the passes come from: the local history file, or a Prometheus server.

A trend is a list of (Unix seconds, score) pairs, oldest first. Each source
answers for many outputs at once, so that a page asks once for all its rows.
"""
import json
import math
import re
import threading

# Prometheus gauges by level; items have none.
METRICS = {"unit": "torvex_unit_score", "system": "torvex_system_score", "subsystem": "torvex_subsystem_score"}
PROMETHEUS_TIMEOUT = 10.0    # seconds for one query
MAX_STEPS = 240              # points asked of Prometheus per series
OUTPUTS_PER_QUERY = 100      # names matched by one query's regular expression


class TrendError(Exception):
    """The trend source could not answer; the message says why, in one line."""


def _finite(points):
    out = []
    for moment, score in points:
        try:
            moment, score = float(moment), float(score)
        except (TypeError, ValueError):
            continue
        if math.isfinite(moment) and math.isfinite(score):
            out.append((moment, score))
    return out


class NoTrends:
    """No history at all: pages say so where a trend would be."""

    describe = "nowhere yet: start the view with --history FILE or --prometheus URL"
    has_passes = False

    def series_many(self, level, outputs, since, until):
        return {}

    def passes(self, limit):
        return None

    def marker(self):
        return None


class LocalHistory:
    """The history file that `torvex run --history FILE` writes, opened read-only, one handle per thread."""

    has_passes = True

    def __init__(self, path):
        from torvex_tools.history import History

        self.path = path
        self._open = lambda: History.open(path, readonly=True)
        self._file = None
        self._lock = threading.Lock()
        self.describe = f"the history file {path}"

    def _history(self):
        """The open file; opened at first use, and tried again at each use until the runner has created it."""
        with self._lock:
            if self._file is None:
                self._file = self._open()   # its calls are serialized, so threads share it
            return self._file

    def series_many(self, level, outputs, since, until):
        found = self._history().series_many(list(outputs), since, until)
        return {output: _finite(points) for output, points in found.items()}

    def passes(self, limit):
        return self._history().passes(limit)

    def marker(self):
        latest = self.passes(1)
        return latest[0]["start"] if latest else None


def promql_string(text):
    """`text` as a PromQL string literal: Go's escapes, which JSON's are, with UTF-8 left as it is."""
    return json.dumps(text, ensure_ascii=False)


def output_selector(metric, outputs):
    """A selector of `metric` for exactly these output names (a regular expression of escaped alternatives)."""
    pattern = "|".join(re.escape(output) for output in outputs)
    return f"{metric}{{output=~{promql_string(pattern)}}}"


class PrometheusTrends:
    """Trends from the score gauges that a Prometheus server scrapes from the service."""

    has_passes = False

    def __init__(self, url, *, timeout=PROMETHEUS_TIMEOUT):
        self.url = url.rstrip("/")
        self.timeout = timeout
        self.describe = f"Prometheus at {self.url}"
        self._local = threading.local()

    def _session(self):
        session = getattr(self._local, "session", None)
        if session is None:
            import requests

            session = self._local.session = requests.Session()
        return session

    def query_range(self, query, since, until):
        """The answer's result list; TrendError for a server that cannot be reached or that refuses."""
        import requests

        step = max(1.0, (until - since) / MAX_STEPS)
        try:
            # POST keeps a query of many names out of the URL; it changes nothing on the server.
            answer = self._session().post(f"{self.url}/api/v1/query_range", timeout=self.timeout,
                                          data={"query": query, "start": f"{since:.3f}", "end": f"{until:.3f}",
                                                "step": f"{step:.3f}"})
            body = answer.json()
        except requests.RequestException as exc:
            raise TrendError(f"Prometheus at {self.url} cannot be reached: {type(exc).__name__}") from None
        except ValueError:
            raise TrendError(f"Prometheus at {self.url} answered HTTP {answer.status_code} without JSON") from None
        if not isinstance(body, dict) or body.get("status") != "success":
            error = body.get("error") if isinstance(body, dict) else None
            raise TrendError(f"Prometheus at {self.url} refused the query: {str(error)[:200]}")
        result = (body.get("data") or {}).get("result")
        return result if isinstance(result, list) else []

    def series_many(self, level, outputs, since, until):
        metric = METRICS.get(level)
        outputs = [output for output in outputs if output is not None]
        if metric is None or not outputs:
            return {}
        wanted, found = set(outputs), {}
        for start in range(0, len(outputs), OUTPUTS_PER_QUERY):
            chunk = outputs[start:start + OUTPUTS_PER_QUERY]
            for series in self.query_range(output_selector(metric, chunk), since, until):
                output = (series.get("metric") or {}).get("output") if isinstance(series, dict) else None
                if output in wanted:
                    found.setdefault(output, []).extend(_finite(series.get("values") or ()))
        return {output: sorted(points) for output, points in found.items()}

    def passes(self, limit):
        return None

    def marker(self):
        return None


class Combined:
    """Trends from one source, the passes from another (Prometheus for trends, the file for passes)."""

    def __init__(self, trends, passes):
        self._trends, self._passes = trends, passes
        self.describe = trends.describe
        self.has_passes = passes.has_passes

    def series_many(self, level, outputs, since, until):
        return self._trends.series_many(level, outputs, since, until)

    def passes(self, limit):
        return self._passes.passes(limit)

    def marker(self):
        return self._passes.marker()
