"""plot: pixels read back from the PNG and the raster, lone points dimmed or hidden, groups grown
and outlined when small, the key, numbers and title, colour by size for large sets, zoom windows,
drawing into given axes."""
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
    fig = varkel.plot(pts, res.labels, eps=2)
    ax, bar = fig.axes
    assert len(ax.images) == 1 and not ax.collections and not ax.lines
    shown = ax.images[0].get_array().shape[:2]
    box = ax.get_window_extent()
    assert shown[0] <= box.height + 1 and shown[1] <= box.width + 1
    outlines = [p for p in ax.patches if isinstance(p, Rectangle)]
    assert len(outlines) == 12
    (key,) = fig.legends
    assert key.get_title().get_text() == f"the 12 largest of {res.n_groups:,} groups"
    lone = int(np.count_nonzero(res.labels == 0))
    assert key.get_texts()[0].get_text() == f"lone (0): {lone:,} ({100 * lone / len(pts):.1f}%)"
    assert "size" in bar.get_ylabel() and "log" in bar.get_ylabel()
    sizes = np.bincount(res.labels)[1:]
    assert bar.get_ylim() == pytest.approx((sizes.min(), sizes.max())) and sizes.max() > sizes.min()
    # Colour by size, mixed with the lone grey: 99.8% lone points look lone, and yet every
    # group tints its pixel.
    image = np.asarray(ax.images[0].get_array())[:, :, :3]
    grey = _plot.LONE_RGB["show"]["black"]
    points_drawn = np.abs(image - BLACK).max(axis=2) > 0.01
    looks_lone = np.abs(image - grey).max(axis=2) < 0.01
    assert looks_lone.sum() > 0.99 * points_drawn.sum()
    tinted = points_drawn & (np.abs(image - grey).max(axis=2) > 0.05)
    assert tinted.sum() > 0.95 * res.n_groups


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
        ([0, 0], {"colour_by": "rainbow"}, ValueError),
        ([0, 0], {"outline": -1}, ValueError),
        ([-1, 2**31 - 1], {}, OverflowError),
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


def key_of(fig_or_ax):
    """The key's heading and entries."""
    (key,) = fig_or_ax.legends if hasattr(fig_or_ax, "legends") and fig_or_ax.legends else [fig_or_ax.get_legend()]
    return key.get_title().get_text(), [t.get_text() for t in key.get_texts()]


def png_colour_at(fig, path, x, y):
    """The colour of the saved PNG where the first axes show (x, y)."""
    fig.savefig(path)
    image = imread(path)
    sx, sy = fig.axes[0].transData.transform((x, y))
    return image[int(image.shape[0] - sy), int(sx), :3]


# Three blocks at known places: group 1 is 3 x 3 at the origin, group 2 is 5 x 5 at (40, 0),
# group 3 is 2 x 1 at (0, 30); four lone points.
LAYOUT = (
    [[x, y] for x in range(3) for y in range(3)]
    + [[40 + x, y] for x in range(5) for y in range(5)]
    + [[0, 30], [1, 30]]
    + [[20, 20], [30, 10], [10, 40], [44, 40]]
)


def test_known_layout_key_numbers_title_and_colours(tmp_path):
    res = varkel.group(LAYOUT, 2)
    assert res.n_groups == 3 and np.bincount(res.labels).tolist() == [4, 9, 25, 2]
    fig = varkel.plot(LAYOUT, res.labels, eps=2, what="blocks.csv")
    ax = fig.axes[0]
    assert ax.get_title() == "blocks.csv: 40 points grouped with eps=2\n3 groups, 4 lone (10%)"
    assert key_of(fig) == ("all 3 groups", ["lone (0): 4 (10%)", "group 2: 25 points", "group 1: 9 points", "group 3: 2 points"])
    assert sorted(t.get_text() for t in ax.texts) == ["1", "2", "3"]
    # Each number sits beside its own group, the colours of the picture are the key's.
    for text in ax.texts:
        k = int(text.get_text())
        x, y = text.xy
        members = np.asarray(LAYOUT)[res.labels == k]
        assert np.abs(members - (x, y)).max(axis=1).min() < 8
    handles = fig.legends[0].legend_handles if hasattr(fig.legends[0], "legend_handles") else fig.legends[0].legendHandles
    for handle, (k, x, y) in zip(handles[1:], [(2, 42, 2), (1, 1, 1), (3, 0, 30)]):
        np.testing.assert_allclose(handle.get_facecolor()[:3], _plot.group_colours([k])[0])
        np.testing.assert_allclose(png_colour_at(fig, tmp_path / "layout.png", x, y), _plot.group_colours([k])[0], atol=0.02)
    dim = _plot.LONE_RGB["dim"]["black"]
    np.testing.assert_allclose(handles[0].get_facecolor()[:3], dim)
    np.testing.assert_allclose(png_colour_at(fig, tmp_path / "layout.png", 30, 10), dim, atol=0.02)
    np.testing.assert_allclose(png_colour_at(fig, tmp_path / "layout.png", 30, 30), BLACK, atol=0.02)


