"""Density grouping against an all-pairs reference and against scikit-learn's DBSCAN."""
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components

import varkel

I32 = np.iinfo(np.int32)
METRICS = ["euclidean", "chebyshev", "manhattan"]
MIN_SAMPLES = [1, 2, 5, 20]


def within_eps(points, eps, metric):
    """Every pair's test, in double precision, formed as a k-d tree forms it."""
    p = np.asarray(points, dtype=np.float64).reshape(-1, 2)
    dx = p[:, None, 0] - p[None, :, 0]
    dy = p[:, None, 1] - p[None, :, 1]
    if metric == "euclidean":
        return dx * dx + dy * dy <= eps * eps
    if metric == "chebyshev":
        return np.maximum(np.abs(dx), np.abs(dy)) <= eps
    return np.abs(dx) + np.abs(dy) <= eps


def dbscan_reference(points, eps, min_samples, metric):
    """@return (core indices, labels) from the definition: all pairs, components of the core points."""
    near = within_eps(points, eps, metric)
    n = near.shape[0]
    core = near.sum(axis=1) >= min_samples
    labels = np.full(n, -1, dtype=np.int64)
    core_idx = np.flatnonzero(core)
    if core_idx.size:
        sub = near[np.ix_(core_idx, core_idx)]
        i, j = np.nonzero(sub)
        graph = coo_matrix((np.ones(i.size, dtype=np.int8), (i, j)), shape=(core_idx.size, core_idx.size))
        _, comp = connected_components(graph, directed=False)
        # Components ranked by their lowest core index (core_idx is ascending).
        first = np.full(comp.max() + 1, n, dtype=np.int64)
        np.minimum.at(first, comp, core_idx)
        rank = np.empty_like(first)
        rank[np.argsort(first)] = np.arange(first.size)
        labels[core_idx] = rank[comp]
        # A border point: the lowest-numbered cluster among its core neighbours.
        for b in np.flatnonzero(~core):
            reached = labels[core_idx[near[b, core_idx]]]
            if reached.size:
                labels[b] = reached.min()
    return core_idx, labels


def sklearn_dbscan(points, eps, min_samples, metric):
    cluster = pytest.importorskip("sklearn.cluster")
    model = cluster.DBSCAN(eps=eps, min_samples=min_samples, metric=metric, algorithm="kd_tree")
    model.fit(np.asarray(points))
    return model.core_sample_indices_, model.labels_


def assert_same(got, want, context):
    core, labels = got
    want_core, want_labels = want
    np.testing.assert_array_equal(labels, want_labels, err_msg=str(context))
    np.testing.assert_array_equal(core, want_core, err_msg=str(context))


def check_all(points, eps, min_samples, metric, with_sklearn=True):
    """varkel.dbscan and DBSCAN against the reference (and scikit-learn): every label and core index."""
    got = varkel.dbscan(points, eps, min_samples=min_samples, metric=metric)
    context = (eps, min_samples, metric, np.asarray(points).dtype)
    assert_same(got, dbscan_reference(points, eps, min_samples, metric), context)
    model = varkel.DBSCAN(eps, min_samples=min_samples, metric=metric).fit(points)
    assert_same((model.core_sample_indices_, model.labels_), got, context)
    # scikit-learn refuses an empty X; varkel gives empty results.
    if with_sklearn and len(points) > 0:
        assert_same(got, sklearn_dbscan(points, eps, min_samples, metric), context)
    return got


