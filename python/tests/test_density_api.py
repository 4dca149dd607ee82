"""varkel.DBSCAN and varkel.dbscan as a user of scikit-learn meets them: inputs, errors, the estimator rules."""
import doctest
import pickle
import subprocess
import sys
import warnings

import numpy as np
import pytest

import varkel
from varkel import _dbscan, _density, _varkel
from varkel._args import METRICS

I32 = np.iinfo(np.int32)
BASE = np.array([[0, 0], [0, 1], [1, 0], [5, 5], [5, 6], [6, 6], [20, 20], [1, 1]], dtype=np.int64)


def sklearn_model(**params):
    cluster = pytest.importorskip("sklearn.cluster")
    return cluster.DBSCAN(algorithm="kd_tree", **params)


def assert_fit_like_sklearn(X, **params):
    """Labels, core indices and components_ (values and dtype) as scikit-learn's on the same X."""
    ours = varkel.DBSCAN(**params).fit(X)
    theirs = sklearn_model(**params).fit(X)
    np.testing.assert_array_equal(ours.labels_, theirs.labels_)
    assert ours.labels_.dtype == theirs.labels_.dtype
    np.testing.assert_array_equal(ours.core_sample_indices_, theirs.core_sample_indices_)
    assert ours.core_sample_indices_.dtype == theirs.core_sample_indices_.dtype
    np.testing.assert_array_equal(ours.components_, theirs.components_)
    assert ours.components_.dtype == theirs.components_.dtype
    return ours


# Every one of these holds BASE's values (or its rows doubled); the labels must be scikit-learn's.
FORMS = {
    "int64": BASE,
    "int32": BASE.astype(np.int32),
    "int8": BASE.astype(np.int8),
    "uint16": BASE.astype(np.uint16),
    "uint64": BASE.astype(np.uint64),
    "big-endian int32": BASE.astype(">i4"),
    "float64": BASE.astype(np.float64),
    "float32": BASE.astype(np.float32),
    "float16": BASE.astype(np.float16),
    "big-endian float64": BASE.astype(">f8"),
    "Fortran order": np.asfortranarray(BASE.astype(np.float64)),
    "every other row": np.repeat(BASE, 2, axis=0)[::2],
    "bool": (BASE > 3),
    "list of pairs": BASE.tolist(),
    "tuple of float pairs": tuple((float(x) / 2, float(y) / 2) for x, y in BASE.tolist()),
    "object": BASE.astype(object),
}


@pytest.mark.parametrize("X", FORMS.values(), ids=FORMS.keys())
@pytest.mark.parametrize("metric", ["euclidean", "chebyshev", "manhattan"])
def test_input_forms_match_sklearn(X, metric):
    assert_fit_like_sklearn(X, eps=1.0, min_samples=3, metric=metric)


def test_integers_beyond_int32_are_grouped_as_float64_like_sklearn():
    big = BASE * 2**40 + 2**62
    for X in (big, big.astype(np.uint64), [[int(x), int(y)] for x, y in big]):
        assert_fit_like_sklearn(X, eps=2.0**40, min_samples=2)
    # Beyond 2**53 neighbours differ by less than a float64 step: as scikit-learn, they coincide.
    close = np.array([[2**60, 0], [2**60 + 1, 0], [2**60 + 5, 0]], dtype=np.int64)
    assert_fit_like_sklearn(close, eps=0.5, min_samples=3)


def test_int32_input_is_used_without_a_copy():
    X = np.ascontiguousarray(BASE, dtype=np.int32)
    assert _density.engine_points(X) is X
    F = BASE.astype(np.float64)
    assert _density.engine_points(F) is F
    assert _density.engine_points(BASE).dtype == np.int32
    assert _density.engine_points(BASE * 2**31).dtype == np.float64


def test_dataframes():
    pd = pytest.importorskip("pandas")
    frames = [
        pd.DataFrame({"x": BASE[:, 0], "y": BASE[:, 1]}),
        pd.DataFrame({"x": BASE[:, 0].astype(np.float32), "y": BASE[:, 1]}),
        pd.DataFrame({"lon": BASE[:, 0].astype(np.uint8), "lat": BASE[:, 1].astype(np.int16)}),
        pd.DataFrame({"x": pd.array(BASE[:, 0], dtype="Int64"), "y": BASE[:, 1]}),
    ]
    for frame in frames:
        model = assert_fit_like_sklearn(frame, eps=1.0, min_samples=3)
        np.testing.assert_array_equal(model.feature_names_in_, list(frame.columns))
        assert model.n_features_in_ == 2
    # Columns without string names: no feature names, as scikit-learn.
    model = varkel.DBSCAN(eps=1.0, min_samples=3).fit(pd.DataFrame(BASE))
    assert not hasattr(model, "feature_names_in_")


