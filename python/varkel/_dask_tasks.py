"""Task bodies of varkel.dask: plain numpy functions run on the workers.

Each takes and returns only numpy arrays and the small named tuples below, so
any worker can run any task and a lost result is simply recomputed. Points in
space are cut into tiles by x and y as points in the plane are; their z rides
along in every array of points (``xy`` is then ``(m, 3)``) to the engine.
"""
from typing import NamedTuple, Optional

import numpy as np

from ._args import INT32_MAX, INT32_MIN, check_int32
from ._stats import CLUSTER_STATS_DTYPE as STATS_DTYPE
from ._stats import VOLUME_STATS_DTYPE, combine, of_points, widened

# The engine's record in space (STATS3_DTYPE) with count and first 64-bit, as
# STATS_DTYPE widens the plane's: a group or an index may pass 2^31 - 1. The
# volumes' records have the same fields.
STATS3_DTYPE = VOLUME_STATS_DTYPE
_AXES = ("x", "y", "z")
# How two partial records of one group join, by the field's first word.
_JOIN = {"count": np.add, "first": np.minimum, "sum": np.add}

# A boundary past every int32 coordinate: the stripes or tiles behind it stay empty.
BIG = 1 << 32
# Per-stripe y boundaries are looked up in one sorted table: stripe * SHIFT + y.
SHIFT = 1 << 34

_EMPTY_I64 = np.empty(0, np.int64)
_EMPTY_I32 = np.empty(0, np.int32)


class Boundaries(NamedTuple):
    x: np.ndarray  # tx - 1 stripe boundaries; a stripe holds x from one boundary up to the next
    y: np.ndarray  # (tx, ty - 1): the tile boundaries in y of each stripe


class Piece(NamedTuple):
    """The points of one run that fall in one tile, in input order."""

    xy: np.ndarray  # int32 (m, 2), or (m, 3) for points in space
    position: np.ndarray  # int32, within the run


class Routed(NamedTuple):
    pieces: list  # a Piece per tile
    length: int  # points in the run
    index: object  # a frame's index, kept for the labels; None for an array


class Band(NamedTuple):
    """A tile's points near one of its borders, each named by its tile group."""

    xy: np.ndarray
    node: np.ndarray  # int64: the lowest global index of the point's tile group (its own when alone)
    tile: int


class LonePoints(NamedTuple):
    index: np.ndarray
    xy: np.ndarray


class TileState(NamedTuple):
    """What a tile keeps until its labels are written."""

    index: np.ndarray  # int64 global index of each point, ascending
    labels: np.ndarray  # the engine's labels inside the tile
    node: np.ndarray  # per tile label: its lowest global index; node[0] = -1
    stats: Optional[np.ndarray]  # per tile group 1..g, STATS_DTYPE
    lone: Optional[LonePoints]  # with statistics: the lone points that lie in a band


class Tiled(NamedTuple):
    state: TileState
    bands: dict  # side "L", "R", "D" or "U": a Band, or None where the tile has no neighbour


class Links(NamedTuple):
    """Tile groups joined by one seam: pairs (u, v) to unite, and each linked node with its tile."""

    u: np.ndarray
    v: np.ndarray
    nodes: np.ndarray
    tiles: np.ndarray


class Merged(NamedTuple):
    """A tile's linked nodes (ascending) and the global root of each."""

    nodes: np.ndarray
    roots: np.ndarray


class Question(NamedTuple):
    """What a tile sends to one rank bucket."""

    owned: np.ndarray  # roots whose group starts in this tile
    asked: np.ndarray  # the distinct roots whose ranks the tile needs
    stats: Optional[tuple]  # with statistics: (roots, rows), partial records keyed by root


class Mapping(NamedTuple):
    """A tile's way from its points to roots, kept until the ranks come back."""

    root: np.ndarray  # per tile label: its global root
    lone_position: np.ndarray  # positions in the tile of linked lone points
    lone_root: np.ndarray
    asked: np.ndarray  # every root the tile asked for, ascending


class Resolved(NamedTuple):
    questions: list  # a Question per rank bucket
    mapping: Mapping


