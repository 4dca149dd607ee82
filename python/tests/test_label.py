"""label: against scipy.ndimage.label for eps 2, against an independent point grouping for larger eps."""
import tracemalloc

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


def values_of(dtype, mask, rng):
    """An image of dtype whose nonzero pixels are mask's set ones, with the awkward values of the dtype."""
    dtype = np.dtype(dtype)
    if dtype == bool:
        return mask.copy()
    info = np.finfo(dtype) if dtype.kind == "f" else np.iinfo(dtype)
    values = rng.choice([1, info.max, info.min if dtype.kind != "u" else 1], size=mask.shape).astype(dtype)
    if dtype.kind == "f":
        values.flat[::7] = np.nan  # set: NaN != 0
        values.flat[1::11] = info.tiny / 2  # a subnormal is set too
    image = np.where(mask, values, dtype.type(0))
    if dtype.kind == "f":
        image[~mask & (rng.random(mask.shape) < 0.5)] = -0.0  # background: -0.0 == 0
    return image


DTYPES = ["bool", "uint8", "int8", "int16", "uint16", "int32", "int64", "float32", "float64"]
LAYOUTS = {
    "C": lambda a: a,
    "rows ::2": lambda a: np.repeat(a, 2, axis=0)[::2],
    "rows ::-1": lambda a: a[::-1][::-1],
    "reversed rows": lambda a: np.ascontiguousarray(a[::-1])[::-1],
    "columns ::3": lambda a: np.repeat(a, 3, axis=1)[:, ::3],
    "transposed": lambda a: np.ascontiguousarray(a.T).T,
    "fortran": np.asfortranarray,
    "left of a wider image": lambda a: np.concatenate([a, a], axis=1)[:, : a.shape[1]],
}


@pytest.mark.parametrize("band_pixels", [None, 97], ids=["one band", "bands"])
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", DTYPES)
def test_dtypes_and_layouts_equal_scipy(dtype, layout, band_pixels, monkeypatch):
    """Every numeric dtype and view against scipy, which reads mask != 0 of any of them; 97 pixels cut the
    rows into bands of 3 and the seams between them come into play."""
    if band_pixels:
        monkeypatch.setattr(varkel._label, "BAND_PIXELS", band_pixels)
    rng = np.random.default_rng(17)
    mask = rng.random((29, 31)) < 0.45
    image = LAYOUTS[layout](values_of(dtype, mask, rng))
    np.testing.assert_array_equal(image != 0, mask)
    labels, n = varkel.label(image)
    expected, k = ndi.label(image, EIGHT)
    assert n == k and labels.dtype == np.int32 and labels.flags.c_contiguous
    np.testing.assert_array_equal(labels, expected)


def engine_calls(monkeypatch):
    """The arrays the engine is handed, as (mask argument, labels argument) pairs."""
    calls = []
    real = varkel._varkel.label_mask

    def spy(pixels, eps, threads, stats, labels=None):
        calls.append((pixels, labels))
        return real(pixels, eps, threads, stats, labels)

    monkeypatch.setattr(varkel._label._varkel, "label_mask", spy)
    return calls


@pytest.mark.parametrize(
    "make",
    [
        lambda m: m,
        lambda m: m.view(np.uint8),
        lambda m: m.astype(np.int8) * np.int8(-3),
        lambda m: np.repeat(m, 3, axis=0)[1::3],
        lambda m: m[:, 5:40],
    ],
    ids=["bool", "uint8", "int8", "every third row", "columns 5:40"],
)
def test_byte_rows_are_read_in_place(make, monkeypatch):
    image = make(np.random.default_rng(2).random((40, 50)) < 0.4)
    calls = engine_calls(monkeypatch)
    labels, n = varkel.label(image)
    assert len(calls) == 1 and np.shares_memory(calls[0][0], image) and calls[0][1] is labels
    np.testing.assert_array_equal(labels, ndi.label(image, EIGHT)[0])


@pytest.mark.parametrize("dtype,copied", [("bool", False), ("uint8", False), ("int8", False), ("int16", True)])
@pytest.mark.parametrize("view", ["every other row", "columns 100:1100"])
def test_views_of_byte_masks_are_not_copied(dtype, copied, view):
    """What numpy allocates during the call: a copy or a converted band of the view would be its size in bytes."""
    mask = (np.random.default_rng(5).random((1000, 1200)) < 0.3).astype(dtype) * np.array(-1 if dtype == "int8" else 1, dtype)
    image = mask[::2] if view == "every other row" else mask[:, 100:1100]
    out = np.empty(image.shape, np.int32)
    tracemalloc.start()
    try:
        labels, n = varkel.label(image, output=out)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert labels is out and (peak >= image.size) is copied, peak
    expected, k = ndi.label(image != 0, EIGHT)
    assert n == k
    np.testing.assert_array_equal(labels, expected)


