#!/usr/bin/python3
"""The command line's table reader and writer beside pandas' C reader and writer, on the same files.

    build/py-venv/bin/python bench/table_bench.py               # 10^7 rows, both workloads
    build/py-venv/bin/python bench/table_bench.py --rows 1e6 --repeats 5
    build/py-venv/bin/python bench/table_bench.py --help

Workloads (a CSV file each, made once with pandas and kept under --work):
  ints      id,x,y,name: x and y integers, read as the integer grouping reads them
  decimals  name;lon;lat;id, semicolons, CRLF: lon and lat decimals, read as the
            density grouping reads them

Contenders, each run in a fresh process of its own (so its peak RSS is its own):
  read   varkel._table.read_points  |  pandas.read_csv(path)  |  pandas.read_csv(path, usecols=[x, y])
  write  varkel._table.write_labelled (the input's lines, a label appended)
         |  DataFrame.to_csv(index=False) of read_csv's frame with the label column added

Every process imports numpy, pandas and varkel before the clock starts, so the
peaks share one base (reported as base_mib). Seconds are medians of --repeats
runs, the contenders taking turns; ratios are pandas over varkel (above 1:
varkel is faster or smaller). Before timing, varkel's points are compared with
pandas' columns and its labelled file read back by pandas; a difference stops
the run. One JSON record a workload and operation is appended to
bench/results.jsonl (--out for another file).
"""
import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys
import time

import results_file

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
WORKLOADS = {
    # name: (x column, y column, read with decimals)
    "ints": ("x", "y", False),
    "decimals": ("lon", "lat", True),
}


def make_file(workload, rows, path):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(1)
    if workload == "ints":
        frame = pd.DataFrame(
            {
                "id": np.arange(rows),
                "x": rng.integers(-(10**6), 10**6, rows),
                "y": rng.integers(-(10**6), 10**6, rows),
                "name": np.where(rng.random(rows) < 0.5, "north", "south"),
            }
        )
        frame.to_csv(path, index=False)
    else:
        frame = pd.DataFrame(
            {
                "name": np.where(rng.random(rows) < 0.5, "a, b", "c"),
                "lon": np.round(rng.uniform(-180, 180, rows), 6),
                "lat": np.round(rng.uniform(-90, 90, rows), 6),
                "id": np.arange(rows),
            }
        )
        frame.to_csv(path, index=False, sep=";", lineterminator="\r\n")


def child(args):
    """One timed operation in this process: prints {"seconds", "peak_mib", "base_mib"}."""
    import numpy as np
    import pandas as pd

    from varkel import _table

    def peak_mib():
        # VmHWM starts afresh at exec; getrusage's ru_maxrss keeps the parent's peak through it.
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        raise RuntimeError("no VmHWM in /proc/self/status")

    xname, yname, decimals = WORKLOADS[args.workload]
    sep = ";" if args.workload == "decimals" else ","
    base = peak_mib()
    if args.op == "read":
        start = time.perf_counter()
        if args.contender == "varkel":
            points, _ = _table.read_points(args.path, decimals=decimals)
            n = len(points)
        elif args.contender == "pandas":
            frame = pd.read_csv(args.path, sep=sep)
            n = len(frame)
        else:
            frame = pd.read_csv(args.path, sep=sep, usecols=[xname, yname])
            n = len(frame)
        seconds = time.perf_counter() - start
    else:
        if args.contender == "varkel":
            points, table = _table.read_points(args.path, decimals=decimals)
            labels = np.arange(len(points), dtype=np.int32) % 1000 - 1
            start = time.perf_counter()
            with open(args.out, "wb") as f:
                _table.write_labelled(table, labels, f)
            seconds = time.perf_counter() - start
            n = len(points)
        else:
            frame = pd.read_csv(args.path, sep=sep)
            frame["label"] = np.arange(len(frame), dtype=np.int32) % 1000 - 1
            start = time.perf_counter()
            frame.to_csv(args.out, index=False, sep=sep, lineterminator="\r\n" if args.workload == "decimals" else "\n")
            seconds = time.perf_counter() - start
            n = len(frame)
    print(json.dumps({"seconds": seconds, "peak_mib": peak_mib(), "base_mib": base, "rows": n}))


