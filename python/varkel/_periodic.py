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
    if isinstance(box, (numbers.Real, np.number)) and not isinstance(box, (str, bytes)):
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
        if is_bool(value) or not isinstance(value, (numbers.Real, np.number)):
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
    bad = np.zeros(points.shape[0], dtype=bool)
    for k, length in enumerate(box):
        if length is not None:
            column = points[:, k]
            bad |= (column < 0) | (column >= length)
    if bad.any():
        i = int(np.flatnonzero(bad)[0])
        k = next(k for k, length in enumerate(box) if length is not None and not 0 <= points[i, k] < length)
        raise ValueError(
            f"point {i} {points[i].tolist()} lies outside the box on axis {k}: "
            f"periodic coordinates must be in [0, {box[k]})"
        )


def _images(points: np.ndarray, box, near_low, near_high) -> Tuple[np.ndarray, np.ndarray]:
    """Every image of the points that the reach flags ask for: (source index, coordinates).

    near_low[k] / near_high[k]: boolean columns, or None, for the points whose image is
    shifted by +L / -L along axis k. An image shifts along any non-empty choice of axes
    that its point asks for (corners too). Coordinates in int64 for integer points.
    """
    dims = points.shape[1]
    options = []
    for k in range(dims):
        axis = [(0, None)]
        if near_low[k] is not None:
            axis.append((1, near_low[k]))
        if near_high[k] is not None:
            axis.append((-1, near_high[k]))
        options.append(axis)
    flags = [f for f in (*near_low, *near_high) if f is not None]
    if not flags:
        return np.zeros(0, dtype=np.int64), np.zeros((0, dims), dtype=points.dtype)
    # The combinations only among the few points near some face.
    candidates = np.flatnonzero(np.logical_or.reduce(flags))
    base = points[candidates].astype(np.int64 if points.dtype.kind in "iu" else np.float64)
    sources, parts = [], []
    for choice in itertools.product(*options):
        if all(shift == 0 for shift, _ in choice):
            continue
        take = np.ones(candidates.size, dtype=bool)
        for _, flag in choice:
            if flag is not None:
                take &= flag[candidates]
        if not take.any():
            continue
        image = base[take].copy()
        for k, (shift, _) in enumerate(choice):
            if shift:
                image[:, k] += shift * box[k]
        sources.append(candidates[take])
        parts.append(image)
    if not parts:
        return np.zeros(0, dtype=np.int64), np.zeros((0, dims), dtype=base.dtype)
    return np.concatenate(sources), np.concatenate(parts)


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
    high = [None if L is None else pts[:, k].astype(np.int64) > L - eps for k, L in enumerate(lengths)]
    sources, ghosts = _images(pts, lengths, [None] * dims, high)
    if sources.size == 0:
        return _core.group(pts, eps, threads=threads, stats=stats)
    every = np.concatenate([pts, ghosts.astype(np.int32)])
    engine = _core.group(every, eps, threads=threads)
    lab = engine.labels[:n].astype(np.int64)
    ghost_lab = engine.labels[n:].astype(np.int64)
    groups = engine.n_groups
    # Nodes: engine groups 1..G, then one per original the engine left alone.
    first = np.full(groups + 1, n, dtype=np.int64)
    first[1 : 1 + lab.max(initial=0)] = _first_of_labels(lab, np.flatnonzero(lab > 0))
    keys = np.concatenate([first, np.arange(n, dtype=np.int64)])
    linked = ghost_lab > 0
    own = lab[sources[linked]]
    a = np.where(own > 0, own, groups + 1 + sources[linked])
    keys = _merge_keys(keys, a, ghost_lab[linked])
    key = np.where(lab > 0, keys[lab], keys[groups + 1 : groups + 1 + n])
    joined_alone = np.zeros(n, dtype=bool)
    joined_alone[sources[linked][own == 0]] = True
    key[(lab == 0) & ~joined_alone] = n
    rank = _rank(key, n)
    labels = np.where(key < n, rank[np.minimum(key, n)] + 1, 0).astype(np.int32)
    count = int(rank[n]) + 1 if n else 0
    records = _stats(pts, labels, count) if stats else None
    return _core.GroupResult(labels, count, records, pts)


def _stats(pts: np.ndarray, labels: np.ndarray, count: int) -> np.ndarray:
    """The group records of the points as given (a group that wraps spans the box)."""
    from . import _varkel
    from ._stats import STATS_DTYPE

    axes = "xyz"[: pts.shape[1]]
    fields = [("count", "<i4"), ("first", "<i4")]
    fields += [(f"{c}_min", "<i4") for c in axes] + [(f"{c}_max", "<i4") for c in axes]
    fields += [(f"sum_{c}", "<i8") for c in axes]
    dtype = STATS_DTYPE if np.dtype(fields) == STATS_DTYPE else np.dtype(fields)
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
    low = [None if L is None else points[:, k] <= margin for k, L in enumerate(lengths)]
    high = [None if L is None else points[:, k] >= L - margin for k, L in enumerate(lengths)]
    exact = points.dtype.kind == "i" and all(L is None or float(L).is_integer() for L in lengths)
    shifts = [None if L is None else int(L) for L in lengths] if exact else lengths
    sources, ghosts = _images(points if exact else points.astype(np.float64), shifts, low, high)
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
    keys = _merge_keys(keys, labels[sources[joined]].astype(np.int64), labels[n:][joined].astype(np.int64))
    if np.any(np.diff(keys) < 0):
        # A border point takes the lowest-numbered cluster in its reach: regroup with the
        # core images ordered by their joined cluster, so that the engine's numbers follow it.
        point_key = np.where(core, keys[np.maximum(labels, 0)], n + 1)
        order = np.argsort(point_key, kind="stable")
        labels2, core2, _ = run(every[order], eps, min_samples, metric, threads)
        back = np.empty_like(order)
        back[order] = np.arange(order.size)
        relabel = np.full(int(labels2.max(initial=-1)) + 1, n, dtype=np.int64)
        relabel[labels2[core2]] = keys[labels[order][core2]]
        keys, labels = relabel, labels2[back]
    lab = labels[:n]
    key = np.full(n, n, dtype=np.int64)
    key[lab >= 0] = keys[lab[lab >= 0]]
    rank = _rank(key, n)
    out = np.where(key < n, rank[np.minimum(key, n)], -1).astype(labels.dtype)
    return out, core_o.copy()
