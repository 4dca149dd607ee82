"""Density grouping of points with three or more columns, from a tree's neighbour lists.

The engine groups points in the plane; more columns take their neighbour
lists from scikit-learn's KDTree (the tree its DBSCAN uses with
algorithm="kd_tree", so every decision at exactly eps is the same), or,
without scikit-learn, from scipy's cKDTree asked at a slightly larger radius
with the metric's double formula deciding each candidate. From the lists:
core flags (counts or weight sums), clusters as connected sets of core
points, and border points, numbered as the engine numbers them: clusters by
their lowest core index, a border point to the lowest-numbered cluster among
its core neighbours.
"""
from __future__ import annotations

import math
from concurrent.futures import ThreadPoolExecutor
from typing import Callable, List, Optional, Tuple

import numpy as np

from . import _varkel

# The tree's name for each engine metric.
_NAMES = {_varkel.VK_EUCLIDEAN: "euclidean", _varkel.VK_CHEBYSHEV: "chebyshev", _varkel.VK_MANHATTAN: "manhattan"}
# cKDTree's Minkowski power for each engine metric.
_POWERS = {_varkel.VK_EUCLIDEAN: 2.0, _varkel.VK_CHEBYSHEV: math.inf, _varkel.VK_MANHATTAN: 1.0}

# Queries per task when the neighbour search runs on several threads.
_CHUNK = 4096


def _chunks(n: int, threads: int) -> List[slice]:
    if threads == 1 or n <= _CHUNK:
        return [slice(0, n)]
    return [slice(a, min(n, a + _CHUNK)) for a in range(0, n, _CHUNK)]


def _map(query: Callable[[slice], List[np.ndarray]], n: int, threads: int) -> List[np.ndarray]:
    """query over the points in chunks, on threads (the trees release the GIL while they search)."""
    parts = _chunks(n, threads)
    if len(parts) == 1:
        return query(parts[0])
    workers = threads if threads > 0 else None
    with ThreadPoolExecutor(max_workers=workers) as pool:
        lists: List[np.ndarray] = []
        for part in pool.map(query, parts):
            lists.extend(part)
    return lists


def _sklearn_lists(points: np.ndarray, eps: float, metric: int, leaf_size: int, threads: int) -> List[np.ndarray]:
    from sklearn.neighbors import KDTree

    tree = KDTree(points, leaf_size=leaf_size, metric=_NAMES[metric])
    return _map(lambda s: list(tree.query_radius(points[s], eps, return_distance=False)), len(points), threads)


def within(points: np.ndarray, i: np.ndarray, j: np.ndarray, eps: float, metric: int) -> np.ndarray:
    """The metric's double formula on the pairs (i, j): column by column, as the engine sums."""
    if metric == _varkel.VK_CHEBYSHEV:
        acc = np.zeros(i.size)
        for k in range(points.shape[1]):
            acc = np.maximum(acc, np.abs(points[i, k] - points[j, k]))
        return acc <= eps
    acc = np.zeros(i.size)
    for k in range(points.shape[1]):
        d = points[i, k] - points[j, k]
        acc += d * d if metric == _varkel.VK_EUCLIDEAN else np.abs(d)
    return acc <= (eps * eps if metric == _varkel.VK_EUCLIDEAN else eps)


def _scipy_lists(points: np.ndarray, eps: float, metric: int, threads: int) -> List[np.ndarray]:
    from scipy.spatial import cKDTree

    # The tree measures in its own rounding; a relative margin far above it keeps every pair the formula accepts.
    radius = eps * (1 + 2.0**-20) + 2.0**-1000
    tree = cKDTree(points)
    power = _POWERS[metric]

    def query(s: slice) -> List[np.ndarray]:
        found = tree.query_ball_point(points[s], radius, p=power, workers=1)
        out = []
        for row, candidates in zip(range(s.start, s.stop), found):
            j = np.asarray(candidates, dtype=np.intp)
            keep = within(points, np.full(j.size, row, dtype=np.intp), j, eps, metric)
            out.append(np.sort(j[keep]))
        return out

    return _map(query, len(points), threads)


