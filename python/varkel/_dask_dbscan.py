"""Density grouping (DBSCAN) of Dask point collections, split by space over the workers.

The labels and core points equal those of :func:`varkel.dbscan` on the
concatenated points. The stages, each a layer of pure tasks:

1. Boundaries: stripes in x and tiles in y at the quantiles of a sample, as
   varkel.dask.group cuts them, but never closer than the halo width ``h``.
2. Route: every point goes to its own tile and to each tile whose rectangle,
   widened by ``h`` (a little over ``2 eps``), holds it: the halo.

       +---------------------+
       |   h   outer halo    |      own points: exact core flags, since
       |   +-------------+   |      every neighbour lies within eps < h;
       |   | eps  inner  |   |      inner halo (within eps of the tile):
       |   |   +-----+   |   |      exact core flags too, their neighbours
       |   |   | own |   |   |      lie within 2 eps of the tile.
       |   |   +-----+   |   |
       |   +-------------+   |
       +---------------------+

3. Dense: the engine groups tile + halo. Own and inner-halo core flags are
   exact; an outer-halo point may miss neighbours, so it can only look less
   core than it is. Every local cluster then lies inside one true cluster,
   and every core-core pair with an own end is inside one tile's run. A
   local cluster is named by its lowest global core index (a node); it
   links its node to the global index of each halo core point it holds, and
   to each own core point that another tile's halo holds (itself too when
   it is that point, so that it learns its root).
4. Merge (one task, sized by the seam core points): connected components of
   the links; the lowest member of a component is its cluster's lowest core
   index, the root.
5. Rank: roots numbered in ascending order through rank buckets, as
   varkel.dask.group does, so nothing of size n passes through the client.
6. Label: with every local cluster's final number known, the tile is
   grouped again with its points ordered by that number, so the engine's
   rule for border points (the lowest-numbered cluster among the core
   neighbours) picks the lowest final number. When the local numbering
   already follows the final one, the first run's labels are kept.

Every distance test is the engine's; the halo tests only need to hold a
superset of the neighbours, and ``h`` is wide enough that double rounding
of the coordinate differences never leaves a neighbour out.
"""
from __future__ import annotations

import math
import operator
from typing import Any, NamedTuple, Optional, Tuple

import numpy as np

import dask.array as da
from dask.base import tokenize
from dask.delayed import Delayed

from . import _dask_tasks as tasks
from ._args import INT32_MAX
from ._density import (
    ParameterError,
    check_algorithm,
    check_eps,
    check_leaf_size,
    check_metric,
    check_min_samples,
    check_n_jobs,
    check_sample_weight,
    run,
)

# Relative slack on the halo widths. A coordinate difference rounded to
# double is off by at most 2^-52 of itself; 2^-30 covers that many times over.
SLACK = 2.0**-30

_EMPTY_I64 = np.empty(0, np.int64)


def halo_width(eps: float) -> float:
    """The tile widening h: within it lie the neighbours of every point within eps of the tile."""
    inner = eps * (1 + SLACK)
    return (inner + eps) * (1 + SLACK)


# Task bodies: plain numpy functions of numpy arrays and the tuples below,
# so any worker can run any task and a lost result is recomputed the same.


class Bounds(NamedTuple):
    x: np.ndarray  # tx - 1 stripe boundaries, ascending, inf where a stripe stays empty
    y: np.ndarray  # (tx, ty - 1) tile boundaries in y of each stripe


class DPiece(NamedTuple):
    """The points of one run sent to one tile: its own and its halo, in input order."""

    xy: np.ndarray  # engine points: int32 or float64 (m, 2)
    position: np.ndarray  # int32, within the run
    own: np.ndarray  # bool: the point lies in the tile


class DRouted(NamedTuple):
    pieces: list
    length: int
    index: object  # a frame's index, for the labels; None for an array


class DenseState(NamedTuple):
    """What a tile keeps from its first grouping until its labels are written."""

    xy: np.ndarray
    index: np.ndarray  # int64 global index, ascending
    own: np.ndarray
    labels: np.ndarray  # the engine's int32 labels, -1 noise
    core: np.ndarray
    node: np.ndarray  # per local cluster: its lowest global core index


class Dense(NamedTuple):
    state: DenseState
    links: tuple  # (u, v): node of a local cluster, global index of one of its core points


class TileRoots(NamedTuple):
    nodes: np.ndarray  # a tile's linked nodes, ascending
    roots: np.ndarray


class DMapping(NamedTuple):
    root: np.ndarray  # per local cluster
    asked: np.ndarray  # the distinct roots, ascending


class DResolved(NamedTuple):
    questions: list
    mapping: DMapping


