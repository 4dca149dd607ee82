"""Density grouping of (n, 3) points against scikit-learn's DBSCAN and an all-pairs reference."""
import numpy as np
import pytest

import varkel
from varkel import _density
from varkel._stats import DENSITY3_STATS_DTYPE

METRICS = ["euclidean", "chebyshev", "manhattan"]


def sklearn_dbscan(points, eps, min_samples, metric, algorithm):
    cluster = pytest.importorskip("sklearn.cluster")
    model = cluster.DBSCAN(eps=eps, min_samples=min_samples, metric=metric, algorithm=algorithm)
    model.fit(np.asarray(points))
    return model.core_sample_indices_, model.labels_


def reference(points, eps, min_samples, metric):
    """Core indices and labels from the definition: every pair, summed in axis order."""
    p = np.asarray(points, dtype=np.float64)
    d = [p[:, None, a] - p[None, :, a] for a in range(3)]
    if metric == "euclidean":
        near = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2] <= eps * eps
    elif metric == "chebyshev":
        near = np.maximum(np.maximum(np.abs(d[0]), np.abs(d[1])), np.abs(d[2])) <= eps
    else:
        near = (np.abs(d[0]) + np.abs(d[1])) + np.abs(d[2]) <= eps
    n = len(p)
    core = near.sum(axis=1) >= min_samples
    labels = np.full(n, -1, dtype=np.int64)
    cluster = 0
    for i in range(n):
        if not core[i] or labels[i] >= 0:
            continue
        labels[i] = cluster
        todo = [i]
        while todo:
            q = todo.pop()
            for r in np.flatnonzero(near[q] & core & (labels < 0)):
                labels[r] = cluster
                todo.append(r)
        cluster += 1
    for b in np.flatnonzero(~core):
        reached = labels[near[b] & core]
        if reached.size:
            labels[b] = reached.min()
    return np.flatnonzero(core), labels


def assert_same(got, want, context):
    core, labels = got
    want_core, want_labels = want
    np.testing.assert_array_equal(core, want_core, err_msg=f"core points {context}")
    np.testing.assert_array_equal(labels, want_labels, err_msg=f"labels {context}")


def blobs(rng, n, centers, spread, noise_share, box):
    k = int(n * (1 - noise_share))
    c = rng.uniform(-box, box, size=(centers, 3))
    p = c[rng.integers(0, centers, size=k)] + rng.normal(scale=spread, size=(k, 3))
    q = rng.uniform(-box, box, size=(n - k, 3))
    out = np.vstack([p, q])
    rng.shuffle(out)
    return out


SETS = {
    "blobs": lambda rng: (blobs(rng, 1500, 8, 0.6, 0.1, 10.0), [0.3, 0.5, 0.9]),
    "uniform": lambda rng: (rng.uniform(0, 12, size=(1200, 3)), [0.6, 1.0]),
    # Integer coordinates and integer eps: ties at eps are exact along each axis and diagonal.
    "grid": lambda rng: (rng.integers(-6, 6, size=(900, 3)).astype(np.int32), [1, 2, 3]),
}


@pytest.mark.parametrize("name", sorted(SETS))
@pytest.mark.parametrize("algorithm", ["brute", "kd_tree"])
def test_matches_sklearn(name, algorithm):
    rng = np.random.default_rng(sorted(SETS).index(name) + 5)
    points, epses = SETS[name](rng)
    for eps in epses:
        for metric in METRICS:
            for min_samples in (1, 4, 10):
                want = sklearn_dbscan(points, eps, min_samples, metric, algorithm)
                got = varkel.dbscan(points, eps=eps, min_samples=min_samples, metric=metric)
                assert_same(got, want, (name, algorithm, eps, metric, min_samples))
                model = varkel.DBSCAN(eps=eps, min_samples=min_samples, metric=metric).fit(points)
                assert_same((model.core_sample_indices_, model.labels_), want, (name, "estimator", eps, metric))
                assert model.n_features_in_ == 3


@pytest.mark.parametrize("metric", METRICS)
def test_adversarial_against_the_definition(metric):
    """Duplicates, exact ties at eps, int32 extremes and coordinates past 2**53."""
    rng = np.random.default_rng(9)
    base = rng.integers(-4, 4, size=(120, 3))
    steps = np.array([[3, 4, 0], [1, 2, 2], [2, 0, 0], [1, 1, 1], [0, 0, 0]])
    tied = base[:60] + steps[rng.integers(0, len(steps), size=60)]
    ints = np.vstack([base, tied]).astype(np.int32)
    ends = np.array([np.iinfo(np.int32).min, -1, 0, 1, np.iinfo(np.int32).max], dtype=np.int32)
    extremes = ends[rng.integers(0, len(ends), size=(80, 3))]
    far = (2.0**60 + 256.0 * rng.integers(-3, 3, size=(80, 3))).astype(np.float64)
    for points, epses in ((ints, [1, 2, 3, 5]), (extremes, [1, 3e9]), (far, [256, 600])):
        for eps in epses:
            for min_samples in (1, 2, 5):
                want = reference(points, eps, min_samples, metric)
                got = varkel.dbscan(points, eps=eps, min_samples=min_samples, metric=metric)
                assert_same(got, want, (points.dtype, eps, min_samples))


def test_dataframe_with_three_columns():
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(3)
    points = rng.integers(0, 8, size=(300, 3))
    frame = pd.DataFrame(points, columns=["x", "y", "z"])
    want = varkel.dbscan(points, eps=1.5, min_samples=4)
    got = varkel.dbscan(frame, eps=1.5, min_samples=4)
    assert_same(got, want, "frame")
    model = varkel.DBSCAN(eps=1.5, min_samples=4).fit(frame)
    np.testing.assert_array_equal(model.feature_names_in_, ["x", "y", "z"])


@pytest.mark.parametrize("points", [np.arange(30, dtype=np.int32).reshape(10, 3) % 4, np.random.default_rng(1).normal(size=(200, 3))])
def test_stats_records(points):
    """The records of the clusters agree with the labels, sums in input order."""
    labels, core, records = _density.run(_density.engine_points(points), 0.9, 3, 0, 1, stats=True, noise_label=0)
    assert records.dtype == DENSITY3_STATS_DTYPE
    assert len(records) == labels.max(initial=0)
    p = np.asarray(points, dtype=np.float64)
    for k, r in enumerate(records, start=1):
        members = np.flatnonzero(labels == k)
        assert r["count"] == members.size and r["core_count"] == core[members].sum()
        assert r["first"] == members[core[members]][0] and r["reserved"] == 0
        for a, axis in enumerate("xyz"):
            assert r[f"{axis}_min"] == p[members, a].min() and r[f"{axis}_max"] == p[members, a].max()
            total = 0.0
            for v in p[members, a]:
                total += v
            assert r[f"sum_{axis}"] == total


def test_three_columns_errors():
    with pytest.raises(ValueError, match="finite"):
        varkel.dbscan(np.array([[0.0, 0.0, np.nan]]), eps=1.0)
    with pytest.raises(ValueError, match="feature"):
        varkel.dbscan(np.zeros((3, 0)), eps=1.0)
    labels = varkel.dbscan(np.zeros((0, 3)), eps=1.0)[1]
    assert labels.shape == (0,)
