"""A sandboxed in-process JavaScript runtime for PyExecJS, backed by QuickJS-NG.

`install()` registers the runtime "QuickJS" and makes it the one that
`execjs.eval` uses. Every evaluation starts from a fresh engine state, with
memory, time and stack limits and without any host API: no `require`,
`process`, file system or network.

The runtime speaks PyExecJS's own protocol: the expression is evaluated as
`eval('(' + source + ')')` inside a sloppy-mode function and the reply is
`JSON.stringify(["ok", value])` or `["err", String(error)]`, decoded with
`json.loads` (a number or boolean comes back as it is and is converted the way
`json.loads` would). So results have the same Python types as with PyExecJS's
Node runtime (2.0 -> 2, NaN -> None, undefined -> None) and a syntax or
reference error is an `execjs.ProgramError` with the same "SyntaxError: ..."
or "ReferenceError: ..." prefix.

Making a context costs most of an evaluation, and formula and condition texts
are mostly plain arithmetic: number and string literals, operators and members
of `Math`. Such a text cannot change anything in a context (see
side_effect_free), so it is evaluated in a context kept for the thread; that
context runs nothing else, so it is always as a new one would be. Every other
text, and every `exec_`, `call` and compiled source, runs in a new context.
"""
import json
import os
import re
import threading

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

# PyExecJS's Node runner, returning the reply instead of printing it: a JSON
# text, or a number or boolean as it is, since converting these in Python is
# cheaper and gives the same value. A number that JSON may write with an
# exponent or as null (not a safe integer in size, NaN, infinite) goes as JSON.
# The engine's InternalError (out of memory, interrupted, string too long) and
# the null it throws when even that error cannot be allocated are let out
# uncaught, so they are reported as limit hits and never as formula errors.
_ANSWER = r"""function (program) {
  var escape = function (err) {
    if (err === null || err instanceof InternalError) throw err;
  };
  try {
    var result = program();
    if (typeof result == 'boolean' ||
        (typeof result == 'number' && result > -9007199254740992 && result < 9007199254740992)) return result;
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
}"""
# Run once, with the program's body written in.
_RUNNER = "(" + _ANSWER + ")(function () { %s\n})"
# Made once in a kept context: a function of the text to evaluate, which is
# evaluated as global code (no name of the runner is visible to it).
_KEPT_RUNNER = ("(function (answer) {\n  var evaluate = eval;\n"
                "  return function (text) { return answer(function () { return evaluate(text); }); };\n"
                "})(" + _ANSWER + ")")


