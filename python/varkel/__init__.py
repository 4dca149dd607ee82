"""varkel: groups integer points in the plane.

Two points are neighbours when ``|dx| < eps`` and ``|dy| < eps``; a group is
a connected set of neighbours. Every point gets a label: 0 for a point
without a neighbour, ``1..G`` for the points of the G groups, numbered by
each group's lowest input index.

Functions
---------
group
    Groups a numpy point array with the fast engine, optionally with
    per-group statistics.
group_points
    The library's ``group_points``: the same labels.
read_points, write_groups, format_groups
    The point-file driver's input and output files.
plot
    Draws the groups (needs matplotlib).
label
    A labelled image from a 2-D mask or a 3-D volume, as
    ``scipy.ndimage.label`` gives it, with a gap tolerance for eps above 2.
DBSCAN, dbscan
    Density grouping (DBSCAN in the plane) on integer or floating-point
    points, with scikit-learn's labels; its parameter errors are
    ``ParameterError``, both a ValueError and a TypeError.
release_memory
    Frees what idle engines keep between calls.

``varkel.dask.group`` groups a dask array or DataFrame on a cluster, with the
same labels.

Examples
--------
>>> import numpy as np, varkel
>>> pts = np.array([[0, 3], [2, 3], [3, 1], [9, 9]], dtype=np.int32)
>>> res = varkel.group(pts, eps=3)
>>> res.labels, res.n_groups
(array([1, 1, 1, 0], dtype=int32), 1)
"""
from ._core import STATS3_DTYPE, GroupResult, as_points, group, group_points, release_memory
from ._density import ParameterError, dbscan
from ._label import label
from ._stats import LABEL_STATS_DTYPE, STATS_DTYPE, VOLUME_STATS_DTYPE
from ._files import PointFileError, format_groups, read_points, write_groups
from ._plot import plot

__all__ = [
    "DBSCAN",
    "STATS_DTYPE",
    "STATS3_DTYPE",
    "GroupResult",
    "LABEL_STATS_DTYPE",
    "VOLUME_STATS_DTYPE",
    "ParameterError",
    "PointFileError",
    "as_points",
    "dbscan",
    "format_groups",
    "group",
    "group_points",
    "label",
    "plot",
    "read_points",
    "release_memory",
    "write_groups",
]
__version__ = "0.1.0"


def __getattr__(name):
    # DBSCAN derives from scikit-learn's estimator classes, whose import takes
    # about a second: only when it is first asked for.
    if name == "DBSCAN":
        from ._dbscan import DBSCAN

        globals()["DBSCAN"] = DBSCAN
        return DBSCAN
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
