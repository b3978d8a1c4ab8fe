"""Asking the real-time service for every configured point once, with the pass's own request.

The module's `get_now_data` sends the request (so the URL, query, header and
`_EXA_TIMEOUT` bound are the pass's); a recording stand-in for its global
`requests` keeps the last answer, so that a refused answer can be shown.
"""
import math
import time

import requests

from torvex_tools.runner import bound_globals

from .findings import ERROR, WARNING, Finding


class _Recorder:
    """The requests package, remembering the response of the latest get."""

    def __init__(self, package):
        self._package = package
        self.response = None

    def get(self, *args, **kwargs):
        self.response = None
        self.response = self._package.get(*args, **kwargs)
        return self.response

    def __getattr__(self, name):
        return getattr(self._package, name)


def point_rows(rows):
    """Point name -> key of its first row, for the rows whose name can be requested."""
    names = {}
    for position, row in enumerate(rows or ()):
        name = row.get("pointname")
        if isinstance(name, str) and name.strip():
            names.setdefault(name, str(position))
    return names


def ask_every_point(module, config, rows):
    """(findings, number of points asked, seconds taken); a failure to reach the service is raised.

    The raised exception is the HTTP client's, with the point and the
    service's address in its torvex_context.
    """
    names = point_rows(rows)
    findings = []
    recorder = _Recorder(module.__dict__.get("requests", requests))
    started = time.monotonic()
    with bound_globals(module, requests=recorder):
        for name, key in names.items():
            try:
                value = module.get_now_data(name)
            except ValueError:
                findings.append(_refused(key, name, recorder.response))
                continue
            except requests.RequestException as exc:
                exc.torvex_context = {"step": "check", "point": name, "host": config.raw("_EXA_IP"),
                                      "port": config.exa_port}
                raise
            if not math.isfinite(value):
                findings.append(Finding(WARNING, "pointconfigs", key, None, "pointname", name,
                                        f"the real-time service answers {value} for this point",
                                        "every score computed from it is NaN or infinite"))
    return findings, len(names), time.monotonic() - started


def _refused(key, name, response):
    body = "" if response is None else response.text
    status = "" if response is None else f"HTTP {response.status_code} "
    shown = body if len(body) <= 60 else body[:57] + "..."
    if not body.replace("[", "").replace("]", "").strip():
        return Finding(ERROR, "pointconfigs", key, None, "pointname", name,
                       f"the real-time service does not know this point (it answered {status}{shown!r})",
                       "is the name written as in the real-time database?")
    return Finding(ERROR, "pointconfigs", key, None, "pointname", name,
                   f"the real-time service's answer is not one number: {status}{shown!r}",
                   "the acquisition fails on it")
