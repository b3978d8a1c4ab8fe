"""A sandboxed in-process JavaScript runtime for PyExecJS, backed by QuickJS-NG.

`install()` registers the runtime "QuickJS" and makes it the one that
`execjs.eval` uses. Every evaluation runs in a fresh engine context with
memory, time and stack limits and without any host API: no `require`,
`process`, file system or network.

The runtime speaks PyExecJS's own protocol: the expression is evaluated as
`eval('(' + source + ')')` inside a sloppy-mode function and the reply is
`JSON.stringify(["ok", value])` or `["err", String(error)]`, decoded with
`json.loads`. So results have the same Python types as with PyExecJS's Node
runtime (2.0 -> 2, NaN -> None, undefined -> None) and a syntax or reference
error is an `execjs.ProgramError` with the same "SyntaxError: ..." or
"ReferenceError: ..." prefix.
"""
import json
import os

import execjs
import execjs._runtimes
from execjs._abstract_runtime_context import AbstractRuntimeContext

try:
    import quickjs  # the quickjs-ng package
except ImportError:  # reported by install() and is_available()
    quickjs = None

NAME = "QuickJS"

# Limits of each evaluation; read at every evaluation, so they may be changed
# here or given per runtime. The time limit counts CPU time of the process.
TIME_LIMIT = 0.256                 # seconds
MEMORY_LIMIT = 32 * 1024 * 1024    # bytes
STACK_LIMIT = 256 * 1024           # bytes

# PyExecJS's Node runner, returning the reply instead of printing it. The
# engine's InternalError (out of memory, interrupted, string too long) and the
# null it throws when even that error cannot be allocated are let out
# uncaught, so they are reported as limit hits and never as formula errors.
_RUNNER = r"""(function (program) {
  var escape = function (err) {
    if (err === null || err instanceof InternalError) throw err;
  };
  try {
    var result = program();
    if (typeof result == 'undefined' && result !== null) return '["ok"]';
    try {
      return JSON.stringify(['ok', result]);
    } catch (err) {
      escape(err);
      return '["err"]';
    }
  } catch (err) {
    escape(err);
    return JSON.stringify(['err', '' + err]);
  }
})(function () { %s
})"""


class JavaScriptError(execjs.RuntimeError):
    """The engine could not run the code (e.g. a syntax error in compiled or exec_ source)."""


class JavaScriptLimitError(JavaScriptError):
    """An evaluation hit its time or memory limit.

    A stack overflow is a RangeError that JavaScript can catch; as with Node it
    is reported as a ProgramError, and only as this error when it escapes.
    """


class JavaScriptRuntimeUnavailable(execjs.RuntimeUnavailableError):
    """install() could not make the requested runtime the one execjs uses."""


def _limit_hit(exc, message):
    return isinstance(exc, quickjs.StackOverflow) or message == "null" or message.startswith("InternalError")


class QuickJSRuntime(execjs.AbstractRuntime):
    """PyExecJS runtime on QuickJS-NG; limits default to the module settings."""

    def __init__(self, *, time_limit=None, memory_limit=None, stack_limit=None):
        self.time_limit = time_limit
        self.memory_limit = memory_limit
        self.stack_limit = stack_limit

    @property
    def name(self):
        return NAME

    def is_available(self):
        return quickjs is not None

    def _compile(self, source, cwd=None):
        return self.Context(self, source)

    def _run(self, body):
        """Run `body` as the runner's function body in a fresh context; the decoded reply."""
        ctx = quickjs.Context()
        ctx.set_memory_limit(MEMORY_LIMIT if self.memory_limit is None else self.memory_limit)
        ctx.set_time_limit(TIME_LIMIT if self.time_limit is None else self.time_limit)
        ctx.set_max_stack_size(STACK_LIMIT if self.stack_limit is None else self.stack_limit)
        try:
            reply = ctx.eval(_RUNNER % body)
        except quickjs.JSException as exc:
            message = str(exc).split("\n", 1)[0]
            if _limit_hit(exc, message):
                raise JavaScriptLimitError(message) from None
            raise JavaScriptError(message) from None
        return json.loads(reply)

    class Context(AbstractRuntimeContext):
        """Compiled source, run again in front of every eval, exec_ and call, as with Node."""

        def __init__(self, runtime, source=""):
            self._runtime = runtime
            self._source = source

        def is_available(self):
            return self._runtime.is_available()

        def _eval(self, source):
            if not source.strip():
                data = "''"
            else:
                data = "'('+" + json.dumps(source, ensure_ascii=True) + "+')'"
            return self.exec_("return eval({data})".format(data=data))

        def _exec_(self, source):
            if self._source:
                source = self._source + "\n" + source
            ret = self._runtime._run(source)
            if len(ret) == 1:
                ret = [ret[0], None]
            status, value = ret
            if status == "ok":
                return value
            raise execjs.ProgramError(value)

        def _call(self, identifier, *args):
            args = json.dumps(args)
            return self._eval("{identifier}.apply(this, {args})".format(identifier=identifier, args=args))


def _registered(name):
    for entry in execjs._runtimes._runtimes:
        if entry[0].lower() == name.lower():
            return entry
    return None


def install(name="quickjs", *, time_limit=None, memory_limit=None, stack_limit=None):
    """Make `name` ("quickjs" or "node") the runtime of `execjs.eval`; returns it.

    The runtime is put first in PyExecJS's runtime list and named in
    EXECJS_RUNTIME, and `execjs.get()` is checked to return it, so a missing
    engine is an error instead of a silent fall-back to another runtime.
    """
    kind = name.lower()
    if kind == "quickjs":
        runtime = QuickJSRuntime(time_limit=time_limit, memory_limit=memory_limit, stack_limit=stack_limit)
        if not runtime.is_available():
            raise JavaScriptRuntimeUnavailable("the QuickJS runtime needs the quickjs-ng package (import quickjs)")
        entry = (NAME, runtime)
    elif kind == "node":
        entry = _registered(execjs.runtime_names.Node)
        if entry is None or not entry[1].is_available():
            raise JavaScriptRuntimeUnavailable("PyExecJS's Node runtime is not available (no node on PATH)")
    else:
        raise ValueError(f"unknown JavaScript runtime {name!r}: expected 'quickjs' or 'node'")

    runtimes = execjs._runtimes._runtimes
    runtimes[:] = [entry] + [e for e in runtimes if e[0].lower() != entry[0].lower()]
    os.environ["EXECJS_RUNTIME"] = entry[0]
    chosen = execjs.get()
    if chosen is not entry[1] or chosen.name != entry[1].name:
        raise JavaScriptRuntimeUnavailable(
            f"execjs chose {chosen.name!r} instead of {entry[1].name!r}")
    return entry[1]
