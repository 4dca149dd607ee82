"""varkel: groups integer points in the plane.

Two points are neighbours when |dx| < eps and |dy| < eps; a group is a
connected set of neighbours. Every point gets a label: 0 for a point without
a neighbour, 1..G for the points of the G groups, numbered by each group's
lowest input index.

    res = varkel.group(points, eps=2)          # labels, n_groups (stats=True: stats, centroids)
    labels, g = varkel.group_points(points, 2) # the library's group_points, same labels
    points, eps = varkel.read_points("idata.txt")
    varkel.write_groups("odata.txt", points, labels)
    varkel.plot(points, labels, "groups.png")  # needs matplotlib
    image, n = varkel.label(mask, eps=2)       # a labelled image, as scipy.ndimage.label

Density grouping (DBSCAN in the plane), labels as scikit-learn's:

    labels = varkel.DBSCAN(eps=0.5, min_samples=5).fit(X).labels_
    core_indices, labels = varkel.dbscan(X, eps=0.5, min_samples=5)
"""
from ._core import STATS_DTYPE, GroupResult, as_points, group, group_points, release_memory
from ._density import dbscan
from ._label import LABEL_STATS_DTYPE, label
from ._files import PointFileError, format_groups, read_points, write_groups
from ._plot import plot

__all__ = [
    "DBSCAN",
    "STATS_DTYPE",
    "GroupResult",
    "LABEL_STATS_DTYPE",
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