def test_empty_and_too_few_points():
    for X in ([], np.empty((0, 2)), np.empty((0, 2), dtype=np.int32)):
        core, labels = varkel.dbscan(X, 1.0)
        assert core.shape == (0,) and labels.shape == (0,) and labels.dtype == np.intp
        model = varkel.DBSCAN().fit(X)
        assert model.components_.shape == (0, 2)
    # More neighbours needed than there are points: all noise, however close.
    core, labels = varkel.dbscan(np.zeros((4, 2)), 1.0, min_samples=5)
    assert core.size == 0 and (labels == -1).all()
    core, labels = varkel.dbscan(np.zeros((4, 2)), 1.0, min_samples=2**40)
    assert core.size == 0 and (labels == -1).all()


def test_min_samples_one_makes_every_point_core():
    core, labels = varkel.dbscan(BASE, 1.0, min_samples=1)
    np.testing.assert_array_equal(core, np.arange(len(BASE)))
    np.testing.assert_array_equal(labels, [0, 0, 0, 1, 1, 1, 2, 0])


def test_metric_aliases():
    for alias, name in [("l2", "euclidean"), ("cityblock", "manhattan"), ("l1", "manhattan")]:
        got = varkel.dbscan(BASE, 1.0, min_samples=2, metric=alias)
        want = varkel.dbscan(BASE, 1.0, min_samples=2, metric=name)
        np.testing.assert_array_equal(got[1], want[1])
        assert_fit_like_sklearn(BASE, eps=1.0, min_samples=2, metric=alias)


# scikit-learn's other constructor arguments, each compared with scikit-learn given the same ones.
SKLEARN_PARAMS = [
    dict(metric="minkowski", p=1),
    dict(metric="minkowski", p=2),
    dict(metric="minkowski", p=1.0, metric_params={"p": 2}),
    dict(metric="minkowski", metric_params={"p": 1}),
    dict(metric="manhattan", p=3),  # p is unused by the other metrics
    dict(algorithm="brute", leaf_size=1),
    dict(algorithm="ball_tree", leaf_size=2),
    dict(algorithm="auto", leaf_size=400, n_jobs=2),
]


@pytest.mark.parametrize("params", SKLEARN_PARAMS, ids=[repr(p) for p in SKLEARN_PARAMS])
def test_sklearn_constructor_arguments(params):
    rng = np.random.default_rng(7)
    X = np.concatenate([BASE, rng.integers(-4, 8, size=(60, 2))])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # scikit-learn's note on p given twice
        ours = varkel.DBSCAN(eps=1.5, min_samples=4, **params).fit(X)
        theirs = sklearn_model(eps=1.5, min_samples=4, **{k: v for k, v in params.items() if k != "algorithm"}).fit(X)
    np.testing.assert_array_equal(ours.labels_, theirs.labels_)
    np.testing.assert_array_equal(ours.core_sample_indices_, theirs.core_sample_indices_)
    assert ours.get_params() == {**varkel.DBSCAN().get_params(), "eps": 1.5, "min_samples": 4, **params}


def test_minkowski_infinity_is_chebyshev():
    # scikit-learn 1.2 refuses p = inf in DBSCAN; the metric it names is chebyshev.
    got = varkel.dbscan(BASE, 1.0, min_samples=3, metric="minkowski", p=np.inf)
    want = varkel.dbscan(BASE, 1.0, min_samples=3, metric="chebyshev")
    np.testing.assert_array_equal(got[1], want[1])
    np.testing.assert_array_equal(got[0], want[0])


def test_one_column_is_points_on_a_line():
    rng = np.random.default_rng(11)
    for X in (rng.integers(-50, 50, size=(200, 1)), rng.normal(size=(200, 1))):
        for metric in ("euclidean", "chebyshev", "manhattan"):
            model = assert_fit_like_sklearn(X, eps=0.7, min_samples=3, metric=metric)
            assert model.n_features_in_ == 1 and model.components_.shape[1] == 1
    pd = pytest.importorskip("pandas")
    model = assert_fit_like_sklearn(pd.DataFrame({"t": [0.0, 0.5, 0.9, 5.0]}), eps=0.5, min_samples=2)
    np.testing.assert_array_equal(model.feature_names_in_, ["t"])
    assert varkel.DBSCAN().fit(np.empty((0, 1))).components_.shape == (0, 1)


