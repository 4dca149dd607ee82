"""Density grouping (DBSCAN): argument checks and conversion around the compiled entry (one or two
columns) and the tree-based path for more columns (_density_nd)."""
from __future__ import annotations

import math
import numbers
import os
import threading
from typing import Any, Optional, Tuple

import numpy as np

from . import _periodic, _varkel
from ._args import INT32_MAX, METRICS, check_point_count, integer, int32_overflow, is_bool
from ._stats import DENSITY3_STATS_DTYPE, DENSITY_STATS_DTYPE

ArrayLike = Any  # an (n, d) array, a DataFrame with numeric columns, or a list of rows

# scikit-learn's names for its neighbour searches; they differ only on pairs at eps within rounding (_ties).
ALGORITHMS = ("auto", "ball_tree", "kd_tree", "brute")

# Minkowski's p for the three metrics.
_MINKOWSKI = {1.0: _varkel.VK_MANHATTAN, 2.0: _varkel.VK_EUCLIDEAN, math.inf: _varkel.VK_CHEBYSHEV}


class ParameterError(ValueError, TypeError):
    """A parameter outside what the estimator takes.

    Both a ValueError and a TypeError, as scikit-learn's parameter errors
    are, so code that catches either from scikit-learn catches this too.
    """


class ComplexDataError(TypeError, ValueError):
    """Complex X: a TypeError (not a real number dtype) and, as scikit-learn raises it, a ValueError."""


def check_eps(eps: Any) -> float:
    """eps as a float: a finite real number above 0."""
    if is_bool(eps) or not isinstance(eps, numbers.Real):
        raise ParameterError(f"eps must be a real number, not {type(eps).__name__}")
    value = float(eps)
    if not math.isfinite(value) or value <= 0:
        raise ParameterError(f"eps must be a finite number above 0, got {eps!r}")
    return value


def check_min_samples(min_samples: Any) -> int:
    # No upper bound: more than the points there are makes every point noise.
    return integer(min_samples, "min_samples", 1, int32=False, error=ParameterError)


def check_leaf_size(leaf_size: Any) -> int:
    """scikit-learn's tree leaf size: checked as it checks it; a tree is built only for ties (_ties)."""
    return integer(leaf_size, "leaf_size", 1, int32=False, error=ParameterError)


def check_algorithm(algorithm: Any) -> str:
    if not isinstance(algorithm, str) or algorithm not in ALGORITHMS:
        known = ", ".join(repr(a) for a in ALGORITHMS)
        raise ParameterError(f"algorithm must be one of {known}, got {algorithm!r}")
    return algorithm


def _check_p(p: Any, where: str) -> Optional[float]:
    if p is None:
        return None
    if is_bool(p) or not isinstance(p, numbers.Real) or math.isnan(p) or p < 0:
        raise ParameterError(f"{where} must be a real number of 0 or more, or None, got {p!r}")
    return float(p)


def check_metric(metric: Any, p: Any = None, metric_params: Any = None) -> int:
    """The engine's number for a metric name, with scikit-learn's p and metric_params.

    "minkowski" takes p from metric_params, else from p, else 2: p = 1, 2 and
    inf are manhattan, euclidean and chebyshev; another p has no metric here.
    """
    if callable(metric):
        raise ParameterError("metric must be the name of a metric; callables are not supported")
    if not isinstance(metric, str):
        raise ParameterError(f"metric must be a string, not {type(metric).__name__}")
    if metric_params is not None and not isinstance(metric_params, dict):
        raise ParameterError(f"metric_params must be a dict or None, not {type(metric_params).__name__}")
    power = _check_p(p, "p")
    params = dict(metric_params or {})
    if metric == "minkowski":
        if "p" in params:
            power = _check_p(params.pop("p"), "metric_params['p']")
        power = 2.0 if power is None else power
        if params:
            raise ParameterError(f"metric_params {sorted(params)!r} are not taken by the minkowski metric; only 'p' is")
        if power not in _MINKOWSKI:
            raise ParameterError(
                f"minkowski with p={power:g} has no metric here: "
                "p = 1 (manhattan), 2 (euclidean) or inf (chebyshev)"
            )
        return _MINKOWSKI[power]
    try:
        code = METRICS[metric]
    except KeyError:
        known = ", ".join(repr(m) for m in (*METRICS, "minkowski"))
        raise ParameterError(f"unknown metric {metric!r}; the metrics are {known}") from None
    if params:
        raise ParameterError(f"metric_params {sorted(params)!r} are not taken by the {metric} metric")
    return code


