"""Trend lines drawn on the server as inline SVG: no script, no library, nothing fetched.

Scores are drawn on a fixed 0 to 1 scale over the health bands, so that two
trends side by side compare at a glance. Long series are reduced to one mean
per slice of time; a short one also marks each of its points.
"""
import time

from markupsafe import Markup, escape

from torvex_tools.show import BANDS

MAX_DRAWN = 200       # points drawn per line
MARK_POINTS = 60      # series this short get a dot per point
BAND_FILL = {"green": "#2e7d32", "yellow": "#f9a825", "red": "#c62828"}


def reduce(points, limit=MAX_DRAWN):
    """At most `limit` points: the mean time and score of each of `limit` equal slices of the span."""
    if len(points) <= limit:
        return list(points)
    first, last = points[0][0], points[-1][0]
    width = (last - first) / limit or 1.0
    slices = {}
    for moment, score in points:
        index = min(int((moment - first) / width), limit - 1)
        total = slices.setdefault(index, [0.0, 0.0, 0])
        total[0] += moment
        total[1] += score
        total[2] += 1
    return [(t / n, s / n) for t, s, n in (slices[i] for i in sorted(slices))]


def _band_rects(x, y, width, height):
    """Faint bands behind the line: red below 0.5, yellow to 0.8, green above."""
    rects, top = [], 1.0
    for colour, low, _meaning, _span in BANDS:
        low = max(low, 0.0)
        y0, y1 = y + (1.0 - top) * height, y + (1.0 - low) * height
        rects.append(f'<rect x="{x:.1f}" y="{y0:.1f}" width="{width:.1f}" height="{y1 - y0:.1f}" '
                     f'fill="{BAND_FILL[colour]}" fill-opacity="0.10"/>')
        top = low
    return rects


def _scale(points, since, until, x, y, width, height):
    span = (until - since) or 1.0
    return [(x + (min(max(t, since), until) - since) / span * width,
             y + (1.0 - min(max(s, 0.0), 1.0)) * height) for t, s in points]


def _line(points, since, until, x, y, width, height, dot):
    drawn = _scale(reduce(points), since, until, x, y, width, height)
    parts = []
    if len(drawn) > 1:
        coords = " ".join(f"{px:.1f},{py:.1f}" for px, py in drawn)
        parts.append(f'<polyline points="{coords}" fill="none" stroke="#1f3a5f" stroke-width="1.5" '
                     f'stroke-linejoin="round"/>')
    if len(points) <= MARK_POINTS:
        parts += [f'<circle class="point" cx="{px:.1f}" cy="{py:.1f}" r="{dot}" fill="#1f3a5f"/>'
                  for px, py in drawn]
    return parts


def _label(points, name):
    if not points:
        return f"{name}: no history"
    return (f"{name}: {len(points)} point{'s' if len(points) != 1 else ''} from {_when(points[0][0])} "
            f"to {_when(points[-1][0])}, latest {points[-1][1]:.3f}")


def _when(moment, seconds=False):
    return time.strftime("%Y-%m-%d %H:%M:%S" if seconds else "%Y-%m-%d %H:%M", time.localtime(moment))


def sparkline(points, since, until, name="", width=160, height=30):
    """A small trend for a row of a table."""
    label = escape(_label(points, name))
    parts = [f'<svg class="spark" xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
             f'viewBox="0 0 {width} {height}" role="img" data-points="{len(points)}" aria-label="{label}">',
             f"<title>{label}</title>", *_band_rects(0, 0, width, height)]
    if points:
        parts += _line(points, since, until, 1, 2, width - 2, height - 4, 1.8)
    else:
        parts.append(f'<line x1="2" y1="{height / 2}" x2="{width - 2}" y2="{height / 2}" stroke="#9e9e9e" '
                     'stroke-dasharray="2,3"/>')
    parts.append("</svg>")
    return Markup("".join(parts))


def chart(points, since, until, name="", width=720, height=200):
    """The large trend of a node's page, with the score scale and the span's ends written on it."""
    left, right, top, bottom = 36, 8, 8, 22
    inner_w, inner_h = width - left - right, height - top - bottom
    label = escape(_label(points, name))
    parts = [f'<svg class="chart" xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
             f'viewBox="0 0 {width} {height}" role="img" data-points="{len(points)}" aria-label="{label}">',
             f"<title>{label}</title>", *_band_rects(left, top, inner_w, inner_h)]
    for score in (0.0, 0.5, 0.8, 1.0):
        py = top + (1.0 - score) * inner_h
        parts.append(f'<line x1="{left}" y1="{py:.1f}" x2="{left + inner_w}" y2="{py:.1f}" stroke="#bdbdbd" '
                     'stroke-width="0.5"/>')
        parts.append(f'<text x="{left - 4}" y="{py + 4:.1f}" text-anchor="end" font-size="11" '
                     f'fill="#555">{score:g}</text>')
    short = until - since < 3600   # a young history: its ends to the second
    parts.append(f'<text x="{left}" y="{height - 6}" font-size="11" fill="#555">{_when(since, short)}</text>')
    parts.append(f'<text x="{left + inner_w}" y="{height - 6}" text-anchor="end" font-size="11" '
                 f'fill="#555">{_when(until, short)}</text>')
    if points:
        parts += _line(points, since, until, left, top, inner_w, inner_h, 3)
    else:
        parts.append(f'<text x="{left + inner_w / 2}" y="{top + inner_h / 2}" text-anchor="middle" '
                     'font-size="13" fill="#757575">no history in this span</text>')
    parts.append("</svg>")
    return Markup("".join(parts))


def share_bar(share, width=100, height=10):
    """A bar filled with a share between 0 and 1 of the shortfall."""
    try:
        filled = min(max(float(share), 0.0), 1.0) * width
    except (TypeError, ValueError):
        filled = 0.0
    return Markup(f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
                  f'viewBox="0 0 {width} {height}" aria-hidden="true">'
                  f'<rect width="{width}" height="{height}" fill="#eef1f4"/>'
                  f'<rect width="{filled:.1f}" height="{height}" fill="#c62828"/></svg>')
