#!/usr/bin/python3
"""varkel.dask on a LocalCluster, points read from a chunked zarr store on disk.

    /usr/bin/python3 bench/dask_bench.py --sizes=1e7 --tiles=1,2,4,9,16,36
    /usr/bin/python3 bench/dask_bench.py --sizes=1e8 --tiles=16

For each size: writes the points once (build/dask-bench/, reused), then runs
each configuration in a fresh process with a fresh cluster, so peak memory
(getrusage) is that configuration's: the client process and each worker.
Labels are written back to zarr by the workers and compared with varkel.group
on the whole set when that fits (--single).

Workload "sparse": uniform points in a square 10 sqrt(n) wide (1 % of its
pixels), eps 2, random order; "blobs": Gaussian blobs (sigma 10, 100 points)
whose centres are drawn from a skewed density (most in one corner), eps 10.
"""
import argparse
import json
import math
import os
import resource
import subprocess
import sys
import time

import numpy as np

import results_file

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "build", "dask-bench")
EPS = {"sparse": 2, "blobs": 10}


def _peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def store_path(workload, n, chunk):
    return os.path.join(DATA, f"{workload}-{n}-{chunk}.zarr")


def generate(workload, n, chunk):
    """Writes the points chunk by chunk; each chunk from its own seed."""
    import zarr

    path = store_path(workload, n, chunk)
    if os.path.exists(os.path.join(path, ".done")):
        return path
    z = zarr.open(path, mode="w", shape=(n, 2), chunks=(chunk, 2), dtype="<i4")
    side = int(10 * math.sqrt(n))
    for start in range(0, n, chunk):
        m = min(chunk, n - start)
        rng = np.random.default_rng([7, start])
        if workload == "sparse":
            pts = rng.integers(0, side, size=(m, 2))
        else:
            # Blob centres: x and y drawn as side * u^3, so density piles up at the origin.
            centres = (side * rng.random(size=(m // 100 + 1, 2)) ** 3).astype(np.int64)
            pts = centres[rng.integers(0, len(centres), size=m)] + np.round(rng.normal(0, 10, size=(m, 2))).astype(np.int64)
            pts = np.clip(pts, -(2**31), 2**31 - 1)
        z[start : start + m] = pts.astype(np.int32)
    open(os.path.join(path, ".done"), "w").close()
    return path


def run_single(args):
    import zarr

    import varkel

    pts = zarr.open(store_path(args.workload, args.n, args.chunk), mode="r")[:]
    t = time.perf_counter()
    res = varkel.group(pts, EPS[args.workload], threads=args.threads)
    wall = time.perf_counter() - t
    np.save(os.path.join(DATA, f"ref-{args.workload}-{args.n}.npy"), res.labels)
    return {"wall_s": wall, "groups": int(res.n_groups), "client_peak_mib": _peak_mib()}


def run_dask(args):
    import dask.array as da
    import distributed
    import zarr

    import varkel.dask

    src = store_path(args.workload, args.n, args.chunk)
    dst = os.path.join(DATA, f"labels-{args.workload}-{args.n}.zarr")
    with distributed.LocalCluster(
        n_workers=args.workers,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address="127.0.0.1:0",
        worker_dashboard_address="127.0.0.1:0",
        memory_limit=args.worker_memory,
        silence_logs=40,
    ) as cluster, distributed.Client(cluster) as client:
        client.run(lambda: __import__("varkel"))
        t = time.perf_counter()
        pts = da.from_zarr(src)
        if args.io_only:
            out = pts[:, 0].map_blocks(np.zeros_like, dtype=np.int32)
            da.to_zarr(out, dst, overwrite=True)
            groups = None
        else:
            res = varkel.dask.group(pts, EPS[args.workload], tiles=args.tiles)
            # Persisted together, labels and count come from one optimised
            # graph; the store then reads the labels from the workers.
            labels, n_groups = client.persist([res.labels, res.n_groups])
            da.to_zarr(labels, dst, overwrite=True)
            groups = int(n_groups.compute())
            del labels, n_groups
        wall = time.perf_counter() - t
        peaks = client.run(_peak_mib)
    result = {
        "wall_s": wall,
        "groups": groups,
        "client_peak_mib": _peak_mib(),
        "worker_peak_mib": sorted(peaks.values()),
    }
    ref = os.path.join(DATA, f"ref-{args.workload}-{args.n}.npy")
    if not args.io_only and os.path.exists(ref):
        result["same_as_single"] = bool(np.array_equal(zarr.open(dst, mode="r")[:], np.load(ref)))
    return result


def seam_share(workload, n, chunk, tiles):
    """Points within a seam band over all points, with the boundaries group() would draw."""
    import zarr

    from varkel import _dask_tasks as T
    from varkel.dask import _tiles_arg

    z = zarr.open(store_path(workload, n, chunk), mode="r")
    tx, ty = _tiles_arg(tiles, n, 1)
    eps = EPS[workload]
    step = max(1, n // (512 * tx * ty))
    sample = np.concatenate([np.asarray(z[a : a + chunk])[::step] for a in range(0, n, chunk)]).astype(np.int64)
    bnds = T.bounds([sample], tx, ty, eps)
    bx, by = bnds
    seam = 0
    for start in range(0, n, chunk):
        xy = np.asarray(z[start : start + chunk]).astype(np.int64)
        t = T.tile_of(xy, bnds, tx, ty)
        s, j = np.divmod(t, ty)
        x, y = xy[:, 0], xy[:, 1]
        m = np.zeros(len(xy), bool)
        bxp = np.r_[-(2**40), bx, 2**40]
        m |= (x - bxp[s] <= eps - 2) & (s > 0)
        m |= (bxp[s + 1] - x <= eps - 1) & (s < tx - 1)
        if ty > 1:
            byp = np.concatenate([np.full((tx, 1), -(2**40)), by, np.full((tx, 1), 2**40)], axis=1)
            m |= (y - byp[s, j] <= eps - 2) & (j > 0)
            m |= (byp[s, j + 1] - y <= eps - 1) & (j < ty - 1)
        seam += int(m.sum())
    return seam / n


def table(path):
    """The results file's dask rows as a markdown table."""
    print("| workload | n | run | tiles | wall s | ns/pt | client MiB | worker MiB | seam share | same |")
    print("|---|--:|---|--:|--:|--:|--:|--:|--:|---|")
    for r in results_file.records(results_file.load(path), "dask_bench"):
        if r["mode"] == "single":
            run, tiles = f"varkel.group, {r['threads']} thread(s)", "-"
        elif r.get("io_only"):
            run, tiles = "read + write only", "-"
        else:
            run, tiles = "varkel.dask", str(r["tiles"])
        workers = f"{r['worker_peak_min_mib']:.0f} / {r['worker_peak_max_mib']:.0f}" if "worker_peak_min_mib" in r else "-"
        seam = f"{r['seam_share']:.2e}" if "seam_share" in r else "-"
        same = {True: "yes", False: "NO"}.get(r.get("same_as_single"), "-")
        print(
            f"| {r['workload']} | {r['n']:.0e} | {run} | {tiles} | {r['wall_s']:.2f} | {r['wall_s'] / r['n'] * 1e9:.0f} "
            f"| {r['client_peak_mib']:.0f} | {workers} | {seam} | {same} |"
        )


def child(args):
    if args.mode == "single":
        out = run_single(args)
    else:
        out = run_dask(args)
    print("RESULT " + json.dumps(out), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="1e7")
    ap.add_argument("--tiles", default="1,2,4,9,16,36")
    ap.add_argument("--workloads", default="sparse")
    ap.add_argument("--chunk", type=int, default=1_000_000, help="points per zarr chunk")
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--worker-memory", default="8GiB")
    ap.add_argument("--single", default="1,2", help="varkel.group thread counts to run beside ('' for none)")
    ap.add_argument("--no-io", action="store_true", help="skip the read-and-write-only pass")
    ap.add_argument("--seams", action="store_true", help="also measure the seam share per tile count")
    ap.add_argument("--out", default=results_file.RESULTS, help="the results file (default bench/results.jsonl)")
    ap.add_argument("--table", action="store_true", help="print the results file as a markdown table and stop")
    # Internal: one measurement in this process.
    ap.add_argument("--mode", choices=["single", "dask"], help=argparse.SUPPRESS)
    ap.add_argument("--n", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--workload", help=argparse.SUPPRESS)
    ap.add_argument("--threads", type=int, default=1, help=argparse.SUPPRESS)
    ap.add_argument("--io-only", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--tile-count", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.mode:
        args.tiles = args.tile_count
        return child(args)
    if args.table:
        return table(args.out)

    os.makedirs(DATA, exist_ok=True)
    for workload in args.workloads.split(","):
        for n in (int(float(s)) for s in args.sizes.split(",")):
            t = time.perf_counter()
            generate(workload, n, args.chunk)
            print(f"# {workload} n={n}: store ready in {time.perf_counter() - t:.1f} s", flush=True)
            configs = [("single", {"threads": int(k)}) for k in args.single.split(",") if k]
            if not args.no_io:
                configs.append(("dask", {"io_only": True}))
            configs += [("dask", {"tiles": int(k)}) for k in args.tiles.split(",") if k]
            for mode, extra in configs:
                cmd = [sys.executable, __file__, "--mode", mode, "--n", str(n), "--workload", workload]
                cmd += ["--chunk", str(args.chunk), "--workers", str(args.workers), "--worker-memory", args.worker_memory]
                if "threads" in extra:
                    cmd += ["--threads", str(extra["threads"])]
                if extra.get("io_only"):
                    cmd += ["--io-only"]
                if "tiles" in extra:
                    cmd += ["--tile-count", str(extra["tiles"])]
                proc = subprocess.run(cmd, capture_output=True, text=True)
                line = [ln for ln in proc.stdout.splitlines() if ln.startswith("RESULT ")]
                rec = {"workload": workload, "n": n, "mode": mode, **extra, "chunk": args.chunk, "workers": args.workers}
                if proc.returncode or not line:
                    rec["error"] = proc.stderr[-2000:]
                else:
                    rec.update(json.loads(line[-1][7:]))
                if args.seams and "tiles" in extra:
                    rec["seam_share"] = seam_share(workload, n, args.chunk, extra["tiles"])
                print(json.dumps(rec), flush=True)
                if "error" not in rec:
                    peaks = rec.pop("worker_peak_mib", None)
                    if peaks:
                        rec["worker_peak_min_mib"], rec["worker_peak_max_mib"] = min(peaks), max(peaks)
                    run = f"bench/dask_bench.py: {results_file.machine()}, {args.workers} workers over loopback, points from zarr"
                    results_file.update(results_file.rows_of("dask_bench", rec, run), args.out)


if __name__ == "__main__":
    main()
