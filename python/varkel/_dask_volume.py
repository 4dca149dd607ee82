"""varkel.dask.label for a 3-D dask array volume, numbered as the whole volume is.

The volume is cut into slabs of whole planes (rechunked to the full height
and width), so each slab is a run of the volume's raster order:

  Summary:   a slab's object count and the labels of its eps - 1 planes
             along each inner border.
  Seams:     the border planes of two neighbouring slabs are labelled again
             as one strip; the slab objects one strip object holds are one
             object.
  Numbering: one task unites the border objects. Keys (slab << 32 | label)
             sort in raster order of the objects' first voxels, slab labels
             being numbered so, so an object keeps its least key and the
             others are absorbed into it; each slab gets its base and the
             numbers of its absorbed labels.
  Final:     each slab is labelled again and renumbered through that table.

What passes between tasks grows with the slabs' border planes, not their volumes.
"""
from __future__ import annotations

from typing import Optional, Tuple

import numpy as np

import dask
import dask.array as da

from ._args import INT32_MAX, integer
from ._label import _least_linked, label as _label
from ._volume import connectivity_arg

_SLAB_SHIFT = 32


def _keys(labels: np.ndarray, slab: int) -> np.ndarray:
    keys = labels.astype(np.int64)
    np.bitwise_or(keys, np.int64(slab) << _SLAB_SHIFT, out=keys, where=keys != 0)
    return keys


def _summary(slab, eps, connectivity, threads, reach, first, last):
    labels, n = _label(slab, eps, connectivity=connectivity, threads=threads)
    return {
        "n": int(n),
        "top": None if first else labels[:reach].copy(),
        "bottom": None if last else labels[labels.shape[0] - reach :].copy(),
    }


def _seam(before, after, k, eps, connectivity, threads):
    """The key pairs (least key, key) that one object of the strip between slabs k and k + 1 holds."""
    strip = np.concatenate([_keys(before["bottom"], k), _keys(after["top"], k + 1)])
    objects, _ = _label(strip != 0, eps, connectivity=connectivity, threads=threads)
    held = objects != 0
    obj, key = objects[held], strip[held]
    order = np.lexsort((key, obj))
    obj, key = obj[order], key[order]
    starts = np.flatnonzero(np.r_[True, obj[1:] != obj[:-1]]) if obj.size else np.zeros(0, np.intp)
    least = np.repeat(key[starts], np.diff(np.r_[starts, obj.size]))
    keep = key != least
    keep[1:] &= (key[1:] != key[:-1]) | (obj[1:] != obj[:-1])
    return least[keep], key[keep]


def _numbering(counts, joins):
    """Each slab's (base, absorbed labels, their numbers) and the count of objects."""
    a = np.concatenate([np.zeros(0, np.int64)] + [j[0] for j in joins])
    b = np.concatenate([np.zeros(0, np.int64)] + [j[1] for j in joins])
    nodes, least = _least_linked(a, b) if a.size else (np.zeros(0, np.int64), np.zeros(0, np.int64))
    absorbed = least != nodes
    gone, gone_root = nodes[absorbed], least[absorbed]
    mask = (np.int64(1) << _SLAB_SHIFT) - 1
    bounds = np.searchsorted(gone >> _SLAB_SHIFT, np.arange(len(counts) + 1))
    kept = np.asarray(counts, np.int64) - np.diff(bounds)
    bases = np.concatenate([[0], np.cumsum(kept)])
    n = int(bases[-1])
    if n > INT32_MAX:
        raise ValueError(f"the volume has {n} objects, more than 2^31 - 1 labels hold")
    # A kept label's number: its slab's base, its label, less the absorbed labels below it in its slab.
    slab, local = gone_root >> _SLAB_SHIFT, gone_root & mask
    gone_number = bases[slab] + local - (np.searchsorted(gone, gone_root) - bounds[slab])
    plans = [(int(bases[k]), gone[bounds[k] : bounds[k + 1]] & mask, gone_number[bounds[k] : bounds[k + 1]]) for k in range(len(counts))]
    return plans, n


def _final(slab, eps, connectivity, threads, plan):
    base, gone, gone_number = plan
    labels, n = _label(slab, eps, connectivity=connectivity, threads=threads)
    if n == 0:
        return labels
    local = np.arange(1, n + 1, dtype=np.int64)
    lut = np.zeros(n + 1, dtype=np.int64)
    lut[1:] = base + local - np.searchsorted(gone, local)
    lut[gone] = gone_number
    np.take(lut.astype(np.int32), labels, out=labels, mode="clip")
    return labels


def at_least(chunks, reach):
    """The chunks merged with their neighbours until each is at least reach long (or the whole axis)."""
    merged = []
    for c in chunks:
        if merged and merged[-1] < reach:
            merged[-1] += c
        else:
            merged.append(c)
    if len(merged) > 1 and merged[-1] < reach:
        last = merged.pop()
        merged[-1] += last
    return tuple(merged)


def label_volume(volume: da.Array, eps: Optional[int], connectivity: Optional[int], threads: int) -> Tuple[da.Array, da.Array]:
    """The labels and object count of a 3-D dask volume (see varkel.dask.label)."""
    connectivity = connectivity_arg(connectivity, 3)
    connectivity = 3 if connectivity is None else connectivity
    eps = 2 if eps is None else integer(eps, "eps", 2)
    if eps > 2 and connectivity != 3:
        raise ValueError(f"eps = {eps} bridges gaps in every direction: it needs connectivity=3, got {connectivity}")
    if 0 in volume.shape:
        return da.zeros(volume.shape, dtype=np.int32, chunks=volume.chunks), da.zeros((), dtype=np.int64)
    reach = eps - 1
    chunks = volume.chunks
    work = volume.rechunk((at_least(chunks[0], reach), volume.shape[1], volume.shape[2]))
    slabs = work.to_delayed().ravel()
    last = len(slabs) - 1
    summary = dask.delayed(_summary, pure=True)
    summaries = [summary(s, eps, connectivity, threads, reach, k == 0, k == last) for k, s in enumerate(slabs)]
    seam = dask.delayed(_seam, pure=True)
    joins = [seam(summaries[k], summaries[k + 1], k, eps, connectivity, threads) for k in range(last)]
    counts = [s["n"] for s in summaries]
    plans, count = dask.delayed(_numbering, pure=True, nout=2)(counts, joins)
    final = dask.delayed(_final, pure=True)
    labels = da.concatenate(
        [
            da.from_delayed(final(s, eps, connectivity, threads, plans[k]), shape=(work.chunks[0][k],) + volume.shape[1:], dtype=np.int32)
            for k, s in enumerate(slabs)
        ]
    )
    if labels.chunks != chunks:
        labels = labels.rechunk(chunks)
    return labels, da.from_delayed(count, shape=(), dtype=np.int64)
