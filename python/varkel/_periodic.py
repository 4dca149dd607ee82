"""Grouping in a periodic box: distances to the nearest image, by ghost images.

The points near a face (an edge, a corner) get images shifted by a period
along those axes; the engine groups originals and images together, and the
groups (clusters) an original and its images fall in are one. Only the
boundary layer is copied, so the cost over a plain grouping is that layer's
share of the points plus a few passes over the labels.

A coordinate's images on a periodic axis of period L are x + L and x - L:
exact in int64 for integer points; in double, rounded once, for floating
points. The same definition is the tests' reference.
"""
from __future__ import annotations

import itertools
import math
import numbers
from typing import Any, List, Optional, Tuple

import numpy as np

from ._args import INT32_MAX, INT32_MIN, is_bool

# A period may reach one past the largest int32 coordinate: the whole non-negative range.
MAX_INT_PERIOD = INT32_MAX + 1


def periods(box: Any, dims: int, *, integral: bool) -> List[Optional[Any]]:
    """The period of each of dims axes (None: not periodic) from a scalar or a sequence."""
    if box is None:
        return [None] * dims
    if isinstance(box, numbers.Real):
        entries = [box] * dims
    else:
        try:
            entries = list(box)
        except TypeError:
            raise TypeError(f"box must be a number, a sequence of {dims} numbers (or None), or None; got {type(box).__name__}") from None
        if len(entries) != dims:
            raise ValueError(f"box must give one period per axis ({dims}), got {len(entries)}")
    out: List[Optional[Any]] = []
    for k, value in enumerate(entries):
        if value is None:
            out.append(None)
            continue
        if is_bool(value) or not isinstance(value, numbers.Real):
            raise TypeError(f"box[{k}] must be a number or None, got {type(value).__name__}")
        if integral:
            if isinstance(value, (numbers.Integral, np.integer)):
                value = int(value)
            elif float(value).is_integer():
                value = int(value)
            else:
                raise TypeError(f"box[{k}] must be an integer for integer points, got {value!r}")
            if not 1 <= value <= MAX_INT_PERIOD:
                raise ValueError(f"box[{k}] must be from 1 to 2**31, got {value}")
        else:
            value = float(value)
            if not (math.isfinite(value) and value > 0):
                raise ValueError(f"box[{k}] must be a finite number above 0, got {entries[k]!r}")
        out.append(value)
    return out


def check_inside(points: np.ndarray, box: List[Optional[Any]]) -> None:
    """ValueError naming the first point outside [0, L) on a periodic axis."""
    periodic = [k for k, L in enumerate(box) if L is not None]
    if not periodic or points.size == 0:
        return
    if len(periodic) == points.shape[1]:
        # One pass over the contiguous values settles the common case.
        flat = points.reshape(-1)
        if flat.min() >= 0 and flat.max() < min(box[k] for k in periodic):
            return
    bad = np.zeros(points.shape[0], dtype=bool)
    for k in periodic:
        column = points[:, k]
        bad |= (column < 0) | (column >= box[k])
    if bad.any():
        i = int(np.flatnonzero(bad)[0])
        k = next(k for k in periodic if not 0 <= points[i, k] < box[k])
        raise ValueError(
            f"point {i} {points[i].tolist()} lies outside the box on axis {k}: "
            f"periodic coordinates must be in [0, {box[k]})"
        )


def _images(points: np.ndarray, box, below, above) -> Tuple[np.ndarray, np.ndarray]:
    """Every image the points near a face need: (source index, coordinates).

    A point with x < below[k] gets an image at x + L along axis k, one with
    x > above[k] at x - L (None: no such images), and one along every
    combination of such axes (edges, corners). Coordinates in int64 for
    integer points, else float64.
    """
    n, dims = points.shape
    integral = points.dtype.kind in "iu" and all(L is None or isinstance(L, int) for L in box)
    kind = np.int64 if integral else np.float64
    empty = (np.zeros(0, dtype=np.int64), np.zeros((0, dims), dtype=kind))
    if n == 0 or all(t is None for t in (*below, *above)):
        return empty
    # Candidates by one pass over the contiguous values against the widest reach, then
    # the exact flags on the few rows that passed.
    candidates = _near_rows(points.reshape(-1), dims,
                            max((t for t in below if t is not None), default=None),
                            min((t for t in above if t is not None), default=None))
    base = points[candidates].astype(kind)
    options = []
    for k in range(dims):
        axis = [(0, None)]
        if below[k] is not None:
            axis.append((1, base[:, k] < below[k]))
        if above[k] is not None:
            axis.append((-1, base[:, k] > above[k]))
        options.append(axis)
    sources, parts = [], []
    for choice in itertools.product(*options):
        if all(shift == 0 for shift, _ in choice):
            continue
        take = np.ones(candidates.size, dtype=bool)
        for _, flag in choice:
            if flag is not None:
                take &= flag
        if not take.any():
            continue
        image = base[take]
        for k, (shift, _) in enumerate(choice):
            if shift:
                image[:, k] += shift * box[k]
        sources.append(candidates[take])
        parts.append(image)
    if not parts:
        return empty
    return np.concatenate(sources), np.concatenate(parts)


