"""Periodic boxes: group and dbscan against an all-pairs nearest-image reference, on random and
adversarial sets (faces, corners, wrapping chains, duplicates, ties at eps, int32 extremes), in
2-D and, once the engine takes them, 3-D; and the box errors."""
import itertools

import numpy as np
import pytest

import varkel
from reference import number_like_varkel

INT32_MAX = 2**31 - 1


def _components(n, i, j):
    """Connected components by a plain union-find: node -> lowest node of its component."""
    parent = list(range(n))

    def find(a):
        while parent[a] != a:
            parent[a] = parent[parent[a]]
            a = parent[a]
        return a

    for a, b in zip(i.tolist(), j.tolist()):
        ra, rb = find(a), find(b)
        if ra != rb:
            parent[max(ra, rb)] = min(ra, rb)
    return np.array([find(a) for a in range(n)], dtype=np.int64)


def reference_group(points, eps, box):
    """Labels as group numbers them, neighbours by |d| < eps per axis at the nearest image (int64)."""
    pts = np.asarray(points, dtype=np.int64).reshape(-1, len(box))
    n, dims = pts.shape
    near = np.ones((n, n), dtype=bool)
    for k in range(dims):
        d = np.abs(pts[:, None, k] - pts[None, :, k])
        if box[k] is not None:
            d = np.minimum(d, box[k] - d)
        near &= d < eps
    i, j = np.nonzero(np.triu(near, 1))
    return number_like_varkel(_components(n, i, j))


def _within(diff, eps, metric):
    if metric == "euclidean":
        return (diff * diff).sum(axis=-1) <= eps * eps
    if metric == "manhattan":
        return np.abs(diff).sum(axis=-1) <= eps
    return np.abs(diff).max(axis=-1) <= eps


def reference_dbscan(points, eps, min_samples, metric, box, exact):
    """scikit-learn's labels with b within eps of a when some image of b is, as seen from a.

    Images b + k*L (k in -1, 0, 1 per periodic axis) in int64 when exact, else rounded once
    in double; differences image - a in double, as the engine measures them.
    """
    pts = np.asarray(points)
    n, dims = pts.shape
    base = pts.astype(np.int64 if exact else np.float64)
    near = np.zeros((n, n), dtype=bool)
    choices = [(0,) if L is None else (-1, 0, 1) for L in box]
    for shift in itertools.product(*choices):
        offset = np.array([0 if L is None else s * L for s, L in zip(shift, box)], dtype=base.dtype)
        image = base + offset
        diff = image[None, :, :].astype(np.float64) - base[:, None, :].astype(np.float64)
        near |= _within(diff, eps, metric)
    np.fill_diagonal(near, True)
    core = near.sum(axis=1) >= min_samples
    links = near & core[:, None] & core[None, :]
    links |= links.T
    i, j = np.nonzero(np.triu(links, 1))
    root = _components(n, i, j)
    labels = np.full(n, -1, dtype=np.int64)
    roots = [r for r in dict.fromkeys(root[core].tolist())]  # in order of lowest core index
    number = {r: c for c, r in enumerate(roots)}
    for a in np.flatnonzero(core):
        labels[a] = number[root[a]]
    for a in np.flatnonzero(~core):
        reach = [labels[b] for b in np.flatnonzero(near[a] & core)]
        if reach:
            labels[a] = min(reach)
    return np.flatnonzero(core), labels


def engine_takes(dims):
    """Whether group and dbscan take points of this many columns yet."""
    try:
        varkel.group(np.zeros((2, dims), dtype=np.int32), 1)
        varkel.dbscan(np.zeros((2, dims)), 1.0, min_samples=1)
    except (ValueError, TypeError):
        return False
    return True


NEEDS_3D = pytest.mark.skipif(not engine_takes(3), reason="the engine does not take (n, 3) points yet")


def dims_param(dims):
    return pytest.param(dims, marks=NEEDS_3D) if dims == 3 else dims


def random_cloud(rng, n, box, duplicates=0.1, spread=None):
    """Points in [0, L) per periodic axis (else in [0, spread)), some of them repeated."""
    cols = [rng.integers(0, L if L is not None else spread, size=n) for L in box]
    pts = np.stack(cols, axis=1).astype(np.int64)
    repeat = rng.random(n) < duplicates
    pts[repeat] = pts[rng.integers(0, n, size=int(repeat.sum()))]
    return pts


