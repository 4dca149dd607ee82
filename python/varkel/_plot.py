"""A picture of the groups that stays readable from ten points to ten million.

The points are rasterised at the axes' own resolution (one image, never a
marker per point): a pixel shows a group's colour when any group point falls
in it, else the lone points' grey, else the background. Zoomed out, group
pixels grow by one pixel on each side over lone ones so that a group of two
points still shows, and the largest groups too small to see are outlined by
their bounding boxes.
"""
from __future__ import annotations

import os
from typing import Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _varkel
from ._core import as_points

_GOLDEN = 0.6180339887498949
BACKGROUNDS = {"black": (0.0, 0.0, 0.0), "white": (1.0, 1.0, 1.0)}
# Lone points: "show" a mid grey, "dim" one close to the background.
LONE_RGB = {"show": {"black": (0.62, 0.62, 0.62), "white": (0.62, 0.62, 0.62)}, "dim": {"black": (0.22, 0.22, 0.22), "white": (0.86, 0.86, 0.86)}}
# Boxes are drawn at least this many screen pixels wide.
OUTLINE_MIN_PIXELS = 9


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
    if n and int(labels.max()) > 2**31 - 1:
        raise OverflowError("labels must fit a signed 32-bit integer")
    return labels.astype(np.int64)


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


def rasterise(
    points,
    labels,
    max_pixels: Union[int, Tuple[int, int]] = 800,
    *,
    lone: str = "dim",
    background: str = "black",
    window=None,
    grow: Optional[bool] = None,
):
    """The image the plot shows, computed without matplotlib.

    One pixel per unit while the span fits max_pixels (an int, or (width,
    height)), else square bins of a common integer side. A pixel shows the
    highest group label that falls in it, else lone points (labels 0 and -1)
    in grey unless lone="hide". grow (default: when binned) spreads group
    pixels by one pixel over lone and background ones. Row 0 is the lowest y.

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
    pts = as_points(points)
    lab = _check_labels(labels, pts.shape[0])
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
    # The highest label of each pixel: sort by pixel, then label, and keep each pixel's last.
    # Labels shifted by 1 (noise -1 becomes 0): the key fits 64 bits, w * h <= max_pixels^2.
    key = np.sort(cell * (2**32) + (lab + 1))
    last = np.append(key[1:] // (2**32) != key[:-1] // (2**32), True) if key.size else key.astype(bool)
    top = np.full(w * h, -2, dtype=np.int64)
    top[key[last] // (2**32)] = np.maximum(key[last] % (2**32) - 1, 0)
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
    rgb = np.empty((h, w, 3))
    rgb[:] = BACKGROUNDS[background]
    if lone != "hide":
        rgb[top == 0] = LONE_RGB[lone][background]
    grouped = top > 0
    rgb[grouped] = group_colours(top[grouped])
    return rgb, top, (x0, y0), side


def _boxes(pts, lab, g, count):
    """The bounding boxes of the count largest groups (ties by number): (labels, x_min, y_min, x_max, y_max)."""
    order, start = _varkel.label_order(np.ascontiguousarray(lab, dtype=np.int32), g)
    sizes = np.diff(start)[1 : g + 1]
    chosen = np.lexsort((np.arange(1, g + 1), -sizes))[:count] + 1
    chosen = chosen[sizes[chosen - 1] > 0]
    boxes = []
    for k in chosen:
        idx = order[start[k] : start[k + 1]]
        px, py = pts[idx, 0], pts[idx, 1]
        boxes.append((int(k), int(px.min()), int(py.min()), int(px.max()), int(py.max())))
    return boxes


def plot(
    points: npt.ArrayLike,
    labels: npt.ArrayLike,
    path_or_ax=None,
    *,
    ax=None,
    lone: str = "dim",
    background: str = "black",
    window: Optional[Sequence[int]] = None,
    outline: int = 12,
    title: Optional[str] = None,
    size: float = 6.0,
    dpi: int = 120,
    y_down: bool = False,
):
    """Draws the points coloured by group.

    Parameters
    ----------
    points : array_like (n, 2) of integers
    labels : array_like (n,) of integers
        0 for a lone point (-1, density grouping's noise, drawn the same), 1..G a group.
    path_or_ax : str, os.PathLike or matplotlib Axes, optional
        A file to write (format by suffix), or axes to draw into.
    ax : matplotlib Axes, optional
        Axes to draw into (the same as passing them as path_or_ax).
    lone : {"dim", "hide", "show"}, default "dim"
        Lone points in a grey close to the background, not at all, or in mid grey.
    background : {"black", "white"}, default "black"
    window : (x_min, x_max, y_min, y_max), optional
        Draw only this part of the plane (inclusive), at full resolution.
    outline : int, default 12
        Outline the bounding boxes of this many of the largest groups when
        a group's box is smaller than a few screen pixels.
    title : str, optional
        Default: the counts of points, groups and lone points.
    size, dpi : float, int
        The new figure's larger side in inches, and its resolution.
    y_down : bool, default False
        y grows downwards, as the rows of an image.

    Returns
    -------
    matplotlib Figure when neither a file nor axes are given, the Axes when
    drawn into axes, None when written to a file.

    Raises
    ------
    ImportError
        matplotlib is not installed.
    TypeError, ValueError
        Bad points, labels (a masked array is refused) or options.
    """
    # Checked before matplotlib is touched: a bad argument fails fast and the same way without it.
    pts = as_points(points)
    lab = _check_labels(labels, pts.shape[0])
    win = _window_arg(window)
    if lone not in ("dim", "hide", "show"):
        raise ValueError(f'lone must be "dim", "hide" or "show", got {lone!r}')
    if background not in BACKGROUNDS:
        raise ValueError(f'background must be "black" or "white", got {background!r}')
    try:
        from matplotlib.axes import Axes
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
        from matplotlib.patches import Rectangle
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

    if win is not None:
        x0, x1, y0, y1 = win
    elif pts.shape[0]:
        x0, y0 = (int(v) for v in pts.min(axis=0))
        x1, y1 = (int(v) for v in pts.max(axis=0))
    else:
        x0 = y0 = x1 = y1 = 0
    span_w, span_h = x1 - x0 + 1, y1 - y0 + 1
    fig = None
    if ax is None:
        # No pyplot: no global state, safe in threads and without a display. Fixed margins
        # in inches around axes of the points' aspect (within limits), so the image fills them.
        left_in, right_in, bottom_in, top_in = 1.05, 0.25, 0.6, 0.45
        aspect = min(max(span_h / span_w, 0.3), 1 / 0.3)
        inner = size - max(left_in + right_in, bottom_in + top_in)
        ax_w, ax_h = (inner, inner * aspect) if aspect <= 1 else (inner / aspect, inner)
        fig_w, fig_h = ax_w + left_in + right_in, ax_h + bottom_in + top_in
        fig = Figure(figsize=(fig_w, fig_h), dpi=dpi, facecolor="white")
        FigureCanvasAgg(fig)
        ax = fig.add_axes((left_in / fig_w, bottom_in / fig_h, ax_w / fig_w, ax_h / fig_h))
        ax.set_xlabel("x")
        ax.set_ylabel("y")
    # One image pixel per screen pixel at most: nothing is dropped by resampling.
    ax.set_xlim(x0 - 0.5, x1 + 0.5)
    ax.set_ylim(y0 - 0.5, y1 + 0.5)
    ax.set_aspect("equal")
    ax.apply_aspect()
    box = ax.get_window_extent()
    image, top, (ix, iy), side = rasterise(
        pts, lab, (max(int(box.width), 16), max(int(box.height), 16)), lone=lone, background=background, window=win
    )
    h, w = image.shape[:2]
    left, bottom = ix - 0.5, iy - 0.5
    right, upper = left + w * side, bottom + h * side
    ax.set_facecolor(BACKGROUNDS[background])
    ax.imshow(image, origin="lower", interpolation="nearest", extent=(left, right, bottom, upper), aspect="equal")
    margin = side
    ax.set_xlim(left - margin, right + margin)
    ax.set_ylim((upper + margin, bottom - margin) if y_down else (bottom - margin, upper + margin))

    g = int(lab.max()) if lab.size and lab.max() > 0 else 0
    if outline and g:
        units_per_pixel = max(span_w / max(box.width, 1), span_h / max(box.height, 1), 1e-9)
        least = OUTLINE_MIN_PIXELS * units_per_pixel
        shown = lab if win is None else np.where((pts[:, 0] >= x0) & (pts[:, 0] <= x1) & (pts[:, 1] >= y0) & (pts[:, 1] <= y1), lab, 0)
        for k, bx0, by0, bx1, by1 in _boxes(pts, np.maximum(shown, 0), g, int(outline)):
            if bx1 - bx0 + 1 >= least and by1 - by0 + 1 >= least:
                continue  # big enough to see by its own pixels
            cx, cy = (bx0 + bx1) / 2, (by0 + by1) / 2
            bw, bh = max(bx1 - bx0 + 1, least), max(by1 - by0 + 1, least)
            colour = group_colours([k])[0]
            ax.add_patch(Rectangle((cx - bw / 2, cy - bh / 2), bw, bh, fill=False, edgecolor=colour, linewidth=1.2))

    n = lab.size
    lone_count = int(np.count_nonzero(lab <= 0))
    ax.set_title(title if title is not None else f"{n} points, {g} groups, {lone_count} lone")
    if fig is None:
        return ax
    if path is None:
        return fig
    fig.savefig(path)
    return None
