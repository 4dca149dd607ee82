"""Pairs at eps decided as scikit-learn's trees decide them.

The engine decides a euclidean pair by ``dx*dx + dy*dy <= eps*eps``. A tree
search prunes a node when the square root of its lower bound exceeds eps and
takes a node whole when the square root of its upper bound is within eps, so
a pair whose squared sum lies within a few ulps of ``eps*eps`` (or any pair
once ``eps*eps`` overflows) may go either way, by the tree. The engine counts
such decisions ("ties"); when there are any and the estimator's algorithm is
a tree, the neighbourhoods are asked of scikit-learn itself and the result is
remade from them, numbered as the engine numbers it. With no ties every rule
gives the engine's result, so the common path never comes here.
"""
from __future__ import annotations

import warnings
from typing import Optional, Tuple

import numpy as np

from ._density_nd import group

# The algorithms whose neighbourhoods come from a tree (scikit-learn's "auto"
# picks one too, except on a handful of points, where it searches by brute force).
TREE_ALGORITHMS = ("auto", "kd_tree", "ball_tree")

_warned = False


def _warn_once(reason: str) -> None:
    global _warned
    if not _warned:
        _warned = True
        warnings.warn(
            f"some pairs lie at eps within rounding, where scikit-learn's trees may decide them "
            f"differently; {reason}, so they are decided by dx*dx + dy*dy <= eps*eps",
            RuntimeWarning,
            stacklevel=4,
        )


def neighbourhoods(points: np.ndarray, eps: float, algorithm: str, leaf_size: int) -> list:
    """Each point's neighbours (itself included) as scikit-learn's DBSCAN finds them.

    Parameters
    ----------
    points : ndarray of shape (n, 1) or (n, 2)
        The points, as the estimator was given them (converted to float64).
    eps : float
        The radius, inclusive.
    algorithm : {"auto", "kd_tree", "ball_tree", "brute"}
        scikit-learn's neighbour search.
    leaf_size : int
        The trees' leaf size.

    Returns
    -------
    list of ndarray
        Indices of the neighbours of each point, in no particular order.

    Raises
    ------
    ImportError
        Without scikit-learn.
    """
    from sklearn.neighbors import NearestNeighbors

    # The search DBSCAN makes, euclidean (the only metric with ties).
    model = NearestNeighbors(radius=eps, algorithm=algorithm, leaf_size=leaf_size, metric="euclidean")
    model.fit(points)
    return list(model.radius_neighbors(points, return_distance=False))


def as_tree_decides(
    points: np.ndarray,
    labels: np.ndarray,
    core: np.ndarray,
    eps: float,
    min_samples: int,
    algorithm: str,
    leaf_size: int,
    weights: Optional[np.ndarray] = None,
) -> Tuple[np.ndarray, np.ndarray]:
    """The engine's labels and core flags, remade as scikit-learn decides the ties.

    Called only when the engine met ties (euclidean). With algorithm "brute"
    the engine's answer stands: it is the exact squared rule,
    ``dx*dx + dy*dy <= eps*eps``. Without scikit-learn the engine's answer
    stands too, with a warning (once).

    Parameters
    ----------
    points : ndarray of shape (n, 1) or (n, 2)
        The points as the estimator was given them.
    labels, core : ndarray of shape (n,)
        The engine's result (labels intp, -1 for noise).
    eps, min_samples, algorithm, leaf_size
        The estimator's parameters, checked.
    weights : ndarray of shape (n,), optional
        The sample weights, checked.

    Returns
    -------
    labels : ndarray of shape (n,), same dtype as given
    core : ndarray of shape (n,), bool
    """
    if algorithm not in TREE_ALGORITHMS:
        return labels, core
    try:
        import sklearn.neighbors  # noqa: F401
    except ImportError:
        _warn_once("scikit-learn is not importable")
        return labels, core
    with np.errstate(over="ignore"):
        values = np.asarray(points, dtype=np.float64)
    new_labels, new_core = group(neighbourhoods(values, eps, algorithm, leaf_size), min_samples, weights)
    return new_labels.astype(labels.dtype, copy=False), new_core