def _side_effect_free_pattern():
    """A pattern for expression texts that cannot change any state of a context.

    Such a text has only number and string literals, the literal names `true`,
    `false`, `null`, `undefined`, `NaN` and `Infinity`, members of `Math` named
    below, parentheses, and the unary, binary and conditional operators that
    neither assign nor increment. Nothing in it can reach an object other than
    `Math` and its functions, and these only read their arguments, which are
    primitives. The tokens are matched the way the engine reads them: every
    operator is checked not to be the start of a longer one (`+` is not the
    start of `++` or `+=`), a number not to be followed by a name character,
    and `/` is accepted only after an operand, where it is a division and never
    the start of a regular expression or a comment. No other character is
    accepted, so there are no names, member accesses on other objects,
    brackets, braces, templates, comments or unusual white space.
    """
    space = r"[ \t\n\r]*+"
    word_end = r"(?![\w$\\])"
    number = (r"(?:0[xX][0-9a-fA-F]++|0[oO][0-7]++|0[bB][01]++"
              r"|(?:[0-9]++(?:\.[0-9]*+)?|\.[0-9]++)(?:[eE][+-]?+[0-9]++)?+)(?![\w$\\.])")
    string = "|".join(r"{q}(?:[^{q}\\\n\r\ud800-\udfff]|\\[^\n\r\ud800-\udfff])*+{q}".format(q=q) for q in "'\"")
    literal = r"(?:true|false|null|undefined|NaN|Infinity)" + word_end
    math = r"Math{s}\.{s}(?:{names}){e}".format(s=space, names="|".join(_MATH_MEMBERS), e=word_end)
    operand = "(?:{}|{}|{}|{})".format(number, string, literal, math)
    prefix = r"(?:\+(?![+=])|-(?![-=])|!(?!=)|~|\()"
    binary = "|".join([
        r"\*\*(?!=)", r"\*(?![*=])", r"/(?![/*=])", r"%(?!=)", r"\+(?![+=])", r"-(?![-=])",
        r"<<(?!=)", r"<=", r"<(?![<=])", r">>>(?!=)", r">>(?![>=])", r">=", r">(?![>=])",
        r"===", r"==(?!=)", r"!==", r"!=(?!=)",
        r"&&(?!=)", r"&(?![&=])", r"\|\|(?!=)", r"\|(?![|=])", r"\^(?!=)",
        r"\?\?(?!=)", r"\?(?![?.])", r":", r",", r"\(",
    ])
    # An operand (or the `)` of an empty argument list) with the prefixes
    # before it and the closing parentheses after it; units are joined by
    # binary operators, `?`, `:`, `,` or the `(` of a call.
    unit = r"(?:{s}{p})*+{s}(?:{o}|\))(?:{s}\))*+".format(s=space, p=prefix, o=operand)
    return re.compile(r"(?:{u}{s}(?:{b}))*+(?:{u})?+{s}".format(u=unit, s=space, b=binary))


# Members of Math that a side-effect-free text may name: the constants and the
# functions of numbers (not sumPrecise, which iterates its argument).
_MATH_MEMBERS = (
    "abs", "acos", "acosh", "asin", "asinh", "atan", "atan2", "atanh", "cbrt", "ceil", "clz32", "cos",
    "cosh", "exp", "expm1", "floor", "fround", "hypot", "imul", "log", "log10", "log1p", "log2", "max",
    "min", "pow", "random", "round", "sign", "sin", "sinh", "sqrt", "tan", "tanh", "trunc",
    "E", "LN10", "LN2", "LOG10E", "LOG2E", "PI", "SQRT1_2", "SQRT2",
)
_SIDE_EFFECT_FREE = _side_effect_free_pattern()
# Longest text, and smallest memory limit, for the kept context (formula texts
# are a few dozen characters).
_KEPT_TEXT_MAX = 4096
_KEPT_MEMORY_MIN = 1024 * 1024


def side_effect_free(source):
    """Whether `source` is an expression text that cannot change the state of a context."""
    return _SIDE_EFFECT_FREE.fullmatch(source) is not None


class JavaScriptError(execjs.RuntimeError):
    """The engine could not run the code (e.g. a syntax error in compiled or exec_ source)."""


class JavaScriptLimitError(JavaScriptError):
    """An evaluation hit its time or memory limit.

    A stack overflow is a RangeError that JavaScript can catch; as with Node it
    is reported as a ProgramError, and only as this error when it escapes.
    """


class JavaScriptRuntimeUnavailable(execjs.RuntimeUnavailableError):
    """install() could not make the requested runtime the one execjs uses."""


def _engine_error(exc):
    """The error to raise for an exception that the engine let out of the runner."""
    message = str(exc).split("\n", 1)[0]
    if isinstance(exc, quickjs.StackOverflow) or message == "null" or message.startswith("InternalError"):
        return JavaScriptLimitError(message)
    return JavaScriptError(message)


def _value(reply):
    """The value of a runner's reply, or its ProgramError; as json.loads would give it."""
    kind = type(reply)
    if kind is float:
        return int(reply) if reply.is_integer() else reply
    if kind is not str:
        return reply
    reply = json.loads(reply)
    if not (isinstance(reply, list) and 1 <= len(reply) <= 2 and reply[0] in ("ok", "err")):
        # The program changed how JSON.stringify writes the runner's reply.
        raise JavaScriptError("the program's answer could not be read: " + json.dumps(reply)[:200])
    status, value = reply if len(reply) == 2 else (reply[0], None)
    if status == "ok":
        return value
    raise execjs.ProgramError(value)


