"""Exact grouping of Dask point collections, split by space over the workers.

The labels equal those of :func:`varkel.group` on the concatenated points, in
the plane or in space. The plane is cut into tiles at quantiles of a sample
(points in space by their x and y, z carried along), each tile is grouped by
the engine on a worker, the points within ``eps`` of a tile border are grouped
again per seam to link tile groups, and the groups are numbered by their
lowest global index through a distributed rank. Nothing that grows with the
number of points or groups passes through the client. See docs/dask.md.

Examples
--------
>>> import numpy as np, dask.array as da, varkel.dask
>>> pts = np.array([[0, 3], [2, 3], [3, 1], [9, 9], [10, 9]], dtype=np.int32)
>>> res = varkel.dask.group(da.from_array(pts, chunks=(2, 2)), eps=3, tiles=2)
>>> labels, n_groups, stats = res.compute()
>>> labels, n_groups
(array([1, 1, 1, 2, 2], dtype=int32), array(2))
>>> pts3 = np.array([[0, 0, 0], [1, 1, 1], [1, 1, 5], [9, 9, 9]], dtype=np.int32)
>>> varkel.dask.group(da.from_array(pts3, chunks=(2, 3)), eps=2).compute()[0]
array([1, 1, 0, 0], dtype=int32)
"""
import math
import operator
from typing import NamedTuple

import numpy as np

import dask
import dask.array as da
from dask.base import tokenize
from dask.delayed import Delayed
from dask.highlevelgraph import HighLevelGraph

from . import _dask_tasks as tasks
from ._args import INT32_MAX, integer, outside_int32, overflow_error
from ._dask_label import label  # noqa: F401  (varkel.dask.label)
from ._dask_tasks import STATS3_DTYPE
from ._stats import CLUSTER_STATS_DTYPE as STATS_DTYPE

__all__ = ["group", "label", "dbscan", "DBSCAN", "DaskGroupResult", "STATS_DTYPE", "STATS3_DTYPE"]

# Default tile share: a tile of this many points takes about 0.5 GB on its worker.
DEFAULT_TILE_POINTS = 8_000_000
# Small chunks are routed in runs of about this many points: the exchange
# between routing and tiles costs one task per run and tile.
RUN_POINTS = 4_000_000
SAMPLE_PER_TILE = 512
MAX_SAMPLED_RUNS = 256
# Debian's distributed 2022.12 holds back in its queue the tasks of a large
# group whose inputs come from fewer than five tasks in all, and never runs
# such a task when a worker holding one of its inputs dies while it waits
# (fixed upstream in 2024). Tasks that cut a result into pieces are of that
# kind; five empty tasks among their inputs keep them out of that queue.
QUEUED_BELOW = 5


