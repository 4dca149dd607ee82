"""A picture of the groups that stays readable from ten points to ten million.

The points are rasterised at the axes' own resolution (one image, never a
marker per point). Two ways to colour it:

- by group: a pixel shows a group's own colour when any group point falls
  in it, else the lone points' grey, else the background. Zoomed out, group
  pixels grow by one pixel on each side over lone ones so that a group of
  two points still shows. For up to a few hundred groups.
- by size: a pixel shows the size of its largest group on a log colour
  scale, mixed with the lone grey in the share of its points that are lone,
  so a picture of mostly lone points looks mostly grey. For a million points
  or more, or too many groups to tell apart by colour.

The largest groups are numbered on the picture and listed in the key with
their sizes; those too small to see are outlined by their bounding boxes.
"""
from __future__ import annotations

import os
from typing import Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _varkel
from ._args import INT32_MAX
from ._core import as_points

_GOLDEN = 0.6180339887498949
BACKGROUNDS = {"black": (0.0, 0.0, 0.0), "white": (1.0, 1.0, 1.0)}
# Lone points: "show" a mid grey, "dim" one close to the background.
LONE_RGB = {"show": {"black": (0.62, 0.62, 0.62), "white": (0.62, 0.62, 0.62)}, "dim": {"black": (0.22, 0.22, 0.22), "white": (0.86, 0.86, 0.86)}}
# Boxes are drawn at least this many screen pixels wide.
OUTLINE_MIN_PIXELS = 9
# At this many points in view, or more groups than DISTINCT_GROUPS, colour by group size:
# one colour per group then only makes noise.
SIZE_VIEW_POINTS = 1_000_000
DISTINCT_GROUPS = 256
# The size scale, small to large: the upper part of a purple-to-yellow ramp whose
# darker end would not stand out from the lone grey; no colour of it is a grey.
SIZE_RAMP = np.array(
    [
        (0.693, 0.165, 0.565),
        (0.798, 0.280, 0.470),
        (0.881, 0.393, 0.383),
        (0.949, 0.518, 0.296),
        (0.988, 0.652, 0.211),
        (0.989, 0.810, 0.145),
        (0.940, 0.975, 0.131),
    ]
)


