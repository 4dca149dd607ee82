"""varkel.label over a dask array image, with the labels of the whole image.

Every block is labelled twice on the workers, and nothing of a block's size
is kept from the first time to the second:

  Summary:   a block's labels give its object count, the number of its
             objects whose first pixel lies on each of its rows, and the
             labels of the eps - 1 rows or columns along each inner border,
             with the first pixel of each object found there.
  Seams:     those border labels of the blocks on both sides of a border
             between two block rows (the full width) or two block columns
             (the full height) are labelled again as one strip: two set
             pixels closer than eps but in different blocks always lie in one
             strip, so the block objects one strip object holds are one object.
  Numbering: one task unites the border objects, keeps the part with the
             least first pixel of each, and hands each block its numbering:
             the objects of the image whose first pixel comes before each of
             its rows, and the numbers of its parts that another absorbed.
  Final:     each block is labelled again and renumbered through that table.

Objects are numbered in raster order of their first pixel. A kept object's
number is the count of kept objects whose first pixel comes no later: those
of block rows above, those of blocks to its left whose first pixel lies on
its row or above, those of blocks to its right whose first pixel lies above
its row, and its own rank among its block's kept objects. Everything that
passes between tasks grows with the blocks' borders, not their areas.
"""
from __future__ import annotations

from typing import Optional, Tuple

import numpy as np

import dask
import dask.array as da

from ._args import INT32_MAX, integer
from ._dask_volume import at_least, label_volume
from ._label import _least_linked, _strip_joins, label as _label
from ._volume import connectivity_arg

# A border object's key: its block's index above this bit, its label in the block below it.
_BLOCK_SHIFT = 32


def _first_rows(labels: np.ndarray) -> np.ndarray:
    """upto[y]: the objects whose first pixel lies on row y or above, which are 1..upto[y]."""
    return np.maximum.accumulate(labels.max(axis=1)) if labels.size else np.zeros(labels.shape[0], np.int32)


def _summary(block, eps, threads, inner, origin, width):
    """A block's count, its objects' first rows counted a row at a time, its border labels and their first pixels."""
    labels, n = _label(block, eps, threads=threads)
    reach = eps - 1
    top, bottom, left, right = inner
    edges = {
        "top": labels[:reach].copy() if top else None,
        "bottom": labels[labels.shape[0] - reach :].copy() if bottom else None,
        "left": labels[:, :reach].copy() if left else None,
        "right": labels[:, labels.shape[1] - reach :].copy() if right else None,
    }
    upto = _first_rows(labels)
    seen = [e.ravel() for e in edges.values() if e is not None]
    border = np.unique(np.concatenate(seen)) if seen else np.zeros(0, np.int32)
    border = border[border > 0].astype(np.int64)
    rows = np.searchsorted(upto, border)
    # Each border object's first column: the first pixel of its label on its first row.
    cols = np.empty(border.size, dtype=np.int64)
    for s in range(0, border.size, 256):
        part = slice(s, s + 256)
        cols[part] = np.argmax(labels[rows[part]] == border[part, None], axis=1)
    r0, c0 = origin
    return {
        "n": int(n),
        "per_row": np.diff(upto, prepend=0).astype(np.int64),
        "edges": edges,
        "border": border,
        "firsts": (rows + r0) * width + cols + c0,
    }


def _keys(labels: np.ndarray, block: int) -> np.ndarray:
    keys = labels.astype(np.int64)
    np.bitwise_or(keys, np.int64(block) << _BLOCK_SHIFT, out=keys, where=keys != 0)
    return keys


def _seam(before, after, blocks_before, blocks_after, side_before, side_after, axis, eps, threads):
    """The key pairs one object of the strip along a border joins."""
    strip = np.concatenate(
        [
            np.concatenate([_keys(s["edges"][side_before], k) for s, k in zip(before, blocks_before)], axis=1 - axis),
            np.concatenate([_keys(s["edges"][side_after], k) for s, k in zip(after, blocks_after)], axis=1 - axis),
        ],
        axis=axis,
    )
    return _strip_joins(strip, eps, threads)


