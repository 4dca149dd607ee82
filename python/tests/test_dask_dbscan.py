"""varkel.dask.dbscan and varkel.dask.DBSCAN against varkel.dbscan on the concatenated points."""
import math
import zlib

import numpy as np
import pytest

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
pytest.importorskip("scipy")

import varkel  # noqa: E402
import varkel.dask as vd  # noqa: E402

METRICS = ("euclidean", "chebyshev", "manhattan")
# Any test that computes on a cluster fails after this long instead of hanging.
CLUSTER_TIMEOUT = 120


@pytest.fixture(autouse=True)
def synchronous():
    """In-process scheduling unless a test starts a cluster: nothing to hang on."""
    with dask.config.set(scheduler="synchronous"):
        yield


def _chunked(pts, nchunks):
    size = max(1, math.ceil(len(pts) / nchunks))
    return da.from_array(pts, chunks=(size, pts.shape[1]))


def _assert_same(pts, eps, got, **kw):
    core, labels = dask.compute(*got)
    ref_core, ref_labels = varkel.dbscan(pts, eps, **kw)
    np.testing.assert_array_equal(labels, ref_labels)
    np.testing.assert_array_equal(core, ref_core)
    assert labels.dtype == ref_labels.dtype and core.dtype == np.int64


# Layouts in units of eps, so each eps sees clusters, borders and noise.