def test_ties_at_eps_follow_the_brute_force_rule():
    # Rounded, the distance is eps; squared, it exceeds eps*eps. scikit-learn's brute force
    # keeps the pair apart, as varkel does; its k-d tree joins it.
    eps, a, b = 0.5827013361989638, 0.09965504600162961, 0.5741164681617058
    X = np.array([(0, 0), (a, b)] + [(-0.001 * t, -0.001 * (t % 3)) for t in range(1, 11)])
    assert np.sqrt(a * a + b * b) == eps and a * a + b * b > eps * eps
    ours = varkel.DBSCAN(eps=eps, min_samples=12, algorithm="brute").fit(X)
    cluster = pytest.importorskip("sklearn.cluster")
    theirs = cluster.DBSCAN(eps=eps, min_samples=12, algorithm="brute").fit(X)
    np.testing.assert_array_equal(ours.labels_, theirs.labels_)
    assert (ours.labels_ == -1).all()


def nan_at(row):
    X = BASE.astype(np.float64)
    X[row, 1] = np.nan
    return X


# (what is changed, the call's keyword arguments, the error, a piece of its message)
BAD = [
    ("eps 0", dict(eps=0), ValueError, "eps must be a finite number above 0"),
    ("eps negative", dict(eps=-1.5), ValueError, "above 0"),
    ("eps NaN", dict(eps=float("nan")), ValueError, "finite"),
    ("eps inf", dict(eps=float("inf")), ValueError, "finite"),
    ("eps string", dict(eps="1"), TypeError, "eps must be a real number, not str"),
    ("eps None", dict(eps=None), TypeError, "eps must be a real number"),
    ("eps bool", dict(eps=True), TypeError, "eps must be a real number, not bool"),
    ("eps complex", dict(eps=1j), TypeError, "eps must be a real number"),
    ("min_samples 0", dict(min_samples=0), ValueError, "min_samples must be at least 1, got 0"),
    ("min_samples negative", dict(min_samples=-3), ValueError, "at least 1"),
    ("min_samples float", dict(min_samples=5.0), TypeError, "min_samples must be an integer, not float"),
    ("min_samples bool", dict(min_samples=True), TypeError, "not bool"),
    ("metric unknown", dict(metric="cosine"), ValueError, "unknown metric 'cosine'"),
    ("minkowski p 3", dict(metric="minkowski", p=3), ValueError, r"minkowski with p=3 has no metric here: p = 1 \(manhattan\)"),
    ("minkowski p in params", dict(metric="minkowski", metric_params={"p": 0.5}), ValueError, "minkowski with p=0.5"),
    ("p negative", dict(metric="minkowski", p=-1), ValueError, "p must be a real number of 0 or more"),
    ("metric_params list", dict(metric_params=[1]), TypeError, "metric_params must be a dict or None, not list"),
    ("metric_params other key", dict(metric="minkowski", metric_params={"w": 1}), ValueError, r"\['w'\] are not taken by the minkowski"),
    ("metric_params for euclidean", dict(metric="euclidean", metric_params={"p": 1}), ValueError, "not taken by the euclidean metric"),
    ("algorithm unknown", dict(algorithm="octree"), ValueError, "algorithm must be one of 'auto'"),
    ("leaf_size 0", dict(leaf_size=0), ValueError, "leaf_size must be at least 1, got 0"),
    ("leaf_size float", dict(leaf_size=2.0), TypeError, "leaf_size must be an integer, not float"),
    ("metric precomputed", dict(metric="precomputed"), ValueError, "unknown metric"),
    ("metric callable", dict(metric=lambda a, b: 0.0), TypeError, "callables are not supported"),
    ("metric None", dict(metric=None), TypeError, "metric must be a string"),
    ("n_jobs 0", dict(n_jobs=0), ValueError, "n_jobs must not be 0"),
    ("n_jobs float", dict(n_jobs=2.0), TypeError, "n_jobs must be an integer or None"),
    ("n_jobs bool", dict(n_jobs=True), TypeError, "not bool"),
]

