"""plot: the PNG read back, groups in different colours, lone points grey, any size rasterised."""
import numpy as np
import pytest

import varkel
from varkel import _plot

matplotlib = pytest.importorskip("matplotlib")
from matplotlib.image import imread  # noqa: E402

# Two 4x4 blocks far apart (two groups) and a lone point between them.
BLOCKS = [[x, y] for x in range(4) for y in range(4)] + [[x + 12, y] for x in range(4) for y in range(4)] + [[7, 8]]


def colour_share(image, rgb, tolerance=0.02):
    """The share of the image's pixels within tolerance of rgb."""
    close = np.all(np.abs(image[:, :, :3] - np.asarray(rgb)) <= tolerance, axis=2)
    return close.mean()


def test_two_groups_get_different_colours_in_the_png(tmp_path):
    res = varkel.group(BLOCKS, 2)
    assert res.n_groups == 2 and res.labels[-1] == 0
    out = tmp_path / "groups.png"
    assert varkel.plot(BLOCKS, res.labels, out) is None
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    image = imread(out)
    one, two = _plot.group_colours([1, 2])
    assert np.abs(one - two).max() > 0.2
    # Each block covers a visible area in its own colour; the lone point shows grey.
    assert colour_share(image, one) > 0.01
    assert colour_share(image, two) > 0.01
    assert colour_share(image, _plot.LONE_RGB) > 0.0005
    for rgb in (one, two):
        assert np.abs(np.asarray(rgb) - _plot.LONE_RGB).max() > 0.1


def test_neighbouring_labels_get_distinct_colours():
    rgb = _plot.group_colours(np.arange(1, 2001))
    assert rgb.shape == (2000, 3) and (rgb >= 0).all() and (rgb <= 1).all()
    assert (np.abs(np.diff(rgb, axis=0)).max(axis=1) > 0.15).all()
    # None is mistaken for the grey of lone points or the white background.
    assert (np.abs(rgb - _plot.LONE_RGB).max(axis=1) > 0.1).all()
    assert (np.abs(rgb - _plot.BACKGROUND_RGB).max(axis=1) > 0.1).all()


def test_raster_one_pixel_per_unit_for_small_sets():
    pts = np.array([[0, 0], [1, 0], [5, 3], [2, 7]], dtype=np.int32)
    labels = np.array([1, 1, 0, 0])
    image, origin, side = _plot.rasterise(pts, labels)
    assert image.shape == (8, 6, 3) and origin == (0, 0) and side == 1
    np.testing.assert_allclose(image[0, 0], _plot.group_colours([1])[0])
    np.testing.assert_allclose(image[0, 1], _plot.group_colours([1])[0])
    np.testing.assert_allclose(image[3, 5], _plot.LONE_RGB)
    np.testing.assert_allclose(image[7, 2], _plot.LONE_RGB)
    np.testing.assert_allclose(image[4, 4], _plot.BACKGROUND_RGB)


def test_raster_bins_wide_sets_and_groups_win_over_lone_points():
    pts = np.array([[-(2**31), 0], [2**31 - 1, 0], [2**31 - 2, 1], [0, 2**31 - 1]], dtype=np.int32)
    labels = np.array([0, 0, 3, 0])
    image, origin, side = _plot.rasterise(pts, labels, max_pixels=800)
    assert max(image.shape[:2]) <= 800 and side > 1
    assert origin == (-(2**31), 0)
    # Points 1 and 2 share a pixel: the group's colour shows, not grey.
    np.testing.assert_allclose(image[0, -1], _plot.group_colours([3])[0])


def test_a_million_points_are_one_image(tmp_path):
    rng = np.random.default_rng(1)
    pts = rng.integers(0, 100_000, size=(1_000_000, 2), dtype=np.int32)
    res = varkel.group(pts, 40)
    fig = varkel.plot(pts, res.labels)
    (ax,) = fig.axes
    assert len(ax.images) == 1 and not ax.collections and not ax.lines
    assert max(ax.images[0].get_array().shape[:2]) <= 800
    varkel.plot(pts, res.labels, tmp_path / "big.png")
    assert imread(tmp_path / "big.png").shape[0] > 100


def test_y_down_turns_the_axis_only():
    up = varkel.plot(BLOCKS, varkel.group(BLOCKS, 2).labels)
    down = varkel.plot(BLOCKS, varkel.group(BLOCKS, 2).labels, y_down=True)
    (ax_up,), (ax_down,) = up.axes, down.axes
    assert ax_up.get_ylim() == ax_down.get_ylim()[::-1]
    assert ax_up.get_ylim()[0] < ax_up.get_ylim()[1]
    np.testing.assert_array_equal(ax_up.images[0].get_array(), ax_down.images[0].get_array())


def test_empty_and_single_point_plots(tmp_path):
    varkel.plot(np.empty((0, 2), dtype=np.int32), np.empty(0, dtype=np.int32), tmp_path / "empty.png")
    varkel.plot([[3, 3]], [0], tmp_path / "one.png")
    assert colour_share(imread(tmp_path / "one.png"), _plot.LONE_RGB) > 0.01


@pytest.mark.parametrize(
    "labels,error",
    [([0], ValueError), ([0.0, 1.0], TypeError)],
)
def test_plot_checks_labels(labels, error, tmp_path):
    with pytest.raises(error):
        varkel.plot([[0, 0], [1, 1]], labels, tmp_path / "x.png")


def test_missing_matplotlib_says_what_to_install(monkeypatch):
    import sys

    for name in [m for m in sys.modules if m == "matplotlib" or m.startswith("matplotlib.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    with pytest.raises(ImportError, match="install"):
        varkel.plot([[0, 0]], [0], "never.png")