# Values a block of the candidate search: its temporaries stay in cache and are not
# fresh pages from the system on every call.
_BLOCK = 1 << 16


def _near_rows(flat: np.ndarray, dims: int, low: Optional[Any], high: Optional[Any]) -> np.ndarray:
    """The rows (ascending) of flat, dims values a row, with a value below low or above high (None: no bound)."""
    rows = []
    for start in range(0, flat.size, _BLOCK):
        block = flat[start : start + _BLOCK]
        near = block > high if high is not None else block < low
        if high is not None and low is not None:
            near |= block < low
        hits = np.flatnonzero(near)
        if hits.size:
            rows.append((hits + start) // dims)
    if not rows:
        return np.zeros(0, dtype=np.int64)
    return np.unique(np.concatenate(rows))


def _components(u: np.ndarray, v: np.ndarray, size: int) -> np.ndarray:
    """The lowest node of each node's component (nodes 0..size-1, edges u-v)."""
    parent = np.arange(size)
    while True:
        pu, pv = parent[u], parent[v]
        low = np.minimum(pu, pv)
        np.minimum.at(parent, pu, low)
        np.minimum.at(parent, pv, low)
        while True:  # compress to roots
            up = parent[parent]
            if np.array_equal(up, parent):
                break
            parent = up
        if np.array_equal(parent[u], parent[v]):
            return parent


def _merge_keys(keys: np.ndarray, a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """keys per node, lowered to the least key of each component joined by edges a-b."""
    keys = keys.copy()
    join = a != b
    a, b = a[join], b[join]
    if a.size == 0:
        return keys
    nodes, inverse = np.unique(np.concatenate([a, b]), return_inverse=True)
    root = _components(inverse[: a.size], inverse[a.size :], nodes.size)
    least = np.full(nodes.size, np.iinfo(np.int64).max, dtype=np.int64)
    np.minimum.at(least, root, keys[nodes])
    keys[nodes] = least[root]
    return keys


def _rank(keys: np.ndarray, n: int) -> np.ndarray:
    """Each key's rank (0-based) among the distinct keys below n."""
    seen = np.zeros(n + 1, dtype=bool)
    seen[keys[keys < n]] = True
    return np.cumsum(seen) - 1


def _first_of_labels(labels: np.ndarray, where: np.ndarray) -> np.ndarray:
    """first[c] = the lowest index i in `where` with labels[i] == c, for labels numbered by that index (0..K-1)."""
    seen = labels[where]
    if seen.size == 0:
        return np.zeros(0, dtype=np.int64)
    before = np.concatenate(([-1], np.maximum.accumulate(seen)[:-1]))
    return where[seen > before].astype(np.int64)


def group(pts: np.ndarray, eps: int, threads: int, stats: bool, box: Any):
    """varkel.group with periods: the same result record, labels over nearest images."""
    from . import _core

    n, dims = pts.shape
    lengths = periods(box, dims, integral=True)
    for k, length in enumerate(lengths):
        if length is not None and length < 2 * eps:
            raise ValueError(f"box[{k}] = {length} is below 2*eps = {2 * eps}: a point would reach two images of another")
    check_inside(pts, lengths)
    # |a - (b - L)| < eps with a >= 0 needs b > L - eps: only points that close to the
    # upper face need an image, shifted down (so it stays within int32).
    above = [None if L is None or L - eps >= INT32_MAX else L - eps for L in lengths]
    sources, ghosts = _images(pts, lengths, [None] * dims, above)
    if sources.size == 0:
        return _core.group(pts, eps, threads=threads, stats=stats)
    engine = _core.group(np.concatenate([pts, ghosts.astype(np.int32)]), eps, threads=threads)
    labels, count = _join(engine.labels[:n], engine.labels[n:], sources, engine.n_groups)
    records = _stats(pts, labels, count) if stats else None
    return _core.GroupResult(labels, count, records, pts)


def _join(lab: np.ndarray, ghost_lab: np.ndarray, sources: np.ndarray, groups: int) -> Tuple[np.ndarray, int]:
    """The originals' labels once each image's group is joined with its original's.

    The engine numbered its groups 1..groups by lowest index, originals first, so the
    groups holding originals are 1..K and each one's first original is where the
    running maximum of the labels first reaches it. Only the groups touched by an
    image are renumbered as a whole; the others shift by a table, one pass.
    """
    n = lab.size
    linked = ghost_lab > 0
    if not linked.any():
        return lab, groups
    running = np.maximum.accumulate(lab)
    top = int(running[-1])
    src = sources[linked]
    own = lab[src].astype(np.int64)
    # Nodes: engine groups 1..groups, then groups + 1 + i for an original i the engine left alone.
    a = np.where(own > 0, own, groups + 1 + src)
    b = ghost_lab[linked].astype(np.int64)
    nodes, inverse = np.unique(np.concatenate([a, b]), return_inverse=True)
    root = _components(inverse[: a.size], inverse[a.size :], nodes.size)
    # Each node's key is its first original's index (images only: past every original).
    is_label = nodes <= groups
    keys = np.where(is_label, n, nodes - groups - 1)
    in_top = is_label & (nodes <= top)
    keys[in_top] = np.searchsorted(running, nodes[in_top])
    least = np.full(nodes.size, np.iinfo(np.int64).max, dtype=np.int64)
    np.minimum.at(least, root, keys)
    heads = np.flatnonzero(root == np.arange(nodes.size))
    comp_keys = np.sort(least[heads])
    touched = nodes[in_top]  # ascending, as nodes are
    touched_first = keys[in_top]
    order_first = np.sort(touched_first)

    # Untouched group k: k, less the touched groups before it, plus the joined groups keyed before it.
    k = np.arange(top + 1, dtype=np.int64)
    first_k = np.searchsorted(running, k)
    table = k - np.searchsorted(touched, k) + np.searchsorted(comp_keys, first_k)
    # A joined group keyed kappa: the groups that start before kappa, less the touched ones, plus
    # the joined ones before it, plus one.
    before = np.where(least[heads] > 0, running[np.maximum(least[heads] - 1, 0)], 0)
    number = before - np.searchsorted(order_first, least[heads]) + np.searchsorted(comp_keys, least[heads]) + 1
    comp_number = np.zeros(nodes.size, dtype=np.int64)
    comp_number[heads] = number
    node_number = comp_number[root]
    table[0] = 0
    table[touched] = node_number[in_top]
    # In place: lab is the engine's fresh array, and no new pages are touched.
    out = np.take(table.astype(np.int32), lab, out=lab, mode="clip")
    alone = ~is_label
    out[nodes[alone] - groups - 1] = node_number[alone]
    return out, top - touched.size + heads.size


def _stats(pts: np.ndarray, labels: np.ndarray, count: int) -> np.ndarray:
    """The group records of the points as given (a group that wraps spans the box)."""
    from . import _varkel
    from ._core import STATS3_DTYPE
    from ._stats import STATS_DTYPE

    axes = "xyz"[: pts.shape[1]]
    fields = [("count", "<i4"), ("first", "<i4")]
    fields += [(f"{c}_min", "<i4") for c in axes] + [(f"{c}_max", "<i4") for c in axes]
    fields += [(f"sum_{c}", "<i8") for c in axes]
    dtype = next((d for d in (STATS_DTYPE, STATS3_DTYPE) if np.dtype(fields) == d), np.dtype(fields))
    records = np.zeros(count, dtype=dtype)
    if count == 0:
        return records
    order, start = _varkel.label_order(labels, count)
    start = np.asarray(start, dtype=np.int64)
    cuts = start[1:count + 1]
    sorted_pts = pts[order[cuts[0] :]].astype(np.int64)
    cuts = cuts - cuts[0]
    records["count"] = np.diff(start[1 : count + 2])
    records["first"] = order[start[1 : count + 1]]
    for k, c in enumerate(axes):
        column = sorted_pts[:, k]
        records[f"{c}_min"] = np.minimum.reduceat(column, cuts)
        records[f"{c}_max"] = np.maximum.reduceat(column, cuts)
        records[f"sum_{c}"] = np.add.reduceat(column, cuts)
    return records


def density(points: np.ndarray, columns: int, box: Any, eps: float, min_samples: int, metric: int, threads: int, run) -> Tuple[np.ndarray, np.ndarray]:
    """dbscan's labels and core flags with periods over the first `columns` axes of the engine points."""
    n, dims = points.shape
    lengths = periods(box, columns, integral=False) + [None] * (dims - columns)
    for k, length in enumerate(lengths):
        if length is not None and not length > 2 * eps:
            raise ValueError(f"box[{k}] = {length:g} is not above 2*eps = {2 * eps:g}: a point could reach two images of another")
    check_inside(points, lengths)
    # An image within eps of the box needs every neighbour's image for its core count:
    # those reach 2*eps beyond a face; a quarter eps more absorbs rounding.
    margin = 2.25 * eps
    below = [None if L is None else margin for L in lengths]
    above = [None if L is None else L - margin for L in lengths]
    exact = points.dtype.kind == "i" and all(L is None or float(L).is_integer() for L in lengths)
    shifts = [None if L is None else int(L) for L in lengths] if exact else lengths
    sources, ghosts = _images(points, shifts, below, above)
    if sources.size == 0:
        labels, core, _ = run(points, eps, min_samples, metric, threads)
        return labels, core
    if exact and INT32_MIN <= ghosts.min() and ghosts.max() <= INT32_MAX:
        every = np.concatenate([points, ghosts.astype(np.int32)])
    else:
        every = np.concatenate([points.astype(np.float64), ghosts.astype(np.float64)])
    labels, core, _ = run(every, eps, min_samples, metric, threads)
    core_o = core[:n]
    clusters = int(labels.max(initial=-1)) + 1
    # Clusters with a core original come first, numbered by that original; the others
    # (images only) get a key past every original until joined.
    keys = np.full(clusters, n, dtype=np.int64)
    first = _first_of_labels(labels[:n], np.flatnonzero(core_o))
    keys[: first.size] = first
    joined = core[n:] & core_o[sources]
    own_keys = keys
    keys = _merge_keys(keys, labels[sources[joined]].astype(np.int64), labels[n:][joined].astype(np.int64))
    lab = labels[:n]
    key = np.full(n, n, dtype=np.int64)
    key[lab >= 0] = keys[lab[lab >= 0]]
    if np.any(np.diff(keys) < 0):
        _border_keys(key, every, labels, core, keys, keys < own_keys, lengths, eps, min_samples, metric, threads, run)
    rank = _rank(key, n)
    out = np.where(key < n, rank[np.minimum(key, n)], -1).astype(labels.dtype)
    return out, core_o.copy()


def _border_keys(key, every, labels, core, keys, lowered, lengths, eps, min_samples, metric, threads, run):
    """Sets key[i] for the border originals that may be in reach of a cluster joined across a face.

    The engine gave a border point its lowest-numbered cluster in reach, and its
    numbers follow the clusters' own keys; joining lowers some keys. Only a border
    within eps of a lowered cluster's core point can be wrong: those lie no deeper
    inside the box than the deepest such core point plus eps. The points up to 2*eps
    deeper still (whose core flags are then exact) are grouped again, core points
    ordered by their joined cluster, so that the engine's lowest number is the
    lowest joined one.
    """
    n = key.size
    # Depth: the distance to the nearest periodic face, at most 1 per unit of any metric.
    depth = np.full(every.shape[0], np.inf)
    for k, length in enumerate(lengths):
        if length is not None:
            x = every[:, k].astype(np.float64)
            depth = np.minimum(depth, np.minimum(np.abs(x), np.abs(x - length)))
    joined_core = core & (labels >= 0) & lowered[np.maximum(labels, 0)]
    if not joined_core.any():
        return
    # A little more than eps: the depths are rounded as the distances are.
    reach = float(depth[joined_core].max()) + 1.0001 * eps
    region = np.flatnonzero(depth <= reach + 2.0002 * eps)
    point_key = np.where(core[region], keys[np.maximum(labels[region], 0)], n + 1)
    order = region[np.argsort(point_key, kind="stable")]
    labels2, core2, _ = run(every[order], eps, min_samples, metric, threads)
    relabel = np.full(int(labels2.max(initial=-1)) + 1, n, dtype=np.int64)
    relabel[labels2[core2]] = keys[labels[order][core2]]
    border = (order < n) & ~core[order] & (labels[order] >= 0) & (depth[order] <= reach) & (labels2 >= 0)
    key[order[border]] = relabel[labels2[border]]
