"""The deployment's settings, read once from its `config` module into one typed object.

Every command takes a `Settings`; none reads `config` attributes itself.
Each known setting is parsed and checked here, with its default and where
its value came from (the settings file, or the default). A setting that
cannot be used is kept as a `SettingsError`: reading that field raises it,
and `errors` lists every one, so that a command can refuse to start (run,
show) or report them all (check). Upper-case names close to a known one are
warned about, since a mistyped setting would otherwise run with its default.

The TORVEX module itself keeps reading `config` at each use; this object is
only what the tools make of it.
"""
import dataclasses
import difflib
import ipaddress
import math
import os
import re
import sys

REALTIME_PORT = 9000          # fixed by the real-time service's request URL
MAX_WORKERS = 256             # each worker of the pooled acquisition is a thread
REQUIRED = ("_EXA_IP", "_PORT", "_DB_HOST", "_DB_PWD")
DEFAULT_SOURCE = "default"


class SettingsError(ValueError):
    """A setting that is missing or holds a value the tools cannot use."""

    def __init__(self, name, value, source, message):
        super().__init__(message)
        self.name, self.value, self.source = name, value, source


class LoadError(Exception):
    """The settings module cannot be found or imported, or lacks a required setting."""


# --- parsing one value ---------------------------------------------------------------------------------------

def _whole(low, high=None):
    def parse(name, value):
        if isinstance(value, bool) or not isinstance(value, int) or value < low or (high is not None and value > high):
            bound = f"from {low} to {high}" if high is not None else f"of at least {low}"
            return f"the setting {name} must be a whole number {bound}: {value!r}"
        return None
    return parse


def _seconds(name, value):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not (math.isfinite(value) and value > 0):
        return f"the setting {name} must be a positive number of seconds: {value!r}"
    return None


def _port(name, value):
    """The SQL Server port, passed to the driver unchanged: a whole number or its digits, 1 to 65535."""
    number = int(value) if isinstance(value, str) and value.isascii() and value.isdigit() else value
    if isinstance(number, bool) or not isinstance(number, int) or not 1 <= number <= 65535:
        return f"the setting {name} must be a port number from 1 to 65535: {value!r}"
    return None


def _text(name, value):
    if not isinstance(value, str):
        return f"the setting {name} must be a text: {value!r}"
    return None


def _password(name, value):
    if value is None:
        return f"the setting {name} is not set (the sample settings read it from TORVEX_DB_PASSWORD)"
    return _text(name, value)


_HOST_NAME = re.compile(r"(?=.{1,253}\.?$)[A-Za-z0-9_](?:[A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?"
                        r"(?:\.[A-Za-z0-9_](?:[A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?)*\.?")


def is_host(text):
    """Whether `text` is a bare host: a host name, an IPv4 address, or an IPv6 address in brackets."""
    if text.startswith("[") and text.endswith("]"):
        try:
            return ipaddress.ip_address(text[1:-1]).version == 6
        except ValueError:
            return False
    return bool(_HOST_NAME.fullmatch(text))


def _host(name, value):
    """The real-time host goes into the request URL as its text: a bare host, no scheme, port or path."""
    text = value if isinstance(value, str) else str(value)
    if isinstance(value, bool) or not isinstance(value, (str, int)) or not is_host(text):
        return (f"the setting {name} must be a host name or address, without scheme, port or path "
                f"(an IPv6 address in brackets): {value!r}")
    return None


@dataclasses.dataclass(frozen=True)
class _Known:
    name: str
    field: str
    default: object
    parse: object
    meaning: str


# Every setting the tools read, in the order they are shown.
KNOWN = (
    _Known("_DB_HOST", "db_host", None, _text, "SQL Server host"),
    _Known("_PORT", "db_port", None, _port, "SQL Server port"),
    _Known("_DB_USER", "db_user", "sa", _text, "SQL Server login"),
    _Known("_DB_PWD", "password", None, _password, "SQL Server password"),
    _Known("_DB_NAME", "db_name", "TORVEX", _text, "database"),
    _Known("_EXA_IP", "exa_host", None, _host, "real-time service host (port 9000)"),
    _Known("_EXA_TIMEOUT", "exa_timeout", 30, _seconds, "seconds a real-time request may take"),
    _Known("_EXA_WORKERS", "exa_workers", 8, _whole(1, MAX_WORKERS), "pooled pass: requests in flight"),
    _Known("_EXA_BATCH", "exa_batch", 1, _whole(1), "pooled pass: points per request"),
    _Known("_DB_BATCH", "db_batch", 200, _whole(1), "pooled pass: statements per round trip"),
    _Known("_DB_TIMEOUT", "db_timeout_setting", 30, _seconds,
           "seconds a login or a round trip of show, check and the pooled pass may take"),
)
_BY_NAME = {known.name: known for known in KNOWN}
_BY_FIELD = {known.field: known for known in KNOWN}


@dataclasses.dataclass(frozen=True)
class Setting:
    """One setting as read: its value (the default when absent), the default, and where the value came from."""
    name: str
    value: object
    default: object
    source: str
    error: object = None      # a SettingsError when the value cannot be used

    def __repr__(self):  # the password's value never shows
        shown = "***" if self.name == "_DB_PWD" and self.value is not None else repr(self.value)
        return f"Setting({self.name}={shown}, source={self.source!r})"


def _is_setting_like(name):
    """An upper-case name as settings are written (`_EXA_IP`), not a module, function or dunder."""
    return not name.startswith("__") and any(c.isalpha() for c in name) and name == name.upper()


