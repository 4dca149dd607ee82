"""Every statistics record of the package, and the combine steps of the grouping's.

A row of FIELDS names a field, its type in the engine's record (vk_group_stats),
its type in the cluster's record, what a single point contributes, and how two
partial records of one group join. Adding a statistic touches this table only.
The other records are the engine's as they are: vk_object_stats (a labelled
image's objects) and vk_cluster_stats and vk_cluster3_stats (density grouping's
clusters in the plane and in space).
"""
from typing import NamedTuple

import numpy as np

from . import _varkel


class Field(NamedTuple):
    name: str
    engine: str  # in vk_group_stats
    cluster: str  # count and first are 64-bit: a cluster may hold more than 2^31 points
    of_point: str  # what one point gives: "one", "index", "x" or "y"
    combine: np.ufunc


FIELDS = (
    Field("count", "<i4", "<i8", "one", np.add),
    Field("first", "<i4", "<i8", "index", np.minimum),
    Field("x_min", "<i4", "<i4", "x", np.minimum),
    Field("y_min", "<i4", "<i4", "y", np.minimum),
    Field("x_max", "<i4", "<i4", "x", np.maximum),
    Field("y_max", "<i4", "<i4", "y", np.maximum),
    Field("sum_x", "<i8", "<i8", "x", np.add),
    Field("sum_y", "<i8", "<i8", "y", np.add),
)

STATS_DTYPE = np.dtype([(f.name, f.engine) for f in FIELDS])
CLUSTER_STATS_DTYPE = np.dtype([(f.name, f.cluster) for f in FIELDS])
# A labelled image's objects: the cluster record field for field (x the column, y the row,
# first the flat raster index of the first pixel).
LABEL_STATS_DTYPE = CLUSTER_STATS_DTYPE
DENSITY_STATS_DTYPE = np.dtype(
    [
        ("count", "<i4"),
        ("core_count", "<i4"),
        ("first", "<i4"),
        ("reserved", "<i4"),
        ("x_min", "<f8"),
        ("y_min", "<f8"),
        ("x_max", "<f8"),
        ("y_max", "<f8"),
        ("sum_x", "<f8"),
        ("sum_y", "<f8"),
    ]
)

# density grouping in three dimensions (vk_cluster3_stats): the same with z.
DENSITY3_STATS_DTYPE = np.dtype(
    [
        ("count", "<i4"),
        ("core_count", "<i4"),
        ("first", "<i4"),
        ("reserved", "<i4"),
        ("x_min", "<f8"),
        ("y_min", "<f8"),
        ("z_min", "<f8"),
        ("x_max", "<f8"),
        ("y_max", "<f8"),
        ("z_max", "<f8"),
        ("sum_x", "<f8"),
        ("sum_y", "<f8"),
        ("sum_z", "<f8"),
    ]
)

# One record per object 1..N; x is the column, y the row, z the plane, first
# the flat raster index of the object's first voxel.
VOLUME_STATS_DTYPE = np.dtype(
    [
        ("count", "<i8"),
        ("first", "<i8"),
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

# The records arrive as the engine's arrays' bytes.
assert STATS_DTYPE.itemsize == _varkel.STATS_RECORD_BYTES
assert LABEL_STATS_DTYPE.itemsize == _varkel.LABEL_STATS_RECORD_BYTES
assert DENSITY_STATS_DTYPE.itemsize == _varkel.DENSITY_STATS_RECORD_BYTES
assert DENSITY3_STATS_DTYPE.itemsize == _varkel.DENSITY3_STATS_RECORD_BYTES
assert VOLUME_STATS_DTYPE.itemsize == _varkel.VOLUME_STATS_RECORD_BYTES


def of_points(index, xy):
    """One cluster record per point: the statistics of a group of that point alone."""
    source = {"one": 1, "index": index, "x": xy[:, 0], "y": xy[:, 1]}
    rows = np.empty(len(index), dtype=CLUSTER_STATS_DTYPE)
    for f in FIELDS:
        rows[f.name] = source[f.of_point]
    return rows


def combine(rows, starts):
    """Joins the records of each run rows[starts[i]:starts[i + 1]] (rows sorted by group) into one."""
    out = np.empty(len(starts), dtype=rows.dtype)
    for f in FIELDS:
        out[f.name] = f.combine.reduceat(rows[f.name], starts)
    return out


def widened(records):
    """Engine records as cluster records."""
    out = np.empty(len(records), dtype=CLUSTER_STATS_DTYPE)
    for f in FIELDS:
        out[f.name] = records[f.name]
    return out
