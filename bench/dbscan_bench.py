#!/usr/bin/python3
"""Density grouping beside scikit-learn's DBSCAN and beside varkel.group, on the same points.

    build/py-venv/bin/python bench/dbscan_bench.py            # the full run, about 20 minutes
    build/py-venv/bin/python bench/dbscan_bench.py --quick    # 10^4 and 10^5 points, a few minutes
    build/py-venv/bin/python bench/dbscan_bench.py --help

Contenders, each on the same points:
  varkel     varkel.DBSCAN(n_jobs=1), warm (an engine kept from an earlier call)
             and first call (a fresh engine, page faults included)
  varkel x2  varkel.DBSCAN(n_jobs=2), warm
  vk_group   varkel.group(points, floor(eps) + 1), warm: the same square
             neighbourhood as chebyshev eps on integers; integer workloads only
  sklearn    sklearn.cluster.DBSCAN(algorithm="kd_tree"), n_jobs=1 and n_jobs=-1

varkel and vk_group take turns, run by run, and the figures are medians;
scikit-learn runs once a configuration (its calls keep no state between
them). Every result is checked: varkel's labels and core points against
scikit-learn's wherever it ran, one thread against two, and, for
min_samples = 2 with chebyshev, the labels against vk_group's; a wrong
answer stops the run. scikit-learn is skipped where its predicted time or
memory is past the budget (--sklearn-seconds, --sklearn-bytes); the tables
say so.

Results: a row per measurement in bench/results.jsonl (--results; a --quick
run writes build/dbscan-quick/results.jsonl, so a look never replaces the
figures of record), from which tools/figures.py fills bench/dbscan_results.md
and the docs; this run's own tables in build/dbscan/dbscan_results.md (--out).
"""
import argparse
import datetime
import gc
import math
import os
import platform
import statistics
import sys
import time

import numpy as np

import varkel
from varkel import _density, _varkel

import results_file
from dbscan_tables import fmt_ms, fmt_x, goals, table

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
MIN_SAMPLES = (2, 5, 20)
METRICS = ("euclidean", "chebyshev")


# Workloads: the density stays the same at every size (the area grows with n),
# so the neighbourhoods, and the work per point, do too.


def uniform(n, rng):
    """float64 in a square, about 8 points within eps = 1 of each (euclidean)."""
    side = math.sqrt(n * math.pi / 8)
    return rng.uniform(0, side, size=(n, 2)), 1.0


def blobs(n, rng):
    """float64: 80% in gaussian blobs of about 500 points (sigma 1 to 3), 20% uniform noise; eps = 1."""
    side = 2 * math.sqrt(n)
    in_blobs = n * 4 // 5
    count = max(2, n // 500)
    centres = rng.uniform(0, side, size=(count, 2))
    sigma = rng.uniform(1, 3, size=count)
    which = rng.integers(0, count, in_blobs)
    points = np.concatenate(
        [centres[which] + rng.normal(size=(in_blobs, 2)) * sigma[which, None], rng.uniform(0, side, size=(n - in_blobs, 2))]
    )
    return points[rng.permutation(n)], 1.0


def bits(n, rng):
    """int32: the set pixels of a random bit image about half set, in raster order; eps = 2."""
    width = math.ceil(math.sqrt(n / 0.5) * 1.02)
    y, x = np.nonzero(rng.random((width, width)) < 0.5)
    points = np.stack([x, y], axis=1)[:n].astype(np.int32)
    assert len(points) == n
    return points, 2.0


def localisation(n, rng):
    """int32 nanometres: clusters of 20 to 200 points jittered well within eps = 20, and 50% noise."""
    eps = 20
    noise = n // 2
    sizes = []
    while sum(sizes) < n - noise:
        sizes.append(int(rng.integers(20, 201)))
    sizes[-1] -= sum(sizes) - (n - noise)
    # About 0.3 noise points within eps of a point.
    side = math.sqrt(noise * math.pi * eps * eps / 0.3)
    centres = rng.uniform(0, side, size=(len(sizes), 2))
    clustered = np.repeat(centres, sizes, axis=0) + rng.normal(scale=eps / 3, size=(n - noise, 2))
    points = np.concatenate([clustered, rng.uniform(0, side, size=(noise, 2))])
    return np.round(points[rng.permutation(n)]).astype(np.int32), float(eps)


WORKLOADS = {"uniform": uniform, "blobs": blobs, "bits": bits, "localisation": localisation}


def timed(call, cpu=None):
    """@return the wall seconds of call() and its result; cpu, a list, gets the process's CPU seconds."""
    gc.collect()
    start, start_cpu = time.perf_counter(), time.process_time()
    result = call()
    wall, used = time.perf_counter() - start, time.process_time() - start_cpu
    if cpu is not None:
        cpu.append(used)
    return wall, result


def check_same(what, got, want):
    """Labels and core indices must be identical; anything else stops the run."""
    if not (np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])):
        raise SystemExit(f"WRONG RESULT: {what}")


