"""Companion tools of the TORVEX module: the `torvex` command, stand-ins, demo and checks."""
