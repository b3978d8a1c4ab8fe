"""The pages of the view: the plant, a node (unit, system, subsystem, item), search, and the state to follow.

Every page renders from the current snapshot of the tables (plant.PlantView)
and asks the trend source once for all of its rows. Templates escape every
value (autoescape); a text from the tables is also cut to a length the page
can carry, with a mark saying how much was left out.
"""
import contextlib
import os
import time
from urllib.parse import quote

from jinja2 import Environment, FileSystemLoader
from starlette.applications import Starlette
from starlette.responses import HTMLResponse, JSONResponse
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles

from torvex_tools import show

from . import svg
from .security import Guard
from .trends import NoTrends, TrendError

HERE = os.path.dirname(os.path.abspath(__file__))
LIST_LIMIT = 500        # rows of one list on a page
UNREACHED_LIMIT = 100
NAME_CUT = 160          # characters of a name or output in a list
TEXT_CUT = 4000         # characters of a formula or condition code on its own page
WHY_TOP = 10
PASSES_SHOWN = 8
POLL_SECONDS = 5
MIN_WINDOW = 10.0       # seconds: the shortest time axis of a trend
FIRST_READ_WAIT = 5.0   # seconds a page waits for the first read of the tables


def cut(text, limit=NAME_CUT):
    """`text` as it stands, or its first `limit` characters and a mark saying how many were left out."""
    if text is None:
        return ""
    text = str(text)
    if len(text) <= limit:
        return text
    return f"{text[:limit]}… [{len(text) - limit:,} more characters]"


def band(score):
    """(colour, meaning) of a score, or None for no score."""
    if score is None:
        return None
    colour, _low, meaning, _span = show.band_of(score)
    return colour, meaning


def node_url(output):
    return "/node?output=" + quote(str(output), safe="")


def when(moment):
    return "" if moment is None else time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(moment))


def percent(share):
    try:
        return f"{float(share) * 100:.1f} %"
    except (TypeError, ValueError):
        return ""


def environment():
    env = Environment(loader=FileSystemLoader(os.path.join(HERE, "templates")), autoescape=True,
                      trim_blocks=True, lstrip_blocks=True)
    env.filters.update(cut=cut, band=band, when=when, percent=percent, span=show.format_span)
    env.globals.update(node_url=node_url, node_id=id, share_bar=svg.share_bar, NAME_CUT=NAME_CUT, TEXT_CUT=TEXT_CUT)
    return env


