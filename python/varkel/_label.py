"""Labelled images: the objects of a mask, pixels within a Chebyshev gap joined."""
from __future__ import annotations

from typing import Literal, Optional, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

from . import _varkel
from ._args import INT32_MAX, integer
from ._stats import LABEL_STATS_DTYPE
from ._volume import connectivity_arg, label_volume

# A band of this many pixels at a time: the engine's buffers for a band (about
# 3 bytes a pixel on a half-full random mask) and a converted band stay small
# beside the 4-byte label image, and a band still feeds 4 engine threads.
BAND_PIXELS = 1 << 22
RELABEL_PIXELS = 1 << 18

_MASKED = ("data", "background")
_TOO_HARD = getattr(np, "exceptions", np).TooHardError


def _image(mask, masked: str) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """The mask as a 2-D numeric or bool ndarray (an ndarray as it is), and the masked pixels to clear (or None)."""
    if masked not in _MASKED:
        raise ValueError(f"masked must be 'data' or 'background', got {masked!r}")
    hidden = None
    if isinstance(mask, np.ma.MaskedArray):
        if masked == "background" and np.ma.getmask(mask) is not np.ma.nomask:
            hidden = np.ma.getmask(mask)
        mask = np.ma.getdata(mask)
    array = np.asarray(mask)
    if array.dtype == object:
        raise TypeError(
            "mask has dtype object (a pandas nullable column or mixed values?): "
            "convert it to bool first, e.g. mask.fillna(0).astype(bool)"
        )
    if array.dtype.kind not in "biufc":
        raise TypeError(f"mask must have a bool or numeric dtype, got {array.dtype}")
    if array.ndim not in (2, 3):
        raise ValueError(
            f"mask must be a 2-D image or a 3-D volume, got {array.ndim} dimension(s) of shape {array.shape}"
        )
    if max(array.shape) > INT32_MAX:
        raise ValueError(f"mask has a side of {max(array.shape)}, at most {INT32_MAX} are supported")
    return array, hidden


def _overlaps(a: np.ndarray, b: np.ndarray) -> bool:
    if not np.may_share_memory(a, b):
        return False
    try:
        return bool(np.shares_memory(a, b, max_work=100_000))
    except _TOO_HARD:
        return True


def _output(output, shape, inputs) -> np.ndarray:
    """The array the labels go into: output checked, or a fresh one."""
    if output is None:
        return np.empty(shape, dtype=np.int32)
    if not isinstance(output, np.ndarray) or isinstance(output, np.ma.MaskedArray):
        raise TypeError(f"output must be a numpy array of int32, got {type(output).__name__}")
    if output.dtype != np.int32:
        raise TypeError(f"output must have dtype int32 (native order), got {output.dtype}")
    if output.shape != shape:
        raise ValueError(f"output has shape {output.shape}, the mask {shape}")
    if not output.flags.c_contiguous:
        raise ValueError("output must be C-contiguous, e.g. np.empty(mask.shape, np.int32)")
    if not output.flags.writeable:
        raise ValueError("output is read-only")
    if any(_overlaps(output, a) for a in inputs if a is not None):
        raise ValueError("output shares memory with the mask: the labels would overwrite it while it is read")
    return output


def _bands(array: np.ndarray, hidden: Optional[np.ndarray], rows: int):
    """The mask's bands of rows as uint8 arrays the engine reads: views when each byte is a pixel
    (bool, uint8, int8: nonzero as a byte when nonzero as a value) and each row a run of bytes,
    whatever the step between rows; else converted into one reused band."""
    h, w = array.shape
    direct = (
        hidden is None
        and array.dtype in (np.bool_, np.uint8, np.int8)
        and (array.size == 0 or w <= 1 or array.strides[1] == 1)
        and (array.size == 0 or h <= 1 or array.strides[0] >= w)
    )
    if direct:
        pixels = array.view(np.uint8)
        return lambda r0, r1: pixels[r0:r1]
    band = np.empty((min(rows, h), w), dtype=np.bool_)

    def convert(r0, r1):
        into = band[: r1 - r0]
        np.not_equal(array[r0:r1], 0, out=into)
        if hidden is not None:
            np.greater(into, hidden[r0:r1], out=into)  # set and not masked
        return into.view(np.uint8)

    return convert


