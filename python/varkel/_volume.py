"""Labelled volumes: the objects of a 3-D mask, voxels joined across faces, edges or corners."""
from __future__ import annotations

from typing import Optional, Tuple

import numpy as np

from . import _varkel
from ._args import integer
from ._stats import VOLUME_STATS_DTYPE

# scikit-image's connectivity (the steps a neighbour may take across axes) as the engine's neighbour count.
_NEIGHBOURS = {1: 6, 2: 18, 3: 26}


def connectivity_arg(connectivity, ndim: int) -> Optional[int]:
    """connectivity checked against the image's dimensions: None or 1..ndim."""
    if connectivity is None:
        return None
    value = integer(connectivity, "connectivity", 1)
    if value > ndim:
        raise ValueError(f"connectivity must be 1..{ndim} for a {ndim}-D mask, got {value}")
    return value


def _voxels(array: np.ndarray, hidden: Optional[np.ndarray]) -> np.ndarray:
    """The volume as uint8 that the engine reads: a view when its bytes already are the mask, else one converted copy."""
    d, h, w = array.shape
    row = array.strides[1] if h > 1 else w
    direct = (
        hidden is None
        and array.dtype in (np.bool_, np.uint8)
        and (
            array.size == 0
            or (
                (w <= 1 or array.strides[2] == 1)
                and row >= w
                and (d <= 1 or array.strides[0] >= (h - 1) * row + w)
            )
        )
    )
    if direct:
        return array.view(np.uint8)
    voxels = np.empty(array.shape, dtype=np.bool_)  # C order whatever the input's layout
    np.not_equal(array, 0, out=voxels)
    if hidden is not None:
        np.greater(voxels, hidden, out=voxels)  # set and not masked
    return voxels.view(np.uint8)


def label_volume(
    array: np.ndarray,
    hidden: Optional[np.ndarray],
    out: np.ndarray,
    connectivity: Optional[int],
    eps: Optional[int],
    threads: int,
    stats: bool,
) -> Tuple[int, np.ndarray]:
    """Labels the 3-D array into out (checked by the caller). @return (N, records)."""
    connectivity = 3 if connectivity is None else connectivity
    eps = 2 if eps is None else integer(eps, "eps", 2)
    if eps > 2 and connectivity != 3:
        raise ValueError(f"eps = {eps} bridges gaps in every direction: it needs connectivity=3, got {connectivity}")
    _, n, raw = _varkel.label_volume(_voxels(array, hidden), _NEIGHBOURS[connectivity], eps, threads, stats, out)
    return n, raw.view(VOLUME_STATS_DTYPE)
