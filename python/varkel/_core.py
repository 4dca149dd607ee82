"""Grouping: argument checks and conversion around the compiled entries."""
from typing import Iterator, Tuple

import numpy as np

from . import _periodic, _varkel
from ._args import check_int32, check_point_count, integer, is_bool, outside_int32, overflow_error
from ._stats import STATS_DTYPE


def _object_to_int64(array, what):
    """Object arrays (Python ints too large for any numpy integer dtype, or mixed): only ints pass."""
    flat = array.ravel()
    for v in flat:
        if is_bool(v) or not isinstance(v, (int, np.integer)):
            raise TypeError(f"{what} must be integers, got an element of type {type(v).__name__}")
    bad = outside_int32(min(int(v) for v in flat), max(int(v) for v in flat)) if flat.size else None
    if bad is not None:
        raise overflow_error(what, bad)
    return array.astype(np.int64)


def _int32_points(points, shapes):
    """points as a C-contiguous native int32 array of shape (n, d), d one of shapes."""
    array = points if isinstance(points, np.ndarray) else np.asarray(points)
    if not isinstance(points, np.ndarray) and array.size == 0 and array.shape in ((0,), (0, 2)):
        # [] has no dtype of its own: an empty point list, not a float array.
        return np.empty((0, 2), dtype=np.int32)
    if array.dtype == object:
        array = _object_to_int64(array, "points")
    if array.dtype.kind not in "iu":
        raise TypeError(f"points must have an integer dtype, got {array.dtype}")
    if array.ndim != 2 or array.shape[1] not in shapes:
        wanted = " or ".join(f"(n, {d})" for d in shapes)
        raise ValueError(f"points must have shape {wanted}, got {array.shape}")
    check_point_count(array.shape[0])
    native = np.dtype(np.int32)
    if array.dtype == native and array.flags.c_contiguous and array.flags.aligned:
        return array
    check_int32(array, "points")
    return np.ascontiguousarray(array, dtype=native)


def as_points(points):
    """The points as a C-contiguous native int32 array of shape ``(n, 2)``.

    Parameters
    ----------
    points : array_like
        Integers of shape ``(n, 2)``, x and y per row. A C-contiguous int32
        array is returned as it is, without a copy; other integer dtypes and
        layouts are converted after checking that every value fits int32.

    Returns
    -------
    numpy.ndarray
        int32, shape ``(n, 2)``, C-contiguous.

    Raises
    ------
    TypeError
        For a non-integer dtype (float, bool, ...).
    ValueError
        For a shape other than ``(n, 2)``, or more than 2^31 - 1 points.
    OverflowError
        For a value outside the signed 32-bit range.

    Examples
    --------
    >>> import numpy as np, varkel
    >>> varkel.as_points([[1, 2], [3, 4]])
    array([[1, 2],
           [3, 4]], dtype=int32)
    >>> pts = np.zeros((3, 2), dtype=np.int32)
    >>> varkel.as_points(pts) is pts
    True
    """
    return _int32_points(points, (2,))


# vk_group3_stats, field for field.
STATS3_DTYPE = np.dtype(
    [
        ("count", "<i4"),
        ("first", "<i4"),
        ("x_min", "<i4"),
        ("y_min", "<i4"),
        ("z_min", "<i4"),
        ("x_max", "<i4"),
        ("y_max", "<i4"),
        ("z_max", "<i4"),
        ("sum_x", "<i8"),
        ("sum_y", "<i8"),
        ("sum_z", "<i8"),
    ]
)
assert STATS3_DTYPE.itemsize == _varkel.STATS3_RECORD_BYTES

_AXES = ("x", "y", "z")