def test_density_labels_keep_their_numbers_and_noise_is_named():
    pts = np.array([[0, 0], [0, 1], [1, 0], [20, 20], [20, 21], [21, 20], [10, 40]], dtype=np.int32)
    core, labels = varkel.dbscan(pts, eps=1.5, min_samples=3)
    assert labels.tolist() == [0, 0, 0, 1, 1, 1, -1]
    for kwargs in ({"min_samples": 3, "metric": "euclidean"}, {}):
        fig = varkel.plot(pts, labels, eps=1.5, **kwargs)
        ax = fig.axes[0]
        heading, entries = key_of(fig)
        assert heading == "all 2 clusters"
        assert entries == ["noise (-1): 1 (14.3%)", "cluster 0: 3 points", "cluster 1: 3 points"]
        assert sorted(t.get_text() for t in ax.texts) == ["0", "1"]
        first, second = ax.get_title().split("\n")
        assert second == "2 clusters, 1 noise (14.3%)"
        assert first == "7 points grouped by density with eps=1.5" + (", min_samples=3, metric=euclidean" if kwargs else "")
        # Cluster 0 is a cluster, not lone: its pixel has a group's colour.
        image, top, origin, side = _plot.rasterise(pts, labels + 1)
        assert top[0, 0] == 1 and top[40 - origin[1], 10 - origin[0]] == 0
    # Without noise the labels could be either kind: density says which.
    no_noise = np.array([0, 0, 0, 1, 1, 1])
    assert key_of(varkel.plot(pts[:6], no_noise, density=True))[1][0] == "noise (-1): 0 (0%)"
    assert key_of(varkel.plot(pts[:6], no_noise))[1][:2] == ["lone (0): 3 (50%)", "group 1: 3 points"]


def test_a_mostly_lone_set_looks_mostly_lone_when_coloured_by_size():
    # 1% of a 1024 x 1024 image: about 92% of the points alone and a few hundred groups,
    # more than colours tell apart, so the size view is chosen.
    mask = np.random.default_rng(3).random((1024, 1024)) < 0.01
    rows, cols = np.nonzero(mask)
    pts = np.stack([cols, rows], axis=1).astype(np.int32)
    res = varkel.group(pts, 2)
    lone = np.count_nonzero(res.labels == 0) / len(pts)
    assert 0.9 < lone < 0.95 and res.n_groups > _plot.DISTINCT_GROUPS
    fig = varkel.plot(pts, res.labels, size=4)
    ax = fig.axes[0]
    assert len(fig.axes) == 2  # the colour bar
    image = np.asarray(ax.images[0].get_array())[:, :, :3]
    drawn = np.abs(image - BLACK).max(axis=2) > 0.01
    grey = np.abs(image - _plot.LONE_RGB["show"]["black"]).max(axis=2) < 0.01
    assert grey.sum() / drawn.sum() > lone - 0.05
    assert key_of(fig)[1][0] == f"lone (0): {np.count_nonzero(res.labels == 0):,} ({100 * lone:.1f}%)"