class Ranked(NamedTuple):
    answers: list  # per tile: the ranks of its asked roots, in the order asked
    stats: Optional[np.ndarray]  # with statistics: this bucket's groups in label order


def _engine_group(xy, eps, stats):
    import varkel

    return varkel.group(xy, eps, stats=stats)


def _columns(block):
    """A frame's coordinate columns: x, y, and z when it has one."""
    return _AXES if "z" in block.columns else _AXES[:2]


def as_xy(block):
    """A chunk (numpy (m, 2) or (m, 3), or a pandas frame with x, y and maybe z) as C-contiguous int32."""
    if hasattr(block, "columns"):
        # Column by column: int64 beside uint64 would make one float64 array.
        cols = [block[c].to_numpy() for c in _columns(block)]
        for c in cols:
            if c.dtype.kind not in "iu":
                raise TypeError(f"points must have an integer dtype, got {c.dtype}")
            check_int32(c, "points")
        a = np.empty((len(block), len(cols)), dtype=np.int32)
        for k, c in enumerate(cols):
            a[:, k] = c
        return a
    a = np.asarray(block)
    if a.dtype.kind not in "iu":
        raise TypeError(f"points must have an integer dtype, got {a.dtype}")
    if a.ndim != 2 or a.shape[1] not in (2, 3):
        raise ValueError(f"a chunk of points must have shape (m, 2) or (m, 3), got {a.shape}")
    check_int32(a, "points")
    return np.ascontiguousarray(a, dtype=np.int32)


def minmax(block):
    """(low, high) of a chunk, for the range check of wide integer input."""
    if hasattr(block, "columns"):
        # Column by column: int64 beside uint64 would make one float64 array.
        cols = [block[c].to_numpy() for c in _columns(block)]
    else:
        cols = [np.asarray(block)]
    if not cols[0].size:
        return (None, None)
    return (min(int(c.min()) for c in cols), max(int(c.max()) for c in cols))


def fold_minmax(pairs):
    lows = [p[0] for p in pairs if p[0] is not None]
    highs = [p[1] for p in pairs if p[1] is not None]
    return (min(lows) if lows else None, max(highs) if highs else None)


def sample(blocks, seed, k):
    """Up to k points of a run of chunks, drawn without replacement, reproducibly."""
    # The boundaries are cut in x and y only.
    xy = np.concatenate([as_xy(b)[:, :2] for b in blocks])
    if len(xy) > k:
        pick = np.random.default_rng(seed).choice(len(xy), size=k, replace=False)
        xy = xy[np.sort(pick)]
    return xy.astype(np.int64)