BAD_X = [
    ("1-D", np.arange(4.0), ValueError, r"X must be a 2-D array of shape \(n, d\), got shape \(4,\); a single point"),
    ("no column", np.zeros((3, 0)), ValueError, r"0 feature\(s\) \(shape=\(3, 0\)\) while a minimum of 1 is required"),
    ("3-D", np.zeros((3, 2, 1)), ValueError, "2-D array"),
    ("scalar", 4.0, ValueError, "2-D array"),
    ("ragged", [[1, 2], [3]], ValueError, "list of"),
    ("NaN", nan_at(5), ValueError, r"X contains NaN \(first in row 5\)"),
    ("inf", np.array([[0.0, 0.0], [np.inf, 1.0]]), ValueError, r"X contains infinity \(first in row 1\)"),
    ("-inf float32", np.array([[0, 0], [1, -np.inf]], dtype=np.float32), ValueError, "infinity"),
    ("float128 beyond float64", np.array([[1e300, 0.0]], dtype=np.longdouble) * 1e10, ValueError, "in row 0, beyond the float64 range"),
    ("strings", BASE.astype(str), TypeError, "X must have a real number dtype"),
    ("complex", BASE.astype(complex), TypeError, "real number dtype, got complex128"),
    ("object None", np.array([[1, None]], dtype=object), ValueError, "X contains NaN"),
    ("object string", np.array([[1, "a"]], dtype=object), TypeError, "X must hold numbers"),
    ("datetime", np.zeros((2, 2), dtype="datetime64[s]"), TypeError, "real number dtype"),
]


@pytest.mark.parametrize("what,kwargs,error,message", BAD, ids=[b[0] for b in BAD])
def test_bad_parameters_raise_in_fit_and_dbscan(what, kwargs, error, message):
    model = varkel.DBSCAN(**kwargs)  # stores, checks nothing
    assert model.get_params()[next(iter(kwargs))] is next(iter(kwargs.values()))
    with pytest.raises(error, match=message) as raised:
        model.fit(BASE)
    # Caught as either, as scikit-learn's parameter errors are.
    assert isinstance(raised.value, varkel.ParameterError)
    assert isinstance(raised.value, ValueError) and isinstance(raised.value, TypeError)
    with pytest.raises(error, match=message):
        varkel.dbscan(BASE, **kwargs)
    assert not hasattr(model, "labels_")


@pytest.mark.parametrize("what,X,error,message", BAD_X, ids=[b[0] for b in BAD_X])
def test_bad_points_raise(what, X, error, message):
    with pytest.raises(error, match=message):
        varkel.DBSCAN(eps=1.0).fit(X)
    with pytest.raises(error, match=message):
        varkel.dbscan(X, 1.0)


def test_other_bad_inputs():
    with pytest.raises(ValueError, match=r"sample_weight.shape == \(7,\), expected \(8,\)"):
        varkel.DBSCAN().fit(BASE, sample_weight=np.ones(len(BASE) - 1))
    with pytest.raises(ValueError, match="sample_weight.shape"):
        varkel.DBSCAN().fit_predict(BASE, sample_weight=np.ones(len(BASE) + 1))
    with pytest.raises(ValueError, match="sample_weight.shape"):
        varkel.dbscan(BASE, sample_weight=[1] * (len(BASE) - 1))
    sparse = pytest.importorskip("scipy.sparse")
    with pytest.raises(TypeError, match=r"sparse input is not supported.*toarray"):
        varkel.DBSCAN().fit(sparse.csr_matrix(BASE))
    pd = pytest.importorskip("pandas")
    with pytest.raises(ValueError, match=r"0 feature\(s\)"):
        varkel.DBSCAN().fit(pd.DataFrame(index=[0, 1]))
    with pytest.raises(TypeError, match="column 'name' of X must be numeric"):
        varkel.DBSCAN().fit(pd.DataFrame({"x": [1, 2], "name": ["a", "b"]}))
    with pytest.raises(ValueError, match="X contains NaN"):
        varkel.DBSCAN().fit(pd.DataFrame({"x": pd.array([1, None], dtype="Int64"), "y": [2, 3]}))
    huge = np.lib.stride_tricks.as_strided(np.zeros(2, dtype=np.int32), shape=(2**31, 2), strides=(0, 4))
    with pytest.raises(ValueError, match="at most"):
        varkel.dbscan(huge, 1.0)


