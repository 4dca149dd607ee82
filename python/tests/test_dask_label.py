"""varkel.dask.label: the labels of the whole image for any blocks, larger gaps than blocks included."""
import numpy as np
import pytest

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
ndi = pytest.importorskip("scipy.ndimage")

import varkel  # noqa: E402
import varkel.dask  # noqa: E402


def test_equal_to_the_whole_image_for_any_blocks_and_gaps():
    seed = np.random.SeedSequence().entropy % 2**32
    print("seed", seed)
    rng = np.random.default_rng(seed)
    with dask.config.set(scheduler="synchronous"):
        for _ in range(60):
            h, w = (int(v) for v in rng.integers(1, 70, size=2))
            mask = rng.random((h, w)) < rng.choice([0.02, 0.1, 0.3, 0.6])
            eps = int(rng.choice([1, 2, 2, 3, 5, 30]))
            chunks = (int(rng.integers(1, h + 1)), int(rng.integers(1, w + 1)))
            labels, n = varkel.dask.label(da.from_array(mask, chunks=chunks), eps)
            assert labels.chunks == da.from_array(mask, chunks=chunks).chunks
            got, k = dask.compute(labels, n)
            expected, m = varkel.label(mask, eps)
            assert got.dtype == np.int32 and k == m, (seed, h, w, eps, chunks)
            np.testing.assert_array_equal(got, expected, err_msg=f"seed {seed} eps {eps} chunks {chunks}")


def test_equal_to_scipy_on_threads_with_uneven_blocks():
    rng = np.random.default_rng(11)
    mask = rng.random((300, 257)) < 0.45
    image = da.from_array(mask, chunks=((50, 1, 120, 129), (7, 100, 150)))
    labels, n = varkel.dask.label(image)
    got, k = dask.compute(labels, n, scheduler="threads")
    expected, m = ndi.label(mask, np.ones((3, 3)))
    assert k == m
    np.testing.assert_array_equal(got, expected)


def test_objects_spanning_many_blocks():
    mask = np.zeros((40, 40), bool)
    mask[np.arange(40), np.arange(40)] = True  # a diagonal through every block
    mask[::2, 5] = True  # dots joined only across their gaps of one row
    labels, n = varkel.dask.label(da.from_array(mask, chunks=4), eps=3)
    got = labels.compute(scheduler="synchronous")
    np.testing.assert_array_equal(got, varkel.label(mask, eps=3)[0])
    assert int(n.compute()) == 1


@pytest.mark.parametrize(
    "image,kwargs,error",
    [
        (da.zeros((4, 4), dtype="datetime64[s]", chunks=2), {}, TypeError),
        (da.ones((4, 4, 2, 2), dtype=bool, chunks=2), {}, ValueError),
        (da.ones((4, 4), dtype=bool, chunks=2), {"eps": 0}, ValueError),
        (da.ones((4, 4), dtype=bool, chunks=2), {"eps": 1.5}, TypeError),
    ],
)
def test_bad_arguments_before_any_work(image, kwargs, error):
    with pytest.raises(error):
        varkel.dask.label(image, **kwargs)


@pytest.mark.parametrize(
    "chunks",
    [(100, 100), (1000, 1), (1, 700), ((50, 1, 300, 249), (7, 100, 593)), (333, 350)],
    ids=["squares", "columns", "rows", "uneven", "four blocks"],
)
@pytest.mark.parametrize("eps", [2, 4])
def test_chunkings_equal_the_whole_image(chunks, eps):
    """Half full, so that objects run through many blocks; the dtype and NaN go through the blocks too."""
    rng = np.random.default_rng(21)
    shape = (600, 700)
    values = np.where(rng.random(shape) < (0.45 if eps == 2 else 0.08), rng.normal(size=shape), 0.0)
    values[rng.random(shape) < 0.01] = np.nan
    chunks = tuple(c if isinstance(c, tuple) else min(c, s) for c, s in zip(chunks, shape))
    labels, n = varkel.dask.label(da.from_array(values, chunks=chunks), eps)
    got, k = dask.compute(labels, n, scheduler="threads")
    expected, m = varkel.label(values, eps)
    assert k == m
    np.testing.assert_array_equal(got, expected)


