"""label on volumes: against scipy.ndimage.label for each connectivity, against all voxel pairs for larger eps."""
import tracemalloc

import numpy as np
import pytest
import scipy.ndimage as ndi
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components
from scipy.spatial import cKDTree

import varkel
from varkel import _varkel


def scipy_label(volume, connectivity):
    return ndi.label(np.asarray(volume) != 0, ndi.generate_binary_structure(3, connectivity))


def pairs_label(volume, eps):
    """Objects of the set voxels within eps - 1 along every axis, by all close pairs, numbered by first voxel."""
    zyx = np.argwhere(volume)  # raster order
    n = len(zyx)
    out = np.zeros(volume.shape, dtype=np.int64)
    if n == 0:
        return out, 0
    pairs = cKDTree(zyx.astype(np.float64)).query_pairs(r=float(eps - 1), p=np.inf, output_type="ndarray")
    graph = coo_matrix((np.ones(len(pairs)), (pairs[:, 0], pairs[:, 1])), shape=(n, n))
    k, comp = connected_components(graph, directed=False)
    first = np.full(k, n)
    np.minimum.at(first, comp, np.arange(n))
    rank = np.empty(k, dtype=np.int64)
    rank[np.argsort(first)] = np.arange(1, k + 1)
    out[tuple(zyx.T)] = rank[comp]
    return out, k


def blobs(rng, shape, fraction):
    """Smooth noise thresholded to about fraction set: few large objects, not salt."""
    smooth = ndi.gaussian_filter(rng.random(shape), 1.5) if min(shape) > 0 else rng.random(shape)
    return smooth > np.quantile(smooth, 1 - fraction) if smooth.size else smooth > 0


SHAPES = [(1, 1, 1), (1, 1, 53), (53, 1, 1), (1, 53, 1), (1, 7, 9), (7, 1, 9), (11, 13, 17), (20, 24, 70), (0, 3, 4), (3, 0, 4)]
DENSITIES = [0.01, 0.05, 0.15, 0.3, 0.45, 0.6, 1.0]


@pytest.mark.parametrize("connectivity", [1, 2, 3])
def test_random_volumes_equal_scipy(connectivity):
    seed = np.random.SeedSequence().entropy % 2**32
    print("seed", seed)
    rng = np.random.default_rng(seed)
    for shape in SHAPES:
        for density in DENSITIES:
            for volume in (rng.random(shape) < density, blobs(rng, shape, density)):
                want, k = scipy_label(volume, connectivity)
                labels, n = varkel.label(volume, connectivity=connectivity, threads=rng.integers(0, 4))
                assert labels.dtype == np.int32 and labels.shape == volume.shape
                assert n == k, (shape, density)
                np.testing.assert_array_equal(labels, want, err_msg=f"{shape} at {density}")


VIEWS = {
    "every other plane, every third column": lambda v: v[::2, :, ::3],
    "every other row": lambda v: v[:, ::2],
    "planes and rows cut": lambda v: v[3:17, 1:-2],
    "reversed planes": lambda v: v[::-1],
    "reversed columns": lambda v: v[:, :, ::-1],
    "transposed": lambda v: v.transpose(2, 0, 1),
    "fortran order": np.asfortranarray,
    "one plane": lambda v: v[4:5],
    "one column": lambda v: v[:, :, 7:8],
}


@pytest.mark.parametrize("dtype", [np.bool_, np.uint8, np.int16, np.float32])
@pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
def test_views_and_dtypes_equal_scipy(view, dtype):
    rng = np.random.default_rng(3)
    base = (rng.random((21, 18, 40)) < 0.35) * rng.integers(1, 200, (21, 18, 40))
    if dtype == np.float32:
        base = np.where(base != 0, rng.choice([np.nan, -3.5, 1e-30], base.shape), -0.0)
    volume = view(base.astype(dtype))
    for connectivity in (1, 2, 3):
        want, k = scipy_label(volume, connectivity)
        labels, n = varkel.label(volume, connectivity=connectivity)
        assert n == k
        np.testing.assert_array_equal(labels, want)


def test_byte_views_are_read_in_place():
    # A strided uint8 view: the call allocates the labels and nothing near another copy of the volume.
    rng = np.random.default_rng(5)
    base = (rng.random((160, 80, 96)) < 0.3).astype(np.uint8) * 7
    view = base[::2, ::2]  # 80 x 40 x 96 voxels, planes and rows apart
    want, k = scipy_label(view, 3)
    varkel.label(view)  # the engine's buffers grow once, outside the measure
    tracemalloc.start()
    try:
        labels, n = varkel.label(view)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert n == k
    np.testing.assert_array_equal(labels, want)
    assert peak < labels.nbytes + view.size // 4


@pytest.mark.parametrize("eps", [3, 4, 6])
def test_gaps_equal_all_close_pairs(eps):
    rng = np.random.default_rng(eps)
    for shape, density in [((9, 10, 11), 0.02), ((6, 15, 8), 0.08), ((1, 12, 30), 0.1), ((14, 1, 3), 0.2), ((5, 5, 5), 0.5)]:
        volume = rng.random(shape) < density
        want, k = pairs_label(volume, eps)
        labels, n = varkel.label(volume, eps, threads=2)
        assert n == k, (shape, density)
        np.testing.assert_array_equal(labels, want)


