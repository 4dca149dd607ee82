"""Pairs at eps within rounding decided as scikit-learn's trees decide them."""
import sys
import warnings

import numpy as np
import pytest

import varkel
from varkel import _density, _density_nd, _ties

sklearn_cluster = pytest.importorskip("sklearn.cluster")

REPRO_EPS = 0.5827013361989638


def reproducer():
    a, b = 0.09965504600162961, 0.5741164681617058
    t = np.arange(1, 11)
    rest = np.column_stack([-0.001 * t, -0.001 * (t % 3)])
    return np.vstack([[0.0, 0.0], [a, b], rest])


def ties_of(X, eps, min_samples, metric=_density._varkel.VK_EUCLIDEAN):
    points = _density.engine_points(np.asarray(X))
    return _density.run_counted(points, eps, min_samples, metric, 1)[3]


def expect_sklearn(X, eps, min_samples, algorithm="auto", leaf_size=30):
    want = sklearn_cluster.DBSCAN(eps=eps, min_samples=min_samples, algorithm=algorithm, leaf_size=leaf_size).fit(X)
    got = varkel.DBSCAN(eps=eps, min_samples=min_samples, algorithm=algorithm, leaf_size=leaf_size).fit(X)
    np.testing.assert_array_equal(got.labels_, want.labels_)
    np.testing.assert_array_equal(got.core_sample_indices_, want.core_sample_indices_)
    return got


def test_reproducer_as_scikit_learn():
    X = reproducer()
    assert ties_of(X, REPRO_EPS, 12) > 0
    got = expect_sklearn(X, REPRO_EPS, 12)
    assert (got.labels_ == 0).all()
    core, labels = varkel.dbscan(X, eps=REPRO_EPS, min_samples=12)
    np.testing.assert_array_equal(labels, got.labels_)
    np.testing.assert_array_equal(core, got.core_sample_indices_)
    for algorithm in ("kd_tree", "ball_tree"):
        expect_sklearn(X, REPRO_EPS, 12, algorithm)
    # brute keeps the exact squared rule: the far pair is out, so no point is core.
    brute = varkel.DBSCAN(eps=REPRO_EPS, min_samples=12, algorithm="brute").fit(X)
    assert (brute.labels_ == -1).all()


@pytest.mark.parametrize("algorithm", ["auto", "kd_tree", "ball_tree"])
@pytest.mark.parametrize("eps", [1.35e154, 1e155, 1e250, 1.7e308])
def test_eps_square_overflows(algorithm, eps):
    rng = np.random.default_rng(7)
    far = rng.integers(-3, 4, size=(16, 2)).astype(float) * 1e200
    near = rng.standard_normal((8, 2)) * 1e150
    X = np.vstack([far, near])
    assert ties_of(X, eps, 3) > 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # scikit-learn's own overflow
        expect_sklearn(X, eps, 3, algorithm)
    # Within the square's range no pair can reach it: no ties.
    assert ties_of(near, eps, 3) == 0


def near_tie_set(seed):
    """Points on circles of radius eps around a few centres, a few ulps either way."""
    rng = np.random.default_rng(seed)
    eps = float(np.ldexp(1.0 + rng.random(), int(rng.integers(-20, 21))))
    points = []
    for _ in range(int(rng.integers(1, 4))):
        centre = eps * rng.integers(-4, 5, size=2).astype(float)
        points.append(centre)
        for _ in range(int(rng.integers(4, 14))):
            angle = rng.random() * 2 * np.pi
            p = centre + eps * np.array([np.cos(angle), np.sin(angle)])
            for _ in range(int(rng.integers(0, 4))):
                p[0] = np.nextafter(p[0], np.inf if rng.random() < 0.5 else -np.inf)
            if rng.random() < 0.25:
                p = centre + (p - centre) * 0.5
            points.append(p)
    while len(points) < 12:  # scikit-learn's "auto" picks a tree from 12 points
        points.append(points[0] + eps * np.array([0.25, 0.0]) * len(points))
    return np.array(points), eps, int(rng.integers(2, 7))


@pytest.mark.parametrize("seed", range(60))
def test_near_ties_as_scikit_learn(seed):
    X, eps, min_samples = near_tie_set(seed)
    expect_sklearn(X, eps, min_samples)
    leaf_size = 1 + seed % 5
    expect_sklearn(X, eps, min_samples, "kd_tree", leaf_size)
    expect_sklearn(X, eps, min_samples, "ball_tree", leaf_size)