def check_n_jobs(n_jobs: Any) -> int:
    """The engine's thread count (0: all cores) for scikit-learn's n_jobs."""
    if n_jobs is None:
        return 1
    value = integer(n_jobs, "n_jobs", int32=False, error=ParameterError, expected="an integer or None")
    if value == 0:
        raise ParameterError("n_jobs must not be 0: None or 1 for one thread, -1 for all cores, k > 1 for k threads")
    if value == -1:
        return 0
    if value < -1:
        # As joblib counts: -2 is all cores but one.
        return max(1, (os.cpu_count() or 1) + 1 + value)
    return min(value, INT32_MAX)


def _reject_sparse(X: Any) -> None:
    if hasattr(X, "tocsr") and hasattr(X, "nnz"):
        raise TypeError("sparse input is not supported; pass a dense array (X.toarray())")


def _from_frame(X: Any) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """A DataFrame's numeric columns as an array, and its column names when they are all strings."""
    kinds = []
    for name, dtype in zip(X.columns, X.dtypes):
        kind = getattr(dtype, "kind", "O")
        if kind not in "biuf":
            raise TypeError(f"column {name!r} of X must be numeric, got dtype {dtype}")
        kinds.append(kind)
    names = None
    if len(X.columns) and all(isinstance(c, str) for c in X.columns):
        names = np.asarray(list(X.columns), dtype=object)
    plain = all(isinstance(d, np.dtype) for d in X.dtypes)
    if plain and kinds and all(k in "biu" for k in kinds):
        return X.to_numpy(), names
    # Nullable columns: a missing value becomes NaN, which is then refused.
    return X.to_numpy(dtype=np.float64, na_value=np.nan), names


def as_array(X: ArrayLike) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """X as a numeric numpy array of shape (n, d), d >= 1, as given where possible, and its column names if any."""
    _reject_sparse(X)
    names = None
    if hasattr(X, "columns") and hasattr(X, "dtypes") and hasattr(X, "to_numpy"):
        array, names = _from_frame(X)
    else:
        try:
            array = np.asarray(X)
        except ValueError as error:
            raise ValueError(f"X must be an (n, d) array of numbers or a list of rows: {error}") from None
        if not isinstance(X, np.ndarray) and array.shape == (0,):
            # [] has no shape of its own: no points.
            array = np.empty((0, 2))
    if array.dtype == object:
        try:
            array = array.astype(np.float64)
        except (TypeError, ValueError) as error:
            raise TypeError(f"X must hold numbers; an element could not be read as one ({error})") from None
    if array.dtype.kind == "c":
        raise ComplexDataError(f"X must have a real number dtype, got {array.dtype}: Complex data not supported")
    if array.dtype.kind not in "biuf":
        raise TypeError(f"X must have a real number dtype, got {array.dtype}")
    if array.ndim != 2:
        raise ValueError(
            f"X must be a 2-D array of shape (n, d), got shape {array.shape}"
            + ("; a single point is X.reshape(1, -1)" if array.ndim == 1 else "")
        )
    if array.shape[1] == 0:
        raise ValueError(f"Found array with 0 feature(s) (shape={array.shape}) while a minimum of 1 is required.")
    check_point_count(array.shape[0])
    return array, names


def engine_points(array: np.ndarray) -> np.ndarray:
    """The points as the engine reads them: C-contiguous int32 when every value fits, else float64.

    One column is the line y = 0: every metric then measures |dx| alone.

    A C-contiguous native int32 or float64 array is returned as it is.
    Other integers are converted to float64, as scikit-learn does (values
    beyond 2**53 then round). float32 and float16 convert exactly.
    NaN and infinity raise ValueError.
    """
    points = _engine_points(array)
    if points.shape[1] == 1:
        points = np.hstack([points, np.zeros_like(points)])
    return points