def _numbering(summaries, joins, grid, row_starts, width):
    """Each block's renumbering (base a row, absorbed labels, their numbers) and the count of objects."""
    n_rows, n_cols = grid
    keys = np.concatenate([np.zeros(0, np.int64)] + [(np.int64(k) << _BLOCK_SHIFT) | s["border"] for k, s in enumerate(summaries)])
    firsts = np.concatenate([np.zeros(0, np.int64)] + [s["firsts"] for s in summaries])
    a = np.concatenate([np.zeros(0, np.int64)] + [j[0] for j in joins])
    b = np.concatenate([np.zeros(0, np.int64)] + [j[1] for j in joins])
    nodes, least = _least_linked(a, b) if a.size else (np.zeros(0, np.int64), np.zeros(0, np.int64))
    # Each object's part with the least first pixel is kept; the other parts are absorbed into it.
    node_first = firsts[np.searchsorted(keys, nodes)]
    order = np.lexsort((node_first, least))
    starts = np.flatnonzero(np.r_[True, least[order][1:] != least[order][:-1]]) if nodes.size else np.zeros(0, np.intp)
    kept_of_group = nodes[order][starts]
    root = np.empty_like(nodes)
    root[order] = np.repeat(kept_of_group, np.diff(np.r_[starts, nodes.size]))
    absorbed = root != nodes
    gone, gone_root = nodes[absorbed], root[absorbed]
    gone_block = gone >> _BLOCK_SHIFT
    local_mask = (np.int64(1) << _BLOCK_SHIFT) - 1
    # Per block: its absorbed labels, and its kept objects' first pixels a row at a time.
    per_block_gone = []
    kept_rows = []
    kept_total = []
    bounds = np.searchsorted(gone_block, np.arange(len(summaries) + 1))
    for k, s in enumerate(summaries):
        g = gone[bounds[k] : bounds[k + 1]]
        per_block_gone.append(g & local_mask)
        i = k // n_cols
        g_rows = firsts[np.searchsorted(keys, g)] // width - row_starts[i]
        kept = s["per_row"] - np.bincount(g_rows, minlength=s["per_row"].size)
        kept_rows.append(kept)
        kept_total.append(s["n"] - g.size)
    n = int(sum(kept_total))
    if n > INT32_MAX:
        raise ValueError(f"the image has {n} objects, more than 2^31 - 1 labels hold")
    bases = []
    above = 0
    for i in range(n_rows):
        row = range(i * n_cols, (i + 1) * n_cols)
        upto = [np.cumsum(kept_rows[k]) for k in row]  # kept first pixels on the row or above
        before = [u - kept_rows[k] for u, k in zip(upto, row)]  # above the row
        left = np.zeros_like(upto[0])
        right = np.sum(before, axis=0) if before else 0
        for j, k in enumerate(row):
            right = right - before[j]
            bases.append(above + left + right)
            left = left + upto[j]
        above += sum(kept_total[k] for k in row)

    # A kept part's number from its block's table: the base of its first row and its rank in the block.
    flat_bases = np.concatenate(bases)
    base_at = np.concatenate([[0], np.cumsum([b.size for b in bases])])
    block, local = gone_root >> _BLOCK_SHIFT, gone_root & local_mask
    y = firsts[np.searchsorted(keys, gone_root)] // width - np.asarray(row_starts, np.int64)[block // n_cols]
    rank = local - (np.searchsorted(gone, gone_root) - bounds[block])  # absorbed labels below it in its block
    gone_number = flat_bases[base_at[block] + y] + rank
    plans = [
        (bases[k], per_block_gone[k], gone_number[bounds[k] : bounds[k + 1]]) for k in range(len(summaries))
    ]
    return plans, n


def _final(block, eps, threads, plan):
    base, gone, gone_number = plan
    labels, n = _label(block, eps, threads=threads)
    if n == 0:
        return labels
    local = np.arange(1, n + 1, dtype=np.int64)
    lut = np.zeros(n + 1, dtype=np.int64)
    lut[1:] = base[np.searchsorted(_first_rows(labels), local)] + local - np.searchsorted(gone, local)
    lut[gone] = gone_number
    np.take(lut.astype(np.int32), labels, out=labels, mode="clip")
    return labels


