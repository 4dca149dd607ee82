#!/usr/bin/python3
"""The one results file, bench/results.jsonl: one JSON object a measurement.

Every benchmark adds its rows here, and tools/figures.py fills the figures of
README.md and docs/*.md from them. A row:

    {"bench": "varkel_bench", "workload": "sparse", "size": 1000000,
     "contender": "engine", "statistic": "warm", "value": 28.4, "unit": "ns/pt",
     "config": {"eps": 2}, "load": 1.1, "date": "2026-12-15", "run": "..."}

A row replaces the one with the same bench, workload, size, contender,
statistic and config, so a rerun updates its figures and leaves the others.
`run` says how the figure was measured (command, machine, conditions);
`source` names the document a figure was taken from when no results file
held it.

    bench/results_file.py csv RESULTS.csv [--file PATH]   # add a varkel_bench CSV
    bench/results_file.py record --bench profile --workload sparse --size 1e6 \
        --contender engine --statistic instructions --config part=walk \
        --value 45 --unit instr/pt --run "valgrind --tool=callgrind ..."   # one figure
    bench/results_file.py record ... --callgrind callgrind.out.123 --per 1e6   # its total Ir a point
    bench/results_file.py sweep threads.txt   # engine_sweeps --sweep=threads output
"""
import argparse
import datetime
import json
import os
import platform
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# VARKEL_RESULTS names another file, for a trial run that must not replace the figures of record.
RESULTS = os.environ.get("VARKEL_RESULTS") or os.path.join(HERE, "results.jsonl")


def key(row):
    return (row["bench"], row["workload"], row["size"], row["contender"], row["statistic"],
            json.dumps(row.get("config") or {}, sort_keys=True))


def load(path=RESULTS):
    """Every row of the results file, in file order (none when it is missing)."""
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def update(rows, path=RESULTS):
    """Add rows, each replacing the row with its key; the file is rewritten whole or not at all."""
    kept = load(path)
    where = {key(r): i for i, r in enumerate(kept)}
    for row in rows:
        k = key(row)
        if k in where:
            kept[where[k]] = row
        else:
            where[k] = len(kept)
            kept.append(row)
    part = f"{path}.part-{os.getpid()}"
    with open(part, "w", encoding="utf-8") as f:
        for row in kept:
            f.write(json.dumps(row, ensure_ascii=False) + "\n")
    os.replace(part, path)
    return len(rows)


def machine():
    """What a run is measured on, for its `run` text."""
    return f"{platform.machine()}, {os.cpu_count()} cores, Python {platform.python_version()}"


def row(bench, workload, size, contender, statistic, value, unit, config=None, load="now", date=None, run=""):
    """One measurement; load "now" is the machine's load average now (None: not known), date defaults to today."""
    return {
        "bench": bench,
        "workload": workload,
        "size": size,
        "contender": contender,
        "statistic": statistic,
        "value": value,
        "unit": unit,
        "config": config or {},
        "load": round(os.getloadavg()[0], 2) if load == "now" else load,
        "date": date or datetime.date.today().isoformat(),
        "run": run,
    }


# varkel_bench's CSV columns: contender, statistic, unit.
CSV_COLUMNS = {
    "varkel_ns": ("group_points", "warm", "ns/pt"),
    "varkel_first_ns": ("group_points", "first", "ns/pt"),
    "cell_uf_ns": ("cell-uf", "warm", "ns/pt"),
    "cell_uf_first_ns": ("cell-uf", "first", "ns/pt"),
    "opencv_ns": ("opencv", "warm", "ns/pt"),
    "opencv_first_ns": ("opencv", "first", "ns/pt"),
    "engine_ns": ("engine", "warm", "ns/pt"),
    "engine_all_ns": ("engine", "all_threads", "ns/pt"),
    "engine_stats_ns": ("engine", "stats", "ns/pt"),
    "engine_first_ns": ("engine", "first", "ns/pt"),
    "varkel_bytes": ("group_points", "bytes", "B/pt"),
    "varkel_in_use_bytes": ("group_points", "bytes_in_use", "B/pt"),
    "cell_uf_bytes": ("cell-uf", "bytes", "B/pt"),
    "opencv_bytes": ("opencv", "bytes", "B/pt"),
    "engine_bytes": ("engine", "bytes", "B/pt"),
    "groups": ("input", "groups", "groups"),
}