def points_of(block, floating: bool, where: str) -> np.ndarray:
    """A chunk (numpy (m, 1|2) or a frame with x, y) as the engine reads it: int32 or float64 (m, 2)."""
    from ._density import _from_frame

    if hasattr(block, "columns"):
        a, _ = _from_frame(block[["x", "y"]])
    else:
        a = np.asarray(block)
    if a.ndim != 2 or a.shape[1] not in (1, 2):
        raise ValueError(f"a chunk of points must have shape (m, 2), got {a.shape}")
    if a.dtype.kind not in "biuf":
        raise TypeError(f"points must have a real number dtype, got {a.dtype}")
    if a.shape[1] == 1:
        a = np.hstack([a, np.zeros_like(a)])
    if not floating:
        return np.ascontiguousarray(a, dtype=np.int32)
    with np.errstate(over="ignore"):
        xy = np.ascontiguousarray(a, dtype=np.float64)
    finite = np.isfinite(xy)
    if not finite.all():
        row = int(np.flatnonzero(~finite.all(axis=1))[0])
        what = "NaN" if np.isnan(xy[row]).any() else "infinity"
        raise ValueError(f"points contain {what} ({where(row)}); every coordinate must be finite")
    return xy


def _run_points(blocks, floating, first_rows):
    parts = [points_of(b, floating, _where(first)) for b, first in zip(blocks, first_rows)]
    return np.concatenate(parts) if len(parts) > 1 else parts[0]


def _where(first):
    """How an error names a row of a chunk: globally when the chunk sizes are known."""
    if isinstance(first, tuple):
        return lambda row: f"first in row {row} of chunk {first[1]}"
    return lambda row: f"first in row {first + row}"


def sample(blocks, floating, first_rows, seed, k):
    """Up to k points of a run of chunks as float64, drawn without replacement, reproducibly."""
    xy = _run_points(blocks, floating, first_rows)
    if len(xy) > k:
        pick = np.random.default_rng(seed).choice(len(xy), size=k, replace=False)
        xy = xy[np.sort(pick)]
    return xy.astype(np.float64)