def test_size_colours_follow_the_whole_group_size():
    # Groups of 2, 4 and 64 points one unit apart: each pixel is its group's size colour.
    pts = [[0, 0], [1, 0]] + [[10 + x, 0] for x in range(4)] + [[30 + x, y] for x in range(8) for y in range(8)]
    labels = varkel.group(pts, 2).labels
    image, top, origin, side = _plot.rasterise(pts, labels, colour_by="size")
    assert side == 1
    low, high = _plot.size_range([2, 4, 64])
    assert (low, high) == (2, 64)
    np.testing.assert_allclose(image[0, 0], _plot.size_colours([2], 2, 64)[0])
    np.testing.assert_allclose(image[0, 12], _plot.size_colours([4], 2, 64)[0])
    np.testing.assert_allclose(image[7, 37], _plot.SIZE_RAMP[-1])
    np.testing.assert_allclose(_plot.size_colours([2], 2, 64)[0], _plot.SIZE_RAMP[0])
    # A pixel of 8 x 8 units holding a group of 2 and 6 lone points: a quarter group colour.
    binned = [[0, 0], [1, 0]] + [[x, 7] for x in range(6)] + [[800, 800]]
    image, top, origin, side = _plot.rasterise(binned, [1, 1] + [0] * 7, max_pixels=101, colour_by="size")
    assert side == 8 and top[0, 0] == 1
    grey = np.asarray(_plot.LONE_RGB["dim"]["black"])
    np.testing.assert_allclose(image[0, 0], 0.25 * _plot.size_colours([2], 2, 4)[0] + 0.75 * grey)
    for colour in _plot.size_colours(np.arange(1, 100), 1, 99):
        assert colour.max() - colour.min() > 0.3  # never mistaken for a grey


def test_window_key_counts_what_is_in_view():
    labels = varkel.group(LAYOUT, 2).labels
    fig = varkel.plot(LAYOUT, labels, window=(35, 50, 0, 45), outline=1)
    heading, entries = key_of(fig)
    assert heading == "the only group in view"
    assert entries == ["lone (0): 1 in view (3.8%)", "group 2: 25 points"]
    assert fig.axes[0].get_title().endswith("; shown: x 35..50, y 0..45")


def test_title_legend_and_outline_options():
    labels = varkel.group(LAYOUT, 2).labels
    fig = varkel.plot(LAYOUT, labels, title="mine", legend=False)
    assert fig.axes[0].get_title() == "mine" and not fig.legends and len(fig.axes) == 1
    fig = varkel.plot(LAYOUT, labels, outline=1)
    assert key_of(fig) == ("the largest of 3 groups", ["lone (0): 4 (10%)", "group 2: 25 points"])
    assert [t.get_text() for t in fig.axes[0].texts] == ["2"]
    fig = varkel.plot(LAYOUT, labels, outline=0)
    assert key_of(fig) == ("", ["lone (0): 4 (10%)"]) and not fig.axes[0].texts
    fig = varkel.plot(LAYOUT, labels, lone="hide")
    assert key_of(fig)[1][0] == "lone (0): 4 (10%), not drawn"
    # Groups all of one size: one colour, no scale, and the key says so.
    pairs = [[0, 0], [1, 0], [10, 10], [11, 11], [20, 0]]
    fig = varkel.plot(pairs, varkel.group(pairs, 2).labels, colour_by="size", outline=1)
    assert key_of(fig) == ("1 of 2 groups, all of 2 points", ["lone (0): 1 (20%)", "group 1: 2 points"]) and len(fig.axes) == 1
    fig = varkel.plot(LAYOUT, np.zeros(len(LAYOUT), dtype=np.int32), colour_by="size")
    assert key_of(fig) == ("", ["lone (0): 40 (100%)"]) and len(fig.axes) == 1


def test_size_view_into_given_axes():
    fig = Figure()
    ax = fig.subplots()
    labels = varkel.group(LAYOUT, 2).labels
    assert varkel.plot(LAYOUT, labels, ax, colour_by="size") is ax
    assert len(fig.axes) == 2 and ax.get_legend() is not None
    assert key_of(ax)[1][1] == "group 2: 25 points"