def adversarial_sets(dims):
    """(name, points, eps, box): faces, corners, chains that wrap, ties at eps, extremes."""
    L = 20
    full = (L,) * dims
    corners = [list(c) for c in itertools.product((0, L - 1), repeat=dims)]
    opposite = [[L - 1] + [0] * (dims - 1), [0] * (dims - 1) + [L - 1]]
    ring = [[x] + [5] * (dims - 1) for x in range(0, L, 3)]
    chain = [[(14 + 3 * s) % L] + [(2 * s) % L] * (dims - 1) for s in range(8)]
    tie = [[0] * dims, [10] + [0] * (dims - 1), [15] + [10] * (dims - 1)]
    big = 2**31
    return [
        ("faces", [[0] + [7] * (dims - 1), [L - 1] + [7] * (dims - 1), [10] * dims], 2, full),
        ("faces apart by eps", [[0] + [7] * (dims - 1), [L - 2] + [7] * (dims - 1)], 2, full),
        ("corners", corners, 2, full),
        ("opposite corners", opposite, 2, full),
        ("ring", ring, 4, full),
        ("ring one short", ring, 3, full),
        ("chain", chain, 4, full),
        ("eps at L/2", tie, 10, full),
        ("eps under L/2", tie, 9, full),
        ("duplicates", [[0] * dims] * 3 + [[L - 1] * dims] * 2, 1, full),
        ("one axis wraps", corners, 2, (L,) + (None,) * (dims - 1)),
        ("int32 box", [[0] * dims, [INT32_MAX] * dims, [2**30] * dims], 2, (big,) * dims),
        ("int32 box, wide eps", [[0] * dims, [2**30] * dims, [INT32_MAX - 5] * dims], 2**30, (big,) * dims),
        ("extremes off the box", [[0] + [-(2**31)] * (dims - 1), [L - 1] + [INT32_MAX] * (dims - 1)], 2, (L,) + (None,) * (dims - 1)),
        ("empty", np.zeros((0, dims), dtype=np.int64), 1, full),
        ("one point", [[L - 1] * dims], 3, full),
    ]


def _dims_cases():
    for dims in (2, 3):
        for name, points, eps, box in adversarial_sets(dims):
            yield pytest.param(dims, points, eps, box, id=f"{dims}d-{name}", marks=[NEEDS_3D] if dims == 3 else [])


@pytest.mark.parametrize("dims, points, eps, box", list(_dims_cases()))
def test_group_adversarial_sets(dims, points, eps, box):
    pts = np.asarray(points, dtype=np.int64).reshape(-1, dims)
    labels, count = reference_group(pts, eps, box)
    res = varkel.group(pts, eps, box=box)
    np.testing.assert_array_equal(res.labels, labels)
    assert res.n_groups == count


def test_group_named_cases_mean_what_they_say():
    cases = {name: (pts, eps, box) for name, pts, eps, box in adversarial_sets(2)}
    expect = {
        "faces": [1, 1, 0],
        "faces apart by eps": [0, 0],
        "corners": [1, 1, 1, 1],
        "opposite corners": [1, 1],
        "ring": [1] * 7,
        "eps at L/2": [0, 0, 0],  # every pair is 10 apart on some axis, both ways round
        "one axis wraps": [1, 2, 1, 2],
    }
    for name, labels in expect.items():
        pts, eps, box = cases[name]
        assert varkel.group(pts, eps, box=box).labels.tolist() == labels, name
    pts, eps, box = cases["ring one short"]
    # Steps of 3 do not reach at eps 3; only 18 to 0 (2 across the face) does.
    assert varkel.group(pts, eps, box=box).labels.tolist() == [1, 0, 0, 0, 0, 0, 1]
    assert varkel.group(pts, eps).labels.tolist() == [0] * 7


@pytest.mark.parametrize("dims", [2, dims_param(3)])
def test_group_random_sets_against_all_pairs(dims):
    rng = np.random.default_rng(11 + dims)
    for trial in range(60):
        eps = int(rng.integers(1, 6))
        box = [int(rng.integers(2 * eps, 2 * eps + 25)) if rng.random() < 0.8 else None for _ in range(dims)]
        n = int(rng.integers(0, 160))
        pts = random_cloud(rng, n, box, spread=40)
        labels, count = reference_group(pts, eps, box)
        threads = int(rng.integers(1, 3))
        res = varkel.group(pts, eps, box=box, threads=threads)
        assert res.n_groups == count, (trial, eps, box)
        np.testing.assert_array_equal(res.labels, labels, err_msg=f"trial {trial}, eps {eps}, box {box}")