def _engine_points(array: np.ndarray) -> np.ndarray:
    """int32 when every value fits, else float64; NaN and infinity refused."""
    kind = array.dtype.kind
    if kind in "biu":
        if int32_overflow(array) is None:
            return np.ascontiguousarray(array, dtype=np.int32)
        return np.ascontiguousarray(array, dtype=np.float64)
    return float_points(array)


def float_points(array: np.ndarray) -> np.ndarray:
    """The points as C-contiguous float64; NaN and infinity raise ValueError."""
    with np.errstate(over="ignore"):
        points = np.ascontiguousarray(array, dtype=np.float64)
    finite = np.isfinite(points)
    if not finite.all():
        row = int(np.flatnonzero(~finite.all(axis=1))[0])
        if np.isfinite(array[row]).all():
            raise ValueError(f"X holds {array[row].tolist()} in row {row}, beyond the float64 range")
        what = "NaN" if np.isnan(array[row]).any() else "infinity"
        raise ValueError(f"X contains {what} (first in row {row}); every coordinate must be finite")
    return points


def run(
    points: np.ndarray,
    eps: float,
    min_samples: int,
    metric: int,
    threads: int,
    stats: bool = False,
    noise_label: int = -1,
    wide: bool = True,
    weights: Optional[np.ndarray] = None,
) -> Tuple[np.ndarray, np.ndarray, Optional[np.ndarray]]:
    """The grouping of checked, converted points: labels (noise_label for noise, the clusters
    after it; intp when wide, else int32), core flags, and with stats the clusters' records.
    weights (float64, checked by as_weights) need float64 points in the plane."""
    labels, core, records, _ = run_counted(points, eps, min_samples, metric, threads, stats, noise_label, wide, weights)
    return labels, core, records


def run_counted(
    points: np.ndarray,
    eps: float,
    min_samples: int,
    metric: int,
    threads: int,
    stats: bool = False,
    noise_label: int = -1,
    wide: bool = True,
    weights: Optional[np.ndarray] = None,
) -> Tuple[np.ndarray, np.ndarray, Optional[np.ndarray], int]:
    """As run, and the ties the engine met (pairs at eps within rounding; see varkel._ties)."""
    n = points.shape[0]
    # Three columns are points in space: their own entries and records.
    records = DENSITY3_STATS_DTYPE if points.shape[1] == 3 else DENSITY_STATS_DTYPE
    if min_samples > n and weights is None:
        # No point can have that many neighbours: all noise, without asking the engine.
        labels = np.full(n, noise_label, dtype=np.intp if wide else np.int32)
        return labels, np.zeros(n, dtype=bool), np.zeros(0, records) if stats else None, 0
    labels, core, _, raw, ties = _varkel.density(points, eps, threads, min_samples, metric, stats, noise_label, wide, weights)
    return labels, core, raw.view(records) if stats else None, int(ties)


def check_sample_weight(sample_weight: Any) -> None:
    """The Dask layer's rule: it takes no weights."""
    if sample_weight is not None:
        raise TypeError("sample_weight is not supported: every point counts once (pass sample_weight=None)")


def as_weights(sample_weight: Any, n: int) -> Optional[np.ndarray]:
    """sample_weight checked as scikit-learn checks it: None, a number (every point that
    weight) or n finite real numbers; as C-contiguous float64, or None for no weights."""
    if sample_weight is None:
        return None
    if isinstance(sample_weight, numbers.Number):
        if isinstance(sample_weight, numbers.Complex) and not isinstance(sample_weight, numbers.Real):
            raise ValueError("Complex data not supported: sample_weight must be real")
        weights = np.full(n, float(sample_weight))
    else:
        _reject_sparse(sample_weight)
        try:
            given = np.asarray(sample_weight)
        except ValueError as error:
            raise ValueError(f"sample_weight must be a 1-D array of numbers: {error}") from None
        if given.ndim == 0:
            raise TypeError(f"Singleton array {given!r} cannot be considered a valid collection of sample weights.")
        if given.dtype.kind == "c":
            raise ValueError("Complex data not supported: sample_weight must be real")
        try:
            weights = np.asarray(given, dtype=np.float64)
        except (TypeError, ValueError) as error:
            raise ValueError(f"sample_weight must hold numbers: {error}") from None
        if weights.ndim != 1:
            raise ValueError("Sample weights must be 1D array or scalar")
        if weights.shape != (n,):
            raise ValueError(f"sample_weight.shape == {weights.shape}, expected {(n,)}!")
    finite = np.isfinite(weights)
    if not finite.all():
        what = "NaN" if np.isnan(weights).any() else "infinity or a value too large for dtype('float64')"
        raise ValueError(f"Input sample_weight contains {what}.")
    return np.ascontiguousarray(weights)


