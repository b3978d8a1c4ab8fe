"""The QuickJS runtime for PyExecJS, checked against PyExecJS's own Node runtime."""
import math
import os

import execjs
import execjs._runtimes
import pytest

from torvex_tools import javascript
from torvex_tools.javascript import JavaScriptError, JavaScriptLimitError, QuickJSRuntime

NODE = execjs.get(execjs.runtime_names.Node)
QUICKJS = QuickJSRuntime()


@pytest.fixture(autouse=True)
def restore_execjs():
    """Leave EXECJS_RUNTIME and PyExecJS's runtime list as they were."""
    saved_env = os.environ.get("EXECJS_RUNTIME")
    saved_list = list(execjs._runtimes._runtimes)
    yield
    execjs._runtimes._runtimes[:] = saved_list
    if saved_env is None:
        os.environ.pop("EXECJS_RUNTIME", None)
    else:
        os.environ["EXECJS_RUNTIME"] = saved_env


def typed(value):
    """The value with the type of every part, so that 2 and 2.0 or True and 1 differ."""
    if isinstance(value, list):
        return ["list", [typed(v) for v in value]]
    if isinstance(value, dict):
        return ["dict", {k: typed(v) for k, v in value.items()}]
    return [type(value).__name__, value]


def outcome(runtime, call):
    try:
        return typed(call(runtime))
    except execjs.Error as exc:
        return [type(exc).__name__, exc.args]


# expression, the Python value both runtimes give
EXPRESSIONS = [
    ("1 + 1", 2),
    ("2.0", 2),
    ("-0", 0),
    ("-1.5", -1.5),
    ("1e21", 1e21),
    ("1e-7", 1e-7),
    ("2**53 + 2", 9007199254740994),
    ("0.1 + 0.2", 0.30000000000000004),
    ("NaN", None),
    ("Infinity", None),
    ("-Infinity", None),
    ("true", True),
    ("3.0>2.5", True),
    ("5.0 - -1.5 <= 6.0", False),
    ("'h\u00e9 \u2603 \U0001F600 \"q\"\\n'", 'h\u00e9 \u2603 \U0001F600 "q"\n'),
    ("null", None),
    ("undefined", None),
    ("   ", None),
    ("[1, 2.5, 'a', null, undefined, NaN, function () {}]", [1, 2.5, "a", None, None, None, None]),
    ("{a: 1, b: [true, {c: 'd', u: undefined}], f: function () {}}", {"a": 1, "b": [True, {"c": "d"}]}),
    ("Math.max(1, 4.5, 3)", 4.5),
    ("Math.min(2.0, 3)", 2),
    ("3.0/4.0", 0.75),
    ("1/3", 0.3333333333333333),
    ("0 ", 0),
    ("Math.tanh(1.0)", 0.7615941559557649),
    ("new Date(0)", "1970-01-01T00:00:00.000Z"),
    ("typeof this + (this === globalThis)", "objecttrue"),
    ("x = 5, x * 2", 10),
    ("3.0 > 2.5 && 1e-05 < 0.0001 || false", True),
]


@pytest.mark.parametrize("source, expected", EXPRESSIONS)
def test_eval_matches_node(source, expected):
    got = outcome(QUICKJS, lambda r: r.eval(source))
    assert got == typed(expected)
    assert got == outcome(NODE, lambda r: r.eval(source))


@pytest.mark.parametrize("source, error", [
    ("1 +", "SyntaxError: "),
    ("3.0--1.5", "SyntaxError: "),
    ("throw 1", "SyntaxError: "),
    ("foo", "ReferenceError: foo is not defined"),
    ("nan > 1", "ReferenceError: nan is not defined"),
    ("x3 * 2", "ReferenceError: x3 is not defined"),
    ("(function () { throw 5 })()", "5"),
    ("(function () { throw new TypeError('bad') })()", "TypeError: bad"),
    ("(function f() { return f() })()", "RangeError: Maximum call stack size exceeded"),
])
def test_errors_match_node(source, error):
    for runtime in (QUICKJS, NODE):
        with pytest.raises(execjs.ProgramError) as info:
            runtime.eval(source)
        (message,) = info.value.args
        assert message.startswith(error), (runtime.name, message)


def test_unserialisable_result_is_a_program_error_without_message():
    for runtime in (QUICKJS, NODE):
        with pytest.raises(execjs.ProgramError) as info:
            runtime.eval("1n")
        assert info.value.args == (None,)


@pytest.mark.parametrize("call", [
    lambda r: r.exec_("return 0"),
    lambda r: r.exec_("1"),
    lambda r: r.exec_("var a = [1, 2]; return a.concat([3.5])"),
    lambda r: r.compile("function add(x, y) { return x + y; }").call("add", 1, 2),
    lambda r: r.compile("function add(x, y) { return x + y; }").call("add", "\u00e9", "\u2603"),
    lambda r: r.compile("var k = 2; function f(o) { return o.v * k; }").call("f", {"v": 1.25}),
    lambda r: r.compile("var k = 2;").eval("k + 0.5"),
    lambda r: r.compile("var k = 2;").exec_("return k"),
    lambda r: r.compile("function g() { return this === globalThis; }").call("g"),
    lambda r: r.compile("var n = 0; function inc() { return ++n; }").call("inc"),
])
def test_runtime_api_matches_node(call):
    assert outcome(QUICKJS, call) == outcome(NODE, call)


def test_compiled_context_is_fresh_for_each_call():
    ctx = QUICKJS.compile("var n = 0; function inc() { return ++n; }")
    assert [ctx.call("inc") for _ in range(3)] == [1, 1, 1]


