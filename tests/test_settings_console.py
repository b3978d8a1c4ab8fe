"""The settings object (parsing, defaults, provenance, near-miss names) and the console's safe text."""
import sys
import types

import pytest
from torvex_tools import console
from torvex_tools import settings as settings_module
from torvex_tools.settings import Settings, SettingsError

GOOD = {"_EXA_IP": "historian.plant", "_PORT": 1433, "_DB_HOST": "db.plant", "_DB_PWD": "s3cret-pw"}


def config_of(**values):
    module = types.ModuleType("config")
    module.__file__ = "/plant/config.py"
    for name, value in {**GOOD, **values}.items():
        if value is not ...:
            setattr(module, name, value)
    return module


def test_defaults_values_and_where_they_came_from():
    read = Settings(config_of(_DB_TIMEOUT=2.5, _EXA_WORKERS=16))
    assert (read.db_host, read.db_port, read.db_user, read.db_name, read.exa_host) == (
        "db.plant", 1433, "sa", "TORVEX", "historian.plant")
    assert (read.exa_timeout, read.exa_workers, read.exa_batch, read.db_batch) == (30, 16, 1, 200)
    assert read.db_timeout == 3  # whole seconds for the driver, rounded up
    assert read.entries["_EXA_WORKERS"].source == "/plant/config.py"
    assert read.entries["_DB_BATCH"].source == "default" and read.entries["_DB_BATCH"].default == 200
    assert read.errors == [] and read.warnings == ()
    assert "s3cret-pw" not in repr(read) and read.redact("pw s3cret-pw") == "pw ***"


@pytest.mark.parametrize("changes, message", [
    ({"_EXA_TIMOUT": 5}, "_EXA_TIMOUT: not a setting; did you mean _EXA_TIMEOUT?"),
    ({"_EXA_WORKER": 16}, "_EXA_WORKER: not a setting; did you mean _EXA_WORKERS?"),
    ({"_DB_TIMEOUTS": 3}, "_DB_TIMEOUTS: not a setting; did you mean _DB_TIMEOUT?"),
])
def test_a_mistyped_name_is_warned_about(changes, message):
    read = Settings(config_of(**changes))
    assert read.warnings == (message,) and read.errors == []


def test_names_that_are_no_near_miss_pass_in_silence():
    read = Settings(config_of(os=object(), _SITE_NOTE="x", helper=lambda: None, __doc__="d", PLANT_TAG=1))
    assert read.warnings == ()


@pytest.mark.parametrize("name, value, message", [
    ("_EXA_IP", "http://127.0.0.77:9000", "the setting _EXA_IP must be a host name or address, without scheme, "
                                          "port or path (an IPv6 address in brackets): 'http://127.0.0.77:9000'"),
    ("_EXA_IP", "127.0.0.77:9000", None),
    ("_EXA_IP", "historian/exa", None),
    ("_EXA_IP", "::1", None),
    ("_EXA_IP", "", None),
    ("_PORT", 0, "the setting _PORT must be a port number from 1 to 65535: 0"),
    ("_PORT", 65536, None),
    ("_PORT", True, None),
    ("_DB_TIMEOUT", -1, "the setting _DB_TIMEOUT must be a positive number of seconds: -1"),
    ("_EXA_TIMEOUT", 0, "the setting _EXA_TIMEOUT must be a positive number of seconds: 0"),
    ("_EXA_TIMEOUT", float("nan"), None),
    ("_EXA_WORKERS", 257, "the setting _EXA_WORKERS must be a whole number from 1 to 256: 257"),
    ("_DB_BATCH", 0, "the setting _DB_BATCH must be a whole number of at least 1: 0"),
    ("_DB_PWD", None, "the setting _DB_PWD is not set (the sample settings read it from TORVEX_DB_PASSWORD)"),
    ("_DB_HOST", ..., "the setting _DB_HOST is missing from /plant/config.py"),
])
def test_an_unusable_value_is_an_error_named_by_its_setting(name, value, message):
    read = Settings(config_of(**{name: value}))
    (error,) = read.errors
    assert isinstance(error, SettingsError) and error.name == name
    if message is not None:
        assert str(error) == message
    with pytest.raises(SettingsError):
        read.value(name)


@pytest.mark.parametrize("host", ["127.0.0.77", "historian", "exa-01.plant.example", "[::1]", "[fe80::1]", 2130706433])
def test_bare_hosts_are_taken(host):
    assert Settings(config_of(_EXA_IP=host)).errors == []


def test_port_as_digits_is_taken_and_passed_on_unchanged():
    read = Settings(config_of(_PORT="1433"))
    assert read.errors == [] and read.db_port == "1433"


def test_load_reports_a_missing_file_and_missing_settings(tmp_path, monkeypatch):
    # load() imports `config` anew from the directory: the suite's own settings module comes back afterwards.
    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.setitem(sys.modules, "config", sys.modules["config"])
    with pytest.raises(settings_module.LoadError, match="config.py not found in"):
        settings_module.load(tmp_path)
    (tmp_path / "config.py").write_text("_EXA_IP = 'h'\n_PORT = 1\n")
    with pytest.raises(settings_module.LoadError, match="lacks _DB_HOST, _DB_PWD"):
        settings_module.load(tmp_path)


# --- the console -----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("value, shown", [
    ("plain name", "plain name"),
    ("\x1b]0;owned\x07title", "\\x1b]0;owned\\x07title"),
    ("\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"),
    ("two\nlines\r\n", "two\\nlines\\r\\n"),
    ("\x9b31m C1 CSI", "\\x9b31m C1 CSI"),
    ("right\u202eto left", "right\\u202eto left"),
    ("tab\there", "tab\\there"),
    (None, "None"),
    (1.5, "1.5"),
    (b"\x1b[2J", "\\x1b[2J"),
])
def test_control_characters_are_shown_escaped(value, shown):
    assert console.safe(value) == shown


def test_a_long_value_is_cut_with_a_mark_of_what_was_left_out():
    assert console.safe("x" * 1_000_000, 10) == "xxxxxxxxxx...(+999990 chars)"
    cut = console.safe("\x1b" * 100, 10)
    assert cut == "\\x1b\\x1b...(+98 chars)" and "\x1b" not in cut
    assert console.cells(console.safe("名" * 100, 10)) <= 10 + len("...(+95 chars)")
    assert console.quoted(None) == "NULL" and console.quoted("a\x1b") == "'a\\x1b'"


def test_a_line_never_holds_a_line_break_or_grows_past_its_width():
    text = console.line("diagnosis: " + "\n\x1b" * 10_000)
    assert "\n" not in text and "\x1b" not in text and len(text) < console.LINE_WIDTH + 30
