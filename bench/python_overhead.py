#!/usr/bin/python3
"""Cost of the Python layer over the C call, and the speed-up of two Python threads.

Overhead: varkel.group(points, eps) timed from Python, against the bare
vk_group call timed inside the compiled module (varkel._varkel.time_engine_call:
the same engine pool, code and compiler flags, only vk_group between the two
clock readings). Both run on the same points in the same process, alternately,
so drifts of a shared machine hit them alike; the minimum and the median of
each are compared.

Two threads: a batch of groupings (one engine thread each) run one after the
other on one Python thread, then split over two Python threads. With the GIL
released the batch takes about half as long on two free cores.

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
    c_times, py_times = [], []
    # Warm both paths: engine buffers, labels memory, page faults.
    _varkel.time_engine_call(points, eps, 1, stats, 1)
    varkel.group(points, eps, stats=stats)
    for _ in range(repeats):
        c_times.append(_varkel.time_engine_call(points, eps, 1, stats, 1)[0] / 1e9)
        start = time.perf_counter()
        varkel.group(points, eps, stats=stats)
        py_times.append(time.perf_counter() - start)
    return c_times, py_times


def two_threads(points, eps, batch, rounds):
    def work(count):
        for _ in range(count):
            varkel.group(points, eps)

    one, two, busy = [], [], []
    work(1)
    for _ in range(rounds):
        start = time.perf_counter()
        work(batch)
        one.append(time.perf_counter() - start)
        start, cpu = time.perf_counter(), time.process_time()
        threads = [threading.Thread(target=work, args=(batch // 2,)) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        two.append(time.perf_counter() - start)
        # Above 1 only when both threads ran at once: the GIL was free.
        busy.append((time.process_time() - cpu) / two[-1])
    return one, two, busy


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
    print(f"- n = {args.n}, {args.repeats} timed runs per path, alternating; times in ms")
    print()
    print("| workload | stats | groups | C call min | group() min | overhead of the minima | C call median | group() median | median overhead of the pairs |")
    print("|---|---|--:|--:|--:|--:|--:|--:|--:|")
    sets = workloads(args.n, args.seed)
    for name, (points, eps) in sets.items():
        groups = varkel.group(points, eps).n_groups
        for stats in (False, True):
            c, py = overhead(points, eps, args.repeats, stats)
            cmin, pmin = min(c), min(py)
            cmed, pmed = statistics.median(c), statistics.median(py)
            # Each group() run against the C call just before it: drifts of the machine cancel.
            paired = statistics.median(b / a - 1 for a, b in zip(c, py))
            print(
                f"| {name} | {'yes' if stats else 'no'} | {groups} | {cmin * 1e3:.2f} | {pmin * 1e3:.2f} | "
                f"{(pmin / cmin - 1) * 100:+.1f}% | {cmed * 1e3:.2f} | {pmed * 1e3:.2f} | {paired * 100:+.1f}% |"
            )

    print()
    print(f"Two Python threads, {args.batch} groupings of {args.n} points (engine threads=1 each), best of {args.rounds}:")
    print()
    print("| workload | one thread s | two threads s | speed-up | cores busy with two threads |")
    print("|---|--:|--:|--:|--:|")
    for name in ("sparse eps 2", "dense eps 2"):
        points, eps = sets[name]
        one, two, busy = two_threads(points, eps, args.batch, args.rounds)
        print(f"| {name} | {min(one):.3f} | {min(two):.3f} | {min(one) / min(two):.2f} | {max(busy):.2f} |")


if __name__ == "__main__":
    main()
