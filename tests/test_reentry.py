"""The module's functions re-entered without end: RecursionError at any recursion limit, never a crash.

Each case runs in a child process, so that a stack overflow shows as a failed test and not as a dead suite.
"""
import json
import subprocess
import sys

import pytest

# Runs in the child: argv is (path, recursion limit, thread stack in KiB or 0 for the main thread). The deep
# re-entry runs twice, then one ordinary call; the child prints what each run raised, how deep it went and the
# names of its traceback entries.
CHILD = r'''
import json, sys, threading, types

config = types.ModuleType("config")
config._EXA_IP = "127.0.0.2"
sys.modules["config"] = config
import TORVEX

path, limit, stack_kib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
engine = TORVEX.HealthyScoringSystem.__new__(TORVEX.HealthyScoringSystem)
engine.pointconfigs = {"0": {"pointname": "A"}}
engine.inputData = {}
depth = 0


def again(name):
    # get_now_data that asks the same engine for its inputs again
    global depth
    depth += 1
    return engine.getInputDate()


def get_again(url, **kwargs):
    # requests.get that asks for the same point again
    global depth
    depth += 1
    return TORVEX.get_now_data(kwargs["params"]["ItemNames"])


def deep():
    global depth
    depth = 0
    try:
        if path == "getInputDate":
            engine.getInputDate()
        else:
            TORVEX.get_now_data("A")
    except BaseException as exc:
        names, tb = [], exc.__traceback__.tb_next
        while tb is not None:
            code = tb.tb_frame.f_code
            names.append(code.co_name if code.co_filename == "TORVEX.py" else "<test>." + code.co_name)
            tb = tb.tb_next
        return {"type": type(exc).__name__, "message": str(exc), "depth": depth, "entries": names}
    return {"type": None, "depth": depth}


def main():
    if path == "getInputDate":
        TORVEX.get_now_data = again
    else:
        TORVEX.requests = types.SimpleNamespace(get=get_again)
    runs = [deep(), deep()]
    # An ordinary call afterwards, with every count of the deep runs given back.
    TORVEX.get_now_data = lambda name: 1.5
    engine.getInputDate()
    # Not on a small thread stack: there CPython 3.13 itself can crash on deep recursion in Python code.
    print(json.dumps({"runs": runs, "after": engine.inputData, "peer": peer_depth() if limit <= 1000 else None}))


def peer_depth():
    # The same re-entry through a method written in Python: how deep the recursion limit lets it go.
    class Peer:
        def getInputDate(self):
            return again_peer("A")

    peer, count = Peer(), [0]

    def again_peer(name):
        count[0] += 1
        return peer.getInputDate()

    try:
        peer.getInputDate()
    except RecursionError:
        pass
    return count[0]


sys.setrecursionlimit(limit)
if stack_kib:
    threading.stack_size(stack_kib * 1024)
    thread = threading.Thread(target=main)
    thread.start()
    thread.join()
else:
    main()
'''

# The module's traceback entry and the test's own frame between two of them, for each path.
LEVEL = {
    "getInputDate": ["TORVEX.HealthyScoringSystem.getInputDate", "<test>.again"],
    "get_now_data": ["TORVEX.get_now_data", "<test>.get_again"],
}


def run_child(path, limit, stack_kib):
    child = subprocess.run([sys.executable, "-c", CHILD, path, str(limit), str(stack_kib)],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, f"the child ended with {child.returncode}: {child.stderr[-2000:]}"
    return json.loads(child.stdout)


@pytest.mark.parametrize("path, limit, stack_kib", [
    ("getInputDate", 1000, 0),
    ("getInputDate", 20000, 0),
    ("getInputDate", 200000, 0),
    ("getInputDate", 200000, 256),
    ("getInputDate", 200000, 64),
    ("get_now_data", 200000, 0),
    ("get_now_data", 200000, 256),
])
def test_deep_reentry_raises_recursion_error(path, limit, stack_kib):
    report = run_child(path, limit, stack_kib)
    first, second = report["runs"]
    for run in (first, second):
        assert run["type"] == "RecursionError"
        assert run["message"].startswith("maximum recursion depth exceeded")
        # Every level went through the module's function and carries its traceback entry; the call that was
        # refused carries one as well when the module refused it.
        level = LEVEL[path]
        entries = run["entries"]
        assert entries[:2 * run["depth"]] == level * run["depth"]
        assert entries[2 * run["depth"]:] in ([], level[:1])
    # Nesting of some depth was allowed, and the first run gave back everything it counted.
    assert first["depth"] >= 10
    assert second["depth"] >= first["depth"] * 0.9
    assert report["after"] == {"A": 1.5}
    if limit == 1000 and not stack_kib and sys.version_info < (3, 13):
        # Below what the stack holds, each call counts once, as a method written in Python does. From 3.13
        # on, the interpreter counts calls of objects written in C against its C limit instead, not against
        # sys.getrecursionlimit(), for every such object alike.
        assert abs(first["depth"] - report["peer"]) <= 2