@pytest.mark.parametrize("dtype", ["float64", "int16", "bool"])
def test_conversions_never_copy_the_whole_image(dtype, monkeypatch):
    """Converted a band at a time: no array the engine reads is larger than a band, and the labels are written in place."""
    monkeypatch.setattr(varkel._label, "BAND_PIXELS", 1000)
    mask = np.random.default_rng(4).random((120, 100)) < 0.5
    image = mask.astype(dtype).T.copy().T  # a column step: the bools need converting too
    calls = engine_calls(monkeypatch)
    labels, n = varkel.label(image)
    band_calls = [c for c in calls if c[1] is not None]
    assert len(band_calls) == 12
    assert all(p.size <= 1000 and np.shares_memory(out, labels) for p, out in band_calls)
    expected, k = ndi.label(mask, EIGHT)
    assert n == k
    np.testing.assert_array_equal(labels, expected)


@pytest.mark.parametrize("eps", [1, 2, 3, 4, 9])
def test_bands_equal_one_call(eps, monkeypatch):
    """Objects closed below a band border (U shapes), spirals over many bands and chains of joins."""
    seed = np.random.SeedSequence().entropy % 2**32
    print("seed", seed)
    rng = np.random.default_rng(seed)
    for _ in range(20):
        h, w = (int(v) for v in rng.integers(1, 80, size=2))
        mask = rng.random((h, w)) < rng.choice([0.02, 0.2, 0.45, 0.7])
        whole, n, stats = varkel.label(mask, eps, stats=True)
        band_pixels = int(rng.integers(1, 4 * w + 1))
        with monkeypatch.context() as m:
            m.setattr(varkel._label, "BAND_PIXELS", band_pixels)
            banded, k, banded_stats = varkel.label(mask, eps, stats=True)
        assert n == k, (seed, h, w, band_pixels)
        np.testing.assert_array_equal(banded, whole, err_msg=f"seed {seed} bands of {band_pixels} pixels")
        np.testing.assert_array_equal(banded_stats, stats, err_msg=f"seed {seed}")


def test_a_u_shape_renumbers_the_band_above(monkeypatch):
    monkeypatch.setattr(varkel._label, "BAND_PIXELS", 7 * 2)  # bands of 2 rows
    mask = np.array(
        [
            [1, 0, 1, 0, 1, 0, 1],
            [1, 0, 1, 0, 0, 0, 1],
            [1, 0, 1, 0, 1, 0, 1],
            [1, 1, 1, 0, 0, 0, 1],
            [0, 0, 0, 0, 1, 1, 1],
        ],
        bool,
    )
    labels, n = varkel.label(mask)
    np.testing.assert_array_equal(labels, ndi.label(mask, EIGHT)[0])
    assert n == 4 and labels[0].tolist() == [1, 0, 1, 0, 2, 0, 3]


@pytest.mark.parametrize("masked", ["data", "background"])
def test_masked_arrays_either_way(masked):
    rng = np.random.default_rng(8)
    data = np.where(rng.random((30, 40)) < 0.5, rng.normal(size=(30, 40)), 0.0)
    hidden = rng.random(data.shape) < 0.3
    image = np.ma.masked_array(data, mask=hidden)
    labels, n = varkel.label(image, masked=masked)
    # scipy reads the data and ignores the mask; filled with 0 it is the background reading.
    expected, k = ndi.label(data if masked == "data" else np.ma.filled(image, 0), EIGHT)
    assert n == k
    np.testing.assert_array_equal(labels, expected)
    assert type(labels) is np.ndarray


def test_masked_array_without_a_mask_and_the_default():
    data = np.ones((3, 5), dtype=bool)
    hidden = np.zeros_like(data)
    hidden[:, 2] = True
    assert varkel.label(np.ma.masked_array(data, mask=hidden))[1] == 1
    assert varkel.label(np.ma.masked_array(data, mask=hidden), masked="background")[1] == 2
    assert varkel.label(np.ma.masked_array(data), masked="background")[1] == 1
    with pytest.raises(ValueError, match="masked must be"):
        varkel.label(data, masked="ignore")