def check(workload, path, out):
    """varkel's points against pandas', and its labelled file read back by pandas."""
    import numpy as np
    import pandas as pd

    from varkel import _table

    xname, yname, decimals = WORKLOADS[workload]
    sep = ";" if workload == "decimals" else ","
    points, table = _table.read_points(path, decimals=decimals)
    # pandas' default float parser may miss the last bit; its exact one is the reference.
    frame = pd.read_csv(path, sep=sep, float_precision="round_trip")
    want = frame[[xname, yname]].to_numpy()
    if points.shape != want.shape or not np.array_equal(points, want):
        sys.exit(f"{workload}: varkel's points differ from pandas'")
    labels = np.arange(len(points), dtype=np.int32) % 1000 - 1
    with open(out, "wb") as f:
        _table.write_labelled(table, labels, f)
    back = pd.read_csv(out, sep=sep, float_precision="round_trip")
    if list(back.columns) != list(frame.columns) + ["label"] or not np.array_equal(back["label"].to_numpy(), labels):
        sys.exit(f"{workload}: varkel's labelled file reads back wrong")
    if not back[list(frame.columns)].equals(frame):
        sys.exit(f"{workload}: varkel's labelled file lost a column's values")
    os.remove(out)


def run_child(op, contender, workload, path, out):
    command = [sys.executable, __file__, "--child", op, contender, "--workload", workload, "--path", path, "--out-file", out]
    done = subprocess.run(command, capture_output=True, text=True, check=True, timeout=3600)
    return json.loads(done.stdout)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--rows", type=float, default=1e7, help="rows a file (default 1e7)")
    p.add_argument("--repeats", type=int, default=3, help="timed runs a contender (default 3)")
    p.add_argument("--workloads", default="ints,decimals", help="comma-separated: " + ", ".join(WORKLOADS))
    p.add_argument("--work", default=os.path.join(REPO, "build", "table-bench"), help="folder for the files")
    p.add_argument("--out", default=results_file.RESULTS, help="the results file (default bench/results.jsonl)")
    p.add_argument("--child", nargs=2, metavar=("OP", "CONTENDER"), help=argparse.SUPPRESS)
    p.add_argument("--workload", help=argparse.SUPPRESS)
    p.add_argument("--path", help=argparse.SUPPRESS)
    p.add_argument("--out-file", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        args.op, args.contender = args.child
        args.out = args.out_file
        child(args)
        return
    import numpy
    import pandas

    rows = int(args.rows)
    os.makedirs(args.work, exist_ok=True)
    machine = {
        "machine": platform.machine(),
        "cpus": os.cpu_count(),
        "python": platform.python_version(),
        "numpy": numpy.__version__,
        "pandas": pandas.__version__,
        "date": datetime.date.today().isoformat(),
    }
    for workload in args.workloads.split(","):
        path = os.path.join(args.work, f"{workload}_{rows}.csv")
        if not os.path.exists(path):
            print(f"making {path}", file=sys.stderr)
            make_file(workload, rows, path + ".part")
            os.replace(path + ".part", path)
        out = os.path.join(args.work, f"{workload}_{rows}.out.csv")
        check(workload, path, out)
        plans = {
            "read": ("varkel", "pandas", "pandas_usecols"),
            "write": ("varkel", "pandas"),
        }
        for op, contenders in plans.items():
            runs = {c: [] for c in contenders}
            load_before = os.getloadavg()[0]
            for _ in range(args.repeats):
                for c in contenders:
                    runs[c].append(run_child(op, c, workload, path, out))
            if os.path.exists(out):
                os.remove(out)
            record = {"workload": workload, "op": op, "rows": rows, "file_bytes": os.path.getsize(path), "repeats": args.repeats}
            for c in contenders:
                record[f"{c}_s"] = statistics.median(r["seconds"] for r in runs[c])
                record[f"{c}_peak_mib"] = max(r["peak_mib"] for r in runs[c])
            record["base_mib"] = statistics.median(r["base_mib"] for c in contenders for r in runs[c])
            for c in contenders[1:]:
                record[f"{c}_over_varkel_s"] = record[f"{c}_s"] / record["varkel_s"]
                record[f"{c}_over_varkel_peak"] = record[f"{c}_peak_mib"] / record["varkel_peak_mib"]
            record.update(machine, load_before=load_before, load_after=os.getloadavg()[0])
            print(json.dumps(record))
            run = (f"bench/table_bench.py: {record['machine']}, {record['cpus']} cores, Python {record['python']}, "
                   f"numpy {record['numpy']}, pandas {record['pandas']}; each contender in its own process, medians of {args.repeats}")
            results_file.update(results_file.rows_of("table_bench", record, run), args.out)


if __name__ == "__main__":
    main()