def from_varkel_bench_csv(path, load="now", date=None, run=None):
    """The rows of a varkel_bench CSV: its `#` lines describe the run."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    notes = [ln[1:].strip() for ln in lines if ln.startswith("#")]
    table = [ln for ln in lines if ln and not ln.startswith("#")]
    header = table[0].split(",")
    run = run or "varkel_bench; " + "; ".join(notes)
    rows = []
    for line in table[1:]:
        cells = dict(zip(header, line.split(",")))
        if cells.get("wrong"):
            raise SystemExit(f"{path}: {cells['workload']} at {cells['n']} is WRONG; its figures are not kept")
        for column, (contender, statistic, unit) in CSV_COLUMNS.items():
            text = cells.get(column, "")
            if text in ("", "-"):
                continue
            value = float(text)
            rows.append(row("varkel_bench", cells["workload"], int(cells["n"]), contender, statistic,
                            int(value) if statistic == "groups" else value, unit,
                            {"eps": int(cells["eps"])}, load, date, run))
    return rows


# engine_sweeps --sweep=threads columns after the size: ns a point, then ratios.
SWEEP_COLUMNS = (("one_thread", "ns/pt"), ("two_threads", "ns/pt"), ("all_threads", "ns/pt"), ("first", "ns/pt"),
                 ("two_over_one", "ratio"), ("all_over_one", "ratio"), ("first_over_warm", "ratio"))


def from_thread_sweep(path, date=None, run=None):
    """The rows of an engine_sweeps --sweep=threads output; its load is the one it printed before the run."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    load = next((float(ln.split(":")[1].split()[0]) for ln in lines if ln.startswith("# load average before")), None)
    run = run or "bench/engine_sweeps --sweep=threads; medians of 9 interleaved rounds"
    rows = []
    for line in lines:
        if line.startswith("#") or "|" not in line or line.startswith("workload"):
            continue
        left, times, ratios = (part.split() for part in line.split("|"))
        workload, size, path_name = left[0], int(left[-1]), " ".join(left[1:-1])
        for (statistic, unit), text in zip(SWEEP_COLUMNS, times + ratios):
            rows.append(row("engine_sweeps_threads", workload, size, "engine", statistic, float(text), unit,
                            {"path": path_name}, load, date, run))
    return rows