@pytest.mark.parametrize("band_pixels", [None, 50])
def test_output_is_filled_and_returned(band_pixels, monkeypatch):
    if band_pixels:
        monkeypatch.setattr(varkel._label, "BAND_PIXELS", band_pixels)
    mask = np.random.default_rng(6).random((25, 20)) < 0.5
    output = np.full(mask.shape, -7, dtype=np.int32)
    labels, n, stats = varkel.label(mask.astype(np.float32), output=output, stats=True)
    assert labels is output
    expected, k = ndi.label(mask, EIGHT)
    assert n == k and len(stats) == n
    np.testing.assert_array_equal(output, expected)


def test_output_may_share_a_buffer_with_the_mask_without_overlapping():
    buffer = np.zeros(5 * 4 * 4 + 5 * 4, dtype=np.uint8)
    output = buffer[: 5 * 4 * 4].view(np.int32).reshape(5, 4)
    mask = buffer[5 * 4 * 4 :].reshape(5, 4)
    mask[1:3, 1:3] = 1
    labels, n = varkel.label(mask, output=output)
    assert labels is output and n == 1 and output.sum() == 4


OUTPUT_CASES = {
    "list": (lambda m: [[0] * 4] * 3, TypeError, "numpy array"),
    "int64": (lambda m: np.zeros((3, 4), np.int64), TypeError, "int32"),
    "uint32": (lambda m: np.zeros((3, 4), np.uint32), TypeError, "int32"),
    "big-endian int32": (lambda m: np.zeros((3, 4), ">i4"), TypeError, "int32"),
    "masked": (lambda m: np.ma.zeros((3, 4), np.int32), TypeError, "numpy array"),
    "shape transposed": (lambda m: np.zeros((4, 3), np.int32), ValueError, "shape"),
    "shape flat": (lambda m: np.zeros(12, np.int32), ValueError, "shape"),
    "fortran": (lambda m: np.zeros((3, 4), np.int32, order="F"), ValueError, "C-contiguous"),
    "strided": (lambda m: np.zeros((3, 8), np.int32)[:, ::2], ValueError, "C-contiguous"),
    "read-only": (lambda m: np.broadcast_to(np.zeros(4, np.int32), (3, 4)), ValueError, "C-contiguous|read-only"),
    "the mask itself": (lambda m: m, ValueError, "shares memory"),
    "half over the mask": (lambda m: m.base[6:18].reshape(3, 4), ValueError, "shares memory"),
}


@pytest.mark.parametrize("case", OUTPUT_CASES)
def test_output_refused(case):
    make, error, match = OUTPUT_CASES[case]
    # An int32 mask, so that the output can be the mask or overlap it.
    buffer = np.zeros(2 * 12, dtype=np.int32)
    mask = buffer[:12].reshape(3, 4)
    mask[1, 1] = 5
    output = make(mask)
    before = mask.copy()
    with pytest.raises(error, match=match):
        varkel.label(mask, output=output)
    np.testing.assert_array_equal(mask, before)


def test_read_only_output_refused():
    output = np.zeros((3, 4), np.int32)
    output.setflags(write=False)
    with pytest.raises(ValueError, match="read-only"):
        varkel.label(np.ones((3, 4), bool), output=output)


def test_output_over_the_masked_pixels_refused():
    buffer = np.zeros(48 + 12, dtype=np.uint8)
    output = buffer[:48].view(np.int32).reshape(3, 4)
    image = np.ma.masked_array(np.ones((3, 4)), mask=buffer[36:48].view(bool).reshape(3, 4))
    assert np.shares_memory(np.ma.getmask(image), output)
    with pytest.raises(ValueError, match="shares memory"):
        varkel.label(image, output=output, masked="background")
    assert varkel.label(image, output=output)[1] == 1  # the mask unread


@pytest.mark.parametrize(
    "mask,kwargs,error,match",
    [
        (np.array([["a", "b"]]), {}, TypeError, "bool or numeric"),
        (np.zeros((2, 2), "datetime64[s]"), {}, TypeError, "bool or numeric"),
        (np.array([[1, None]], dtype=object), {}, TypeError, "object"),
        (np.ones(5, bool), {}, ValueError, "2-D"),
        (np.ones((2, 2, 2, 2), bool), {}, ValueError, "2-D"),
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
