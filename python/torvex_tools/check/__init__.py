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

from .findings import ERROR, WARNING, Finding, Report

PROG = "torvex check"
__all__ = ["ERROR", "WARNING", "Finding", "Report", "add_arguments", "check_plant", "main"]


def add_arguments(parser):
    parser.add_argument("--config-dir", default=".", metavar="DIR",
                        help="directory holding the deployment's config.py (default: the current directory)")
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
    from .live import ask_every_point

    findings, points, seconds = ask_every_point(_module(), config, tables.get("pointconfigs"))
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
    from .read import read_tables

    tables, unreadable = read_tables(_module(), config)
    return check_tables(tables, Report(findings=list(unreadable))), tables


def _exit_status(report, strict):
    return 1 if report.errors or (strict and report.warnings) else 0


def main(args):
    from torvex_tools.launcher import load_settings

    config, error = load_settings(args.config_dir, prog=PROG)
    if error:
        print(error, file=sys.stderr)
        return 2
    if not getattr(config, "_DB_NAME", "TORVEX"):
        print(f"{PROG}: _DB_NAME is empty in {config.__file__}: no database to read", file=sys.stderr)
        return 2
    try:
        return _run(args, config)
    except KeyboardInterrupt:
        return 130


def _run(args, config):
    import requests

    from torvex_tools.runner.diagnose import DATABASE, USAGE

    from .read import one_line, read_failure
    from .report import print_report

    try:
        report, tables = _read_and_check(config)
    except Exception as exc:  # reported in one line, the driver's message included
        status, line = read_failure(exc, config)
        if status == DATABASE:
            line = (f"cannot connect to SQL Server at {config._DB_HOST}:{config._PORT}: "
                    f"{type(exc).__name__}: {one_line(exc, config)}")
        elif status != USAGE:
            line = f"cannot read the configuration tables: {type(exc).__name__}: {line}"
        print(f"{PROG}: {line}", file=sys.stderr)
        return status

    unreachable = None
    if args.live:
        try:
            check_live(config, report, tables)
        except requests.RequestException as exc:
            unreachable = (f"{PROG}: cannot reach the real-time service at {config._EXA_IP}:9000: "
                           f"{type(exc).__name__}: {one_line(exc, config)}")

    if args.json:
        print(report.to_json())
    else:
        print_report(report, sys.stdout)
    if unreachable:
        print(unreachable, file=sys.stderr)
        return 4
    return _exit_status(report, args.strict)
