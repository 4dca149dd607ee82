"""plot: pixels read back from the PNG and the raster, lone points dimmed or hidden, groups grown
and outlined when small, zoom windows, drawing into given axes."""
import numpy as np
import pytest

import varkel
from varkel import _plot

matplotlib = pytest.importorskip("matplotlib")
from matplotlib.figure import Figure  # noqa: E402
from matplotlib.image import imread  # noqa: E402
from matplotlib.patches import Rectangle  # noqa: E402

# Two 4x4 blocks far apart (two groups) and a lone point between them.
BLOCKS = [[x, y] for x in range(4) for y in range(4)] + [[x + 12, y] for x in range(4) for y in range(4)] + [[7, 8]]
BLACK, WHITE = _plot.BACKGROUNDS["black"], _plot.BACKGROUNDS["white"]


def colour_share(image, rgb, tolerance=0.02):
    """The share of the image's pixels within tolerance of rgb."""
    close = np.all(np.abs(image[:, :, :3] - np.asarray(rgb)) <= tolerance, axis=2)
    return close.mean()


def test_groups_in_their_colours_lone_dimmed_in_the_png(tmp_path):
    res = varkel.group(BLOCKS, 2)
    assert res.n_groups == 2 and res.labels[-1] == 0
    out = tmp_path / "groups.png"
    assert varkel.plot(BLOCKS, res.labels, out) is None
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    image = imread(out)
    one, two = _plot.group_colours([1, 2])
    assert np.abs(one - two).max() > 0.2
    assert colour_share(image, one) > 0.01 and colour_share(image, two) > 0.01
    assert colour_share(image, _plot.LONE_RGB["dim"]["black"]) > 0.0005
    assert colour_share(image, BLACK) > 0.3
    varkel.plot(BLOCKS, res.labels, out, lone="hide", background="white")
    image = imread(out)
    assert colour_share(image, WHITE) > 0.3 and colour_share(image, one) > 0.01


def test_neighbouring_labels_get_distinct_colours():
    rgb = _plot.group_colours(np.arange(1, 2001))
    assert rgb.shape == (2000, 3) and (rgb >= 0).all() and (rgb <= 1).all()
    assert (np.abs(np.diff(rgb, axis=0)).max(axis=1) > 0.15).all()
    # None is mistaken for a grey of lone points or a background.
    for grey in (*_plot.LONE_RGB["show"].values(), *_plot.LONE_RGB["dim"].values(), BLACK, WHITE):
        assert (np.abs(rgb - grey).max(axis=1) > 0.1).all()


@pytest.mark.parametrize("lone", ["dim", "show", "hide"])
def test_raster_one_pixel_per_unit_for_small_sets(lone):
    pts = np.array([[0, 0], [1, 0], [5, 3], [2, 7], [4, 4]], dtype=np.int32)
    labels = np.array([1, 1, 0, -1, 0])
    image, top, origin, side = _plot.rasterise(pts, labels, lone=lone)
    assert image.shape == (8, 6, 3) and origin == (0, 0) and side == 1
    np.testing.assert_allclose(image[0, 0], _plot.group_colours([1])[0])
    np.testing.assert_allclose(image[0, 1], _plot.group_colours([1])[0])
    lone_rgb = BLACK if lone == "hide" else _plot.LONE_RGB[lone]["black"]
    for r, c in ((3, 5), (7, 2), (4, 4)):  # noise (-1) drawn as lone
        np.testing.assert_allclose(image[r, c], lone_rgb)
    np.testing.assert_allclose(image[5, 0], BLACK)
    # Not grown at one pixel per unit: the group's neighbours stay as they are.
    np.testing.assert_allclose(image[1, 1], BLACK)


