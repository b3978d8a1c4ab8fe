"""Why a score is low: the subsystems and items that take most from a unit, system or subsystem.

A parent's score is the weighted mean of its children's scores, so its
shortfall from 1 splits into one share per child:

    share(child) = weight(child) / total weight * (1 - score(child))

Following the shares down, a descendant's share of the asked node is its part
of the asked node's total weight (the product of the weight fractions along
the way, summed over every way down when several parents name it) times its
own shortfall. `rank` orders every system, subsystem and item below the node
by that share, largest first.

The tree is `torvex_tools.show.build_tree(...)["tree"]` (or the whole
`build_tree` result), built from tables that anyone may have written, so:

- a child without a finite score (missing, NaN, a text) has no share
  (None); its weight still counts in its parent's total, and its own children
  are still followed;
- a parent whose weights cannot be used (a total of zero, a blank or
  non-numeric weight, as many weights as children not given) cannot
  apportion its shortfall: its children are listed with no weight and no
  share, and nothing below them is followed;
- a child listed twice under one parent counts twice, as the aggregation
  counts it: its weights add up;
- a reference to no row is left out (the tree has dropped it; the parent
  counts it in "missing", and `explain` says so);
- the levels are followed strictly downwards (unit, system, subsystem, item),
  each node at most once per level, so no table can make this loop.

Contributions with a share come first, largest share first; those without
come last, in tree order. Negative weights and scores outside 0..1 are used
as they are: a share may then be negative (the child lifts the score).
"""
import dataclasses
import math

NEXT_LEVEL = {"unit": "system", "system": "subsystem", "subsystem": "item"}


@dataclasses.dataclass
class Contribution:
    """One descendant's part in the asked node's shortfall from 1.

    output: its output name; name: its description (or output name); level:
    "system", "subsystem" or "item"; path: output names from the asked node
    down to it (the way with the largest weight when there are several);
    score: its own score, or None; weight: its part of the asked node's total
    weight, or None when a parent's weights cannot be used; share: weight * (1
    - score), what it takes from the asked node's score, or None; fraction:
    share / the asked node's shortfall, or None; formula and points (point
    names): for items only.
    """
    output: str
    name: str
    level: str
    path: list
    score: float = None
    weight: float = None
    share: float = None
    fraction: float = None
    formula: str = None
    points: list = None

    def as_dict(self):
        return dataclasses.asdict(self)


@dataclasses.dataclass
class Ranking:
    """The asked node (output, name, level, score), its shortfall 1 - score, the contributions, and notes
    on what in the tables kept a part of the answer from being given."""
    output: str
    name: str
    level: str
    score: float
    shortfall: float
    contributions: list
    notes: list

    def as_dict(self):
        return dataclasses.asdict(self)


def _finite(value):
    return value if isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value) \
        else None


def _roots(tree):
    if isinstance(tree, dict):
        tree = tree.get("tree", [])
    return [node for node in tree if isinstance(node, dict)] if isinstance(tree, list) else []


def find(tree, output):
    """The first unit, system or subsystem node with this output name, in tree order; None when there is none."""
    seen = set()
    stack = list(reversed(_roots(tree)))
    while stack:
        node = stack.pop()
        if id(node) in seen or node.get("level") not in NEXT_LEVEL:
            continue
        seen.add(id(node))
        if node.get("output") == output:
            return node
        stack.extend(reversed([child for child, _ in _children(node)]))
    return None


def _children(node):
    """(child, weight) pairs of a node's valid children of the next level down."""
    children = node.get("children")
    weights = node.get("weights")
    if not isinstance(children, list):
        return []
    if not isinstance(weights, list) or len(weights) != len(children):
        weights = [None] * len(children)
    below = NEXT_LEVEL.get(node.get("level"))
    return [(child, weight) for child, weight in zip(children, weights)
            if isinstance(child, dict) and child.get("level") == below]


def _identity(node):
    key = node.get("key")
    return (node.get("level"), key) if isinstance(key, str) else ("id", id(node))