def test_a_failed_fit_keeps_the_earlier_result():
    model = varkel.DBSCAN(eps=1.0, min_samples=2).fit(BASE)
    labels = model.labels_
    with pytest.raises(ValueError):
        model.fit(nan_at(0))
    assert model.labels_ is labels


def test_n_jobs():
    assert _density.check_n_jobs(None) == 1
    assert _density.check_n_jobs(1) == 1
    assert _density.check_n_jobs(-1) == 0
    assert _density.check_n_jobs(np.int64(3)) == 3
    assert _density.check_n_jobs(2**40) == I32.max
    assert _density.check_n_jobs(-2) >= 1 and _density.check_n_jobs(-1000) == 1


def test_params_and_estimator_rules():
    base = pytest.importorskip("sklearn.base")
    from sklearn.cluster import DBSCAN as SkDBSCAN

    model = varkel.DBSCAN(eps=0.3, min_samples=10, metric="chebyshev", n_jobs=2)
    assert isinstance(model, base.BaseEstimator) and isinstance(model, base.ClusterMixin)
    # scikit-learn's parameters, and the periodic box beside them.
    assert model.get_params() == {**SkDBSCAN(eps=0.3, min_samples=10, metric="chebyshev", n_jobs=2).get_params(), "box": None}
    assert varkel.DBSCAN().get_params() == {**SkDBSCAN().get_params(), "box": None}
    copy = base.clone(model)
    assert copy is not model and copy.get_params() == model.get_params()
    assert model.set_params(eps=2.0) is model and model.eps == 2.0
    with pytest.raises(ValueError, match="Invalid parameter"):
        model.set_params(radius=1.0)
    with pytest.raises(TypeError):
        varkel.DBSCAN(0.5, 5)  # keyword-only, as scikit-learn's
    assert "DBSCAN(eps=2.0" in repr(model)
    fitted = model.fit(BASE)
    assert fitted is model
    again = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(again.labels_, model.labels_)


def test_pipeline_and_parameter_search():
    pytest.importorskip("sklearn")
    from sklearn.model_selection import ParameterGrid
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler
    from sklearn.base import clone
    from sklearn.cluster import DBSCAN as SkDBSCAN

    rng = np.random.default_rng(3)
    X = np.concatenate([rng.normal(size=(300, 2)), rng.normal(loc=6, size=(300, 2)), rng.uniform(-5, 10, size=(100, 2))])
    ours = make_pipeline(StandardScaler(), varkel.DBSCAN(eps=0.2, min_samples=5))
    theirs = make_pipeline(StandardScaler(), SkDBSCAN(eps=0.2, min_samples=5, algorithm="kd_tree"))
    np.testing.assert_array_equal(ours.fit_predict(X), theirs.fit_predict(X))
    for params in ParameterGrid({"dbscan__eps": [0.1, 0.3], "dbscan__min_samples": [2, 20]}):
        a = clone(ours).set_params(**params).fit(X)[-1].labels_
        b = clone(theirs).set_params(**params).fit(X)[-1].labels_
        np.testing.assert_array_equal(a, b, err_msg=str(params))


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=120).stdout


def test_works_without_sklearn_and_import_stays_light():
    out = run_python(
        "import sys; sys.modules['sklearn'] = None\n"
        "import numpy as np, varkel\n"
        "m = varkel.DBSCAN(eps=1.5, min_samples=2)\n"
        "print(m.fit_predict([[0, 0], [1, 1], [9, 9]]).tolist())\n"
        "print(m.set_params(min_samples=1).get_params())\n"
        "print(repr(m))\n"
        "try:\n"
        "    m.set_params(radius=3)\n"
        "except ValueError as e:\n"
        "    print('ValueError', e)\n"
    )
    lines = out.splitlines()
    assert lines[0] == "[0, 0, -1]"
    assert lines[1] == (
        "{'algorithm': 'auto', 'box': None, 'eps': 1.5, 'leaf_size': 30, 'metric': 'euclidean', "
        "'metric_params': None, 'min_samples': 1, 'n_jobs': None, 'p': None}"
    )
    assert lines[2].startswith("DBSCAN(algorithm='auto', box=None, eps=1.5, leaf_size=30, metric='euclidean'")
    assert lines[3].startswith("ValueError Invalid parameter 'radius'")
    # DBSCAN brings scikit-learn in only when asked for; varkel.dbscan never does.
    out = run_python(
        "import sys, varkel\n"
        "varkel.dbscan([[0, 0], [1, 1]], 2.0, min_samples=2)\n"
        "print('sklearn' in sys.modules)\n"
        "from varkel import DBSCAN\n"
        "print('sklearn' in sys.modules, DBSCAN.__module__)\n"
    )
    assert out.split() == ["False", "True", "varkel._dbscan"]


