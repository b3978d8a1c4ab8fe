"""`torvex check`: every problem of a plant's configuration tables, before a pass runs into it.

The six tables are read through the module's own `MSSQL` with the
deployment's settings, as the engine's construction reads them; nothing is
scored and nothing is written. Each finding is an error (the pass will fail
or write wrong results) or a warning (the pass runs, but probably not as
meant). With --live, the real-time service is also asked for every point
once, with the pass's own request.

Exit status: 0 without errors (warnings allowed unless --strict), 1 with
errors, 2 for usage or settings (a bad _DB_TIMEOUT too), 3 when SQL Server
cannot be reached or refuses the login, 4 when the real-time service cannot
be reached (--live). The login and each SELECT are bounded by _DB_TIMEOUT
seconds, as in the pooled pass: a table whose SELECT is blocked that long is
reported as unreadable.
"""
import sys

from torvex_tools.settings import add_config_dir

from .findings import ERROR, SETTINGS_TABLE, WARNING, Finding, Report

PROG = "torvex check"
__all__ = ["ERROR", "WARNING", "Finding", "Report", "add_arguments", "check_plant", "main"]


def add_arguments(parser):
    add_config_dir(parser)
    parser.add_argument("--json", action="store_true", help="print the findings as a JSON list")
    parser.add_argument("--strict", action="store_true", help="fail (status 1) on warnings too")
    parser.add_argument("--live", action="store_true",
                        help="also ask the real-time service for every point once")


def _module():
    import TORVEX
    return TORVEX


def check_tables(tables, report=None):
    """The findings of the static checks on `tables` (table -> rows, None when unreadable), into a Report."""
    from .rules import Checker

    report = report if report is not None else Report()
    read = [rows for rows in tables.values() if rows is not None]
    report.tables_read = len(read)
    report.rows_read = sum(len(rows) for rows in read)
    report.findings.extend(Checker(tables).run())
    return report


def check_live(config, report, tables):
    """Adds what the real-time service says about every point to `report`; raises when it cannot be reached."""
    from torvex_tools.settings import of

    from .live import ask_every_point

    findings, points, seconds = ask_every_point(_module(), of(config), tables.get("pointconfigs"))
    report.findings.extend(findings)
    report.live_points, report.live_seconds = points, seconds
    return report


def check_plant(config, *, live=False):
    """Reads the six tables with the settings module `config` and checks them; returns the Report.

    A failure to connect to SQL Server (or, with `live`, to reach the
    real-time service) is raised as the driver's or HTTP client's own
    exception, with an attribute torvex_context naming the step "check"; a
    _DB_TIMEOUT it cannot use as PooledSettingError, before anything connects.
    """
    report, tables = _read_and_check(config)
    if live:
        check_live(config, report, tables)
    return report


def _read_and_check(config):
    from torvex_tools.settings import of

    from .read import read_tables

    tables, unreadable = read_tables(_module(), of(config))
    return check_tables(tables, Report(findings=list(unreadable))), tables


def _exit_status(report, strict):
    return 1 if report.errors or (strict and report.warnings) else 0


def settings_findings(settings):
    """The problems of the settings as findings of the table "config", first in the report."""
    found = [Finding(ERROR, SETTINGS_TABLE, None, None, error.name, error.value, str(error))
             for error in settings.errors]
    for warning in settings.warnings:
        problem, _, hint = warning.partition("; ")
        found.append(Finding(WARNING, SETTINGS_TABLE, None, None, None, None, problem, hint or None))
    return found


_DATABASE_SETTINGS = ("_DB_HOST", "_PORT", "_DB_USER", "_DB_PWD", "_DB_NAME", "_DB_TIMEOUT")


def main(args):
    from torvex_tools import settings as settings_module

    try:
        settings = settings_module.load(args.config_dir)
    except settings_module.LoadError as exc:
        print(f"{PROG}: {exc}", file=sys.stderr)
        return 2
    if settings.raw("_DB_NAME") == "":
        print(f"{PROG}: _DB_NAME is empty in {settings.path}: no database to read", file=sys.stderr)
        return 2
    try:
        return _run(args, settings)
    except KeyboardInterrupt:
        return 130


def _run(args, settings):
    import requests

    from torvex_tools.runner.diagnose import diagnose

    from .report import print_report

    found = settings_findings(settings)
    unusable = {error.name for error in settings.errors}
    if unusable & set(_DATABASE_SETTINGS):  # the tables cannot be read with these settings
        report, tables = check_tables({}, Report(findings=found)), {}
    else:
        try:
            report, tables = _read_and_check(settings)
        except Exception as exc:  # one diagnosis line, as `torvex run` and `torvex show` give it
            status, line = diagnose(exc, settings)
            print(f"{PROG}: {line}", file=sys.stderr)
            return status
        report.findings[:0] = found

    unreachable = None
    report.live_unusable = args.live and bool(unusable & {"_EXA_IP", "_EXA_TIMEOUT"})
    if args.live and not report.live_unusable:
        try:
            check_live(settings, report, tables)
        except requests.RequestException as exc:
            status, line = diagnose(exc, settings)
            unreachable = f"{PROG}: {line}"

    if args.json:
        print(report.to_json())
    else:
        print_report(report, sys.stdout)
    if unreachable:
        print(unreachable, file=sys.stderr)
        return 4
    if unusable:
        return 2
    return _exit_status(report, args.strict)
