"""label: against scipy.ndimage.label for eps 2, against an independent point grouping for larger eps."""
import numpy as np
import pytest
import scipy.ndimage as ndi
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components
from scipy.spatial import cKDTree

import varkel

EIGHT = np.ones((3, 3), dtype=int)


def reference_label(mask, eps):
    """Objects of the set pixels within eps - 1 in both axes, numbered by first pixel in raster order."""
    rows, cols = np.nonzero(mask)  # raster order
    n = rows.size
    out = np.zeros(mask.shape, dtype=np.int64)
    if n == 0:
        return out, 0
    xy = np.stack([cols, rows], axis=1).astype(np.float64)
    pairs = cKDTree(xy).query_pairs(r=float(eps - 1), p=np.inf, output_type="ndarray") if eps > 1 else np.empty((0, 2), int)
    graph = coo_matrix((np.ones(len(pairs)), (pairs[:, 0], pairs[:, 1])), shape=(n, n))
    k, comp = connected_components(graph, directed=False)
    first = np.full(k, n)
    np.minimum.at(first, comp, np.arange(n))
    rank = np.empty(k, dtype=np.int64)
    rank[np.argsort(first)] = np.arange(1, k + 1)
    out[rows, cols] = rank[comp]
    return out, k


GRIDS = {
    "empty": np.zeros((5, 7), bool),
    "all set": np.ones((5, 7), bool),
    "chessboard": (np.add.outer(np.arange(6), np.arange(9)) % 2 == 0),
    "anti-chessboard": (np.add.outer(np.arange(6), np.arange(9)) % 2 == 1),
    "cross": np.array([[0, 1, 0], [1, 1, 1], [0, 1, 0]], bool),
    "diagonals": np.eye(6, dtype=bool) | np.eye(6, dtype=bool)[::-1],
    "stripes": np.tile([[1], [0]], (4, 17)).astype(bool),
    "one row": np.array([[1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 1]], bool),
    "one column": np.array([[1, 0, 1, 1, 0, 1]], bool).T,
    "no pixels": np.zeros((0, 4), bool),
    "corner pixels": np.pad(np.ones((1, 1), bool), 3)[[0, 3, 6]][:, [0, 3, 6]] | True,
}


@pytest.mark.parametrize("name", GRIDS)
def test_literal_grids_equal_scipy(name):
    mask = GRIDS[name]
    labels, n = varkel.label(mask)
    expected, k = ndi.label(mask, EIGHT)
    assert labels.dtype == np.int32 and labels.shape == mask.shape
    assert n == k
    np.testing.assert_array_equal(labels, expected)


def test_random_masks_equal_scipy_label_for_label():
    seed = np.random.SeedSequence().entropy % 2**32
    print("seed", seed)
    rng = np.random.default_rng(seed)
    for _ in range(150):
        h, w = rng.integers(1, 90, size=2)
        density = rng.choice([0.01, 0.1, 0.3, 0.45, 0.6, 0.9, 1.0])
        mask = rng.random((h, w)) < density
        labels, n = varkel.label(mask)
        expected, k = ndi.label(mask, EIGHT)
        assert n == k, (seed, h, w, density)
        np.testing.assert_array_equal(labels, expected, err_msg=f"seed {seed}")


def test_larger_eps_against_the_point_grouping():
    seed = np.random.SeedSequence().entropy % 2**32
    print("seed", seed)
    rng = np.random.default_rng(seed)
    for _ in range(60):
        h, w = rng.integers(1, 70, size=2)
        mask = rng.random((h, w)) < rng.choice([0.005, 0.02, 0.1, 0.4])
        eps = int(rng.choice([1, 2, 3, 4, 7, 30, 100]))
        labels, n = varkel.label(mask, eps=eps)
        expected, k = reference_label(mask, eps)
        assert n == k, (seed, h, w, eps)
        np.testing.assert_array_equal(labels, expected, err_msg=f"seed {seed} eps {eps}")


def test_gap_tolerance_joins_what_eight_connectivity_splits():
    mask = np.zeros((5, 12), bool)
    mask[2, [0, 2, 5, 9]] = True  # gaps of 1, 2 and 3 empty columns
    assert varkel.label(mask)[1] == 4
    assert varkel.label(mask, eps=3)[1] == 3
    assert varkel.label(mask, eps=4)[1] == 2
    labels, n = varkel.label(mask, eps=5)
    assert n == 1 and set(labels[mask]) == {1}
    # eps 1: every set pixel is an object, numbered in raster order.
    labels, n = varkel.label(np.ones((2, 3), bool), eps=1)
    assert n == 6 and labels.tolist() == [[1, 2, 3], [4, 5, 6]]


