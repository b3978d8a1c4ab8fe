"""The installed TORVEX-stubs package against the loaded module, and mypy reading the module through it.

The stub is parsed, not imported: its public names, classes, methods, parameters (names, order, defaults,
whether they may be given by keyword) and instance attributes are compared with the module's own.
"""
import ast
import importlib.util
import inspect
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TABLES = ["conditionlist", "pointconfigs", "scorelist", "subsystemweightlist", "systemweightlist", "unitweightlist"]
# Entries that type() itself puts in every class dict.
TYPE_ENTRIES = {"__module__", "__dict__", "__weakref__", "__doc__", "__qualname__"}


def stub_file():
    """TORVEX-stubs/__init__.pyi beside the installed module, as PEP 561 places it."""
    origin = Path(importlib.util.find_spec("TORVEX").origin)
    return origin.parent / "TORVEX-stubs" / "__init__.pyi"


@pytest.fixture(scope="module")
def stub():
    path = stub_file()
    assert path.is_file(), f"TORVEX-stubs is not installed beside the module ({path})"
    return ast.parse(path.read_text(encoding="utf-8"))


def public(names):
    return [name for name in names if not name.startswith("_")]


def declared(body):
    """name -> node for the classes, functions and annotated names declared in a stub body."""
    found = {}
    for node in body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            found[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            found[node.target.id] = node
    return found


def mangled(cls_name, name):
    return f"_{cls_name}{name}" if name.startswith("__") and not name.endswith("__") else name


def stub_parameters(func):
    """[(name, default or inspect.Parameter.empty, positional only)] of a stub function, in order."""
    args = func.args
    positional = args.posonlyargs + args.args
    defaults = [inspect.Parameter.empty] * (len(positional) - len(args.defaults)) + [
        ast.literal_eval(d) for d in args.defaults]
    assert not (args.vararg or args.kwarg or args.kwonlyargs), f"{func.name}: the module has no such parameters"
    return [(a.arg, default, a in args.posonlyargs) for a, default in zip(positional, defaults)]


def takes_keywords(function, owner):
    """Whether the module's binder accepts keywords for `function` (the one-argument form does not).

    The binder refuses an unknown keyword before the function's body runs, so nothing is called.
    """
    with pytest.raises(TypeError) as refused:
        function(*([None] if owner else []), no_such_parameter=1)
    return "takes no keyword arguments" not in str(refused.value)


def functions(stub, torvex):
    """(owner class name or None, stub function node, module function object) for every function of the stub."""
    top = declared(stub.body)
    for name, node in top.items():
        if isinstance(node, ast.FunctionDef):
            yield None, node, getattr(torvex, name)
        elif isinstance(node, ast.ClassDef):
            for method in declared(node.body).values():
                if isinstance(method, ast.FunctionDef):
                    yield name, method, vars(getattr(torvex, name))[mangled(name, method.name)]


def test_every_public_name_of_the_module_and_no_other(stub, torvex):
    module_names = public(vars(torvex))
    assert public(declared(stub.body)) == module_names
    (all_node,) = [n for n in stub.body if isinstance(n, ast.Assign) and n.targets[0].id == "__all__"]
    assert ast.literal_eval(all_node.value) == module_names  # what `from TORVEX import *` gives


def test_the_classes_have_the_module_s_methods_in_order(stub, torvex):
    for name, node in declared(stub.body).items():
        if isinstance(node, ast.ClassDef):
            methods = [mangled(name, n.name) for n in node.body if isinstance(n, ast.FunctionDef)]
            assert methods == [k for k in vars(getattr(torvex, name)) if k not in TYPE_ENTRIES], name


def test_every_signature_has_the_module_s_parameters_defaults_and_keyword_form(stub, torvex):
    checked = []
    for owner, node, function in functions(stub, torvex):
        where = f"{owner}.{node.name}" if owner else node.name
        actual = inspect.signature(function).parameters.values()
        expected = [(p.name, p.default) for p in actual]
        assert [(name, default) for name, default, _ in stub_parameters(node)] == expected, where
        assert node.returns is not None, f"{where} has no return type"
        # Positional-only in the stub exactly where the module takes no keyword (self aside).
        positional_only = [only for name, _, only in stub_parameters(node) if name != "self"]
        if positional_only:
            assert all(positional_only) != takes_keywords(function, owner), where
        checked.append(where)
    assert len(checked) == sum(1 for _ in functions(stub, torvex)) >= 13


def test_the_instance_attributes_are_the_ones_an_engine_and_a_gateway_have(stub, torvex, fake_pymssql):
    sql = [f"SELECT * FROM [TORVEX].[dbo].[{table}]" for table in TABLES]
    torvex.pymssql = fake_pymssql({statement: (("id",), []) for statement in sql})
    engine = torvex.HealthyScoringSystem()
    gateway = torvex.MSSQL("host", "sa", "pw", "TORVEX")
    gateway.ExecQuery(sql[0])  # an operation leaves its connection in `conn`
    classes = declared(stub.body)
    for instance in (engine, gateway):
        members = declared(classes[type(instance).__name__].body)
        annotated = [name for name, node in members.items() if isinstance(node, ast.AnnAssign)]
        assert annotated == list(vars(instance)), type(instance).__name__


GOOD = """
from typing import Any, assert_type

import TORVEX

def one_pass() -> Any:
    engine = TORVEX.HealthyScoringSystem()
    engine.getInputDate()
    engine.Scoring()
    engine.Conditioning()
    engine.weightedSumScoring("subsystem")
    engine.weightedSumScoring(level="system")
    engine.weightedSumScoring("unit")
    engine.outputScore()
    assert_type(engine.inputData, dict[str, float])
    assert_type(engine.time, float)
    assert_type(engine.indexMap("map.csv"), dict[str, dict[str, str]])
    assert_type(TORVEX.MSSQL("h", "sa", "pw", "TORVEX").ExecQuery("SELECT 1"), list[dict[str, Any]])
    assert_type(TORVEX.get_now_data("QX_D2_20DAS05A:LAV10CE101.PNT"), float)
    return engine.getScore(unit="1", type="1")
"""

BAD = """
import TORVEX

engine = TORVEX.HealthyScoringSystem()
engine.weightedSumScoring("plant")
TORVEX.get_now_data(items="A.PNT")
TORVEX.MSSQL("h", "sa", "pw")
engine.getScore(level="1")
"""


def mypy(tmp_path, source):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed (it is in the test extras: pip install '.[test]')")
    path = tmp_path / "example.py"
    path.write_text(textwrap.dedent(source))
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--hide-error-context",
                           "--cache-dir", str(tmp_path / "cache"), str(path)],
                          cwd=tmp_path, capture_output=True, text=True, timeout=300)


def test_mypy_sees_the_module_s_api(tmp_path):
    good = mypy(tmp_path, GOOD)
    assert (good.returncode, good.stdout, good.stderr) == (0, "", "")
    bad = mypy(tmp_path, BAD)
    lines = [line for line in bad.stdout.splitlines() if ": error: " in line]
    assert bad.returncode == 1 and [line.split(":")[1] for line in lines] == ["5", "6", "7", "8"], bad.stdout