def test_unparsable_program_is_an_engine_error_as_with_node():
    with pytest.raises(JavaScriptError, match="^SyntaxError: ") as info:
        QUICKJS.exec_("return )")
    assert not isinstance(info.value, JavaScriptLimitError)
    with pytest.raises(execjs.RuntimeError):
        NODE.exec_("return )")


# sandbox and limits

@pytest.mark.parametrize("source, name", [
    ("require('fs').readFileSync('/etc/passwd', 'utf8')", "require"),
    ("require('child_process')", "require"),
    ("process.env", "process"),
    ("process.exit(1)", "process"),
    ("fs", "fs"),
    ("module.exports", "module"),
])
def test_no_host_access(source, name):
    with pytest.raises(execjs.ProgramError, match=f"^ReferenceError: {name} is not defined"):
        QUICKJS.eval(source)


def test_no_host_names_in_the_global_object():
    names = ["require", "process", "fs", "module", "exports", "setTimeout", "std", "os"]
    assert QUICKJS.eval(f"{names!r}.filter(function (n) {{ return n in globalThis; }})") == []


def test_state_does_not_carry_over():
    QUICKJS.eval("leak = 1, Array.prototype.evil = 2")
    assert QUICKJS.eval("[typeof leak, [].evil]") == ["undefined", None]


@pytest.mark.parametrize("source", [
    "(function () { while (true) {} })()",
    "(function () { try { while (true) {} } catch (e) { return 'caught'; } })()",
    "'x'.repeat(1e8)",
    "new Array(1e7).fill(1).length",
    "(function () { var a = []; while (true) a.push([1, 2, 3]); })()",
    "(function () { var s = 'x'; while (true) s += s; })()",
])
def test_limit_hits(source):
    with pytest.raises(JavaScriptLimitError) as info:
        QuickJSRuntime(time_limit=0.05).eval(source)
    assert isinstance(info.value, execjs.RuntimeError)
    assert not isinstance(info.value, execjs.ProgramError)


def test_limits_are_settable(monkeypatch):
    source = "'x'.repeat(4e6).length"
    assert QUICKJS.eval(source) == 4000000
    with pytest.raises(JavaScriptLimitError, match="out of memory"):
        QuickJSRuntime(memory_limit=2 * 1024 * 1024).eval(source)
    monkeypatch.setattr(javascript, "MEMORY_LIMIT", 2 * 1024 * 1024)
    with pytest.raises(JavaScriptLimitError, match="out of memory"):
        QUICKJS.eval(source)
    deep = "(function f(n) { return n ? 1 + f(n - 1) : 0 })(200)"
    assert QuickJSRuntime(stack_limit=1024 * 1024).eval(deep) == 200
    with pytest.raises(execjs.ProgramError, match="Maximum call stack size exceeded"):
        QuickJSRuntime(stack_limit=32 * 1024).eval(deep)
    monkeypatch.setattr(javascript, "STACK_LIMIT", 32 * 1024)
    with pytest.raises(execjs.ProgramError, match="Maximum call stack size exceeded"):
        QUICKJS.eval(deep)


# installation

def test_install_quickjs():
    runtime = javascript.install()
    assert execjs.get() is runtime and execjs.get().name == "QuickJS"
    assert os.environ["EXECJS_RUNTIME"] == "QuickJS"
    assert execjs._runtimes._runtimes[0] == ("QuickJS", runtime)
    assert execjs.eval("typeof require") == "undefined"
    assert execjs.eval("3.0/4.0") == 0.75
    javascript.install("QuickJS", time_limit=0.01)
    names = [name for name, _ in execjs._runtimes._runtimes]
    assert names.count("QuickJS") == 1
    with pytest.raises(JavaScriptLimitError):
        execjs.eval("(function () { while (true) {} })()")


def test_install_quickjs_wins_without_the_variable():
    javascript.install()
    del os.environ["EXECJS_RUNTIME"]
    assert execjs.get().name == "QuickJS"


def test_install_node():
    runtime = javascript.install("node")
    assert runtime is NODE and execjs.get().name == NODE.name
    assert os.environ["EXECJS_RUNTIME"] == "Node"
    assert execjs.eval("typeof require") == "function"
    javascript.install()
    assert execjs.eval("typeof require") == "undefined"


def test_install_fails_loudly(monkeypatch):
    monkeypatch.setattr(javascript, "quickjs", None)
    with pytest.raises(execjs.RuntimeUnavailableError, match="quickjs-ng"):
        javascript.install()
    missing = execjs.ExternalRuntime("Node.js (V8)", ["no-such-node-binary"], "")
    execjs._runtimes._runtimes[:] = [(n, missing if n == "Node" else r) for n, r in execjs._runtimes._runtimes]
    with pytest.raises(execjs.RuntimeUnavailableError, match="Node"):
        javascript.install("node")
    with pytest.raises(ValueError, match="unknown JavaScript runtime"):
        javascript.install("v8")


def test_install_detects_a_runtime_that_is_not_chosen(monkeypatch):
    monkeypatch.setattr(execjs, "get", lambda name=None: NODE)
    with pytest.raises(execjs.RuntimeUnavailableError, match="instead of 'QuickJS'"):
        javascript.install()


def test_nan_and_infinity_inputs_fail_as_with_node():
    for value in (math.nan, math.inf, -math.inf):
        text = "%s > 1" % value
        for runtime in (QUICKJS, NODE):
            with pytest.raises(execjs.ProgramError, match="^ReferenceError: "):
                runtime.eval(text)
