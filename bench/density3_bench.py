#!/usr/bin/python3
"""Density grouping of points in three dimensions: varkel beside scikit-learn and Open3D, on the same points.

    build/py-venv/bin/python bench/density3_bench.py                 # 10^4 to 10^6 points
    build/py-venv/bin/python bench/density3_bench.py --sizes 2000 --results /tmp/r.jsonl   # a look
    build/py-venv/bin/python bench/density3_bench.py --sizes 1e8 --peers-max 1e6   # varkel alone past 10^6
    build/py-venv/bin/python bench/density3_bench.py --help

Workload: gaussian blobs (sigma 2) in a cube whose side grows with n, so that
the density, and the work a point, stay the same at every size; 10% of the
points uniform noise; euclidean eps 0.5, min_samples 5.

Contenders, each on the same float64 (n, 3) points:
  varkel    varkel.dbscan(n_jobs=1), warm (median of --repeats) and first call;
            statistic "warm_all_threads": n_jobs=-1 (median of --repeats)
  sklearn   sklearn.cluster.DBSCAN(algorithm="kd_tree", n_jobs=1), once
  open3d    PointCloud.cluster_dbscan(eps, min_points), once (its own threads)
The peers run only up to --peers-max points.

Memory: statistic "peak_bytes_per_point" a contender, the growth of the
process's peak resident set over its resident set before the call, a point
(the peers each in a forked process of their own so that one's peak does not
hide the next's); "engine_bytes_per_point" for varkel, every buffer the engine
holds after the call. The labels and the input come on top.

Checks: varkel's labels and core points must equal scikit-learn's exactly (a
difference stops the run). Open3D numbers its clusters its own way and may
give a border point within eps of two clusters to either, so its labels are
compared as partitions; a difference is reported and kept in the row's
config (same_partition), not fatal.

Results: rows in bench/results.jsonl (--results), bench "density3_bench",
seconds a call.
"""
import argparse
import gc
import multiprocessing
import os
import statistics
import sys
import time

import numpy as np

import varkel
from varkel import _varkel

import results_file

EPS = 0.5
MIN_SAMPLES = 5