class GroupResult:
    """The outcome of :func:`group`.

    Attributes
    ----------
    labels : numpy.ndarray
        int32, shape ``(n,)``: 0 for a point without a neighbour, ``1..G``
        for the points of the G groups, numbered by each group's lowest input
        index.
    n_groups : int
        G, the number of groups of two or more points.
    stats : numpy.ndarray or None
        With ``stats=True``, one record per group ``1..G`` (:data:`STATS_DTYPE`:
        ``count``, ``first`` (lowest index), ``x_min``, ``y_min``, ``x_max``,
        ``y_max``, ``sum_x``, ``sum_y``; for points in three dimensions
        ``STATS3_DTYPE``, which adds ``z_min``, ``z_max`` and ``sum_z``); else None.
    """

    __slots__ = ("labels", "n_groups", "stats", "_points", "_order")

    def __init__(self, labels, n_groups, stats, points):
        self.labels = labels
        self.n_groups = n_groups
        self.stats = stats
        self._points = points
        self._order = None

    @property
    def _axes(self):
        return _AXES[: self._points.shape[1]]

    @property
    def centroids(self):
        """The mean coordinates of each group ``1..G``: float64, shape ``(G, 2)``
        (x, y), or ``(G, 3)`` (x, y, z) for points in three dimensions.

        From the statistics when they were asked for, else from the labels.
        """
        if self.stats is not None:
            count = self.stats["count"].astype(np.float64)
            return np.stack([self.stats[f"sum_{a}"] / count for a in self._axes], axis=1)
        g = self.n_groups
        count = np.bincount(self.labels, minlength=g + 1)[1:].astype(np.float64)
        sums = [np.bincount(self.labels, weights=self._points[:, k], minlength=g + 1)[1:] for k in range(len(self._axes))]
        return np.stack([s / count for s in sums], axis=1).reshape(g, len(self._axes))

    def _sorted(self):
        # One counting sort serves every indices() call; read-only, as the slices are handed out.
        if self._order is None:
            order, start = _varkel.label_order(self.labels, self.n_groups)
            order.flags.writeable = False
            self._order = (order, start)
        return self._order

    def _group_arg(self, g, lowest):
        g = integer(g, "g", lowest)
        if g > self.n_groups:
            raise IndexError(f"group {g} does not exist: there are {self.n_groups} groups")
        return g

    def indices(self, g: int) -> np.ndarray:
        """The input indices of group g's points, ascending (g = 0: the lone points).

        Parameters
        ----------
        g : int
            A group number, 0 to n_groups.

        Returns
        -------
        ndarray of int32
            A read-only view; the first call sorts all labels once (a counting
            sort), later calls only slice.

        Raises
        ------
        ValueError, IndexError
            g below 0 or above n_groups.
        """
        g = self._group_arg(g, 0)
        order, start = self._sorted()
        return order[start[g] : start[g + 1]]

    def groups(self) -> Iterator[Tuple[int, np.ndarray]]:
        """Loops over the groups 1..n_groups in order.

        Yields
        ------
        g : int
            The group number.
        indices : ndarray of int32
            Its points' input indices, as :meth:`indices` gives them.
        """
        order, start = self._sorted()
        for g in range(1, self.n_groups + 1):
            yield g, order[start[g] : start[g + 1]]

    def bbox(self, g: int) -> Tuple[int, ...]:
        """Group g's bounding box.

        Parameters
        ----------
        g : int
            A group number, 1 to n_groups.

        Returns
        -------
        (x_min, y_min, x_max, y_max) : tuple of int
            Inclusive; from ``stats`` when it was asked for, else from the group's points.
            For points in three dimensions ``(x_min, y_min, z_min, x_max, y_max, z_max)``.

        Raises
        ------
        ValueError, IndexError
            g below 1 or above n_groups.
        """
        g = self._group_arg(g, 1)
        if self.stats is not None:
            s = self.stats[g - 1]
            return tuple(int(s[f"{a}_min"]) for a in self._axes) + tuple(int(s[f"{a}_max"]) for a in self._axes)
        pts = self._points[self.indices(g)]
        low, high = pts.min(axis=0), pts.max(axis=0)
        return tuple(int(v) for v in low) + tuple(int(v) for v in high)

    def centroid(self, g: int) -> Tuple[float, ...]:
        """Group g's centroid.

        Parameters
        ----------
        g : int
            A group number, 1 to n_groups.

        Returns
        -------
        (x, y) : tuple of float
            The mean of the group's coordinates, correctly rounded; ``(x, y, z)``
            for points in three dimensions.

        Raises
        ------
        ValueError, IndexError
            g below 1 or above n_groups.
        """
        g = self._group_arg(g, 1)
        if self.stats is not None:
            s = self.stats[g - 1]
            return tuple(int(s[f"sum_{a}"]) / int(s["count"]) for a in self._axes)
        pts = self._points[self.indices(g)].astype(np.int64)
        return tuple(int(pts[:, k].sum()) / len(pts) for k in range(len(self._axes)))

    def __repr__(self):
        lone = int(np.count_nonzero(self.labels == 0))
        return f"GroupResult(points={self.labels.size}, n_groups={self.n_groups}, lone={lone})"


