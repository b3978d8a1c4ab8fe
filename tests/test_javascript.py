"""The QuickJS runtime for PyExecJS, checked against PyExecJS's own Node runtime."""
import json
import math
import os
import threading

import execjs
import execjs._runtimes
import pytest
import quickjs
from hypothesis import given, settings, strategies as st

from torvex_tools import javascript
from torvex_tools.javascript import JavaScriptError, JavaScriptLimitError, QuickJSRuntime, side_effect_free

NODE = execjs.get(execjs.runtime_names.Node)
QUICKJS = QuickJSRuntime()
FRESH = QuickJSRuntime(keep_context=False)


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
    ("2**53 - 1", 9007199254740991),
    ("-(2**53)", -9007199254740992),
    ("2**64", 18446744073709552000),
    ("1e20 + 0.5", 100000000000000000000),
    ("5e-324", 5e-324),
    ("-0.5 * 0", 0),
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
    assert got == outcome(FRESH, lambda r: r.eval(source))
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
    for runtime in (QUICKJS, FRESH, NODE):
        with pytest.raises(execjs.ProgramError) as info:
            runtime.eval(source)
        (message,) = info.value.args
        assert message.startswith(error), (runtime.name, message)


@settings(max_examples=300, deadline=None)
@given(st.one_of(st.floats(allow_nan=False, allow_infinity=False),
                 st.integers(-2**70, 2**70).map(float), st.integers(-2**31, 2**31)))
def test_numbers_come_back_as_json_gives_them(number):
    text = repr(number)
    assert QUICKJS.eval(text) == json.loads(QUICKJS.eval(f"JSON.stringify({text})"))
    assert type(QUICKJS.eval(text)) is type(json.loads(QUICKJS.eval(f"JSON.stringify({text})")))


def test_unserialisable_result_is_a_program_error_without_message():
    for runtime in (QUICKJS, FRESH, NODE):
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


def test_a_program_that_changes_the_reply_gets_a_clear_error():
    with pytest.raises(JavaScriptError, match="^the program's answer could not be read: \"changed\""):
        QUICKJS.eval("Array.prototype.toJSON = function () { return 'changed' }, 's'")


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


# Fresh state: side-effect-free texts share a context kept per thread, all
# others get a new one; either way no evaluation sees what an earlier one did.

# A description of everything reachable from the global object: every object's
# prototype and extensibility, and every own property (string or symbol key)
# with its attributes and value. The engine's own functions are taken when the
# function is made, so a changed built-in cannot change the description.
FINGERPRINT = r"""(function () {
  var R = Reflect, ownKeys = R.ownKeys, describe = R.getOwnPropertyDescriptor, apply = R.apply,
      protoOf = R.getPrototypeOf, isExtensible = R.isExtensible, is = Object.is, text = String,
      map = new Map(), get = Map.prototype.get, set = Map.prototype.set, has = Map.prototype.has;
  return function () {
    var queue = [], out = [];
    var ref = function (v) {
      if ((typeof v === 'object' && v !== null) || typeof v === 'function') {
        if (!apply(has, map, [v])) { apply(set, map, [v, queue.length]); queue[queue.length] = v; }
        return '#' + apply(get, map, [v]);
      }
      return typeof v + ':' + (is(v, -0) ? '-0' : text(v));
    };
    map = new (protoOf(map).constructor)();
    ref(globalThis);
    for (var i = 0; i < queue.length; i++) {
      var o = queue[i], keys = ownKeys(o);
      out[out.length] = i + ' ' + ref(protoOf(o)) + ' ' + isExtensible(o);
      for (var j = 0; j < keys.length; j++) {
        var d = describe(o, keys[j]);
        out[out.length] = text(keys[j]) + ' ' + ('value' in d ? ref(d.value) + ' ' + d.writable : ref(d.get) + ' ' + ref(d.set))
          + ' ' + d.enumerable + ' ' + d.configurable;
      }
    }
    return out.join('\n');
  };
})()"""


def kept_context(runtime):
    """The runtime's kept context of this thread, made by a first evaluation."""
    runtime.eval("0")
    return runtime._kept.context


@pytest.fixture
def contexts_made(monkeypatch):
    """Counts the engine contexts that QuickJSRuntime makes."""
    made = []
    real = QuickJSRuntime._new_context
    monkeypatch.setattr(QuickJSRuntime, "_new_context", staticmethod(lambda limits: made.append(1) or real(limits)))
    return made