def fit(points, eps, min_samples, metric, n_jobs):
    model = varkel.DBSCAN(eps, min_samples=min_samples, metric=metric, n_jobs=n_jobs).fit(points)
    return model.labels_, model.core_sample_indices_


def sklearn_fit(points, eps, min_samples, metric, n_jobs):
    from sklearn.cluster import DBSCAN

    model = DBSCAN(eps=eps, min_samples=min_samples, metric=metric, algorithm="kd_tree", n_jobs=n_jobs).fit(points)
    return model.labels_, model.core_sample_indices_


def mean_neighbours(points, eps, metric, rng):
    """Points within eps (itself included) of a sampled point: what scikit-learn's neighbour lists hold."""
    from sklearn.neighbors import KDTree

    sample = points[rng.choice(len(points), size=min(len(points), 2000), replace=False)]
    tree = KDTree(points, metric=metric)
    return float(tree.query_radius(sample, eps, count_only=True).mean())


class SklearnBudget:
    """Predicts scikit-learn's time from its last run on the configuration (n log n) and its memory from the neighbours."""

    def __init__(self, seconds, limit_bytes):
        self.seconds = seconds
        self.bytes = limit_bytes
        self.last = {}

    def verdict(self, key, n, neighbours):
        # One int64 per neighbour and an array object of about 100 bytes per point, plus the tree.
        need = n * (112 + 8 * neighbours) + 40 * n
        if need > self.bytes:
            return f"skipped: needs about {need / 2**30:.1f} GiB (> {self.bytes / 2**30:.0f} GiB)"
        if key in self.last:
            m, t = self.last[key]
            predicted = t * (n / m) * math.log(n) / math.log(m)
            if predicted > self.seconds:
                return f"skipped: about {predicted:.0f} s predicted (> {self.seconds:.0f} s budget)"
        return None

    def record(self, key, n, seconds):
        self.last[key] = (n, seconds)