@pytest.fixture
def failing_allocations():
    """Idle engines hold memory that would hide a failure: free them first, and never leave a countdown behind."""
    _density.release_memory()
    yield _varkel._fail_allocation
    _varkel._fail_allocation(0)
    _density.release_memory()


@pytest.mark.parametrize("dtype", [np.int32, np.float64])
@pytest.mark.parametrize("metric", ["euclidean", "chebyshev"])
def test_running_out_of_memory_at_every_allocation(failing_allocations, dtype, metric):
    rng = np.random.default_rng(12)
    X = rng.integers(0, 400, size=(20_000, 2)).astype(dtype)
    want = varkel.dbscan(X, 3, min_samples=5, metric=metric)
    failures = 0
    # Fail the first, second, ... allocation of a call, until a call needs fewer.
    for k in range(1, 400):
        _density.release_memory()
        failing_allocations(k)
        try:
            got = varkel.dbscan(X, 3, min_samples=5, metric=metric, n_jobs=2)
        except MemoryError:
            failures += 1
            continue
        finally:
            failing_allocations(0)
        np.testing.assert_array_equal(got[1], want[1])
        break
    else:
        pytest.fail("every call ran out of memory")
    assert failures >= 1
    # Whatever failed, the next call is whole.
    np.testing.assert_array_equal(varkel.dbscan(X, 3, min_samples=5, metric=metric)[1], want[1])


@pytest.mark.parametrize("module", [_density, _dbscan], ids=["dbscan", "DBSCAN"])
def test_docstring_examples_run(module):
    result = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0 and result.failed == 0


def cluster_records(points, labels, core):
    """The clusters' records computed from the labels alone, as the engine's records lay them out."""
    k = int(labels.max()) + 1 if labels.size else 0
    rows = np.zeros(k, dtype=_density.DENSITY_STATS_DTYPE)
    for c in range(k):
        member = labels == c
        pts = points[member].astype(np.float64)
        rows[c] = (
            member.sum(),
            (member & core).sum(),
            np.flatnonzero(member & core)[0],
            0,
            *pts.min(axis=0),
            *pts.max(axis=0),
            *pts.sum(axis=0),
        )
    return rows


@pytest.mark.parametrize("kind", ["int32", "float64"])
@pytest.mark.parametrize("metric", ["euclidean", "chebyshev", "manhattan"])
def test_binding_labels_and_cluster_records(kind, metric):
    """Every label form the binding writes is the same grouping, and its records are the labels' own."""
    seed = int(np.random.SeedSequence().entropy % 2**32)
    print("seed", seed)
    rng = np.random.default_rng(seed)
    points = rng.integers(0, 120, size=(3000, 2)).astype(kind)
    if kind == "float64":
        points += rng.random(points.shape)
    code = METRICS[metric]
    wide, core, records = _density.run(points, 2.5, 4, code, 2, True, -1, True)
    narrow, narrow_core, _ = _density.run(points, 2.5, 4, code, 1, False, 0, False)
    assert wide.dtype == np.intp and narrow.dtype == np.int32
    np.testing.assert_array_equal(narrow, wide + 1)
    np.testing.assert_array_equal(narrow_core, core)
    np.testing.assert_array_equal(wide, varkel.dbscan(points, 2.5, min_samples=4, metric=metric)[1])
    expected = cluster_records(points, wide, core)
    assert records.dtype == _density.DENSITY_STATS_DTYPE and len(records) == len(expected) > 10
    for field in ("count", "core_count", "first", "x_min", "y_min", "x_max", "y_max"):
        np.testing.assert_array_equal(records[field], expected[field], err_msg=field)
    for field in ("sum_x", "sum_y"):
        np.testing.assert_allclose(records[field], expected[field], rtol=1e-12, err_msg=field)


def test_binding_records_when_no_point_can_be_core():
    labels, core, records = _density.run(BASE.astype(np.int32), 1.5, 100, _varkel.VK_EUCLIDEAN, 1, True, 0, False)
    assert labels.dtype == np.int32 and labels.tolist() == [0] * len(BASE) and not core.any() and len(records) == 0