# Texts as formulas and conditions look with their values written in.
FORMULA_TEXTS = [
    "3.0/4.0", "3.0-(-1.5)", "1e-05 < 0.0001", "Math.max(0, Math.min(1, 1 - Math.abs(2.5-0.5)/10))",
    "4.0>2.5 ? 1 : 0.5", "Math.exp(-Math.abs(12.25-3.5)/100)", "(7.0+2.0)/2 > 3.5", "5.0>2.0 && 1.0<2.5",
    "Math.pow(2, 10) % 7", "Math.round(Math.random() * 0)", "-0.0 >= 0 || false", "0x1F + 0b11 + 0o7 + .5e1",
    "Math . PI * 2", "!(1 == '1') ^ ~3", "'\u00e9' + \"b\" + 1 === '\u00e9b1'", "   ",
    "null ?? NaN", "undefined", "Infinity > 1e308", "Math.abs", "Math.random() < 1",
]


@pytest.mark.parametrize("source", FORMULA_TEXTS)
def test_formula_texts_are_side_effect_free(source):
    assert side_effect_free(source)


def test_formula_texts_share_one_context(contexts_made):
    runtime = QuickJSRuntime()
    answers = [runtime.eval(source) for source in FORMULA_TEXTS * 5]
    assert len(contexts_made) == 1
    assert answers == [FRESH.eval(source) for source in FORMULA_TEXTS] * 5


def test_the_kept_context_is_as_a_new_one():
    runtime = QuickJSRuntime()
    for source in FORMULA_TEXTS * 20:
        runtime.eval(source)

    def described(ctx):
        # performance.timeOrigin is the time the context was made
        return [line for line in ctx.eval(FINGERPRINT)().splitlines() if not line.startswith("timeOrigin ")]
    assert described(runtime._kept.context) == described(QuickJSRuntime._new_context(runtime._limits()))


# Every one of these could change a context or reach beyond Math and literals.
@pytest.mark.parametrize("source", [
    "x = 1", "Math.abs = 1", "(Math.abs) = 1", "Math.abs++ + 1", "Math.abs+++1", "Math.abs-- - 1", "--Math.abs",
    "Math.abs += 1", "Math.abs -= 1", "Math.abs *= 1", "Math.PI **= 2", "Math.abs /= 1", "Math.abs %= 1",
    "Math.abs <<= 1", "Math.abs >>= 1", "Math.abs >>>= 1", "Math.abs &= 1", "Math.abs |= 1", "Math.abs ^= 1",
    "Math.abs &&= 1", "Math.abs ||= 1", "Math.abs ??= 1", "a => 1", "() => 1",
    "this", "globalThis", "Math", "Math['abs']", "Math.constructor", "Math.abs.constructor", "Math.__proto__",
    "Math.abs.call", "Math.sumPrecise('12')", "Math.abs (1).x", "Math.PIx", "xMath.PI", "Math.toString()",
    "[1]", "{}", "({a: 1})", "`t`", "/x/", "1 + /x/", "(/x/)", "1 ? /x/ : 2", "1, /x/g", "Math.abs(/=/)",
    "1 // c", "1 /* c */", "1 <!-- c", "1\n--> c", "1n", "0x1Fn", "1_0", "1e", "1..toString()",
    "1.5.toFixed(1)", "1 .toString()", "'a'.length", "'a'['length']", "\\u004dath.abs(1)", "Math\\u002eabs(1)",
    "Math.\\u0061bs(1)", "(1, eval)('x = 1')", "eval('x = 1')", "Function('x = 1')()", "new Math.abs", "typeof x",
    "delete Math.abs", "void 0", "1 in Math", "1 instanceof Math.abs", "Math?.abs(1)", "Math.abs?.(1)", "1?.5:2",
    "...[1]", "1; 2", "1\u00a0+ 2", "1\u2028+ 2", "1\ufeff+ 2", "1\x0b+ 2", "'\ud800'", "nan > 1", "inf", "x1 * 2",
    "3.0--1.5", "1)\n2\n(3", "Promise.resolve()", "Symbol()", "async function () {}",
    "#x", "@x", "1 ?.5 : 2",
])
def test_texts_that_could_change_state_are_not_side_effect_free(source):
    assert not side_effect_free(source)


# A sample of what a formula text could be: expressions of harmless tokens,
# now and then with one token put in that could do harm or change how the
# engine reads the rest.
OPERANDS = ["1", "2.5", ".5", "1e3", "0x1f", "'a'", '"b"', "'\\''", "true", "null", "NaN", "undefined",
            "Math.abs", "Math.PI", "Math.random"]