def neighbour_lists(
    points: np.ndarray, eps: float, metric: int, leaf_size: int, threads: int, exact: bool = False
) -> List[np.ndarray]:
    """Each point's neighbours within eps, itself included: the k-d tree's decisions, or with exact
    (or without scikit-learn) the double formula's."""
    if not exact:
        try:
            return _sklearn_lists(points, eps, metric, leaf_size, threads)
        except ImportError:  # scikit-learn is optional
            pass
    return _scipy_lists(points, eps, metric, threads)


def _grown(lists: List[np.ndarray], core: np.ndarray) -> np.ndarray:
    """Labels as the clusters grow one after another, in the order of their lowest core point.

    A cluster takes every unlabelled point in the lists of its core points, and grows on
    through those that are core. When the lists are not symmetric (a tree's, at eps within
    rounding) the order decides: a core point that lists a labelled one, unlisted by it, starts
    a cluster of its own.
    """
    n = len(lists)
    label = [-1] * n
    core_list = core.tolist()
    cluster = 0
    for seed in range(n):
        if label[seed] != -1 or not core_list[seed]:
            continue
        label[seed] = cluster
        stack = [seed]
        while stack:
            for j in lists[stack.pop()].tolist():
                if label[j] == -1:
                    label[j] = cluster
                    if core_list[j]:
                        stack.append(j)
        cluster += 1
    return np.asarray(label, dtype=np.intp)


def group(
    lists: List[np.ndarray], min_samples: int, weights: Optional[np.ndarray]
) -> Tuple[np.ndarray, np.ndarray]:
    """Labels (intp, -1 noise) and core flags from each point's neighbour list (itself included).

    Core: at least min_samples neighbours (or that weight). With symmetric lists the core points
    listing each other are one cluster, numbered by lowest core index, and a border point takes
    the lowest cluster whose core points list it; lists that are not symmetric are grown one
    cluster at a time, as DBSCAN grows them.
    """
    from scipy.sparse import csr_matrix
    from scipy.sparse.csgraph import connected_components

    n = len(lists)
    labels = np.full(n, -1, dtype=np.intp)
    if n == 0:
        return labels, np.zeros(0, dtype=bool)
    counts = np.fromiter((len(a) for a in lists), dtype=np.intp, count=n)
    flat = np.concatenate(lists).astype(np.intp, copy=False)
    rows = np.repeat(np.arange(n, dtype=np.intp), counts)
    if weights is None:
        core = counts >= min_samples
    else:
        # Every list holds its own point, so no segment is empty.
        core = np.add.reduceat(weights[flat], np.concatenate(([0], np.cumsum(counts)[:-1]))) >= min_samples
    core_index = np.flatnonzero(core)
    if core_index.size == 0:
        return labels, core
    listed = csr_matrix((np.ones(flat.size, dtype=np.int8), (rows, flat)), shape=(n, n))
    if (listed != listed.T).nnz:
        return _grown(lists, core), core
    both = core[rows] & core[flat]
    graph = csr_matrix((np.ones(int(both.sum()), dtype=np.int8), (rows[both], flat[both])), shape=(n, n))
    _, component = connected_components(graph, directed=False)
    # Clusters numbered by their lowest core index.
    of_core = component[core_index]
    roots, first = np.unique(of_core, return_index=True)
    rank = np.empty(component.max() + 1, dtype=np.intp)
    rank[roots[np.argsort(first)]] = np.arange(roots.size, dtype=np.intp)
    labels[core_index] = rank[of_core]
    # A border point: the lowest cluster among the core points that list it.
    edge = core[rows] & ~core[flat]
    if edge.any():
        border = flat[edge]
        cluster = labels[rows[edge]]
        order = np.lexsort((cluster, border))
        border, cluster = border[order], cluster[order]
        head = np.ones(border.size, dtype=bool)
        head[1:] = border[1:] != border[:-1]
        labels[border[head]] = cluster[head]
    return labels, core


def density(
    points: np.ndarray,
    eps: float,
    min_samples: int,
    metric: int,
    leaf_size: int,
    threads: int,
    weights: Optional[np.ndarray] = None,
    exact: bool = False,
) -> Tuple[np.ndarray, np.ndarray]:
    """Labels and core flags of checked float64 points (n, d), any d >= 1."""
    if len(points) == 0:
        return np.zeros(0, dtype=np.intp), np.zeros(0, dtype=bool)
    return group(neighbour_lists(points, eps, metric, leaf_size, threads, exact), min_samples, weights)
