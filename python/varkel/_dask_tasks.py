"""Task bodies of varkel.dask: plain numpy functions run on the workers.

Each takes and returns only small numpy arrays, tuples and lists, so any
worker can run any task and a lost result is simply recomputed.
"""
import numpy as np

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1
# A boundary past every int32 coordinate: the stripes or tiles behind it stay empty.
BIG = 1 << 32
# Per-stripe y boundaries are looked up in one sorted table: stripe * SHIFT + y.
SHIFT = 1 << 34

# One row per group; count and first are 64-bit as a cluster may hold more
# than 2^31 points.
STATS_DTYPE = np.dtype(
    [
        ("count", "<i8"),
        ("first", "<i8"),
        ("x_min", "<i4"),
        ("y_min", "<i4"),
        ("x_max", "<i4"),
        ("y_max", "<i4"),
        ("sum_x", "<i8"),
        ("sum_y", "<i8"),
    ]
)

_EMPTY_I64 = np.empty(0, np.int64)
_EMPTY_I32 = np.empty(0, np.int32)


def _engine_group(xy, eps, stats):
    import varkel

    return varkel.group(xy, eps, stats=stats)


def as_xy(block):
    """A chunk (numpy (m, 2) or a pandas frame with x, y) as C-contiguous int32 (m, 2)."""
    if hasattr(block, "columns"):
        a = np.empty((len(block), 2), dtype=np.result_type(block["x"].dtype, block["y"].dtype))
        a[:, 0] = block["x"].to_numpy()
        a[:, 1] = block["y"].to_numpy()
    else:
        a = np.asarray(block)
    if a.dtype.kind not in "iu":
        raise TypeError(f"points must have an integer dtype, got {a.dtype}")
    if a.ndim != 2 or a.shape[1] != 2:
        raise ValueError(f"a chunk of points must have shape (m, 2), got {a.shape}")
    if a.dtype != np.int32 and not np.can_cast(a.dtype, np.int32) and a.size:
        lo, hi = int(a.min()), int(a.max())
        if lo < INT32_MIN or hi > INT32_MAX:
            raise OverflowError(f"points hold {lo if lo < INT32_MIN else hi}, outside the signed 32-bit range")
    return np.ascontiguousarray(a, dtype=np.int32)


def minmax(block):
    """(low, high) of a chunk, for the range check of wide integer input."""
    a = block[["x", "y"]].to_numpy() if hasattr(block, "columns") else np.asarray(block)
    if a.size == 0:
        return (None, None)
    return (int(a.min()), int(a.max()))


def fold_minmax(pairs):
    lows = [p[0] for p in pairs if p[0] is not None]
    highs = [p[1] for p in pairs if p[1] is not None]
    return (min(lows) if lows else None, max(highs) if highs else None)


def sample(blocks, seed, k):
    """Up to k points of a run of chunks, drawn without replacement, reproducibly."""
    xy = np.concatenate([as_xy(b) for b in blocks])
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
    return bx, by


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


def tile_of(xy, bnds, tx, ty):
    bx, by = bnds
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


def route(blocks, bnds, tx, ty, keep_index):
    """Splits a run of chunks by tile: per tile its points and their positions in the run."""
    xys = [as_xy(b) for b in blocks]
    xy = np.concatenate(xys) if len(xys) > 1 else xys[0]
    if len(xy) > INT32_MAX:
        raise ValueError("a chunk may hold at most 2^31 - 1 points")
    ntiles = tx * ty
    t = tile_of(xy, bnds, tx, ty)
    # Small keys sort by radix; stable keeps input order inside each tile.
    t = t.astype(np.int16 if ntiles <= 32767 else np.int32)
    order = np.argsort(t, kind="stable")
    counts = np.bincount(t, minlength=ntiles)
    ends = np.cumsum(counts)
    starts = ends - counts
    # One 8-byte gather per point instead of a row gather.
    xs = xy.view(np.int64)[:, 0][order].view(np.int32).reshape(-1, 2)
    pos = order.astype(np.int32)
    pieces = [(xs[a:b], pos[a:b]) for a, b in zip(starts, ends)]
    index = blocks[0].index if keep_index else None
    return pieces, len(xy), index