def test_masked_blocks_read_as_data_and_empty_images():
    rng = np.random.default_rng(4)
    data = rng.random((40, 30)) < 0.5
    hidden = rng.random(data.shape) < 0.3
    image = da.ma.masked_array(da.from_array(data, chunks=7), mask=da.from_array(hidden, chunks=7))
    got = varkel.dask.label(image)[0].compute(scheduler="synchronous")
    np.testing.assert_array_equal(got, varkel.label(data)[0])
    labels, n = varkel.dask.label(da.zeros((0, 5), dtype=bool, chunks=2))
    assert labels.compute().shape == (0, 5) and int(n.compute()) == 0


def test_one_record_layout_for_objects_and_cluster_groups():
    # A labelled image's objects and a dask grouping's groups: the same fields and widths, one dtype.
    assert varkel.LABEL_STATS_DTYPE is varkel.dask.STATS_DTYPE
    assert varkel.dask.STATS_DTYPE.names == varkel.STATS_DTYPE.names


def test_volumes_equal_the_whole_volume_for_any_slabs():
    """Random volumes, chunkings along every axis, each connectivity and gap: the labels of the whole."""
    seed = np.random.SeedSequence().entropy % 2**32
    print("seed", seed)
    rng = np.random.default_rng(seed)
    with dask.config.set(scheduler="synchronous"):
        for _ in range(40):
            d, h, w = (int(v) for v in rng.integers(1, 24, size=3))
            vol = rng.random((d, h, w)) < rng.choice([0.01, 0.1, 0.3, 0.5])
            connectivity = int(rng.choice([1, 2, 3]))
            eps = int(rng.choice([2, 3, 5])) if connectivity == 3 else 2
            chunks = tuple(int(rng.integers(1, s + 1)) for s in (d, h, w))
            image = da.from_array(vol, chunks=chunks)
            labels, n = varkel.dask.label(image, eps, connectivity=connectivity)
            assert labels.chunks == image.chunks
            got, k = dask.compute(labels, n)
            expected, m = varkel.label(vol, eps, connectivity=connectivity)
            assert got.dtype == np.int32 and k == m, (seed, vol.shape, eps, connectivity, chunks)
            np.testing.assert_array_equal(got, expected, err_msg=f"seed {seed} eps {eps} conn {connectivity} chunks {chunks}")


@pytest.mark.parametrize("connectivity", [1, 2, 3])
def test_volume_objects_through_every_slab_equal_scipy(connectivity):
    """A helix and a slab-crossing sheet wind through single-plane slabs; numbering as scipy's, on threads."""
    vol = np.zeros((40, 30, 30), bool)
    t = np.arange(40)
    vol[t, (15 + 10 * np.cos(t / 3)).astype(int), (15 + 10 * np.sin(t / 3)).astype(int)] = True
    vol[:, 2, :] = True
    vol[::3, 28, ::2] = True
    image = da.from_array(vol, chunks=(1, 30, 30))
    labels, n = varkel.dask.label(image, connectivity=connectivity)
    got, k = dask.compute(labels, n, scheduler="threads")
    expected, m = ndi.label(vol, ndi.generate_binary_structure(3, connectivity))
    assert k == m
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"connectivity": 4}, ValueError),
        ({"eps": 3, "connectivity": 1}, ValueError),
        ({"eps": 1}, ValueError),
        ({"connectivity": 1.5}, TypeError),
    ],
)
def test_bad_volume_arguments_before_any_work(kwargs, error):
    with pytest.raises(error):
        varkel.dask.label(da.zeros((4, 4, 4), dtype=bool, chunks=2), **kwargs)


def test_image_connectivity_other_than_two_is_refused():
    with pytest.raises(ValueError, match="connectivity=2"):
        varkel.dask.label(da.zeros((4, 4), dtype=bool, chunks=2), connectivity=1)
