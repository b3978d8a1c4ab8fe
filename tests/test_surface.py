"""The surface of the loaded module: globals, classes, function objects, import side effects, failed loads."""
import inspect
import json
import pydoc
import re
import subprocess
import sys
import textwrap

import pytest

GLOBALS = [  # (global, module bound to), in load order
    ("execjs", "execjs"), ("csv", "csv"), ("np", "numpy"), ("pd", "pandas"), ("time", "time"),
    ("json", "json"), ("jenkspy", "jenkspy"), ("requests", "requests"), ("pymssql", "pymssql"),
    ("config", "config"),
]
LOAD_ORDER = [name for name, _ in GLOBALS] + ["HealthyScoringSystem", "MSSQL", "get_now_data", "__test__"]

# (owner, attribute, __name__, parameters, one-argument form, documented), in definition order
FUNCTIONS = [
    ("HealthyScoringSystem", "__init__", "__init__", "self", True, False),
    ("HealthyScoringSystem", "indexMap", "indexMap", "self, csvFileName", False, False),
    ("HealthyScoringSystem", "getInputDate", "getInputDate", "self", True, False),
    ("HealthyScoringSystem", "Scoring", "Scoring", "self", True, False),
    ("HealthyScoringSystem", "Conditioning", "Conditioning", "self", True, False),
    ("HealthyScoringSystem", "weightedSumScoring", "weightedSumScoring", "self, level", False, False),
    ("HealthyScoringSystem", "getScore", "getScore",
     "self, unit=None, system=None, subsystem=None, type=None", False, False),
    ("HealthyScoringSystem", "outputScore", "outputScore", "self", True, False),
    ("MSSQL", "__init__", "__init__", "self, host, user, pwd, database", False, False),
    ("MSSQL", "_MSSQL__GetConnect", "__GetConnect", "self", True, True),
    ("MSSQL", "ExecQuery", "ExecQuery", "self, sql", False, True),
    ("MSSQL", "ExecNonQuery", "ExecNonQuery", "self, sql", False, True),
    (None, "get_now_data", "get_now_data", "items", True, False),
]
METHODS = [f for f in FUNCTIONS if f[0]]
CLASSES = ["HealthyScoringSystem", "MSSQL"]
# Entries that type() itself puts in every class dict.
TYPE_ENTRIES = {"__module__", "__dict__", "__weakref__", "__doc__"}


def function(torvex, owner, attr):
    return vars(getattr(torvex, owner))[attr] if owner else getattr(torvex, attr)


def fid(case):
    return f"{case[0] or 'TORVEX'}.{case[1]}"


class TestGlobals:
    def test_bound_in_load_order_test_last(self, torvex):
        names = list(vars(torvex))
        assert [n for n in names if n in LOAD_ORDER] == LOAD_ORDER
        assert names[-1] == "__test__"

    def test_no_other_public_names(self, torvex):
        assert [n for n in vars(torvex) if not n.startswith("__")] == LOAD_ORDER[:-1]
        assert not hasattr(torvex, "HSS")

    @pytest.mark.parametrize("name, module", GLOBALS)
    def test_package_globals(self, torvex, name, module):
        assert getattr(torvex, name) is sys.modules[module]

    def test_test_is_empty_dict(self, torvex):
        assert type(torvex.__test__) is dict and torvex.__test__ == {}


@pytest.mark.parametrize("name", CLASSES)
class TestClasses:
    def test_plain_class(self, torvex, name):
        cls = getattr(torvex, name)
        assert type(cls) is type
        assert cls.__bases__ == (object,)
        assert (cls.__module__, cls.__qualname__, cls.__name__) == ("TORVEX", name, name)
        assert "__doc__" not in vars(cls) or vars(cls)["__doc__"] is None
        assert cls.__doc__ is None

    def test_methods_in_definition_order_and_nothing_else(self, torvex, name):
        expected = [attr for owner, attr, *_ in METHODS if owner == name]
        assert [k for k in vars(getattr(torvex, name)) if k not in TYPE_ENTRIES] == expected


@pytest.mark.parametrize("case", FUNCTIONS, ids=fid)
class TestFunctions:
    def test_names(self, torvex, case):
        owner, attr, name = case[:3]
        f = function(torvex, owner, attr)
        qualname = f"{owner}.{name}" if owner else name
        assert (f.__name__, f.__qualname__, f.__module__) == (name, qualname, "TORVEX")

    def test_docstring_only_on_three_mssql_methods(self, torvex, case):
        doc = function(torvex, case[0], case[1]).__doc__
        if case[5]:
            assert isinstance(doc, str) and doc.strip()
            assert re.search(r"[\u4e00-\u9fff]", doc), "the docstrings are Chinese texts"
        else:
            assert doc is None

    def test_signature(self, torvex, case):
        params = inspect.signature(function(torvex, case[0], case[1])).parameters.values()
        assert ", ".join(str(p.replace(kind=p.POSITIONAL_OR_KEYWORD)) for p in params) == case[3]
        allowed = {inspect.Parameter.POSITIONAL_OR_KEYWORD}
        if case[4]:  # the one-argument form takes no keywords, so positional-only is also true to it
            allowed.add(inspect.Parameter.POSITIONAL_ONLY)
        assert {p.kind for p in params} <= allowed

    def test_help_shows_parameters(self, torvex, case):
        owner, attr, name, params, one_arg = case[:5]
        page = pydoc.render_doc(function(torvex, owner, attr), renderer=pydoc.plaintext)
        assert re.search(rf"\b{re.escape(name)}\({re.escape(params)}{'(, /)?' if one_arg else ''}\)", page), page