def group_colours(labels_present) -> np.ndarray:
    """RGB in [0, 1] for group labels >= 1.

    The hue steps by the golden ratio from one label to the next, so groups
    with close numbers (often close in the plane) get far-apart hues.
    """
    labels_present = np.asarray(labels_present, dtype=np.float64)
    hue = (labels_present * _GOLDEN) % 1.0
    sat = 0.85 - 0.25 * ((labels_present // 7) % 2)
    val = 0.95 - 0.2 * ((labels_present // 3) % 2)
    h6 = hue * 6.0
    sector = np.floor(h6).astype(np.int64) % 6
    f = h6 - np.floor(h6)
    p = val * (1 - sat)
    q = val * (1 - sat * f)
    t = val * (1 - sat * (1 - f))
    choices = [(val, t, p), (q, val, p), (p, val, t), (p, q, val), (t, p, val), (val, p, q)]
    rgb = np.empty(labels_present.shape + (3,))
    for k, (r, g, b) in enumerate(choices):
        pick = sector == k
        rgb[pick, 0] = r[pick]
        rgb[pick, 1] = g[pick]
        rgb[pick, 2] = b[pick]
    return rgb


def size_range(sizes) -> Tuple[int, int]:
    """The ends of the log size scale for these group sizes: the smallest and the largest."""
    sizes = np.asarray(sizes)
    low = max(int(sizes.min()), 1) if sizes.size else 2
    return low, max(int(sizes.max()), low) if sizes.size else low


def size_ticks(low: int, high: int) -> list:
    """Colour bar ticks: every size on a short scale, else both ends and the 1-2-5 steps between not too close to them."""
    if high - low <= 8:
        return list(range(low, high + 1))
    steps = [m * 10**e for e in range(len(str(high)) + 1) for m in (1, 2, 5)]
    gap = 0.1 * np.log(high / low)
    inner = [v for v in steps if low < v < high and np.log(v / low) > gap and np.log(high / v) > gap]
    return [low, *inner, high]


def size_colours(sizes, low: int, high: int) -> np.ndarray:
    """RGB in [0, 1] for group sizes on the log scale from low to high (low <= high)."""
    # One size for all groups: the scale's first colour.
    t = np.log(np.clip(np.asarray(sizes, dtype=np.float64), low, high) / low) / max(np.log(high / low), 1e-300)
    at = np.linspace(0.0, 1.0, len(SIZE_RAMP))
    return np.stack([np.interp(t, at, SIZE_RAMP[:, c]) for c in range(3)], axis=-1)


def _check_labels(labels, n):
    if isinstance(labels, np.ma.MaskedArray):
        raise TypeError("labels is a masked array: fill or compress it first, plot draws every point")
    labels = np.asarray(labels)
    if labels.dtype == object:
        raise TypeError("labels has dtype object (a pandas nullable column?): convert it to a numpy integer array")
    if labels.dtype.kind not in "iu":
        raise TypeError(f"labels must have an integer dtype, got {labels.dtype}")
    if labels.shape != (n,):
        raise ValueError(f"labels must have shape ({n},), got {labels.shape}")
    if n and int(labels.min()) < -1:
        raise ValueError("labels must be 0 (lone), -1 (noise) or a group number")
    if n and int(labels.max()) > INT32_MAX:
        raise OverflowError("labels must fit a signed 32-bit integer")
    return labels.astype(np.int64)


def _dense(lab):
    """Labels 0 (lone, from 0 and -1) and 1..K, and the label each k stood for.

    Labels as group and dbscan give them are already 1..K; others, as a user may
    bring them (say 0 and 2**31 - 1), are renumbered so per-group arrays stay
    as long as the groups are many, not as large as the largest label.
    """
    lab = np.maximum(lab, 0)
    top = int(lab.max()) if lab.size else 0
    if top <= 2 * lab.size + 16:
        return lab, np.arange(top + 1)
    numbers, dense = np.unique(lab, return_inverse=True)
    if numbers[0] != 0:
        numbers = np.concatenate(([0], numbers))
        dense = dense + 1
    return dense.reshape(lab.shape).astype(np.int64), numbers


def _window_arg(window):
    if window is None:
        return None
    try:
        x0, x1, y0, y1 = (int(v) for v in window)
    except (TypeError, ValueError):
        raise TypeError("window must be four integers (x_min, x_max, y_min, y_max)") from None
    if x0 > x1 or y0 > y1:
        raise ValueError(f"window {tuple(window)} is empty: x_min > x_max or y_min > y_max")
    return x0, x1, y0, y1


def _highest_per_pixel(cell, value, pixels):
    """Each pixel's highest value (values in 0..2**32 - 1), -1 where no point falls."""
    # Sort by pixel, then value, and keep each pixel's last: the key fits 64 bits
    # as pixels <= max_pixels^2.
    key = np.sort(cell * (2**32) + value)
    last = np.append(key[1:] // (2**32) != key[:-1] // (2**32), True) if key.size else key.astype(bool)
    top = np.full(pixels, -1, dtype=np.int64)
    top[key[last] // (2**32)] = key[last] % (2**32)
    return top


def rasterise(
    points,
    labels,
    max_pixels: Union[int, Tuple[int, int]] = 800,
    *,
    lone: str = "dim",
    background: str = "black",
    window=None,
    grow: Optional[bool] = None,
    colour_by: str = "group",
):
    """The image the plot shows, computed without matplotlib.

    One pixel per unit while the span fits max_pixels (an int, or (width,
    height)), else square bins of a common integer side. Labels 0 and -1 are
    lone points, drawn in grey unless lone="hide".

    colour_by="group": a pixel shows the highest group label that falls in it
    in that group's colour, else lone grey; grow (default: when binned)
    spreads group pixels by one pixel over lone and background ones.
    colour_by="size": a pixel shows its largest group's size (the whole
    group's, on the scale size_range gives for all groups) mixed with the
    lone grey by the share of its points that are lone; nothing grows.
    Row 0 is the lowest y.

    Returns
    -------
    rgb : float array (h, w, 3)
    top : int64 array (h, w), the label each pixel shows (-2 background, 0 lone)
    origin : (x0, y0), side : int
        Pixel (r, c) covers x0 + c*side .. x0 + (c+1)*side - 1, likewise in y.
    """
    if lone not in LONE_RGB and lone != "hide":
        raise ValueError(f'lone must be "dim", "hide" or "show", got {lone!r}')
    if background not in BACKGROUNDS:
        raise ValueError(f'background must be "black" or "white", got {background!r}')
    if colour_by not in ("group", "size"):
        raise ValueError(f'colour_by must be "group" or "size", got {colour_by!r}')
    pts = as_points(points)
    lab, numbers = _dense(_check_labels(labels, pts.shape[0]))
    sizes = np.bincount(lab, minlength=numbers.size)
    win = _window_arg(window)
    x = pts[:, 0].astype(np.int64)
    y = pts[:, 1].astype(np.int64)
    if win is not None:
        inside = (x >= win[0]) & (x <= win[1]) & (y >= win[2]) & (y <= win[3])
        x, y, lab = x[inside], y[inside], lab[inside]
        x0, y0, x_end, y_end = win[0], win[2], win[1], win[3]
    elif x.size:
        x0, y0, x_end, y_end = int(x.min()), int(y.min()), int(x.max()), int(y.max())
    else:
        x0 = y0 = x_end = y_end = 0
    if lone == "hide":
        keep = lab > 0
        x, y, lab = x[keep], y[keep], lab[keep]
    wide, high = (max_pixels, max_pixels) if np.isscalar(max_pixels) else max_pixels
    side = max(-(-(x_end - x0 + 1) // int(wide)), -(-(y_end - y0 + 1) // int(high)), 1)
    w = (x_end - x0) // side + 1
    h = (y_end - y0) // side + 1
    cell = ((y - y0) // side) * w + (x - x0) // side
    rgb = np.empty((h * w, 3))
    rgb[:] = BACKGROUNDS[background]
    lone_rgb = np.asarray(LONE_RGB["show" if lone == "hide" else lone][background])
    if colour_by == "group":
        top = _highest_per_pixel(cell, lab + 1, w * h) - 1
        top[top < 0] = -2
        top = top.reshape(h, w)
        if grow is None:
            grow = side > 1
        if grow:
            spread = np.pad(top, 1, constant_values=-2)
            best = top.copy()
            for dr in (0, 1, 2):
                for dc in (0, 1, 2):
                    best = np.maximum(best, spread[dr : dr + h, dc : dc + w])
            top = np.where(top > 0, top, np.where(best > 0, best, top))
        top = top.ravel()
        rgb[top == 0] = lone_rgb
        grouped = top > 0
        rgb[grouped] = group_colours(numbers[top[grouped]])
    else:
        # Groups ranked by size, ties by label, lone points lowest: each pixel keeps its largest group.
        k = sizes.size - 1
        by_rank = np.concatenate(([0], np.lexsort((np.arange(1, k + 1), sizes[1:])) + 1))
        rank = np.empty(k + 1, dtype=np.int64)
        rank[by_rank] = np.arange(k + 1)
        best = _highest_per_pixel(cell, rank[lab], w * h)
        top = np.where(best >= 0, by_rank[np.maximum(best, 0)], -2)
        rgb[top == 0] = lone_rgb
        grouped = top > 0
        in_groups = np.bincount(cell[lab > 0], minlength=w * h)[grouped]
        share = (in_groups / np.bincount(cell, minlength=w * h)[grouped])[:, None]
        low, high = size_range(sizes[1:][sizes[1:] > 0])
        rgb[grouped] = share * size_colours(sizes[top[grouped]], low, high) + (1 - share) * lone_rgb
    top[grouped] = numbers[top[grouped]]
    return rgb.reshape(h, w, 3), top.reshape(h, w), (x0, y0), side


def _marked(pts, lab, inside, sizes, count):
    """The count largest groups with points in view (ties by number): (label, x_min, y_min, x_max, y_max) of their points in view."""
    g = sizes.size - 1
    shown = lab if inside is None else np.where(inside, lab, 0)
    order, start = _varkel.label_order(np.ascontiguousarray(shown, dtype=np.int32), g)
    present = np.flatnonzero(np.diff(start)[1 : g + 1]) + 1
    chosen = present[np.lexsort((present, -sizes[present]))][:count]
    marked = []
    for k in chosen:
        part = pts[order[start[k] : start[k + 1]]]
        marked.append((int(k), *(int(v) for v in part.min(axis=0)), *(int(v) for v in part.max(axis=0))))
    return marked


def _mark(ax, marked, texts, colours, least, background):
    """Outlines the marked groups too small to see and writes their numbers beside them."""
    from matplotlib.patches import Rectangle
    from matplotlib.patheffects import withStroke

    view = ax.get_window_extent()
    to_screen = ax.transData
    text_px = 8 * ax.figure.dpi / 72
    rects = []
    for _, bx0, by0, bx1, by1 in marked:
        cx, cy = (bx0 + bx1) / 2, (by0 + by1) / 2
        bw, bh = max(bx1 - bx0 + 1, least), max(by1 - by0 + 1, least)
        corners = to_screen.transform([(cx - bw / 2, cy - bh / 2), (cx + bw / 2, cy + bh / 2)])
        rects.append((corners[:, 0].min(), corners[:, 0].max(), corners[:, 1].min(), corners[:, 1].max()))
        if bx1 - bx0 + 1 < least or by1 - by0 + 1 < least:
            ax.add_patch(Rectangle((cx - bw / 2, cy - bh / 2), bw, bh, fill=False, edgecolor=colours[len(rects) - 1], linewidth=1.2))
    # A number goes beside a corner of its box: the upper right on screen unless that
    # leaves the axes or covers another marked group or number; then the next free corner.
    taken = list(rects)
    for (sx0, sx1, sy0, sy1), text in zip(rects, texts):
        tw, th = len(text) * text_px * 0.62 + 3, text_px * 1.2
        spots = []
        for rightwards, upwards in ((True, True), (True, False), (False, True), (False, False)):
            sx, sy = (sx1 if rightwards else sx0), (sy1 if upwards else sy0)
            tx = (sx, sx + tw) if rightwards else (sx - tw, sx)
            ty = (sy, sy + th) if upwards else (sy - th, sy)
            if tx[0] < view.x0 - 2 or tx[1] > view.x1 + 2 or ty[0] < view.y0 - 2 or ty[1] > view.y1 + 2:
                continue
            covers = any(tx[0] < r[1] and r[0] < tx[1] and ty[0] < r[3] and r[2] < ty[1] for r in taken)
            spots.append((covers, len(spots), sx, sy, rightwards, upwards, (*tx, *ty)))
        if spots:
            _, _, sx, sy, rightwards, upwards, rect = min(spots)
            taken.append(rect)
        else:
            sx, sy, rightwards, upwards = sx1, sy1, True, True
        ax.annotate(
            text,
            to_screen.inverted().transform((sx, sy)),
            xytext=(1 if rightwards else -1, 1 if upwards else -1),
            textcoords="offset points",
            ha="left" if rightwards else "right",
            va="bottom" if upwards else "top",
            fontsize=8,
            color="white" if background == "black" else "black",
            path_effects=[withStroke(linewidth=2.2, foreground=BACKGROUNDS[background])],
        )


def _percent(part, whole):
    p = 100.0 * part / whole
    if 0 < p < 0.1:
        return "<0.1%"
    if 99.9 < p < 100:
        return ">99.9%"
    return f"{p:.1f}%" if p != int(p) else f"{int(p)}%"


def _title(n, groups, lone_count, *, what, density, eps, min_samples, metric, window):
    first = f"{what}: {n:,} points" if what else f"{n:,} points"
    settings = [f"eps={eps:g}" if isinstance(eps, float) else f"eps={eps}"] if eps is not None else []
    if density:
        settings += [f"min_samples={min_samples}"] if min_samples is not None else []
        settings += [f"metric={metric}"] if metric is not None else []
        first += " grouped by density" + (" with " + ", ".join(settings) if settings else "")
        second = f"{groups:,} cluster{'s' * (groups != 1)}, {lone_count:,} noise"
    else:
        first += " grouped" + (" with " + settings[0] if settings else "")
        second = f"{groups:,} group{'s' * (groups != 1)}, {lone_count:,} lone"
    if n:
        second += f" ({_percent(lone_count, n)})"
    if window is not None:
        second += f"; shown: x {window[0]}..{window[1]}, y {window[2]}..{window[3]}"
    return first + "\n" + second


def plot(
    points: npt.ArrayLike,
    labels: npt.ArrayLike,
    path_or_ax=None,
    *,
    ax=None,
    lone: Optional[str] = None,
    background: str = "black",
    window: Optional[Sequence[int]] = None,
    outline: int = 12,
    title: Optional[str] = None,
    size: float = 6.0,
    dpi: int = 120,
    y_down: bool = False,
    eps: Optional[float] = None,
    min_samples: Optional[int] = None,
    metric: Optional[str] = None,
    density: Optional[bool] = None,
    what: Optional[str] = None,
    colour_by: str = "auto",
    legend: bool = True,
):
    """Draws the points coloured by group, with a key and a title.

    Parameters
    ----------
    points : array_like (n, 2) or (n, 3) of integers
    labels : array_like (n,) of integers
        As :func:`group` gives them (0 lone, groups 1..G) or, with
        `density`, as :func:`dbscan` gives them (-1 noise, clusters 0, 1, ...).
        The key and the numbers on the picture use these numbers.
    path_or_ax : str, os.PathLike or matplotlib Axes, optional
        A file to write (format by suffix), or axes to draw into.
    ax : matplotlib Axes, optional
        Axes to draw into (the same as passing them as path_or_ax).
    lone : {"dim", "hide", "show"}, optional
        Lone (or noise) points in a grey close to the background, not at
        all, or in mid grey. Default: "dim" when colouring by group, "show"
        when colouring by size.
    background : {"black", "white"}, default "black"
    window : (x_min, x_max, y_min, y_max), optional
        Draw only this part of the plane (inclusive), at full resolution.
    outline : int, default 12
        How many of the largest groups in view to mark: numbered on the
        picture and listed in the key with their sizes; those whose box is
        smaller than a few screen pixels are outlined too. 0 marks none.
    title : str, optional
        Default: what was grouped and how (`what`, `eps`, `min_samples`,
        `metric`), then the counts of groups and lone points.
    size, dpi : float, int
        The picture's larger side in inches (the key widens the new figure),
        and its resolution.
    y_down : bool, default False
        y grows downwards, as the rows of an image.
    eps : float, optional
        The eps the labels were grouped with, for the title.
    min_samples : int, optional
        Density grouping's min_samples, for the title; implies `density`.
    metric : str, optional
        Density grouping's metric, for the title; implies `density`.
    density : bool, optional
        The labels are density grouping's: -1 noise, clusters 0, 1, ...
        Default: True when `min_samples` or `metric` is given or a label is
        -1, else False (0 lone, groups 1, 2, ...). Pass True for density
        labels without noise.
    what : str, optional
        What was grouped (a file name, say), for the title.
    colour_by : {"auto", "group", "size"}, default "auto"
        "group": each group its own colour. "size": each pixel the size of
        its largest group on a log colour scale (with a colour bar), mixed
        with the lone grey by the share of its points that are lone.
        "auto": "size" from 1,000,000 points in view or more than 256
        groups in view, else "group".
    legend : bool, default True
        Draw the key (and the colour bar when colouring by size).

    Returns
    -------
    matplotlib Figure when neither a file nor axes are given, the Axes when
    drawn into axes, None when written to a file.

    Notes
    -----
    Points of shape ``(n, 3)`` are drawn as three projections side by side
    (x-y, x-z, y-z) in a new figure, each group in the same colour in all
    three, with one key; `window` and axes to draw into are for 2-D points
    only.

    Raises
    ------
    ImportError
        matplotlib is not installed.
    TypeError, ValueError
        Bad points, labels (a masked array is refused) or options.

    Examples
    --------
    >>> import numpy as np, varkel
    >>> pts = np.array([[0, 0], [1, 1], [5, 5], [9, 0]], dtype=np.int32)
    >>> fig = varkel.plot(pts, varkel.group(pts, 2).labels, eps=2)
    >>> fig.axes[0].get_title()
    '4 points grouped with eps=2\\n1 group, 2 lone (50%)'
    """
    if _columns(points) == 3:
        return _plot_3d(
            points, labels, path_or_ax, ax=ax, lone=lone, background=background, window=window, outline=outline,
            title=title, size=size, dpi=dpi, y_down=y_down, eps=eps, min_samples=min_samples, metric=metric,
            density=density, what=what, colour_by=colour_by, legend=legend,
        )
    # Checked before matplotlib is touched: a bad argument fails fast and the same way without it.
    pts = as_points(points)
    given = _check_labels(labels, pts.shape[0])
    win = _window_arg(window)
    if lone not in (None, "dim", "hide", "show"):
        raise ValueError(f'lone must be "dim", "hide" or "show", got {lone!r}')
    if background not in BACKGROUNDS:
        raise ValueError(f'background must be "black" or "white", got {background!r}')
    if colour_by not in ("auto", "group", "size"):
        raise ValueError(f'colour_by must be "auto", "group" or "size", got {colour_by!r}')
    if isinstance(outline, bool) or not isinstance(outline, (int, np.integer)) or outline < 0:
        raise ValueError(f"outline must be a count of groups, 0 or more, got {outline!r}")
    if density is None:
        density = min_samples is not None or metric is not None or bool(given.size and given.min() == -1)
    if density and given.size and int(given.max()) >= INT32_MAX:
        raise OverflowError("density labels must be below 2**31 - 1")
    try:
        from matplotlib.axes import Axes
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.cm import ScalarMappable
        from matplotlib.colors import ListedColormap, LogNorm
        from matplotlib.figure import Figure
        from matplotlib.patches import Patch
        from matplotlib.ticker import FixedLocator, FuncFormatter, NullLocator
    except ImportError as error:
        raise ImportError(
            "varkel.plot needs matplotlib: install it (Debian: apt-get install python3-matplotlib; "
            "pip: pip install matplotlib)"
        ) from error
    path = None
    if isinstance(path_or_ax, Axes):
        if ax is not None and ax is not path_or_ax:
            raise ValueError("two different axes given: path_or_ax and ax")
        ax = path_or_ax
    elif path_or_ax is not None:
        path = os.fspath(path_or_ax)

    # From here on 0 is lone or noise and 1..K the groups; numbers[k] is what the user calls k.
    lab, numbers = _dense(given + 1 if density else given)
    if density:
        numbers = numbers - 1
    sizes = np.bincount(lab, minlength=numbers.size)
    n = lab.size
    groups = int(np.count_nonzero(sizes[1:]))
    if win is not None:
        x0, x1, y0, y1 = win
        inside = (pts[:, 0] >= x0) & (pts[:, 0] <= x1) & (pts[:, 1] >= y0) & (pts[:, 1] <= y1)
        n_view = int(np.count_nonzero(inside))
        lone_view = int(np.count_nonzero(inside & (lab == 0)))
        groups_view = int(np.unique(lab[inside & (lab > 0)]).size)
    else:
        inside = None
        if n:
            x0, y0 = (int(v) for v in pts.min(axis=0))
            x1, y1 = (int(v) for v in pts.max(axis=0))
        else:
            x0 = y0 = x1 = y1 = 0
        n_view, lone_view, groups_view = n, int(sizes[0]), groups
    if colour_by == "auto":
        colour_by = "size" if n_view >= SIZE_VIEW_POINTS or groups_view > DISTINCT_GROUPS else "group"
    if lone is None:
        lone = "show" if colour_by == "size" else "dim"
    marks = int(outline) if groups_view else 0
    show_key = legend and n_view > 0
    present = sizes[1:][sizes[1:] > 0]
    one_size = int(present[0]) if present.size and present.min() == present.max() else None
    # Groups all of one size have one colour: the key says the size, a scale would only mislead.
    with_bar = show_key and colour_by == "size" and groups_view > 0 and one_size is None
    word = "cluster" if density else "group"
    lone_name = "noise (-1)" if density else "lone (0)"
    in_view = " in view" if win is not None else ""
    listed = min(marks, groups_view)
    if not listed:
        heading = ""
    elif listed == groups_view:
        heading = f"all {groups_view:,} {word}s{in_view}" if groups_view > 1 else f"the only {word}{in_view}"
    elif one_size is not None:
        heading = f"{listed} of {groups_view:,} {word}s{in_view}, all of {one_size:,} points"
    else:
        heading = f"{'the largest' if listed == 1 else f'the {listed} largest'} of {groups_view:,} {word}s{in_view}"

    span_w, span_h = x1 - x0 + 1, y1 - y0 + 1
    fig = None
    cax = None
    if ax is None:
        # No pyplot: no global state, safe in threads and without a display. Fixed margins
        # in inches around axes of the points' aspect (within limits), so the image fills them;
        # the colour bar and the key get a column each on the right.
        left_in, bottom_in, top_in = 0.85, 0.55, 0.75
        bar_in = 0.8 if with_bar else 0.0
        entries = listed + 1 if show_key else 0
        key_in = 0.0
        if show_key:
            longest = max(
                len(f"{word} {int(numbers.max()):,}: {int(sizes[1:].max(initial=0)):,} points"),
                len(f"{lone_name}: {n:,}{in_view} (100.0%)") + 12 * (lone == "hide"),
                0.9 * len(heading),
                20,
            )
            key_in = 0.45 + 0.056 * longest
        right_in = 0.25 + bar_in + key_in
        aspect = min(max(span_h / span_w, 0.3), 1 / 0.3)
        inner = size - (left_in + 0.25)
        ax_w, ax_h = (inner, inner * aspect) if aspect <= 1 else (inner / aspect, inner)
        key_h = 0.3 + 0.18 * entries
        fig_w = ax_w + left_in + right_in
        fig_h = max(ax_h, key_h) + bottom_in + top_in
        fig = Figure(figsize=(fig_w, fig_h), dpi=dpi, facecolor="white")
        FigureCanvasAgg(fig)
        ax_bottom = bottom_in + max(ax_h, key_h) - ax_h
        ax = fig.add_axes((left_in / fig_w, ax_bottom / fig_h, ax_w / fig_w, ax_h / fig_h))
        ax.set_xlabel("x")
        ax.set_ylabel("y")
        if with_bar:
            cax = fig.add_axes(((left_in + ax_w + 0.15) / fig_w, ax_bottom / fig_h, 0.15 / fig_w, ax_h / fig_h))
        key_anchor = ((left_in + ax_w + 0.25 + bar_in) / fig_w, (ax_bottom + ax_h) / fig_h)
    # One image pixel per screen pixel at most: nothing is dropped by resampling.
    ax.set_xlim(x0 - 0.5, x1 + 0.5)
    ax.set_ylim(y0 - 0.5, y1 + 0.5)
    ax.set_aspect("equal")
    ax.apply_aspect()
    box = ax.get_window_extent()
    image, top, (ix, iy), side = rasterise(
        pts,
        lab,
        (max(int(box.width), 16), max(int(box.height), 16)),
        lone=lone,
        background=background,
        window=win,
        colour_by=colour_by,
    )
    h, w = image.shape[:2]
    left, bottom = ix - 0.5, iy - 0.5
    right, upper = left + w * side, bottom + h * side
    ax.set_facecolor(BACKGROUNDS[background])
    ax.imshow(image, origin="lower", interpolation="nearest", extent=(left, right, bottom, upper), aspect="equal")
    margin = side
    ax.set_xlim(left - margin, right + margin)
    ax.set_ylim((upper + margin, bottom - margin) if y_down else (bottom - margin, upper + margin))

    low, high = size_range(present)

    def colour_of(k):
        return size_colours([sizes[k]], low, high)[0] if colour_by == "size" else group_colours([k])[0]

    handles = []
    if marks:
        ax.apply_aspect()
        box = ax.get_window_extent()
        # Boxes narrower than OUTLINE_MIN_PIXELS on screen are widened to it and outlined.
        least = OUTLINE_MIN_PIXELS * max(span_w / max(box.width, 1), span_h / max(box.height, 1), 1e-9)
        marked = _marked(pts, lab, inside, sizes, marks)
        colours = [colour_of(k) for k, *_ in marked]
        _mark(ax, marked, [f"{numbers[k]}" for k, *_ in marked], colours, least, background)
        for (k, *_), colour in zip(marked, colours):
            handles.append(Patch(facecolor=colour, edgecolor="none", label=f"{word} {numbers[k]}: {sizes[k]:,} points"))

    if title is None:
        title = _title(n, groups, int(sizes[0]), what=what, density=density, eps=eps, min_samples=min_samples, metric=metric, window=win)
    ax.set_title(title, fontsize=10)
    if show_key:
        lone_rgb = LONE_RGB["show" if lone == "hide" else lone][background]
        lone_label = f"{lone_name}: {lone_view:,}{in_view} ({_percent(lone_view, n_view)})" + (", not drawn" if lone == "hide" else "")
        handles.insert(0, Patch(facecolor=lone_rgb, edgecolor="0.5", label=lone_label))
        style = dict(handles=handles, title=heading or None, fontsize=8, title_fontsize=8, alignment="left", handlelength=1.2)
        if fig is not None:
            fig.legend(loc="upper left", bbox_to_anchor=key_anchor, frameon=False, borderaxespad=0.0, **style)
        else:
            ax.legend(loc="upper right", framealpha=0.85, **style)
        if with_bar:
            ramp = ListedColormap(size_colours(np.geomspace(low, high, 256), low, high))
            scale = ScalarMappable(norm=LogNorm(vmin=low, vmax=high), cmap=ramp)
            if cax is not None:
                bar = ax.figure.colorbar(scale, cax=cax)
            else:
                bar = ax.figure.colorbar(scale, ax=ax, fraction=0.046, pad=0.02)
            bar.set_label(f"{word} size, points (log scale)", fontsize=8)
            bar.ax.yaxis.set_major_locator(FixedLocator(size_ticks(low, high)))
            bar.ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:,.0f}"))
            bar.ax.yaxis.set_minor_locator(NullLocator())
            bar.ax.tick_params(labelsize=8)
    if fig is None:
        return ax
    if path is None:
        return fig
    fig.savefig(path)
    return None


PROJECTIONS = ((0, 1), (0, 2), (1, 2))


def _columns(points) -> Optional[int]:
    shape = np.shape(points) if not isinstance(points, np.ndarray) else points.shape
    return shape[1] if len(shape) == 2 else None


def _plot_3d(points, labels, path_or_ax, *, ax, lone, background, window, outline, title, size, dpi, y_down,
             eps, min_samples, metric, density, what, colour_by, legend):
    """Three projections of (n, 3) points side by side in a new figure, with one key."""
    array = np.asarray(points)
    # Each projection checked and converted as 2-D points are.
    planes = [as_points(array[:, list(pair)]) for pair in PROJECTIONS]
    n = planes[0].shape[0]
    given = _check_labels(labels, n)
    if window is not None:
        raise ValueError("window is for 2-D points; (n, 3) points are drawn whole")
    if ax is not None or (path_or_ax is not None and not isinstance(path_or_ax, (str, bytes, os.PathLike))):
        raise ValueError("(n, 3) points are drawn as three projections into a new figure: pass a file name or nothing, not axes")
    if colour_by not in ("auto", "group", "size"):
        raise ValueError(f'colour_by must be "auto", "group" or "size", got {colour_by!r}')
    if isinstance(outline, bool) or not isinstance(outline, (int, np.integer)) or outline < 0:
        raise ValueError(f"outline must be a count of groups, 0 or more, got {outline!r}")
    if density is None:
        density = min_samples is not None or metric is not None or bool(given.size and given.min() == -1)
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
        from matplotlib.patches import Patch
    except ImportError as error:
        raise ImportError(
            "varkel.plot needs matplotlib: install it (Debian: apt-get install python3-matplotlib; "
            "pip: pip install matplotlib)"
        ) from error
    lab, numbers = _dense(given + 1 if density else given)
    if density:
        numbers = numbers - 1
    sizes = np.bincount(lab, minlength=numbers.size)
    groups = int(np.count_nonzero(sizes[1:]))
    if colour_by == "auto":
        colour_by = "size" if n >= SIZE_VIEW_POINTS or groups > DISTINCT_GROUPS else "group"
    if lone is None:
        lone = "show" if colour_by == "size" else "dim"
    word = "cluster" if density else "group"

    panel, gap, left_in, bottom_in, top_in = size / 2, 0.7, 0.6, 0.55, 0.95
    key_in = 2.6 if legend and n else 0.0
    fig_w = left_in + 3 * panel + 2 * gap + 0.2 + key_in
    fig_h = bottom_in + panel + top_in
    fig = Figure(figsize=(fig_w, fig_h), dpi=dpi, facecolor="white")
    FigureCanvasAgg(fig)
    for p, (plane, (i, j)) in enumerate(zip(planes, PROJECTIONS)):
        axes = fig.add_axes(((left_in + p * (panel + gap)) / fig_w, bottom_in / fig_h, panel / fig_w, panel / fig_h))
        plot(plane, given, axes, lone=lone, background=background, outline=outline, title=f"{'xyz'[i]}-{'xyz'[j]}",
             y_down=y_down, density=density, colour_by=colour_by, legend=False)
        axes.set_title(axes.get_title(), fontsize=10, pad=12)  # room for the numbers at the top edge
        axes.set_xlabel("xyz"[i])
        axes.set_ylabel("xyz"[j])
    if title is None:
        title = _title(n, groups, int(sizes[0]), what=what, density=density, eps=eps, min_samples=min_samples,
                       metric=metric, window=None)
    fig.suptitle(title, fontsize=10)
    if legend and n:
        present = np.flatnonzero(sizes[1:]) + 1
        chosen = present[np.lexsort((present, -sizes[present]))][:outline]
        low, high = size_range(sizes[present])
        handles = [Patch(facecolor=LONE_RGB["show" if lone == "hide" else lone][background], edgecolor="0.5",
                         label=f"{'noise (-1)' if density else 'lone (0)'}: {int(sizes[0]):,} ({_percent(int(sizes[0]), n)})")]
        for k in chosen:
            colour = size_colours([sizes[k]], low, high)[0] if colour_by == "size" else group_colours([k])[0]
            handles.append(Patch(facecolor=colour, edgecolor="none", label=f"{word} {numbers[k]}: {sizes[k]:,} points"))
        heading = f"the {chosen.size} largest of {groups:,} {word}s" if chosen.size < groups else (f"all {groups:,} {word}s" if groups else "")
        fig.legend(handles=handles, loc="upper left", bbox_to_anchor=((fig_w - key_in + 0.1) / fig_w, (bottom_in + panel) / fig_h),
                   frameon=False, borderaxespad=0.0, fontsize=8, title=heading or None, title_fontsize=8, alignment="left",
                   handlelength=1.2)
    if path_or_ax is None:
        return fig
    fig.savefig(os.fspath(path_or_ax))
    return None