def offsets(lengths):
    return np.concatenate([[0], np.cumsum(np.asarray(lengths, dtype=np.int64))]).astype(np.int64)


def _first_positions(lab):
    """Position of each label's first point: labels are numbered by first occurrence."""
    if len(lab) == 0:
        return _EMPTY_I64
    run = np.maximum.accumulate(lab)
    new = np.empty(len(lab), dtype=bool)
    new[0] = lab[0] > 0
    new[1:] = lab[1:] > run[:-1]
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


def tile_group(pieces, offs, bnds, t, tx, ty, eps, stats):
    """Groups one tile and cuts out its seam bands.

    Pieces come in chunk order and each keeps input order, so the tile's
    points are in ascending global index and the engine's numbering by lowest
    local index is numbering by lowest global index.
    """
    xy = np.concatenate([p[0] for p in pieces]) if pieces else np.empty((0, 2), np.int32)
    idx = np.empty(len(xy), dtype=np.int64)
    at = 0
    for c, p in enumerate(pieces):
        np.add(p[1], offs[c], out=idx[at : at + len(p[1])], dtype=np.int64)
        at += len(p[1])
    res = _engine_group(xy, eps, stats)
    lab = np.asarray(res.labels, dtype=np.int32)
    g = int(res.n_groups)
    node = np.empty(g + 1, dtype=np.int64)
    node[0] = -1
    if stats:
        node[1:] = idx[res.stats["first"].astype(np.int64)]
        local = np.empty(g, dtype=STATS_DTYPE)
        for f in STATS_DTYPE.names:
            local[f] = res.stats[f]
        local["first"] = node[1:]
    else:
        node[1:] = idx[_first_positions(lab)]
        local = None

    bx, by = bnds
    s, j = divmod(t, ty)
    x, y = xy[:, 0], xy[:, 1]
    # A point p of this tile has a neighbour q outside only if p lies within
    # eps - 1 of the border it shares with q's side (eps - 2 on the low side,
    # where the border itself belongs to this tile).
    masks = {}
    if s > 0:
        masks["L"] = _at_most(x, int(bx[s - 1]) + eps - 2)
    if s < tx - 1:
        masks["R"] = _at_least(x, int(bx[s]) - eps + 1)
    if j > 0:
        masks["D"] = _at_most(y, int(by[s][j - 1]) + eps - 2)
    if j < ty - 1:
        masks["U"] = _at_least(y, int(by[s][j]) - eps + 1)
    seams = {}
    any_seam = np.zeros(len(xy), dtype=bool)
    for side in "LRDU":
        m = masks.get(side)
        if m is None:
            seams[side] = None
            continue
        any_seam |= m
        sl = lab[m]
        seams[side] = (xy[m], np.where(sl > 0, node[sl], idx[m]), t)
    lone = None
    if stats:
        sel = any_seam & (lab == 0)
        lone = (idx[sel], xy[sel])
    state = (idx, lab, node, local, lone)
    return state, seams


def seam_group(parts, eps):
    """Groups the points of one seam band; returns the links between tile nodes.

    u, v: node pairs to unite (each group of the band as a star from its
    lowest node); nodes, tiles: every linked node with its tile.
    """
    parts = [p for p in parts if p is not None and len(p[0])]
    if not parts:
        return _EMPTY_I64, _EMPTY_I64, _EMPTY_I64, _EMPTY_I32
    xy = np.concatenate([p[0] for p in parts])
    nd = np.concatenate([p[1] for p in parts])
    tl = np.concatenate([np.full(len(p[0]), p[2], dtype=np.int32) for p in parts])
    lab = np.asarray(_engine_group(xy, eps, False).labels)
    sel = lab > 0
    lab, nd, tl = lab[sel], nd[sel], tl[sel]
    if len(lab) == 0:
        return _EMPTY_I64, _EMPTY_I64, _EMPTY_I64, _EMPTY_I32
    order = np.lexsort((nd, lab))
    lab, nd, tl = lab[order], nd[order], tl[order]
    start = np.flatnonzero(np.r_[True, lab[1:] != lab[:-1]])
    root = np.repeat(nd[start], np.diff(np.r_[start, len(lab)]))
    link = nd != root
    pairs = np.unique(np.stack([root[link], nd[link]], axis=1), axis=0) if link.any() else np.empty((0, 2), np.int64)
    # Nodes linked only to themselves (all members of one tile group) carry nothing.
    linked = np.isin(nd, pairs.ravel()) if len(pairs) else np.zeros(len(nd), bool)
    nodes, first = np.unique(nd[linked], return_index=True)
    return pairs[:, 0].copy(), pairs[:, 1].copy(), nodes, tl[linked][first]