class Settings:
    """The typed settings of one deployment; see the module's description.

    `config` is the settings module itself (the TORVEX module reads it on its
    own); `path` the file it came from.
    """

    def __init__(self, config, path=None):
        self.config = config
        self.path = path or getattr(config, "__file__", None) or getattr(config, "__name__", "config")
        entries = {}
        for known in KNOWN:
            present = hasattr(config, known.name)
            value = getattr(config, known.name) if present else known.default
            source = self.path if present else DEFAULT_SOURCE
            if not present and known.name in REQUIRED:
                message = f"the setting {known.name} is missing from {self.path}"
            else:
                message = known.parse(known.name, value)
            error = SettingsError(known.name, value, source, message) if message else None
            entries[known.name] = Setting(known.name, value, known.default, source, error)
        self.entries = entries
        self.warnings = tuple(self._unknown_names())

    def _unknown_names(self):
        defined = getattr(self.config, "__dict__", {})
        for name in [name for name in defined if _is_setting_like(name) and name not in _BY_NAME]:
            close = difflib.get_close_matches(name, list(_BY_NAME), n=1, cutoff=0.8)
            if close:
                yield f"{name}: not a setting; did you mean {close[0]}?"

    def __getattr__(self, field):
        known = _BY_FIELD.get(field)
        if known is None:
            raise AttributeError(field)
        return self.value(known.name)

    def value(self, name):
        """The value of the setting `name`; its SettingsError when it cannot be used."""
        entry = self.entries[name]
        if entry.error is not None:
            raise entry.error
        return entry.value

    @property
    def errors(self):
        return [entry.error for entry in self.entries.values() if entry.error is not None]

    def require(self, *names):
        """Raise the first error among the settings `names` (all settings when none are named)."""
        for name in names or self.entries:
            self.value(name)
        return self

    @property
    def db_timeout(self):
        """_DB_TIMEOUT in whole seconds, as the driver counts them: a fraction is rounded up, never to 0."""
        return math.ceil(self.value("_DB_TIMEOUT"))

    @property
    def exa_port(self):
        return REALTIME_PORT

    # what commands print about the plant

    def database_where(self):
        """"SQL Server at HOST:PORT", from the raw values (a diagnosis must not fail on a bad setting)."""
        return f"SQL Server at {self.entries['_DB_HOST'].value}:{self.entries['_PORT'].value}"

    def realtime_where(self):
        return f"{self.entries['_EXA_IP'].value}:{REALTIME_PORT}"

    def raw(self, name):
        """The value as read, usable or not (for messages)."""
        return self.entries[name].value

    def connection(self):
        """The keyword arguments of the module's MSSQL."""
        return {"host": self.db_host, "user": self.db_user, "pwd": self.password, "database": self.db_name}

    def secrets(self):
        """The texts that must never be shown: the password, when it is long enough to be told apart."""
        secret = self.entries["_DB_PWD"].value
        return (secret,) if isinstance(secret, str) and len(secret) >= 4 else ()

    def redact(self, text):
        """`text` with every secret replaced by ***."""
        for secret in self.secrets():
            text = text.replace(secret, "***")
        return text

    def __repr__(self):
        return f"Settings({self.path!r}, {list(self.entries.values())!r})"


def of(config_or_settings):
    """A Settings for a settings module, or the Settings given."""
    if isinstance(config_or_settings, Settings):
        return config_or_settings
    return Settings(config_or_settings)


def add_config_dir(parser):
    """The --config-dir option every command that reads the settings takes."""
    parser.add_argument("--config-dir", default=".", metavar="DIR",
                        help="directory holding the deployment's config.py (default: the current directory)")


def load(config_dir):
    """Imports the deployment's `config` from `config_dir` (first on sys.path) and reads it; raises LoadError.

    A missing required setting is a LoadError too; any other unusable value is
    left in the object's `errors` for the command to report.
    """
    directory = os.path.abspath(config_dir)
    sys.path.insert(0, directory)
    sys.modules.pop("config", None)
    try:
        import config
    except ModuleNotFoundError as exc:
        if exc.name != "config":
            raise LoadError(f"the settings module config could not be loaded: {type(exc).__name__}: {exc}") from None
        raise LoadError(f"no settings module: config.py not found in {directory}") from None
    except Exception as exc:  # a settings file that does not import is reported in one line
        raise LoadError(f"the settings module config could not be loaded: {type(exc).__name__}: {exc}") from None
    missing = [name for name in REQUIRED if not hasattr(config, name)]
    if missing:
        raise LoadError(f"the settings module {config.__file__} lacks {', '.join(missing)}")
    return Settings(config)


def load_for(prog, config_dir, err=None, *, warnings=True):
    """(Settings, None), or (None, exit status 2) after printing why on `err` (stderr by default).

    The warnings about mistyped names are printed first (unless `warnings` is
    false: the caller says them itself), then every unusable setting, one line
    each; a command that reports settings itself (check) uses load().
    """
    err = err or sys.stderr
    try:
        settings = load(config_dir)
    except LoadError as exc:
        print(f"{prog}: {exc}", file=err)
        return None, 2
    if warnings or settings.errors:
        warn(prog, settings, err)
    if settings.errors:
        for error in settings.errors:
            print(f"{prog}: {error}", file=err)
        return None, 2
    return settings, None


def warn(prog, settings, err=None):
    for warning in settings.warnings:
        print(f"{prog}: warning: {warning}", file=err or sys.stderr)


__all__ = ["KNOWN", "REALTIME_PORT", "REQUIRED", "LoadError", "Setting", "Settings", "SettingsError", "is_host",
           "load", "load_for", "of", "warn"]
