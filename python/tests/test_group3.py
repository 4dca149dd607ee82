"""Grouping in three dimensions: labels, statistics and the result's geometry against a numpy all-pairs oracle."""
import numpy as np
import pytest

import varkel

I32 = np.iinfo(np.int32)


def oracle(points, eps):
    """Every pair; sets of two or more numbered 1.. by their lowest index."""
    p = points.astype(np.int64)
    n = len(p)
    near = np.all(np.abs(p[:, None, :] - p[None, :, :]) < eps, axis=2)
    np.fill_diagonal(near, False)
    parent = np.arange(n)

    def root(i):
        while parent[i] != i:
            i = parent[i]
        return i

    for i, j in zip(*np.nonzero(np.triu(near))):
        a, b = root(i), root(j)
        if a != b:
            parent[max(a, b)] = min(a, b)
    labels = np.zeros(n, dtype=np.int32)
    number = {}
    for i in range(n):
        if near[i].any():
            labels[i] = number.setdefault(root(i), len(number) + 1)
    return labels, len(number)


def point_sets():
    rng = np.random.default_rng(31)
    sets = []
    for eps in (1, 2, 3, 10, 1 << 30):
        sets.append((rng.integers(0, 4 * min(eps, 50), size=(200, 3)), eps))  # dense: cells of many points
        lattice = rng.integers(0, 5, size=(150, 3)) * min(eps, 1000) + rng.integers(-1, 2, size=(150, 3))
        sets.append((lattice, min(eps, 1000)))  # ties at eps on each axis
        wide = rng.integers(I32.min, I32.max, size=(100, 3), endpoint=True)
        close = np.clip(wide[rng.integers(0, 100, 60)] + rng.integers(-eps, eps, size=(60, 3), endpoint=True), I32.min, I32.max)
        sets.append((np.vstack([wide, close]), eps))  # int32 extremes, keys wider than 64 bits
    for axis in range(3):
        line = np.zeros((40, 3), dtype=np.int64)
        line[:, axis] = np.cumsum(rng.integers(2, 5, 40))
        sets.append((line, 3))  # a line along each axis, gaps at eps - 1, eps and above
    sets.append((np.repeat([[I32.min, I32.max, 0]], 5, axis=0), 1))  # duplicates at the extremes
    return sets


@pytest.mark.parametrize("points, eps", point_sets())
@pytest.mark.parametrize("threads", [1, 2])
def test_against_oracle(points, eps, threads):
    want, want_g = oracle(points, eps)
    res = varkel.group(points, eps, threads=threads, stats=True)
    np.testing.assert_array_equal(res.labels, want)
    assert res.n_groups == want_g
    assert res.stats.dtype == varkel.STATS3_DTYPE and res.stats.shape == (want_g,)
    p = points.astype(np.int64)
    centroids = []
    for g in range(1, want_g + 1):
        mine = p[want == g]
        s = res.stats[g - 1]
        assert (int(s["count"]), int(s["first"])) == (len(mine), int(np.flatnonzero(want == g)[0]))
        box = tuple(int(v) for v in mine.min(axis=0)) + tuple(int(v) for v in mine.max(axis=0))
        assert res.bbox(g) == box
        assert tuple(int(s[k]) for k in ("sum_x", "sum_y", "sum_z")) == tuple(int(v) for v in mine.sum(axis=0))
        centroid = tuple(int(v) / len(mine) for v in mine.sum(axis=0))
        assert res.centroid(g) == centroid
        centroids.append(centroid)
    assert res.centroids.shape == (want_g, 3)
    if want_g:
        np.testing.assert_allclose(res.centroids, np.array(centroids), rtol=1e-12)
    # Without statistics: the same geometry from the labels.
    plain = varkel.group(points, eps, threads=threads)
    assert plain.stats is None
    np.testing.assert_array_equal(plain.labels, want)
    for g in range(1, want_g + 1):
        assert plain.bbox(g) == res.bbox(g)
        assert plain.centroid(g) == pytest.approx(res.centroid(g), rel=1e-12)
    assert plain.centroids.shape == (want_g, 3)


def test_dataframe_of_three_columns():
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"x": [0, 1, 9], "y": [0, 1, 9], "z": [0, 1, 5]})
    res = varkel.group(frame, 2)
    np.testing.assert_array_equal(res.labels, [1, 1, 0])
    assert res.centroid(1) == (0.5, 0.5, 0.5)


def test_other_dtypes_and_layouts_converted():
    pts = np.array([[0, 0, 0], [1, 1, 1], [7, 7, 7]], dtype=np.int64)
    for form in (pts, np.asfortranarray(pts), pts.astype(np.uint16), pts.tolist()):
        np.testing.assert_array_equal(varkel.group(form, 2).labels, [1, 1, 0])


@pytest.mark.parametrize(
    "points, error",
    [
        (np.zeros((4, 4), dtype=np.int32), ValueError),
        (np.zeros((4, 1), dtype=np.int32), ValueError),
        (np.zeros((2, 3, 1), dtype=np.int32), ValueError),
        (np.zeros(6, dtype=np.int32), ValueError),
        (np.zeros((3, 3), dtype=np.float64), TypeError),
        (np.zeros((3, 3), dtype=bool), TypeError),
        (np.array([[0, 0, 2**31]], dtype=np.int64), OverflowError),
    ],
)
def test_bad_points(points, error):
    with pytest.raises(error):
        varkel.group(points, 2)


def test_bad_arguments_and_empty():
    pts = np.zeros((3, 3), dtype=np.int32)
    with pytest.raises(ValueError):
        varkel.group(pts, 0)
    with pytest.raises(ValueError):
        varkel.group(pts, 2, threads=-1)
    res = varkel.group(np.empty((0, 3), dtype=np.int32), 2, stats=True)
    assert res.labels.shape == (0,) and res.n_groups == 0 and res.stats.shape == (0,)
    assert res.centroids.shape == (0, 3)
    one = varkel.group(pts, 2)
    assert one.n_groups == 1 and one.bbox(1) == (0, 0, 0, 0, 0, 0)
    with pytest.raises(IndexError):
        one.bbox(2)
