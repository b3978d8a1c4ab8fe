"""`torvex run`: one scoring pass, with the TORVEX module as the main program.

The module runs its built-in pass when its global `__name__` is "__main__".
An extension module cannot be run with `python -m`, so the launcher creates
the module from its spec, renames it, and executes it.
"""
import importlib.util
import os
import sys
import traceback

# Settings the module reads: the real-time host, the SQL Server port, and the
# database connection.
REQUIRED_SETTINGS = ("_EXA_IP", "_PORT", "_DB_HOST", "_DB_PWD")


def add_arguments(parser):
    parser.add_argument("--config-dir", default=".", metavar="DIR",
                        help="directory holding the deployment's config.py (default: the current directory)")
    parser.add_argument("--js", choices=("quickjs", "node"), default="quickjs",
                        help="JavaScript runtime for formulas and conditions (default: quickjs)")


def load_settings(config_dir, prog="torvex run"):
    """Imports the deployment's `config` from config_dir; returns it, or an error line starting with prog."""
    sys.path.insert(0, os.path.abspath(config_dir))
    sys.modules.pop("config", None)
    try:
        import config
    except ModuleNotFoundError as exc:
        if exc.name != "config":
            raise
        return None, f"{prog}: no settings module: config.py not found in {os.path.abspath(config_dir)}"
    except Exception as exc:  # a settings file that does not import is reported in one line
        return None, f"{prog}: the settings module config could not be loaded: {type(exc).__name__}: {exc}"
    missing = [name for name in REQUIRED_SETTINGS if not hasattr(config, name)]
    if missing:
        return None, f"{prog}: the settings module {config.__file__} lacks {', '.join(missing)}"
    if config._DB_PWD is None:
        return None, (f"{prog}: _DB_PWD is not set in {config.__file__} "
                      "(the sample settings read it from TORVEX_DB_PASSWORD)")
    return config, None


def run_main_program():
    """Executes the TORVEX module with __name__ == "__main__"; returns the module."""
    spec = importlib.util.find_spec("TORVEX")
    if spec is None:
        raise ModuleNotFoundError("No module named 'TORVEX'", name="TORVEX")
    module = importlib.util.module_from_spec(spec)
    module.__name__ = "__main__"
    sys.modules["TORVEX"] = module  # a later `import TORVEX` finds this instance
    try:
        spec.loader.exec_module(module)
    except BaseException:
        sys.modules.pop("TORVEX", None)
        raise
    return module


def main(args):
    _, error = load_settings(args.config_dir)
    if error:
        print(error, file=sys.stderr)
        return 2
    from torvex_tools import javascript
    javascript.install(args.js)
    try:
        run_main_program()
    except KeyboardInterrupt:
        return 130
    except Exception:
        traceback.print_exc()
        return 1
    sys.stdout.flush()
    return 0
