#!/usr/bin/python3
"""Grouping in a periodic box beside the same grouping without one, on the same points.

    build/py-venv/bin/python bench/periodic_bench.py             # 10^6 points, 2-D (and 3-D when the engine takes it)
    build/py-venv/bin/python bench/periodic_bench.py --quick     # 10^4 points: a look that writes build/periodic-quick/
    build/py-venv/bin/python bench/periodic_bench.py --help

Workloads, uniform in a box of side L:
  group   integers, eps 2, about one point in 30 with a neighbour (2-D: L = 2^16 at
          10^6 points, the density of docs/python_uniform_1e6.png; 3-D: the same
          share of points with a neighbour)
  dbscan  float64, eps 1, about 8 points within eps of each (euclidean), min_samples 5

Contenders: varkel.group / varkel.dbscan without box= and with box=L on every
axis, one thread, warm; they take turns run by run and the figures are medians.
The ratio rows (box over plain) are the cost of the periods. Every periodic
result is checked to differ from the plain one only near the faces: a point
farther than 2*eps from every face keeps its neighbours, so lone points
there stay lone and grouped ones grouped.

Results: a row per measurement in bench/results.jsonl (--results; a --quick
run writes build/periodic-quick/results.jsonl, so a look never replaces the
figures of record).
"""
import argparse
import gc
import math
import os
import statistics
import sys
import time

import numpy as np

import varkel

import results_file

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def engine_takes(dims):
    try:
        varkel.group(np.zeros((2, dims), dtype=np.int32), 1)
        varkel.dbscan(np.zeros((2, dims)), 1.0, min_samples=1)
    except (ValueError, TypeError):
        return False
    return True


def group_workload(n, dims, rng):
    """Integers in a cube whose side keeps the 2-D density of 10^6 points in 2^16 x 2^16 (per eps-cell)."""
    cells = (2**16 / 2) ** 2 / 1e6  # eps-cells a point at 10^6 in the plane
    side = int(round(2 * (n * cells) ** (1 / dims)))
    return rng.integers(0, side, size=(n, dims), dtype=np.int32), 2, side


def dbscan_workload(n, dims, rng):
    """float64 with about 8 points within 1 of each (euclidean)."""
    ball = math.pi if dims == 2 else 4 * math.pi / 3
    side = (n * ball / 8) ** (1 / dims)
    return rng.uniform(0, side, size=(n, dims)), 1.0, side


def interior(points, eps, side):
    """Points farther than 2*eps from every face."""
    return np.all((points >= 2 * eps) & (points < side - 2 * eps), axis=1)


def check(kind, points, eps, side, plain, periodic):
    inner = interior(points, eps, side)
    if kind == "group":
        same = np.array_equal(plain[inner] == 0, periodic[inner] == 0)
    else:
        same = np.array_equal(plain[inner] == -1, periodic[inner] == -1)
    if not same:
        raise SystemExit(f"WRONG RESULT: {kind} with a box changed points far from the faces")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=float, default=1e6, help="points (default 10^6)")
    parser.add_argument("--runs", type=int, default=7, help="timed calls a contender (default 7)")
    parser.add_argument("--dims", type=int, nargs="*", default=None, help="dimensions (default 2, and 3 when the engine takes it)")
    parser.add_argument("--quick", action="store_true", help="10^4 points, 3 runs, into build/periodic-quick/")
    parser.add_argument("--results", help="the results file the rows go to (default bench/results.jsonl)")
    args = parser.parse_args()
    if args.quick:
        args.size, args.runs = 1e4, 3
        out_dir = os.path.join(REPO, "build", "periodic-quick")
        os.makedirs(out_dir, exist_ok=True)
        args.results = args.results or os.path.join(out_dir, "results.jsonl")
    results = args.results or results_file.RESULTS
    n = int(args.size)
    dims_list = args.dims or [d for d in (2, 3) if d == 2 or engine_takes(d)]
    run = (f"bench/periodic_bench.py --size {n} --runs {args.runs}: {results_file.machine()}, "
           f"numpy {np.__version__}, one thread, warm, medians")
    rows = []
    for dims in dims_list:
        rng = np.random.default_rng(dims)
        for kind, make in (("group", group_workload), ("dbscan", dbscan_workload)):
            points, eps, side = make(n, dims, rng)
            if kind == "group":
                calls = {"plain": lambda: varkel.group(points, eps).labels,
                         "box": lambda: varkel.group(points, eps, box=side).labels}
            else:
                calls = {"plain": lambda: varkel.dbscan(points, eps, min_samples=5)[1],
                         "box": lambda: varkel.dbscan(points, eps, min_samples=5, box=side)[1]}
            out = {name: call() for name, call in calls.items()}  # warm the engines
            check(kind, points, eps, side, out["plain"], out["box"])
            times = {name: [] for name in calls}
            for _ in range(args.runs):
                for name, call in calls.items():
                    gc.collect()
                    start = time.perf_counter()
                    call()
                    times[name].append(time.perf_counter() - start)
            ms = {name: 1e3 * statistics.median(t) for name, t in times.items()}
            config = {"dims": dims, "eps": eps, "box": side if kind == "group" else round(side, 3)}
            workload = f"uniform_{kind}"
            for name in calls:
                rows.append(results_file.row("periodic_bench", workload, n, f"{kind}_{name}", "warm",
                                             round(ms[name], 3), "ms", config, run=run))
            ratio = ms["box"] / ms["plain"]
            rows.append(results_file.row("periodic_bench", workload, n, kind, "box_over_plain",
                                         round(ratio, 3), "ratio", config, run=run))
            print(f"{dims}-D {kind:6} n={n:,}: plain {ms['plain']:.2f} ms, box {ms['box']:.2f} ms, x{ratio:.2f}")
            sys.stdout.flush()
    results_file.update(rows, results)
    print(f"{len(rows)} rows into {os.path.relpath(results, REPO)}")


if __name__ == "__main__":
    main()
