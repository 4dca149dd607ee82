"""varkel.dask.group on points in space against varkel.group and an all-pairs oracle, on a LocalCluster."""
import math

import numpy as np
import pytest

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
pytest.importorskip("scipy")

from scipy.sparse import coo_matrix  # noqa: E402
from scipy.sparse.csgraph import connected_components  # noqa: E402

import varkel  # noqa: E402
import varkel.dask as vd  # noqa: E402
from varkel import _dask_tasks as tasks  # noqa: E402
from killing import compute_killing_a_worker  # noqa: E402
from reference import number_like_varkel  # noqa: E402
from test_dask import I32_MAX, I32_MIN, KILL_MOMENTS, _labels_and_count, _poisoned, client  # noqa: E402,F401

AXES = ("x", "y", "z")


def oracle(points, eps):
    """Every pair compared in int64 on all three axes, a block of rows at a time. @return labels, G, stats rows."""
    p = np.asarray(points, dtype=np.int64).reshape(-1, 3)
    n = len(p)
    i, j = [], []
    for a in range(0, n, 256):
        near = np.all(np.abs(p[a : a + 256, None, :] - p[None, :, :]) < eps, axis=2)
        bi, bj = np.nonzero(near)
        i.append(bi + a)
        j.append(bj)
    i = np.concatenate(i) if i else np.zeros(0, np.int64)
    j = np.concatenate(j) if j else np.zeros(0, np.int64)
    component = connected_components(coo_matrix((np.ones(len(i), np.int8), (i, j)), shape=(n, n)), directed=False)[1]
    labels, g = number_like_varkel(component)
    rows = []
    for k in range(1, g + 1):
        members = np.flatnonzero(labels == k)
        q = p[members]
        rows.append((len(members), members[0], *q.min(axis=0), *q.max(axis=0), *q.sum(axis=0)))
    return labels, g, rows


def assert_exact(pts, eps, labels, n_groups, stats=None, check_oracle=True):
    """Labels, count and statistics equal varkel.group's on the whole set, and the oracle's."""
    ref = varkel.group(pts, eps, stats=stats is not None)
    np.testing.assert_array_equal(labels, ref.labels)
    assert n_groups == ref.n_groups
    if stats is not None:
        assert stats.dtype == vd.STATS3_DTYPE
        assert stats.dtype.names == varkel.STATS3_DTYPE.names
        assert len(stats) == ref.n_groups
        for f in vd.STATS3_DTYPE.names:
            np.testing.assert_array_equal(stats[f], ref.stats[f], err_msg=f)
    if check_oracle:
        want, want_g, rows = oracle(pts, eps)
        np.testing.assert_array_equal(labels, want)
        assert n_groups == want_g
        if stats is not None:
            got = [tuple(int(v) for v in r) for r in stats]
            assert got == [tuple(int(v) for v in r) for r in rows]


# Layouts in units of eps, so each eps sees groups, chains, lone points and ties.


def _random(rng, n, eps):
    side = int(round(n ** (1 / 3) * 1.4)) * max(eps - 1, 1) + 1
    return rng.integers(0, side, size=(n, 3))


