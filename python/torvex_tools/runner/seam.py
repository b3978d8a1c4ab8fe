"""Binding objects in the TORVEX module's globals for a while."""
import contextlib

_ABSENT = object()


@contextlib.contextmanager
def bound_globals(module, **names):
    """Bind `names` in module.__dict__ while the block runs, then put back what was there.

    A name that was not bound before is removed again. The previous bindings
    come back also when the block raises.
    """
    namespace = module.__dict__
    previous = {name: namespace.get(name, _ABSENT) for name in names}
    namespace.update(names)
    try:
        yield module
    finally:
        for name, value in previous.items():
            if value is _ABSENT:
                namespace.pop(name, None)
            else:
                namespace[name] = value