def _group(
    array: np.ndarray, eps: float, min_samples: int, metric: int, leaf_size: int, threads: int,
    weights: Optional[np.ndarray], algorithm: str = "auto",
) -> Tuple[np.ndarray, np.ndarray]:
    """Labels and core flags of checked points: up to three columns on the engine (weights in the plane),
    more from a tree; ties at eps remade as scikit-learn's trees decide them."""
    columns = array.shape[1]
    on_engine = columns <= 2 or (columns == 3 and weights is None)
    if on_engine and not (weights is not None and min_samples > INT32_MAX):
        points = engine_points(array)
        if weights is not None and points.dtype != np.float64:
            points = points.astype(np.float64)  # the weighted entry reads doubles; int32 converts exactly
        labels, core, _, ties = run_counted(points, eps, min_samples, metric, threads, weights=weights)
        if ties:
            from . import _ties

            labels, core = _ties.as_tree_decides(array, labels, core, eps, min_samples, algorithm, leaf_size, weights)
        return labels, core
    from . import _density_nd

    # One or two columns here: weights against a min_samples beyond the engine's int32, decided by the
    # engine's formula rather than a tree's, so that the rule stays the brute-force one.
    exact = columns <= 2
    return _density_nd.density(float_points(array), eps, min_samples, metric, leaf_size, threads, weights, exact)


# Objects in a fit now, by id: kept outside the objects so that pickling, clone()
# and get_params() never meet a lock.
_fitting: set = set()
_fitting_lock = threading.Lock()


class DensityEstimator:
    """The estimator's arguments and fit, without scikit-learn's base classes: the
    function form fits one of these, the class varkel.DBSCAN derives from it."""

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
        box: Any = None,
    ) -> None:
        self.eps = eps
        self.min_samples = min_samples
        self.metric = metric
        self.metric_params = metric_params
        self.algorithm = algorithm
        self.leaf_size = leaf_size
        self.p = p
        self.n_jobs = n_jobs
        self.box = box

    def fit(self, X: ArrayLike, y: Any = None, sample_weight: Any = None) -> "DensityEstimator":
        """Groups `X` and keeps the result in `labels_`, `core_sample_indices_` and `components_`.

        Parameters
        ----------
        X : array_like of shape (n, d)
            The points: a numpy array of any integer or floating dtype, a
            DataFrame with numeric columns, or a list of rows. One or two
            columns are grouped by the engine: integer points that fit int32
            as integers, other integers converted to float64, as scikit-learn
            does (values beyond 2**53 then round); float32 converts exactly.
            Three or more columns are grouped as float64 from the neighbour
            lists of scikit-learn's KDTree (scipy's cKDTree without it).
        y : ignored
            For the estimator interface.
        sample_weight : array_like of shape (n,), float or None, default None
            The weight of each point (a number: every point's). A point is
            core when the weights of the points within `eps`, itself
            included, sum to at least `min_samples`; weights may be zero or
            negative. None: every point weighs 1.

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
            A wrong shape, NaN or infinity in `X`; complex `X`; a
            `sample_weight` of another length or shape, NaN or infinite.
        TypeError
            A non-numeric `X` (strings, complex, sparse).
        MemoryError
            When the memory for the grouping runs out.
        RuntimeError
            When this object's `fit` is already running in another thread.

        Notes
        -----
        Nothing is computed until every argument is checked, and a failed
        `fit` leaves the attributes of an earlier one as they were. The GIL
        is released while grouping; do not change `X` meanwhile. A pair is
        decided in double precision as written under `metric`. Where a
        euclidean pair lies at `eps` within rounding (or `eps*eps`
        overflows), scikit-learn's trees may decide it otherwise: with
        `algorithm` "auto", "kd_tree" or "ball_tree" the result is then
        remade from scikit-learn's own neighbour search, so the labels are
        its labels; "brute" keeps the exact squared rule
        ``dx*dx + dy*dy <= eps*eps``.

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

    def _fit(self, X: ArrayLike, sample_weight: Any) -> "DensityEstimator":
        eps = check_eps(self.eps)
        min_samples = check_min_samples(self.min_samples)
        code = check_metric(self.metric, self.p, self.metric_params)
        check_algorithm(self.algorithm)
        leaf_size = check_leaf_size(self.leaf_size)
        threads = check_n_jobs(self.n_jobs)
        array, names = as_array(X)
        weights = as_weights(sample_weight, array.shape[0])
        if self.box is None:
            labels, core = _group(array, eps, min_samples, code, leaf_size, threads, weights, self.algorithm)
        else:
            if weights is not None:
                raise ValueError("sample_weight is not supported with box: give one or the other")
            if array.shape[1] > 3:
                raise ValueError(f"box takes points of 1, 2 or 3 columns, got {array.shape[1]}")
            labels, core = _periodic.density(engine_points(array), array.shape[1], self.box, eps, min_samples, code, threads, run)
        core_indices = np.flatnonzero(core)
        self.labels_ = labels
        self.core_sample_indices_ = core_indices
        # No core point: an empty float64 array, as scikit-learn makes it.
        self.components_ = array[core_indices] if core_indices.size else np.empty((0, array.shape[1]))
        self.n_features_in_ = array.shape[1]
        if names is not None:
            self.feature_names_in_ = names
        elif hasattr(self, "feature_names_in_"):
            del self.feature_names_in_
        return self

    def fit_predict(self, X: ArrayLike, y: Any = None, sample_weight: Any = None) -> np.ndarray:
        """Groups `X` and returns `labels_`.

        Parameters
        ----------
        X : array_like of shape (n, d)
            The points, as for :meth:`fit`.
        y : ignored
            For the estimator interface.
        sample_weight : array_like of shape (n,), float or None, default None
            The weight of each point, as for :meth:`fit`.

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