@pytest.mark.parametrize("eps, side", [(2, 300), (3, 120), (40, 1000)])
def test_group_larger_sets_against_a_periodic_tree(eps, side):
    # The tree measures distances to the nearest image itself (boxsize): integers with
    # |d| < eps have |d| <= eps - 1.
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components
    from scipy.spatial import cKDTree

    rng = np.random.default_rng(eps)
    pts = random_cloud(rng, 20_000, (side, side), duplicates=0.02)
    pairs = cKDTree(pts, boxsize=side).query_pairs(r=eps - 1, p=np.inf, output_type="ndarray")
    graph = coo_matrix((np.ones(len(pairs)), (pairs[:, 0], pairs[:, 1])), shape=(len(pts),) * 2)
    labels, count = number_like_varkel(connected_components(graph, directed=False)[1])
    res = varkel.group(pts, eps, box=side, threads=2)
    assert res.n_groups == count
    np.testing.assert_array_equal(res.labels, labels)


def test_group_stats_describe_the_points_as_given():
    rng = np.random.default_rng(5)
    pts = random_cloud(rng, 300, (30, 30))
    res = varkel.group(pts, 3, box=30, stats=True)
    assert res.stats.dtype == varkel.STATS_DTYPE and res.stats.size == res.n_groups
    for g, members in res.groups():
        s = res.stats[g - 1]
        part = pts[members]
        assert (s["count"], s["first"]) == (members.size, members.min())
        assert (s["x_min"], s["y_min"], s["x_max"], s["y_max"]) == (*part.min(axis=0), *part.max(axis=0))
        assert (s["sum_x"], s["sum_y"]) == tuple(part.sum(axis=0))


def test_group_box_forms_agree_and_none_is_no_box():
    rng = np.random.default_rng(3)
    pts = random_cloud(rng, 200, (25, 25))
    one = varkel.group(pts, 3, box=25).labels
    np.testing.assert_array_equal(one, varkel.group(pts, 3, box=(25, 25)).labels)
    np.testing.assert_array_equal(one, varkel.group(pts, 3, box=[np.int64(25), 25.0]).labels)
    np.testing.assert_array_equal(varkel.group(pts, 3, box=(None, None)).labels, varkel.group(pts, 3).labels)
    # A box larger than any reach across it changes nothing.
    np.testing.assert_array_equal(varkel.group(pts, 3, box=(40, 40)).labels, varkel.group(pts, 3).labels)


DENSITY_METRICS = ["euclidean", "manhattan", "chebyshev"]


@pytest.mark.parametrize("dims", [2, dims_param(3)])
@pytest.mark.parametrize("metric", DENSITY_METRICS)
def test_dbscan_random_sets_against_all_pairs(dims, metric):
    rng = np.random.default_rng(100 + dims + len(metric))
    for trial in range(40):
        integral = trial % 2 == 0
        if integral:
            eps = float(rng.integers(1, 5))
            box = [int(rng.integers(2 * eps + 1, 2 * eps + 16)) if rng.random() < 0.8 else None for _ in range(dims)]
            pts = random_cloud(rng, int(rng.integers(0, 120)), box, spread=30)
        else:
            # Quarters: every image and difference exact, so ties at eps are real ties.
            eps = float(rng.integers(4, 20)) / 4
            box = [float(rng.integers(8 * eps + 1, 8 * eps + 40)) / 4 if rng.random() < 0.8 else None for _ in range(dims)]
            cells = [None if L is None else int(L * 4) for L in box]
            pts = random_cloud(rng, int(rng.integers(0, 120)), cells, spread=120) / 4.0
        min_samples = int(rng.integers(1, 7))
        core, labels = reference_dbscan(pts, eps, min_samples, metric, box, integral)
        got_core, got = varkel.dbscan(pts, eps, min_samples=min_samples, metric=metric, box=box)
        msg = f"trial {trial}, eps {eps}, box {box}, min_samples {min_samples}"
        np.testing.assert_array_equal(got_core, core, err_msg=msg)
        np.testing.assert_array_equal(got, labels, err_msg=msg)