def test_near_tie_table_meets_ties():
    # The table above is made of near ties.
    counts = [ties_of(*near_tie_set(seed)) for seed in range(60)]
    assert sum(c > 0 for c in counts) >= 20


def edge_pair(rng):
    """eps and (a, b) with a*a + b*b just above eps*eps while its root is eps."""
    while True:
        eps = float(rng.uniform(0.1, 1000.0))
        angle = rng.uniform(0.1, np.pi / 2 - 0.1)
        a, b = eps * np.cos(angle), eps * np.sin(angle)
        for _ in range(8):
            s = a * a + b * b
            if s > eps * eps and np.sqrt(s) <= eps:
                return eps, a, b
            a = np.nextafter(a, np.inf if s <= eps * eps else -np.inf)


def edge_set(seed):
    """The report's shape: a pair at the edge and a clump just behind one end, every
    point one short of core by the squared rule; a tree takes the whole box from that
    end (its far corner is the pair's other point), which makes it core."""
    rng = np.random.default_rng(1000 + seed)
    eps, a, b = edge_pair(rng)
    clump = -eps * 0.002 * rng.random((int(rng.integers(10, 40)), 2))
    X = np.vstack([[0.0, 0.0], [a, b], clump])
    if seed % 2:
        X = X * [-1, 1] if seed % 4 == 1 else X * [1, -1]
    order = rng.permutation(len(X)) if seed % 3 == 0 else np.arange(len(X))
    return X[order], eps, len(X)


@pytest.mark.parametrize("seed", range(24))
def test_edge_pairs_as_scikit_learn(seed):
    X, eps, min_samples = edge_set(seed)
    assert ties_of(X, eps, min_samples) > 0
    expect_sklearn(X, eps, min_samples)
    expect_sklearn(X, eps, min_samples, "kd_tree", 1 + seed % 7)


def test_edge_table_differs_from_the_squared_rule():
    # The trees decide some of these otherwise than the squared rule (brute here).
    differs = 0
    for seed in range(24):
        X, eps, min_samples = edge_set(seed)
        squared = varkel.DBSCAN(eps=eps, min_samples=min_samples, algorithm="brute").fit(X).labels_
        tree = sklearn_cluster.DBSCAN(eps=eps, min_samples=min_samples).fit(X).labels_
        differs += not np.array_equal(squared, tree)
    assert differs >= 12


def test_random_data_keeps_the_engines_answer(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("ties recomputed on data without ties")

    monkeypatch.setattr(_ties, "as_tree_decides", refuse)
    rng = np.random.default_rng(3)
    for n, eps in [(2000, 0.05), (5000, 0.02), (300, 0.3)]:
        X = rng.random((n, 2))
        assert ties_of(X, eps, 4) == 0
        varkel.DBSCAN(eps=eps, min_samples=4).fit(X)
    # Integer points exactly eps apart are no ties either.
    grid = np.array([[0, 0], [3, 4], [6, 8], [0, 5], [5, 0]] * 3)
    assert ties_of(grid, 5.0, 2) == 0
    varkel.DBSCAN(eps=5, min_samples=2).fit(grid)


def test_without_scikit_learn_warns_once(monkeypatch):
    monkeypatch.setitem(sys.modules, "sklearn.neighbors", None)
    monkeypatch.setattr(_ties, "_warned", False)
    X = reproducer()
    with pytest.warns(RuntimeWarning, match="scikit-learn is not importable"):
        labels = varkel.DBSCAN(eps=REPRO_EPS, min_samples=12).fit(X).labels_
    assert (labels == -1).all()  # the engine's squared rule
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        varkel.DBSCAN(eps=REPRO_EPS, min_samples=12).fit(X)


def test_growth_follows_one_way_neighbourhoods():
    # 0 reaches 1 but not the other way: the cluster grown from 0 takes 1 and,
    # through it, 2; a border point joins the first cluster that reaches it.
    neighbours = [np.array([0, 1, 3]), np.array([1, 2, 4]), np.array([2, 1]), np.array([3, 0]), np.array([4])]
    labels, core = _density_nd.group(neighbours, 3, None)
    np.testing.assert_array_equal(core, [True, True, False, False, False])
    np.testing.assert_array_equal(labels, [0, 0, 0, 0, 0])
    labels, core = _density_nd.group([np.array([0, 2]), np.array([1, 2]), np.array([2])], 2, None)
    np.testing.assert_array_equal(labels, [0, 1, 0])