# How each Python benchmark's record becomes rows: the record's workload and
# size fields, the fields that tell its configurations apart, and per measured
# field its contender, statistic and unit. records() turns rows back into the
# benchmark's records, so its own tables render from the results file.
RECORD_SHAPES = {
    "dbscan_bench": {
        "workload": "workload", "size": "n", "config": ("metric", "min_samples", "eps", "dtype"),
        "fields": {
            "varkel_s": ("varkel", "wall", "s"), "varkel_cpu_s": ("varkel", "cpu", "s"),
            "varkel_first_s": ("varkel", "first", "s"), "varkel_2t_s": ("varkel", "two_threads", "s"),
            "engine_bytes_per_point": ("varkel", "bytes", "B/pt"),
            "vk_group_s": ("vk_group", "wall", "s"), "vk_group_cpu_s": ("vk_group", "cpu", "s"),
            "sklearn_s": ("sklearn", "wall", "s"), "sklearn_cpu_s": ("sklearn", "cpu", "s"),
            "sklearn_all_s": ("sklearn", "all_threads", "s"), "sklearn_all_cpu_s": ("sklearn", "all_threads_cpu", "s"),
            "sklearn_s_skip": ("sklearn", "skipped", "text"), "sklearn_all_s_skip": ("sklearn", "all_threads_skipped", "text"),
            "clusters": ("input", "clusters", "count"), "noise_share": ("input", "noise_share", "share"),
            "core_share": ("input", "core_share", "share"), "mean_neighbours": ("input", "mean_neighbours", "count"),
        },
    },
    "dask_bench": {
        "workload": "workload", "size": "n", "config": ("mode", "threads", "tiles", "io_only", "chunk", "workers"),
        "fields": {
            "wall_s": ("run", "wall", "s"), "groups": ("input", "groups", "count"),
            "client_peak_mib": ("client", "peak", "MiB"), "worker_peak_min_mib": ("worker", "peak_min", "MiB"),
            "worker_peak_max_mib": ("worker", "peak_max", "MiB"), "seam_share": ("run", "seam_share", "share"),
            "same_as_single": ("run", "same_as_single", "bool"),
        },
    },
    "table_bench": {
        "workload": "workload", "size": "rows", "config": ("op",),
        "fields": {
            "varkel_s": ("varkel", "wall", "s"), "varkel_peak_mib": ("varkel", "peak", "MiB"),
            "pandas_s": ("pandas", "wall", "s"), "pandas_peak_mib": ("pandas", "peak", "MiB"),
            "pandas_usecols_s": ("pandas_usecols", "wall", "s"), "pandas_usecols_peak_mib": ("pandas_usecols", "peak", "MiB"),
            "base_mib": ("input", "imports_peak", "MiB"), "file_bytes": ("input", "file", "bytes"),
        },
    },
    "label_bench": {
        "workload": "workload", "size": "side", "config": ("density", "chunk", "dtype", "output"),
        "fields": {
            **{f"{lib}_{stat}": (lib, stat, unit) for lib in ("varkel", "scipy", "opencv", "dask")
               for stat, unit in (("warm_ms", "ms"), ("first_ms", "ms"), ("peak_bytes_per_pixel", "B/px"),
                                  ("wall_s", "s"), ("cpu_s", "s"), ("maxrss_mib", "MiB"), ("added_mib", "MiB"))},
            "set_pixels": ("input", "set_pixels", "count"),
        },
    },
    "interrupt_bench": {
        "workload": "kind", "size": "size", "config": ("after",),
        "fields": {"median_ms": ("varkel", "median", "ms"), "min_ms": ("varkel", "min", "ms"),
                   "max_ms": ("varkel", "max", "ms"), "finished": ("varkel", "finished_first", "count")},
    },
    "python_overhead": {
        "workload": "workload", "size": "n", "config": ("stats", "threads"),
        "fields": {"c_wall_ms": ("vk_group", "wall", "ms"), "py_wall_ms": ("group", "wall", "ms"),
                   "overhead_wall": ("group", "overhead_wall", "share"), "c_cpu_ms": ("vk_group", "cpu", "ms"),
                   "py_cpu_ms": ("group", "cpu", "ms"), "overhead_cpu": ("group", "overhead_cpu", "share"),
                   "one_thread_s": ("batch", "one_thread", "s"), "two_threads_s": ("batch", "two_threads", "s"),
                   "c_fixed_us": ("vk_group", "fixed", "us"), "py_fixed_us": ("group", "fixed", "us")},
    },
}


def rows_of(bench, record, run, load="now", date=None):
    """The rows of one benchmark record (see RECORD_SHAPES)."""
    shape = RECORD_SHAPES[bench]
    if "load_before" in record:
        load = max(record["load_before"], record.get("load_after", record["load_before"]))
    config = {k: record[k] for k in shape["config"] if k in record}
    out = []
    for field, (contender, statistic, unit) in shape["fields"].items():
        if record.get(field) is not None:
            out.append(row(bench, record[shape["workload"]], record[shape["size"]], contender, statistic,
                           record[field], unit, config, load, date or record.get("date"), run))
    return out