def plain_stats(labels, n):
    """The records recomputed from the labels, a voxel at a time in numpy."""
    flat = labels.ravel()
    idx = np.flatnonzero(flat)
    lab = flat[idx] - 1
    z, y, x = np.unravel_index(idx, labels.shape)
    rec = np.zeros(n, dtype=varkel.VOLUME_STATS_DTYPE)
    rec["count"] = np.bincount(lab, minlength=n)
    first = np.full(n, flat.size)
    np.minimum.at(first, lab, idx)
    rec["first"] = first
    for axis, v in (("x", x), ("y", y), ("z", z)):
        low, high = np.full(n, 2**31 - 1), np.full(n, -1)
        np.minimum.at(low, lab, v)
        np.maximum.at(high, lab, v)
        rec[f"{axis}_min"], rec[f"{axis}_max"] = low, high
        rec[f"sum_{axis}"] = np.bincount(lab, weights=v, minlength=n).astype(np.int64)
    return rec


@pytest.mark.parametrize("connectivity,eps", [(1, None), (2, None), (3, None), (3, 3)])
def test_stats_equal_a_recount(connectivity, eps):
    rng = np.random.default_rng(17)
    volume = blobs(rng, (19, 23, 31), 0.3) | (rng.random((19, 23, 31)) < 0.03)
    labels, n, stats = varkel.label(volume, eps, connectivity=connectivity, stats=True, threads=3)
    assert stats.dtype == varkel.VOLUME_STATS_DTYPE and stats.shape == (n,)
    np.testing.assert_array_equal(stats, plain_stats(labels, n))
    centroid = np.stack([stats["sum_z"], stats["sum_y"], stats["sum_x"]], 1) / stats["count"][:, None]
    np.testing.assert_allclose(centroid, ndi.center_of_mass(volume, labels, range(1, n + 1)))


def test_output_and_masked_arrays():
    rng = np.random.default_rng(8)
    data = rng.random((6, 7, 8)) < 0.4
    hidden = rng.random((6, 7, 8)) < 0.3
    output = np.full(data.shape, -1, dtype=np.int32)
    labels, n = varkel.label(np.ma.masked_array(data, mask=hidden), output=output)
    assert labels is output
    want, k = scipy_label(data, 3)
    assert n == k
    np.testing.assert_array_equal(output, want)
    labels, n = varkel.label(np.ma.masked_array(data, mask=hidden), masked="background", connectivity=1)
    want, k = scipy_label(data & ~hidden, 1)
    assert n == k
    np.testing.assert_array_equal(labels, want)


def test_images_take_connectivity_too():
    rng = np.random.default_rng(4)
    image = rng.random((40, 50)) < 0.45
    for connectivity in (1, 2):
        want, k = ndi.label(image, ndi.generate_binary_structure(2, connectivity))
        labels, n, stats = varkel.label(image, connectivity=connectivity, stats=True)
        assert n == k and stats.dtype == varkel.LABEL_STATS_DTYPE
        np.testing.assert_array_equal(labels, want)
        np.testing.assert_array_equal(stats["count"], np.bincount(want.ravel())[1:])
    np.testing.assert_array_equal(varkel.label(image, connectivity=2)[0], varkel.label(image)[0])


@pytest.mark.parametrize(
    "mask,kwargs,error,match",
    [
        (np.ones((2, 2, 2, 2), bool), {}, ValueError, "2-D image or a 3-D volume"),
        (np.ones(4, bool), {}, ValueError, "2-D image or a 3-D volume"),
        (np.ones((2, 2, 2), bool), {"connectivity": 0}, ValueError, "connectivity"),
        (np.ones((2, 2, 2), bool), {"connectivity": 4}, ValueError, r"connectivity must be 1\.\.3"),
        (np.ones((2, 2), bool), {"connectivity": 3}, ValueError, r"connectivity must be 1\.\.2"),
        (np.ones((2, 2, 2), bool), {"connectivity": 1.0}, TypeError, "connectivity"),
        (np.ones((2, 2, 2), bool), {"connectivity": 2**31}, OverflowError, "connectivity"),
        (np.ones((2, 2, 2), bool), {"eps": 1}, ValueError, "eps must be at least 2"),
        (np.ones((2, 2, 2), bool), {"eps": 3, "connectivity": 2}, ValueError, "connectivity=3"),
        (np.ones((2, 2), bool), {"eps": 3, "connectivity": 1}, ValueError, "connectivity=2"),
        (np.ones((2, 2, 2), bool), {"output": np.zeros((2, 4), np.int32)}, ValueError, "shape"),
        (np.ones((2, 2, 2), bool), {"output": np.zeros((2, 2, 2), np.int64)}, TypeError, "int32"),
        (np.ones((2, 2, 2), "U1"), {}, TypeError, "bool or numeric"),
    ],
)
def test_bad_arguments(mask, kwargs, error, match):
    with pytest.raises(error, match=match):
        varkel.label(mask, **kwargs)


def test_running_out_of_memory_raises_memory_error():
    rng = np.random.default_rng(9)
    volume = rng.random((30, 40, 50)) < 0.4
    want, _ = scipy_label(volume, 3)
    output = np.full(volume.shape, 5, dtype=np.int32)
    failures = 0
    try:
        for k in range(1, 50):
            varkel.release_memory()
            _varkel._fail_allocation(k)
            try:
                varkel.label(volume, stats=True, output=output)
            except MemoryError:
                failures += 1
                assert not output.any()  # the caller's array left all 0
                continue
            finally:
                _varkel._fail_allocation(0)
            np.testing.assert_array_equal(output, want)
            break
        else:
            pytest.fail("every call ran out of memory")
    finally:
        _varkel._fail_allocation(0)
        varkel.release_memory()
    assert failures >= 1
    np.testing.assert_array_equal(varkel.label(volume)[0], want)