def label(
    image, eps: Optional[int] = None, *, connectivity: Optional[int] = None, threads: int = 1
) -> Tuple[da.Array, da.Array]:
    """Labels the objects of a 2-D dask array mask or 3-D volume, as :func:`varkel.label` labels the whole.

    Parameters
    ----------
    image : dask.array.Array or array_like, 2-D or 3-D, bool or numeric
        Any nonzero pixel is set (``!= 0``: NaN is set). Blocks of any
        shape; of a masked array the data, as :func:`varkel.label` reads it.
    eps : int, optional
        Pixels whose row and column differences are both below eps are
        neighbours; 2 (8-connectivity) when not given. For a volume, as
        :func:`varkel.label` takes it.
    connectivity : int, optional
        For a volume 1, 2 or 3 (6, 18 or 26 neighbours), 3 when not given;
        for an image 2 only (``eps`` says the rest).
    threads : int, default 1
        Engine threads within each task.

    Returns
    -------
    labels : dask array of int32, chunked like image
        Equal to ``varkel.label(image.compute(), eps)[0]``.
    n : 0-d dask array of int64
        The number of objects.

    Raises
    ------
    TypeError
        A dtype other than bool or numeric.
    ValueError
        Not 2-D or 3-D, unknown chunk sizes, ``eps < 1`` (``eps < 2`` for a
        volume), a connectivity the dimensions do not take; when computed,
        more than 2^31 - 1 objects.

    Notes
    -----
    Each block is labelled twice, once to summarise its borders and once to
    write its labels, so that a worker holds a few blocks at a time. What
    the numbering task gathers grows with the blocks' borders (about
    ``2 (eps - 1)`` pixels a border pixel) and the image's height times the
    number of block columns, not with the number of objects. Blocks shorter
    or narrower than ``eps - 1`` are merged with their neighbours first.
    A volume is labelled in slabs of whole planes (rechunked to the full
    height and width), so a worker holds a slab of planes at a time.
    """
    image = image if isinstance(image, da.Array) else da.asarray(image)
    if image.dtype.kind not in "biufc":
        raise TypeError(f"image must have a bool or numeric dtype, got {image.dtype}")
    if image.ndim not in (2, 3):
        raise ValueError(f"image must be 2-D or 3-D, got shape {image.shape}")
    if any(np.isnan(c) for axis in image.chunks for c in axis):
        raise ValueError("image has unknown chunk sizes: call compute_chunk_sizes() first")
    threads = integer(threads, "threads", 0)
    if image.ndim == 3:
        return label_volume(image, eps, connectivity, threads)
    if connectivity_arg(connectivity, 2) not in (None, 2):
        raise ValueError("a dask image takes connectivity=2 only; eps gives the neighbourhood")
    eps = 2 if eps is None else integer(eps, "eps", 1)
    height, width = image.shape
    if height == 0 or width == 0:
        return da.zeros(image.shape, dtype=np.int32, chunks=image.chunks), da.zeros((), dtype=np.int64)
    reach = eps - 1
    chunks = image.chunks
    work = image.rechunk(tuple(at_least(c, reach) for c in chunks))
    row_starts = np.concatenate([[0], np.cumsum(work.chunks[0])]).astype(np.int64)
    col_starts = np.concatenate([[0], np.cumsum(work.chunks[1])]).astype(np.int64)
    blocks = work.to_delayed()
    n_rows, n_cols = blocks.shape
    summaries = [
        [
            dask.delayed(_summary, pure=True)(
                blocks[i, j],
                eps,
                threads,
                (reach > 0 and i > 0, reach > 0 and i < n_rows - 1, reach > 0 and j > 0, reach > 0 and j < n_cols - 1),
                (int(row_starts[i]), int(col_starts[j])),
                width,
            )
            for j in range(n_cols)
        ]
        for i in range(n_rows)
    ]
    joins = []
    if reach > 0:
        seam = dask.delayed(_seam, pure=True)
        for i in range(n_rows - 1):
            ids = [i * n_cols + j for j in range(n_cols)]
            joins.append(
                seam(summaries[i], summaries[i + 1], ids, [k + n_cols for k in ids], "bottom", "top", 0, eps, threads)
            )
        for j in range(n_cols - 1):
            ids = [i * n_cols + j for i in range(n_rows)]
            column = [summaries[i][j] for i in range(n_rows)]
            following = [summaries[i][j + 1] for i in range(n_rows)]
            joins.append(seam(column, following, ids, [k + 1 for k in ids], "right", "left", 1, eps, threads))
    flat = [s for row in summaries for s in row]
    plans, count = dask.delayed(_numbering, pure=True, nout=2)(
        flat, joins, (n_rows, n_cols), row_starts[:-1].tolist(), width
    )
    labels = da.block(
        [
            [
                da.from_delayed(
                    dask.delayed(_final, pure=True)(blocks[i, j], eps, threads, plans[i * n_cols + j]),
                    shape=(work.chunks[0][i], work.chunks[1][j]),
                    dtype=np.int32,
                )
                for j in range(n_cols)
            ]
            for i in range(n_rows)
        ]
    )
    if labels.chunks != chunks:
        labels = labels.rechunk(chunks)
    return labels, da.from_delayed(count, shape=(), dtype=np.int64)
