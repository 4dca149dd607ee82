"""Exact grouping of Dask point collections, split by space over the workers.

    import dask.array as da, varkel.dask
    res = varkel.dask.group(da.from_zarr("points.zarr"), eps=2)
    labels, n_groups, _ = res.compute()

The labels equal those of varkel.group on the concatenated points. The plane
is cut into tiles at quantiles of a sample, each tile is grouped by the
engine on a worker, the points within eps of a tile border are grouped again
per seam to link tile groups, and the groups are numbered by their lowest
global index through a distributed rank. Nothing that grows with the number
of points or groups passes through the client. See docs/dask.md.
"""
import math
import operator

import numpy as np

import dask
import dask.array as da
from dask.base import tokenize
from dask.delayed import Delayed
from dask.highlevelgraph import HighLevelGraph

from . import _dask_tasks as T
from ._dask_label import label  # noqa: F401  (varkel.dask.label)
from ._dask_tasks import STATS_DTYPE

__all__ = ["group", "DaskGroupResult", "STATS_DTYPE"]

# Default tile share: a tile of this many points takes about 0.5 GB on its worker.
DEFAULT_TILE_POINTS = 8_000_000
# Small chunks are routed in runs of about this many points: the exchange
# between routing and tiles costs one task per run and tile.
RUN_POINTS = 4_000_000
SAMPLE_PER_TILE = 512
MAX_SAMPLED_RUNS = 256


class DaskGroupResult:
    """The lazy outcome of :func:`group`.

    For a dask array: labels, an int32 dask array (n,) chunked like the
    input; n_groups, a 0-d int64 dask array; stats (with stats=True), a dask
    array of STATS_DTYPE rows, one per group 1..G in order, chunk sizes
    unknown until computed. For a dask DataFrame: labels, a Series aligned
    with the frame's index; n_groups, a dask Scalar; stats, a DataFrame
    indexed by label. compute() computes them in one pass; computing them
    one by one runs the grouping once for each.
    """

    def __init__(self, labels, n_groups, stats, tiles):
        self.labels = labels
        self.n_groups = n_groups
        self.stats = stats
        self.tiles = tiles

    @property
    def centroids(self):
        """Each group's mean x and y (needs stats=True): a float64 dask array (G, 2), or a frame with x, y."""
        if self.stats is None:
            raise ValueError("centroids need group(..., stats=True)")
        if hasattr(self.stats, "columns"):
            s = self.stats
            return s[["sum_x", "sum_y"]].div(s["count"], axis=0).rename(columns={"sum_x": "x", "sum_y": "y"})
        return self.stats.map_blocks(T.centroids, chunks=(self.stats.chunks[0], (2,)), new_axis=1, dtype=np.float64)

    def compute(self, **kwargs):
        """(labels, n_groups, stats) computed together."""
        return dask.compute(self.labels, self.n_groups, self.stats, **kwargs)

    def __repr__(self):
        return f"DaskGroupResult(tiles={self.tiles[0]}x{self.tiles[1]}, stats={self.stats is not None})"


def _eps_arg(eps):
    if isinstance(eps, (bool, np.bool_)):
        raise TypeError("eps must be an integer, not bool")
    try:
        eps = operator.index(eps)
    except TypeError:
        raise TypeError(f"eps must be an integer, not {type(eps).__name__}") from None
    if eps < 1:
        raise ValueError(f"eps must be at least 1, got {eps}")
    if eps > T.INT32_MAX:
        raise OverflowError(f"eps = {eps} does not fit a signed 32-bit integer")
    return eps


def _tiles_arg(tiles, n, nchunks):
    if tiles is None:
        if n is None or math.isnan(n):
            count = max(1, nchunks)
        else:
            count = max(1, math.ceil(n / DEFAULT_TILE_POINTS))
        tx = max(1, math.isqrt(count))
        return tx, math.ceil(count / tx)
    if isinstance(tiles, (tuple, list)):
        if len(tiles) != 2:
            raise ValueError(f"tiles must be a count or (tiles in x, tiles in y), got {tiles!r}")
        tx, ty = (operator.index(v) for v in tiles)
    else:
        count = operator.index(tiles)
        if count < 1:
            raise ValueError(f"tiles must be at least 1, got {count}")
        tx = max(1, math.isqrt(count))
        ty = math.ceil(count / tx)
    if tx < 1 or ty < 1:
        raise ValueError(f"tiles must be at least 1 in each direction, got {tiles!r}")
    if tx * ty > 32767 * 32767:
        raise ValueError("too many tiles")
    return tx, ty


