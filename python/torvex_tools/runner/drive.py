"""One scoring pass on a fresh engine, step by step, in the order of the module's main program."""
import contextlib
import time

# (step name, engine method, arguments); "construct" makes the engine.
STEPS = (
    ("construct", None, ()),
    ("acquire", "getInputDate", ()),
    ("score", "Scoring", ()),
    ("condition", "Conditioning", ()),
    ("subsystem", "weightedSumScoring", ("subsystem",)),
    ("system", "weightedSumScoring", ("system",)),
    ("unit", "weightedSumScoring", ("unit",)),
    ("write", "outputScore", ()),
)

# The main program's three lookups: a unit, a system and a subsystem score.
LOOKUPS = (
    {"unit": "1", "type": "1"},
    {"unit": "1", "system": "1", "type": "1"},
    {"unit": "1", "system": "1", "subsystem": "1", "type": "1"},
)


class PassTrace:
    """What a pass did so far: the step it is in (or failed in), step durations, the engine, the lookups."""

    def __init__(self):
        self.step = None
        self.durations = {}      # step name -> seconds, for the steps that ended
        self.engine = None
        self.lookups = None
        self.completed = False


class _PlainIO:
    """I/O as the module does it: nothing bound, every step a no-op context."""
    on_progress = None

    def step(self, name, engine):
        return contextlib.nullcontext()

    def close(self):
        pass


def drive_pass(module, *, io=None, observers=(), lookups=False, trace=None):
    """Run one pass on a new engine, bound to module.HSS as the main program binds it; returns the trace.

    For each step, `io.step(name, engine)` is entered first, then each
    observer's `step(name, engine)`, then the engine's method is called (the
    engine is None for "construct"). With `lookups`, the three lookups of the
    main program are made afterwards and kept in trace.lookups. Exceptions
    propagate unchanged; trace.step names the step they came from.
    """
    io = io or _PlainIO()
    trace = trace if trace is not None else PassTrace()
    for name, method, arguments in STEPS:
        trace.step = name
        engine = None if method is None else module.HSS
        started = time.monotonic()
        try:
            with contextlib.ExitStack() as stack:
                stack.enter_context(io.step(name, engine))
                for observer in observers:
                    stack.enter_context(observer.step(name, engine))
                if method is None:
                    module.HSS = module.HealthyScoringSystem()
                    trace.engine = module.HSS
                else:
                    getattr(engine, method)(*arguments)
        finally:
            trace.durations[name] = time.monotonic() - started
    if lookups:
        trace.step = "lookup"
        engine = module.HSS
        trace.lookups = [engine.getScore(**arguments) for arguments in LOOKUPS]
    trace.step = None
    trace.completed = True
    return trace