def group(points, eps, *, threads=1, stats=False, box=None):
    """Groups integer points with the fast engine.

    Two points are neighbours when ``|dx| < eps`` and ``|dy| < eps`` (and
    ``|dz| < eps`` for points in three dimensions); a group is a connected set
    of neighbours. The GIL is released while grouping, so
    Python threads grouping at once run in parallel; do not modify the array
    meanwhile.

    Parameters
    ----------
    points : array_like
        Integers of shape ``(n, 2)``, x and y per row (see :func:`as_points`),
        or of shape ``(n, 3)``, x, y and z per row (a DataFrame of three
        integer columns too), checked and converted the same way.
    eps : int
        At least 1 and at most 2^31 - 1.
    threads : int, optional
        The engine's worker threads; 0 for all cores.
    stats : bool, optional
        Also compute per-group statistics.
    box : int or sequence of (int or None), optional
        Periods of a periodic box: one for every axis, or one per axis (None
        for an axis that does not wrap). Distances are then taken to the
        nearest image, so a group across a face is one group. Coordinates on
        a periodic axis must lie in ``[0, L)``, and ``L >= 2 * eps``. The
        statistics describe the points as given: a group that wraps spans
        the box.

    Returns
    -------
    GroupResult
        ``labels``, ``n_groups``, ``stats`` and ``centroids``; in three
        dimensions ``stats`` has ``STATS3_DTYPE`` and ``bbox``, ``centroid``
        and ``centroids`` give three coordinates.

    Raises
    ------
    TypeError
        For a non-integer dtype, or ``eps`` or ``threads`` not an integer.
    ValueError
        For a shape other than ``(n, 2)`` or ``(n, 3)``, ``eps < 1`` or ``threads < 0``;
        a period below ``2 * eps`` or a point outside ``[0, L)``.
    OverflowError
        For a coordinate, ``eps`` or ``threads`` outside int32.
    MemoryError
        When the engine's memory runs out.

    See Also
    --------
    group_points : the library's group_points, the same labels.
    varkel.dask.group : the same grouping of a dask collection on a cluster.

    Examples
    --------
    >>> import numpy as np, varkel
    >>> pts = np.array([[0, 3], [2, 3], [3, 1], [9, 9]], dtype=np.int32)
    >>> res = varkel.group(pts, eps=3, stats=True)
    >>> res.labels, res.n_groups
    (array([1, 1, 1, 0], dtype=int32), 1)
    >>> res.stats[0]
    (3, 0, 0, 1, 3, 3, 5, 7)
    >>> res.centroids
    array([[1.66666667, 2.33333333]])
    >>> res3 = varkel.group([[0, 0, 0], [1, 1, 1], [5, 5, 5]], eps=2)
    >>> res3.labels, res3.bbox(1), res3.centroid(1)
    (array([1, 1, 0], dtype=int32), (0, 0, 0, 1, 1, 1), (0.5, 0.5, 0.5))
    """
    pts = _int32_points(points, (2, 3))
    eps = integer(eps, "eps", 1)
    threads = integer(threads, "threads", 0)
    if box is not None:
        return _periodic.group(pts, eps, threads, bool(stats), box)
    if pts.shape[1] == 3:
        labels, g, raw = _varkel.group3(pts, eps, threads, bool(stats))
        records = raw.view(STATS3_DTYPE) if stats else None
    else:
        labels, g, raw = _varkel.group(pts, eps, threads, bool(stats))
        records = raw.view(STATS_DTYPE) if stats else None
    return GroupResult(labels, g, records, pts)


def group_points(points, eps):
    """Groups with the library's ``group_points``: the same labels as :func:`group`.

    Parameters
    ----------
    points : array_like
        Integers of shape ``(n, 2)``, x and y per row.
    eps : int
        At least 1 and at most 2^31 - 1.

    Returns
    -------
    labels : numpy.ndarray
        int32, shape ``(n,)``.
    n_groups : int

    Raises
    ------
    TypeError, ValueError, OverflowError, MemoryError
        As :func:`group`.

    Examples
    --------
    >>> import varkel
    >>> varkel.group_points([[0, 3], [2, 3], [3, 1], [9, 9]], 3)
    (array([1, 1, 1, 0], dtype=int32), 1)
    """
    pts = as_points(points)
    eps = integer(eps, "eps", 1)
    return _varkel.group_points(pts, eps)


def release_memory() -> None:
    """Frees the buffers that idle engines and contexts keep between calls,
    density grouping's engines included.

    Examples
    --------
    >>> import varkel
    >>> varkel.release_memory()
    """
    _varkel.release_memory()