class Pages:
    """The request handlers, over a PlantView and a trend source."""

    def __init__(self, view, trends=None, *, span=7 * 86400.0, title="TORVEX", clock=time.time):
        self.view = view
        self.trends = trends or NoTrends()
        self.span = span
        self.title = title
        self.clock = clock
        self.env = environment()
        self._why_cache = (None, {})

    # --- shared parts of every page ------------------------------------------------------------------------

    def _render(self, template, status=200, **values):
        snapshot = self.view.snapshot
        now = self.clock()
        age = None if snapshot is None else show.results_age(snapshot.data, now)
        values.update(title=self.title, snapshot=snapshot, now=now, results_age=age,
                      read_age=None if snapshot is None else max(0.0, now - snapshot.read_at),
                      refresh=self.view.refresh, error=self.view.error, version=self.view.version,
                      poll=POLL_SECONDS, trend_source=self.trends.describe, span_seconds=self.span)
        html = self.env.get_template(template).render(**values)
        return HTMLResponse(html, status_code=status)

    def _snapshot(self):
        if self.view.snapshot is None:
            self.view.wait_ready(FIRST_READ_WAIT)
        return self.view.snapshot

    def _unavailable(self):
        return self._render("waiting.html", status=503)

    def _trends(self, level_nodes, large=None):
        """{output: svg} for the nodes, all asked of the source at once per level; and the source's error."""
        until = self.clock()
        since = until - self.span
        by_level = {}
        for node in level_nodes:
            if node["output"] is not None:
                by_level.setdefault(node["level"], []).append(node["output"])
        found, error = {}, None
        for level, outputs in by_level.items():
            try:
                for output, points in self.trends.series_many(level, outputs, since, until).items():
                    found[(level, output)] = points
            except TrendError as exc:
                error = str(exc)
            except Exception as exc:  # a history file being replaced, a schema it cannot read: said on the page
                error = f"the trends cannot be read: {type(exc).__name__}: {cut(exc, 300)}"
        # One time axis for the page: from a little before the earliest point shown (within the span) to now,
        # so that a young history is spread out rather than crowded at the right edge.
        start = max(min((points[0][0] for points in found.values() if points), default=since), since)
        start = max(since, until - max(until - start, MIN_WINDOW) * 1.05)
        lines = {}
        for node in level_nodes:
            points = found.get((node["level"], node["output"]), [])
            draw = svg.chart if node is large else svg.sparkline
            lines[id(node)] = draw(points, start, until, name=str(node["name"] or node["output"] or ""))
        return lines, error

    def _passes(self):
        if not self.trends.has_passes:
            return None, None
        try:
            return self.trends.passes(PASSES_SHOWN), None
        except Exception as exc:
            return None, f"the passes cannot be read: {type(exc).__name__}: {cut(exc, 300)}"

    def _why(self, snapshot, output):
        """why.explain of `output` (what takes most from its score), worked out once per snapshot."""
        from torvex_tools import why

        cached_for, cache = self._why_cache
        if cached_for is not snapshot:
            cache = {}
            self._why_cache = (snapshot, cache)
        if output not in cache:
            cache[output] = why.explain(snapshot.data, output, WHY_TOP)
        return cache[output]

    # --- pages ---------------------------------------------------------------------------------------------

    def plant(self, request):
        snapshot = self._snapshot()
        if snapshot is None:
            return self._unavailable()
        units = snapshot.units[:LIST_LIMIT]
        trends, trend_error = self._trends(units)
        passes, passes_error = self._passes()
        return self._render("plant.html", units=units, more_units=len(snapshot.units) - len(units),
                            trends=trends, trend_error=trend_error, passes=passes, passes_error=passes_error,
                            unreached=snapshot.unreached[:UNREACHED_LIMIT],
                            more_unreached=len(snapshot.unreached) - UNREACHED_LIMIT)

    def node(self, request):
        snapshot = self._snapshot()
        if snapshot is None:
            return self._unavailable()
        output = request.query_params.get("output")
        entry = snapshot.entries.get(output) if output is not None else None
        if entry is None:
            return self._render("missing.html", status=404, output=output)
        node = entry.node
        children = node["children"][:LIST_LIMIT]
        trends, trend_error = self._trends([node, *children], large=node)
        values = dict(node=node, path=snapshot.path(output), children=children, trends=trends,
                      more_children=len(node["children"]) - len(children), trend_error=trend_error)
        if node["level"] == "item":
            return self._render("item.html", item=snapshot.item(output), **values)
        why_error = None
        try:
            ranking = self._why(snapshot, output)
        except Exception as exc:  # a tree the ranking cannot follow: said on the page, the rest still shown
            ranking, why_error = None, f"{type(exc).__name__}: {cut(exc, 300)}"
        return self._render("node.html", ranking=ranking, why_error=why_error,
                            conditions=snapshot.conditions_of(entry.row), **values)

    def search(self, request):
        snapshot = self._snapshot()
        if snapshot is None:
            return self._unavailable()
        text = request.query_params.get("q", "")[:200]
        nodes, points = snapshot.search(text) if text.strip() else ([], [])
        return self._render("search.html", query=text, nodes=nodes, points=points,
                            limit=len(nodes) >= 200 or len(points) >= 200)

    def state(self, request):
        """What the page's script polls: the version goes up when new results or a new pass came in."""
        snapshot = self.view.snapshot
        return JSONResponse({"version": self.view.version,
                             "read_at": None if snapshot is None else snapshot.read_at,
                             "read_seconds": None if snapshot is None else round(snapshot.took, 3),
                             "results": None if snapshot is None else snapshot.data["time"],
                             "error": None if self.view.error is None else self.view.error[0]})


def make_app(view, trends=None, *, secret=None, span=7 * 86400.0, start_view=True):
    """The ASGI application: the pages behind the Guard, the shipped assets under /static."""
    pages = Pages(view, trends, span=span)
    routes = [
        Route("/", pages.plant, methods=["GET"]),
        Route("/node", pages.node, methods=["GET"]),
        Route("/search", pages.search, methods=["GET"]),
        Route("/api/state", pages.state, methods=["GET"]),
        Mount("/static", app=StaticFiles(directory=os.path.join(HERE, "static")), name="static"),
    ]

    @contextlib.asynccontextmanager
    async def lifespan(app):
        if start_view:
            view.start()
        try:
            yield
        finally:
            if start_view:
                view.stop()

    app = Starlette(routes=routes, lifespan=lifespan)
    app.state.pages = pages
    return Guard(app, secret=secret)