PREFIXES = ["-", "+", "!", "~"]
BINARIES = [",", "+", "-", "*", "/", "%", "**", "<", ">=", "===", "!=", "&&", "||", "??", "&", "|", "^", ">>>"]
RISKY_TOKENS = ["=", "++", "--", "+=", ".", "[", "]", "{", "}", ";", "=>", "?.", "`", "/", "//", "/*", "<!--", "-->",
                "x", "this", "globalThis", "Math", "constructor", "__proto__", "eval", "new", "delete", "typeof",
                "\\", "'", '"', "\u2028", "\u00a0", "1n", "_", "$", "#", ".toString", "Function", "\n", "("]

expressions = st.recursive(
    st.sampled_from(OPERANDS).map(lambda operand: [operand]),
    lambda inner: st.one_of(
        st.tuples(st.sampled_from(PREFIXES), inner).map(lambda t: [t[0]] + t[1]),
        st.tuples(inner, st.sampled_from(BINARIES), inner).map(lambda t: t[0] + [t[1]] + t[2]),
        inner.map(lambda tokens: ["("] + tokens + [")"]),
        st.tuples(st.sampled_from(["Math.max", "Math.min", "Math.pow"]), st.lists(inner, max_size=3)).map(
            lambda t: [t[0], "("] + [token for i, arg in enumerate(t[1]) for token in ([","] if i else []) + arg]
            + [")"]),
        st.tuples(inner, inner, inner).map(lambda t: t[0] + ["?"] + t[1] + [":"] + t[2]),
    ),
    max_leaves=12)


@st.composite
def formula_like_texts(draw):
    tokens = draw(expressions)
    for _ in range(draw(st.integers(0, 2))):
        tokens.insert(draw(st.integers(0, len(tokens))), draw(st.sampled_from(RISKY_TOKENS)))
    return draw(st.sampled_from(["", " "])).join(tokens)


@pytest.fixture(scope="module")
def observed():
    """A runtime with its kept context, and the description of that context before any test text."""
    runtime = QuickJSRuntime()
    fingerprint = kept_context(runtime).eval(FINGERPRINT)
    return runtime, fingerprint, fingerprint()


@settings(max_examples=400, deadline=None)
@given(formula_like_texts())
def test_side_effect_free_texts_leave_the_kept_context_as_it_was(observed, source):
    runtime, fingerprint, before = observed
    if not side_effect_free(source):
        return
    assert outcome(runtime, lambda r: r.eval(source)) == outcome(FRESH, lambda r: r.eval(source))
    assert runtime._kept.runner is not None
    assert fingerprint() == before


# A change that a text makes, and texts whose answers it would change if it
# were still there when they run. Each probe is asked of a runtime whose kept
# context existed before the change.
CHANGES = [
    ("leak = 1", ["typeof leak"]),
    ("var v = 1", ["typeof v"]),
    ("globalThis.g = 1, Object.defineProperty(globalThis, 'h', {value: 2})", ["typeof g + typeof h"]),
    ("Math.abs = function () { return 42 }", ["Math.abs(-1)", "Math.abs"]),
    ("Math.max = Math.min", ["Math.max(1, 2)"]),
    ("delete Math.sqrt", ["Math.sqrt(4)"]),
    ("delete globalThis.Math", ["Math.sqrt(4)", "typeof Math"]),
    ("delete globalThis.JSON", ["'j' + 1", "typeof JSON"]),
    ("Object.defineProperty(Math, 'floor', {value: function () { return 7 }, writable: false, configurable: false})",
     ["Math.floor(1.5)"]),
    ("Object.defineProperty(globalThis, 'fixed', {value: 1, writable: false, configurable: false})",
     ["typeof fixed"]),
    ("Object.prototype.x = 1", ["({}).x", "typeof x"]),
    ("Object.prototype.toJSON = function () { return 'changed' }", ["1 + 1", "'s'", "[1]"]),
    ("Array.prototype.toJSON = function () { return ['ok', 'changed'] }", ["'a' + 1", "1.5"]),
    ("Array.prototype.map = null, Array.prototype[0] = 'zero'", ["[].map", "[,1][0]"]),
    ("Function.prototype.call = Function.prototype.apply = null", ["Math.max(1, 2)", "'s'"]),
    ("Function.prototype.toString = function () { return 'f' }", ["Math.abs + ''"]),
    ("JSON.stringify = function () { return '[\"ok\", 42]' }", ["'s'", "1.5", "null"]),
    ("String.prototype.toString = String.prototype.valueOf = function () { return 'changed' }",
     ["'a' + 'b'", "String('a')"]),
    ("Number.prototype.toString = function () { return 'changed' }", ["1.5 + ''", "0.1 + 0.2"]),
    ("Object.prototype[Symbol.toPrimitive] = function () { return 99 }", ["Math.abs + 1"]),
    ("Function.prototype[Symbol.toPrimitive] = function () { return 1 }", ["Math.max * 2"]),
    ("Object.freeze(Math), Object.freeze(Object.prototype)", ["Math.x = 1, Math.x", "Math.abs(-3)"]),
    ("Object.setPrototypeOf(Math, {abs: function () { return 5 }}), delete Math.abs", ["Math.abs(-2)"]),
    ("Object.defineProperty(Object.prototype, 'toJSON', {get: function () { ran = 1 }})",
     ["1 + 1", "'s'", "typeof ran"]),
    ("Object.defineProperty(Array.prototype, '1', {set: function () { ran = 1 }, get: function () { return 0 }})",
     ["'s'", "[typeof ran, [5, 6][1]]"]),
    ("Error.prototype.toString = function () { return 'changed' }, InternalError = null", ["1 +", "foo"]),
    ("ReferenceError.prototype.name = 'X'", ["foo"]),
    ("Promise.resolve().then(function () { ran = 1 })", ["typeof ran"]),
    ("eval = function () { return 42 }", ["1 + 1", "eval('1')"]),
    ("Math.abs++ + 1", ["Math.abs(-1)"]),
    ("Math.abs['constructor']('leak = 1')()", ["typeof leak"]),
    ("Math.max.constructor('Math.abs = null')()", ["Math.abs(-1)"]),
    ("(1).constructor.prototype.toJSON = 1, Math.constructor.prototype.y = 2", ["Math.y", "1.5"]),
    ("(function f() { return f() })()", ["Math.max(1, 2)"]),
]


