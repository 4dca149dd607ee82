"""varkel.label over a dask array image, with the labels of the whole image.

Each block is labelled by itself; objects that cross a block border are
joined through strips of 2 (eps - 1) rows or columns around every internal
border, labelled as images of their own: two set pixels closer than eps in
both axes but in different blocks always lie in one strip together. The
joins and each object's first pixel decide the final numbering on the
client, which holds one entry per block object, as dask-image's label does.
"""
from __future__ import annotations

from typing import Tuple

import numpy as np

import dask
import dask.array as da

from ._label import _int_arg, label as _label


def _local(block, eps, r0, c0, width, threads):
    """A block's own labels, and the global flat index of each object's first pixel."""
    labels, n, stats = _label(block, eps, stats=True, threads=threads)
    bw = block.shape[1]
    first = stats["first"]
    return labels, n, (first // bw + r0) * width + first % bw + c0


def _provisional(local, offset):
    labels = local[0].astype(np.int64)
    labels[labels > 0] += offset
    return labels


def _joins(strip, eps, threads):
    """Pairs of provisional labels that one object of the strip holds."""
    strip = np.asarray(strip)
    objects, n = _label(strip != 0, eps, threads=threads)
    set_pixels = objects > 0
    obj, prov = objects[set_pixels], strip[set_pixels]
    # Each pixel's provisional label joined to the smallest of its object's.
    least = np.full(n + 1, np.iinfo(np.int64).max)
    np.minimum.at(least, obj, prov)
    pairs = np.stack([least[obj], prov], axis=1)
    return np.unique(pairs[pairs[:, 0] != pairs[:, 1]], axis=0)


def _numbering(counts, firsts, joins):
    """The final label of every provisional label (0 for background) and their count."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    total = int(sum(counts))
    first = np.concatenate([np.zeros(1, dtype=np.int64), *firsts]) if total else np.zeros(1, dtype=np.int64)
    pairs = np.concatenate([np.zeros((0, 2), dtype=np.int64), *joins])
    graph = coo_matrix((np.ones(len(pairs), dtype=np.int8), (pairs[:, 0], pairs[:, 1])), shape=(total + 1, total + 1))
    k, comp = connected_components(graph, directed=False)
    # Objects in raster order of their first pixel, as on the whole image.
    least = np.full(k, np.iinfo(np.int64).max)
    np.minimum.at(least, comp[1:], first[1:])
    objects = np.unique(comp[1:])
    rank = np.zeros(k, dtype=np.int64)
    rank[objects[np.argsort(least[objects], kind="stable")]] = np.arange(1, objects.size + 1)
    lut = rank[comp].astype(np.int32)
    lut[0] = 0
    return lut, int(objects.size)


def _final(provisional, numbering):
    return numbering[0][provisional]


def label(image, eps: int = 2, *, threads: int = 1) -> Tuple[da.Array, da.Array]:
    """Labels the objects of a 2-D dask array mask, as :func:`varkel.label` labels the whole image.

    Parameters
    ----------
    image : dask.array.Array or array_like, 2-D, bool or integer
        Any nonzero pixel is set. Blocks of any shape.
    eps : int, default 2
        Pixels whose row and column differences are both below eps are
        neighbours; 2 is 8-connectivity.
    threads : int, default 1
        Engine threads within each task.

    Returns
    -------
    labels : dask array of int32, chunked like image
        Equal to ``varkel.label(image.compute(), eps)[0]``.
    n : 0-d dask array of int64
        The number of objects.

    Notes
    -----
    Needs scipy for the joins. The client holds the table of every block
    object (8 bytes each) while numbering, as dask-image's label does.
    """
    image = image if isinstance(image, da.Array) else da.asarray(image)
    if image.dtype.kind not in "biu":
        raise TypeError(f"image must have a bool or integer dtype, got {image.dtype}")
    if image.ndim != 2:
        raise ValueError(f"image must be 2-D, got shape {image.shape}")
    if any(np.isnan(c) for axis in image.chunks for c in axis):
        raise ValueError("image has unknown chunk sizes: call compute_chunk_sizes() first")
    eps = _int_arg(eps, "eps", 1)
    threads = _int_arg(threads, "threads", 0)
    height, width = image.shape
    row_starts = np.concatenate([[0], np.cumsum(image.chunks[0])]).astype(int)
    col_starts = np.concatenate([[0], np.cumsum(image.chunks[1])]).astype(int)
    blocks = image.to_delayed()
    local = [
        [
            dask.delayed(_local, pure=True)(blocks[i, j], eps, int(row_starts[i]), int(col_starts[j]), width, threads)
            for j in range(blocks.shape[1])
        ]
        for i in range(blocks.shape[0])
    ]
    flat = [d for row in local for d in row]
    counts = [d[1] for d in flat]
    offsets = dask.delayed(lambda c: np.concatenate([[0], np.cumsum(c)[:-1]]).astype(np.int64), pure=True)(counts)
    provisional = da.block(
        [
            [
                da.from_delayed(
                    dask.delayed(_provisional, pure=True)(local[i][j], offsets[i * blocks.shape[1] + j]),
                    shape=(image.chunks[0][i], image.chunks[1][j]),
                    dtype=np.int64,
                )
                for j in range(blocks.shape[1])
            ]
            for i in range(blocks.shape[0])
        ]
    )
    reach = eps - 1
    joins = []
    if reach > 0:
        for b in row_starts[1:-1]:
            strip = provisional[max(0, b - reach) : min(height, b + reach), :]
            joins.append(dask.delayed(_joins, pure=True)(strip, eps, threads))
        for b in col_starts[1:-1]:
            strip = provisional[:, max(0, b - reach) : min(width, b + reach)]
            joins.append(dask.delayed(_joins, pure=True)(strip, eps, threads))
    numbering = dask.delayed(_numbering, pure=True, nout=2)(counts, [d[2] for d in flat], joins)
    labels = provisional.map_blocks(_final, numbering, dtype=np.int32, meta=np.empty((0, 0), dtype=np.int32))
    n = da.from_delayed(numbering[1], shape=(), dtype=np.int64)
    return labels, n