@pytest.mark.parametrize("metric", DENSITY_METRICS)
def test_dbscan_dense_sets_with_many_borders_against_scikit_learn(metric):
    # Wide clusters across the faces with borders between them, beside scikit-learn's
    # DBSCAN on the nearest-image distance matrix (integers: every distance exact).
    sklearn_cluster = pytest.importorskip("sklearn.cluster")
    rng = np.random.default_rng(len(metric))
    for trial in range(4):
        side = int(rng.integers(30, 50))
        box = (side, side)
        pts = random_cloud(rng, 900, box, duplicates=0.05)
        diff = np.abs(pts[:, None, :] - pts[None, :, :]).astype(np.float64)
        diff = np.minimum(diff, side - diff)
        dist = {"euclidean": np.sqrt((diff**2).sum(-1)), "manhattan": diff.sum(-1), "chebyshev": diff.max(-1)}[metric]
        eps = float(rng.choice([1.5, 2.0, 3.0]))
        min_samples = int(rng.integers(3, 9))
        model = sklearn_cluster.DBSCAN(eps=eps, min_samples=min_samples, metric="precomputed").fit(dist)
        core, labels = varkel.dbscan(pts, eps, min_samples=min_samples, metric=metric, box=side)
        msg = f"trial {trial}, side {side}, eps {eps}, min_samples {min_samples}"
        np.testing.assert_array_equal(core, model.core_sample_indices_, err_msg=msg)
        np.testing.assert_array_equal(labels, model.labels_, err_msg=msg)


def _density_cases():
    L = 20
    for dims in (2, 3):
        mark = [NEEDS_3D] if dims == 3 else []
        corners = [list(c) for c in itertools.product((0, L - 1), repeat=dims)]
        line = [[x] + [3] * (dims - 1) for x in range(0, L, 2)]
        pad = [0] * (dims - 1)
        cases = [
            ("corners", corners, 2.0, 2, (L,) * dims, "euclidean"),
            ("corners chebyshev", corners, 1.0, 3, (L,) * dims, "chebyshev"),
            ("ring", line, 2.0, 3, (L,) * dims, "manhattan"),
            ("tie across the face", [[0] + pad, [L - 3] + pad, [L - 6] + pad, [9] + pad], 3.0, 2, (L,) * dims, "euclidean"),
            ("border between two clusters", [[0] + pad, [1] + pad, [3] + pad, [5] + pad, [6] + pad, [L - 2] + pad], 2.0, 2, (L,) * dims, "euclidean"),
            ("duplicates on faces", [[0] * dims] * 3 + [[L - 1] * dims] * 2, 1.5, 4, (L,) * dims, "chebyshev"),
            ("eps just under L/2", [[0] + pad, [9.5] + pad, [5] + pad], 4.75, 2, (19.5,) + (None,) * (dims - 1), "euclidean"),
            ("int32 box", [[0] * dims, [INT32_MAX] * dims, [2**30] * dims], 2.0, 2, (2**31,) * dims, "chebyshev"),
        ]
        for name, pts, eps, ms, box, metric in cases:
            yield pytest.param(dims, pts, eps, ms, box, metric, id=f"{dims}d-{name}", marks=mark)


@pytest.mark.parametrize("dims, points, eps, min_samples, box, metric", list(_density_cases()))
def test_dbscan_adversarial_sets(dims, points, eps, min_samples, box, metric):
    pts = np.asarray(points)
    exact = pts.dtype.kind == "i" and all(L is None or float(L).is_integer() for L in box)
    core, labels = reference_dbscan(pts, eps, min_samples, metric, box, exact)
    got_core, got = varkel.dbscan(pts, eps, min_samples=min_samples, metric=metric, box=box)
    np.testing.assert_array_equal(got_core, core)
    np.testing.assert_array_equal(got, labels)


def test_dbscan_border_takes_the_lowest_cluster_joined_across_the_face():
    # Cluster A wraps (99.0 .. 1.0, core point 0 on the high side), cluster B sits at 3.0 .. 4.5,
    # point 4 at 2.0 is a border of both. A is numbered 0 by point 0; its low side alone would
    # be numbered after B (by point 3), so the border goes to A only once the sides are joined.
    x = [99.5, 3.5, 99.0, 0.0, 2.0, 0.5, 1.0, 3.0, 4.0, 4.5]
    X = np.stack([x, np.zeros(len(x))], axis=1)
    expect = [0, 1, 0, 0, 0, 0, 0, 1, 1, 1]
    core, labels = reference_dbscan(X, 1.0, 4, "euclidean", (100.0, None), False)
    assert labels.tolist() == expect and 4 not in core
    got_core, got = varkel.dbscan(X, 1.0, min_samples=4, box=(100.0, None))
    assert got.tolist() == expect
    np.testing.assert_array_equal(got_core, core)


