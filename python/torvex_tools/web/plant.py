"""The plant as the view shows it: the tables read in the background, indexed, and kept for a short while.

Reading the six tables takes seconds on a large plant, so no request reads
them: a refresher thread reads them every `refresh` seconds, and at once when
the history records a new pass, and swaps in a new snapshot. Each page says
how old its snapshot is. A read that fails keeps the previous snapshot and is
shown on the pages with its diagnosis.

The refresher reads through a private instance of the TORVEX module, so that
binding its globals for the read's time-outs never touches the module that a
pass of the same process is using.
"""
import importlib.util
import threading
import time

from torvex_tools import show

WEIGHT_TABLES = {"unit": "unitweightlist", "system": "systemweightlist", "subsystem": "subsystemweightlist",
                 "item": "scorelist"}
PASS_POLL = 1.0        # seconds between looks at the history for a new pass
SEARCH_LIMIT = 200     # results of one search


def private_module():
    """A TORVEX module object of its own (multi-phase init), with globals no other user of TORVEX shares."""
    spec = importlib.util.find_spec("TORVEX")
    if spec is None:
        raise ModuleNotFoundError("No module named 'TORVEX'", name="TORVEX")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def table_reader(settings):
    """A function reading the six tables with the deployment's settings through a private module."""
    module = private_module()
    return lambda: show.read_tables(settings, module=module)


def _text(value):
    return None if value is None else str(value)


def _keys(cell):
    """Row keys of a reference cell, as the engine splits them; nothing for a cell that is no text."""
    return cell.split(",") if isinstance(cell, str) else []


class Entry:
    """A node of the tree with its parent, its row and its depth, for the node's page."""

    __slots__ = ("node", "parent", "row")

    def __init__(self, node, parent, row):
        self.node, self.parent, self.row = node, parent, row


class Snapshot:
    """One read of the tables: the tree (show.build_tree), and indexes by output name and by point."""

    def __init__(self, tables, read_at, took):
        self.read_at, self.took = read_at, took
        self.data = show.build_tree(tables)
        self.tables = tables
        self.points = {str(i): row for i, row in enumerate(tables["pointconfigs"])}
        self.conditions = {str(i): row for i, row in enumerate(tables["conditionlist"])}
        rows = {level: {} for level in WEIGHT_TABLES}
        for level, table in WEIGHT_TABLES.items():
            for row in tables[table]:
                rows[level].setdefault(_text(row.get("scoreoutput")), row)
        self.entries = {}
        seen = set()   # a row named by several parents is one node: indexed (and followed) once
        for root in self.data["tree"]:
            self._index(root, None, rows, seen)
        self.units = [node for node in self.data["tree"] if node["level"] == "unit"]
        self.unreached = [node for node in self.data["tree"] if node["level"] != "unit"]
        # point key -> outputs of the items that read it, and keys of the conditions that do
        self.items_of_point, self.conditions_of_point = {}, {}
        for row in tables["scorelist"]:
            for column in ("firstpoint", "secondpoint"):
                key = row.get(column)
                if isinstance(key, str) and key in self.points:
                    self.items_of_point.setdefault(key, []).append(_text(row.get("scoreoutput")))
        for key, row in self.conditions.items():
            for point in _keys(row.get("inputlist")):
                self.conditions_of_point.setdefault(point, []).append(key)
        self.search_names = [(f"{output}\n{entry.node['name'] or ''}".lower(), output)
                             for output, entry in self.entries.items()]
        self.search_points = [(str(row.get("pointname") or "").lower(), key) for key, row in self.points.items()]

    def _index(self, node, parent, rows, seen):
        if id(node) in seen:
            return
        seen.add(id(node))
        output = node["output"]
        if output is not None and output not in self.entries:
            self.entries[output] = Entry(node, parent, rows[node["level"]].get(output))
        for child in node["children"]:
            self._index(child, output, rows, seen)

    def path(self, output):
        """The ancestors of a node, the unit first, as nodes."""
        path, seen = [], {output}
        entry = self.entries.get(output)
        while entry is not None and entry.parent is not None and entry.parent not in seen:
            seen.add(entry.parent)
            entry = self.entries.get(entry.parent)
            if entry is not None:
                path.append(entry.node)
        return path[::-1]

    def point(self, key):
        """{"key", "name", "description"} of a point row key, or None when no row has that key."""
        row = self.points.get(key) if isinstance(key, str) else None
        if row is None:
            return None
        return {"key": key, "name": _text(row.get("pointname")), "description": _text(row.get("description"))}

    def condition(self, key):
        row = self.conditions.get(key)
        if row is None:
            return None
        return {"key": key, "name": _text(row.get("description") or row.get("code")), "code": _text(row.get("code")),
                "result": _text(row.get("result")), "time": _text(row.get("time")),
                "points": [self.point(p) or {"key": p, "name": None} for p in _keys(row.get("inputlist"))]}

    def conditions_of(self, row):
        """The conditions a weight row names in its conditionlist column."""
        return [c for c in (self.condition(key) for key in _keys((row or {}).get("conditionlist"))) if c]

    def item(self, output):
        """What the item page shows of an item beyond its node: formula, points, conditions over its points."""
        row = self.entries[output].row or {}
        points = [self.point(row.get(column)) for column in ("firstpoint", "secondpoint")]
        keys = []
        for point in points:
            for key in self.conditions_of_point.get(point["key"], ()) if point else ():
                if key not in keys:
                    keys.append(key)
        return {"formula": _text(row.get("formula")), "first": points[0], "second": points[1],
                "first_key": _text(row.get("firstpoint")), "second_key": _text(row.get("secondpoint")),
                "conditions": [self.condition(key) for key in keys]}

    def search(self, text, limit=SEARCH_LIMIT):
        """(nodes whose output or name holds `text`, points whose name holds it), each at most `limit`."""
        needle = text.lower()
        nodes = []
        for haystack, output in self.search_names:
            if needle in haystack:
                nodes.append(self.entries[output].node)
                if len(nodes) >= limit:
                    break
        points = []
        for haystack, key in self.search_points:
            if needle in haystack:
                points.append({**self.point(key), "items": self.items_of_point.get(key, [])[:20],
                               "conditions": len(self.conditions_of_point.get(key, ()))})
                if len(points) >= limit:
                    break
        return nodes, points

    @property
    def fingerprint(self):
        """What changes when a pass wrote new results: the latest stamp."""
        return self.data["time"]