def merge(parts, ntiles):
    """Unites all seam links; per tile, its linked nodes (ascending) and their roots.

    A node is the lowest global index of a tile group (or a lone point's own
    index), so the lowest node of a merged set is that group's lowest index.
    """
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    u = np.concatenate([p[0] for p in parts]) if parts else _EMPTY_I64
    empty = [(_EMPTY_I64, _EMPTY_I64)] * ntiles
    if len(u) == 0:
        return empty
    v = np.concatenate([p[1] for p in parts])
    nodes = np.concatenate([p[2] for p in parts])
    tiles = np.concatenate([p[3] for p in parts])
    nodes, first = np.unique(nodes, return_index=True)
    tiles = tiles[first]
    m = len(nodes)
    ui = np.searchsorted(nodes, u)
    vi = np.searchsorted(nodes, v)
    graph = coo_matrix((np.ones(len(ui), dtype=np.int8), (ui, vi)), shape=(m, m))
    _, comp = connected_components(graph, directed=False)
    # nodes ascend, so the first member of each component is its lowest.
    _, head = np.unique(comp, return_index=True)
    roots = nodes[head][comp]
    order = np.argsort(tiles, kind="stable")
    ends = np.cumsum(np.bincount(tiles, minlength=ntiles))
    starts = ends - np.bincount(tiles, minlength=ntiles)
    n_s, r_s = nodes[order], roots[order]
    return [(n_s[a:b], r_s[a:b]) for a, b in zip(starts, ends)]