class QuickJSRuntime(execjs.AbstractRuntime):
    """PyExecJS runtime on QuickJS-NG; limits default to the module settings.

    With `keep_context` (the default), side-effect-free expression texts are
    evaluated in a context kept for each thread; without it every text gets a
    new context.
    """

    def __init__(self, *, time_limit=None, memory_limit=None, stack_limit=None, keep_context=True):
        self.time_limit = time_limit
        self.memory_limit = memory_limit
        self.stack_limit = stack_limit
        self.keep_context = keep_context
        self._kept = threading.local()

    @property
    def name(self):
        return NAME

    def is_available(self):
        return quickjs is not None

    def _compile(self, source, cwd=None):
        return self.Context(self, source)

    def _limits(self):
        return (MEMORY_LIMIT if self.memory_limit is None else self.memory_limit,
                TIME_LIMIT if self.time_limit is None else self.time_limit,
                STACK_LIMIT if self.stack_limit is None else self.stack_limit)

    @staticmethod
    def _new_context(limits):
        memory, seconds, stack = limits
        ctx = quickjs.Context()
        ctx.set_memory_limit(memory)
        ctx.set_time_limit(seconds)
        ctx.set_max_stack_size(stack)
        return ctx

    def _run(self, body):
        """Run `body` as the runner's function body in a fresh context; the reply."""
        ctx = self._new_context(self._limits())
        try:
            reply = ctx.eval(_RUNNER % body)
        except quickjs.JSException as exc:
            raise _engine_error(exc) from None
        return reply

    def _keeps(self, source, limits):
        """Whether `source` may be evaluated in the kept context under `limits`.

        Besides being side-effect-free, the text must be short enough that
        handing it to the engine cannot run out of memory: that failure would
        not be an exception of the evaluation.
        """
        return (self.keep_context and len(source) <= _KEPT_TEXT_MAX and limits[0] >= _KEPT_MEMORY_MIN
                and side_effect_free(source))

    def _run_kept(self, text, limits):
        """Evaluate the side-effect-free `text` in this thread's kept context; the reply.

        The context is made anew when the limits have changed, and dropped after
        any error that the runner lets out: a limit hit can stop the engine
        half-way through an operation.
        """
        kept = self._kept
        if getattr(kept, "limits", None) != limits:
            kept.limits = kept.context = kept.runner = None
            ctx = self._new_context(limits)
            try:
                kept.runner = ctx.eval(_KEPT_RUNNER)
            except quickjs.JSException as exc:
                raise _engine_error(exc) from None
            kept.context, kept.limits = ctx, limits
        try:
            reply = kept.runner(text)
        except quickjs.JSException as exc:
            kept.limits = kept.context = kept.runner = None
            raise _engine_error(exc) from None
        return reply

    class Context(AbstractRuntimeContext):
        """Compiled source, run again in front of every eval, exec_ and call, as with Node."""

        def __init__(self, runtime, source=""):
            self._runtime = runtime
            self._source = source

        def is_available(self):
            return self._runtime.is_available()

        def _eval(self, source):
            blank = not source.strip()
            runtime = self._runtime
            limits = runtime._limits()
            if not self._source and runtime._keeps(source, limits):
                return _value(runtime._run_kept("" if blank else "(" + source + ")", limits))
            data = "''" if blank else "'('+" + json.dumps(source, ensure_ascii=True) + "+')'"
            return self.exec_("return eval({data})".format(data=data))

        def _exec_(self, source):
            if self._source:
                source = self._source + "\n" + source
            return _value(self._runtime._run(source))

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
