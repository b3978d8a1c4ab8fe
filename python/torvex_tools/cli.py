"""The `torvex` command.

Each subcommand lives in its own module, which provides
`add_arguments(parser)` and `main(args) -> int`. The modules are imported to
build the parser, so they keep heavy imports inside `main`. A module may give
its own help text after the options as HELP_EPILOG; otherwise the text here
is used.
"""
import argparse
import importlib
import sys

EXIT_STATUSES = {
    0: "success",
    1: "the pass failed on configuration or computation",
    2: "usage or settings",
    3: "SQL Server unreachable or login refused",
    4: "real-time service unreachable or timed out",
    5: "a pass ran over its time-out (--pass-timeout, or in service mode its default)",
    130: "interrupted",
}


def _statuses(*codes, **meanings):
    lines = ["exit status:"]
    for code in codes:
        lines.append(f"  {code:<4} {meanings.get(f's{code}', EXIT_STATUSES[code])}")
    return "\n".join(lines)


# (command words, module, help, description, what it writes and its exit statuses)
COMMANDS = [
    (("run",), "torvex_tools.launcher", "run a scoring pass, once or as a service (--every)",
     "Run one scoring pass as the TORVEX module's main program: construct an engine from the six\n"
     "configuration tables, read every point from the real-time service, score, evaluate the\n"
     "conditions, aggregate subsystems, systems and units, write the results back, and print\n"
     "the three lookups (unit 1; unit 1 system 1; unit 1 system 1 subsystem 1).\n"
     "With --every, the runner drives these steps itself on a fixed cadence (service mode).",
     "writes:\n"
     "  database  the result and time columns of conditionlist, scorelist and the three weight tables\n"
     "  stdout    the three lookup lines (not in service mode)\n"
     "  stderr    one diagnosis line for a failed pass; in service mode, a log line per pass\n"
     "  --log-file  the log lines, with the tracebacks of failures\n"
     "  --history   each pass's outcome, step times and scores, after its write-back\n\n"
     + _statuses(0, 1, 2, 3, 4, 5, 130, s0="success; in service mode, also a clean stop by SIGTERM or "
                 "SIGINT, and the\n       status of the last pass when --passes ends the run",
                 s2="usage or settings; also: another torvex run holds the plant's lock",
                 s3="SQL Server unreachable or login refused; also: the plant's lock was lost")),
    # demo, show, history and web set their own description and help text in add_arguments
    (("demo",), "torvex_tools.demo", "run real passes on a sample plant with both stand-ins", None, None),
    (("show",), "torvex_tools.show", "print the health tree from the result tables", None, None),
    (("history",), "torvex_tools.history_command", "print one output's scores over time from a history file",
     None, None),
    (("web",), "torvex_tools.web", "serve a read-only web view of the plant in a browser", None, None),
    (("check",), "torvex_tools.check", "check the six configuration tables and report every problem",
     "Read the six configuration tables and report every configuration problem at once.",
     "writes:\n"
     "  stdout    the findings; nothing is written to the database\n\n"
     + _statuses(0, 1, 2, 3, 4, 130, s0="no errors found (warnings allowed unless --strict)",
                 s1="errors found (or warnings, with --strict)",
                 s4="with --live: the real-time service unreachable or timed out")),
    (("standin", "sqlserver"), "torvex_tools.standins.sqlserver", "SQL Server stand-in over SQLite",
     "Serve one database from a SQLite file over the SQL Server protocol (TDS), so that the\n"
     "real pymssql driver, and with it the module, can use it. Serves until SIGINT or SIGTERM.",
     "writes:\n"
     "  files     the SQLite file, as clients' statements change it\n"
     "  stderr    one line per connection and statement (never the password)\n\n"
     + _statuses(0, 1, 2, s0="stopped by SIGINT or SIGTERM", s1="cannot serve (address in use, bad database file)",
                 s2="usage, no password, or no such database file")),
    (("standin", "realtime"), "torvex_tools.standins.realtime", "real-time web service stand-in",
     "Answer the real-time service's point-value request on port 9000 from a table of values.\n"
     "Serves until SIGINT or SIGTERM.",
     "writes:\n"
     "  stdout    one line when serving; with --verbose, one line per request on stderr\n\n"
     + _statuses(0, 1, 2, s0="stopped by SIGINT or SIGTERM", s1="cannot serve, or the values file is unusable")),
]

GROUPS = {
    "standin": ("stand-ins for SQL Server and the real-time service, for tests and offline trials",
                "Stand-ins for the two outside services, so that a configuration can be tried without them.\n"
                "Both listen on loopback by default."),
}


def _version():
    from importlib import metadata

    try:
        return metadata.version("torvex")
    except metadata.PackageNotFoundError:
        return "unknown (not installed)"


def _build_parser():
    parser = argparse.ArgumentParser(prog="torvex", description="Health scores of a plant's equipment: the TORVEX "
                                     "module's passes, stand-ins, demo and results.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    top = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    groups = {}
    for words, module_name, help_text, description, epilog in COMMANDS:
        module = importlib.import_module(module_name)
        sub = top
        for word in words[:-1]:
            if word not in groups:
                group_help, group_description = GROUPS[word]
                group = top.add_parser(word, help=group_help, description=group_description)
                groups[word] = group.add_subparsers(dest=f"{word}_command", required=True, metavar="KIND")
            sub = groups[word]
        p = sub.add_parser(words[-1], help=help_text, description=description,
                           epilog=getattr(module, "HELP_EPILOG", None) or epilog,
                           formatter_class=argparse.RawDescriptionHelpFormatter)
        p.set_defaults(_module=module_name)
        module.add_arguments(p)
    return parser


def main(argv=None):
    args = _build_parser().parse_args(argv)
    return importlib.import_module(args._module).main(args) or 0


if __name__ == "__main__":
    sys.exit(main())