def blobs3(n, rng):
    """Blobs of about 3000 points each (sigma 2) in a cube of side 100 (n / 10^6)^(1/3), 10% noise."""
    side = 100.0 * (n / 1e6) ** (1.0 / 3.0)
    centres = rng.uniform(0, side, size=(max(1, n // 3000), 3))
    noise = rng.uniform(0, 1, size=n) < 0.1
    points = centres[rng.integers(0, len(centres), size=n)] + rng.normal(scale=2.0, size=(n, 3))
    points[noise] = rng.uniform(0, side, size=(int(noise.sum()), 3))
    return points


def timed(call):
    gc.collect()
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def _kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def peak_growth(call):
    """Runs call; @return (seconds, result, bytes the peak resident set grew over the resident set before)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak to the current set
    before = _kib("VmRSS")
    seconds, result = timed(call)
    return seconds, result, (_kib("VmHWM") - before) * 1024


def sklearn_call(points):
    from sklearn.cluster import DBSCAN

    model = DBSCAN(eps=EPS, min_samples=MIN_SAMPLES, algorithm="kd_tree", n_jobs=1).fit(points)
    return model.labels_, model.core_sample_indices_


def open3d_call(points):
    import open3d

    cloud = open3d.geometry.PointCloud(open3d.utility.Vector3dVector(points))
    return np.asarray(cloud.cluster_dbscan(eps=EPS, min_points=MIN_SAMPLES, print_progress=False))


def _peak_of(call, points):
    import open3d  # noqa: F401  (imports out of the measure)
    import sklearn.cluster  # noqa: F401

    return peak_growth(lambda: call(points))


def in_child(call, points):
    """peak_growth of call(points) in a process of its own (spawned: the peers' thread pools do not survive a fork)."""
    ctx = multiprocessing.get_context("spawn")
    with ctx.Pool(1) as pool:
        return pool.apply(_peak_of, (call, points))


def canonical(labels):
    """Labels renumbered by first appearance, noise kept at -1: equal arrays are equal partitions."""
    labels = np.asarray(labels)
    out = np.full(labels.shape, -1, dtype=np.int64)
    kept = labels >= 0
    _, first, inverse = np.unique(labels[kept], return_index=True, return_inverse=True)
    rank = np.empty(len(first), dtype=np.int64)
    rank[np.argsort(first)] = np.arange(len(first))
    out[kept] = rank[inverse]
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="1e4,1e5,1e6", help="comma-separated point counts")
    parser.add_argument("--repeats", type=int, default=5, help="warm varkel calls a size (the median is kept)")
    parser.add_argument("--results", default=results_file.RESULTS, help="the results file the rows go to")
    parser.add_argument("--seed", type=int, default=2024)
    parser.add_argument("--peers-max", type=float, default=1e7,
                        help="largest size at which scikit-learn and Open3D run")
    args = parser.parse_args()

    import open3d
    import sklearn

    rng = np.random.default_rng(args.seed)
    command = "bench/density3_bench.py" + "".join(" " + a for a in sys.argv[1:])
    run = (f"{command}: {results_file.machine()}, numpy {np.__version__}, scikit-learn {sklearn.__version__}, "
           f"open3d {open3d.__version__}")
    config = {"eps": EPS, "min_samples": MIN_SAMPLES, "metric": "euclidean"}
    for n in (int(float(s)) for s in args.sizes.split(",")):
        points = blobs3(n, rng)
        rows = []

        def call(threads=1):
            return varkel.dbscan(points, eps=EPS, min_samples=MIN_SAMPLES, n_jobs=threads)

        varkel.release_memory()
        first, got, peak = peak_growth(call)
        engine = _varkel.density_idle_bytes()
        warm = statistics.median(timed(call)[0] for _ in range(args.repeats))
        warm_all = statistics.median(timed(lambda: call(-1))[0] for _ in range(args.repeats))
        core, labels = got
        del got
        rows.append(results_file.row("density3_bench", "blobs3", n, "varkel", "warm", warm, "s", config, run=run))
        rows.append(results_file.row("density3_bench", "blobs3", n, "varkel", "first", first, "s", config, run=run))
        rows.append(results_file.row("density3_bench", "blobs3", n, "varkel", "warm_all_threads", warm_all, "s",
                                     config, run=run))
        rows.append(results_file.row("density3_bench", "blobs3", n, "varkel", "peak_bytes_per_point", peak / n, "B",
                                     config, run=run))
        rows.append(results_file.row("density3_bench", "blobs3", n, "varkel", "engine_bytes_per_point", engine / n,
                                     "B", config, run=run))
        line = (f"n={n:>9}  varkel {warm * 1e3:9.2f} ms (first {first * 1e3:9.2f}, all threads {warm_all * 1e3:9.2f}; "
                f"peak {peak / n:5.1f} B/pt, engine {engine / n:5.1f} B/pt)")
        if n <= args.peers_max:
            t_sk, (sk_labels, sk_core), sk_peak = in_child(sklearn_call, points)
            if not (np.array_equal(sk_labels, labels) and np.array_equal(sk_core, core)):
                raise SystemExit(f"WRONG RESULT: varkel and scikit-learn differ at n={n}")
            rows.append(results_file.row("density3_bench", "blobs3", n, "sklearn", "once", t_sk, "s", config, run=run))
            rows.append(results_file.row("density3_bench", "blobs3", n, "sklearn", "peak_bytes_per_point",
                                         sk_peak / n, "B", config, run=run))

            t_o3, o3_labels, o3_peak = in_child(open3d_call, points)
            differ = int(np.count_nonzero(canonical(o3_labels) != canonical(labels)))
            rows.append(results_file.row("density3_bench", "blobs3", n, "open3d", "once", t_o3, "s",
                                         dict(config, same_partition=differ == 0), run=run))
            rows.append(results_file.row("density3_bench", "blobs3", n, "open3d", "peak_bytes_per_point",
                                         o3_peak / n, "B", config, run=run))
            line += (f"  sklearn {t_sk * 1e3:9.2f} ms ({sk_peak / n:6.1f} B/pt)  open3d {t_o3 * 1e3:9.2f} ms "
                     f"({o3_peak / n:6.1f} B/pt), partition {'same' if differ == 0 else f'differs at {differ} points'}")
        results_file.update(rows, args.results)
        print(line, f"load {os.getloadavg()[0]:.2f}", flush=True)


if __name__ == "__main__":
    main()
