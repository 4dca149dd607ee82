"""Labelled images: the objects of a mask, pixels within a Chebyshev gap joined."""
from __future__ import annotations

from typing import Literal, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

from . import _varkel
from ._core import INT32_MAX, _int32_arg

# One record per object 1..N; x is the column, y the row, first the flat
# raster index of the object's first pixel.
LABEL_STATS_DTYPE = np.dtype(
    [
        ("count", "<i8"),
        ("first", "<i8"),
        ("x_min", "<i4"),
        ("y_min", "<i4"),
        ("x_max", "<i4"),
        ("y_max", "<i4"),
        ("sum_x", "<i8"),
        ("sum_y", "<i8"),
    ]
)
assert LABEL_STATS_DTYPE.itemsize == _varkel.LABEL_STATS_RECORD_BYTES


# The checks of group's int32 arguments, under the name the label modules use.
_int_arg = _int32_arg


def as_mask(mask) -> np.ndarray:
    """The mask as a C-contiguous uint8 array of 0 and 1, without a copy for a C-contiguous bool array.

    Any nonzero value is set. A masked array is honoured: its masked pixels
    are background.
    """
    if isinstance(mask, np.ma.MaskedArray):
        mask = np.ma.filled(mask != 0, False)
    array = np.asarray(mask)
    if array.dtype == object:
        raise TypeError(
            "mask has dtype object (a pandas nullable column or mixed values?): "
            "convert it to bool first, e.g. mask.fillna(0).astype(bool)"
        )
    if array.dtype.kind not in "biu":
        raise TypeError(f"mask must have a bool or integer dtype, got {array.dtype}")
    if array.ndim != 2:
        raise ValueError(f"mask must be a 2-D image, got {array.ndim} dimension(s) of shape {array.shape}")
    if max(array.shape) > INT32_MAX:
        raise ValueError(f"mask has {max(array.shape)} rows or columns, at most {INT32_MAX} are supported")
    if array.dtype != np.bool_:
        array = array != 0
    return np.ascontiguousarray(array).view(np.uint8)


@overload
def label(
    mask: npt.ArrayLike, eps: int = ..., *, stats: Literal[False] = ..., threads: int = ...
) -> Tuple[np.ndarray, int]: ...
@overload
def label(
    mask: npt.ArrayLike, eps: int = ..., *, stats: Literal[True], threads: int = ...
) -> Tuple[np.ndarray, int, np.ndarray]: ...


def label(
    mask: npt.ArrayLike, eps: int = 2, *, stats: bool = False, threads: int = 1
) -> Union[Tuple[np.ndarray, int], Tuple[np.ndarray, int, np.ndarray]]:
    """Labels the objects of a 2-D mask.

    Two set pixels belong to one object when they are linked by a chain of
    set pixels, each within ``eps - 1`` rows and ``eps - 1`` columns of the
    next. With ``eps=2`` the objects are the 8-connected components, and the
    labels equal those of ``scipy.ndimage.label(mask, np.ones((3, 3)))``.

    Parameters
    ----------
    mask : array_like, 2-D, bool or integer
        Any nonzero pixel is set. A masked array is honoured: its masked
        pixels count as background.
    eps : int, default 2
        The gap: pixels whose row and column differences are both below
        ``eps`` are neighbours. ``eps=1`` makes every set pixel an object.
    stats : bool, default False
        Also return one statistics record per object.
    threads : int, default 1
        The engine's worker threads, 0 for all cores.

    Returns
    -------
    labels : ndarray of int32, the mask's shape
        0 for background, 1..N for the objects, numbered in raster order of
        each object's first pixel. A single pixel is an object of its own.
    n : int
        The number of objects N.
    stats : structured ndarray (N,) of ``LABEL_STATS_DTYPE``
        Only with ``stats=True``: count, first (flat raster index of the first
        pixel), x_min, y_min, x_max, y_max (x the column, y the row,
        inclusive) and sum_x, sum_y (centroid = sum / count).

    Raises
    ------
    TypeError
        A dtype other than bool or integer (float, object, ...).
    ValueError
        Not 2-D, ``eps < 1``, a side or a count of set pixels beyond 2^31 - 1.

    See Also
    --------
    group : the same grouping on a list of points (lone points labelled 0).
    varkel.dask.label : the same labels for a dask array image.

    Examples
    --------
    >>> import numpy as np, varkel
    >>> mask = np.array([[1, 0, 0, 1],
    ...                  [0, 1, 0, 0],
    ...                  [0, 0, 0, 1]], dtype=bool)
    >>> labels, n = varkel.label(mask)
    >>> n
    3
    >>> labels
    array([[1, 0, 0, 2],
           [0, 1, 0, 0],
           [0, 0, 0, 3]], dtype=int32)
    >>> varkel.label(mask, eps=3)[1]  # gaps of one pixel bridged
    1
    """
    pixels = as_mask(mask)
    eps = _int_arg(eps, "eps", 1)
    threads = _int_arg(threads, "threads", 0)
    labels, n, raw = _varkel.label_mask(pixels, eps, threads, bool(stats))
    if stats:
        return labels, n, raw.view(LABEL_STATS_DTYPE)
    return labels, n
