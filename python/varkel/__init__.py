"""varkel: groups integer points in the plane.

Two points are neighbours when |dx| < eps and |dy| < eps; a group is a
connected set of neighbours. Every point gets a label: 0 for a point without
a neighbour, 1..G for the points of the G groups, numbered by each group's
lowest input index.
"""
from ._core import STATS_DTYPE, GroupResult, as_points, group, group_points, release_memory

__all__ = [
    "STATS_DTYPE",
    "GroupResult",
    "as_points",
    "group",
    "group_points",
    "release_memory",
]
__version__ = "0.1.0"