class DaskGroupResult:
    """The lazy outcome of :func:`group`.

    Compute or persist the three results together (:meth:`compute`, or
    ``client.persist([res.labels, res.n_groups, res.stats])``): computing
    them one by one runs the grouping once for each.

    Attributes
    ----------
    labels : dask.array.Array or dask.dataframe.Series
        For a dask array, int32 of shape ``(n,)`` chunked like the input; for
        a dask DataFrame, a Series named ``label`` on the frame's index. 0 for
        a point without a neighbour, ``1..G`` by each group's lowest index.
    n_groups : dask.array.Array or dask Scalar
        G: a 0-d int64 dask array, or a dask Scalar for a DataFrame.
    stats : dask.array.Array or dask.dataframe.DataFrame or None
        With ``stats=True``, one record per group ``1..G`` in order
        (:data:`STATS_DTYPE`, or :data:`STATS3_DTYPE` for points in space;
        chunk sizes unknown until computed), or a DataFrame of those columns
        indexed by label; else None.
    tiles : tuple of int
        The tiles used, ``(in x, in y)``.
    """

    def __init__(self, labels, n_groups, stats, tiles):
        self.labels = labels
        self.n_groups = n_groups
        self.stats = stats
        self.tiles = tiles

    @property
    def centroids(self):
        """Each group's mean x and y (and z in space).

        A float64 dask array ``(G, 2)`` (``(G, 3)`` in space), or a DataFrame
        with columns x, y (and z).

        Raises
        ------
        ValueError
            When the grouping was made without ``stats=True``.
        """
        if self.stats is None:
            raise ValueError("centroids need group(..., stats=True)")
        if hasattr(self.stats, "columns"):
            axes = [a for a in "xyz" if f"sum_{a}" in self.stats.columns]
            sums = self.stats[[f"sum_{a}" for a in axes]].div(self.stats["count"], axis=0)
            return sums.rename(columns={f"sum_{a}": a for a in axes})
        dim = 3 if "sum_z" in self.stats.dtype.names else 2
        return self.stats.map_blocks(tasks.centroids, chunks=(self.stats.chunks[0], (dim,)), new_axis=1, dtype=np.float64)

    def compute(self, **kwargs):
        """Computes the results together, grouping once.

        Parameters
        ----------
        **kwargs
            Passed to :func:`dask.compute` (``scheduler=...``, ...).

        Returns
        -------
        labels : numpy.ndarray or pandas.Series
        n_groups : numpy.ndarray or numpy.int64
        stats : numpy.ndarray or pandas.DataFrame or None
        """
        return _compute(self.labels, self.n_groups, self.stats, **kwargs)

    def __repr__(self):
        return f"DaskGroupResult(tiles={self.tiles[0]}x{self.tiles[1]}, stats={self.stats is not None})"


class _Input(NamedTuple):
    """The points as the graph sees them: one key per chunk (a partition of a frame)."""

    collection: object
    dtype: np.dtype
    keys: list
    rows: tuple  # points per chunk, NaN where unknown until read
    n: float  # NaN when unknown
    frame: bool
    dim: int = 2  # 3 for points in space


class _Plan(NamedTuple):
    eps: int
    stats: bool
    tx: int
    ty: int
    runs: list  # the chunks of each run, consecutive
    buckets: int  # rank buckets, each a range of global indices
    dim: int  # 2, or 3 for points in space

    @property
    def stats_dtype(self):
        return STATS3_DTYPE if self.dim == 3 else STATS_DTYPE

    @property
    def ntiles(self):
        return self.tx * self.ty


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


def _prepare(points):
    """Validates the input from its metadata. @return _Input."""
    if isinstance(points, da.Array):
        if points.ndim != 2 or points.shape[1] not in (2, 3):
            raise ValueError(f"points must have shape (n, 2) or (n, 3), got {points.shape}")
        if points.dtype.kind not in "iu":
            raise TypeError(f"points must have an integer dtype, got {points.dtype}")
        dim = points.shape[1]
        if len(points.chunks[1]) != 1:
            points = points.rechunk({1: dim})
        rows = points.chunks[0]
        if any(not math.isnan(r) and r > INT32_MAX for r in rows):
            raise ValueError("a chunk may hold at most 2^31 - 1 points")
        return _Input(points, points.dtype, _chunk_keys(points, False), rows, points.shape[0], False, dim)
    if _is_frame(points):
        missing = [c for c in ("x", "y") if c not in points.columns]
        if missing:
            raise ValueError(f"a point frame needs integer columns x, y (and z for points in space); missing {missing}")
        # A frame without z is points in the plane.
        columns = ["x", "y", "z"] if "z" in points.columns else ["x", "y"]
        for c in columns:
            if np.dtype(points.dtypes[c]).kind not in "iu":
                raise TypeError(f"column {c} must have an integer dtype, got {points.dtypes[c]}")
        dtype = np.result_type(*(np.dtype(points.dtypes[c]) for c in columns))
        frame = points[columns]
        keys = _chunk_keys(frame, True)
        return _Input(frame, dtype, keys, (math.nan,) * len(keys), math.nan, True, len(columns))
    if isinstance(points, np.ndarray):
        raise TypeError("points must be a dask array or dask DataFrame; use varkel.group for a numpy array")
    raise TypeError(
        f"points must be a dask array (n, 2) or (n, 3), or a dask DataFrame with x, y (and z), not {type(points).__name__}"
    )