def test_raster_bins_wide_sets_groups_win_and_grow():
    pts = np.array([[-(2**31), 0], [2**31 - 1, 0], [2**31 - 2, 1], [0, 2**31 - 1], [0, 2**31 - 2]], dtype=np.int32)
    labels = np.array([0, 0, 3, 0, 0])
    image, top, origin, side = _plot.rasterise(pts, labels, max_pixels=100)
    assert max(image.shape[:2]) <= 100 and side > 1 and origin == (-(2**31), 0)
    # Points 1 and 2 share a pixel: the group's colour shows, not grey, and it spreads one pixel.
    assert top[0, -1] == 3 and top[1, -1] == 3 and top[0, -2] == 3 and top[1, -2] == 3
    assert top[2, -1] == -2 and top[0, -3] == -2
    assert top[(2**31 - 1) // side, 2**31 // side] == 0
    assert np.count_nonzero(top == 3) == 4


def test_a_million_uniform_points_show_their_groups(tmp_path):
    rng = np.random.default_rng(1)
    pts = rng.integers(0, 2**16, size=(1_000_000, 2), dtype=np.int32)
    res = varkel.group(pts, 2)
    assert 900 < res.n_groups < 1200
    fig = varkel.plot(pts, res.labels)
    (ax,) = fig.axes
    assert len(ax.images) == 1 and not ax.collections and not ax.lines
    shown = ax.images[0].get_array().shape[:2]
    box = ax.get_window_extent()
    assert shown[0] <= box.height + 1 and shown[1] <= box.width + 1
    outlines = [p for p in ax.patches if isinstance(p, Rectangle)]
    assert len(outlines) == 12
    varkel.plot(pts, res.labels, tmp_path / "big.png")
    image = imread(tmp_path / "big.png")[:, :, :3]
    # Every group reaches the picture: saturated pixels, neither grey nor black, are many.
    saturated = (image.max(axis=2) - image.min(axis=2)) > 0.3
    assert saturated.sum() > 3 * res.n_groups


def test_outlines_only_for_groups_too_small_to_see():
    big = np.array([[x, y] for x in range(300) for y in range(300)], dtype=np.int32)
    fig = varkel.plot(big, np.ones(len(big), dtype=np.int32))
    assert not fig.axes[0].patches
    small = np.array([[0, 0], [1, 1], [5000, 5000], [5001, 5000], [5002, 5000], [9000, 0]], dtype=np.int32)
    labels = varkel.group(small, 2).labels
    ax = varkel.plot(small, labels).axes[0]
    boxes = sorted((round(p.get_x() + p.get_width() / 2, 3), round(p.get_y() + p.get_height() / 2, 3)) for p in ax.patches)
    assert boxes == [(0.5, 0.5), (5001.0, 5000.0)]
    assert not varkel.plot(small, labels, outline=0).axes[0].patches
    assert len(varkel.plot(small, labels, outline=1).axes[0].patches) == 1


def test_window_zooms_in():
    pts = np.array([[0, 0], [1, 0], [100, 100], [101, 101], [50, 50]], dtype=np.int32)
    labels = varkel.group(pts, 2).labels
    ax = varkel.plot(pts, labels, window=(90, 110, 95, 105)).axes[0]
    image, top, origin, side = _plot.rasterise(pts, labels, window=(90, 110, 95, 105))
    assert side == 1 and origin == (90, 95) and top.shape == (11, 21)
    assert set(np.unique(top)) == {-2, 2}
    assert ax.get_xlim() == (89.5 - 1, 110.5 + 1)
    np.testing.assert_array_equal(ax.images[0].get_array(), image)


def test_draws_into_given_axes():
    fig = Figure()
    ax1, ax2 = fig.subplots(1, 2)
    labels = varkel.group(BLOCKS, 2).labels
    assert varkel.plot(BLOCKS, labels, ax2) is ax2
    assert varkel.plot(BLOCKS, labels, ax=ax1, title="left") is ax1
    assert len(ax1.images) == 1 and len(ax2.images) == 1 and ax1.get_title() == "left"
    assert len(fig.axes) == 2


def test_y_down_turns_the_axis_only():
    up = varkel.plot(BLOCKS, varkel.group(BLOCKS, 2).labels)
    down = varkel.plot(BLOCKS, varkel.group(BLOCKS, 2).labels, y_down=True)
    (ax_up,), (ax_down,) = up.axes, down.axes
    assert ax_up.get_ylim() == ax_down.get_ylim()[::-1]
    assert ax_up.get_ylim()[0] < ax_up.get_ylim()[1]
    np.testing.assert_array_equal(ax_up.images[0].get_array(), ax_down.images[0].get_array())


def test_empty_and_single_point_plots(tmp_path):
    varkel.plot(np.empty((0, 2), dtype=np.int32), np.empty(0, dtype=np.int32), tmp_path / "empty.png")
    varkel.plot([[3, 3]], [0], tmp_path / "one.png", lone="show")
    assert colour_share(imread(tmp_path / "one.png"), _plot.LONE_RGB["show"]["black"]) > 0.01


@pytest.mark.parametrize(
    "labels,kwargs,error",
    [
        ([0], {}, ValueError),
        ([0.0, 1.0], {}, TypeError),
        ([0, -2], {}, ValueError),
        (np.ma.masked_array([0, 1], mask=[1, 0]), {}, TypeError),
        (np.array([0, None], dtype=object), {}, TypeError),
        ([0, 0], {"lone": "grey"}, ValueError),
        ([0, 0], {"background": "red"}, ValueError),
        ([0, 0], {"window": (5, 1, 0, 1)}, ValueError),
        ([0, 0], {"window": (0, 1)}, TypeError),
    ],
)
def test_plot_checks_its_arguments(labels, kwargs, error, tmp_path):
    with pytest.raises(error):
        varkel.plot([[0, 0], [1, 1]], labels, tmp_path / "x.png", **kwargs)
    assert not (tmp_path / "x.png").exists()


def test_missing_matplotlib_says_what_to_install(monkeypatch):
    import sys

    for name in [m for m in sys.modules if m == "matplotlib" or m.startswith("matplotlib.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    with pytest.raises(ImportError, match="install"):
        varkel.plot([[0, 0]], [0], "never.png")