def dbscan(
    X: ArrayLike,
    eps: float = 0.5,
    *,
    min_samples: int = 5,
    metric: str = "minkowski",
    metric_params: Optional[dict] = None,
    algorithm: str = "auto",
    leaf_size: int = 30,
    p: Optional[float] = 2,
    sample_weight: Any = None,
    n_jobs: Optional[int] = None,
    box: Any = None,
) -> Tuple[np.ndarray, np.ndarray]:
    """Density grouping (DBSCAN) of points, as ``sklearn.cluster.dbscan``.

    A point is a core point when at least `min_samples` points, itself
    included, lie within `eps` of it (with `sample_weight`: when their
    weights sum to at least `min_samples`). Clusters are the connected sets of core
    points, a core point joining every core point within `eps`. A point that
    is not core but lies within `eps` of a core point is a border point of
    the lowest-numbered such cluster; every other point is noise.

    Parameters
    ----------
    X : array_like of shape (n, d)
        The points, one per row: a numpy array of any integer or floating
        dtype, a DataFrame with numeric columns, or a list of rows. One or
        two columns are grouped by the engine: integer points that fit int32
        as integers, other integers converted to float64, as scikit-learn
        does (values beyond 2**53 then round); float32 converts exactly.
        Three or more columns are grouped as float64 from the neighbour
        lists of scikit-learn's KDTree (scipy's cKDTree without it).
    eps : float, default 0.5
        The neighbourhood radius, inclusive: a distance of exactly `eps` is
        within it. Finite and above 0.
    min_samples : int, default 5
        Points within `eps`, the point itself included, that make a core
        point. At least 1.
    metric : {"minkowski", "euclidean", "chebyshev", "manhattan"}, default "minkowski"
        ``dx*dx + dy*dy <= eps*eps``, ``max(|dx|, |dy|) <= eps`` or
        ``|dx| + |dy| <= eps`` (over every column), in double precision. The aliases "l2",
        "cityblock" and "l1" are accepted; "minkowski" is one of the three
        by `p`.
    metric_params : dict or None, default None
        Only ``{"p": ...}`` with "minkowski", which then overrides `p`.
    algorithm : {"auto", "ball_tree", "kd_tree", "brute"}, default "auto"
        Accepted as scikit-learn accepts it; it matters only for pairs at
        `eps` within rounding (see Notes).
    leaf_size : int, default 30
        Accepted as scikit-learn accepts it (an integer of 1 or more); the
        k-d tree's leaf size with four or more columns, and for pairs at `eps`
        within rounding; else unused.
    p : float or None, default 2
        The power of "minkowski": 1, 2 or ``inf`` (None is 2); another power
        raises ParameterError. Unused by the other metrics.
    sample_weight : array_like of shape (n,), float or None, default None
        The weight of each point (a number: every point's); zero and
        negative weights are allowed. None: every point weighs 1.
    n_jobs : int or None, default None
        Threads: None or 1 for one, -1 for all cores, k > 1 for k.
    box : float or sequence of (float or None), default None
        Periods of a periodic box, one for every column or one per column
        (None: the column does not wrap). See Notes.

    Returns
    -------
    core_sample_indices : ndarray of shape (n_core,), int64
        Indices of the core points, ascending.
    labels : ndarray of shape (n,), intp
        Cluster of each point, 0, 1, ... in ascending order of each
        cluster's lowest core-point index; -1 for noise.

    Raises
    ------
    ParameterError
        A parameter outside what scikit-learn's dbscan takes (`eps` not
        finite or not above 0, `min_samples` below 1 or not an integer, an
        unknown metric or algorithm, a callable metric, `n_jobs` = 0, a
        minkowski power other than 1, 2 and inf). It is both a ValueError
        and a TypeError, as scikit-learn's parameter errors are.
    ValueError
        A wrong shape, NaN or infinity in `X`; complex `X`; a
        `sample_weight` of another length or shape, NaN or infinite.
    TypeError
        A non-numeric `X` (strings, complex, sparse).
    MemoryError
        When the memory for the grouping runs out.

    Notes
    -----
    Nothing is computed until every argument is checked. The GIL is
    released while grouping; do not change `X` meanwhile. A pair is decided
    in double precision as written under `metric`. Where a euclidean pair
    lies at `eps` within rounding (or `eps*eps` overflows), scikit-learn's
    trees may decide it otherwise: with `algorithm` "auto", "kd_tree" or
    "ball_tree" the result is then remade from scikit-learn's own neighbour
    search, so the labels are its labels; "brute" keeps the exact squared
    rule ``dx*dx + dy*dy <= eps*eps``. With four or more columns (or
    weights in space) scikit-learn's KDTree decides, as in its DBSCAN with
    ``algorithm="kd_tree"``. Weight sums are in double in an order of
    varkel's choosing: weights whose partial sums are exact (integers, small
    binary fractions) decide exactly.

    With `box`, coordinates on a periodic column must lie in ``[0, L)``
    and ``L > 2 * eps``. The images of a coordinate x are ``x + L`` and
    ``x - L`` (exact for integers and integer L, else rounded once in
    double), and b is within `eps` of a when some image of b is, measured
    from a as above: core counts, cluster links and border points all go
    by the nearest image. For integer points and integer L every step is
    exact; for floats, a pair whose distance across a face rounds to
    exactly `eps` may be decided by the rounding.

    Examples
    --------
    >>> import numpy as np
    >>> import varkel
    >>> X = np.array([[0, 0], [0, 1], [1, 0], [5, 5], [5, 6], [9, 0]])
    >>> core, labels = varkel.dbscan(X, eps=1.5, min_samples=2)
    >>> core
    array([0, 1, 2, 3, 4])
    >>> labels
    array([ 0,  0,  0,  1,  1, -1])
    """
    estimator = DensityEstimator(
        eps,
        min_samples=min_samples,
        metric=metric,
        metric_params=metric_params,
        algorithm=algorithm,
        leaf_size=leaf_size,
        p=p,
        n_jobs=n_jobs,
        box=box,
    ).fit(X, sample_weight=sample_weight)
    return estimator.core_sample_indices_, estimator.labels_


def release_memory() -> None:
    """Frees the buffers that idle density engines keep between calls."""
    _varkel.release_density_memory()