class PlantView:
    """The current snapshot of the tables, refreshed by a thread of its own.

    `read()` returns the tables; `pass_marker()` returns something that changes
    with each recorded pass (or None); `describe_error(exc)` gives the line
    shown for a read that failed.
    """

    def __init__(self, read, *, refresh=10.0, pass_marker=None, describe_error=None, clock=time.time):
        self._read = read
        self.refresh = refresh
        self._pass_marker = pass_marker or (lambda: None)
        self._describe = describe_error or (lambda exc: f"{type(exc).__name__}: {exc}")
        self._clock = clock
        self.snapshot = None
        self.error = None          # (line, when) of the latest failed read, cleared by a good one
        self.version = 0           # goes up when the results or the passes change
        self._marks = None
        self._ready = threading.Event()
        self._stop = threading.Event()
        self._thread = None

    def start(self):
        self._thread = threading.Thread(target=self._loop, name="torvex-web-refresh", daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout=5)

    def wait_ready(self, timeout):
        """Whether a first read (good or failed) has ended within `timeout` seconds."""
        return self._ready.wait(timeout)

    def load(self):
        """Reads the tables once and swaps the snapshot in; a failure is kept for the pages."""
        marker = self._marker()
        started = time.monotonic()
        try:
            tables = self._read()
            snapshot = Snapshot(tables, self._clock(), time.monotonic() - started)
        except Exception as exc:  # shown on the pages; the previous snapshot stays
            if self.error is None:
                self.version += 1     # open pages reload to say so
            self.error = (self._describe(exc), self._clock())
        else:
            marks = (snapshot.fingerprint, marker)
            changed = marks != self._marks or self.error is not None
            self.snapshot, self.error, self._marks = snapshot, None, marks
            if changed:   # after the swap: a page that reloads on the new version gets the new snapshot
                self.version += 1
        finally:
            self._ready.set()
        return marker

    def _marker(self):
        try:
            return self._pass_marker()
        except Exception:  # a history being written or rotated: look again later
            return None

    def _loop(self):
        while not self._stop.is_set():
            marker = self.load()
            deadline = time.monotonic() + self.refresh
            while not self._stop.wait(min(PASS_POLL, max(0.0, deadline - time.monotonic()))):
                if time.monotonic() >= deadline or self._marker() != marker:
                    break