def _clustered(rng, n, eps):
    centres = rng.integers(0, 25 * eps, size=(max(1, n // 60), 3))
    pick = centres[rng.integers(0, len(centres), size=n)]
    return pick + np.round(rng.normal(0, 1.2 * eps, size=(n, 3))).astype(np.int64)


def _z_ties(rng, n, eps):
    """Stacks at shared (x, y) whose z steps are eps - 1 (neighbours) or exactly eps (not): only z parts them.

    The stacks stand eps - 1 apart in x and y, so tiles and seams cut through
    them whatever the boundaries; ignoring z would make one group.
    """
    step = max(eps - 1, 1)
    cols = max(2, int(math.sqrt(n / 8)))
    per = n // (cols * cols) + 1
    gx, gy = np.meshgrid(np.arange(cols) * step, np.arange(cols) * step, indexing="ij")
    base = np.stack([gx.ravel(), gy.ravel()], axis=1)
    gaps = np.where(rng.random((len(base), per)) < 0.5, eps, step)
    gaps[:, 0] = rng.integers(0, 3, size=len(base)) * eps
    z = np.cumsum(gaps, axis=1)
    pts = np.concatenate([np.repeat(base, per, axis=0), z.reshape(-1, 1)], axis=1)
    return pts[rng.permutation(len(pts))[:n]]


def _crossing(rng, n, eps):
    """A chain across every stripe and tile, a twin chain exactly eps above it in z, and noise."""
    step = max(eps - 1, 1)
    k = n // 3
    t = np.arange(k) * step
    chain = np.stack([t, t[::-1], t // 3], axis=1)
    twin = chain + np.array([0, 0, eps])
    noise = np.concatenate([rng.integers(0, t[-1] + 1, size=(n - 2 * k, 2)), rng.integers(0, t[-1] // 3 + eps, size=(n - 2 * k, 1))], axis=1)
    pts = np.concatenate([chain, twin, noise])
    return pts[rng.permutation(len(pts))]


def _one_tile(rng, n, eps):
    """Everything within a square in x, y narrower than a seam, spread out in z: one tile, many groups."""
    side = max(2 * eps - 3, 1)
    xy = rng.integers(0, side, size=(n, 2))
    return np.concatenate([xy, rng.integers(0, n // 4 + 1, size=(n, 1)) * max(eps - 1, 1)], axis=1)


def _duplicates(rng, n, eps):
    base = rng.integers(0, 8 * eps, size=(n // 5 + 1, 3))
    return base[rng.integers(0, len(base), size=n)]


def _int32_ends(rng, n, eps):
    """Points near the corners of the int32 cube, each axis at either end."""
    span = 10 * eps
    ends = rng.integers(0, 2, size=(n, 3)).astype(bool)
    off = rng.integers(0, span, size=(n, 3))
    return np.where(ends, I32_MAX - off, I32_MIN + off)


LAYOUTS = {
    "random": _random,
    "clustered": _clustered,
    "z_ties": _z_ties,
    "crossing": _crossing,
    "one_tile": _one_tile,
    "duplicates": _duplicates,
    "int32_ends": _int32_ends,
}


def _make(layout, n, eps, seed):
    rng = np.random.default_rng(seed)
    return np.ascontiguousarray(np.clip(LAYOUTS[layout](rng, n, eps), I32_MIN, I32_MAX).astype(np.int32))


def _chunked(pts, nchunks):
    return da.from_array(pts, chunks=(max(1, math.ceil(len(pts) / nchunks)), 3))


@pytest.mark.parametrize("eps", [1, 2, 7, 4095])
@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_labels_and_stats_exact(client, layout, eps):
    pts = _make(layout, 1200, eps, seed=sum(map(ord, layout)) * 7 + eps)
    cases = [(1, 9), (2, (4, 1)), (37, 16), (300, (2, 3))]
    results = [vd.group(_chunked(pts, nchunks), eps, stats=True, tiles=tiles) for nchunks, tiles in cases]
    got = client.compute([(r.labels, r.n_groups, r.stats) for r in results], sync=True)
    want = oracle(pts, eps)
    for (nchunks, _), (labels, g, stats), res in zip(cases, got, results):
        assert labels.shape == (len(pts),) and labels.dtype == np.int32
        assert res.labels.chunks == _chunked(pts, nchunks).chunks[:1]
        assert_exact(pts, eps, labels, g, stats, check_oracle=False)
        np.testing.assert_array_equal(labels, want[0])
        assert [tuple(int(v) for v in r) for r in stats] == [tuple(int(v) for v in r) for r in want[2]]


def test_groups_cross_several_seams(client):
    """Two crossing diagonals through 5 x 5 tiles, rising in z, and their twin exactly eps clear above: two groups.

    Neighbours along a diagonal differ by at most 1 in z, so the twin,
    eps + 1 higher, is at least eps away in z from every point beside it.
    """
    eps = 3
    t = np.arange(2000) * (eps - 1)
    k = np.arange(2000)
    chain = np.concatenate([np.stack([t, t, k], axis=1), np.stack([t, t[::-1], k], axis=1)])
    twin = chain + np.array([0, 0, eps + 1])
    pts = np.concatenate([chain, twin]).astype(np.int32)
    pts = pts[np.random.default_rng(3).permutation(len(pts))]
    res = vd.group(_chunked(pts, 7), eps, stats=True, tiles=(5, 5))
    labels, g, stats = res.compute()
    assert g == 2
    assert_exact(pts, eps, labels, g, stats)
    assert (stats["z_max"] - stats["z_min"]).min() > 0


def test_many_random_sets(client, monkeypatch):
    """Random sizes (empty and one point among them), spans, eps, chunkings, runs and tile counts."""
    monkeypatch.setattr(vd, "RUN_POINTS", 300)
    rng = np.random.default_rng(33)
    for _ in range(3):
        cases, results = [], []
        for _ in range(10):
            n = int(rng.choice([0, 1, 2, int(rng.integers(3, 1500))]))
            eps = int(rng.choice([1, 2, 3, 5, 17, 300]))
            span = int(rng.integers(1, 2 * max(1, round(n ** (1 / 3))) * eps + 2))
            pts = rng.integers(-span, span, size=(n, 3))
            if rng.random() < 0.3:
                pts[:, int(rng.integers(0, 3))] //= int(rng.integers(2, 50))
            pts = pts.astype(np.int32)
            chunk = int(rng.integers(1, n + 2))
            cases.append((pts, eps))
            results.append(vd.group(da.from_array(pts, chunks=(chunk, 3)), eps, stats=True, tiles=int(rng.integers(1, 30))))
        got = client.compute([(r.labels, r.n_groups, r.stats) for r in results], sync=True)
        for (pts, eps), (labels, g, stats) in zip(cases, got):
            assert_exact(pts, eps, labels, g, stats)


def test_unknown_chunk_sizes_and_wide_dtype(client):
    """A filtered int64 array: chunk sizes unknown until read, values checked once, each chunk its own run."""
    pts = _make("clustered", 3000, 2, seed=5).astype(np.int64)
    arr = _chunked(pts, 7)
    kept = arr[arr[:, 2] % 3 != 0]
    assert any(math.isnan(c) for c in kept.chunks[0])
    labels, g, stats = vd.group(kept, 2, stats=True, tiles=6).compute()
    assert_exact(pts[pts[:, 2] % 3 != 0].astype(np.int32), 2, labels, g, stats)


@pytest.mark.parametrize("n", [0, 1])
def test_empty_and_one_point(client, n):
    pts = np.full((n, 3), I32_MAX, np.int32)
    res = vd.group(da.from_array(pts, chunks=(10, 3)), 2, stats=True, tiles=4)
    labels, g, stats = res.compute()
    assert labels.shape == (n,) and not labels.any() and g == 0
    assert stats.dtype == vd.STATS3_DTYPE and len(stats) == 0
    assert res.centroids.compute().shape == (0, 3)


def test_centroids(client):
    pts = _make("clustered", 2000, 3, seed=9)
    res = vd.group(_chunked(pts, 3), 3, stats=True, tiles=4)
    got = res.centroids.compute()
    assert got.shape[1] == 3
    np.testing.assert_allclose(got, varkel.group(pts, 3, stats=True).centroids)


def test_dataframe_in_space(client):
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    pts = _make("z_ties", 3000, 3, seed=7)
    index = np.arange(len(pts)) * 3 + 11
    # Columns out of order, of mixed integer dtypes, beside one that is no coordinate.
    frame = pd.DataFrame({"z": pts[:, 2].astype(np.int64), "w": 1.5, "y": pts[:, 1].astype(np.int16), "x": pts[:, 0]}, index=index)
    res = vd.group(dd.from_pandas(frame, npartitions=6), 3, stats=True, tiles=4)
    labels, g, stats = res.compute()
    assert isinstance(labels, pd.Series) and labels.name == "label"
    np.testing.assert_array_equal(labels.index, index)
    assert list(stats.columns) == list(vd.STATS3_DTYPE.names)
    np.testing.assert_array_equal(stats.index, np.arange(1, g + 1))
    records = np.empty(len(stats), vd.STATS3_DTYPE)
    for f in vd.STATS3_DTYPE.names:
        records[f] = stats[f].to_numpy()
    assert_exact(pts, 3, labels.to_numpy(), g, records)
    cent = res.centroids.compute()
    assert list(cent.columns) == ["x", "y", "z"]
    np.testing.assert_allclose(cent.to_numpy(), varkel.group(pts, 3, stats=True).centroids)


def test_frame_without_z_stays_in_the_plane(client):
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    pts = _make("z_ties", 2000, 3, seed=8)
    frame = pd.DataFrame({"x": pts[:, 0], "y": pts[:, 1], "depth": pts[:, 2]})
    res = vd.group(dd.from_pandas(frame, npartitions=3), 3, stats=True, tiles=4)
    labels, g, stats = res.compute()
    ref = varkel.group(pts[:, :2], 3)
    np.testing.assert_array_equal(labels.to_numpy(), ref.labels)
    assert g == ref.n_groups
    assert list(stats.columns) == list(vd.STATS_DTYPE.names)
    assert list(res.centroids.compute().columns) == ["x", "y"]


# Bad input raises before any task runs: the input's chunks raise if read.


@pytest.mark.parametrize(
    "shape, dtype, error",
    [
        ((10, 4), np.int32, ValueError),
        ((10, 1), np.int32, ValueError),
        ((10, 0), np.int32, ValueError),
        ((10,), np.int32, ValueError),
        ((10, 3, 1), np.int32, ValueError),
        ((10, 3), np.float64, TypeError),
        ((10, 3), np.bool_, TypeError),
    ],
)
def test_bad_arrays_raise_before_any_task(shape, dtype, error):
    with pytest.raises(error) as info:
        vd.group(_poisoned(shape, dtype), 2)
    if error is ValueError:
        assert "(n, 2) or (n, 3)" in str(info.value)


@pytest.mark.parametrize(
    "cols, error",
    [
        ({"x": np.int32, "z": np.int32}, ValueError),
        ({"y": np.int32, "z": np.int32}, ValueError),
        ({"x": np.int32, "y": np.int32, "z": np.float64}, TypeError),
        ({"x": np.int32, "y": np.int32, "z": np.bool_}, TypeError),
    ],
)
def test_bad_frames_raise_before_any_task(cols, error):
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    meta = pd.DataFrame({k: np.empty(0, v) for k, v in cols.items()})

    def boom():
        raise RuntimeError("a task ran")

    with pytest.raises(error):
        vd.group(dd.from_delayed([dask.delayed(boom)()], meta=meta), 2)


def test_wide_frame_z_outside_int32_raises(client):
    """Mixed int64 and uint64 columns are checked column by column, not as one float array."""
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    frame = pd.DataFrame({"x": np.array([-5, 0, 1], np.int64), "y": np.zeros(3, np.uint64), "z": np.array([0, 2**31, 1], np.uint64)})
    with pytest.raises(OverflowError):
        vd.group(dd.from_pandas(frame, npartitions=2), 2)
    frame["z"] = np.array([0, 2**31 - 1, 1], np.uint64)
    labels, g, _ = vd.group(dd.from_pandas(frame, npartitions=2), 2).compute()
    assert list(labels) == [0, 0, 0] and g == 0


@pytest.mark.parametrize("eps", [1, 2, 5])
@pytest.mark.parametrize("tiles", [(3, 3), (4, 1), (1, 4)])
def test_every_cross_tile_pair_shares_a_seam(eps, tiles):
    """Bands are cut in x and y whatever z: each neighbour pair in two tiles meets, z and all, in one seam."""
    tx, ty = tiles
    rng = np.random.default_rng(eps * 100 + tx * 10 + ty)
    pts = rng.integers(0, 10 * eps + 12, size=(500, 3)).astype(np.int32)
    pts[:, 2] //= 3
    bnds = tasks.bounds([pts[:, :2].astype(np.int64)], tx, ty, eps)
    tile = tasks.tile_of(pts, bnds, tx, ty)
    offs = np.array([0, len(pts)], np.int64)
    seams = {}
    for t in range(tx * ty):
        sel = np.flatnonzero(tile == t)
        _, band = tasks.tile_group([tasks.Piece(pts[sel], sel.astype(np.int32))], offs, bnds, t, tx, ty, eps, False, 3)
        s = t // ty
        where = {"R": ("x", s), "L": ("x", s - 1), "U": ("y", t), "D": ("y", t - 1)}
        for side, part in band.items():
            if part is not None:
                assert part.xy.shape[1] == 3
                seams.setdefault(where[side], set()).update(map(tuple, part.xy.tolist()))
    p = pts.astype(np.int64)
    near = np.all(np.abs(p[:, None, :] - p[None, :, :]) < eps, axis=2)
    cross = near & (tile[:, None] != tile[None, :])
    assert cross.any() or eps == 1
    for a, b in zip(*np.nonzero(np.triu(cross))):
        pa, pb = tuple(pts[a].tolist()), tuple(pts[b].tolist())
        assert any(pa in m and pb in m for m in seams.values()), (pa, pb)


def test_killed_worker_is_survived():
    """A worker process is killed by its pid at each moment once; every run finishes, right, within 90 s."""
    pts = _make("clustered", 150_000, 2, seed=21)
    ref = varkel.group(pts, 2)
    for stage, state in KILL_MOMENTS:
        got, killed, left = compute_killing_a_worker(
            lambda: _labels_and_count(vd.group(da.from_array(pts, chunks=(len(pts) // 6 + 1, 3), name=f"kill3-{stage}"), 2, tiles=9)),
            stage,
            state,
        )
        assert got is not None, f"{stage} {state}: no result after 90 s; killed {killed}; left: {left}"
        assert killed is not None, f"no {stage} task reached {state}"
        labels, g = got
        np.testing.assert_array_equal(labels, ref.labels)
        assert g == ref.n_groups