@pytest.mark.parametrize("threads", [1, 2])
def test_large_masks_on_threads_equal_scipy(threads):
    """Large enough for the engine to cut the rows into bands (about 2^20 pixels a thread)."""
    seed = np.random.SeedSequence().entropy % 2**32
    print("seed", seed)
    rng = np.random.default_rng(seed)
    for density in (0.05, 0.45, 0.6):
        mask = rng.random((1537, 1500)) < density
        labels, n = varkel.label(mask, threads=threads)
        expected, k = ndi.label(mask, EIGHT)
        assert n == k, (seed, density)
        np.testing.assert_array_equal(labels, expected, err_msg=f"seed {seed} density {density}")


def recomputed_stats(labels, n):
    """The statistics records from the label image by numpy alone."""
    flat = labels.ravel()
    index = np.flatnonzero(flat)
    lab = flat[index]
    rows, cols = np.divmod(index, labels.shape[1])
    out = np.zeros(n + 1, dtype=varkel.LABEL_STATS_DTYPE)
    out["count"] = np.bincount(lab, minlength=n + 1)
    for field, values, reduce, start in [
        ("first", index, np.minimum, np.iinfo(np.int64).max),
        ("x_min", cols, np.minimum, np.iinfo(np.int32).max),
        ("y_min", rows, np.minimum, np.iinfo(np.int32).max),
        ("x_max", cols, np.maximum, -1),
        ("y_max", rows, np.maximum, -1),
    ]:
        acc = np.full(n + 1, start, dtype=np.int64)
        reduce.at(acc, lab, values)
        out[field] = acc
    out["sum_x"] = np.bincount(lab, weights=cols, minlength=n + 1).astype(np.int64)
    out["sum_y"] = np.bincount(lab, weights=rows, minlength=n + 1).astype(np.int64)
    return out[1:]


@pytest.mark.parametrize(
    "shape,density,eps,threads",
    [((61, 83), 0.3, 1, 1), ((61, 83), 0.3, 2, 1), ((61, 83), 0.3, 3, 1), ((1500, 1600), 0.4, 2, 2), ((1500, 1600), 0.05, 3, 2)],
)
def test_stats_match_a_recomputation(shape, density, eps, threads):
    mask = np.random.default_rng(5).random(shape) < density
    labels, n, stats = varkel.label(mask, eps=eps, stats=True, threads=threads)
    assert stats.dtype == varkel.LABEL_STATS_DTYPE and stats.shape == (n,)
    np.testing.assert_array_equal(stats, recomputed_stats(labels, n))
    # Numbered by first pixel, and the boxes as scipy finds them.
    assert np.all(np.diff(stats["first"]) > 0)
    if n < 2000:
        for k, box in enumerate(ndi.find_objects(labels)):
            s = stats[k]
            assert (s["y_min"], s["y_max"] + 1, s["x_min"], s["x_max"] + 1) == (box[0].start, box[0].stop, box[1].start, box[1].stop)


@pytest.mark.parametrize(
    "make",
    [
        lambda m: m.astype(np.uint8) * 7,
        lambda m: m.astype(np.int64) - 2 * m,  # -1 is set too
        lambda m: np.asfortranarray(m),
        lambda m: np.repeat(np.repeat(m, 2, axis=0), 3, axis=1)[::2, ::3],
        lambda m: m.tolist(),
    ],
    ids=["uint8", "negative int64", "fortran", "strided", "list"],
)
def test_other_dtypes_and_layouts(make):
    mask = np.random.default_rng(3).random((23, 31)) < 0.4
    labels, n = varkel.label(make(mask))
    expected, k = ndi.label(mask, EIGHT)
    assert n == k
    np.testing.assert_array_equal(labels, expected)


def test_masked_array_pixels_are_background():
    data = np.ones((3, 5), dtype=bool)
    hidden = np.zeros_like(data)
    hidden[:, 2] = True
    labels, n = varkel.label(np.ma.masked_array(data, mask=hidden))
    assert n == 2 and (labels[:, 2] == 0).all()


@pytest.mark.parametrize(
    "mask,kwargs,error,match",
    [
        (np.ones((3, 3), np.float64), {}, TypeError, "bool or integer"),
        (np.array([[1, None]], dtype=object), {}, TypeError, "object"),
        (np.ones(5, bool), {}, ValueError, "2-D"),
        (np.ones((2, 2, 2), bool), {}, ValueError, "2-D"),
        (np.ones((2, 2), bool), {"eps": 0}, ValueError, "eps"),
        (np.ones((2, 2), bool), {"eps": 2.5}, TypeError, "eps"),
        (np.ones((2, 2), bool), {"eps": 2**31}, OverflowError, "eps"),
        (np.ones((2, 2), bool), {"threads": -1}, ValueError, "threads"),
    ],
)
def test_bad_arguments(mask, kwargs, error, match):
    with pytest.raises(error, match=match):
        varkel.label(mask, **kwargs)


def test_pandas_nullable_mask_says_what_to_do():
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"a": pd.array([1, None, 0], dtype="Int64"), "b": pd.array([0, 1, 1], dtype="Int64")})
    with pytest.raises(TypeError, match="fillna"):
        varkel.label(frame)
