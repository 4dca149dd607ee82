"""varkel.label beside scipy.ndimage.label and OpenCV's connectedComponents on a square mask.

    build/py-venv/bin/python bench/label_bench.py [--side 4096] [--runs 9] [--fresh 5]
    build/py-venv/bin/python bench/label_bench.py --memory [--side 10000] [--dtype float64]
    build/py-venv/bin/python bench/label_bench.py --dask [--side 8000] [--chunk 1000]

Every library runs on one thread (OpenCV told so; scipy has one). Warm:
the libraries take turns within each run, so a change of load falls on all
of them; medians over the runs. First call: each library in a fresh process,
the fresh processes taking turns too; the call timed, not the imports, and
the peak memory it adds to the process (the label image included). Each
result is checked: scipy's label for label, OpenCV's as the same partition.

--memory: varkel.label and scipy.ndimage.label on a half-full mask, each in
a fresh process, with and without an output array: the process's peak
resident size (what /usr/bin/time -v calls maxrss, the mask and the labels
included) and what the call added beyond the mask and the label image.

--dask: varkel.dask.label on a half-full mask in square chunks, stored into
a label image (dask's threaded scheduler, a worker a core), beside
varkel.label on the whole mask; each in a fresh process, timed (wall and
CPU: on a busy machine the workers may not get their cores) and checked
against varkel.label, with the peak beyond the mask and the labels.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import results_file

LIBRARIES = ("varkel", "scipy", "opencv")


def make_mask(side, density, seed=1):
    """In bands of rows: no float image of the whole mask raises the peak memory before the call."""
    rng = np.random.default_rng(seed)
    mask = np.empty((side, side), dtype=bool)
    for r in range(0, side, 256):
        mask[r : r + 256] = rng.random((min(256, side - r), side)) < density
    return mask


def labeller(name):
    if name == "varkel":
        import varkel

        return lambda m: varkel.label(m)
    if name == "scipy":
        import scipy.ndimage as ndi

        eight = np.ones((3, 3), dtype=int)
        return lambda m: ndi.label(m, eight)
    import cv2

    cv2.setNumThreads(1)
    return lambda m: (lambda r: (r[1], r[0] - 1))(cv2.connectedComponents(m.view(np.uint8), connectivity=8, ltype=cv2.CV_32S))


def same_partition(a, b):
    """Equal up to renumbering: each label of a meets one label of b and the reverse."""
    if not np.array_equal(a == 0, b == 0):
        return False
    pairs = np.unique(np.stack([a[a > 0], b[b > 0]], axis=1), axis=0)
    return len(np.unique(pairs[:, 0])) == len(pairs) == len(np.unique(pairs[:, 1]))


def check(results):
    (v, nv), (s, ns), (o, no) = (results[k] for k in LIBRARIES)
    assert nv == ns == no, (nv, ns, no)
    assert np.array_equal(v, s), "varkel and scipy differ"
    assert same_partition(v, o), "varkel and OpenCV differ"


def first_call(name, side, density):
    """Run in a fresh process: prints the seconds of the first call and the peak memory it added."""
    mask = make_mask(side, density)
    f = labeller(name)
    # Linux: "5" resets the peak resident size, so the peak below is the call's.
    with open("/proc/self/clear_refs", "w") as f_refs:
        f_refs.write("5")
    before = resident("VmRSS")
    start = time.perf_counter()
    f(mask)
    seconds = time.perf_counter() - start
    print(seconds, resident("VmHWM") - before)


def memory_call(name, side, dtype, given_output):
    """Run in a fresh process: prints the peak resident bytes and those beyond the mask and the labels."""
    import resource

    mask = make_mask(side, 0.5).astype(dtype, copy=False)
    output = np.zeros(mask.shape, np.int32) if given_output else None
    if output is not None:
        output.fill(0)  # faulted in before the call, as an output the caller already used
    if name == "varkel":
        import varkel

        def call():
            return varkel.label(mask, output=output)[0]

    else:
        import scipy.ndimage as ndi

        def call():
            # scipy returns only the count when given an output.
            got = ndi.label(mask, np.ones((3, 3), dtype=int), output=output)
            return output if output is not None else got[0]

    with open("/proc/self/clear_refs", "w") as f_refs:
        f_refs.write("5")
    before = resident("VmRSS")
    labels = call()
    added = resident("VmHWM") - before - (0 if given_output else labels.nbytes)
    maxrss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(maxrss, added)


def memory(side, dtype):
    load = os.getloadavg()[0]
    print(f"{side}x{side} mask of {dtype}, half set; load before: {load:.2f}")
    mib = 2**20
    for given in (False, True):
        record = {"workload": "memory", "side": side, "density": 0.5, "dtype": dtype, "output": int(given), "load_before": load}
        for name in ("varkel", "scipy"):
            out = subprocess.run(
                [sys.executable, __file__, "--side", str(side), "--memory-call", name, dtype, str(int(given))],
                capture_output=True,
                text=True,
                check=True,
            )
            maxrss, added = (int(v) for v in out.stdout.split())
            print(
                f"  {name:7s} {'output=' if given else 'fresh labels'}:  maxrss {maxrss / mib:7.1f} MiB,  "
                f"beyond mask and labels {added / mib:6.1f} MiB"
            )
            record[f"{name}_maxrss_mib"], record[f"{name}_added_mib"] = maxrss / mib, added / mib
        record["load_after"] = os.getloadavg()[0]
        save(record, f"bench/label_bench.py --memory --side {side}: maxrss of a fresh process")
    print(f"load after: {os.getloadavg()[0]:.2f}")


def dask_call(name, side, chunk):
    """Run in a fresh process: prints the seconds, the peak beyond mask and labels, and a checksum of the labels."""
    import varkel

    mask = make_mask(side, 0.5)
    output = np.zeros(mask.shape, np.int32)
    output.fill(0)
    with open("/proc/self/clear_refs", "w") as f_refs:
        f_refs.write("5")
    before = resident("VmRSS")
    start, cpu = time.perf_counter(), os.times()
    if name == "varkel":
        try:
            n = varkel.label(mask, output=output)[1]
        except TypeError:  # a version without output=, for a run before it
            labels, n = varkel.label(mask)
            output[...] = labels
            del labels
    else:
        import dask
        import dask.array as da
        import varkel.dask

        labels, count = varkel.dask.label(da.from_array(mask, chunks=chunk))
        stored = da.store(labels, output, lock=False, compute=False)
        n = int(dask.compute(stored, count, scheduler="threads")[1])
    seconds = time.perf_counter() - start
    cpu = sum(os.times()[:2]) - sum(cpu[:2])
    added = resident("VmHWM") - before
    checksum = int(np.bitwise_xor.reduce(output.ravel()[:: 7]))
    print(seconds, cpu, added, n, checksum)


def dask_bench(side, chunk, fresh):
    load = os.getloadavg()[0]
    print(f"{side}x{side} mask, half set, chunks of {chunk}x{chunk}; load before: {load:.2f}")
    record = {"workload": "dask", "side": side, "density": 0.5, "chunk": chunk, "load_before": load}
    results = {}
    for _ in range(fresh):
        for name in ("varkel", "dask"):
            out = subprocess.run(
                [sys.executable, __file__, "--side", str(side), "--dask-call", name, str(chunk)],
                capture_output=True,
                text=True,
                check=True,
            )
            seconds, cpu, added, n, checksum = out.stdout.split()
            results.setdefault(name, []).append((float(seconds), float(cpu), int(added), n, checksum))
    assert len({(r[3], r[4]) for rs in results.values() for r in rs}) == 1, "dask and whole-image labels differ"
    for name, rs in results.items():
        seconds = statistics.median(r[0] for r in rs)
        cpu = statistics.median(r[1] for r in rs)
        peak = max(r[2] for r in rs) / 2**20
        print(
            f"  {name:7s} {seconds:7.2f} s wall, {cpu:7.2f} s CPU (medians of {len(rs)}), "
            f"beyond mask and labels {peak:7.1f} MiB at most"
        )
        record[f"{name}_wall_s"], record[f"{name}_cpu_s"], record[f"{name}_added_mib"] = seconds, cpu, peak
    record["load_after"] = os.getloadavg()[0]
    save(record, f"bench/label_bench.py --dask --side {side} --chunk {chunk}: threaded scheduler, medians of {fresh} fresh processes")
    ratio = statistics.median(r[0] for r in results["dask"]) / statistics.median(r[0] for r in results["varkel"])
    print(f"  dask / whole image: {ratio:.2f}x; load after: {os.getloadavg()[0]:.2f}")


def resident(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def save(record, run):
    results_file.update(results_file.rows_of("label_bench", record, f"{run}; {results_file.machine()}"))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--side", type=int, default=4096)
    p.add_argument("--runs", type=int, default=9)
    p.add_argument("--fresh", type=int, default=5)
    p.add_argument("--memory", action="store_true", help="peak memory beside scipy in fresh processes")
    p.add_argument("--dtype", default="bool", help="the mask's dtype for --memory")
    p.add_argument("--dask", action="store_true", help="varkel.dask.label beside varkel.label in fresh processes")
    p.add_argument("--chunk", type=int, default=1000, help="the chunk side for --dask")
    p.add_argument("--first-call", nargs=2, metavar=("LIBRARY", "DENSITY"), help=argparse.SUPPRESS)
    p.add_argument("--memory-call", nargs=3, metavar=("LIBRARY", "DTYPE", "OUTPUT"), help=argparse.SUPPRESS)
    p.add_argument("--dask-call", nargs=2, metavar=("WHICH", "CHUNK"), help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.dask_call:
        dask_call(args.dask_call[0], args.side, int(args.dask_call[1]))
        return
    if args.dask:
        dask_bench(args.side, args.chunk, args.fresh)
        return
    if args.memory_call:
        memory_call(args.memory_call[0], args.side, args.memory_call[1], args.memory_call[2] == "1")
        return
    if args.memory:
        memory(args.side, args.dtype)
        return
    if args.first_call:
        first_call(args.first_call[0], args.side, float(args.first_call[1]))
        return
    load = os.getloadavg()[0]
    print(f"{args.side}x{args.side} mask, load before: {load:.2f}")
    fs = {k: labeller(k) for k in LIBRARIES}
    report = {}
    for density in (0.01, 0.5):
        mask = make_mask(args.side, density)
        check({k: fs[k](mask) for k in LIBRARIES})
        warm = {k: [] for k in LIBRARIES}
        for r in range(args.runs):
            for k in LIBRARIES[r % 3 :] + LIBRARIES[: r % 3]:
                start = time.perf_counter()
                fs[k](mask)
                warm[k].append(time.perf_counter() - start)
        first = {k: [] for k in LIBRARIES}
        peak = {k: [] for k in LIBRARIES}
        for _ in range(args.fresh):
            for k in LIBRARIES:
                out = subprocess.run(
                    [sys.executable, __file__, "--side", str(args.side), "--first-call", k, str(density)],
                    capture_output=True,
                    text=True,
                    check=True,
                )
                seconds, grown = out.stdout.split()
                first[k].append(float(seconds))
                peak[k].append(int(grown))
        pixels = args.side * args.side
        row = {
            k: {
                "warm_ms": statistics.median(warm[k]) * 1e3,
                "first_ms": statistics.median(first[k]) * 1e3,
                "peak_bytes_per_pixel": statistics.median(peak[k]) / pixels,
            }
            for k in LIBRARIES
        }
        report[density] = row
        record = {"workload": "random", "side": args.side, "density": density, "set_pixels": int(mask.sum()),
                  "load_before": load, "load_after": os.getloadavg()[0]}
        for k in LIBRARIES:
            record.update({f"{k}_{stat}": value for stat, value in row[k].items()})
        save(record, f"bench/label_bench.py --side {args.side}: one thread, medians of {args.runs} warm runs in turns "
                     f"and of {args.fresh} first calls in fresh processes")
        print(f"density {density:.0%}: {int(mask.sum())} set pixels")
        for k in LIBRARIES:
            ratio_w = row[k]["warm_ms"] / row["varkel"]["warm_ms"]
            ratio_f = row[k]["first_ms"] / row["varkel"]["first_ms"]
            print(
                f"  {k:7s} warm {row[k]['warm_ms']:8.1f} ms ({ratio_w:4.2f}x varkel's)   "
                f"first call {row[k]['first_ms']:8.1f} ms ({ratio_f:4.2f}x)   "
                f"peak added {row[k]['peak_bytes_per_pixel']:5.2f} B/pixel"
            )
    print(f"load after: {os.getloadavg()[0]:.2f}")
    print(json.dumps(report))


if __name__ == "__main__":
    main()