@pytest.mark.parametrize("change, probes", CHANGES)
def test_no_change_reaches_a_later_evaluation(change, probes):
    runtime = QuickJSRuntime()
    fingerprint = kept_context(runtime).eval(FINGERPRINT)
    before = fingerprint()
    expected = [outcome(FRESH, lambda r, probe=probe: r.eval(probe)) for probe in probes]
    try:
        runtime.eval(change)
    except execjs.Error:
        pass
    assert [outcome(runtime, lambda r, probe=probe: r.eval(probe)) for probe in probes] == expected
    assert fingerprint() == before


def test_the_kept_context_is_made_anew_after_a_limit_hit(contexts_made):
    runtime = QuickJSRuntime()
    assert runtime.eval("Math.abs(-1)") == 1

    def hit_by_a_limit(text):
        raise quickjs.JSException("InternalError: interrupted\n    at <eval>")
    runtime._kept.runner = hit_by_a_limit
    with pytest.raises(JavaScriptLimitError, match="^InternalError: interrupted$"):
        runtime.eval("Math.abs(-2)")
    assert runtime.eval("Math.abs(-3)") == 3
    assert len(contexts_made) == 2


def test_the_kept_context_follows_changed_limits(monkeypatch):
    deep = "(" * 100 + "1" + ")" * 100
    assert side_effect_free(deep) and QUICKJS.eval(deep) == 1
    monkeypatch.setattr(javascript, "STACK_LIMIT", 32 * 1024)
    for runtime in (QUICKJS, FRESH):
        with pytest.raises(execjs.ProgramError, match="Maximum call stack size exceeded"):
            runtime.eval(deep)
    monkeypatch.undo()
    assert QUICKJS.eval(deep) == 1


@pytest.mark.parametrize("runtime, source", [
    (QuickJSRuntime(memory_limit=512 * 1024), "1 + 1"),
    (QUICKJS, "'" + "x" * 5000 + "'"),
    (QUICKJS.compile("var k = 2;"), "1 + 1"),
    (QuickJSRuntime(keep_context=False), "1 + 1"),
])
def test_some_texts_always_get_a_new_context(contexts_made, runtime, source):
    runtime.eval(source)
    runtime.eval(source)
    assert len(contexts_made) == 2


def test_each_thread_has_its_own_kept_context():
    runtime = QuickJSRuntime()
    seen, errors = {}, []

    def work(n):
        try:
            answers = [runtime.eval(f"{i} * {n} + Math.abs(-{n})") for i in range(200)]
            assert answers == [i * n + n for i in range(200)]
            seen[n] = runtime._kept.context
        except Exception as exc:  # reported below, with the thread's number
            errors.append((n, exc))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(1, 9)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert len({id(context) for context in seen.values()}) == 8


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
