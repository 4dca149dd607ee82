"""varkel.DBSCAN: the density grouping as a scikit-learn estimator.

With scikit-learn importable the class derives from its ClusterMixin and
BaseEstimator, so clone(), pipelines and parameter searches take it; without
scikit-learn a small base gives the same get_params/set_params. Importing
scikit-learn takes about a second, so varkel imports this module only when
DBSCAN is first asked for.
"""
from __future__ import annotations

import inspect
from typing import Any, Dict

from ._density import DensityEstimator

try:
    from sklearn.base import BaseEstimator, ClusterMixin

    _BASES: tuple = (ClusterMixin, BaseEstimator)
except ImportError:  # scikit-learn is optional

    class _Estimator:
        """get_params/set_params from the constructor's argument names, as scikit-learn's BaseEstimator."""

        _estimator_type = "clusterer"

        @classmethod
        def _get_param_names(cls):
            signature = inspect.signature(cls.__init__)
            return sorted(p.name for p in signature.parameters.values() if p.name != "self")

        def get_params(self, deep: bool = True) -> Dict[str, Any]:
            return {name: getattr(self, name) for name in self._get_param_names()}

        def set_params(self, **params: Any):
            valid = self._get_param_names()
            for name, value in params.items():
                if name not in valid:
                    raise ValueError(
                        f"Invalid parameter {name!r} for estimator {type(self).__name__}. "
                        f"Valid parameters are: {valid!r}."
                    )
                setattr(self, name, value)
            return self

        def __repr__(self) -> str:
            args = ", ".join(f"{k}={v!r}" for k, v in self.get_params().items())
            return f"{type(self).__name__}({args})"

    _BASES = (_Estimator,)


class DBSCAN(DensityEstimator, *_BASES):
    """Density grouping (DBSCAN) of points, as ``sklearn.cluster.DBSCAN``.

    A point is a core point when at least `min_samples` points, itself
    included, lie within `eps` of it (with `sample_weight` in :meth:`fit`:
    when their weights sum to at least `min_samples`). Clusters are the connected sets of core
    points, a core point joining every core point within `eps`. A point that
    is not core but lies within `eps` of a core point is a border point of
    the lowest-numbered such cluster; every other point is noise (-1). The
    labels are scikit-learn's DBSCAN's, so ``from varkel import DBSCAN`` in
    place of ``from sklearn.cluster import DBSCAN`` gives the same labels,
    save for pairs exactly `eps` apart that scikit-learn's trees decide by
    the rounded distance (see :meth:`fit`). One or two columns are grouped
    by varkel's engine; three or more from the neighbour lists of
    scikit-learn's KDTree, at the cost of that tree.

    The constructor stores its arguments as given; :meth:`fit` checks them.

    One object fits one data set at a time: a `fit` (or `fit_predict`) on
    an object whose `fit` is still running in another thread raises
    RuntimeError instead of mixing the two results. Different objects fit
    in parallel freely; give each thread its own (``sklearn.base.clone``).

    Parameters
    ----------
    eps : float, default 0.5
        The neighbourhood radius, inclusive: a distance of exactly `eps` is
        within it. Finite and above 0.
    min_samples : int, default 5
        Points within `eps`, the point itself included, that make a core
        point. At least 1.
    metric : {"euclidean", "chebyshev", "manhattan", "minkowski"}, default "euclidean"
        ``dx*dx + dy*dy <= eps*eps``, ``max(|dx|, |dy|) <= eps`` or
        ``|dx| + |dy| <= eps`` (over every column), in double precision. The aliases "l2",
        "cityblock" and "l1" are accepted; "minkowski" is one of the three
        by `p`.
    metric_params : dict or None, default None
        Only ``{"p": ...}`` with "minkowski", which then overrides `p`.
    algorithm : {"auto", "ball_tree", "kd_tree", "brute"}, default "auto"
        Accepted as scikit-learn accepts it; every value gives the same
        labels here (see Notes).
    leaf_size : int, default 30
        Accepted as scikit-learn accepts it (an integer of 1 or more); the
        k-d tree's leaf size with three or more columns, else unused.
    p : float or None, default None
        The power of "minkowski": 1, 2 or ``inf`` (None is 2); another power
        raises ParameterError. Unused by the other metrics.
    n_jobs : int or None, default None
        Threads: None or 1 for one, -1 for all cores, k > 1 for k.
    box : float or sequence of (float or None), default None
        Periods of a periodic box, one for every column or one per column
        (None: the column does not wrap); distances go to the nearest
        image. As :func:`varkel.dbscan` takes it.

    Attributes
    ----------
    labels_ : ndarray of shape (n,), intp
        Cluster of each point of the last `fit`: 0, 1, ... in ascending
        order of each cluster's lowest core-point index; -1 for noise.
    core_sample_indices_ : ndarray of shape (n_core,), int64
        Indices of the core points, ascending.
    components_ : ndarray of shape (n_core, n_features_in_)
        The core points, a copy of their rows of `X` (its dtype kept, as
        scikit-learn keeps it; object arrays become float64; float64 when
        there is no core point, as scikit-learn makes it).
    n_features_in_ : int
        The columns of `X`.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        The column names, when `X` was a DataFrame with string column names.

    Examples
    --------
    >>> import numpy as np
    >>> from varkel import DBSCAN
    >>> X = np.array([[0.0, 0.0], [0.0, 1.0], [1.0, 0.0], [5.0, 5.0], [5.0, 6.0], [9.0, 0.0]])
    >>> model = DBSCAN(eps=1.5, min_samples=2).fit(X)
    >>> model.labels_
    array([ 0,  0,  0,  1,  1, -1])
    >>> model.core_sample_indices_
    array([0, 1, 2, 3, 4])
    >>> DBSCAN(eps=1.0, min_samples=3, metric="manhattan").fit_predict(X)
    array([ 0,  0,  0, -1, -1, -1])
    """

    def _more_tags(self) -> Dict[str, Any]:
        # The one scikit-learn check varkel departs from on purpose.
        return {
            "_xfail_checks": {
                "check_estimators_empty_data_messages": (
                    "no points give empty results (labels of shape (0,)) instead of ValueError"
                ),
            }
        }