def bucket_edges(offs, nbuckets):
    """Index ranges of the rank buckets: runs of whole chunks."""
    c = len(offs) - 1
    cuts = [(b * c) // nbuckets for b in range(nbuckets + 1)]
    return offs[cuts]


def _split_sorted(keys, edges):
    cut = np.searchsorted(keys, edges[1:-1], side="left")
    return np.split(np.arange(len(keys)), cut) if len(edges) > 2 else [np.arange(len(keys))]


def resolve(state, mpiece, offs, nbuckets, stats):
    """Maps each tile group and each linked lone point to its global root.

    Returns per rank bucket: the roots first owned here (its lowest index is
    in this tile), the distinct roots this tile asks a rank for, and with
    stats the partial statistics keyed by root; and the tile's mapping.
    """
    idx, lab, node, local, lone = state
    mnodes, mroots = mpiece
    root_g = node.copy()
    if len(mnodes) and len(node) > 1:
        k = np.searchsorted(mnodes, node[1:])
        k = np.minimum(k, len(mnodes) - 1)
        hit = mnodes[k] == node[1:]
        root_g[1:][hit] = mroots[k[hit]]
    lpos = np.searchsorted(idx, mnodes)
    is_lone = lab[lpos] == 0 if len(mnodes) else np.zeros(0, bool)
    lone_pos = lpos[is_lone]
    lone_root = mroots[is_lone]
    owned = np.concatenate([node[1:][root_g[1:] == node[1:]], mnodes[is_lone][lone_root == mnodes[is_lone]]])
    owned.sort()
    queries = np.unique(np.concatenate([root_g[1:], lone_root]))
    edges = bucket_edges(offs, nbuckets)
    o_cut = np.searchsorted(owned, edges[1:-1])
    q_cut = np.searchsorted(queries, edges[1:-1])
    owned_b = np.split(owned, o_cut)
    query_b = np.split(queries, q_cut)
    stats_b = [None] * nbuckets
    if stats:
        rows = [local]
        roots = [root_g[1:]]
        if lone is not None and len(lone_pos):
            lidx, lxy = lone
            k = np.searchsorted(lidx, idx[lone_pos])
            one = np.zeros(len(lone_pos), dtype=STATS_DTYPE)
            one["count"] = 1
            one["first"] = idx[lone_pos]
            one["x_min"] = one["x_max"] = lxy[k, 0]
            one["y_min"] = one["y_max"] = lxy[k, 1]
            one["sum_x"] = lxy[k, 0]
            one["sum_y"] = lxy[k, 1]
            rows.append(one)
            roots.append(lone_root)
        rows = np.concatenate(rows)
        roots = np.concatenate(roots)
        order = np.argsort(roots, kind="stable")
        rows, roots = rows[order], roots[order]
        cut = np.searchsorted(roots, edges[1:-1])
        stats_b = list(zip(np.split(roots, cut), np.split(rows, cut)))
    pieces = [(owned_b[b], query_b[b], stats_b[b]) for b in range(nbuckets)]
    mapping = (root_g, lone_pos, lone_root, queries)
    return pieces, mapping


def firsts(pieces):
    f = np.concatenate([p[0] for p in pieces]) if pieces else _EMPTY_I64
    f.sort()
    return f


def count(f):
    return len(f)


def rank_base(counts):
    base = np.concatenate([[0], np.cumsum(np.asarray(counts, dtype=np.int64))])
    if base[-1] > INT32_MAX:
        raise OverflowError(f"{base[-1]} groups do not fit the int32 labels")
    return base


def rank(f, base, b, pieces, stats):
    """Ranks of the roots the tiles asked for; with stats, this bucket's group rows in rank order."""
    answers = [(base[b] + np.searchsorted(f, p[1]) + 1).astype(np.int32) for p in pieces]
    rows = None
    if stats:
        parts = [p[2] for p in pieces if p[2] is not None and len(p[2][0])]
        if parts:
            roots = np.concatenate([p[0] for p in parts])
            part = np.concatenate([p[1] for p in parts])
            order = np.argsort(roots, kind="stable")
            roots, part = roots[order], part[order]
            start = np.flatnonzero(np.r_[True, roots[1:] != roots[:-1]])
            rows = np.empty(len(start), dtype=STATS_DTYPE)
            for name, op in (
                ("count", np.add),
                ("first", np.minimum),
                ("x_min", np.minimum),
                ("y_min", np.minimum),
                ("x_max", np.maximum),
                ("y_max", np.maximum),
                ("sum_x", np.add),
                ("sum_y", np.add),
            ):
                rows[name] = op.reduceat(part[name], start)
        else:
            rows = np.empty(0, dtype=STATS_DTYPE)
    return answers, rows


def label(state, mapping, answers, offs):
    """Final labels of one tile, cut into pieces by input chunk."""
    idx, lab, node, _, _ = state
    root_g, lone_pos, lone_root, queries = mapping
    ranks = np.concatenate(answers) if answers else _EMPTY_I32
    rank_g = np.zeros(len(node), dtype=np.int32)
    if len(node) > 1:
        rank_g[1:] = ranks[np.searchsorted(queries, root_g[1:])]
    out = rank_g[lab]
    if len(lone_pos):
        out[lone_pos] = ranks[np.searchsorted(queries, lone_root)]
    cut = np.searchsorted(idx, offs)
    return [((idx[cut[c] : cut[c + 1]] - offs[c]).astype(np.int32), out[cut[c] : cut[c + 1]]) for c in range(len(offs) - 1)]


def assemble(pieces, offs, c, index):
    """The labels of one run of chunks (a Series on the frame's index for a frame)."""
    out = np.zeros(int(offs[c + 1] - offs[c]), dtype=np.int32)
    for pos, lab in pieces:
        out[pos] = lab
    if index is None:
        return out
    import pandas as pd

    return pd.Series(out, index=index, name="label")


def part(labels, a, b):
    return labels[a:b]


def centroids(rows):
    c = rows["count"].astype(np.float64)
    return np.stack([rows["sum_x"] / c, rows["sum_y"] / c], axis=1)


def total(base):
    return int(base[-1])


def total_array(base):
    return np.array(base[-1], dtype=np.int64)


def stats_frame(ranked, base, b):
    """A bucket's statistics rows as a frame indexed by label."""
    import pandas as pd

    rows = ranked[1]
    index = pd.RangeIndex(int(base[b]) + 1, int(base[b]) + 1 + len(rows), name="label")
    return pd.DataFrame({f: rows[f] for f in STATS_DTYPE.names}, index=index)