def _is_frame(obj):
    try:
        import dask.dataframe as dd
    except ImportError:  # pragma: no cover - dask.dataframe needs pandas
        return False
    return isinstance(obj, dd.DataFrame)


def _check_range(coll, keys, layer_deps, graph):
    """Raises OverflowError when a wide integer input holds values outside int32.

    Its values are unknown until read, so this reads them once, on the
    workers, before the grouping graph is built: only two numbers per chunk
    reach the client.
    """
    name = "varkel-rangecheck-" + tokenize(coll)
    dsk = {(name, i): (T.minmax, k) for i, k in enumerate(keys)}
    dsk[name] = (T.fold_minmax, list(dsk))
    hlg = HighLevelGraph({**graph.layers, name: dsk}, {**graph.dependencies, name: set(layer_deps)})
    lo, hi = Delayed(name, hlg).compute()
    if lo is not None and (lo < T.INT32_MIN or hi > T.INT32_MAX):
        bad = lo if lo < T.INT32_MIN else hi
        raise OverflowError(f"points hold {bad}, outside the signed 32-bit range")


def _prepare(points):
    """Validates the input from its metadata; returns what the graph needs."""
    if isinstance(points, da.Array):
        if points.ndim != 2 or points.shape[1] != 2:
            raise ValueError(f"points must have shape (n, 2), got {points.shape}")
        dtype = points.dtype
        if dtype.kind not in "iu":
            raise TypeError(f"points must have an integer dtype, got {dtype}")
        if len(points.chunks[1]) != 1:
            points = points.rechunk({1: 2})
        rows = points.chunks[0]
        if any(not math.isnan(r) and r > T.INT32_MAX for r in rows):
            raise ValueError("a chunk may hold at most 2^31 - 1 points")
        n = points.shape[0]
        keys = [row[0] for row in points.__dask_keys__()]
        return points, dtype, keys, rows, n, False
    if _is_frame(points):
        missing = [c for c in ("x", "y") if c not in points.columns]
        if missing:
            raise ValueError(f"a point frame needs integer columns x and y; missing {missing}")
        dtypes = points.dtypes
        for c in ("x", "y"):
            if np.dtype(dtypes[c]).kind not in "iu":
                raise TypeError(f"column {c} must have an integer dtype, got {dtypes[c]}")
        dtype = np.result_type(np.dtype(dtypes["x"]), np.dtype(dtypes["y"]))
        frame = points[["x", "y"]]
        keys = frame.__dask_keys__()
        return frame, dtype, keys, (math.nan,) * len(keys), math.nan, True
    if isinstance(points, np.ndarray):
        raise TypeError("points must be a dask array or dask DataFrame; use varkel.group for a numpy array")
    raise TypeError(f"points must be a dask array (n, 2) or a dask DataFrame with x, y, not {type(points).__name__}")


def _runs(rows):
    """Consecutive chunks joined into runs of about RUN_POINTS (one chunk each when sizes are unknown)."""
    runs, cur, size = [], [], 0
    for i, r in enumerate(rows):
        if math.isnan(r):
            return [[i] for i in range(len(rows))]
        if cur and (size + r > RUN_POINTS or size + r > T.INT32_MAX):
            runs.append(cur)
            cur, size = [], 0
        cur.append(i)
        size += r
    if cur:
        runs.append(cur)
    return runs