def _cuts(values, parts, gap):
    """parts - 1 boundaries at the quantiles of sorted values, at least gap apart.

    Tiles narrower than a seam band would put points in several seams; so a
    quantile closer than gap to the last kept boundary is dropped, and the
    missing boundaries become BIG (empty parts at the end).
    """
    out = []
    m = len(values)
    prev = None
    for i in range(1, parts):
        if m == 0:
            break
        b = int(values[(i * m) // parts])
        if b <= int(values[0]) or (prev is not None and b - prev < gap):
            continue
        out.append(b)
        prev = b
    out += [BIG] * (parts - 1 - len(out))
    return np.array(out, dtype=np.int64)


def bounds(samples, tx, ty, eps):
    """Stripe boundaries in x, then tile boundaries in y within each stripe."""
    xy = np.concatenate([s for s in samples if len(s)]) if any(len(s) for s in samples) else np.empty((0, 2), np.int64)
    gap = max(1, 2 * eps - 2)
    bx = _cuts(np.sort(xy[:, 0]), tx, gap)
    by = np.full((tx, max(ty - 1, 0)), BIG, dtype=np.int64)
    if ty > 1 and len(xy):
        stripe = np.searchsorted(bx, xy[:, 0], side="right")
        for s in range(tx):
            by[s] = _cuts(np.sort(xy[stripe == s, 1]), ty, gap)
    return Boundaries(bx, by)


def _above(v, cuts):
    """For each value, the number of boundaries at or below it (cuts ascending)."""
    if len(cuts) > 16:
        return np.searchsorted(cuts, v, side="right")
    out = np.zeros(len(v), dtype=np.int16)
    for b in cuts:
        if b > INT32_MAX:
            break
        # v >= b as v > b - 1, in v's own int32 (b - 1 >= INT32_MIN: b exceeds the sample's minimum).
        out += v > np.int32(b - 1)
    return out


def tile_of(xy, bounds, tx, ty):
    """The tile of each point: stripe * ty + the tile within the stripe."""
    bx, by = bounds
    s = _above(xy[:, 0], bx).astype(np.int32)
    if ty == 1:
        return s
    y = xy[:, 1]
    if ty - 1 > 16:
        flat = (np.arange(tx, dtype=np.int64)[:, None] * SHIFT + (by - INT32_MIN)).ravel()
        key = s * SHIFT + (y.astype(np.int64) - INT32_MIN)
        j = np.searchsorted(flat, key, side="right") - s * (ty - 1)
        return s * ty + j
    # Per point, its stripe's k-th boundary less one, clipped into int32.
    below = np.minimum(by - 1, INT32_MAX).astype(np.int32)
    t = s * ty
    for k in range(ty - 1):
        t += y > below[:, k][s]
    return t


def route(blocks, bounds, tx, ty, keep_index):
    """Splits a run of chunks by tile. @return Routed: per tile its points and their positions in the run."""
    xys = [as_xy(b) for b in blocks]
    xy = np.concatenate(xys) if len(xys) > 1 else xys[0]
    if len(xy) > INT32_MAX:
        raise ValueError("a chunk may hold at most 2^31 - 1 points")
    ntiles = tx * ty
    tile = tile_of(xy, bounds, tx, ty)
    # Small keys sort by radix; stable keeps input order inside each tile.
    tile = tile.astype(np.int16 if ntiles <= 32767 else np.int32)
    order = np.argsort(tile, kind="stable")
    counts = np.bincount(tile, minlength=ntiles)
    ends = np.cumsum(counts)
    starts = ends - counts
    if xy.shape[1] == 2:
        # One 8-byte gather per point instead of a row gather.
        sorted_xy = xy.view(np.int64)[:, 0][order].view(np.int32).reshape(-1, 2)
    else:
        sorted_xy = xy[order]
    position = order.astype(np.int32)
    pieces = [Piece(sorted_xy[a:b], position[a:b]) for a, b in zip(starts, ends)]
    return Routed(pieces, len(xy), blocks[0].index if keep_index else None)


def _widened(records):
    """Engine records as cluster records: STATS_DTYPE, or STATS3_DTYPE for points in space."""
    if "z_min" not in records.dtype.names:
        return widened(records)
    out = np.empty(len(records), dtype=STATS3_DTYPE)
    for f in STATS3_DTYPE.names:
        out[f] = records[f]
    return out


def _of_points(index, xy):
    """One cluster record per point, of the points' width."""
    if xy.shape[1] == 2:
        return of_points(index, xy)
    rows = np.empty(len(index), dtype=STATS3_DTYPE)
    rows["count"] = 1
    rows["first"] = index
    for k, axis in enumerate(_AXES):
        for f in (f"{axis}_min", f"{axis}_max", f"sum_{axis}"):
            rows[f] = xy[:, k]
    return rows


def _combine(rows, starts):
    """As _stats.combine, for records of either width."""
    if rows.dtype != STATS3_DTYPE:
        return combine(rows, starts)
    out = np.empty(len(starts), dtype=rows.dtype)
    for f in rows.dtype.names:
        join = _JOIN.get(f.split("_")[0]) or (np.minimum if f.endswith("_min") else np.maximum)
        out[f] = join.reduceat(rows[f], starts)
    return out


def offsets(lengths):
    """The global index of each run's first point, and the total at the end."""
    return np.concatenate([[0], np.cumsum(np.asarray(lengths, dtype=np.int64))]).astype(np.int64)


def _first_positions(labels):
    """Position of each label's first point: labels are numbered by first occurrence."""
    if len(labels) == 0:
        return _EMPTY_I64
    highest = np.maximum.accumulate(labels)
    new = np.empty(len(labels), dtype=bool)
    new[0] = labels[0] > 0
    new[1:] = labels[1:] > highest[:-1]
    return np.flatnonzero(new)


def _at_most(v, limit):
    """v <= limit for int32 v and any integer limit, without widening v."""
    if limit >= INT32_MAX:
        return np.ones(len(v), dtype=bool)
    if limit < INT32_MIN:
        return np.zeros(len(v), dtype=bool)
    return v <= np.int32(limit)


def _at_least(v, limit):
    if limit <= INT32_MIN:
        return np.ones(len(v), dtype=bool)
    if limit > INT32_MAX:
        return np.zeros(len(v), dtype=bool)
    return v >= np.int32(limit)


def tile_group(pieces, offs, bounds, t, tx, ty, eps, stats, dim=2):
    """Groups one tile and cuts out its bands. @return Tiled.

    Pieces come in run order and each keeps input order, so the tile's points
    are in ascending global index and the engine's numbering by lowest local
    index is numbering by lowest global index. dim (2 or 3) is the points'
    width, needed only when there are no pieces at all.
    """
    xy = np.concatenate([p.xy for p in pieces]) if pieces else np.empty((0, dim), np.int32)
    index = np.empty(len(xy), dtype=np.int64)
    at = 0
    for run, p in enumerate(pieces):
        np.add(p.position, offs[run], out=index[at : at + len(p.position)], dtype=np.int64)
        at += len(p.position)
    res = _engine_group(xy, eps, stats)
    labels = np.asarray(res.labels, dtype=np.int32)
    node = np.empty(res.n_groups + 1, dtype=np.int64)
    node[0] = -1
    records = None
    if stats:
        node[1:] = index[res.stats["first"].astype(np.int64)]
        records = _widened(res.stats)
        records["first"] = node[1:]
    else:
        node[1:] = index[_first_positions(labels)]

    bx, by = bounds
    stripe, row = divmod(t, ty)
    x, y = xy[:, 0], xy[:, 1]
    # A point p of this tile has a neighbour q outside only if p lies within
    # eps - 1 of the border it shares with q's side (eps - 2 on the low side,
    # where the border itself belongs to this tile); in space too, whatever
    # its z, since tiles are cut in x and y only.
    near = {}
    if stripe > 0:
        near["L"] = _at_most(x, int(bx[stripe - 1]) + eps - 2)
    if stripe < tx - 1:
        near["R"] = _at_least(x, int(bx[stripe]) - eps + 1)
    if row > 0:
        near["D"] = _at_most(y, int(by[stripe][row - 1]) + eps - 2)
    if row < ty - 1:
        near["U"] = _at_least(y, int(by[stripe][row]) - eps + 1)
    bands = dict.fromkeys("LRDU")
    in_band = np.zeros(len(xy), dtype=bool)
    for side, mask in near.items():
        in_band |= mask
        band_labels = labels[mask]
        bands[side] = Band(xy[mask], np.where(band_labels > 0, node[band_labels], index[mask]), t)
    lone = None
    if stats:
        alone = in_band & (labels == 0)
        lone = LonePoints(index[alone], xy[alone])
    return Tiled(TileState(index, labels, node, records, lone), bands)


def seam_group(bands, eps):
    """Groups the points of one seam. @return Links between the tile groups it joins.

    Each group of the seam links its nodes as a star from its lowest node.
    """
    bands = [b for b in bands if b is not None and len(b.xy)]
    none = Links(_EMPTY_I64, _EMPTY_I64, _EMPTY_I64, _EMPTY_I32)
    if not bands:
        return none
    xy = np.concatenate([b.xy for b in bands])
    node = np.concatenate([b.node for b in bands])
    tile = np.concatenate([np.full(len(b.xy), b.tile, dtype=np.int32) for b in bands])
    labels = np.asarray(_engine_group(xy, eps, False).labels)
    grouped = labels > 0
    labels, node, tile = labels[grouped], node[grouped], tile[grouped]
    if len(labels) == 0:
        return none
    order = np.lexsort((node, labels))
    labels, node, tile = labels[order], node[order], tile[order]
    start = np.flatnonzero(np.r_[True, labels[1:] != labels[:-1]])
    root = np.repeat(node[start], np.diff(np.r_[start, len(labels)]))
    link = node != root
    pairs = np.unique(np.stack([root[link], node[link]], axis=1), axis=0) if link.any() else np.empty((0, 2), np.int64)
    # Nodes linked only to themselves (all members of one tile group) carry nothing.
    linked = np.isin(node, pairs.ravel()) if len(pairs) else np.zeros(len(node), bool)
    nodes, first = np.unique(node[linked], return_index=True)
    return Links(pairs[:, 0].copy(), pairs[:, 1].copy(), nodes, tile[linked][first])


def merge(links, ntiles):
    """Unites all seam links. @return per tile, Merged: its linked nodes and their roots.

    A node is the lowest global index of a tile group (or a lone point's own
    index), so the lowest node of a merged set is that group's lowest index.
    """
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    u = np.concatenate([k.u for k in links]) if links else _EMPTY_I64
    if len(u) == 0:
        return [Merged(_EMPTY_I64, _EMPTY_I64)] * ntiles
    v = np.concatenate([k.v for k in links])
    nodes = np.concatenate([k.nodes for k in links])
    tiles = np.concatenate([k.tiles for k in links])
    nodes, first = np.unique(nodes, return_index=True)
    tiles = tiles[first]
    m = len(nodes)
    edges = coo_matrix((np.ones(len(u), dtype=np.int8), (np.searchsorted(nodes, u), np.searchsorted(nodes, v))), shape=(m, m))
    _, component = connected_components(edges, directed=False)
    # nodes ascend, so the first member of each component is its lowest.
    _, head = np.unique(component, return_index=True)
    roots = nodes[head][component]
    order = np.argsort(tiles, kind="stable")
    counts = np.bincount(tiles, minlength=ntiles)
    ends = np.cumsum(counts)
    nodes, roots = nodes[order], roots[order]
    return [Merged(nodes[a:b], roots[a:b]) for a, b in zip(ends - counts, ends)]


def bucket_edges(offs, nbuckets):
    """Index ranges of the rank buckets: runs of whole input runs."""
    runs = len(offs) - 1
    return offs[[(b * runs) // nbuckets for b in range(nbuckets + 1)]]


def resolve(state, merged, offs, nbuckets, stats):
    """Maps each tile group and each linked lone point to its global root. @return Resolved."""
    root = state.node.copy()
    if len(merged.nodes) and len(state.node) > 1:
        k = np.minimum(np.searchsorted(merged.nodes, state.node[1:]), len(merged.nodes) - 1)
        hit = merged.nodes[k] == state.node[1:]
        root[1:][hit] = merged.roots[k[hit]]
    # A linked node that is no tile group's first point is a lone point of a band.
    position = np.searchsorted(state.index, merged.nodes)
    is_lone = state.labels[position] == 0 if len(merged.nodes) else np.zeros(0, bool)
    lone_position = position[is_lone]
    lone_root = merged.roots[is_lone]
    lone_node = merged.nodes[is_lone]
    owned = np.concatenate([state.node[1:][root[1:] == state.node[1:]], lone_node[lone_root == lone_node]])
    owned.sort()
    asked = np.unique(np.concatenate([root[1:], lone_root]))
    edges = bucket_edges(offs, nbuckets)
    owned_by_bucket = np.split(owned, np.searchsorted(owned, edges[1:-1]))
    asked_by_bucket = np.split(asked, np.searchsorted(asked, edges[1:-1]))
    stats_by_bucket = [None] * nbuckets
    if stats:
        rows = [state.stats]
        roots = [root[1:]]
        if len(lone_position):
            k = np.searchsorted(state.lone.index, state.index[lone_position])
            rows.append(_of_points(state.index[lone_position], state.lone.xy[k]))
            roots.append(lone_root)
        rows = np.concatenate(rows)
        roots = np.concatenate(roots)
        order = np.argsort(roots, kind="stable")
        rows, roots = rows[order], roots[order]
        cut = np.searchsorted(roots, edges[1:-1])
        stats_by_bucket = list(zip(np.split(roots, cut), np.split(rows, cut)))
    questions = [Question(*q) for q in zip(owned_by_bucket, asked_by_bucket, stats_by_bucket)]
    return Resolved(questions, Mapping(root, lone_position, lone_root, asked))


def firsts(questions):
    """The roots a bucket numbers, ascending: one per group whose lowest index is in its range."""
    owned = np.concatenate([q.owned for q in questions]) if questions else _EMPTY_I64
    owned.sort()
    return owned


def count(owned):
    return len(owned)


def rank_base(counts):
    """The label before each bucket's first, and the number of groups at the end."""
    base = np.concatenate([[0], np.cumsum(np.asarray(counts, dtype=np.int64))])
    if base[-1] > INT32_MAX:
        raise OverflowError(f"{base[-1]} groups do not fit the int32 labels")
    return base


def rank(owned, base, bucket, questions, stats):
    """Ranks of the roots the tiles asked for. @return Ranked, with statistics this bucket's rows in label order."""
    answers = [(base[bucket] + np.searchsorted(owned, q.asked) + 1).astype(np.int32) for q in questions]
    if not stats:
        return Ranked(answers, None)
    parts = [q.stats for q in questions if len(q.stats[0])]
    if not parts:
        # Every tile sends its (empty) rows, which carry the record of the points' width.
        return Ranked(answers, questions[0].stats[1][:0] if questions else np.empty(0, dtype=STATS_DTYPE))
    roots = np.concatenate([p[0] for p in parts])
    rows = np.concatenate([p[1] for p in parts])
    order = np.argsort(roots, kind="stable")
    roots, rows = roots[order], rows[order]
    return Ranked(answers, _combine(rows, np.flatnonzero(np.r_[True, roots[1:] != roots[:-1]])))


def label(state, mapping, answers, offs):
    """Final labels of one tile. @return per run: (positions in the run, labels)."""
    ranks = np.concatenate(answers) if answers else _EMPTY_I32
    rank_of = np.zeros(len(state.node), dtype=np.int32)
    if len(state.node) > 1:
        rank_of[1:] = ranks[np.searchsorted(mapping.asked, mapping.root[1:])]
    out = rank_of[state.labels]
    if len(mapping.lone_position):
        out[mapping.lone_position] = ranks[np.searchsorted(mapping.asked, mapping.lone_root)]
    cut = np.searchsorted(state.index, offs)
    return [((state.index[a:b] - offs[run]).astype(np.int32), out[a:b]) for run, (a, b) in enumerate(zip(cut[:-1], cut[1:]))]


def assemble(pieces, offs, run, index):
    """The labels of one run (a Series on the frame's index for a frame)."""
    out = np.zeros(int(offs[run + 1] - offs[run]), dtype=np.int32)
    for position, labels in pieces:
        out[position] = labels
    if index is None:
        return out
    import pandas as pd

    return pd.Series(out, index=index, name="label")


def rows(labels, a, b):
    return labels[a:b]


def centroids(records):
    count = records["count"].astype(np.float64)
    sums = [f for f in records.dtype.names if f.startswith("sum_")]
    return np.stack([records[f] / count for f in sums], axis=1).reshape(len(records), len(sums))


def total_array(base):
    return np.array(base[-1], dtype=np.int64)


def stats_frame(records, base, bucket):
    """A bucket's statistics rows as a frame indexed by label."""
    import pandas as pd

    index = pd.RangeIndex(int(base[bucket]) + 1, int(base[bucket]) + 1 + len(records), name="label")
    return pd.DataFrame({f: records[f] for f in records.dtype.names}, index=index)


def group_count(base):
    """The number of groups as a one-row frame."""
    import pandas as pd

    return pd.Series([base[-1]], dtype=np.int64, name="n_groups")


def after(value, _anchors):
    """value, once the anchors are there (see varkel.dask._Graph.add)."""
    return value


def anchor():
    return None
