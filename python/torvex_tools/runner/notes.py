"""Notes for the diagnosis: the JavaScript text that failed, the point being read."""
import contextlib

from .diagnose import add_context
from .seam import bound_globals


def noting_eval(evaluate):
    """A wrapper of `evaluate(text)` whose exceptions carry the text as torvex_context["expression"]."""
    def eval(source, *args, **kwargs):
        try:
            return evaluate(source, *args, **kwargs)
        except BaseException as exc:
            if isinstance(source, str):
                add_context(exc, expression=source)
            raise
    return eval


class _Evaluator:
    """Stands for the execjs package in the module's globals: the same package, with a noting eval."""

    def __init__(self, package):
        self._package = package
        self.eval = noting_eval(package.eval)

    def __getattr__(self, name):
        return getattr(self._package, name)


class ExpressionNotes:
    """Observer: during scoring and conditions, the module's `execjs` notes each failing text."""

    def __init__(self, module):
        self.module = module

    def step(self, name, engine):
        if name not in ("score", "condition") or "execjs" not in self.module.__dict__:
            return contextlib.nullcontext()
        return bound_globals(self.module, execjs=_Evaluator(self.module.execjs))


class PackageNotes:
    """For the main-program pass, whose globals the module binds itself: notes taken in the packages.

    While entered, execjs.eval notes each failing text on its exception, and
    requests.get keeps the point of the latest request in `point` (the module
    reads the answer's number after the request returned).
    """

    def __init__(self):
        self.point = None
        self._restore = []

    def __enter__(self):
        import execjs
        import requests

        def get(url, *args, **kwargs):
            params = kwargs.get("params")
            self.point = params.get("ItemNames") if isinstance(params, dict) else None
            return request(url, *args, **kwargs)

        request = requests.get
        self._restore = [(execjs, "eval", execjs.eval), (requests, "get", request)]
        execjs.eval = noting_eval(execjs.eval)
        requests.get = get
        return self

    def __exit__(self, *exc):
        for package, name, original in self._restore:
            setattr(package, name, original)
        self._restore = []
