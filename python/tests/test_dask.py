"""varkel.dask against varkel.group on the concatenated points, on a LocalCluster."""
import math
import os
import pickle
import time

import numpy as np
import pytest

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
pytest.importorskip("scipy")

import varkel  # noqa: E402
import varkel.dask as vd  # noqa: E402
from varkel import _dask_tasks as tasks  # noqa: E402
from killing import compute_killing_a_worker, local_cluster  # noqa: E402

I32_MIN, I32_MAX = -(2**31), 2**31 - 1


def _labels_and_count(res):
    return [res.labels, res.n_groups]


@pytest.fixture(scope="module")
def client():
    with local_cluster() as cluster, distributed.Client(cluster) as c:
        yield c


# Layouts in units of eps, so each eps sees groups, chains and lone points.


def _random(rng, n, eps):
    side = int(math.sqrt(n) * 1.6) * max(eps - 1, 1) + 1
    return rng.integers(0, side, size=(n, 2))


def _clustered(rng, n, eps):
    centres = rng.integers(0, 40 * eps, size=(max(1, n // 60), 2))
    pick = centres[rng.integers(0, len(centres), size=n)]
    return pick + np.round(rng.normal(0, 1.5 * eps, size=(n, 2))).astype(np.int64)


def _crossing(rng, n, eps):
    """One group that crosses every stripe and tile: a diagonal and a cross, plus noise."""
    step = max(eps - 1, 1)
    k = n // 4
    t = np.arange(k) * step
    diag = np.stack([t, t], axis=1)
    horiz = np.stack([t, np.full(k, t[k // 2])], axis=1)
    vert = np.stack([np.full(k, t[k // 2]), t], axis=1)
    noise = rng.integers(0, t[-1] + 1, size=(n - 3 * k, 2))
    pts = np.concatenate([diag, horiz, vert, noise])
    return pts[rng.permutation(len(pts))]


def _border_chains(rng, n, eps):
    """A chain along every column: whatever the boundaries, chains run beside them."""
    step = max(eps - 1, 1)
    cols = max(2, int(math.sqrt(n)) // 2)
    rows = n // cols
    x = np.repeat(np.arange(cols) * (2 * eps + 1), rows)
    y = np.tile(np.arange(rows) * step, cols)
    # Breaks and a few rungs so chains split and join across columns.
    keep = rng.random(len(x)) > 0.03
    pts = np.stack([x[keep], y[keep]], axis=1)
    rungs = rng.integers(0, len(pts), size=n - len(pts))
    extra = pts[rungs] + np.array([eps, 0])
    return np.concatenate([pts, extra])


def _one_tile(rng, n, eps):
    """Everything within a square narrower than a seam: one tile, the others empty."""
    side = max(2 * eps - 3, 1)
    return rng.integers(0, side, size=(n, 2)) * 1


def _duplicates(rng, n, eps):
    base = rng.integers(0, 12 * eps, size=(n // 5 + 1, 2))
    return base[rng.integers(0, len(base), size=n)]


def _int32_ends(rng, n, eps):
    """Half at the low end, half at the high end of int32, with a seam at each end."""
    span = 30 * eps
    low = I32_MIN + rng.integers(0, span, size=(n // 2, 2))
    high = I32_MAX - rng.integers(0, span, size=(n - n // 2, 2))
    mixed = np.concatenate([low, high])
    mixed[::3, 0] = np.where(mixed[::3, 0] < 0, I32_MAX - mixed[::3, 0] + I32_MIN, I32_MIN + I32_MAX - mixed[::3, 0])
    return mixed


LAYOUTS = {
    "random": _random,
    "clustered": _clustered,
    "crossing": _crossing,
    "border_chains": _border_chains,
    "one_tile": _one_tile,
    "duplicates": _duplicates,
    "int32_ends": _int32_ends,
}


def _make(layout, n, eps, seed):
    rng = np.random.default_rng(seed)
    pts = np.clip(LAYOUTS[layout](rng, n, eps), I32_MIN, I32_MAX).astype(np.int32)
    return np.ascontiguousarray(pts)


def _chunked(pts, nchunks):
    size = max(1, math.ceil(len(pts) / nchunks))
    return da.from_array(pts, chunks=(size, 2))


def _assert_same(pts, eps, labels, n_groups, stats=None):
    ref = varkel.group(pts, eps, stats=stats is not None)
    np.testing.assert_array_equal(labels, ref.labels)
    assert n_groups == ref.n_groups
    if stats is not None:
        assert stats.dtype == vd.STATS_DTYPE
        assert len(stats) == ref.n_groups
        for f in vd.STATS_DTYPE.names:
            np.testing.assert_array_equal(stats[f], ref.stats[f], err_msg=f)


@pytest.mark.parametrize("eps", [1, 2, 7, 4095])
@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_labels_and_stats_equal_single_machine(client, layout, eps):
    pts = _make(layout, 3000, eps, seed=hash((layout, eps)) % 2**32)
    # Every chunk count on every layout and eps, in one pass over the cluster.
    cases = [(nchunks, tiles) for nchunks, tiles in zip((1, 2, 37, 500), (9, (4, 1), 16, (2, 3)))]
    results = [vd.group(_chunked(pts, nchunks), eps, stats=True, tiles=tiles) for nchunks, tiles in cases]
    got = client.compute([(r.labels, r.n_groups, r.stats) for r in results], sync=True)
    for (nchunks, tiles), (labels, g, stats) in zip(cases, got):
        assert labels.shape == (len(pts),)
        _assert_same(pts, eps, labels, g, stats)


@pytest.mark.parametrize(
    "nchunks, tiles, run_points",
    [
        (1, 1, None),
        (1, 64, None),
        (2, (1, 7), None),
        (2, 2, 1000),
        (37, (7, 1), None),
        (37, 25, 500),
        (37, 36, 800),
        (500, 4, 100),
        (500, 25, 1000),
        (500, (2, 9), 60),
    ],
)
def test_tile_chunk_and_run_counts(client, monkeypatch, nchunks, tiles, run_points):
    """Small runs of chunks go through routing, assembly and slicing back to chunks."""
    if run_points is not None:
        monkeypatch.setattr(vd, "RUN_POINTS", run_points)
    pts = _make("clustered", 6000, 2, seed=nchunks)
    res = vd.group(_chunked(pts, nchunks), 2, stats=True, tiles=tiles)
    labels, g, stats = res.compute()
    assert labels.dtype == np.int32
    assert res.labels.chunks == _chunked(pts, nchunks).chunks[:1]
    _assert_same(pts, 2, labels, g, stats)


def test_no_stats_by_default(client):
    pts = _make("random", 500, 2, seed=1)
    res = vd.group(_chunked(pts, 3), 2, tiles=4)
    labels, g, stats = res.compute()
    assert stats is None and res.stats is None
    _assert_same(pts, 2, labels, g)


def test_many_random_layouts(client, monkeypatch):
    """Random sizes, spans, eps, chunkings and tile counts, checked in batches."""
    monkeypatch.setattr(vd, "RUN_POINTS", 800)
    rng = np.random.default_rng(15)
    for _ in range(3):
        cases, results = [], []
        for _ in range(10):
            n = int(rng.integers(0, 4000))
            eps = int(rng.choice([1, 2, 3, 5, 17, 300]))
            span = int(rng.integers(1, 3 * max(1, int(math.sqrt(n))) * eps + 2))
            pts = rng.integers(-span, span, size=(n, 2))
            if rng.random() < 0.3:
                pts[:, int(rng.integers(0, 2))] //= int(rng.integers(2, 50))
            pts = pts.astype(np.int32)
            chunk = int(rng.integers(1, n + 2))
            tiles = int(rng.integers(1, 30))
            cases.append((pts, eps))
            results.append(vd.group(da.from_array(pts, chunks=(chunk, 2)), eps, stats=True, tiles=tiles))
        got = client.compute([(r.labels, r.n_groups, r.stats) for r in results], sync=True)
        for (pts, eps), (labels, g, stats) in zip(cases, got):
            _assert_same(pts, eps, labels, g, stats)


def test_skewed_input_balances(client):
    """A dense blob inside a sparse plane: the sampled boundaries share the points out."""
    rng = np.random.default_rng(4)
    blob = rng.integers(0, 200, size=(40000, 2))
    sparse = rng.integers(0, 2**30, size=(2000, 2))
    pts = np.concatenate([blob, sparse]).astype(np.int32)[rng.permutation(42000)]
    res = vd.group(_chunked(pts, 8), 2, tiles=(4, 4))
    labels, g, _ = res.compute()
    _assert_same(pts, 2, labels, g)
    samples = [tasks.sample([pts[i::8]], i, 1024) for i in range(8)]
    bnds = tasks.bounds(samples, 4, 4, 2)
    per_tile = np.bincount(tasks.tile_of(pts.astype(np.int64), bnds, 4, 4), minlength=16)
    assert per_tile.max() < 3 * len(pts) / 16


def test_dataframe_input(client):
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    pts = _make("clustered", 5000, 3, seed=7)
    index = np.arange(len(pts)) * 3 + 11
    frame = pd.DataFrame({"y": pts[:, 1].astype(np.int64), "x": pts[:, 0], "w": 1.5}, index=index)
    ddf = dd.from_pandas(frame, npartitions=6)
    res = vd.group(ddf, 3, stats=True, tiles=4)
    labels, g, stats = res.compute()
    assert isinstance(labels, pd.Series)
    np.testing.assert_array_equal(labels.index, index)
    assert isinstance(stats, pd.DataFrame)
    np.testing.assert_array_equal(stats.index, np.arange(1, g + 1))
    _assert_same(pts, 3, labels.to_numpy(), g)
    ref = varkel.group(pts, 3, stats=True)
    for f in vd.STATS_DTYPE.names:
        np.testing.assert_array_equal(stats[f].to_numpy(), ref.stats[f], err_msg=f)
    np.testing.assert_allclose(res.centroids.compute().to_numpy(), ref.centroids)


@pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.int16, np.uint16, np.uint32, np.int64, np.uint64])
def test_other_integer_dtypes(client, dtype):
    pts = _make("random", 2000, 2, seed=3)
    pts -= pts.min() if np.dtype(dtype).kind == "u" else 0
    pts = np.clip(pts, np.iinfo(dtype).min, np.iinfo(dtype).max)
    res = vd.group(_chunked(pts.astype(dtype), 5), 2, tiles=4)
    labels, g, _ = res.compute()
    _assert_same(pts.astype(np.int32), 2, labels, g)


def test_unknown_chunk_sizes(client):
    """A filtered array has chunk sizes unknown until read; each chunk is its own run."""
    pts = _make("clustered", 4000, 2, seed=5)
    arr = _chunked(pts, 7)
    kept = arr[arr[:, 0] % 3 != 0]
    assert any(math.isnan(c) for c in kept.chunks[0])
    res = vd.group(kept, 2, stats=True, tiles=6)
    labels, g, stats = res.compute()
    _assert_same(pts[pts[:, 0] % 3 != 0], 2, labels, g, stats)


def test_empty_input(client):
    res = vd.group(da.from_array(np.empty((0, 2), np.int32), chunks=(10, 2)), 2, stats=True, tiles=4)
    labels, g, stats = res.compute()
    assert labels.shape == (0,) and g == 0 and len(stats) == 0


def test_centroids(client):
    pts = _make("clustered", 3000, 2, seed=9)
    res = vd.group(_chunked(pts, 3), 2, stats=True, tiles=4)
    np.testing.assert_allclose(res.centroids.compute(), varkel.group(pts, 2, stats=True).centroids)
    with pytest.raises(ValueError):
        vd.group(_chunked(pts, 3), 2).centroids


@pytest.mark.parametrize("tiles", [1, 4])
@pytest.mark.parametrize("kind", ["array", "frame"])
def test_each_tile_grouped_once(kind, tiles):
    """Labels, count and statistics computed together group each tile once."""
    from dask.callbacks import Callback

    pts = _make("clustered", 3000, 2, seed=2)
    if kind == "array":
        coll = _chunked(pts, 3)
    else:
        pd = pytest.importorskip("pandas")
        dd = pytest.importorskip("dask.dataframe")
        coll = dd.from_pandas(pd.DataFrame({"x": pts[:, 0], "y": pts[:, 1]}), npartitions=3)
    res = vd.group(coll, 2, stats=True, tiles=tiles)
    ran = []
    with dask.config.set(scheduler="sync"), Callback(pretask=lambda key, dsk, state: ran.append(key)):
        labels, g, stats = res.compute()
    names = [k[0] if isinstance(k, tuple) else k for k in ran]
    assert sum("varkel-tile-" in n for n in names) == tiles, names
    assert len(ran) == len(set(ran))
    _assert_same(pts, 2, np.asarray(labels), int(g))


# Bad input raises before any task runs: the input's chunks raise if read.


def _poisoned(shape, dtype):
    def boom():
        raise RuntimeError("a task ran")

    return da.from_delayed(dask.delayed(boom)(), shape=shape, dtype=dtype)


@pytest.mark.parametrize(
    "shape, dtype, eps, error",
    [
        ((10, 2), np.float64, 2, TypeError),
        ((10, 2), np.float32, 2, TypeError),
        ((10, 2), np.bool_, 2, TypeError),
        ((10, 2), np.complex64, 2, TypeError),
        ((10, 4), np.int32, 2, ValueError),
        ((10,), np.int32, 2, ValueError),
        ((10, 2, 1), np.int32, 2, ValueError),
        ((10, 2), np.int32, 0, ValueError),
        ((10, 2), np.int32, -3, ValueError),
        ((10, 2), np.int32, 2.0, TypeError),
        ((10, 2), np.int32, True, TypeError),
        ((10, 2), np.int32, 2**31, OverflowError),
    ],
)
def test_bad_input_raises_before_any_task(shape, dtype, eps, error):
    with pytest.raises(error):
        vd.group(_poisoned(shape, dtype), eps)


def test_bad_input_types():
    with pytest.raises(TypeError):
        vd.group(np.zeros((3, 2), np.int32), 2)
    with pytest.raises(TypeError):
        vd.group([[0, 0]], 2)
    with pytest.raises(ValueError):
        vd.group(_poisoned((10, 2), np.int32), 2, tiles=0)


def test_bad_frames_raise_before_any_task():
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")

    def frame(**cols):
        meta = pd.DataFrame({k: np.empty(0, v) for k, v in cols.items()})

        def boom():
            raise RuntimeError("a task ran")

        return dd.from_delayed([dask.delayed(boom)()], meta=meta)

    with pytest.raises(ValueError):
        vd.group(frame(x=np.int32, z=np.int32), 2)
    with pytest.raises(TypeError):
        vd.group(frame(x=np.int32, y=np.float64), 2)


@pytest.mark.parametrize(
    "values, dtype",
    [
        ([[0, 0], [2**31, 0]], np.int64),
        ([[0, -(2**31) - 1], [0, 0]], np.int64),
        ([[0, 0], [0, 2**31]], np.uint32),
        ([[2**63, 0]], np.uint64),
        ([[0, 0, 0], [0, 0, 2**31]], np.int64),
        ([[0, 0, -(2**31) - 1], [0, 0, 0]], np.int64),
        ([[0, 0, 2**32 - 1]], np.uint32),
    ],
)
def test_wide_values_outside_int32_raise_before_grouping(values, dtype):
    """Wide input is read once by the range check; no grouping task may run."""
    from dask.callbacks import Callback

    ran = []
    arr = da.from_array(np.array(values, dtype=dtype), chunks=(1, len(values[0])))
    with dask.config.set(scheduler="sync"), Callback(pretask=lambda key, dsk, state: ran.append(key)):
        with pytest.raises(OverflowError):
            vd.group(arr, 2)
    names = {k[0] if isinstance(k, tuple) else k for k in ran}
    assert names and all(n.startswith("varkel-rangecheck") or n.startswith("array-") for n in names), names


def test_wide_frame_outside_int32_raises(client):
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    frame = pd.DataFrame({"x": np.array([0, 5, 2**40], np.int64), "y": np.zeros(3, np.int64)})
    with pytest.raises(OverflowError):
        vd.group(dd.from_pandas(frame, npartitions=2), 2)


@pytest.mark.parametrize("dims", [2, 3])
def test_graph_does_not_grow_with_n(monkeypatch, dims):
    """Nothing proportional to n is in the graph the client builds and ships."""
    monkeypatch.setattr(vd, "RUN_POINTS", 1)  # one run per chunk at both sizes

    def graph_bytes(n):
        pts = da.random.RandomState(1).randint(0, 1000, size=(n, dims), chunks=(math.ceil(n / 8), dims)).astype(np.int32)
        res = vd.group(pts, 2, stats=True, tiles=9)
        g = dict(dask.base.collections_to_dsk([res.labels, res.n_groups, res.stats]))
        return len(g), len(pickle.dumps(g))

    small, large = graph_bytes(10**4), graph_bytes(10**9)
    assert small[0] == large[0]
    assert large[1] < small[1] + 4096


# Band and seam geometry: every neighbour pair across tiles meets in one seam.


@pytest.mark.parametrize("eps", [1, 2, 3, 9])
@pytest.mark.parametrize("tiles", [(3, 3), (4, 1), (1, 4), (5, 2)])
def test_every_cross_tile_pair_shares_a_seam(eps, tiles):
    tx, ty = tiles
    rng = np.random.default_rng(eps * 100 + tx * 10 + ty)
    pts = rng.integers(0, 12 * eps + 20, size=(500, 2)).astype(np.int32)
    bnds = tasks.bounds([pts.astype(np.int64)], tx, ty, eps)
    tile = tasks.tile_of(pts.astype(np.int64), bnds, tx, ty)
    offs = np.array([0, len(pts)], np.int64)
    seams = {}
    for t in range(tx * ty):
        sel = np.flatnonzero(tile == t)
        _, band = tasks.tile_group([tasks.Piece(pts[sel], sel.astype(np.int32))], offs, bnds, t, tx, ty, eps, False)
        s, j = divmod(t, ty)
        # Which seam each side feeds, as in the graph.
        where = {"R": ("x", s), "L": ("x", s - 1), "U": ("y", t), "D": ("y", t - 1)}
        for side, part in band.items():
            if part is not None:
                seams.setdefault(where[side], set()).update(map(tuple, part[0].tolist()))
    p = pts.astype(np.int64)
    near = (np.abs(p[:, None, 0] - p[None, :, 0]) < eps) & (np.abs(p[:, None, 1] - p[None, :, 1]) < eps)
    cross = near & (tile[:, None] != tile[None, :])
    assert cross.any() or tx * ty == 1 or eps == 1
    for a, b in zip(*np.nonzero(np.triu(cross))):
        pa, pb = tuple(pts[a].tolist()), tuple(pts[b].tolist())
        assert any(pa in m and pb in m for m in seams.values()), (pa, pb)


@pytest.mark.parametrize("tiles", [(1, 1), (3, 1), (1, 3), (4, 5), (17, 2), (2, 19), (20, 20)])
@pytest.mark.parametrize("span", [50, 2**32 - 1])
def test_tile_of_matches_the_boundaries(tiles, span):
    """Both lookups (comparisons for few boundaries, binary search for many) against the definition."""
    tx, ty = tiles
    rng = np.random.default_rng(tx * 31 + ty)
    pts = (I32_MIN + rng.integers(0, span, size=(3000, 2), endpoint=True)).astype(np.int32)
    pts[:4] = [[I32_MIN, I32_MIN], [I32_MAX, I32_MAX], [I32_MIN, I32_MAX], [I32_MAX, I32_MIN]]
    pts = np.clip(pts, I32_MIN, I32_MAX)
    bx, by = tasks.bounds([pts[::2].astype(np.int64)], tx, ty, 2)
    got = tasks.tile_of(pts, (bx, by), tx, ty)
    x, y = pts[:, 0].astype(np.int64), pts[:, 1].astype(np.int64)
    s = np.array([np.count_nonzero(bx <= v) for v in x])
    j = np.array([np.count_nonzero(by[si] <= v) for si, v in zip(s, y)]) if ty > 1 else 0
    np.testing.assert_array_equal(got, s * ty + j)


@pytest.mark.parametrize("eps", [2, 5, 4095])
def test_boundaries_keep_seams_apart(eps):
    rng = np.random.default_rng(eps)
    sample = rng.integers(0, 20 * eps, size=(5000, 2)).astype(np.int64)
    bx, by = tasks.bounds([sample], 6, 5, eps)
    for cuts in [bx, *by]:
        real = cuts[cuts < tasks.BIG]
        assert np.all(np.diff(real) >= max(1, 2 * eps - 2))
        assert np.all(np.diff(cuts) >= 0)


# Each moment as (stage, state): a worker dies before the tiles finish, during
# the seams, during the rank and while the answers are sent.
KILL_MOMENTS = [("tile", "memory"), ("seam", "processing"), ("rank", "memory"), ("answer", "processing")]
# A longer repetition by hand: VARKEL_KILL_RUNS=13 pytest python/tests/test_dask.py -k killed
KILL_RUNS = int(os.environ.get("VARKEL_KILL_RUNS", "2"))


def test_killed_worker_is_survived():
    """A worker process is killed by its pid at several moments; every run finishes, right, within a bound."""
    pts = _make("clustered", 200_000, 2, seed=21)
    ref = varkel.group(pts, 2)
    for run in range(KILL_RUNS):
        for stage, state in KILL_MOMENTS:
            got, killed, left = compute_killing_a_worker(
                lambda: _labels_and_count(vd.group(da.from_array(pts, chunks=(len(pts) // 6 + 1, 2), name=f"kill-{run}-{stage}"), 2, tiles=9)),
                stage,
                state,
            )
            assert got is not None, f"run {run}, {stage} {state}: no result after 90 s; killed {killed}; left: {left}"
            assert killed is not None, f"run {run}: no {stage} task reached {state}"
            labels, g = got
            np.testing.assert_array_equal(labels, ref.labels)
            assert g == ref.n_groups


def test_docs_example_runs(tmp_path):
    """The example of docs/dask.md runs as written, under the progress bar."""
    zarr = pytest.importorskip("zarr")
    import re
    import subprocess
    import sys

    doc = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "dask.md")
    if not os.path.exists(doc):
        pytest.skip("docs/dask.md is not beside the tests")
    code = re.search(r"```python\n(.*?)```", open(doc, encoding="utf-8").read(), re.S).group(1)
    (tmp_path / "example.py").write_text(code)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, capture_output=True, text=True, timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]

    pts = zarr.open(str(tmp_path / "points.zarr"), mode="r")[:]
    labels = zarr.open(str(tmp_path / "labels.zarr"), mode="r")[:]
    ref = varkel.group(pts, 2)
    np.testing.assert_array_equal(labels, ref.labels)
    assert f"groups: {ref.n_groups}" in proc.stdout
