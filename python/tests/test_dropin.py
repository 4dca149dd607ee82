"""varkel.DBSCAN in place of scikit-learn's: sample_weight, any column count, its errors.

The oracle here is all-pairs numpy: every pair's metric in double precision,
core points by weight sums, clusters grown from core points in input order,
a border point to the lowest-numbered cluster among its core neighbours.
Weights are binary fractions and points integers, so every sum and every
distance is exact and any summation order agrees, ties at eps included.
"""
import sys
import warnings

import numpy as np
import pytest

import varkel
from varkel import _density_nd

METRICS = ["euclidean", "chebyshev", "manhattan"]
WEIGHTS = np.array([-2, -1, -0.5, 0, 0, 0.25, 0.5, 1, 1, 1, 2, 3])


def near_matrix(X, eps, metric):
    """Every pair's test: column by column in double, as the engine and the trees sum."""
    X = np.asarray(X, dtype=np.float64)
    acc = np.zeros((len(X), len(X)))
    for k in range(X.shape[1]):
        with np.errstate(over="ignore"):  # huge coordinates: inf is out of reach, as in the engine
            d = X[:, None, k] - X[None, :, k]
            if metric == "euclidean":
                acc += d * d
            elif metric == "manhattan":
                acc += np.abs(d)
            else:
                acc = np.maximum(acc, np.abs(d))
    return acc <= (eps * eps if metric == "euclidean" else eps)


def oracle(X, eps, min_samples, metric, weights=None):
    near = near_matrix(X, eps, metric)
    n = len(near)
    w = np.ones(n) if weights is None else np.asarray(weights, dtype=np.float64)
    core = (near * w[None, :]).sum(axis=1) >= min_samples
    labels = np.full(n, -1)
    g = 0
    for i in range(n):
        if not core[i] or labels[i] != -1:
            continue
        labels[i] = g
        todo = [i]
        while todo:
            a = todo.pop()
            for b in np.flatnonzero(near[a] & core & (labels == -1)):
                labels[b] = g
                todo.append(b)
        g += 1
    for i in np.flatnonzero(~core):
        reach = labels[near[i] & core]
        if reach.size:
            labels[i] = reach.min()
    return labels, np.flatnonzero(core)


def sklearn_dbscan(**params):
    cluster = pytest.importorskip("sklearn.cluster")
    return cluster.DBSCAN(**params)


def assert_same(model, labels, core, ctx):
    np.testing.assert_array_equal(model.labels_, labels, err_msg=ctx)
    np.testing.assert_array_equal(model.core_sample_indices_, core, err_msg=ctx)