def run_configuration(name, points, eps, min_samples, metric, repeats, budget, sklearn_here, rng, log):
    n = len(points)
    record = dict(workload=name, n=n, eps=eps, min_samples=min_samples, metric=metric, dtype=str(points.dtype))
    record["load_before"] = os.getloadavg()[0]
    integer = points.dtype.kind == "i"

    # First call: a fresh engine.
    _density.release_memory()
    first, want = timed(lambda: fit(points, eps, min_samples, metric, 1))
    record["varkel_first_s"] = first
    record["engine_bytes_per_point"] = _varkel.density_idle_bytes() / n
    labels = want[0]
    record["clusters"] = int(labels.max()) + 1
    record["noise_share"] = float(np.count_nonzero(labels < 0)) / n
    record["core_share"] = len(want[1]) / n

    e = int(math.floor(eps)) + 1
    warm, warm2, grouped, warm_cpu, grouped_cpu = [], [], [], [], []
    if integer:
        varkel.group(points, e)  # its engine warm too
    for _ in range(repeats):
        t, got = timed(lambda: fit(points, eps, min_samples, metric, 1), warm_cpu)
        check_same(f"{name} {n} repeat", got, want)
        warm.append(t)
        t, got = timed(lambda: fit(points, eps, min_samples, metric, 2))
        check_same(f"{name} {n} two threads", got, want)
        warm2.append(t)
        if integer:
            t, res = timed(lambda: varkel.group(points, e), grouped_cpu)
            grouped.append(t)
    record["varkel_s"] = statistics.median(warm)
    record["varkel_cpu_s"] = statistics.median(warm_cpu)
    record["varkel_2t_s"] = statistics.median(warm2)
    record["threads_speedup"] = record["varkel_s"] / record["varkel_2t_s"]
    if integer:
        record["vk_group_s"] = statistics.median(grouped)
        record["vk_group_cpu_s"] = statistics.median(grouped_cpu)
        # One thread each: CPU time, which a loaded machine disturbs far less than wall time.
        record["vs_vk_group"] = record["varkel_cpu_s"] / record["vk_group_cpu_s"]
        if min_samples == 2 and metric == "chebyshev":
            if not np.array_equal(res.labels, want[0] + 1):
                raise SystemExit(f"WRONG RESULT: {name} {n} against vk_group")
            record["checked_vk_group"] = True

    neighbours = mean_neighbours(points, eps, metric, rng) if sklearn_here else None
    record["mean_neighbours"] = neighbours
    for jobs, field in ((1, "sklearn_s"), (-1, "sklearn_all_s")):
        key = (name, min_samples, metric, jobs)
        if not sklearn_here:
            record[field + "_skip"] = "not run for min_samples 2 and 20 past 10^5 points (its time hardly depends on min_samples)"
            continue
        why = budget.verdict(key, n, neighbours)
        if why:
            record[field + "_skip"] = why
            continue
        cpu = []
        t, theirs = timed(lambda: sklearn_fit(points, eps, min_samples, metric, jobs), cpu)
        record[field.replace("_s", "_cpu_s")] = cpu[0]
        check_same(f"{name} {n} {metric} {min_samples} against scikit-learn", want, theirs)
        budget.record(key, n, t)
        record[field] = t
        record["checked_sklearn"] = True
    if "sklearn_s" in record:
        record["vs_sklearn"] = record["sklearn_cpu_s"] / record["varkel_cpu_s"]
    record["load_after"] = os.getloadavg()[0]
    log(record)
    return record


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="10^4 and 10^5 points, fewer repeats, min_samples 5 only for scikit-learn")
    parser.add_argument("--sizes", help="comma-separated point counts, e.g. 1e4,1e5")
    parser.add_argument("--workloads", default=",".join(WORKLOADS), help="from " + ", ".join(WORKLOADS))
    parser.add_argument("--sklearn-seconds", type=float, default=60.0, help="skip scikit-learn calls predicted to take longer (default 60)")
    parser.add_argument("--sklearn-bytes", type=float, default=8 * 2**30, help="skip scikit-learn where its neighbour lists would pass this (default 8 GiB)")
    parser.add_argument("--out", help="folder for this run's dbscan_results.md (default build/dbscan or build/dbscan-quick)")
    parser.add_argument("--results", help="the results file the rows go to (default bench/results.jsonl)")
    parser.add_argument("--seed", type=int, default=2024)
    args = parser.parse_args()

    sizes = [int(float(s)) for s in args.sizes.split(",")] if args.sizes else ([10**4, 10**5] if args.quick else [10**4, 10**5, 10**6, 10**7])
    out_dir = args.out or os.path.join(REPO, "build", "dbscan-quick" if args.quick else "dbscan")
    os.makedirs(out_dir, exist_ok=True)
    args.results = args.results or (os.path.join(out_dir, "results.jsonl") if args.quick else results_file.RESULTS)
    budget = SklearnBudget(args.sklearn_seconds, args.sklearn_bytes)
    rng = np.random.default_rng(args.seed)
    started = time.time()
    load_start = os.getloadavg()
    records = []
    command = "bench/dbscan_bench.py" + "".join(" " + a for a in sys.argv[1:])

    def log(record):
        records.append(record)
        run = (f"{command}: {results_file.machine()}, numpy {np.__version__}, "
               f"scikit-learn {sklearn.__version__}")
        results_file.update(results_file.rows_of("dbscan_bench", record, run), args.results)
        print(f"{record['workload']:>12} {record['n']:>9} {record['metric']:>9} ms={record['min_samples']:<2} "
              f"varkel {fmt_ms(record['varkel_s']):>7} ms  x2 {record['threads_speedup']:.2f}  "
              f"sklearn {fmt_ms(record.get('sklearn_s')):>8} ms  x {fmt_x(record.get('vs_sklearn'))}  "
              f"load {record['load_after']:.1f}", flush=True)

    # Imports before anything is timed: DBSCAN brings scikit-learn in on first use.
    varkel.DBSCAN
    import sklearn
    import sklearn.cluster  # noqa: F401
    import sklearn.neighbors  # noqa: F401

    def write_tables():
        load_end = os.getloadavg()
        lines = [
            "# Density grouping beside scikit-learn's DBSCAN and vk_group",
            "",
            f"Written by `bench/dbscan_bench.py{' ' + ' '.join(sys.argv[1:]) if len(sys.argv) > 1 else ''}` on "
            f"{datetime.date.today()}: {platform.machine()}, {os.cpu_count()} cores, Python {platform.python_version()}, "
            f"numpy {np.__version__}, scikit-learn {sklearn.__version__}; {time.time() - started:.0f} s in all. Load average "
            f"{load_start[0]:.1f} at the start, {load_end[0]:.1f} at the end (each configuration's is in the results file).",
            "",
            "Times in milliseconds, medians of interleaved runs of varkel (one and two threads) and vk_group; "
            "the first call on a fresh engine once; scikit-learn (`algorithm=\"kd_tree\"`) once. "
            "CPU ms: the process's CPU time of the same calls (medians), which other programs on the machine disturb "
            "far less than wall time; the ratios of single-thread calls are taken from it. "
            "`x sklearn`: scikit-learn's single-thread CPU time over varkel's. `varkel / vk_group`: above 1, varkel's "
            "density grouping takes more CPU time than `varkel.group` with `eps = floor(eps) + 1` on the same integer "
            "points. "
            "B/point: what the engine holds after the call, every buffer counted (the labels, 8 bytes a point, and the "
            "core flags, 1, come on top). Every labelling was checked against scikit-learn's where it ran, one thread "
            "against two, and min_samples 2 chebyshev against vk_group.",
            "",
            "Workloads: " + "; ".join(f"**{k}**: {f.__doc__.strip().rstrip('.')}" for k, f in WORKLOADS.items()) + ".",
            "",
        ]
        lines += goals(records) + [""]
        for n in sizes:
            if any(r["n"] == n for r in records):
                lines += table(records, n) + [""]
        with open(os.path.join(out_dir, "dbscan_results.md"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines))

    for n in sizes:
        repeats = 5 if n <= 10**5 else 3 if n <= 10**6 else 1
        for name in args.workloads.split(","):
            points, eps = WORKLOADS[name](n, np.random.default_rng([args.seed, n, list(WORKLOADS).index(name)]))
            for metric in METRICS:
                for min_samples in MIN_SAMPLES:
                    # scikit-learn: every min_samples up to 10^5 points; past that (and in --quick) only
                    # min_samples = 5, since its time hardly depends on it.
                    sklearn_here = min_samples == 5 or (n <= 10**5 and not args.quick)
                    run_configuration(name, points, eps, min_samples, metric, repeats, budget, sklearn_here, rng, log)
            del points
            write_tables()
    print("\n".join(goals(records)))
    print("written:", os.path.join(out_dir, "dbscan_results.md"), "and rows in", args.results, "(tools/figures.py fills the docs)")


if __name__ == "__main__":
    sys.exit(main())
