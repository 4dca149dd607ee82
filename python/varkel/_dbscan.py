"""varkel.DBSCAN: the density grouping as a scikit-learn estimator.

With scikit-learn importable the class derives from its ClusterMixin and
BaseEstimator, so clone(), pipelines and parameter searches take it; without
scikit-learn a small base gives the same get_params/set_params. Importing
scikit-learn takes about a second, so varkel imports this module only when
DBSCAN is first asked for.
"""
from __future__ import annotations

import inspect
import threading
from typing import Any, Dict, Optional

import numpy as np

from . import _density
from ._density import ArrayLike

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


# Objects in a fit now, by id: kept outside the objects so that pickling, clone()
# and get_params() never meet a lock.
_fitting: set = set()
_fitting_lock = threading.Lock()


class DBSCAN(*_BASES):
    """Density grouping (DBSCAN) of points in the plane, as ``sklearn.cluster.DBSCAN``.

    A point is a core point when at least `min_samples` points, itself
    included, lie within `eps` of it. Clusters are the connected sets of core
    points, a core point joining every core point within `eps`. A point that
    is not core but lies within `eps` of a core point is a border point of
    the lowest-numbered such cluster; every other point is noise (-1). The
    labels are scikit-learn's DBSCAN's, so ``from varkel import DBSCAN`` in
    place of ``from sklearn.cluster import DBSCAN`` gives the same labels,
    save for pairs exactly `eps` apart that scikit-learn's trees decide by
    the rounded distance (see :meth:`fit`).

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
        ``|dx| + |dy| <= eps``, in double precision. The aliases "l2",
        "cityblock" and "l1" are accepted; "minkowski" is one of the three
        by `p`.
    metric_params : dict or None, default None
        Only ``{"p": ...}`` with "minkowski", which then overrides `p`.
    algorithm : {"auto", "ball_tree", "kd_tree", "brute"}, default "auto"
        Accepted as scikit-learn accepts it; every value gives the same
        labels here (see Notes).
    leaf_size : int, default 30
        Accepted as scikit-learn accepts it (an integer of 1 or more);
        there is no tree to tune here.
    p : float or None, default None
        The power of "minkowski": 1, 2 or ``inf`` (None is 2); another power
        raises ParameterError. Unused by the other metrics.
    n_jobs : int or None, default None
        Threads: None or 1 for one, -1 for all cores, k > 1 for k.

    Attributes
    ----------
    labels_ : ndarray of shape (n,), intp
        Cluster of each point of the last `fit`: 0, 1, ... in ascending
        order of each cluster's lowest core-point index; -1 for noise.
    core_sample_indices_ : ndarray of shape (n_core,), int64
        Indices of the core points, ascending.
    components_ : ndarray of shape (n_core, n_features_in_)
        The core points, a copy of their rows of `X` (its dtype kept, as
        scikit-learn keeps it; object arrays become float64).
    n_features_in_ : int
        The columns of `X`: 2, or 1 for points on a line.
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

    def __init__(
        self,
        eps: float = 0.5,
        *,
        min_samples: int = 5,
        metric: str = "euclidean",
        metric_params: Optional[dict] = None,
        algorithm: str = "auto",
        leaf_size: int = 30,
        p: Optional[float] = None,
        n_jobs: Optional[int] = None,
    ) -> None:
        self.eps = eps
        self.min_samples = min_samples
        self.metric = metric
        self.metric_params = metric_params
        self.algorithm = algorithm
        self.leaf_size = leaf_size
        self.p = p
        self.n_jobs = n_jobs

    def fit(self, X: ArrayLike, y: Any = None, sample_weight: None = None) -> "DBSCAN":
        """Groups `X` and keeps the result in `labels_`, `core_sample_indices_` and `components_`.

        Parameters
        ----------
        X : array_like of shape (n, 2) or (n, 1)
            The points: a numpy array of any integer or floating dtype, a
            DataFrame with one or two numeric columns, or a list of pairs. Integer
            points that fit int32 are grouped as integers; other integers
            are converted to float64, as scikit-learn does (values beyond
            2**53 then round). float32 converts exactly.
        y : ignored
            For the estimator interface.
        sample_weight : None
            Not supported; anything but None raises TypeError.

        Returns
        -------
        self : DBSCAN
            The fitted estimator.

        Raises
        ------
        varkel.ParameterError
            A parameter outside what scikit-learn's DBSCAN takes (`eps` not
            finite or not above 0, `min_samples` below 1 or not an integer,
            an unknown metric or algorithm, a callable metric, `n_jobs` = 0,
            a minkowski power other than 1, 2 and inf). It is both a
            ValueError and a TypeError, as scikit-learn's parameter errors are.
        ValueError
            A wrong shape, NaN or infinity in `X`.
        TypeError
            A non-numeric `X` (strings, complex, sparse), a `sample_weight`.
        MemoryError
            When the memory for the grouping runs out.
        RuntimeError
            When this object's `fit` is already running in another thread.

        Notes
        -----
        Nothing is computed until every argument is checked, and a failed
        `fit` leaves the attributes of an earlier one as they were. The GIL
        is released while grouping; do not change `X` meanwhile. A pair
        exactly `eps` apart is decided in double precision as written under
        `metric`, the rule of a brute-force search; scikit-learn's trees may
        decide such a tie the other way.

        Examples
        --------
        >>> from varkel import DBSCAN
        >>> DBSCAN(eps=2, min_samples=2).fit([[0, 0], [0, 2], [9, 9]]).labels_
        array([ 0,  0, -1])
        """
        key = id(self)
        with _fitting_lock:
            if key in _fitting:
                raise RuntimeError(
                    f"{type(self).__name__}.fit is already running on this object in another thread; "
                    "fit a separate object in each thread (sklearn.base.clone)"
                )
            _fitting.add(key)
        try:
            return self._fit(X, sample_weight)
        finally:
            with _fitting_lock:
                _fitting.discard(key)

    def _fit(self, X: ArrayLike, sample_weight: None) -> "DBSCAN":
        array, names, labels, core = _density.fit(
            X,
            self.eps,
            self.min_samples,
            self.metric,
            self.metric_params,
            self.algorithm,
            self.leaf_size,
            self.p,
            self.n_jobs,
            sample_weight,
        )
        core_indices = np.flatnonzero(core)
        self.labels_ = labels
        self.core_sample_indices_ = core_indices
        self.components_ = array[core_indices]
        self.n_features_in_ = array.shape[1]
        if names is not None:
            self.feature_names_in_ = names
        elif hasattr(self, "feature_names_in_"):
            del self.feature_names_in_
        return self

    def fit_predict(self, X: ArrayLike, y: Any = None, sample_weight: None = None) -> np.ndarray:
        """Groups `X` and returns `labels_`.

        Parameters
        ----------
        X : array_like of shape (n, 2) or (n, 1)
            The points, as for :meth:`fit`.
        y : ignored
            For the estimator interface.
        sample_weight : None
            Not supported; anything but None raises TypeError.

        Returns
        -------
        labels : ndarray of shape (n,), intp
            0, 1, ... by each cluster's lowest core-point index; -1 for noise.

        Raises
        ------
        ValueError, TypeError, MemoryError, RuntimeError
            As :meth:`fit`.

        Examples
        --------
        >>> from varkel import DBSCAN
        >>> DBSCAN(eps=1, min_samples=1, metric="chebyshev").fit_predict([[0, 0], [1, 1], [3, 3]])
        array([0, 0, 1])
        """
        return self.fit(X, sample_weight=sample_weight).labels_
