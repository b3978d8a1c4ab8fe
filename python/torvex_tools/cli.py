"""The `torvex` command.

Each subcommand lives in its own module, which provides
`add_arguments(parser)` and `main(args) -> int`. The modules are imported to
build the parser, so they keep heavy imports inside `main`.
"""
import argparse
import importlib
import sys

# (command words, module, help)
COMMANDS = [
    (("run",), "torvex_tools.launcher", "run one scoring pass as the module's main program"),
    (("demo",), "torvex_tools.demo", "run a real pass on a sample plant with both stand-ins"),
    (("show",), "torvex_tools.show", "print the health tree from the result tables"),
    (("check",), "torvex_tools.check", "check a plant's configuration tables before a pass"),
    (("standin", "sqlserver"), "torvex_tools.standins.sqlserver", "SQL Server stand-in over SQLite"),
    (("standin", "realtime"), "torvex_tools.standins.realtime", "real-time web service stand-in"),
]


def _build_parser():
    parser = argparse.ArgumentParser(prog="torvex")
    top = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    groups = {}
    for words, module, help_text in COMMANDS:
        sub = top
        for word in words[:-1]:
            if word not in groups:
                group = top.add_parser(word, help=f"{word} commands")
                groups[word] = group.add_subparsers(dest=f"{word}_command", required=True, metavar="KIND")
            sub = groups[word]
        p = sub.add_parser(words[-1], help=help_text)
        p.set_defaults(_module=module)
        importlib.import_module(module).add_arguments(p)
    return parser


def main(argv=None):
    args = _build_parser().parse_args(argv)
    return importlib.import_module(args._module).main(args) or 0


if __name__ == "__main__":
    sys.exit(main())