def test_getscore_defaults(torvex):
    assert torvex.HealthyScoringSystem.getScore.__defaults__ == (None, None, None, None)


@pytest.mark.parametrize("case", METHODS, ids=fid)
def test_methods_bind_to_instance(torvex, case):
    cls = getattr(torvex, case[0])
    f = vars(cls)[case[1]]
    instance = cls.__new__(cls)
    bound = getattr(instance, case[1])
    assert bound.__self__ is instance and bound.__func__ is f
    assert getattr(cls, case[1]) is f
    assert list(inspect.signature(bound).parameters) == list(inspect.signature(f).parameters)[1:]


# A subprocess starts with no TORVEX loaded; it gets its settings module first.
PRELUDE = """
import sys, types
config = types.ModuleType("config")
config._PORT, config._EXA_IP, config._DB_HOST, config._DB_PWD = 1433, "127.0.0.2", "127.0.0.1", "pw"
sys.modules["config"] = config
"""


def run_python(code, tmp_path, prelude=PRELUDE):
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)


def test_ordinary_import_is_silent_and_touches_nothing(tmp_path):
    result = run_python("""
        import socket, pymssql, requests
        touched = []
        pymssql.connect = lambda *a, **k: touched.append("pymssql.connect")
        requests.Session.request = lambda *a, **k: touched.append("requests")
        socket.socket.connect = lambda *a, **k: touched.append("socket.connect")
        import TORVEX
        sys.exit(3 if touched or hasattr(TORVEX, "HSS") else 0)
        """, tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


FAILED_LOAD = """
    import importlib, json as report, traceback
    for dep in ("execjs", "csv", "numpy", "pandas", "time", "json", "jenkspy", "requests", "pymssql"):
        if dep not in SPOIL:
            importlib.import_module(dep)
    for dep in SPOIL:
        sys.modules[dep] = None
    try:
        import TORVEX
    except BaseException as exc:
        entries = [(f.name, f.filename) for f in traceback.extract_tb(exc.__traceback__)]
        print(report.dumps([type(exc).__name__, isinstance(exc, ImportError) and exc.name, entries,
                            "TORVEX" in sys.modules]))
    else:
        print(report.dumps(None))
    """


@pytest.mark.parametrize("missing", ["pandas", "json", "jenkspy", "execjs", "pymssql"])
def test_load_fails_with_import_error_of_missing_package(tmp_path, missing):
    result = run_python(f"SPOIL = [{missing!r}]\n" + textwrap.dedent(FAILED_LOAD), tmp_path)
    assert result.returncode == 0, result.stderr
    kind, name, entries, loaded = json.loads(result.stdout)
    assert (kind, name, loaded) == ("ModuleNotFoundError", missing, False)
    assert entries[-1] == ["init TORVEX", "TORVEX.py"]
    assert [e for e in entries if e[1] == "TORVEX.py"] == [["init TORVEX", "TORVEX.py"]]


def test_load_fails_without_settings_module(tmp_path):
    result = run_python("import sys\nSPOIL = []\n" + textwrap.dedent(FAILED_LOAD), tmp_path, prelude="")
    kind, name, entries, loaded = json.loads(result.stdout)
    assert (kind, name, loaded) == ("ModuleNotFoundError", "config", False)
    assert entries[-1] == ["init TORVEX", "TORVEX.py"]


def test_load_fails_when_package_raises_while_initialising(tmp_path):
    (tmp_path / "jenkspy.py").write_text("raise ValueError('jenkspy cannot start')\n")
    result = run_python("""
        import traceback
        try:
            import TORVEX
        except ValueError as exc:
            assert str(exc) == "jenkspy cannot start"
            assert "TORVEX" not in sys.modules
            for f in traceback.extract_tb(exc.__traceback__):
                print(f.name, f.filename.rsplit("/", 1)[-1])
        """, tmp_path)
    assert result.returncode == 0, result.stderr
    # The load's own entry, then the failing package's module frame.
    assert result.stdout.splitlines()[-2:] == ["init TORVEX TORVEX.py", "<module> jenkspy.py"]


def test_failed_load_entry_in_formatted_traceback(tmp_path):
    result = run_python("sys.modules['pandas'] = None\nimport TORVEX\n", tmp_path)
    assert result.returncode == 1
    assert re.search(r'File "TORVEX\.py", line \d+, in init TORVEX\n', result.stderr), result.stderr
    assert result.stderr.rstrip().splitlines()[-1].startswith("ModuleNotFoundError: import of pandas halted")
    assert result.stdout == ""