def test_labels_far_apart_are_numbered_as_given():
    pts = [[0, 0], [1, 1], [5, 5], [6, 6], [20, 20]]
    labels = np.array([2**31 - 1, 2**31 - 1, 7, 7, 0])
    fig = varkel.plot(pts, labels)
    assert key_of(fig)[1] == ["lone (0): 1 (20%)", "group 7: 2 points", f"group {2**31 - 1}: 2 points"]
    assert sorted(t.get_text() for t in fig.axes[0].texts) == [str(2**31 - 1), "7"]


def test_the_command_line_passes_what_it_grouped(tmp_path, monkeypatch):
    from varkel import _cli

    class Picture:
        def savefig(self, file, format=None):
            file.write(b"picture")

    calls = []
    monkeypatch.setattr(_plot, "plot", lambda *args, **kwargs: calls.append((args, kwargs)) or Picture())
    path = tmp_path / "p.csv"
    path.write_text("x,y\n0,0\n0,1\n1,0\n9,9\n")
    assert _cli.main([str(path), "--plot", str(tmp_path / "g.png")]) == 0
    assert _cli.main([str(path), "--eps", "1.5", "--min-samples", "2", "--plot", str(tmp_path / "g.png")]) == 0
    (args, kwargs), (dargs, dkwargs) = calls
    assert args[1].tolist() == [1, 1, 1, 0] and kwargs["eps"] == 2 and kwargs["what"] == str(path)
    assert dargs[1].tolist() == [0, 0, 0, -1]
    assert dkwargs["density"] and dkwargs["min_samples"] == 2 and dkwargs["metric"] == "euclidean" and dkwargs["eps"] == 1.5


def test_docstring_example():
    import doctest

    result = doctest.testmod(_plot, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0 and result.failed == 0


def _cloud_3d():
    """Three tight blobs in a cube and a sprinkle of lone points, with labels 1..3 and 0."""
    rng = np.random.default_rng(4)
    centres = np.array([[10, 10, 40], [40, 30, 10], [25, 45, 45]])
    blobs = [c + rng.integers(0, 4, size=(40, 3)) for c in centres]
    lone = np.array([[0, 0, 0], [55, 0, 30], [0, 55, 55], [55, 55, 0]])
    points = np.concatenate(blobs + [lone]).astype(np.int32)
    labels = np.concatenate([np.full(40, g) for g in (1, 2, 3)] + [np.zeros(4, dtype=np.int64)])
    return points, labels


def test_3d_points_draw_three_projections_in_group_colours(tmp_path):
    points, labels = _cloud_3d()
    out = tmp_path / "cloud.png"
    assert varkel.plot(points, labels, out, eps=2, what="cloud") is None
    image = imread(out)
    height, width = image.shape[:2]
    assert 200 < height < 1200 and 2.2 < width / height < 5
    # Every group shows in every panel: a third of the picture each, its colour in each.
    thirds = np.array_split(image[:, : int(width * 0.8)], 3, axis=1)
    for colour in _plot.group_colours([1, 2, 3]):
        assert all(colour_share(part, colour) > 0.0005 for part in thirds)
    fig = varkel.plot(points, labels, what="cloud")
    titles = [a.get_title() for a in fig.axes]
    assert titles == ["x-y", "x-z", "y-z"]
    assert [(a.get_xlabel(), a.get_ylabel()) for a in fig.axes] == [("x", "y"), ("x", "z"), ("y", "z")]
    assert "3 groups, 4 lone" in fig._suptitle.get_text()
    key = [t.get_text() for t in fig.legends[0].get_texts()]
    assert key[0].startswith("lone (0): 4") and any(t == "group 1: 40 points" for t in key)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"window": (0, 10, 0, 10)}, ValueError),
        ({"ax": "axes"}, ValueError),
        ({"colour_by": "hue"}, ValueError),
        ({"labels": np.zeros(5, dtype=np.int64)}, ValueError),
        ({"points": np.zeros((4, 3))}, TypeError),
    ],
)
def test_3d_plot_checks_its_arguments(kwargs, error):
    points, labels = _cloud_3d()
    points = kwargs.pop("points", points)
    labels = kwargs.pop("labels", labels)
    if kwargs.get("ax") == "axes":
        kwargs["ax"] = Figure().add_subplot()
    with pytest.raises(error):
        varkel.plot(points, labels, **kwargs)
