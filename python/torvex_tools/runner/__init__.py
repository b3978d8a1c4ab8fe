"""Scoring passes driven step by step from outside the TORVEX module.

The module looks its globals (`get_now_data`, `MSSQL`, ...) up at each use, so
a runner observes and changes the I/O of a pass by binding its own objects
there for the duration of a step (`seam.bound_globals`) and calling the
engine's methods itself, in the order of the module's main program
(`drive.drive_pass`). The submodules keep their heavy imports (rich,
prometheus_client) to themselves, so importing this package is cheap.
"""
from .drive import STEPS, PassTrace, drive_pass
from .seam import bound_globals

# The diagnosis is runner.diagnose.diagnose: not bound here, so that
# `runner.diagnose` stays the module.
__all__ = ["STEPS", "PassTrace", "bound_globals", "drive_pass"]