def explain(tree, output, top=10):
    """The Ranking of the node named `output`; raises KeyError when no unit, system or subsystem has that name."""
    node = find(tree, output)
    if node is None:
        raise KeyError(output)
    score = _finite(node.get("score"))
    shortfall = None if score is None else 1.0 - score
    notes = []
    found = []   # (entry) in tree order
    frontier = [(node, 1.0, [node.get("output")])]
    while frontier:
        level = {}   # identity -> [node, weight, path, weight of the path kept]
        for parent, weight, path in frontier:
            pairs = _children(parent)
            weights = [_finite(w) for _, w in pairs]
            total = _finite(sum(weights)) if pairs and None not in weights else None
            if total == 0:
                total = None
            if pairs and total is None:
                notes.append(f"{parent.get('output')}: its weights cannot be used (blank, not numbers, "
                             "a total of zero, or not one per child)")
            if parent.get("missing"):
                notes.append(f"{parent.get('output')}: {parent['missing']} of its children name no row")
            for (child, _), w in zip(pairs, weights):
                part = None if weight is None or total is None else _finite(weight * w / total)
                entry = level.get(_identity(child))
                if entry is None:
                    level[_identity(child)] = entry = [child, part, path + [child.get("output")], part]
                    found.append(entry)
                else:
                    entry[1] = None if entry[1] is None or part is None else entry[1] + part
                    if part is not None and (entry[3] is None or part > entry[3]):
                        entry[2], entry[3] = path + [child.get("output")], part
        frontier = [(child, weight, path) for child, weight, path, _ in level.values()
                    if weight is not None and NEXT_LEVEL.get(child.get("level"))]
    contributions = [_contribution(entry, shortfall) for entry in found]
    known = sorted((c for c in contributions if c.share is not None), key=lambda c: -c.share)
    unknown = [c for c in contributions if c.share is None]
    return Ranking(output=node.get("output"), name=node.get("name"), level=node.get("level"), score=score,
                   shortfall=shortfall, contributions=(known + unknown)[:max(int(top), 0)],
                   notes=list(dict.fromkeys(notes)))


def _contribution(entry, shortfall):
    node, weight, path, _ = entry
    score = _finite(node.get("score"))
    share = None if weight is None or score is None else _finite(weight * (1.0 - score))
    fraction = None if share is None or not shortfall else _finite(share / shortfall)
    item = node.get("level") == "item"
    points = node.get("points") if item and isinstance(node.get("points"), list) else None
    return Contribution(output=node.get("output"), name=node.get("name"), level=node.get("level"), path=path,
                        score=score, weight=weight, share=share, fraction=fraction,
                        formula=node.get("formula") if item else None, points=points)


def rank(tree, output, top=10):
    """The `top` Contributions to the shortfall of the node named `output`, largest share first (see above).

    Raises KeyError when no unit, system or subsystem has that output name.
    """
    return explain(tree, output, top).contributions


# --- the text of `torvex show --why` ---------------------------------------------------------------------------

def _number(value, form="6.3f"):
    return f"{value:{form}}" if value is not None else "     -"


def _percent(fraction):
    return f"{fraction * 100:5.0f}%" if fraction is not None else "     -"


def render(ranking):
    """The ranking as lines of text; every table text made safe for a terminal."""
    from torvex_tools.console import safe

    head = f"{ranking.level} {safe(ranking.output)}"
    if ranking.name and ranking.name != ranking.output:
        head += f" ({safe(ranking.name)})"
    if ranking.score is None:
        lines = [f"What takes from {head}: it has no score in the tables itself; a share is known "
                 "where its contributor has a score"]
    else:
        lines = [f"Why {head} scores {ranking.score:.3f}: {ranking.shortfall:.3f} short of 1"]
    if not ranking.contributions:
        lines.append("  nothing below it to rank")
    else:
        lines.append("   share  of it   score  weight  level      contributor")
        for c in ranking.contributions:
            where = " > ".join(safe(name, 40) for name in c.path[1:])
            name = f"  ({safe(c.name)})" if c.name and c.name != c.output else ""
            lines.append(f"  {_number(c.share)} {_percent(c.fraction)}  {_number(c.score)}  {_number(c.weight)}  "
                         f"{c.level:<9}  {where}{name}")
            if c.level == "item":
                points = ", ".join(safe(point) for point in c.points or () if point is not None) or "-"
                lines.append(f"{'':44}formula {safe(c.formula)}; points {points}")
    lines.append("")
    lines.append("share: what it takes from the score, its weight times its shortfall from 1; "
                 "of it: that share of the whole shortfall;")
    lines.append("weight: its part of the whole weight, through every parent that names it.")
    lines += [f"note: {safe(note, 200)}" for note in ranking.notes]
    return lines


def show(data, output, *, top, as_json, ascii_only, prog):
    """Print the ranking of `output` for `torvex show --why`; returns 0, or 1 when no node has that name."""
    import json

    from torvex_tools.console import error, safe

    try:
        ranking = explain(data, output, top)
    except KeyError:
        error(prog, f"no unit, system or subsystem has the output name {safe(output)}")
        return 1
    if as_json:
        print(json.dumps({"time": data.get("time"), **ranking.as_dict()}, indent=2, ensure_ascii=ascii_only))
    else:
        print("\n".join(render(ranking)))
    return 0