def _cuts(values, parts, gap):
    """parts - 1 boundaries at the quantiles of sorted values, each more than gap above the last."""
    out, prev, m = [], None, len(values)
    for i in range(1, parts):
        if m == 0:
            break
        b = float(values[(i * m) // parts])
        if b <= values[0] or (prev is not None and not b - prev > gap):
            continue
        out.append(b)
        prev = b
    out += [math.inf] * (parts - 1 - len(out))
    return np.array(out, dtype=np.float64)


def bounds(samples, tx, ty, h):
    """Stripe boundaries in x, then tile boundaries in y within each stripe, more than h apart.

    Boundaries more than h apart keep every point out of the halo of any
    stripe or row but its own and the adjacent ones.
    """
    kept = [s for s in samples if len(s)]
    xy = np.concatenate(kept) if kept else np.empty((0, 2))
    bx = _cuts(np.sort(xy[:, 0]), tx, h)
    by = np.full((tx, max(ty - 1, 0)), math.inf)
    if ty > 1 and len(xy):
        stripe = np.searchsorted(bx, xy[:, 0], side="right")
        for s in range(tx):
            by[s] = _cuts(np.sort(xy[stripe == s, 1]), ty, h)
    return Bounds(bx, by)


def _rows(y, stripe, by, tx, ty):
    """The row of each y within its given stripe."""
    if ty == 1:
        return np.zeros(len(y), dtype=np.int64)
    out = np.empty(len(y), dtype=np.int64)
    order = np.argsort(stripe, kind="stable")
    ends = np.cumsum(np.bincount(stripe, minlength=tx))
    for s, (a, b) in enumerate(zip(ends - np.diff(np.r_[0, ends]), ends)):
        if b > a:
            out[order[a:b]] = np.searchsorted(by[s], y[order[a:b]], side="right")
    return out


def destinations(xy, bnds, tx, ty, h):
    """Every (point, tile) pair a point goes to, and whether the tile is the point's own.

    The differences are taken in double as the engine takes them; rounding is
    monotone, so a point beside a tile is no farther from the tile's edge
    than from any of its points.
    """
    x = xy[:, 0].astype(np.float64)
    y = xy[:, 1].astype(np.float64)
    bx, by = bnds
    stripe = np.searchsorted(bx, x, side="right")
    low_y = np.concatenate([np.full((tx, 1), -math.inf), by], axis=1)
    high_y = np.concatenate([by, np.full((tx, 1), math.inf)], axis=1)
    points, tiles, own = [], [], []
    for ds in (-1, 0, 1):
        if ds == 0:
            p, s = np.arange(len(x)), stripe
        else:
            s = stripe + ds
            p = np.flatnonzero((s >= 0) & (s < tx))
            s = s[p]
            with np.errstate(invalid="ignore"):
                near = x[p] - bx[s] <= h if ds < 0 else bx[s - 1] - x[p] <= h
            p, s = p[near], s[near]
        row = _rows(y[p], s, by, tx, ty)
        for dr in (-1, 0, 1):
            if dr == 0:
                q, r, t = p, row, s
            else:
                r = row + dr
                ok = np.flatnonzero((r >= 0) & (r < ty))
                q, r, t = p[ok], r[ok], s[ok]
                with np.errstate(invalid="ignore"):
                    near = y[q] - high_y[t, r] <= h if dr < 0 else low_y[t, r] - y[q] <= h
                q, r, t = q[near], r[near], t[near]
            points.append(q)
            tiles.append(t * ty + r)
            own.append(np.full(len(q), ds == 0 and dr == 0))
    return np.concatenate(points), np.concatenate(tiles), np.concatenate(own)


def route(blocks, floating, first_rows, bnds, tx, ty, h, keep_index):
    """Sends every point of a run of chunks to its tile and to the tiles whose halo holds it."""
    xy = _run_points(blocks, floating, first_rows)
    if len(xy) > INT32_MAX:
        raise ValueError("a chunk may hold at most 2^31 - 1 points")
    point, tile, own = destinations(xy, bnds, tx, ty, h)
    order = np.lexsort((point, tile))
    point, tile, own = point[order], tile[order], own[order]
    ends = np.cumsum(np.bincount(tile, minlength=tx * ty))
    starts = ends - np.diff(np.r_[0, ends])
    pieces = [DPiece(xy[point[a:b]], point[a:b].astype(np.int32), own[a:b]) for a, b in zip(starts, ends)]
    return DRouted(pieces, len(xy), blocks[0].index if keep_index else None)


def dense(pieces, offs, bnds, t, tx, ty, eps, h, min_samples, metric, threads):
    """Core flags and local clusters of one tile with its halo, and the links they make. @return Dense."""
    if pieces:
        xy = np.concatenate([p.xy for p in pieces])
        own = np.concatenate([p.own for p in pieces])
        index = np.concatenate([p.position.astype(np.int64) + offs[run] for run, p in enumerate(pieces)])
    else:
        xy, own, index = np.empty((0, 2), np.int32), np.empty(0, bool), _EMPTY_I64
    labels, core, _ = run(xy, eps, min_samples, metric, threads, wide=False)
    ci = np.flatnonzero(core)
    # Clusters are numbered by lowest core index, and the tile's points ascend in global index.
    _, first = np.unique(labels[ci], return_index=True)
    node = index[ci[first]]
    halo_core = ci[~own[ci]]
    own_core = ci[own[ci]]
    point, tile, _ = destinations(xy[own_core], bnds, tx, ty, h)
    shared = own_core[np.unique(point[tile != t])]
    members = np.concatenate([halo_core, shared])
    # A node that is itself the shared point still links: it asks the merge for its root.
    links = (node[labels[members]], index[members])
    return Dense(DenseState(xy, index, own, labels, core, node), links)


def merge(links, ntiles):
    """Unites all links. @return per tile, the roots of its linked nodes."""
    u = np.concatenate([k[0] for k in links]) if links else _EMPTY_I64
    if len(u) == 0:
        return [TileRoots(_EMPTY_I64, _EMPTY_I64)] * ntiles
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    v = np.concatenate([k[1] for k in links])
    vertices = np.unique(np.concatenate([u, v]))
    m = len(vertices)
    edges = coo_matrix((np.ones(len(u), np.int8), (np.searchsorted(vertices, u), np.searchsorted(vertices, v))), shape=(m, m))
    _, component = connected_components(edges, directed=False)
    # vertices ascend, so each component's first is its lowest: the cluster's lowest core index.
    _, head = np.unique(component, return_index=True)
    root = vertices[head][component]
    out = []
    for k in links:
        nodes = np.unique(k[0])
        out.append(TileRoots(nodes, root[np.searchsorted(vertices, nodes)]))
    return out


def resolve(state, merged, offs, nbuckets):
    """Each local cluster's root, and the questions for the rank buckets. @return DResolved."""
    root = state.node.copy()
    if len(merged.nodes) and len(root):
        k = np.minimum(np.searchsorted(merged.nodes, root), len(merged.nodes) - 1)
        hit = merged.nodes[k] == root
        root[hit] = merged.roots[k[hit]]
    asked = np.unique(root)
    # A root is counted by the tile that owns its point.
    own_index = state.index[state.own]
    at = np.minimum(np.searchsorted(own_index, asked), max(len(own_index) - 1, 0))
    owned = asked[own_index[at] == asked] if len(own_index) else _EMPTY_I64
    edges = tasks.bucket_edges(offs, nbuckets)
    owned_by = np.split(owned, np.searchsorted(owned, edges[1:-1]))
    asked_by = np.split(asked, np.searchsorted(asked, edges[1:-1]))
    questions = [tasks.Question(o, a, None) for o, a in zip(owned_by, asked_by)]
    return DResolved(questions, DMapping(root, asked))


def label(state, mapping, answers, offs, eps, min_samples, metric, threads):
    """Final labels and core flags of one tile's own points. @return per run: (positions, labels, core)."""
    ranks = np.concatenate(answers).astype(np.int64) if answers else _EMPTY_I64
    final = ranks[np.searchsorted(mapping.asked, mapping.root)] - 1
    labels, core = state.labels, state.core
    if len(final) > 1 and (np.diff(final) < 0).any():
        # Regroup with the points ordered by final number, core points first:
        # the local numbering then follows the final one and a border point's
        # lowest local cluster is its lowest final one.
        key = np.where(core, final[np.maximum(labels, 0)], np.iinfo(np.int64).max)
        order = np.argsort(key, kind="stable")
        again, _, _ = run(state.xy[order], eps, min_samples, metric, threads, wide=False)
        ci = np.flatnonzero(state.core[order])
        _, first = np.unique(again[ci], return_index=True)
        number = key[order][ci[first]]
        labels = np.empty_like(again)
        labels[order] = again
        out = np.where(labels >= 0, number[np.maximum(labels, 0)] if len(number) else -1, -1)
    else:
        out = np.where(labels >= 0, final[np.maximum(labels, 0)] if len(final) else -1, -1)
    own = np.flatnonzero(state.own)
    index = state.index[own]
    out, core = out[own].astype(np.intp), core[own]
    cut = np.searchsorted(index, offs)
    return [
        ((index[a:b] - offs[run]).astype(np.int32), out[a:b], core[a:b])
        for run, (a, b) in enumerate(zip(cut[:-1], cut[1:]))
    ]


def assemble(pieces, offs, run):
    """The labels and core flags of one run."""
    n = int(offs[run + 1] - offs[run])
    labels = np.full(n, -1, dtype=np.intp)
    core = np.zeros(n, dtype=bool)
    for position, lab, flags in pieces:
        labels[position] = lab
        core[position] = flags
    return labels, core


def chunk_labels(assembled, a, b, index):
    labels = assembled[0][a:b]
    if index is None:
        return labels
    import pandas as pd

    return pd.Series(labels, index=index, name="label")


def chunk_core(assembled, offs, run, a, b, frame):
    """Global indices of the core points of one chunk, ascending."""
    core = assembled[1][a:b]
    out = np.flatnonzero(core).astype(np.int64) + (int(offs[run]) + a)
    if not frame:
        return out
    import pandas as pd

    return pd.Series(out, name="core_sample_index")


def chunk_components(block, assembled, a, b):
    """The input rows of one chunk's core points, in the input's dtype."""
    core = np.flatnonzero(assembled[1][a:b])
    if hasattr(block, "columns"):
        return block[["x", "y"]].iloc[core]
    return np.asarray(block)[core]


# The graph.


class _Density(NamedTuple):
    eps: float
    h: float
    min_samples: int
    metric: int
    threads: int
    floating: bool
    tx: int
    ty: int
    runs: list
    buckets: int

    @property
    def ntiles(self):
        return self.tx * self.ty


def _prepare(points):
    """Validates the input from its metadata. @return varkel.dask's _Input."""
    if isinstance(points, da.Array):
        if points.ndim != 2 or points.shape[1] not in (1, 2):
            raise ValueError(f"points must have shape (n, 2), got {points.shape}")
        if points.dtype.kind not in "biuf":
            raise TypeError(f"points must have a real number dtype, got {points.dtype}")
        if len(points.chunks[1]) != 1:
            points = points.rechunk({1: points.shape[1]})
        rows = points.chunks[0]
        if any(not math.isnan(r) and r > INT32_MAX for r in rows):
            raise ValueError("a chunk may hold at most 2^31 - 1 points")
        return vd._Input(points, points.dtype, vd._chunk_keys(points, False), rows, points.shape[0], False)
    if vd._is_frame(points):
        missing = [c for c in ("x", "y") if c not in points.columns]
        if missing:
            raise ValueError(f"a point frame needs numeric columns x and y; missing {missing}")
        for c in ("x", "y"):
            if getattr(points.dtypes[c], "kind", "O") not in "biuf":
                raise TypeError(f"column {c} must have a real number dtype, got {points.dtypes[c]}")
        plain = all(isinstance(points.dtypes[c], np.dtype) for c in ("x", "y"))
        # Nullable columns are read as float64, a missing value as NaN, which is refused.
        dtype = np.result_type(points.dtypes["x"], points.dtypes["y"]) if plain else np.dtype(np.float64)
        frame = points[["x", "y"]]
        keys = vd._chunk_keys(frame, True)
        return vd._Input(frame, dtype, keys, (math.nan,) * len(keys), math.nan, True)
    if isinstance(points, np.ndarray):
        raise TypeError("points must be a dask array or dask DataFrame; use varkel.dbscan for a numpy array")
    raise TypeError(f"points must be a dask array (n, 2) or a dask DataFrame with x, y, not {type(points).__name__}")


def _first_rows(source):
    """Per chunk, its first global row when the chunk sizes are known, else ("chunk", i), for error messages."""
    if any(math.isnan(r) for r in source.rows):
        return [("chunk", i) for i in range(len(source.keys))]
    return [int(v) for v in np.r_[0, np.cumsum(source.rows)][:-1]]


def _bounds_stage(graph, source, plan):
    name = graph.name("dbscan-bounds")
    if not source.keys:
        return graph.add("dbscan-bounds", {name: (bounds, [], plan.tx, plan.ty, plan.h)}, [])
    from dask.graph_manipulation import clone

    # Sampled from a copy of the input graph, so the chunks are read again
    # for routing instead of all being held until the boundaries are known.
    copy = clone(source.collection, seed=graph.token)
    graph.include(copy, len(source.keys))
    copy_keys = vd._chunk_keys(copy, source.frame)
    runs = plan.runs
    k = min(len(runs), vd.MAX_SAMPLED_RUNS)
    picked = sorted({(i * len(runs)) // k for i in range(k)})
    per_run = max(16, math.ceil(vd.SAMPLE_PER_TILE * plan.ntiles / len(picked)))
    sname = graph.name("dbscan-sample")
    first = _first_rows(source)
    layer = {
        (sname, run): (sample, [copy_keys[i] for i in runs[run]], plan.floating, [first[i] for i in runs[run]], run, per_run)
        for run in picked
    }
    sampled = graph.add("dbscan-sample", layer, copy.__dask_layers__())
    task = (bounds, [(sampled, run) for run in picked], plan.tx, plan.ty, plan.h)
    return graph.add("dbscan-bounds", {name: task}, [sampled])


def _build(source, plan, token):
    """The density layers over the input. @return the graph and the layer names of labels and core indices."""
    graph = vd._Graph(source, token)
    bnds = _bounds_stage(graph, source, plan)
    first = _first_rows(source)
    runs, tiles, buckets = range(len(plan.runs)), range(plan.ntiles), range(plan.buckets)
    name = graph.name("dbscan-route")
    layer = {
        (name, run): (
            route,
            [source.keys[i] for i in chunks],
            plan.floating,
            [first[i] for i in chunks],
            bnds,
            plan.tx,
            plan.ty,
            plan.h,
            source.frame,
        )
        for run, chunks in enumerate(plan.runs)
    }
    routed = graph.add("dbscan-route", layer, [*source.collection.__dask_layers__(), bnds])
    name = graph.name("dbscan-piece")
    layer = {(name, run, t): (operator.getitem, vd._field((routed, run), "pieces"), t) for run in runs for t in tiles}
    piece = graph.add("dbscan-piece", layer, [routed])
    length = graph.add("dbscan-len", {(graph.name("dbscan-len"), run): vd._field((routed, run), "length") for run in runs}, [routed])
    offs = graph.add("dbscan-offsets", {graph.name("dbscan-offsets"): (tasks.offsets, [(length, run) for run in runs])}, [length])

    common = (plan.eps, plan.min_samples, plan.metric, plan.threads)
    name = graph.name("dbscan-dense")
    layer = {
        (name, t): (dense, [(piece, run, t) for run in runs], offs, bnds, t, plan.tx, plan.ty, plan.eps, plan.h, *common[1:])
        for t in tiles
    }
    densed = graph.add("dbscan-dense", layer, [piece, offs, bnds])
    state = graph.add("dbscan-state", {(graph.name("dbscan-state"), t): vd._field((densed, t), "state") for t in tiles}, [densed])
    links = graph.add("dbscan-links", {(graph.name("dbscan-links"), t): vd._field((densed, t), "links") for t in tiles}, [densed])
    merged_all = graph.add("dbscan-merge", {graph.name("dbscan-merge"): (merge, [(links, t) for t in tiles], plan.ntiles)}, [links])
    name = graph.name("dbscan-merged")
    merged = graph.add("dbscan-merged", {(name, t): (operator.getitem, merged_all, t) for t in tiles}, [merged_all])

    name = graph.name("dbscan-resolve")
    layer = {(name, t): (resolve, (state, t), (merged, t), offs, plan.buckets) for t in tiles}
    resolved = graph.add("dbscan-resolve", layer, [state, merged, offs])
    name = graph.name("dbscan-mapping")
    mapping = graph.add("dbscan-mapping", {(name, t): vd._field((resolved, t), "mapping") for t in tiles}, [resolved])
    name = graph.name("dbscan-ask")
    layer = {(name, t, b): (operator.getitem, vd._field((resolved, t), "questions"), b) for t in tiles for b in buckets}
    ask = graph.add("dbscan-ask", layer, [resolved])
    name = graph.name("dbscan-firsts")
    firsts = graph.add("dbscan-firsts", {(name, b): (tasks.firsts, [(ask, t, b) for t in tiles]) for b in buckets}, [ask])
    name = graph.name("dbscan-count")
    count = graph.add("dbscan-count", {(name, b): (tasks.count, (firsts, b)) for b in buckets}, [firsts])
    name = graph.name("dbscan-rankbase")
    base = graph.add("dbscan-rankbase", {name: (tasks.rank_base, [(count, b) for b in buckets])}, [count])
    name = graph.name("dbscan-rank")
    layer = {(name, b): (tasks.rank, (firsts, b), base, b, [(ask, t, b) for t in tiles], False) for b in buckets}
    ranked = graph.add("dbscan-rank", layer, [firsts, base, ask])
    name = graph.name("dbscan-answer")
    layer = {(name, b, t): (operator.getitem, vd._field((ranked, b), "answers"), t) for b in buckets for t in tiles}
    answer = graph.add("dbscan-answer", layer, [ranked])

    name = graph.name("dbscan-label")
    layer = {
        (name, t): (label, (state, t), (mapping, t), [(answer, b, t) for b in buckets], offs, *common) for t in tiles
    }
    labelled = graph.add("dbscan-label", layer, [state, mapping, answer, offs])
    name = graph.name("dbscan-lpiece")
    lpiece = graph.add("dbscan-lpiece", {(name, t, run): (operator.getitem, (labelled, t), run) for t in tiles for run in runs}, [labelled])
    name = graph.name("dbscan-run")
    layer = {(name, run): (assemble, [(lpiece, t, run) for t in tiles], offs, run) for run in runs}
    assembled = graph.add("dbscan-run", layer, [lpiece, offs])
    # Each chunk's slice of its run: (run, start, stop), stop None for a run of one chunk.
    slices = []
    for run, chunks in enumerate(plan.runs):
        start = 0
        for i in chunks:
            stop = None if len(chunks) == 1 else start + source.rows[i]
            slices.append((run, start, stop))
            start = stop or 0
    index = None
    if source.frame:
        name = graph.name("dbscan-index")
        index = graph.add("dbscan-index", {(name, run): vd._field((routed, run), "index") for run in runs}, [routed])
    name = graph.name("dbscan-labels")
    layer = {
        (name, i): (chunk_labels, (assembled, run), a, b, (index, run) if source.frame else None)
        for i, (run, a, b) in enumerate(slices)
    }
    labels = graph.add("dbscan-labels", layer, [assembled] + ([index] if source.frame else []))
    name = graph.name("dbscan-core")
    layer = {
        (name, i): (chunk_core, (assembled, run), offs, run, a, b, source.frame) for i, (run, a, b) in enumerate(slices)
    }
    core = graph.add("dbscan-core", layer, [assembled, offs])
    return graph, labels, core, assembled, slices


def _plan(source, eps, min_samples, metric, threads, tiles):
    tx, ty = vd._tiles_arg(tiles, source.n, len(source.keys))
    runs = vd._runs(source.rows)
    floating = not np.can_cast(source.dtype, np.int32)
    return _Density(eps, halo_width(eps), min_samples, metric, threads, floating, tx, ty, runs, max(1, min(len(runs), tx * ty)))


class _Lazy(NamedTuple):
    core: Any
    labels: Any
    components: Any
    tiles: Tuple[int, int]


def lazy_dbscan(points, eps, min_samples, metric, threads, tiles, components=False) -> _Lazy:
    """The density grouping of checked arguments as dask collections of the input's kind."""
    source = _prepare(points)
    plan = _plan(source, eps, min_samples, metric, threads, tiles)
    token = tokenize(
        "dbscan", source.collection, plan, vd.RUN_POINTS, vd.SAMPLE_PER_TILE, vd.MAX_SAMPLED_RUNS, SLACK
    )
    graph, labels, core, assembled, slices = _build(source, plan, token)
    rows = tuple(source.rows)
    if components:
        from dask.graph_manipulation import clone

        # A second read of the input, so no chunk is held from routing until the labels are known.
        copy = clone(source.collection, seed=token + "-components")
        graph.include(copy, len(source.keys))
        copy_keys = vd._chunk_keys(copy, source.frame)
        name = graph.name("dbscan-components")
        # An array's blocks are (i, 0): one block across the columns.
        key = (lambda i: (name, i)) if source.frame else (lambda i: (name, i, 0))
        layer = {key(i): (chunk_components, copy_keys[i], (assembled, run), a, b) for i, (run, a, b) in enumerate(slices)}
        components = graph.add("dbscan-components", layer, [assembled, *copy.__dask_layers__()])
    hlg = graph.hlg()
    nchunks = len(source.keys)
    if source.frame:
        import dask.dataframe as dd
        import pandas as pd

        meta = pd.Series(np.empty(0, np.intp), index=source.collection._meta.index, name="label")
        lab = dd.from_delayed(
            [Delayed((labels, i), hlg, layer=labels) for i in range(nchunks)],
            meta=meta,
            divisions=source.collection.divisions,
            prefix="varkel-out",
            verify_meta=False,
        )
        meta = pd.Series(np.empty(0, np.int64), name="core_sample_index")
        cor = dd.from_delayed([Delayed((core, i), hlg, layer=core) for i in range(nchunks)], meta=meta, prefix="varkel-out", verify_meta=False)
        comp = None
        if components:
            comp = dd.from_delayed(
                [Delayed((components, i), hlg, layer=components) for i in range(nchunks)],
                meta=source.collection._meta,
                prefix="varkel-out",
                verify_meta=False,
            )
        return _Lazy(cor, lab, comp, (plan.tx, plan.ty))
    lab = da.Array(hlg, labels, chunks=(rows,), dtype=np.intp, meta=np.empty(0, np.intp))
    cor = da.Array(hlg, core, chunks=((math.nan,) * nchunks,), dtype=np.int64, meta=np.empty(0, np.int64))
    comp = None
    if components:
        width = source.collection.shape[1]
        comp = da.Array(
            hlg,
            components,
            chunks=((math.nan,) * nchunks, (width,)),
            dtype=source.dtype,
            meta=np.empty((0, width), source.dtype),
        )
    return _Lazy(cor, lab, comp, (plan.tx, plan.ty))


def _check(eps, min_samples, metric, metric_params, p, algorithm, leaf_size, n_jobs):
    eps = check_eps(eps)
    min_samples = check_min_samples(min_samples)
    code = check_metric(metric, p, metric_params)
    check_algorithm(algorithm)
    check_leaf_size(leaf_size)
    threads = check_n_jobs(n_jobs)
    return eps, min_samples, code, threads


def dbscan(
    points,
    eps: float = 0.5,
    *,
    min_samples: int = 5,
    metric: str = "euclidean",
    metric_params: Optional[dict] = None,
    algorithm: str = "auto",
    leaf_size: int = 30,
    p: Optional[float] = None,
    sample_weight: None = None,
    n_jobs: Optional[int] = None,
    tiles=None,
):
    """Density grouping (DBSCAN) of a dask array or DataFrame, exactly as :func:`varkel.dbscan` would.

    The result is lazy: nothing is grouped until it is computed, and
    nothing of the size of the points passes through the client.

    Parameters
    ----------
    points : dask.array.Array or dask.dataframe.DataFrame
        An array of shape ``(n, 2)`` (or ``(n, 1)``, points on a line) of any
        integer or floating dtype, or a frame with numeric columns ``x`` and
        ``y``.
    eps, min_samples, metric, metric_params, algorithm, leaf_size, p
        As for :func:`varkel.dbscan`.
    sample_weight : None
        Not supported; anything but None raises TypeError.
    n_jobs : int or None, default None
        Engine threads in each tile task: None or 1 for one, -1 for all cores.
    tiles : int or tuple of int, optional
        The number of tiles the plane is cut into, or ``(in x, in y)``, as
        for :func:`varkel.dask.group`.

    Returns
    -------
    core_sample_indices : dask.array.Array or dask.dataframe.Series
        int64 global indices of the core points, ascending; one chunk per
        input chunk (sizes unknown until computed).
    labels : dask.array.Array or dask.dataframe.Series
        intp, chunked like the input (for a frame, a Series named ``label``
        on its index): 0, 1, ... by each cluster's lowest core index, -1
        for noise.

    Raises
    ------
    varkel.ParameterError
        A parameter :func:`varkel.dbscan` refuses.
    TypeError
        A dtype that is not a real number, input that is no dask
        collection, a ``sample_weight``.
    ValueError
        A shape other than ``(n, 2)`` or ``(n, 1)``, a frame without ``x``
        and ``y``, fewer than one tile; NaN or infinity in the points when
        computed (the message names the first row).

    Notes
    -----
    Compute both results in one call (``dask.compute(core, labels)``):
    computing them one after the other groups the points twice.

    Examples
    --------
    >>> import numpy as np, dask, dask.array as da, varkel.dask
    >>> X = np.array([[0, 0], [0, 1], [1, 0], [5, 5], [5, 6], [9, 0]])
    >>> core, labels = varkel.dask.dbscan(da.from_array(X, chunks=(4, 2)), eps=1.5, min_samples=2, tiles=2)
    >>> dask.compute(core, labels)
    (array([0, 1, 2, 3, 4]), array([ 0,  0,  0,  1,  1, -1]))
    """
    args = _check(eps, min_samples, metric, metric_params, p, algorithm, leaf_size, n_jobs)
    check_sample_weight(sample_weight)
    res = lazy_dbscan(points, *args, tiles)
    return res.core, res.labels


def make_estimator(bases):
    """varkel.dask.DBSCAN on the given base classes (scikit-learn's, when it is importable)."""

    class DBSCAN(*bases):
        """Density grouping (DBSCAN) of a dask array or DataFrame, as :class:`varkel.DBSCAN` on the concatenated points.

        The constructor stores its arguments as given; :meth:`fit` checks
        them and the input's metadata and builds the grouping, lazily: the
        fitted attributes are dask collections that share one graph, and
        nothing is grouped until they are computed or persisted. Compute
        them together (``dask.compute(m.labels_, m.core_sample_indices_,
        m.components_)``, or ``client.persist``) to group once.

        Parameters
        ----------
        eps, min_samples, metric, metric_params, algorithm, leaf_size, p, n_jobs
            As for :class:`varkel.DBSCAN`; ``n_jobs`` is the engine's
            threads in each tile task.
        tiles : int or tuple of int, optional
            As for :func:`varkel.dask.group`.

        Attributes
        ----------
        labels_ : dask.array.Array or dask.dataframe.Series
            intp labels chunked like the input; -1 for noise.
        core_sample_indices_ : dask.array.Array or dask.dataframe.Series
            int64 global indices of the core points, ascending.
        components_ : dask.array.Array or dask.dataframe.DataFrame
            The core points' rows of the input, in its dtype, read again
            from the input when computed.
        n_features_in_ : int
            The input's columns.
        tiles_ : tuple of int
            The tiles used, ``(in x, in y)``.

        Examples
        --------
        >>> import numpy as np, dask, dask.array as da
        >>> from varkel.dask import DBSCAN
        >>> X = da.from_array(np.array([[0.0, 0.0], [0.0, 1.0], [5.0, 5.0], [9.0, 0.0]]), chunks=(2, 2))
        >>> model = DBSCAN(eps=1.5, min_samples=2).fit(X)
        >>> dask.compute(model.labels_, model.core_sample_indices_)
        (array([ 0,  0, -1, -1]), array([0, 1]))
        """

        def __init__(
            self,
            eps: float = 0.5,
            *,
            min_samples: int = 5,
            metric: str = "euclidean",
            metric_params: Optional[dict] = None,
            algorithm: str = "auto",
            leaf_size: int = 30,
            p: Optional[float] = None,
            n_jobs: Optional[int] = None,
            tiles=None,
        ) -> None:
            self.eps = eps
            self.min_samples = min_samples
            self.metric = metric
            self.metric_params = metric_params
            self.algorithm = algorithm
            self.leaf_size = leaf_size
            self.p = p
            self.n_jobs = n_jobs
            self.tiles = tiles

        def fit(self, X, y: Any = None, sample_weight: None = None):
            """Checks the arguments and builds the lazy grouping of `X`. @return self.

            Raises
            ------
            varkel.ParameterError, TypeError, ValueError
                As :func:`varkel.dask.dbscan`; a failed `fit` leaves the
                attributes of an earlier one as they were.
            """
            args = _check(
                self.eps, self.min_samples, self.metric, self.metric_params, self.p, self.algorithm, self.leaf_size, self.n_jobs
            )
            check_sample_weight(sample_weight)
            res = lazy_dbscan(X, *args, self.tiles, components=True)
            self.labels_ = res.labels
            self.core_sample_indices_ = res.core
            self.components_ = res.components
            self.n_features_in_ = 2 if vd._is_frame(X) else X.shape[1]
            self.tiles_ = res.tiles
            return self

        def fit_predict(self, X, y: Any = None, sample_weight: None = None):
            """:meth:`fit`, then `labels_` (lazy)."""
            return self.fit(X, sample_weight=sample_weight).labels_

    DBSCAN.__module__ = "varkel.dask"
    DBSCAN.__qualname__ = "DBSCAN"
    return DBSCAN


__all__ = ["dbscan", "make_estimator", "ParameterError"]

# Last, as varkel.dask imports this module at its end: whichever of the two a
# process (a worker unpickling a task) imports first, both are whole by now.
from . import dask as vd  # noqa: E402