# Points on a small lattice: duplicates, collinear runs and distances of exactly eps
# (3-4-5 triangles, eps apart in x or y) come up all the time.
lattice = st.lists(st.tuples(st.integers(-6, 6), st.integers(-6, 6)), min_size=0, max_size=40)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    pts=lattice,
    eps=st.sampled_from([1, 2, 3, 5, 1.5, 2.5, 5.0]),
    min_samples=st.sampled_from(MIN_SAMPLES),
    metric=st.sampled_from(METRICS),
)
def test_integer_lattice_with_ties(pts, eps, min_samples, metric):
    check_all(np.array(pts, dtype=np.int64).reshape(-1, 2), eps, min_samples, metric)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    pts=st.lists(st.tuples(st.integers(-24, 24), st.integers(-24, 24)), min_size=0, max_size=40),
    scale=st.sampled_from([0.25, 0.5, 0.125, 3.0]),
    eps_steps=st.integers(1, 12),
    min_samples=st.sampled_from(MIN_SAMPLES),
    metric=st.sampled_from(METRICS),
    dtype=st.sampled_from([np.float64, np.float32]),
)
def test_exact_binary_fractions_with_ties(pts, scale, eps_steps, min_samples, metric, dtype):
    # Multiples of a power of two (or of 3): every distance and square exact, ties at eps decided exactly.
    points = (np.array(pts, dtype=np.float64).reshape(-1, 2) * scale).astype(dtype)
    check_all(points, eps_steps * scale, min_samples, metric)


@settings(max_examples=100, deadline=None)
@given(
    pts=st.lists(
        st.tuples(
            st.sampled_from([I32.min, I32.min + 1, I32.min + 5, -1, 0, 3, I32.max - 4, I32.max - 1, I32.max]),
            st.sampled_from([I32.min, I32.min + 4, 0, 4, I32.max - 3, I32.max]),
        ),
        max_size=25,
    ),
    eps=st.sampled_from([1, 4, 5, 2.0**31, 2.0**32, 2.0**32 - 1, 1e10]),
    min_samples=st.sampled_from(MIN_SAMPLES),
    metric=st.sampled_from(METRICS),
)
def test_int32_extremes(pts, eps, min_samples, metric):
    points = np.array(pts, dtype=np.int32).reshape(-1, 2)
    # The integer entry answers as the double entry on the same points.
    got = check_all(points, eps, min_samples, metric, with_sklearn=False)
    assert_same(varkel.dbscan(points.astype(np.float64), eps, min_samples=min_samples, metric=metric), got, eps)