def test_dbscan_border_keeps_a_deeper_lower_cluster():
    # B (3.0 .. 4.5, numbered 0 by point 0) lies deeper in the box than the wrapping cluster
    # J (99.0 .. 1.0); C in the middle makes J's two sides out of order, so the border
    # point 4 at 2.0 is regrouped, and must still see B's core point at 3.0.
    x = [3.5, 99.5, 50.5, 0.0, 2.0, 99.0, 0.5, 1.0, 3.0, 4.0, 4.5, 50.0, 51.0, 51.5]
    X = np.stack([x, np.zeros(len(x))], axis=1)
    expect = [0, 1, 2, 1, 0, 1, 1, 1, 0, 0, 0, 2, 2, 2]
    assert reference_dbscan(X, 1.0, 4, "euclidean", (100.0, None), False)[1].tolist() == expect
    assert varkel.dbscan(X, 1.0, min_samples=4, box=(100.0, None))[1].tolist() == expect


def test_dbscan_one_column_and_the_estimator():
    pytest.importorskip("sklearn")
    from sklearn.base import clone

    X = np.array([[0.0], [9.0], [4.0], [9.5]])
    core, labels = varkel.dbscan(X, 1.0, min_samples=2, box=[10.0])
    assert labels.tolist() == [0, 0, -1, 0] and core.tolist() == [0, 1, 3]
    model = varkel.DBSCAN(eps=1.0, min_samples=2, box=10.0)
    assert model.get_params()["box"] == 10.0
    np.testing.assert_array_equal(clone(model).fit_predict(X), labels)
    np.testing.assert_array_equal(model.fit(X).core_sample_indices_, core)
    assert varkel.DBSCAN(eps=1.0, min_samples=2).fit_predict(X).tolist() == [-1, 0, -1, 0]


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda: varkel.group([[0, 0], [20, 3]], 2, box=20), ValueError, ["point 1", "[0, 20)", "axis 0"]),
        (lambda: varkel.group([[0, 0], [3, -1]], 2, box=(None, 20)), ValueError, ["point 1", "axis 1"]),
        (lambda: varkel.group([[0, 0]], 3, box=5), ValueError, ["2*eps"]),
        (lambda: varkel.group([[0, 0]], 3, box=(6, 6, 6)), ValueError, ["one period per axis"]),
        (lambda: varkel.group([[0, 0]], 3, box=(6.5, 6)), TypeError, ["integer"]),
        (lambda: varkel.group([[0, 0]], 3, box=(True, 6)), TypeError, ["box[0]"]),
        (lambda: varkel.group([[0, 0]], 3, box="ab"), TypeError, ["box[0]"]),
        (lambda: varkel.group([[0, 0]], 3, box=object()), TypeError, ["box must be"]),
        (lambda: varkel.group([[0, 0]], 3, box=np.complex128(8)), TypeError, ["box must be"]),
        (lambda: varkel.group([[0, 0]], 1, box=0), ValueError, ["from 1 to 2**31"]),
        (lambda: varkel.group([[0, 0]], 1, box=2**31 + 1), ValueError, ["from 1 to 2**31"]),
        (lambda: varkel.dbscan([[0.0, 0.0]], 1.0, box=2.0), ValueError, ["2*eps"]),
        (lambda: varkel.dbscan([[0.0, 0.0], [1.0, 2.5]], 1.0, box=2.5), ValueError, ["point 1", "axis 1"]),
        (lambda: varkel.dbscan([[0.0, 0.0]], 1.0, box=float("nan")), ValueError, ["finite"]),
        (lambda: varkel.dbscan([[0.0, 0.0]], 1.0, box=-3.0), ValueError, ["above 0"]),
        (lambda: varkel.dbscan([[0.0, 0.0]], 1.0, box=float("inf")), ValueError, ["finite"]),
        (lambda: varkel.dbscan([[0.0]], 1.0, box=(3.0, 3.0)), ValueError, ["one period per axis (1)"]),
    ],
)
def test_box_errors(call, error, words):
    with pytest.raises(error) as caught:
        call()
    for word in words:
        assert word in str(caught.value)