def _cluster_client():
    """The distributed client that dask.compute would run on now, or None."""
    try:
        from distributed import default_client

        client = default_client()
    except (ImportError, ValueError):  # no distributed, or no client
        return None
    return client if dask.base.get_scheduler() == client.get else None


def _compute(*collections, **kwargs):
    """dask.compute; on a distributed cluster, Ctrl-C while waiting cancels the tasks before it propagates.

    With keyword arguments (another scheduler, options) it is dask.compute as it is.
    """
    client = None if kwargs else _cluster_client()
    if client is None:
        return dask.compute(*collections, **kwargs)
    from distributed import Future

    futures = client.compute(list(collections))
    try:
        return tuple(client.gather(futures))
    except KeyboardInterrupt:
        client.cancel([f for f in futures if isinstance(f, Future)])
        raise


def _chunk_keys(collection, frame):
    keys = collection.__dask_keys__()
    return list(keys) if frame else [row[0] for row in keys]


def _check_range(source):
    """Raises OverflowError when a wide integer input holds values outside int32.

    Its values are unknown until read, so this reads them once, on the
    workers, before the grouping graph is built: only two numbers per chunk
    reach the client.
    """
    graph = source.collection.__dask_graph__()
    name = "varkel-rangecheck-" + tokenize(source.collection)
    layer = {(name, i): (tasks.minmax, k) for i, k in enumerate(source.keys)}
    layer[name] = (tasks.fold_minmax, list(layer))
    needs = set(source.collection.__dask_layers__())
    hlg = HighLevelGraph({**graph.layers, name: layer}, {**graph.dependencies, name: needs})
    low, high = _compute(Delayed(name, hlg))[0]
    bad = outside_int32(low, high) if low is not None else None
    if bad is not None:
        raise overflow_error("points", bad)


def _runs(rows):
    """Consecutive chunks joined into runs of about RUN_POINTS (one chunk each when sizes are unknown)."""
    runs, current, size = [], [], 0
    for i, r in enumerate(rows):
        if math.isnan(r):
            return [[i] for i in range(len(rows))]
        if current and (size + r > RUN_POINTS or size + r > INT32_MAX):
            runs.append(current)
            current, size = [], 0
        current.append(i)
        size += r
    if current:
        runs.append(current)
    return runs


class _Graph:
    """The layers of one grouping, named varkel-<stage>-<token>, over those of the input."""

    def __init__(self, source, token):
        self.token = token
        self.layers, self.dependencies, self.size = {}, {}, {}
        self.include(source.collection, len(source.keys))
        self._anchors = None

    def include(self, collection, chunks):
        """Takes in a collection's graph; its top layers hold chunks tasks each."""
        graph = collection.__dask_graph__()
        self.layers.update(graph.layers)
        self.dependencies.update(graph.dependencies)
        for name in collection.__dask_layers__():
            self.size[name] = chunks

    def name(self, stage):
        return f"varkel-{stage}-{self.token}"

    def add(self, stage, layer, needs):
        """Adds a layer of tasks that read the layers needs. @return its name.

        When those layers hold fewer than QUEUED_BELOW tasks in all, every
        task also waits on the anchors.
        """
        name = self.name(stage)
        needs = set(needs)
        if needs and sum(self.size.get(n, 0) for n in needs) < QUEUED_BELOW:
            anchors = self._anchor_layer()
            keys = [(anchors, i) for i in range(QUEUED_BELOW)]
            layer = {key: (tasks.after, task, keys) for key, task in layer.items()}
            needs.add(anchors)
        self.layers[name] = layer
        self.dependencies[name] = needs
        self.size[name] = len(layer)
        return name

    def _anchor_layer(self):
        if self._anchors is None:
            self._anchors = self.name("anchor")
            self.layers[self._anchors] = {(self._anchors, i): (tasks.anchor,) for i in range(QUEUED_BELOW)}
            self.dependencies[self._anchors] = set()
        return self._anchors

    def hlg(self):
        return HighLevelGraph(self.layers, self.dependencies)


