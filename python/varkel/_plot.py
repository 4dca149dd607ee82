"""A picture of the groups: each group its own colour, lone points grey."""
import os

import numpy as np

from ._core import as_points

LONE_RGB = (0.62, 0.62, 0.62)
BACKGROUND_RGB = (1.0, 1.0, 1.0)
_GOLDEN = 0.6180339887498949


def group_colours(labels_present):
    """RGB in [0, 1] for group labels >= 1.

    The hue steps by the golden ratio from one label to the next, so groups
    with close numbers (often close in the plane) get far-apart hues.
    """
    labels_present = np.asarray(labels_present, dtype=np.float64)
    hue = (labels_present * _GOLDEN) % 1.0
    sat = 0.85 - 0.25 * ((labels_present // 7) % 2)
    val = 0.85 - 0.2 * ((labels_present // 3) % 2)
    # HSV to RGB, vectorised.
    h6 = hue * 6.0
    sector = np.floor(h6).astype(np.int64) % 6
    f = h6 - np.floor(h6)
    p = val * (1 - sat)
    q = val * (1 - sat * f)
    t = val * (1 - sat * (1 - f))
    choices = [
        (val, t, p),
        (q, val, p),
        (p, val, t),
        (p, q, val),
        (t, p, val),
        (val, p, q),
    ]
    rgb = np.empty(labels_present.shape + (3,))
    for k, (r, g, b) in enumerate(choices):
        pick = sector == k
        rgb[pick, 0] = r[pick]
        rgb[pick, 1] = g[pick]
        rgb[pick, 2] = b[pick]
    return rgb


def rasterise(points, labels, max_pixels=800):
    """The image the plot shows, computed without matplotlib.

    One pixel per unit while the larger span fits max_pixels, else square
    bins of a common integer side; a pixel shows the highest label that falls
    in it (groups over lone points). Row 0 is the lowest y.
    @return (rgb float array (h, w, 3), (x0, y0), side): pixel (r, c) covers
    x0 + c*side .. x0 + (c+1)*side - 1 and likewise in y.
    """
    pts = as_points(points)
    labels = np.asarray(labels)
    if labels.shape != (pts.shape[0],):
        raise ValueError(f"labels must have shape ({pts.shape[0]},), got {labels.shape}")
    if labels.dtype.kind not in "iu":
        raise TypeError(f"labels must have an integer dtype, got {labels.dtype}")
    if pts.shape[0] == 0:
        return np.ones((1, 1, 3)) * np.array(BACKGROUND_RGB), (0, 0), 1
    x = pts[:, 0].astype(np.int64)
    y = pts[:, 1].astype(np.int64)
    x0, y0 = int(x.min()), int(y.min())
    span = max(int(x.max()) - x0, int(y.max()) - y0) + 1
    side = -(-span // max_pixels)
    w = (int(x.max()) - x0) // side + 1
    h = (int(y.max()) - y0) // side + 1
    cell = ((y - y0) // side) * w + (x - x0) // side
    # The highest label of each pixel: sort by pixel, then label, and keep each pixel's last.
    # (w * h <= max_pixels^2 and labels < 2^31: the key fits 64 bits.)
    key = np.sort(cell * (2**31) + labels.astype(np.int64))
    last = np.append(key[1:] // (2**31) != key[:-1] // (2**31), True)
    top = np.zeros(w * h, dtype=np.int64)
    top[key[last] // (2**31)] = key[last] % (2**31)
    occupied = np.zeros(w * h, dtype=bool)
    occupied[cell] = True
    rgb = np.empty((w * h, 3))
    rgb[:] = BACKGROUND_RGB
    rgb[occupied & (top == 0)] = LONE_RGB
    grouped = top > 0
    rgb[grouped] = group_colours(top[grouped])
    return rgb.reshape(h, w, 3), (x0, y0), side


def plot(points, labels, path=None, *, title=None, size=6.0, dpi=120, y_down=False):
    """Draws the points coloured by group: each group its own colour, lone points grey.

    Any number of points is drawn as one raster image (one pixel per unit
    while that fits, else square bins), never one marker per point.
    path: the image file to write (PNG by its suffix); None returns the
    matplotlib Figure instead. y_down: y grows downwards, as the rows of an
    image. Needs matplotlib.
    """
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError as error:
        raise ImportError(
            "varkel.plot needs matplotlib: install it (Debian: apt-get install python3-matplotlib; "
            "pip: pip install matplotlib)"
        ) from error

    labels = np.asarray(labels)
    image, (x0, y0), side = rasterise(points, labels)
    h, w = image.shape[:2]
    # No pyplot: no global state, safe in threads and without a display.
    # The figure follows the points' aspect, within limits, so wide sets fill it.
    aspect = min(max((h + 2) / (w + 2), 0.3), 1 / 0.3)
    figsize = (size, size * aspect + 0.9) if aspect <= 1 else (size / aspect + 0.9, size)
    fig = Figure(figsize=figsize, dpi=dpi)
    FigureCanvasAgg(fig)
    ax = fig.add_subplot()
    left, bottom = x0 - 0.5, y0 - 0.5
    right, top = left + w * side, bottom + h * side
    ax.imshow(image, origin="lower", interpolation="nearest", extent=(left, right, bottom, top))
    # One empty pixel of margin: edge points do not touch the frame.
    ax.set_xlim(left - side, right + side)
    ax.set_ylim((top + side, bottom - side) if y_down else (bottom - side, top + side))
    ax.set_xlabel("x")
    ax.set_ylabel("y")
    n = labels.size
    g = int(labels.max()) if n else 0
    lone = int(np.count_nonzero(labels == 0))
    ax.set_title(title if title is not None else f"{n} points, {g} groups, {lone} lone")
    fig.tight_layout()
    if path is None:
        return fig
    fig.savefig(os.fspath(path))
    return None