def records(rows, bench):
    """The benchmark's records again, one a workload, size and configuration, in file order."""
    shape = RECORD_SHAPES[bench]
    back = {(c, s): f for f, (c, s, _) in shape["fields"].items()}
    out = {}
    for r in rows:
        if r["bench"] != bench:
            continue
        k = (r["workload"], r["size"], json.dumps(r["config"], sort_keys=True))
        rec = out.setdefault(k, {shape["workload"]: r["workload"], shape["size"]: r["size"], **r["config"],
                                 "load": r["load"], "date": r["date"], "run": r["run"]})
        rec[back[r["contender"], r["statistic"]]] = r["value"]
    return list(out.values())


def number(text):
    """1e6 as 1000000, 0.5 as 0.5: sizes and values as the command line gives them."""
    v = float(text)
    return int(v) if v.is_integer() and "." not in text else v


def callgrind_total(path):
    """The first event's total (instructions, Ir) of a callgrind or cachegrind output file."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith(("totals:", "summary:")):
                return int(line.split()[1])
    raise SystemExit(f"{path}: no totals or summary line; is it a callgrind or cachegrind output?")


def recorded(args):
    """The one row of `record`: a figure a tool printed (callgrind, perf), given by hand or read from its file."""
    if (args.value is None) == (args.callgrind is None):
        raise SystemExit("record: give one of --value and --callgrind")
    value = number(args.value) if args.value is not None else callgrind_total(args.callgrind)
    if args.per:
        value = round(value / number(args.per), 1)
    config = {}
    for item in args.config:
        k, sep, v = item.partition("=")
        if not sep:
            raise SystemExit(f"record: --config {item!r} is not KEY=VALUE")
        try:
            config[k] = number(v)
        except ValueError:
            config[k] = v
    size = args.size
    try:
        size = number(size)
    except ValueError:
        pass
    return row(args.bench, args.workload, size, args.contender, args.statistic, value, args.unit, config,
               "now" if args.load is None else args.load, args.date, args.run)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="what", required=True)
    c = sub.add_parser("csv", help="add the rows of a varkel_bench CSV")
    c.add_argument("csv")
    c.add_argument("--load", type=float, help="the machine's load average during the run (default: now)")
    c.add_argument("--file", default=RESULTS)
    r = sub.add_parser("record", help="add or replace one figure, e.g. an instruction count from callgrind")
    for name in ("bench", "workload", "size", "contender", "statistic", "unit"):
        r.add_argument(f"--{name}", required=True)
    r.add_argument("--value", help="the figure as the tool printed it")
    r.add_argument("--callgrind", metavar="OUT", help="take the figure from this callgrind.out/cachegrind.out file's total")
    r.add_argument("--per", help="divide the figure by this (points, pixels), as per-point tables show it")
    r.add_argument("--config", action="append", default=[], metavar="KEY=VALUE",
                   help="what else tells this figure apart (repeatable), e.g. part=walk")
    r.add_argument("--run", required=True, help="the command, machine and conditions of the measurement")
    r.add_argument("--load", type=float, help="the machine's load average during the run (default: now)")
    r.add_argument("--date", help="the day of the run (default: today)")
    r.add_argument("--file", default=RESULTS)
    w = sub.add_parser("sweep", help="add the rows of an engine_sweeps --sweep=threads output")
    w.add_argument("output")
    w.add_argument("--file", default=RESULTS)
    args = p.parse_args()
    if args.what == "sweep":
        rows = from_thread_sweep(args.output)
    elif args.what == "record":
        rows = [recorded(args)]
    else:
        rows = from_varkel_bench_csv(args.csv, "now" if args.load is None else args.load)
    update(rows, args.file)
    print(f"{len(rows)} rows into {os.path.relpath(args.file)}", file=sys.stderr)


if __name__ == "__main__":
    main()