def _strip_joins(ids: np.ndarray, eps: int, threads: int) -> Tuple[np.ndarray, np.ndarray]:
    """Pairs (least id, id) of the ids (0 background) that one object of the strip holds."""
    objects, _, _ = _varkel.label_mask((ids != 0).view(np.uint8), eps, threads, False)
    held = objects != 0
    obj, key = objects[held], ids[held]
    order = np.lexsort((key, obj))
    obj, key = obj[order], key[order]
    starts = np.flatnonzero(np.r_[True, obj[1:] != obj[:-1]]) if obj.size else np.zeros(0, np.intp)
    least = np.repeat(key[starts], np.diff(np.r_[starts, obj.size]))
    keep = key != least
    keep[1:] &= (key[1:] != key[:-1]) | (obj[1:] != obj[:-1])
    return least[keep], key[keep]


def _least_linked(a: np.ndarray, b: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """The nodes of the links a - b (sorted) and, for each, the least node linked to it."""
    nodes = np.unique(np.concatenate([a, b]))
    ia, ib = np.searchsorted(nodes, a), np.searchsorted(nodes, b)
    parent = np.arange(nodes.size)
    # Roots hook onto the lesser root of a link, then every node jumps to its
    # root; parent[i] <= i always, so no cycle forms and each round ends a root.
    while True:
        ra, rb = parent[ia], parent[ib]
        apart = ra != rb
        if not apart.any():
            return nodes, nodes[parent]
        hi, lo = np.maximum(ra[apart], rb[apart]), np.minimum(ra[apart], rb[apart])
        order = np.lexsort((lo, hi))
        hi, lo = hi[order], lo[order]
        first = np.r_[True, hi[1:] != hi[:-1]]
        parent[hi[first]] = lo[first]
        while True:
            up = parent[parent]
            if np.array_equal(up, parent):
                break
            parent = up


def _label_bands(array, hidden, out, eps, threads, stats):
    """Labels the mask into out; a mask of more than one band is labelled a band at a time and numbered after."""
    h, w = array.shape
    reach = eps - 1
    # Bands at least reach rows high: a seam strip then meets only the two bands beside it.
    rows = max(1, reach, BAND_PIXELS // max(w, 1))
    source = _bands(array, hidden, rows)
    if h <= rows:
        _, n, raw = _varkel.label_mask(source(0, h), eps, threads, stats, out)
        return n, raw.view(LABEL_STATS_DTYPE)
    # Pass 1: each band's own labels 1..n_k, its objects provisional ids off_k + 1..off_k + n_k
    # (raster order of first pixel), and the ids one object of a seam strip joins.
    starts = list(range(0, h, rows))
    offsets, records, links_a, links_b = [0], [], [], []
    for k, r0 in enumerate(starts):
        r1 = min(h, r0 + rows)
        _, n_k, raw = _varkel.label_mask(source(r0, r1), eps, threads, stats, out[r0:r1])
        if stats:
            rec = raw.view(LABEL_STATS_DTYPE)
            rec["first"] += r0 * w
            rec["y_min"] += r0
            rec["y_max"] += r0
            rec["sum_y"] += r0 * rec["count"]
            records.append(rec)
        if k > 0 and reach > 0:
            ids = out[r0 - reach : min(h, r0 + reach)].astype(np.int64)
            np.add(ids[:reach], offsets[-2], out=ids[:reach], where=ids[:reach] != 0)
            np.add(ids[reach:], offsets[-1], out=ids[reach:], where=ids[reach:] != 0)
            a, b = _strip_joins(ids, eps, threads)
            links_a.append(a)
            links_b.append(b)
        offsets.append(offsets[-1] + n_k)
    # A U-shaped object joins two objects of a band through a later band, so
    # nothing is numbered before every seam is in.
    if links_a:
        nodes, least = _least_linked(np.concatenate(links_a), np.concatenate(links_b))
    else:
        nodes = least = np.zeros(0, np.int64)
    joined = nodes != least  # provisional ids that a lesser one absorbs, ascending
    absorbed, into = nodes[joined], least[joined]
    n = offsets[-1] - absorbed.size
    if n > INT32_MAX:
        raise ValueError(f"the mask has {n} objects, more than 2^31 - 1 labels hold")
    # Pass 2: a kept id loses one for every absorbed id below it; an absorbed id takes its root's number.
    into_final = into - np.searchsorted(absorbed, into)
    result = np.zeros(n, dtype=LABEL_STATS_DTYPE) if stats else np.zeros(0, dtype=LABEL_STATS_DTYPE)
    merges = []
    for k, r0 in enumerate(starts):
        r1 = min(h, r0 + rows)
        lo, hi = offsets[k], offsets[k + 1]
        ids = np.arange(lo, hi + 1, dtype=np.int64)
        lut = ids - np.searchsorted(absorbed, ids)
        a0, a1 = np.searchsorted(absorbed, [lo + 1, hi + 1])
        lut[absorbed[a0:a1] - lo] = into_final[a0:a1]
        lut[0] = 0
        if stats:
            kept = np.ones(hi - lo, dtype=bool)
            kept[absorbed[a0:a1] - lo - 1] = False
            result[lut[1:][kept] - 1] = records[k][kept]
            merges.append((lut[1:][~kept] - 1, records[k][~kept]))
        if lo == 0 and a1 == 0:
            continue  # the first band before any absorbed id keeps its numbers
        lut = lut.astype(np.int32)
        # take reads the labels as intp: a few rows at a time keep that copy small.
        step = max(1, RELABEL_PIXELS // max(w, 1))
        for s0 in range(r0, r1, step):
            part = out[s0 : min(r1, s0 + step)]
            np.take(lut, part, out=part, mode="clip")
    for to, rec in merges:
        for field in ("count", "sum_x", "sum_y"):
            np.add.at(result[field], to, rec[field])
        for field in ("first", "x_min", "y_min"):
            np.minimum.at(result[field], to, rec[field])
        for field in ("x_max", "y_max"):
            np.maximum.at(result[field], to, rec[field])
    return n, result


@overload
def label(
    mask: npt.ArrayLike,
    eps: Optional[int] = ...,
    *,
    connectivity: Optional[int] = ...,
    stats: Literal[False] = ...,
    threads: int = ...,
    output: Optional[np.ndarray] = ...,
    masked: Literal["data", "background"] = ...,
) -> Tuple[np.ndarray, int]: ...
@overload
def label(
    mask: npt.ArrayLike,
    eps: Optional[int] = ...,
    *,
    connectivity: Optional[int] = ...,
    stats: Literal[True],
    threads: int = ...,
    output: Optional[np.ndarray] = ...,
    masked: Literal["data", "background"] = ...,
) -> Tuple[np.ndarray, int, np.ndarray]: ...


def label(
    mask: npt.ArrayLike,
    eps: Optional[int] = None,
    *,
    connectivity: Optional[int] = None,
    stats: bool = False,
    threads: int = 1,
    output: Optional[np.ndarray] = None,
    masked: Literal["data", "background"] = "data",
) -> Union[Tuple[np.ndarray, int], Tuple[np.ndarray, int, np.ndarray]]:
    """Labels the objects of a 2-D mask or a 3-D volume.

    Two set pixels belong to one object when they are linked by a chain of
    set pixels, each within ``eps - 1`` rows and ``eps - 1`` columns of the
    next. With ``eps=2`` the objects are the 8-connected components, and the
    labels equal those of ``scipy.ndimage.label(mask, np.ones((3, 3)))``.
    A 3-D volume (planes, rows, columns) is labelled with neighbours across
    faces, edges and corners as ``connectivity`` says, and the labels equal
    those of ``scipy.ndimage.label(volume,
    generate_binary_structure(3, connectivity))``.

    Parameters
    ----------
    mask : array_like, 2-D or 3-D, bool or numeric
        Any nonzero pixel is set, as ``mask != 0`` says: NaN is set, -0.0
        is not. A bool, uint8 or int8 array whose rows are runs of bytes (any row
        or plane step, ``mask[::2]`` and column slices too) is read in place; for an image,
        other dtypes and layouts are converted a band of rows at a time,
        never as a whole copy; for a volume, into one bool copy (a quarter
        of the labels' bytes).
    eps : int, optional
        The gap: pixels (voxels) whose differences along every axis are
        below ``eps`` are neighbours; 2 when not given. ``eps=1`` makes every
        set pixel of an image an object; a volume takes 2 or more, and above
        2 only with ``connectivity=3``.
    connectivity : int, optional
        As scikit-image names it: the axes a neighbour may differ along.
        For a volume 1 (faces, 6 neighbours), 2 (faces and edges, 18) or 3
        (faces, edges and corners, 26), 3 when not given; for an image 1
        (4 neighbours) or 2 (8, as ``eps`` alone gives).
    stats : bool, default False
        Also return one statistics record per object.
    threads : int, default 1
        The engine's worker threads, 0 for all cores.
    output : ndarray of int32, optional
        A C-contiguous int32 array of the mask's shape, sharing no memory
        with the mask, that the labels are written into and returned as.
    masked : {"data", "background"}, default "data"
        For a numpy masked array: ``"data"`` labels its data and ignores the
        mask, as ``scipy.ndimage.label`` does; ``"background"`` makes the
        masked pixels background.

    Returns
    -------
    labels : ndarray of int32, the mask's shape
        0 for background, 1..N for the objects, numbered in raster order of
        each object's first pixel (voxel). A single pixel is an object of
        its own. ``output`` itself when given.
    n : int
        The number of objects N.
    stats : structured ndarray (N,) of ``LABEL_STATS_DTYPE``
        Only with ``stats=True``: count, first (flat raster index of the first
        pixel), x_min, y_min, x_max, y_max (x the column, y the row,
        inclusive) and sum_x, sum_y (centroid = sum / count). For a volume
        ``VOLUME_STATS_DTYPE`` records, with z the plane: count, first,
        x_min, y_min, z_min, x_max, y_max, z_max, sum_x, sum_y, sum_z.

    Raises
    ------
    TypeError
        A dtype other than bool or numeric (object, string, datetime, ...);
        ``output`` not an int32 ndarray.
    ValueError
        Neither 2-D nor 3-D, ``eps < 1`` (``eps < 2`` for a volume), ``eps``
        above 2 with a connectivity below full, ``connectivity`` outside
        1..ndim, a side beyond 2^31 - 1 or more than 2^31 - 1 objects;
        ``output`` of another shape, not C-contiguous, read-only or
        overlapping the mask; ``masked`` not one of its two values.
    OverflowError
        ``eps``, ``threads`` or ``connectivity`` beyond 2^31 - 1.

    See Also
    --------
    group : the same grouping on a list of points (lone points labelled 0).
    varkel.dask.label : the same labels for a dask array image (2-D only).

    Notes
    -----
    Unlike ``scipy.ndimage.label``, which returns only ``n`` when given an
    output array, this returns ``(output, n)`` either way.

    An image of more than ``BAND_PIXELS`` pixels is labelled a band of rows
    at a time: objects that cross a band border are joined through strips
    of ``2 (eps - 1)`` rows, and the bands are renumbered once all are in.
    Beyond the label image the call holds about a band's worth of buffers.
    A volume is labelled in one engine call, which holds 12 bytes a run of
    set voxels along a row and 4 a row beside the labels.

    Examples
    --------
    >>> import numpy as np, varkel
    >>> mask = np.array([[1, 0, 0, 1],
    ...                  [0, 1, 0, 0],
    ...                  [0, 0, 0, 1]], dtype=bool)
    >>> labels, n = varkel.label(mask)
    >>> n
    3
    >>> labels
    array([[1, 0, 0, 2],
           [0, 1, 0, 0],
           [0, 0, 0, 3]], dtype=int32)
    >>> varkel.label(mask, eps=3)[1]  # gaps of one pixel bridged
    1
    >>> cube = np.zeros((2, 2, 2), dtype=bool)
    >>> cube[0, 0, 0] = cube[1, 1, 1] = True  # corner to corner
    >>> varkel.label(cube)[1], varkel.label(cube, connectivity=1)[1]
    (1, 2)
    >>> image = np.ma.masked_array([[0.5, np.nan, 0.0]], mask=[[False, True, False]])
    >>> varkel.label(image)[0], varkel.label(image, masked="background")[0]
    (array([[1, 1, 0]], dtype=int32), array([[1, 0, 0]], dtype=int32))
    """
    array, hidden = _image(mask, masked)
    connectivity = connectivity_arg(connectivity, array.ndim)
    eps = None if eps is None else integer(eps, "eps", 1)
    threads = integer(threads, "threads", 0)
    out = _output(output, array.shape, (array, hidden))
    try:
        if array.ndim == 3:
            n, records = label_volume(array, hidden, out, connectivity, eps, threads, bool(stats))
        elif connectivity == 1:
            # 4-connected: the image as a volume of one plane, its neighbours across faces.
            if eps is not None and eps != 2:
                raise ValueError(f"eps = {eps} bridges gaps in every direction: it needs connectivity=2, got 1")
            n, cubes = label_volume(
                array[np.newaxis], None if hidden is None else hidden[np.newaxis], out[np.newaxis], 1, 2, threads,
                bool(stats),
            )
            records = np.zeros(cubes.size, dtype=LABEL_STATS_DTYPE)
            for field in LABEL_STATS_DTYPE.names:
                records[field] = cubes[field]
        else:
            n, records = _label_bands(array, hidden, out, 2 if eps is None else eps, threads, bool(stats))
    except BaseException:
        # An interrupted or failed call leaves the caller's array all 0, as the engine leaves a band.
        if output is not None:
            out.fill(0)
        raise
    if stats:
        return out, n, records
    return out, n
