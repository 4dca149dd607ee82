"""varkel.label on volumes beside scipy.ndimage.label and scikit-image's label.

    build/py-venv/bin/python bench/volume_bench.py [--side 512] [--runs 5]
    build/py-venv/bin/python bench/volume_bench.py --side 128 --runs 3      # a quick run

A cube of side^3 voxels at 1%, 30% and 50% set, random (salt) and blob-like
(smooth noise thresholded), for each connectivity (1: faces, 2: edges,
3: corners). Every library runs on one thread (scipy and scikit-image have
one); they take turns within each run, so a change of load falls on all of
them; medians over the runs. Peak memory: what the call allocates beyond
its input, by tracemalloc (numpy's buffers are traced: the label image and
any copy), from a warm engine. Every result is checked label for label
against scipy's; a wrong result fails the run. Prints a table and puts its
figures into the one results file, bench/results.jsonl (VARKEL_RESULTS
names another, for a trial run).
"""
import argparse
import dataclasses
import os
import platform
import statistics
import sys
import time
import tracemalloc

import numpy as np
import scipy.ndimage as ndi

import results_file


@dataclasses.dataclass
class Params:
    side: int = 512  # the cube's side; 512^3 is 134M voxels, 512 MiB of labels
    runs: int = 5  # timed calls per library and point; the median is reported
    densities: tuple = (0.01, 0.30, 0.50)  # fraction of voxels set
    kinds: tuple = ("random", "blobs")
    connectivities: tuple = (1, 2, 3)
    seed: int = 1


def make_volume(side, density, kind, seed):
    """A plane band at a time for random volumes; blobs from coarse noise, zoomed and thresholded."""
    rng = np.random.default_rng(seed)
    if kind == "random":
        volume = np.empty((side, side, side), dtype=bool)
        for z in range(0, side, 16):
            volume[z : z + 16] = rng.random((min(16, side - z), side, side), dtype=np.float32) < density
        return volume
    coarse = rng.random((side // 8 + 2,) * 3, dtype=np.float32)
    smooth = ndi.zoom(coarse, side / (side // 8 + 2), order=1)[:side, :side, :side]
    level = np.quantile(smooth[::4, ::4, ::4], 1 - density)
    return smooth > level


def labellers():
    import skimage.measure
    import varkel

    return {
        "varkel": lambda v, c: varkel.label(v, connectivity=c),
        "scipy": lambda v, c: ndi.label(v, ndi.generate_binary_structure(3, c)),
        "skimage": lambda v, c: skimage.measure.label(v, connectivity=c, return_num=True),
    }


def peak_beyond(call):
    """The bytes call allocates at its peak (tracemalloc), and its result."""
    tracemalloc.start()
    try:
        result = call()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    return peak, result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--side", type=int, default=Params.side)
    parser.add_argument("--runs", type=int, default=Params.runs)
    args = parser.parse_args()
    p = Params(side=args.side, runs=args.runs)
    libs = labellers()
    load = os.getloadavg()[0]
    print(f"# {platform.processor() or platform.machine()}, python {platform.python_version()}, "
          f"{p.side}^3 voxels, {p.runs} runs, load {load:.2f}")
    print(f"{'kind':7} {'set':>4} {'conn':>4} {'objects':>9} " + " ".join(f"{n + ' s':>10}" for n in libs)
          + f" {'scipy/vk':>8} {'skim/vk':>8} " + " ".join(f"{n + ' MiB':>11}" for n in libs))
    wrong = 0
    voxels = p.side**3
    rows = []
    run = f"bench/volume_bench.py --side {p.side} --runs {p.runs}; one thread; {results_file.machine()}"
    for kind in p.kinds:
        for density in p.densities:
            volume = make_volume(p.side, density, kind, p.seed)
            for conn in p.connectivities:
                want, k = ndi.label(volume, ndi.generate_binary_structure(3, conn))
                times = {name: [] for name in libs}
                peaks = {}
                for name, call in libs.items():
                    call(volume, conn)  # warm: the engine's buffers grow once
                    peaks[name], (labels, n) = peak_beyond(lambda: call(volume, conn))
                    if n != k or not np.array_equal(labels, want):
                        print(f"WRONG: {name} on {kind} {density} connectivity {conn}", file=sys.stderr)
                        wrong += 1
                    del labels
                for _ in range(p.runs):
                    for name, call in libs.items():
                        start = time.perf_counter()
                        call(volume, conn)
                        times[name].append(time.perf_counter() - start)
                med = {name: statistics.median(t) for name, t in times.items()}
                config = {"kind": kind, "density": density, "connectivity": conn}
                for name in libs:
                    rows.append(results_file.row("volume_bench", kind, voxels, name, "seconds", med[name], "s",
                                                 config, load, run=run))
                    rows.append(results_file.row("volume_bench", kind, voxels, name, "peak", peaks[name] / 2**20,
                                                 "MiB", config, load, run=run))
                print(f"{kind:7} {density:4.0%} {conn:4} {k:9} " + " ".join(f"{med[n]:10.3f}" for n in libs)
                      + f" {med['scipy'] / med['varkel']:8.1f} {med['skimage'] / med['varkel']:8.1f} "
                      + " ".join(f"{peaks[n] / 2**20:11.1f}" for n in libs))
                del want
            del volume
    print(f"# load after {os.getloadavg()[0]:.2f}")
    if wrong:
        sys.exit(f"{wrong} wrong results")
    results_file.update(rows)


if __name__ == "__main__":
    main()