def random_case(rng, columns, n_max=90):
    """Integer points in a small box (duplicates, ties at integer eps), weights with zero and negative values."""
    n = int(rng.integers(1, n_max))
    span = int(rng.choice([1, 3, 6, 12]))
    X = rng.integers(-span, span + 1, size=(n, columns))
    if n > 2:  # a few exact duplicates
        X[rng.integers(0, n, size=n // 4)] = X[0]
    weights = rng.choice(WEIGHTS, size=n)
    if rng.random() < 0.4:
        weights = np.abs(weights)  # no negative weight: the early stops apply
    return X, weights


@pytest.mark.parametrize("columns", [1, 2, 3, 4, 5])
def test_weights_against_the_oracle_and_sklearn_brute(columns):
    rng = np.random.default_rng(100 + columns)
    for trial in range(40):
        X, w = random_case(rng, columns)
        min_samples = int(rng.choice([1, 2, 3, 5, 8]))
        for metric in METRICS:
            tie_eps = float(rng.integers(1, 5))  # distances of exactly eps (the oracle is exact)
            model = varkel.DBSCAN(eps=tie_eps, min_samples=min_samples, metric=metric).fit(X, sample_weight=w)
            ctx = f"columns {columns} trial {trial} {metric} eps {tie_eps} min_samples {min_samples}"
            assert_same(model, *oracle(X, tie_eps, min_samples, metric, w), ctx)
            # No ties at eps: scikit-learn's brute force rounds its distances but cannot decide otherwise.
            eps = tie_eps + 0.5
            ours = varkel.DBSCAN(eps=eps, min_samples=min_samples, metric=metric).fit(X, sample_weight=w)
            theirs = sklearn_dbscan(eps=eps, min_samples=min_samples, metric=metric, algorithm="brute")
            theirs.fit(X, sample_weight=w)
            assert_same(ours, theirs.labels_, theirs.core_sample_indices_, ctx + " brute")


# (what, X, weights): the shapes where a count and a weight sum part ways.
WEIGHT_CASES = [
    ("one heavy point", [[0, 0]], [5.0]),
    ("one light point", [[0, 0]], [0.5]),
    ("more weight than points", [[0, 0], [1, 0], [9, 9]], [2.0, 2.0, 1.0]),
    ("duplicates that fall short", [[3, 3]] * 4 + [[4, 3]], [1.0, 1.0, 1.0, -1.0, 0.0]),
    ("zero weights ride on a heavy point", [[0, 0]] * 4, [3.0, 0.0, 0.0, 0.0]),
    ("a negative neighbour unmakes a core", [[0, 0], [1, 0], [2, 0], [3, 0]], [1.0, 1.0, -1.0, 1.0]),
    ("all zero", [[0, 0], [0, 1], [1, 0]], [0.0, 0.0, 0.0]),
    ("int32 extremes", [[-(2**31), 2**31 - 1], [-(2**31), 2**31 - 2], [2**31 - 1, 0]], [1.0, 1.0, 4.0]),
    ("huge coordinates", [[1e300, -1e300], [1e300, -1e300], [-1e300, 1e300]], [1.0, 2.0, 3.0]),
]


@pytest.mark.parametrize("what,X,w", WEIGHT_CASES, ids=[c[0] for c in WEIGHT_CASES])
@pytest.mark.parametrize("metric", METRICS)
def test_weight_cases(what, X, w, metric):
    X = np.asarray(X)
    for columns in (X.shape[1], 4):  # the engine, and the tree with two columns of zeros added
        points = np.hstack([X, np.zeros((len(X), columns - X.shape[1]), X.dtype)])
        for min_samples in (1, 2, 3, 4):
            model = varkel.DBSCAN(eps=1.0, min_samples=min_samples, metric=metric).fit(points, sample_weight=w)
            want = oracle(points, 1.0, min_samples, metric, w)
            assert_same(model, *want, f"{what} columns {columns} ms {min_samples}")


def test_weight_forms_agree():
    rng = np.random.default_rng(5)
    X = rng.integers(0, 8, size=(60, 2))
    w = rng.choice(WEIGHTS, size=60)
    want = varkel.DBSCAN(eps=1.5, min_samples=3).fit(X, sample_weight=w).labels_
    forms = [w.tolist(), w.astype(np.float32), np.asfortranarray(w), w.astype(object)]
    pd = pytest.importorskip("pandas")
    forms.append(pd.Series(w))
    for form in forms:
        np.testing.assert_array_equal(varkel.DBSCAN(eps=1.5, min_samples=3).fit_predict(X, sample_weight=form), want)
        np.testing.assert_array_equal(varkel.dbscan(X, 1.5, min_samples=3, sample_weight=form)[1], want)
    # A scalar weighs every point; 1 is no weight at all.
    for scalar, ms in ((1, 3), (2.0, 6), (0.5, 2)):
        np.testing.assert_array_equal(
            varkel.DBSCAN(eps=1.5, min_samples=ms).fit_predict(X, sample_weight=scalar),
            varkel.DBSCAN(eps=1.5, min_samples=3).fit_predict(X),
        )
    # The caller's weights are read, never written.
    kept = w.copy()
    varkel.DBSCAN(eps=1.5, min_samples=3).fit(X, sample_weight=w)
    np.testing.assert_array_equal(w, kept)


def test_weights_on_threads_and_large_cells():
    # Enough points for several threads and cells full of duplicates (whole-cell shortcuts).
    rng = np.random.default_rng(9)
    X = rng.integers(0, 40, size=(2500, 2))
    X[rng.integers(0, 2500, size=800)] = rng.integers(0, 40, size=(800, 2))[rng.integers(0, 5, size=800)]
    for negative in (False, True):
        w = rng.choice(WEIGHTS, size=len(X))
        if not negative:
            w = np.abs(w)
        for metric in METRICS:
            want = oracle(X, 2.0, 6, metric, w)
            for n_jobs in (1, 2, -1):
                model = varkel.DBSCAN(eps=2.0, min_samples=6, metric=metric, n_jobs=n_jobs).fit(X, sample_weight=w)
                assert_same(model, *want, f"{metric} n_jobs {n_jobs} negative {negative}")


@pytest.mark.parametrize("columns", [1, 2, 3, 4, 5])
@pytest.mark.parametrize("metric", METRICS + ["minkowski"])
def test_columns_match_sklearn_kd_tree(columns, metric):
    rng = np.random.default_rng(columns)
    data = [
        ("normal", rng.normal(size=(400, columns)), 0.4),
        ("integer", rng.integers(-6, 7, size=(300, columns)), 1.5),
        ("float32", rng.normal(size=(300, columns)).astype(np.float32), 0.5),
    ]
    if columns >= 3:
        # Ties at eps: with three or more columns varkel asks the same tree, so these agree too.
        data.append(("ties", rng.integers(-3, 4, size=(300, columns)), 2.0))
    for what, X, eps in data:
        for min_samples in (1, 3, 7):
            params = dict(eps=eps, min_samples=min_samples, metric=metric, leaf_size=int(rng.integers(1, 40)))
            if metric == "minkowski":
                params["p"] = 1  # scikit-learn 1.2 fails on minkowski with p=None
            ours = varkel.DBSCAN(**params).fit(X)
            theirs = sklearn_dbscan(algorithm="kd_tree", **params).fit(X)
            ctx = f"{what} {params}"
            assert_same(ours, theirs.labels_, theirs.core_sample_indices_, ctx)
            np.testing.assert_array_equal(ours.components_, theirs.components_, err_msg=ctx)
            assert ours.components_.dtype == theirs.components_.dtype
            assert ours.n_features_in_ == columns


def test_many_columns_on_threads():
    # More queries than one chunk: the neighbour search on threads gives the same lists.
    rng = np.random.default_rng(3)
    X = rng.normal(size=(9000, 4))
    one = varkel.DBSCAN(eps=0.3, min_samples=4).fit(X)
    for n_jobs in (2, -1):
        many = varkel.DBSCAN(eps=0.3, min_samples=4, n_jobs=n_jobs).fit(X)
        assert_same(many, one.labels_, one.core_sample_indices_, f"n_jobs {n_jobs}")
    theirs = sklearn_dbscan(eps=0.3, min_samples=4, algorithm="kd_tree").fit(X)
    assert_same(one, theirs.labels_, theirs.core_sample_indices_, "kd_tree")


def test_without_sklearn_the_formula_decides(monkeypatch):
    # scipy's tree gives candidates; the double formula keeps ties at eps exactly as the engine does.
    monkeypatch.setitem(sys.modules, "sklearn.neighbors", None)
    rng = np.random.default_rng(21)
    for trial in range(40):
        columns = int(rng.integers(3, 6))
        X, w = random_case(rng, columns)
        eps = float(rng.integers(1, 5))
        if trial % 2:
            # Floats, eps a pair's own distance: decisions at the last bit, where the tree's rounding differs.
            X = rng.normal(size=X.shape) * float(rng.choice([1e-150, 1e-3, 1.0, 1e150]))
            eps = float(np.sqrt(((X[0] - X[-1]) ** 2).sum())) or 1.0
        for metric in METRICS:
            for weights in (None, w):
                code = {"euclidean": 0, "chebyshev": 1, "manhattan": 2}[metric]
                lists = _density_nd.neighbour_lists(X.astype(np.float64), eps, code, 30, 1)
                near = near_matrix(X, eps, metric)
                for i, found in enumerate(lists):
                    np.testing.assert_array_equal(found, np.flatnonzero(near[i]), err_msg=f"trial {trial} point {i}")
                model = varkel.DBSCAN(eps=eps, min_samples=3, metric=metric).fit(X, sample_weight=weights)
                assert_same(model, *oracle(X, eps, 3, metric, weights), f"trial {trial} {metric}")


def test_weights_beyond_int32_min_samples():
    # The engine's min_samples is int32; heavier weights may still reach a larger one.
    X = np.array([[0, 0], [0, 1], [1, 0], [7, 7], [7, 8]])
    w = np.array([2.0**40, 2.0**40, -1.0, 2.0**40, 1.0])
    for columns in (1, 2, 4):
        points = np.hstack([X, np.zeros((5, 2), X.dtype)])[:, :columns]
        for min_samples in (2**31, 2**41 - 1, 2**41, 2**42):
            model = varkel.DBSCAN(eps=1.0, min_samples=min_samples).fit(points, sample_weight=w)
            assert_same(model, *oracle(points, 1.0, min_samples, "euclidean", w), f"columns {columns} {min_samples}")


def test_dataframe_with_many_columns():
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(4)
    frame = pd.DataFrame(rng.integers(0, 5, size=(50, 4)), columns=["a", "b", "c", "d"])
    model = varkel.DBSCAN(eps=1.0, min_samples=3).fit(frame)
    np.testing.assert_array_equal(model.feature_names_in_, ["a", "b", "c", "d"])
    assert_same(model, *oracle(frame.to_numpy(), 1.0, 3, "euclidean"), "frame")


def test_empty_with_many_columns():
    model = varkel.DBSCAN().fit(np.empty((0, 4)))
    assert model.labels_.shape == (0,) and model.components_.shape == (0, 4)


# (what, X, sample_weight): scikit-learn refuses each; varkel must raise the same class.
BAD = [
    ("weights too short", np.zeros((5, 2)), np.ones(4)),
    ("weights too long, 4 columns", np.zeros((5, 4)), np.ones(6)),
    ("weights 2-D", np.zeros((5, 2)), np.ones((5, 1))),
    ("weights 0-D array", np.zeros((5, 2)), np.array(2.0)),
    ("weight NaN", np.zeros((5, 2)), [1, 1, np.nan, 1, 1]),
    ("weight inf", np.zeros((5, 3)), [1, 1, np.inf, 1, 1]),
    ("weight -inf", np.zeros((5, 1)), [1, 1, -np.inf, 1, 1]),
    ("weights strings", np.zeros((5, 2)), ["a"] * 5),
    ("weights complex", np.zeros((5, 2)), np.ones(5) * 1j),
    ("X 1-D", np.zeros(5), None),
    ("X no column", np.zeros((5, 0)), None),
    ("X 3-D", np.zeros((5, 2, 2)), None),
    ("X complex", np.zeros((5, 4), complex), None),
    ("X NaN, 4 columns", np.array([[0.0, 0, 0, np.nan]]), None),
    ("X inf, 3 columns", np.array([[0.0, np.inf, 0]]), None),
]


@pytest.mark.parametrize("what,X,w", BAD, ids=[b[0] for b in BAD])
def test_errors_as_sklearn_raises_them(what, X, w):
    with pytest.raises(Exception) as theirs:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            sklearn_dbscan(eps=1.0, min_samples=2).fit(X, sample_weight=w)
    with pytest.raises(type(theirs.value)):
        varkel.DBSCAN(eps=1.0, min_samples=2).fit(X, sample_weight=w)
    with pytest.raises(type(theirs.value)):
        varkel.dbscan(X, 1.0, min_samples=2, sample_weight=w)


# The compiled entry's own guards on weights (the Python layer never sends these).
F64 = np.array([[0.0, 0.0], [1.0, 0.0], [2.0, 0.0]])
RAW = [
    ("int32 points", F64.astype(np.int32), np.ones(3), TypeError, "weights go with float64 points"),
    ("float32 weights", F64, np.ones(3, np.float32), TypeError, "float64 array"),
    ("short weights", F64, np.ones(2), TypeError, r"shape \(n,\)"),
    ("strided weights", F64, np.ones(6)[::2], TypeError, "C-contiguous"),
    ("NaN weight", F64, np.array([1.0, np.nan, 1.0]), ValueError, "NaN or infinity"),
    ("inf weight", F64, np.array([1.0, np.inf, 1.0]), ValueError, "NaN or infinity"),
]


@pytest.mark.parametrize("what,points,weights,error,message", RAW, ids=[r[0] for r in RAW])
def test_compiled_entry_refuses_bad_weights(what, points, weights, error, message):
    from varkel import _varkel

    with pytest.raises(error, match=message):
        _varkel.density(points, 1.5, 1, 2, 0, False, -1, True, weights)