def _field(task, name):
    return (getattr, task, name)


def _bounds_stage(graph, source, plan):
    """Samples the points and sets the tile boundaries. @return the layer of the one bounds task."""
    bounds = graph.name("bounds")
    if not source.keys:
        return graph.add("bounds", {bounds: (tasks.bounds, [], plan.tx, plan.ty, plan.eps)}, [])
    # Sampled from a copy of the input graph, so the chunks are read again for
    # routing instead of all being held until the boundaries are known.
    from dask.graph_manipulation import clone

    copy = clone(source.collection, seed=graph.token)
    graph.include(copy, len(source.keys))
    copy_keys = _chunk_keys(copy, source.frame)
    runs = plan.runs
    k = min(len(runs), MAX_SAMPLED_RUNS)
    picked = sorted({(i * len(runs)) // k for i in range(k)})
    per_run = max(16, math.ceil(SAMPLE_PER_TILE * plan.ntiles / len(picked)))
    name = graph.name("sample")
    layer = {(name, run): (tasks.sample, [copy_keys[i] for i in runs[run]], run, per_run) for run in picked}
    sample = graph.add("sample", layer, copy.__dask_layers__())
    return graph.add("bounds", {bounds: (tasks.bounds, [(sample, run) for run in picked], plan.tx, plan.ty, plan.eps)}, [sample])


class _Routing(NamedTuple):
    pieces: str  # (run, tile): a Piece
    offsets: str  # the one task of run offsets
    index: str  # run: a frame's index (None for an array)


def _route_stage(graph, source, plan, bounds):
    """Splits every run of chunks by tile."""
    name = graph.name("route")
    layer = {
        (name, run): (tasks.route, [source.keys[i] for i in chunks], bounds, plan.tx, plan.ty, source.frame)
        for run, chunks in enumerate(plan.runs)
    }
    route = graph.add("route", layer, [*source.collection.__dask_layers__(), bounds])
    runs = range(len(plan.runs))
    name = graph.name("piece")
    layer = {(name, run, t): (operator.getitem, _field((route, run), "pieces"), t) for run in runs for t in range(plan.ntiles)}
    pieces = graph.add("piece", layer, [route])
    length = graph.add("len", {(graph.name("len"), run): _field((route, run), "length") for run in runs}, [route])
    offsets = graph.add("offsets", {graph.name("offsets"): (tasks.offsets, [(length, run) for run in runs])}, [length])
    index = None
    if source.frame:
        index = graph.add("index", {(graph.name("index"), run): _field((route, run), "index") for run in runs}, [route])
    return _Routing(pieces, offsets, index)


class _Tiling(NamedTuple):
    state: str  # tile: its TileState
    band: str  # (tile, side): a Band or None


def _tile_stage(graph, plan, routing, bounds):
    """Groups every tile and cuts out its bands."""
    runs = range(len(plan.runs))
    name = graph.name("tile")
    layer = {
        (name, t): (
            tasks.tile_group,
            [(routing.pieces, run, t) for run in runs],
            routing.offsets,
            bounds,
            t,
            plan.tx,
            plan.ty,
            plan.eps,
            plan.stats,
            plan.dim,
        )
        for t in range(plan.ntiles)
    }
    tile = graph.add("tile", layer, [routing.pieces, routing.offsets, bounds])
    state = graph.add("state", {(graph.name("state"), t): _field((tile, t), "state") for t in range(plan.ntiles)}, [tile])
    name = graph.name("band")
    layer = {
        (name, t, side): (operator.getitem, _field((tile, t), "bands"), side) for t in range(plan.ntiles) for side in "LRDU"
    }
    return _Tiling(state, graph.add("band", layer, [tile]))


def _seam_stage(graph, plan, tiling):
    """Groups the bands of every border again and merges the links. @return the layer of each tile's Merged."""
    band, tx, ty = tiling.band, plan.tx, plan.ty
    name = graph.name("seam")
    layer = {}
    # A seam between stripes s and s + 1 takes the bands of both stripes'
    # tiles; a seam inside a stripe, those of the two tiles it parts.
    for s in range(tx - 1):
        sides = [(band, s * ty + j, "R") for j in range(ty)] + [(band, (s + 1) * ty + j, "L") for j in range(ty)]
        layer[(name, "x", s)] = (tasks.seam_group, sides, plan.eps)
    for s in range(tx):
        for j in range(ty - 1):
            t = s * ty + j
            layer[(name, "y", t)] = (tasks.seam_group, [(band, t, "U"), (band, t + 1, "D")], plan.eps)
    seam = graph.add("seam", layer, [band])
    merge = graph.add("merge", {graph.name("merge"): (tasks.merge, list(layer), plan.ntiles)}, [seam])
    name = graph.name("merged")
    return graph.add("merged", {(name, t): (operator.getitem, merge, t) for t in range(plan.ntiles)}, [merge])


class _Ranking(NamedTuple):
    mapping: str  # tile: its Mapping
    answers: str  # (bucket, tile): ranks of what the tile asked
    base: str  # the one task of each bucket's first label
    ranked: str  # bucket: its Ranked


def _rank_stage(graph, plan, routing, tiling, merged):
    """Numbers the groups by their lowest global index, bucket by bucket."""
    tiles, buckets = range(plan.ntiles), range(plan.buckets)
    name = graph.name("resolve")
    layer = {
        (name, t): (tasks.resolve, (tiling.state, t), (merged, t), routing.offsets, plan.buckets, plan.stats) for t in tiles
    }
    resolved = graph.add("resolve", layer, [tiling.state, merged, routing.offsets])
    mapping = graph.add("mapping", {(graph.name("mapping"), t): _field((resolved, t), "mapping") for t in tiles}, [resolved])
    name = graph.name("ask")
    layer = {(name, t, b): (operator.getitem, _field((resolved, t), "questions"), b) for t in tiles for b in buckets}
    ask = graph.add("ask", layer, [resolved])
    firsts = graph.add("firsts", {(graph.name("firsts"), b): (tasks.firsts, [(ask, t, b) for t in tiles]) for b in buckets}, [ask])
    count = graph.add("count", {(graph.name("count"), b): (tasks.count, (firsts, b)) for b in buckets}, [firsts])
    base = graph.add("rankbase", {graph.name("rankbase"): (tasks.rank_base, [(count, b) for b in buckets])}, [count])
    name = graph.name("rank")
    layer = {(name, b): (tasks.rank, (firsts, b), base, b, [(ask, t, b) for t in tiles], plan.stats) for b in buckets}
    ranked = graph.add("rank", layer, [firsts, base, ask])
    name = graph.name("answer")
    layer = {(name, b, t): (operator.getitem, _field((ranked, b), "answers"), t) for b in buckets for t in tiles}
    return _Ranking(mapping, graph.add("answer", layer, [ranked]), base, ranked)


def _label_stage(graph, source, plan, routing, tiling, ranking):
    """Labels every tile and sends the labels back to their chunks. @return the layer of the labels, one task per chunk."""
    tiles, runs = range(plan.ntiles), range(len(plan.runs))
    name = graph.name("label")
    layer = {
        (name, t): (tasks.label, (tiling.state, t), (ranking.mapping, t), [(ranking.answers, b, t) for b in range(plan.buckets)], routing.offsets)
        for t in tiles
    }
    label = graph.add("label", layer, [tiling.state, ranking.mapping, ranking.answers, routing.offsets])
    name = graph.name("lpiece")
    lpiece = graph.add("lpiece", {(name, t, run): (operator.getitem, (label, t), run) for t in tiles for run in runs}, [label])
    needs = [lpiece, routing.offsets] + ([routing.index] if source.frame else [])
    labels_name = graph.name("labels")
    # A run of one chunk is assembled straight into that chunk's key.
    whole, cut, assembled = {}, {}, {}
    for run, chunks in enumerate(plan.runs):
        index = (routing.index, run) if source.frame else None
        task = (tasks.assemble, [(lpiece, t, run) for t in tiles], routing.offsets, run, index)
        if len(chunks) == 1:
            whole[(labels_name, chunks[0])] = task
            continue
        assembled[(graph.name("run"), run)] = task
        start = 0
        for i in chunks:
            cut[(labels_name, i)] = (tasks.rows, (graph.name("run"), run), start, start + source.rows[i])
            start += source.rows[i]
    if assembled:
        needs.append(graph.add("run", assembled, list(needs)))
    return graph.add("labels", {**whole, **cut}, needs)


def _collections(graph, source, plan, labels, ranking):
    """The results as dask collections of the input's kind."""
    if source.frame:
        return _frames(graph, source, plan, labels, ranking)
    layer = graph.add("ngroups", {(graph.name("ngroups"),): (tasks.total_array, ranking.base)}, [ranking.base])
    stats = None
    if plan.stats:
        name = graph.name("stats")
        stats = graph.add("stats", {(name, b): _field((ranking.ranked, b), "stats") for b in range(plan.buckets)}, [ranking.ranked])
    hlg = graph.hlg()
    labels = da.Array(hlg, labels, chunks=(tuple(source.rows),), dtype=np.int32, meta=np.empty(0, np.int32))
    n_groups = da.Array(hlg, layer, chunks=(), dtype=np.int64, meta=np.empty((), np.int64))
    if stats is not None:
        dtype = plan.stats_dtype
        stats = da.Array(hlg, stats, chunks=((math.nan,) * plan.buckets,), dtype=dtype, meta=np.empty(0, dtype))
    return labels, n_groups, stats


def _frames(graph, source, plan, labels, ranking):
    # All three are dask.dataframe collections, so computing them together
    # optimises one graph: collections of different kinds are optimised apart,
    # and a task fused in one but not in the other would run twice.
    import dask.dataframe as dd
    import pandas as pd

    count = graph.add("ngroups", {graph.name("ngroups"): (tasks.group_count, ranking.base)}, [ranking.base])
    stats = None
    if plan.stats:
        name = graph.name("stats")
        layer = {(name, b): (tasks.stats_frame, _field((ranking.ranked, b), "stats"), ranking.base, b) for b in range(plan.buckets)}
        stats = graph.add("stats", layer, [ranking.ranked, ranking.base])
    hlg = graph.hlg()
    meta = pd.Series(np.empty(0, np.int32), index=source.collection._meta.index, name="label")
    parts = [Delayed((labels, i), hlg, layer=labels) for i in range(len(source.keys))]
    labels = dd.from_delayed(parts, meta=meta, divisions=source.collection.divisions, prefix="varkel-out", verify_meta=False)
    n_groups = dd.from_delayed([Delayed(count, hlg, layer=count)], meta=tasks.group_count([0]), prefix="varkel-out", verify_meta=False)
    if stats is not None:
        meta = tasks.stats_frame(np.empty(0, plan.stats_dtype), np.zeros(1, np.int64), 0)
        parts = [Delayed((stats, b), hlg, layer=stats) for b in range(plan.buckets)]
        stats = dd.from_delayed(parts, meta=meta, prefix="varkel-out", verify_meta=False)
    return labels, n_groups.sum(), stats


def group(points, eps, *, stats=False, tiles=None):
    """Groups the points of a dask array or DataFrame, exactly as :func:`varkel.group` would.

    Two points are neighbours when ``|dx| < eps`` and ``|dy| < eps`` (and
    ``|dz| < eps`` for points in space); a group is a connected set of
    neighbours. The result is lazy: nothing is grouped until it is computed,
    and nothing of the size of the points or groups passes through the
    client.

    Parameters
    ----------
    points : dask.array.Array or dask.dataframe.DataFrame
        An integer array of shape ``(n, 2)`` (x, y per row) or ``(n, 3)``
        (x, y, z per row), or a frame with integer columns ``x``, ``y`` and
        ``z``. A frame with ``x`` and ``y`` but no ``z`` column is points in
        the plane; its other columns are ignored.
    eps : int
        At least 1 and at most 2^31 - 1.
    stats : bool, optional
        Also compute per-group statistics (count, first index, bounding box,
        coordinate sums): :data:`STATS_DTYPE` records, or
        :data:`STATS3_DTYPE` (with ``z_min``, ``z_max`` and ``sum_z``) for
        points in space.
    tiles : int or tuple of int, optional
        The number of tiles the plane is cut into, or ``(in x, in y)``; points
        in space are cut by their x and y in the same way, whatever z. By
        default one per 8·10^6 points, or one per chunk when the length is
        unknown. A tile is grouped by one task, so its size bounds a worker's
        memory.

    Returns
    -------
    DaskGroupResult
        Lazy ``labels`` (0 for a point without a neighbour, ``1..G`` by each
        group's lowest global index), ``n_groups`` and ``stats``.

    Raises
    ------
    TypeError
        For a non-integer dtype, or input that is no dask collection.
    ValueError
        For a shape other than ``(n, 2)`` or ``(n, 3)``, a frame without
        ``x`` and ``y``, ``eps < 1`` or fewer than one tile.
    OverflowError
        For ``eps`` or a coordinate outside int32. An int64, uint32 or uint64
        input is read once for that check when ``group`` is called; every
        error is raised before any grouping task runs.

    See Also
    --------
    varkel.group : the same grouping of a numpy array in one process.

    Examples
    --------
    >>> import numpy as np, dask.array as da, varkel.dask
    >>> pts = np.array([[0, 3], [2, 3], [3, 1], [9, 9]], dtype=np.int32)
    >>> res = varkel.dask.group(da.from_array(pts, chunks=(3, 2)), eps=3, stats=True)
    >>> labels, n_groups, stats = res.compute()
    >>> labels
    array([1, 1, 1, 0], dtype=int32)
    >>> stats["count"], stats["sum_x"]
    (array([3]), array([5]))

    Points in space: two points 2 apart in z only are not neighbours at
    ``eps=2``.

    >>> pts3 = np.array([[0, 0, 0], [1, 0, 1], [1, 0, 3], [9, 9, 9]], dtype=np.int32)
    >>> res = varkel.dask.group(da.from_array(pts3, chunks=(2, 3)), eps=2, stats=True)
    >>> labels, n_groups, stats = res.compute()
    >>> labels, stats["z_max"], stats["sum_z"]
    (array([1, 1, 0, 0], dtype=int32), array([1], dtype=int32), array([1]))
    >>> res.centroids.compute()
    array([[0.5, 0. , 0.5]])
    """
    eps = integer(eps, "eps", 1)
    source = _prepare(points)
    tx, ty = _tiles_arg(tiles, source.n, len(source.keys))
    if source.keys and not np.can_cast(source.dtype, np.int32):
        _check_range(source)
    runs = _runs(source.rows)
    plan = _Plan(eps, bool(stats), tx, ty, runs, max(1, min(len(runs), tx * ty)), source.dim)
    # The graph's shape depends on the module settings too: equal keys must mean equal tasks.
    token = tokenize(source.collection, eps, plan.stats, tx, ty, RUN_POINTS, SAMPLE_PER_TILE, MAX_SAMPLED_RUNS)
    graph = _Graph(source, token)
    bounds = _bounds_stage(graph, source, plan)
    routing = _route_stage(graph, source, plan, bounds)
    tiling = _tile_stage(graph, plan, routing, bounds)
    merged = _seam_stage(graph, plan, tiling)
    ranking = _rank_stage(graph, plan, routing, tiling, merged)
    labels = _label_stage(graph, source, plan, routing, tiling, ranking)
    return DaskGroupResult(*_collections(graph, source, plan, labels, ranking), (tx, ty))


# Density grouping (DBSCAN). Its module reads this one's routing helpers, so it
# is imported once they exist; the estimator's class is made when first asked
# for, as varkel.DBSCAN is, since scikit-learn's import is slow.
from ._dask_dbscan import dbscan  # noqa: E402


def __getattr__(name):
    if name == "DBSCAN":
        from ._dask_dbscan import make_estimator
        from ._dbscan import _BASES

        globals()["DBSCAN"] = make_estimator(_BASES)
        return globals()["DBSCAN"]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
