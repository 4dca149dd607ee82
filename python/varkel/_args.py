"""Argument conversion and bounds shared by every entry: the int32 range, integer
arguments, and the metric names the engine knows."""
from __future__ import annotations

import operator
from typing import Any, Optional, Type

import numpy as np

from . import _varkel

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1

# The engine's metrics: each by its name (as the command line offers them), then scikit-learn's aliases.
METRIC_NAMES = ("euclidean", "chebyshev", "manhattan")
METRICS = dict(zip(METRIC_NAMES, (_varkel.VK_EUCLIDEAN, _varkel.VK_CHEBYSHEV, _varkel.VK_MANHATTAN)))
METRICS.update({alias: METRICS[name] for alias, name in (("l2", "euclidean"), ("cityblock", "manhattan"), ("l1", "manhattan"))})


def is_bool(value: Any) -> bool:
    return isinstance(value, (bool, np.bool_))


def integer(
    value: Any,
    name: str,
    minimum: Optional[int] = None,
    *,
    int32: bool = True,
    error: Optional[Type[Exception]] = None,
    expected: str = "an integer",
) -> int:
    """An integer argument: no bool, no float, no truncation, at least minimum.

    A wrong type raises TypeError, a value below minimum ValueError and, with
    int32 (what the C calls take), one above INT32_MAX OverflowError; error, when
    given, is the one class raised for every case. expected says what the type
    errors ask for.
    """
    if is_bool(value):
        raise (error or TypeError)(f"{name} must be {expected}, not bool")
    try:
        value = operator.index(value)
    except TypeError:
        raise (error or TypeError)(f"{name} must be {expected}, not {type(value).__name__}") from None
    if minimum is not None and value < minimum:
        raise (error or ValueError)(f"{name} must be at least {minimum}, got {value}")
    if int32 and value > INT32_MAX:
        raise (error or OverflowError)(f"{name} must fit a signed 32-bit integer, got {value}")
    return value


def check_point_count(n: int) -> None:
    if n > INT32_MAX:
        raise ValueError(f"at most {INT32_MAX} points can be grouped, got {n}")


def outside_int32(low: int, high: int) -> Optional[int]:
    """The first of low and high outside int32, or None when both fit."""
    if low < INT32_MIN:
        return low
    return high if high > INT32_MAX else None


def int32_overflow(values: np.ndarray) -> Optional[int]:
    """A value of an integer array outside int32 (its least or greatest), or None when all fit."""
    if values.size == 0 or np.can_cast(values.dtype, np.int32):
        return None
    return outside_int32(int(values.min()), int(values.max()))


def overflow_error(what: str, bad: int) -> OverflowError:
    return OverflowError(f"{what} holds {bad}, outside the signed 32-bit range")


def check_int32(values: np.ndarray, what: str) -> None:
    """OverflowError when an integer array holds a value outside int32."""
    bad = int32_overflow(values)
    if bad is not None:
        raise overflow_error(what, bad)
