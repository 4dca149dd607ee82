#!/usr/bin/python3
"""Cost of the Python layer over the C call, and the speed-up of two Python threads.

Overhead: varkel.group(points, eps) timed from Python, against the bare
vk_group call timed inside the compiled module (varkel._varkel.time_engine_call:
the same engine pool, code and compiler flags, only vk_group between the clock
readings). Both run on the same points in the same process, alternately, so
drifts of a shared machine hit them alike; each group() run is compared with
the C call just before it, in wall time and in the process's CPU time.

Two threads: a batch of groupings (one engine thread each) run one after the
other on one Python thread, then split over two Python threads. With the GIL
released the batch takes about half as long on two free cores, and the two
threads' calls overlap in time (they could not while the GIL was held).

    python3 bench/python_overhead.py [--n 1000000] [--repeats 21]

Run it with the package installed (tools/python_test.sh leaves one in
build/py-venv: build/py-venv/bin/python bench/python_overhead.py).
"""
import argparse
import os
import platform
import statistics
import threading
import time

import numpy as np

import varkel
from varkel import _varkel

import results_file


def workloads(n, seed):
    rng = np.random.default_rng(seed)
    # Sparse: one point per 10 units of area, eps 2 (many small groups and lone points).
    side = int((n * 10) ** 0.5)
    sparse = rng.integers(0, side, size=(n, 2), dtype=np.int32)
    # Dense: one point per 2 units, in random order (large groups, random access).
    side = int((n * 2) ** 0.5)
    dense = rng.integers(0, side, size=(n, 2), dtype=np.int32)
    return {"sparse eps 2": (sparse, 2), "dense eps 2": (dense, 2), "sparse eps 5": (sparse, 5)}


def overhead(points, eps, repeats, stats):
    """@return wall and CPU seconds of each run: the C call's, then group()'s."""
    c_wall, c_cpu, py_wall, py_cpu = [], [], [], []
    # Warm both paths: engine buffers, labels memory, page faults.
    _varkel.time_engine_call(points, eps, 1, stats, 1)
    varkel.group(points, eps, stats=stats)
    for _ in range(repeats):
        wall, cpu = _varkel.time_engine_call(points, eps, 1, stats, 1)
        c_wall.append(wall[0] / 1e9)
        c_cpu.append(cpu[0] / 1e9)
        start, cpu_start = time.perf_counter(), time.process_time()
        varkel.group(points, eps, stats=stats)
        py_cpu.append(time.process_time() - cpu_start)
        py_wall.append(time.perf_counter() - start)
    return (c_wall, py_wall), (c_cpu, py_cpu)


def compare(c, py):
    """Medians, and the median over the pairs of each group() run against the C call just before it."""
    paired = statistics.median(b / a - 1 for a, b in zip(c, py) if a > 0)
    return statistics.median(c), statistics.median(py), paired


def two_threads(points, eps, batch, rounds):
    """@return per round: one thread's seconds, two threads' seconds, and the share of
    the two-thread time in which both threads were inside group() at once."""
    def work(count, spans):
        for _ in range(count):
            start = time.perf_counter()
            varkel.group(points, eps)
            spans.append((start, time.perf_counter()))

    one, two, both = [], [], []
    work(1, [])
    for _ in range(rounds):
        start = time.perf_counter()
        work(batch, [])
        one.append(time.perf_counter() - start)
        spans = ([], [])
        start = time.perf_counter()
        threads = [threading.Thread(target=work, args=(batch // 2, spans[k])) for k in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        two.append(time.perf_counter() - start)
        # With the GIL held during the C call the two threads' calls could never overlap.
        overlap = sum(max(0.0, min(a1, b1) - max(a0, b0)) for a0, a1 in spans[0] for b0, b1 in spans[1])
        both.append(overlap / two[-1])
    return one, two, both


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--n", type=int, default=1_000_000)
    p.add_argument("--repeats", type=int, default=21, help="timed runs per path for the overhead")
    p.add_argument("--batch", type=int, default=8, help="groupings per batch in the two-thread test (even)")
    p.add_argument("--rounds", type=int, default=3, help="batches per setting in the two-thread test")
    p.add_argument("--seed", type=int, default=1)
    args = p.parse_args()

    print(f"- cpu: {platform.processor() or platform.machine()}, {os.cpu_count()} threads")
    print(f"- numpy {np.__version__}, python {platform.python_version()}, varkel at {os.path.dirname(varkel.__file__)}")
    print(f"- n = {args.n}, {args.repeats} timed runs per path, alternating; medians in ms; overhead:")
    print("  median over the pairs of group() / C call - 1; CPU: the process's CPU time, which")
    print("  other programs on a busy machine disturb less than the wall time")
    print()
    print("| workload | stats | groups | C call wall | group() wall | overhead wall | C call CPU | group() CPU | overhead CPU |")
    print("|---|---|--:|--:|--:|--:|--:|--:|--:|")
    run = f"bench/python_overhead.py --n {args.n} --repeats {args.repeats}: {results_file.machine()}, numpy {np.__version__}"
    load = os.getloadavg()[0]
    sets = workloads(args.n, args.seed)
    for name, (points, eps) in sets.items():
        groups = varkel.group(points, eps).n_groups
        for stats in (False, True):
            wall, cpu = overhead(points, eps, args.repeats, stats)
            cells = []
            record = {"workload": name, "n": args.n, "stats": stats, "load_before": load, "load_after": os.getloadavg()[0]}
            for what, (c, py) in (("wall", wall), ("cpu", cpu)):
                cm, pm, paired = compare(c, py)
                cells += [f"{cm * 1e3:.2f}", f"{pm * 1e3:.2f}", f"{paired * 100:+.1f}%"]
                record.update({f"c_{what}_ms": cm * 1e3, f"py_{what}_ms": pm * 1e3, f"overhead_{what}": paired})
            results_file.update(results_file.rows_of("python_overhead", record, run))
            print(f"| {name} | {'yes' if stats else 'no'} | {groups} | " + " | ".join(cells) + " |")
    # The Python layer's own cost per call, seen where the grouping itself is short.
    small = workloads(1000, args.seed)["sparse eps 2"][0]
    wall, cpu = overhead(small, 2, 2001, False)
    cm, pm, _ = compare(*cpu)
    results_file.update(results_file.rows_of("python_overhead", {
        "workload": "sparse eps 2", "n": 1000, "c_fixed_us": cm * 1e6, "py_fixed_us": pm * 1e6}, run))
    print()
    print(f"Fixed cost per call, 1000 points, median CPU time of 2001 runs: C call {cm * 1e6:.1f} us, "
          f"group() {pm * 1e6:.1f} us, difference {(pm - cm) * 1e6:.1f} us.")

    print()
    print(f"Two Python threads, {args.batch} groupings of {args.n} points (engine threads=1 each), best of {args.rounds}:")
    print()
    print("| workload | one thread s | two threads s | speed-up | both threads inside group() |")
    print("|---|--:|--:|--:|--:|")
    for name in ("sparse eps 2", "dense eps 2"):
        points, eps = sets[name]
        one, two, both = two_threads(points, eps, args.batch, args.rounds)
        best = min(range(len(two)), key=two.__getitem__)
        print(f"| {name} | {min(one):.3f} | {two[best]:.3f} | {min(one) / two[best]:.2f} | {both[best]:.0%} |")
        results_file.update(results_file.rows_of("python_overhead", {
            "workload": name, "n": args.n, "threads": 2, "one_thread_s": min(one), "two_threads_s": two[best]}, run))

if __name__ == "__main__":
    main()