def random_sets(seed):
    """Larger sets of several shapes, each with an eps that gives clusters, borders and noise."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(200, 3000))
    centres = rng.uniform(-100, 100, size=(int(rng.integers(1, 12)), 2))
    blobs = centres[rng.integers(0, len(centres), n)] + rng.normal(scale=rng.uniform(0.5, 5), size=(n, 2))
    noise = rng.uniform(-120, 120, size=(n // 3, 2))
    yield "blobs", np.concatenate([blobs, noise])[rng.permutation(n + n // 3)], float(rng.uniform(0.5, 4))
    yield "integer grid", rng.integers(-40, 40, size=(n, 2)), float(rng.integers(1, 4))
    yield "float32 uniform", rng.uniform(0, 50, size=(n, 2)).astype(np.float32), float(rng.uniform(0.5, 2))
    line = np.repeat(rng.integers(0, 400, size=(n // 4, 1)), 2, axis=1) * np.array([1, 0])
    yield "collinear with duplicates", np.concatenate([line, line[: n // 8]]), 2.0
    yield "large coordinates", rng.uniform(-1e9, 1e9, size=(n, 2)) + rng.normal(size=(n, 2)), float(rng.uniform(2e6, 2e7))


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_sets_match_sklearn(seed):
    print("seed", seed)
    for name, points, eps in random_sets(seed):
        for metric in METRICS:
            for min_samples in MIN_SAMPLES:
                got = varkel.dbscan(points, eps, min_samples=min_samples, metric=metric)
                assert_same(got, sklearn_dbscan(points, eps, min_samples, metric), (seed, name, eps, metric, min_samples))


def test_border_point_goes_to_the_lowest_numbered_cluster():
    # Two cores a and c, each with two border mates, and b between them: within 1 of both
    # cores, itself not core (3 points around it, 4 needed). The cores are 2 apart.
    named = {
        "a": (-1.0, 0.0), "a+": (-1.0, 0.9), "a-": (-1.0, -0.9),
        "b": (0.0, 0.0),
        "c": (1.0, 0.0), "c+": (1.0, 0.9), "c-": (1.0, -0.9),
    }
    rng = np.random.default_rng(7)
    orders = [list(named), list(reversed(named))] + [list(rng.permutation(list(named))) for _ in range(30)]
    for order in orders:
        points = np.array([named[k] for k in order])
        core, labels = varkel.dbscan(points, 1.0, min_samples=4)
        at = {k: i for i, k in enumerate(order)}
        assert sorted(core.tolist()) == sorted([at["a"], at["c"]])
        first, second = sorted(["a", "c"], key=at.get)
        assert labels[at[first]] == 0 and labels[at[second]] == 1, order
        assert labels[at["b"]] == 0, order
        assert labels[at[second + "+"]] == 1 and labels[at[second + "-"]] == 1, order
        assert_same((core, labels), sklearn_dbscan(points, 1.0, 4, "euclidean"), order)


@settings(max_examples=200, deadline=None)
@given(
    pts=st.lists(st.tuples(st.integers(-30, 30), st.integers(-30, 30)), max_size=80),
    e=st.integers(2, 6),
)
def test_min_samples_two_chebyshev_is_group(pts, e):
    # |dx| < e on integers is |dx| <= e - 1; with two points needed every grouped point is core.
    points = np.array(pts, dtype=np.int32).reshape(-1, 2)
    core, labels = varkel.dbscan(points, e - 1, min_samples=2, metric="chebyshev")
    np.testing.assert_array_equal(labels + 1, varkel.group(points, e).labels)
    np.testing.assert_array_equal(core, np.flatnonzero(labels >= 0))


@pytest.mark.parametrize("seed", [4, 5])
def test_group_identity_on_larger_sets(seed):
    print("seed", seed)
    rng = np.random.default_rng(seed)
    for span, n, e in [(2000, 200_000, 2), (10**6, 50_000, 3000), (I32.max, 20_000, 2**30)]:
        points = rng.integers(-span, span, size=(n, 2), dtype=np.int32)
        grouped = varkel.group(points, e).labels
        core, labels = varkel.dbscan(points, e - 1, min_samples=2, metric="chebyshev")
        np.testing.assert_array_equal(labels + 1, grouped)
        # min_samples = 1: every point is core, a lone point a cluster of its own.
        core, labels = varkel.dbscan(points, e - 1, min_samples=1, metric="chebyshev")
        assert core.size == n
        key = np.where(grouped > 0, grouped, grouped.max() + 1 + np.arange(n))
        _, first, inverse = np.unique(key, return_index=True, return_inverse=True)
        rank = np.empty_like(first)
        rank[np.argsort(first)] = np.arange(first.size)
        np.testing.assert_array_equal(labels, rank[inverse])


@pytest.mark.parametrize("metric", METRICS)
def test_threads_give_the_same_labels(metric):
    rng = np.random.default_rng(8)
    print("seed", 8)
    n = 200_000
    centres = rng.uniform(0, 1000, size=(300, 2))
    points = np.concatenate([centres[rng.integers(0, 300, n)] + rng.normal(scale=3, size=(n, 2)), rng.uniform(0, 1000, size=(n, 2))])
    one = varkel.dbscan(points, 1.0, min_samples=5, metric=metric)
    for n_jobs in (2, -1):
        assert_same(varkel.dbscan(points, 1.0, min_samples=5, metric=metric, n_jobs=n_jobs), one, n_jobs)
    ints = np.round(points * 10).astype(np.int32)
    one = varkel.dbscan(ints, 12, min_samples=20, metric=metric)
    assert_same(varkel.dbscan(ints, 12, min_samples=20, metric=metric, n_jobs=2), one, "int32")