def group(points, eps=2, stats=False, *, tiles=None):
    """Groups a dask array (n, 2) of integers, or a dask DataFrame with integer x, y.

    Labels equal varkel.group on the concatenated points: 0 for a point
    without a neighbour, 1..G by each group's lowest global index.

    tiles: the number of tiles (or (in x, in y)); by default one per
    DEFAULT_TILE_POINTS points, or one per chunk when the length is unknown.
    Each tile is grouped on one worker, so it bounds a worker's memory.

    Raises before any grouping task runs: TypeError for a non-integer dtype,
    ValueError for a shape other than (n, 2) or eps < 1, OverflowError for
    values outside int32. Input of a wider integer dtype (int64, uint32,
    uint64) is read once for that check when group() is called.
    """
    eps = _eps_arg(eps)
    stats = bool(stats)
    coll, dtype, in_keys, rows, n, frame = _prepare(points)
    C = len(in_keys)
    tx, ty = _tiles_arg(tiles, n, C)
    ntiles = tx * ty
    graph = coll.__dask_graph__()
    in_layers = coll.__dask_layers__()
    if not np.can_cast(dtype, np.int32) and C:
        _check_range(coll, in_keys, in_layers, graph)

    # The graph's shape depends on the module settings too: equal keys must mean equal tasks.
    tok = tokenize(coll, eps, stats, tx, ty, RUN_POINTS, SAMPLE_PER_TILE, MAX_SAMPLED_RUNS)
    layers = dict(graph.layers)
    deps = dict(graph.dependencies)

    def add(stage, dsk, needs):
        name = f"varkel-{stage}-{tok}"
        layers[name] = dsk
        deps[name] = set(needs)
        return name

    def nm(stage):
        return f"varkel-{stage}-{tok}"

    runs = _runs(rows)
    # Sample from a copy of the input graph, so the chunks are read again for
    # routing instead of all being held until the boundaries are known.
    if C:
        from dask.graph_manipulation import clone

        scoll = clone(coll, seed=tok)
        sgraph = scoll.__dask_graph__()
        layers.update(sgraph.layers)
        deps.update(sgraph.dependencies)
        skeys = [row[0] for row in scoll.__dask_keys__()] if not frame else scoll.__dask_keys__()
        k = min(len(runs), MAX_SAMPLED_RUNS)
        picked = sorted({(i * len(runs)) // k for i in range(k)})
        per_run = max(16, math.ceil(SAMPLE_PER_TILE * ntiles / len(picked)))
        sample = add(
            "sample",
            {(nm("sample"), c): (T.sample, [skeys[i] for i in runs[c]], c, per_run) for c in picked},
            scoll.__dask_layers__(),
        )
        bnd = add("bounds", {nm("bounds"): (T.bounds, [(sample, c) for c in picked], tx, ty, eps)}, [sample])
    else:
        bnd = add("bounds", {nm("bounds"): (T.bounds, [], tx, ty, eps)}, [])

    C = len(runs)
    route = add(
        "route",
        {(nm("route"), c): (T.route, [in_keys[i] for i in run], bnd, tx, ty, frame) for c, run in enumerate(runs)},
        [*in_layers, bnd],
    )
    piece = add(
        "piece",
        {(nm("piece"), c, t): (operator.getitem, (operator.getitem, (route, c), 0), t) for c in range(C) for t in range(ntiles)},
        [route],
    )
    length = add("len", {(nm("len"), c): (operator.getitem, (route, c), 1) for c in range(C)}, [route])
    offs = add("offsets", {nm("offsets"): (T.offsets, [(length, c) for c in range(C)])}, [length])
    if frame:
        index = add("index", {(nm("index"), c): (operator.getitem, (route, c), 2) for c in range(C)}, [route])

    tile = add(
        "tile",
        {
            (nm("tile"), t): (T.tile_group, [(piece, c, t) for c in range(C)], offs, bnd, t, tx, ty, eps, stats)
            for t in range(ntiles)
        },
        [piece, offs, bnd],
    )
    state = add("state", {(nm("state"), t): (operator.getitem, (tile, t), 0) for t in range(ntiles)}, [tile])
    band = add(
        "band",
        {(nm("band"), t, side): (operator.getitem, (operator.getitem, (tile, t), 1), side) for t in range(ntiles) for side in "LRDU"},
        [tile],
    )
    # A seam between stripes s and s + 1 takes the bands of both stripes'
    # tiles; a seam inside a stripe, those of the two tiles it parts.
    seams = {}
    for s in range(tx - 1):
        parts = [(band, s * ty + j, "R") for j in range(ty)] + [(band, (s + 1) * ty + j, "L") for j in range(ty)]
        seams[(nm("seam"), "x", s)] = (T.seam_group, parts, eps)
    for s in range(tx):
        for j in range(ty - 1):
            t = s * ty + j
            seams[(nm("seam"), "y", t)] = (T.seam_group, [(band, t, "U"), (band, t + 1, "D")], eps)
    seam = add("seam", seams, [band])
    merge = add("merge", {nm("merge"): (T.merge, list(seams), ntiles)}, [seam])
    mpiece = add("mpiece", {(nm("mpiece"), t): (operator.getitem, merge, t) for t in range(ntiles)}, [merge])

    R = max(1, min(C, ntiles))
    resolve = add(
        "resolve",
        {(nm("resolve"), t): (T.resolve, (state, t), (mpiece, t), offs, R, stats) for t in range(ntiles)},
        [state, mpiece, offs],
    )
    mapping = add("mapping", {(nm("mapping"), t): (operator.getitem, (resolve, t), 1) for t in range(ntiles)}, [resolve])
    ask = add(
        "ask",
        {(nm("ask"), t, b): (operator.getitem, (operator.getitem, (resolve, t), 0), b) for t in range(ntiles) for b in range(R)},
        [resolve],
    )
    firsts = add("firsts", {(nm("firsts"), b): (T.firsts, [(ask, t, b) for t in range(ntiles)]) for b in range(R)}, [ask])
    count = add("count", {(nm("count"), b): (T.count, (firsts, b)) for b in range(R)}, [firsts])
    base = add("rankbase", {nm("rankbase"): (T.rank_base, [(count, b) for b in range(R)])}, [count])
    rank = add(
        "rank",
        {(nm("rank"), b): (T.rank, (firsts, b), base, b, [(ask, t, b) for t in range(ntiles)], stats) for b in range(R)},
        [firsts, base, ask],
    )
    answer = add(
        "answer",
        {(nm("answer"), b, t): (operator.getitem, (operator.getitem, (rank, b), 0), t) for b in range(R) for t in range(ntiles)},
        [rank],
    )
    lab = add(
        "label",
        {(nm("label"), t): (T.label, (state, t), (mapping, t), [(answer, b, t) for b in range(R)], offs) for t in range(ntiles)},
        [state, mapping, answer, offs],
    )
    lpiece = add(
        "lpiece",
        {(nm("lpiece"), t, c): (operator.getitem, (lab, t), c) for t in range(ntiles) for c in range(C)},
        [lab],
    )
    out_deps = [lpiece, offs] + ([index] if frame else [])
    # A run of one chunk is assembled straight into that chunk's key.
    whole, cut, runkeys = {}, {}, {}
    for c, run in enumerate(runs):
        task = (T.assemble, [(lpiece, t, c) for t in range(ntiles)], offs, c, (index, c) if frame else None)
        if len(run) == 1:
            whole[(nm("labels"), run[0])] = task
        else:
            runkeys[(nm("run"), c)] = task
            start = 0
            for i in run:
                cut[(nm("labels"), i)] = (T.part, (nm("run"), c), start, start + rows[i])
                start += rows[i]
    if runkeys:
        add("run", runkeys, out_deps)
        out_deps = out_deps + [nm("run")]
    out = add("labels", {**whole, **cut}, out_deps)
    # The three results are collections of one kind (arrays, or frame
    # objects), so computing them together optimises one graph: collections
    # of different kinds are optimised apart, and a task fused in one but not
    # in the other would run twice.
    if frame:
        ng = add("ngroups", {(nm("ngroups"), 0): (T.total, base)}, [base])
    else:
        ng = add("ngroups", {(nm("ngroups"),): (T.total_array, base)}, [base])
    if stats:
        if frame:
            st = add("stats", {(nm("stats"), b): (T.stats_frame, (rank, b), base, b) for b in range(R)}, [rank, base])
        else:
            st = add("stats", {(nm("stats"), b): (operator.getitem, (rank, b), 1) for b in range(R)}, [rank])

    hlg = HighLevelGraph(layers, deps)
    stats_out = None
    if frame:
        import pandas as pd
        from dask.dataframe.core import Scalar, new_dd_object

        meta = pd.Series(np.empty(0, np.int32), index=coll._meta.index, name="label")
        labels = new_dd_object(hlg, out, meta, coll.divisions)
        n_groups = Scalar(hlg, ng, meta=np.int64(0))
        if stats:
            smeta = T.stats_frame((None, np.empty(0, STATS_DTYPE)), np.zeros(1, np.int64), 0)
            stats_out = new_dd_object(hlg, st, smeta, (None,) * (R + 1))
    else:
        labels = da.Array(hlg, out, chunks=(tuple(rows),), dtype=np.int32, meta=np.empty(0, np.int32))
        n_groups = da.Array(hlg, ng, chunks=(), dtype=np.int64, meta=np.empty((), np.int64))
        if stats:
            stats_out = da.Array(hlg, st, chunks=((math.nan,) * R,), dtype=STATS_DTYPE, meta=np.empty(0, STATS_DTYPE))
    return DaskGroupResult(labels, n_groups, stats_out, (tx, ty))