def _blobs(rng, n, eps):
    centres = rng.uniform(0, 30 * eps, size=(max(1, n // 80), 2))
    pts = centres[rng.integers(0, len(centres), size=n)] + rng.normal(0, 1.2 * eps, size=(n, 2))
    noise = rng.uniform(-5 * eps, 35 * eps, size=(n // 3, 2))
    return np.concatenate([pts, noise])[: n]


def _lattice(rng, n, eps):
    """Points exactly eps apart on a grid with holes: every seam cuts through ties."""
    side = int(math.sqrt(n)) + 1
    g = np.stack(np.meshgrid(np.arange(side), np.arange(side)), axis=-1).reshape(-1, 2)
    g = g[rng.random(len(g)) < 0.8][:n]
    return g * eps


def _duplicates(rng, n, eps):
    base = rng.uniform(0, 15 * eps, size=(n // 6 + 1, 2))
    return base[rng.integers(0, len(base), size=n)]


def _one_tile(rng, n, eps):
    return rng.uniform(0, eps / 2, size=(n, 2))


def _chains(rng, n, eps):
    """Long chains of core points crossing every tile, with border points beside them."""
    k = n // 3
    t = np.arange(k) * eps * 0.9
    chain = np.stack([t, t * 0.5], axis=1)
    vertical = np.stack([np.full(k, t[k // 2]), t], axis=1)
    border = chain[rng.integers(0, k, size=n - 2 * k)] + rng.uniform(-eps, eps, size=(n - 2 * k, 2))
    return np.concatenate([chain, vertical, border])


LAYOUTS = {"blobs": _blobs, "lattice": _lattice, "duplicates": _duplicates, "one_tile": _one_tile, "chains": _chains}


def _make(layout, n, eps, seed, integer):
    rng = np.random.default_rng(seed)
    pts = LAYOUTS[layout](rng, n, eps)
    pts = pts[rng.permutation(len(pts))]
    return np.round(pts).astype(np.int32) if integer else pts


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_equal_single_machine(layout, metric):
    for integer, eps, min_samples in ((False, 1.5, 4), (True, 3, 3), (True, 2, 1)):
        seed = zlib.crc32(repr((layout, metric, integer, eps)).encode())
        pts = _make(layout, 1500, eps, seed, integer)
        for nchunks, tiles in ((1, 1), (3, 4), (17, (3, 5)), (40, 16)):
            got = vd.dbscan(_chunked(pts, nchunks), eps, min_samples=min_samples, metric=metric, tiles=tiles)
            _assert_same(pts, eps, got, min_samples=min_samples, metric=metric)


def test_many_random_sets():
    """Random sizes, scales, eps, min_samples, metrics, chunkings and tiles; the seed names a failure."""
    rng = np.random.default_rng(7)
    for case in range(60):
        n = int(rng.integers(0, 700))
        eps = float(rng.choice([0.3, 1.0, 2.5, 7.0]))
        span = float(rng.uniform(0.5, 4) * math.sqrt(max(n, 1)) * eps)
        pts = rng.uniform(-span, span, size=(n, 2))
        if rng.random() < 0.5:
            pts = np.round(pts).astype(np.int64)
        min_samples = int(rng.integers(1, 9))
        metric = str(rng.choice(METRICS))
        chunk = int(rng.integers(1, n + 2))
        tiles = int(rng.integers(1, 30))
        x = da.from_array(pts, chunks=(chunk, 2))
        got = vd.dbscan(x, eps, min_samples=min_samples, metric=metric, tiles=tiles)
        core, labels = dask.compute(*got)
        ref_core, ref_labels = varkel.dbscan(pts, eps, min_samples=min_samples, metric=metric)
        assert np.array_equal(labels, ref_labels), f"case {case}: n={n} eps={eps} ms={min_samples} {metric} tiles={tiles}"
        assert np.array_equal(core, ref_core), f"case {case}"


def test_ties_across_seams_at_large_coordinates():
    """Pairs exactly eps apart and just beyond it, far from the origin, where rounding of differences matters."""
    eps = 0.1
    base = 2.0**40
    x = base + np.arange(400) * eps
    pts = np.stack([x, np.full_like(x, -base)], axis=1)
    pts = np.concatenate([pts, pts + [0, eps], pts + [np.nextafter(eps, 1), 2 * eps]])
    for metric in METRICS:
        for tiles in (1, (7, 1), (5, 3), 40):
            got = vd.dbscan(_chunked(pts, 6), eps, min_samples=3, metric=metric, tiles=tiles)
            _assert_same(pts, eps, got, min_samples=3, metric=metric)


@pytest.mark.parametrize(
    "dtype", [np.int8, np.uint8, np.int16, np.int32, np.int64, np.uint32, np.uint64, np.float16, np.float32, np.float64, bool]
)
def test_dtypes(dtype):
    rng = np.random.default_rng(3)
    if dtype is bool:
        pts = rng.random((300, 2)) < 0.5
    elif np.dtype(dtype).kind == "f":
        pts = rng.normal(0, 10, size=(400, 2)).astype(dtype)
    else:
        info = np.iinfo(dtype)
        pts = rng.integers(max(info.min, -60), min(info.max, 60), size=(400, 2)).astype(dtype)
        if dtype in (np.int64, np.uint64):
            # Beyond int32 and beyond 2^53: converted to float64 as the single-machine call converts them.
            pts = pts + dtype(2**60 if dtype is np.uint64 else 2**33)
    got = vd.dbscan(_chunked(pts, 5), 3, min_samples=3, tiles=6)
    _assert_same(pts, 3, got, min_samples=3)


def test_empty_chunks_empty_input_and_more_tiles_than_points():
    pts = np.array([[0, 0], [0, 1], [1, 0], [5, 5], [5, 6], [9, 0], [9, 1]], dtype=np.int32)
    x = da.from_array(pts, chunks=((2, 0, 3, 0, 0, 2), (2,)))
    for tiles in (1, 4, 100):
        _assert_same(pts, 1.5, vd.dbscan(x, 1.5, min_samples=2, tiles=tiles), min_samples=2)
    empty = np.empty((0, 2), np.float64)
    core, labels = dask.compute(*vd.dbscan(da.from_array(empty, chunks=(1, 2)), 1.0))
    assert core.shape == (0,) and labels.shape == (0,)
    one = np.array([[3.0, 4.0]])
    _assert_same(one, 1.0, vd.dbscan(da.from_array(one), 1.0, min_samples=1, tiles=9), min_samples=1)


def test_one_column_is_a_line():
    pts = np.array([[0.0], [1.0], [2.0], [10.0], [10.5], [30.0]])
    _assert_same(pts, 1.0, vd.dbscan(_chunked(pts, 3), 1.0, min_samples=2, tiles=3), min_samples=2)


def test_minkowski_and_aliases():
    pts = _make("blobs", 600, 2.0, 11, False)
    for kw in ({"metric": "minkowski", "p": 1}, {"metric": "l2"}, {"metric": "minkowski", "metric_params": {"p": np.inf}}):
        got = vd.dbscan(_chunked(pts, 4), 2.0, min_samples=4, tiles=4, **kw)
        _assert_same(pts, 2.0, got, min_samples=4, **kw)


def test_labels_keep_the_input_chunks_and_compute_once():
    from varkel import _dask_dbscan as impl

    pts = _make("blobs", 500, 1.0, 5, False)
    x = da.from_array(pts, chunks=(90, 2))
    calls = []
    dense = impl.dense

    def counting(*args):
        calls.append(args[3])
        return dense(*args)

    impl.dense = counting
    try:
        core, labels = vd.dbscan(x, 1.0, tiles=4)
        assert labels.chunks == x.chunks[:1] and labels.dtype == np.intp
        assert core.dtype == np.int64 and len(core.chunks[0]) == x.numblocks[0]
        _assert_same(pts, 1.0, (core, labels))
    finally:
        impl.dense = dense
    # Computed together, each tile is grouped once.
    assert sorted(calls) == list(range(4))


def test_dataframe_input():
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    pts = _make("blobs", 800, 1.0, 2, False)
    frame = pd.DataFrame({"x": pts[:, 0], "y": pts[:, 1], "w": 1}, index=np.arange(len(pts)) * 3)
    ddf = dd.from_pandas(frame, npartitions=5)
    core, labels = vd.dbscan(ddf, 1.0, min_samples=4, tiles=6)
    core, labels = dask.compute(core, labels)
    ref_core, ref_labels = varkel.dbscan(pts, 1.0, min_samples=4)
    assert labels.name == "label"
    np.testing.assert_array_equal(labels.index, frame.index)
    np.testing.assert_array_equal(labels.to_numpy(), ref_labels)
    np.testing.assert_array_equal(core.to_numpy(), ref_core)


def test_estimator():
    pts = _make("chains", 900, 2.0, 9, False).astype(np.float32)
    x = _chunked(pts, 7)
    model = vd.DBSCAN(eps=2.0, min_samples=4, tiles=9)
    assert model.get_params()["tiles"] == 9
    assert model.fit(x) is model and model.tiles_ == (3, 3)
    labels, core, components = dask.compute(model.labels_, model.core_sample_indices_, model.components_)
    ref = varkel.DBSCAN(eps=2.0, min_samples=4).fit(pts)
    np.testing.assert_array_equal(labels, ref.labels_)
    np.testing.assert_array_equal(core, ref.core_sample_indices_)
    np.testing.assert_array_equal(components, ref.components_)
    assert components.dtype == np.float32 and model.n_features_in_ == 2
    np.testing.assert_array_equal(model.fit_predict(x).compute(), ref.labels_)
    # A failed fit leaves the earlier attributes.
    before = model.labels_
    model.set_params(eps=-1)
    with pytest.raises(varkel.ParameterError):
        model.fit(x)
    assert model.labels_ is before


def test_errors():
    good = da.from_array(np.zeros((4, 2), np.int32))
    cases = [
        (np.zeros((4, 2)), {}, TypeError, "varkel.dbscan"),
        ([[0, 0]], {}, TypeError, "dask array"),
        (da.zeros((4, 3)), {}, ValueError, r"\(n, 2\)"),
        (da.from_array(np.array([["a", "b"]])), {}, TypeError, "real number"),
        (da.from_array(np.zeros((2, 2), complex)), {}, TypeError, "real number"),
        (good, {"eps": 0}, varkel.ParameterError, "eps"),
        (good, {"eps": math.inf}, varkel.ParameterError, "eps"),
        (good, {"min_samples": 0}, varkel.ParameterError, "min_samples"),
        (good, {"metric": "cosine"}, varkel.ParameterError, "metric"),
        (good, {"metric": "minkowski", "p": 3}, varkel.ParameterError, "minkowski"),
        (good, {"tiles": 0}, ValueError, "tiles"),
        (good, {"tiles": (1, 2, 3)}, ValueError, "tiles"),
        (good, {"sample_weight": np.ones(4)}, TypeError, "sample_weight"),
    ]
    for points, kw, error, match in cases:
        kw = {"eps": 1.0, **kw}
        with pytest.raises(error, match=match):
            vd.dbscan(points, **kw)


def test_frame_errors():
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    with pytest.raises(ValueError, match="missing"):
        vd.dbscan(dd.from_pandas(pd.DataFrame({"x": [1.0], "z": [2.0]}), npartitions=1), 1.0)
    with pytest.raises(TypeError, match="column y"):
        vd.dbscan(dd.from_pandas(pd.DataFrame({"x": [1.0], "y": ["a"]}), npartitions=1), 1.0)


@pytest.mark.parametrize("bad, what", [(np.nan, "NaN"), (np.inf, "infinity")])
def test_non_finite_points_name_the_row(bad, what):
    pts = np.zeros((10, 2))
    pts[7, 1] = bad
    core, labels = vd.dbscan(da.from_array(pts, chunks=(3, 2)), 1.0, tiles=2)
    with pytest.raises(ValueError, match=f"{what} \\(first in row 7\\)"):
        dask.compute(core, labels)


def _compute_with_timeout(client, collections):
    futures = client.compute(list(collections))
    distributed = pytest.importorskip("distributed")
    distributed.wait(futures, timeout=CLUSTER_TIMEOUT)
    return client.gather(futures)


@pytest.mark.parametrize("processes", [False, True])
def test_on_a_local_cluster(processes):
    distributed = pytest.importorskip("distributed")
    pts = _make("blobs", 4000, 1.0, 21, False)
    # In one process the workers talk in memory and take no host.
    where = {"host": "127.0.0.1", "worker_dashboard_address": "127.0.0.1:0"} if processes else {}
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=processes, dashboard_address="127.0.0.1:0", silence_logs=40, **where
    )
    with cluster, distributed.Client(cluster, timeout=CLUSTER_TIMEOUT) as client:
        core, labels = vd.dbscan(_chunked(pts, 9), 1.0, min_samples=5, tiles=6)
        core, labels = _compute_with_timeout(client, [core, labels])
    ref_core, ref_labels = varkel.dbscan(pts, 1.0, min_samples=5)
    np.testing.assert_array_equal(labels, ref_labels)
    np.testing.assert_array_equal(core, ref_core)


def test_docstring_examples():
    import doctest

    finder, runner = doctest.DocTestFinder(), doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    tests = [t for obj in (vd.dbscan, vd.DBSCAN) for t in finder.find(obj, obj.__name__, globs={}) if t.examples]
    assert len(tests) == 2
    with np.printoptions(legacy="1.25" if np.lib.NumpyVersion(np.__version__) >= "2.0.0" else False):
        for test in tests:
            runner.run(test)
    assert runner.failures == 0


# A worker dies while the tiles are grouped, while the seams are settled, during the rank and as the labels are written.
DBSCAN_KILL_MOMENTS = [("dbscan-dense", "memory"), ("dbscan-resolve", "processing"), ("dbscan-rank", "memory"), ("dbscan-label", "processing")]


@pytest.mark.parametrize("stage, state", DBSCAN_KILL_MOMENTS)
def test_killed_worker_is_survived(stage, state):
    """A worker process is killed by its pid; the run finishes within a bound with the single-machine labels."""
    pytest.importorskip("distributed")
    from killing import compute_killing_a_worker

    pts = _make("blobs", 60_000, 1.0, 22, False)
    ref_core, ref_labels = varkel.dbscan(pts, 1.0, min_samples=5)
    got, killed, left = compute_killing_a_worker(
        lambda: list(vd.dbscan(da.from_array(pts, chunks=(len(pts) // 6 + 1, 2), name=f"kill-{stage}"), 1.0, min_samples=5, tiles=6)),
        stage,
        state,
    )
    assert got is not None, f"{stage} {state}: no result after 90 s; killed {killed}; left: {left}"
    assert killed is not None, f"no {stage} task reached {state}"
    core, labels = got
    np.testing.assert_array_equal(labels, ref_labels)
    np.testing.assert_array_equal(core, ref_core)
