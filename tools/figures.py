#!/usr/bin/python3
"""Fills the figures of README.md, docs/*.md and bench/*.md from bench/results.jsonl.

    tools/figures.py           # rewrite the documents whose figures changed
    tools/figures.py --check   # exit 1 naming every document that is out of date

A table is a block, `<!-- figures:NAME -->` ... `<!-- /figures -->`, whose
lines are rendered by BLOCKS[NAME]. A single figure is an inline mark,
`<!--f:NAME ARG...-->28.4<!--/f-->`, whose text is rendered by
INLINE[NAME](*ARGS). A figure that the results file lacks is an error naming
the document and the mark, never a silent blank. What follows from figures is
computed here too: `met` judges figures against a goal given in the mark,
`model` and its kin do the cost model's arithmetic.
"""
import argparse
import glob
import math
import os
import re
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "bench"))
import dbscan_tables  # noqa: E402
import results_file  # noqa: E402

DOCS = ["README.md", "docs/*.md", "bench/README.md", "bench/results.md", "bench/dbscan_results.md"]
BLOCK_MARK = re.compile(r"(<!-- figures:([\w-]+) -->\n)(.*?)([ \t]*<!-- /figures -->)", re.S)
# Names are lower case, so a doc can show the form itself as `<!--f:NAME ARGS-->`.
INLINE_MARK = re.compile(r"(<!--f:([a-z][^>]*?)-->)(.*?)(<!--/f-->)", re.S)


class Missing(Exception):
    pass


class Results:
    """The rows of the results file, looked up by what they measure."""

    def __init__(self, rows):
        self.rows = rows
        self.index = {}
        for r in rows:
            self.index.setdefault((r["bench"], r["workload"], r["size"], r["contender"], r["statistic"]), []).append(r)

    def row(self, bench, workload, size, contender, statistic, **config):
        found = [r for r in self.index.get((bench, workload, size, contender, statistic), [])
                 if all(r["config"].get(k) == v or (isinstance(v, str) and str(r["config"].get(k)) == v)
                        for k, v in config.items())]
        if len(found) != 1:
            what = f"{bench} {workload} {size} {contender} {statistic} {config or ''}"
            raise Missing(f"{'no' if not found else 'more than one'} row for {what}")
        return found[0]

    def get(self, *key, **config):
        return self.row(*key, **config)["value"]

    def has(self, *key, **config):
        try:
            self.row(*key, **config)
            return True
        except Missing:
            return False


def num(v):
    """A figure as the docs print it: whole from 100, one decimal from 1, else two significant digits."""
    if v is None:
        return "-"
    a = abs(v)
    if a >= 100:
        return f"{v:,.0f}"
    if a >= 1:
        return f"{v:.1f}"
    return f"{v:.2g}"


def ratio(v):
    return "-" if v is None else f"{v:.2f}"


def span(values, fmt=ratio, sep="-"):
    """min-max of some figures, or one figure when they agree as printed."""
    lo, hi = fmt(min(values)), fmt(max(values))
    return lo if lo == hi else f"{lo}{sep}{hi}"


def runs_of(rows):
    """The distinct runs behind some rows, with their dates and loads, for a note under a table."""
    seen = {}
    for r in rows:
        loads = seen.setdefault((r["date"], r["run"]), set())
        if r["load"] is not None:
            loads.add(r["load"])
    out = []
    for (date, run), loads in seen.items():
        load = f"; load average {span(loads, lambda x: f'{x:.1f}')}" if loads else ""
        out.append(f"- {date}: {run}{load}")
    return out


# The varkel_bench workloads in the order of the tables.
WORKLOADS = ["sparse", "dense_raster", "dense_shuffled", "uniform_eps5", "uniform_eps100", "uniform_eps10000",
             "blobs_eps10", "blobs_eps3", "wide_eps2", "clusters_wide", "diagonal_eps2", "diagonal_eps4095",
             "checker_eps2", "checker_eps4095", "pairs_eps5"]
SCATTERED = ["sparse", "uniform_eps5", "uniform_eps100", "uniform_eps10000", "blobs_eps10", "blobs_eps3",
             "wide_eps2", "clusters_wide", "diagonal_eps2", "diagonal_eps4095", "checker_eps2", "checker_eps4095"]
DENSE = ["dense_raster", "dense_shuffled"]
MILLION = 10**6


def vb(db, workload, size, contender, statistic):
    key = ("varkel_bench", workload, size, contender, statistic)
    return db.get(*key) if db.has(*key) else None


def eps_of(db, workload, size=MILLION):
    return db.row("varkel_bench", workload, size, "engine", "warm")["config"]["eps"]


def over(a, b):
    return None if a is None or b is None else a / b


def present(db, size=MILLION, contender="engine", statistic="warm"):
    return [w for w in WORKLOADS if vb(db, w, size, contender, statistic) is not None]


# Blocks


def readme_engine(db):
    lines = [
        "| workload | eps | group_points warm / first | engine warm / first | engine all threads | cell-uf warm | opencv warm "
        "| cell-uf / engine | opencv / engine | group_points B/pt | engine B/pt (statistics on) |",
        "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|",
    ]
    used = []
    for w in present(db):
        g = {s: vb(db, w, MILLION, "group_points", s) for s in ("warm", "first", "bytes")}
        e = {s: vb(db, w, MILLION, "engine", s) for s in ("warm", "first", "all_threads", "bytes_stats")}
        c, o = vb(db, w, MILLION, "cell-uf", "warm"), vb(db, w, MILLION, "opencv", "warm")
        used += [r for r in db.rows if r["bench"] == "varkel_bench" and r["workload"] == w and r["size"] == MILLION]
        lines.append(f"| {w} | {eps_of(db, w)} | {num(g['warm'])} / {num(g['first'])} | {num(e['warm'])} / {num(e['first'])} "
                     f"| {num(e['all_threads'])} | {num(c)} | {num(o)} | {ratio(over(c, e['warm']))} | {ratio(over(o, e['warm']))} "
                     f"| {num(g['bytes'])} | {num(e['bytes_stats'])} |")
    return lines + ["", "Runs:", ""] + runs_of(used)


def engine_table(db):
    lines = [
        "| workload | eps | G | cell-uf ns/pt | engine ns/pt | x cell-uf | all threads | stats on / off | first / warm "
        "| first / warm at 10^7 | B/pt | B/pt, statistics on |",
        "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|",
    ]
    ten = 10 * MILLION
    for w in present(db):
        e = {s: vb(db, w, MILLION, "engine", s) for s in ("warm", "first", "all_threads", "stats", "bytes", "bytes_stats")}
        c, g = vb(db, w, MILLION, "cell-uf", "warm"), vb(db, w, MILLION, "input", "groups")
        f7 = over(vb(db, w, ten, "engine", "first"), vb(db, w, ten, "engine", "warm"))
        lines.append(f"| {w} | {eps_of(db, w)} | {'-' if g is None else g} | {num(c)} | {num(e['warm'])} | {ratio(over(c, e['warm']))} "
                     f"| {ratio(over(e['warm'], e['all_threads']))} | {ratio(over(e['stats'], e['warm']))} "
                     f"| {ratio(over(e['first'], e['warm']))} | {ratio(f7)} | {num(e['bytes'])} | {num(e['bytes_stats'])} |")
    return lines


def results_tables(db):
    """bench/results.md: every varkel_bench figure, one row a workload and size."""
    rows = [r for r in db.rows if r["bench"] == "varkel_bench"]
    sizes = sorted({r["size"] for r in rows})
    t1 = ["Time per point (ns, median): warm is a call on a kept context, first the first call on a fresh one. "
          "Ratios above 1: group_points is faster.", "",
          "| workload | eps | n | groups | group_points warm | group_points first | first / warm | cell-uf warm | cell-uf first "
          "| cell-uf / group_points warm | cell-uf / group_points first | opencv warm | opencv first | opencv / group_points warm "
          "| opencv / group_points first |",
          "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|"]
    t2 = ["Memory (bytes per point: every work array by capacity, and the part in use) and the engine (ns per point: "
          "one thread, all threads, statistics on, first call on a fresh engine).", "",
          "| workload | eps | n | group_points B/pt | group_points in use B/pt | cell-uf B/pt | opencv B/pt | engine 1 thread "
          "| engine all threads | engine stats | engine first | cell-uf / engine warm | cell-uf / engine first | engine B/pt "
          "| engine B/pt, statistics on |",
          "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|"]
    for w in WORKLOADS:
        for n in sizes:
            def v(c, s):
                return vb(db, w, n, c, s)
            if not any(r["workload"] == w and r["size"] == n for r in rows):
                continue
            eps = next(r["config"]["eps"] for r in rows if r["workload"] == w and r["size"] == n)
            g = v("input", "groups")
            gw, gf, cw, cf, ow, of = (v("group_points", "warm"), v("group_points", "first"), v("cell-uf", "warm"),
                                      v("cell-uf", "first"), v("opencv", "warm"), v("opencv", "first"))
            if gw is not None:
                t1.append(f"| {w} | {eps} | {n} | {'-' if g is None else g} | {num(gw)} | {num(gf)} | {ratio(over(gf, gw))} "
                          f"| {num(cw)} | {num(cf)} | {ratio(over(cw, gw))} | {ratio(over(cf, gf))} | {num(ow)} | {num(of)} "
                          f"| {ratio(over(ow, gw))} | {ratio(over(of, gf))} |")
            ew, ef = v("engine", "warm"), v("engine", "first")
            t2.append(f"| {w} | {eps} | {n} | {num(v('group_points', 'bytes'))} | {num(v('group_points', 'bytes_in_use'))} "
                      f"| {num(v('cell-uf', 'bytes'))} | {num(v('opencv', 'bytes'))} | {num(ew)} | {num(v('engine', 'all_threads'))} "
                      f"| {num(v('engine', 'stats'))} | {num(ef)} | {ratio(over(cw, ew))} | {ratio(over(cf, ef))} "
                      f"| {num(v('engine', 'bytes'))} | {num(v('engine', 'bytes_stats'))} |")
    return ["Runs:", ""] + runs_of(rows) + ["", *t1, "", *t2]


def engine_goals(db):
    def r(w, a, b, size=MILLION):
        return over(vb(db, w, size, *a), vb(db, w, size, *b))
    x = (("cell-uf", "warm"), ("engine", "warm"))
    vs_cv = (("engine", "warm"), ("opencv", "warm"))
    first = (("engine", "first"), ("engine", "warm"))
    stats = (("engine", "stats"), ("engine", "warm"))
    threads = (("engine", "warm"), ("engine", "all_threads"))

    def status(ok):
        return "met" if ok else "not met"

    def at_least(ws, pair, goal):
        vals = [r(w, *pair) for w in ws]
        return f"{status(min(vals) >= goal)}: {', '.join(ratio(v) + 'x' for v in vals)}"

    lines = ["| goal | status |", "|---|---|"]
    lines.append(f"| 1% image and uniform eps 5 >= 8x baseline | {at_least(['sparse', 'uniform_eps5'], x, 8)} |")
    cv = [r(w, *vs_cv) for w in DENSE]
    lines.append(f"| dense image <= 0.75x OpenCV | {status(max(cv) <= 0.75)}: {', '.join(ratio(v) for v in cv)} (raster order, shuffled) |")
    lines.append(f"| blobs / clusters over int32 >= 5x | {at_least(['blobs_eps10', 'blobs_eps3', 'clusters_wide'], x, 5)} |")
    lines.append(f"| uniform eps 100 and int32 uniform >= 6x | {at_least(['uniform_eps100', 'wide_eps2'], x, 6)} |")
    f6 = [r(w, *first) for w in present(db)]
    f7 = [r(w, *first, size=10 * MILLION) for w in present(db, 10 * MILLION)]
    lines.append(f"| first call <= 1.3x warm | at 10^6 {status(max(f6) <= 1.3)} ({span(f6)}); at 10^7 {status(max(f7) <= 1.3)} ({span(f7)}) |")
    b = [vb(db, w, MILLION, "engine", "bytes_stats") for w in present(db)]
    lines.append(f"| <= 24 bytes a point | {status(max(b) <= 24)}: at most {num(max(b))} with statistics |")
    st = {w: r(w, *stats) for w in present(db)}
    slow = [w for w, v in st.items() if v > 1.15]
    lines.append(f"| stats <= 1.15x | met on {len(st) - len(slow)} of {len(st)} workloads"
                 + (f"; not on {', '.join(slow)} ({span([st[w] for w in slow])})" if slow else "") + " |")
    th = {w: r(w, *threads) for w in present(db)}
    met = [w for w, v in th.items() if v >= 1.7]
    lines.append(f"| 2 threads >= 1.7x | met on {', '.join(met) or 'none'} ({span([th[w] for w in met]) if met else '-'}); "
                 f"not on the other {len(th) - len(met)} ({span([v for w, v in th.items() if w not in met])}) |")
    lines.append("| 10^8 within 1.5x of 10^6 per point | not in a recorded run |")
    return lines


DENSITY_CONTENDERS = [
    ("blobs", MILLION, "density_f64", {"metric": "euclidean", "min_samples": 5, "threads": 1}, "density_f64 euclidean ms 5"),
    ("blobs", MILLION, "density_f64", {"metric": "euclidean", "min_samples": 5, "threads": 2}, "density_f64 euclidean ms 5, 2 threads"),
    ("blobs_int", MILLION, "vk_group", {"eps": 5, "threads": 1}, "vk_group e = 5"),
    ("blobs_int", MILLION, "density_i32", {"metric": "chebyshev", "min_samples": 2, "threads": 1}, "density_i32 chebyshev ms 2 (fast path)"),
    ("blobs_int", MILLION, "density_f64", {"metric": "chebyshev", "min_samples": 2, "threads": 1}, "density_f64 chebyshev ms 2 (density grid)"),
    ("blobs_int", MILLION, "density_i32", {"metric": "euclidean", "min_samples": 5, "threads": 1}, "density_i32 euclidean ms 5"),
    ("blobs_int", 10**5, "vk_group", {"eps": 5, "threads": 1}, "vk_group e = 5"),
    ("blobs_int", 10**5, "density_i32", {"metric": "chebyshev", "min_samples": 2, "threads": 1}, "density_i32 chebyshev ms 2 (fast path)"),
    ("blobs_int", 10**5, "density_f64", {"metric": "chebyshev", "min_samples": 2, "threads": 1}, "density_f64 chebyshev ms 2 (density grid)"),
]


def density_engine(db):
    lines = ["| workload, n | contender | warm ns/pt | first ns/pt | B/pt | x vk_group |", "|---|---|--:|--:|--:|--:|"]
    for w, n, c, cfg, what in DENSITY_CONTENDERS:
        def v(stat, c=c, cfg=cfg):
            return db.get("density_bench", w, n, c, stat, **cfg) if db.has("density_bench", w, n, c, stat, **cfg) else None
        base = db.get("density_bench", w, n, "vk_group", "warm", eps=5, threads=1) if w == "blobs_int" else None
        lines.append(f"| {w} 10^{len(str(n)) - 1} | {what} | {num(v('warm'))} | {num(v('first'))} | {num(v('bytes'))} "
                     f"| {ratio(over(v('warm'), base)) if base else ''} |")
    return lines


def bench_group_points(db, size):
    lines = ["| workload | eps | group_points warm / first, ns/pt | first / warm | cell-uf / group_points, warm / first "
             "| group_points B/pt (in use) | cell-uf B/pt |",
             "|---|--:|--:|--:|--:|--:|--:|"]
    for w in present(db, size, "group_points"):
        def v(c, s):
            return vb(db, w, size, c, s)
        gw, gf, cw, cf = v("group_points", "warm"), v("group_points", "first"), v("cell-uf", "warm"), v("cell-uf", "first")
        lines.append(f"| {w} | {eps_of(db, w, size)} | {num(gw)} / {num(gf)} | {ratio(over(gf, gw))} "
                     f"| {ratio(over(cw, gw))} / {ratio(over(cf, gf))} | {num(v('group_points', 'bytes'))} "
                     f"({num(v('group_points', 'bytes_in_use'))}) | {num(v('cell-uf', 'bytes'))} |")
    return lines


def label_table(db):
    def v(d, lib, s):
        return db.get("label_bench", "random", 4096, lib, s, density=d)
    lines = ["| density | | varkel.label | scipy.ndimage.label | OpenCV |", "|---|---|---|---|---|"]
    for d in (0.01, 0.5):
        px = db.get("label_bench", "random", 4096, "input", "set_pixels", density=d)
        for i, (stat, what, unit) in enumerate((("warm_ms", "warm", "ms"), ("first_ms", "first call", "ms"),
                                                ("peak_bytes_per_pixel", "peak added per pixel", "B"))):
            head = f"{d:.0%} ({px:,} set pixels)" if i == 0 else ""
            base = v(d, "varkel", stat)
            cells = [f"{num(base)} {unit}"]
            for lib in ("scipy", "opencv"):
                x = v(d, lib, stat)
                cells.append(f"{num(x)} {unit}" + ("" if unit == "B" else f" ({ratio(x / base)}x)"))
            lines.append(f"| {head} | {what} | " + " | ".join(cells) + " |")
    return lines + [""] + runs_of([r for r in db.rows if r["bench"] == "label_bench" and r["workload"] == "random"])


def volume_table(db):
    """volume_bench on the largest cube it has rows for: seconds, ratios over varkel's, peak MiB."""
    rows = [r for r in db.rows if r["bench"] == "volume_bench"]
    side_voxels = max(r["size"] for r in rows)
    rows = [r for r in rows if r["size"] == side_voxels]
    keys = sorted({(r["config"]["kind"], r["config"]["density"], r["config"]["connectivity"]) for r in rows})
    lines = ["| volume | set | connectivity | varkel s | scipy s | scikit-image s | varkel MiB | scipy MiB |",
             "|---|--:|--:|--:|--:|--:|--:|--:|"]
    for kind, d, c in keys:
        def v(lib, stat):
            return db.get("volume_bench", kind, side_voxels, lib, stat, kind=kind, density=d, connectivity=c)
        base = v("varkel", "seconds")
        cells = [num(base)] + [f"{num(v(lib, 'seconds'))} ({ratio(v(lib, 'seconds') / base)}x)"
                               for lib in ("scipy", "skimage")]
        cells += [num(v("varkel", "peak")), num(v("scipy", "peak"))]
        lines.append(f"| {kind} | {d:.0%} | {c} | " + " | ".join(cells) + " |")
    return lines + [""] + runs_of(rows)


def dask_label_table(db):
    lines = ["| mask | `varkel.label` | `varkel.dask.label` | ratio | beyond mask and labels (dask) |", "|---|---|---|---|---|"]
    for side in sorted({r["size"] for r in db.rows if r["bench"] == "label_bench" and r["workload"] == "dask"}):
        def v(lib, s):
            return db.get("label_bench", "dask", side, lib, s)
        whole, wall = v("varkel", "wall_s"), v("dask", "wall_s")
        lines.append(f"| {side} x {side} | {whole:.2f} s | {wall:.2f} s ({v('dask', 'cpu_s'):.2f} s CPU) | {ratio(wall / whole)}x "
                     f"| {v('dask', 'added_mib'):.0f} MiB |")
    return lines


def table_io(db):
    def v(w, op, c, s):
        return db.get("table_bench", w, 10**7, c, s, op=op)
    lines = ["  | file | read: varkel / pandas | write: varkel / pandas | peak read, write / pandas |", "  |---|---|---|---|"]
    for w, what in (("ints", "`id,x,y,name`, integers"), ("decimals", "`;`, CRLF, decimals")):
        mb = v(w, "read", "input", "file") / 1e6
        lines.append(f"  | {what}, {mb:.0f} MB | {v(w, 'read', 'varkel', 'wall'):.2f} s / {v(w, 'read', 'pandas', 'wall'):.2f} s "
                     f"| {v(w, 'write', 'varkel', 'wall'):.2f} s / {num(v(w, 'write', 'pandas', 'wall'))} s "
                     f"| {v(w, 'read', 'varkel', 'peak'):.0f}, {v(w, 'write', 'varkel', 'peak'):.0f} / "
                     f"{v(w, 'read', 'pandas', 'peak'):.0f} MiB |")
    return lines


def dask_scaling(db):
    lines = ["| workload | n | run | tiles | wall s | ns/pt | client MiB | worker MiB | seam share | same |",
             "|---|--:|---|--:|--:|--:|--:|--:|--:|---|"]
    for r in results_file.records(db.rows, "dask_bench"):
        if r["mode"] == "single":
            run, tiles = f"varkel.group, {r['threads']} thread(s)", "-"
        elif r.get("io_only"):
            run, tiles = "read + write only", "-"
        else:
            run, tiles = "varkel.dask", str(r["tiles"])
        workers = f"{r['worker_peak_min_mib']:.0f} / {r['worker_peak_max_mib']:.0f}" if "worker_peak_min_mib" in r else "-"
        seam = f"{r['seam_share']:.2e}" if "seam_share" in r else "-"
        same = {True: "yes", False: "NO"}.get(r.get("same_as_single"), "-")
        lines.append(f"| {r['workload']} | {r['n']:.0e} | {run} | {tiles} | {r['wall_s']:.2f} | {r['wall_s'] / r['n'] * 1e9:.0f} "
                     f"| {r['client_peak_mib']:.0f} | {workers} | {seam} | {same} |")
    return lines


def dbscan_records(db):
    return dbscan_tables.derived(results_file.records(db.rows, "dbscan_bench"))


def dbscan_all(db):
    recs = dbscan_records(db)
    out = dbscan_tables.goals(recs) + [""]
    for n in sorted({r["n"] for r in recs}):
        out += dbscan_tables.table(recs, n) + [""]
    return out + ["Runs:", ""] + runs_of([r for r in db.rows if r["bench"] == "dbscan_bench"])


PROFILE_PARTS = ["total", "words", "radix", "walk", "unions", "word_reads", "labels"]
PROFILE_WORKLOADS = [("sparse", "sparse"), ("uniform_eps5", "uniform eps 5"), ("clusters_wide", "int32 clusters of 10"),
                     ("wide_eps2", "int32 uniform")]


def engine_profile(db):
    """Callgrind's instructions a point of one engine call, by stage."""
    def v(w, part):
        return db.get("profile", w, MILLION, "engine", "instructions", part=part)
    lines = ["| workload | total | words + histograms | radix passes | cell walk | finds and unions "
             "| word reads (inlined everywhere) | labels out |", "|---|--:|--:|--:|--:|--:|--:|--:|"]
    scatter = "top-bits scatter"
    for w, what in PROFILE_WORKLOADS:
        cells = []
        for part in PROFILE_PARTS:
            cell = f"{v(w, part):.0f}"
            if part == "radix":
                if db.has("profile", w, MILLION, "engine", "instructions", part="radix_scatter"):
                    cell += f" ({scatter} {v(w, 'radix_scatter'):.0f}, buckets {v(w, 'radix_buckets'):.0f})"
                    scatter = "scatter"
                else:
                    cell += f" ({v(w, 'radix_passes'):.0f} passes)"
            cells.append(cell)
        lines.append(f"| {what} | " + " | ".join(cells) + " |")
    return lines


def thread_sweep(db):
    """engine_sweeps --sweep=threads at 10^6 points: what a second thread gives on each path."""
    rows = sorted((r for r in db.rows if r["bench"] == "engine_sweeps_threads" and r["size"] == MILLION
                   and r["statistic"] == "one_thread"), key=lambda r: r["config"]["path"])
    lines = ["| workload | path | one thread ns/pt | two threads / one | threads = 0 / one |", "|---|---|--:|--:|--:|"]
    for r in rows:
        w, path = r["workload"], r["config"]["path"]
        two = db.get("engine_sweeps_threads", w, MILLION, "engine", "two_over_one", path=path)
        every = db.get("engine_sweeps_threads", w, MILLION, "engine", "all_over_one", path=path)
        lines.append(f"| {w} | {path} | {num(r['value'])} | {ratio(two)} | {ratio(every)} |")
    return lines


BLOCKS = {
    "thread-sweep": thread_sweep,
    "readme-engine": readme_engine,
    "engine-table": engine_table,
    "engine-goals": engine_goals,
    "density-engine": density_engine,
    "results-tables": results_tables,
    "group-points-1e6": lambda db: bench_group_points(db, MILLION),
    "group-points-1e7": lambda db: bench_group_points(db, 10 * MILLION),
    "label": label_table,
    "volume": volume_table,
    "dask-label": dask_label_table,
    "table-io": table_io,
    "dask-scaling": dask_scaling,
    "dbscan": dbscan_all,
    "engine-profile": engine_profile,
}


# Inline figures


def engine_span(db, statistic_pair, workloads, size=MILLION, fmt=ratio):
    """min-max over workloads of one engine ratio."""
    a, b = statistic_pair
    vals = []
    for w in workloads:
        x = over(vb(db, w, size, *a), vb(db, w, size, *b))
        if x is not None:
            vals.append(x)
    if not vals:
        raise Missing(f"no varkel_bench figures for {statistic_pair} at {size}")
    return span(vals, fmt)


def dbscan_pick(db, n, **config):
    recs = [r for r in dbscan_records(db) if r["n"] == n and all(r.get(k) == v for k, v in config.items())]
    if len(recs) != 1:
        raise Missing(f"dbscan_bench at {n} {config}: {len(recs)} records")
    return recs[0]


def sizes(n):
    return int(float(n))


def inline_vb(db, workload, size, contender, statistic):
    return num(db.get("varkel_bench", workload, sizes(size), contender, statistic))


def inline_ratio(db, workload, size, c1, s1, c2, s2):
    n = sizes(size)
    return ratio(db.get("varkel_bench", workload, n, c1, s1) / db.get("varkel_bench", workload, n, c2, s2))


GROUPS = {"scattered": SCATTERED, "dense": DENSE, "all": WORKLOADS,
          "pairs": ["diagonal_eps2", "diagonal_eps4095", "checker_eps2", "checker_eps4095", "pairs_eps5"],
          "notpairs": [w for w in WORKLOADS if w not in
                       ("diagonal_eps2", "diagonal_eps4095", "checker_eps2", "checker_eps4095", "pairs_eps5")],
          "blobs": ["blobs_eps10", "blobs_eps3"],
          "gp_fast": ["sparse", "dense_raster", "dense_shuffled", "blobs_eps10", "blobs_eps3"],
          "gp_slow": ["uniform_eps5", "uniform_eps100", "uniform_eps10000", "clusters_wide", "diagonal_eps2",
                      "diagonal_eps4095", "checker_eps2", "checker_eps4095", "wide_eps2"],
          "busy": ["uniform_eps5", "uniform_eps100", "blobs_eps10", "blobs_eps3", "clusters_wide"],
          "spread": [w for w in SCATTERED if w not in
                     ("diagonal_eps2", "diagonal_eps4095", "checker_eps2", "checker_eps4095")]}


def inline_span(db, group, size, c1, s1, c2, s2):
    """min-max of c1.s1 / c2.s2 over a group of workloads."""
    return engine_span(db, ((c1, s1), (c2, s2)), GROUPS[group], sizes(size))


def inline_vspan(db, group, size, contender, statistic):
    """min-max of one figure over a group of workloads."""
    vals = [vb(db, w, sizes(size), contender, statistic) for w in GROUPS[group]]
    return span([v for v in vals if v is not None], num)


def inline_vmax(db, group, size, contender, statistic):
    """The largest of one figure over a group of workloads."""
    vals = [vb(db, w, sizes(size), contender, statistic) for w in GROUPS[group]]
    return num(max(v for v in vals if v is not None))


DENSITY_PATHS = {
    "vk_group": ("vk_group", {"eps": 5, "threads": 1}),
    "fast": ("density_i32", {"metric": "chebyshev", "min_samples": 2, "threads": 1}),
    "grid": ("density_f64", {"metric": "chebyshev", "min_samples": 2, "threads": 1}),
    "euclidean": ("density_i32", {"metric": "euclidean", "min_samples": 5, "threads": 1}),
}


def inline_density(db, n, a, b):
    """The warm time of one path over another's on the integer blobs (DENSITY_PATHS)."""
    def warm(name):
        contender, cfg = DENSITY_PATHS[name]
        return db.get("density_bench", "blobs_int", sizes(n), contender, "warm", **cfg)
    return ratio(warm(a) / warm(b))


def inline_dthreads(db):
    """One thread's warm time over two threads' for density_f64 on the blobs at 10^6."""
    def warm(threads):
        return db.get("density_bench", "blobs", MILLION, "density_f64", "warm", metric="euclidean", threads=threads)
    return ratio(warm(1) / warm(2))


def inline_dask_time(db):
    """The cluster run's wall time over varkel.group's on two threads, over every run of dask_bench."""
    recs = results_file.records(db.rows, "dask_bench")
    single = {(r["workload"], r["n"]): r["wall_s"] for r in recs if r["mode"] == "single" and r.get("threads") == 2}
    vals = [r["wall_s"] / single[r["workload"], r["n"]] for r in recs
            if r["mode"] == "dask" and not r.get("io_only") and (r["workload"], r["n"]) in single]
    return span(vals, lambda v: f"{v:.1f}")


def inline_dbscan(db, n, field, fmt="num", **config):
    r = dbscan_pick(db, sizes(n), workload="blobs", min_samples=5, metric="euclidean")
    v = r[field]
    if fmt == "ms":
        return f"{v * 1e3:.0f}"
    if fmt == "s":
        return f"{v:.2f}" if v < 10 else f"{v:.1f}"
    if fmt == "x":
        return f"{v:.0f}"
    return num(v)


def inline_label(db, density, lib, stat="warm_ms"):
    return f"{db.get('label_bench', 'random', 4096, lib, stat, density=float(density)):.0f}"


def inline_row(db, bench, workload, size, contender, statistic, fmt="num", **config):
    """Any one row (config as key=value, matched as printed): fmt num, int (whole), million, gib (MiB as GiB) or a format string."""
    v = db.get(bench, workload.replace("_", " ") if bench == "python_overhead" else workload,
               sizes(size) if re.fullmatch(r"[0-9.]+(e[0-9]+)?", size) else size, contender, statistic, **config)
    if fmt == "gib":
        return f"{v / 1024:.2f}"
    if fmt == "num":
        return num(v)
    if fmt == "int":
        return f"{v:,.0f}"
    if fmt == "million":
        return f"{v / 1e6:.2f} million"
    return format(v, fmt)


def inline_row_total(db, bench, workload, size, contender, statistic, unit="GB", **config):
    """A per-point figure times the row's size, in GB or MiB: what a whole call holds."""
    n = sizes(size)
    v = db.get(bench, workload, n, contender, statistic, **config) * n
    return num(v / (1e9 if unit == "GB" else 2**20))


def inline_per_point(db, bench, workload, size, contender, statistic, **config):
    """A stage's seconds over the row's points, in ns a point."""
    n = sizes(size)
    return f"{db.get(bench, workload, n, contender, statistic, **config) / n * 1e9:.0f}"


# Goals: a mark `<!--f:met atmost|atleast GOAL PROVIDER ARGS [and PROVIDER ARGS]...-->` says whether every figure
# the providers give meets GOAL.


def goal_values(db, name, *args):
    if name == "span":
        group, size, c1, s1, c2, s2 = args
        return [over(vb(db, w, sizes(size), c1, s1), vb(db, w, sizes(size), c2, s2)) for w in GROUPS[group]]
    if name == "vspan":
        group, size, c, s = args
        return [vb(db, w, sizes(size), c, s) for w in GROUPS[group]]
    if name == "ratio":
        w, size, c1, s1, c2, s2 = args
        return [db.get("varkel_bench", w, sizes(size), c1, s1) / db.get("varkel_bench", w, sizes(size), c2, s2)]
    if name == "xratio":
        size, w1, w2, c, s = args
        return [db.get("varkel_bench", w1, sizes(size), c, s) / db.get("varkel_bench", w2, sizes(size), c, s)]
    if name == "vb":
        w, size, c, s = args
        return [db.get("varkel_bench", w, sizes(size), c, s)]
    if name == "density":
        return [float(inline_density(db, *args))]
    if name == "dthreads":
        return [float(inline_dthreads(db))]
    raise Missing(f"no goal provider {name}")


def inline_met(db, test, goal, *args, every=None, edge=None):
    """met / not met / met on K of N (or "at the edge" within a share `edge` past the goal)."""
    goal = float(goal)
    vals = []
    for part in " ".join(args).split(" and "):
        vals += [v for v in goal_values(db, *part.split()) if v is not None]
    if not vals or test not in ("atmost", "atleast"):
        raise Missing(f"no figures for the goal, or {test} is neither atmost nor atleast")
    ok = [v <= goal if test == "atmost" else v >= goal for v in vals]
    if all(ok):
        return "met" + (f" on every {every}" if every else "")
    if edge is not None and all(abs(v - goal) <= float(edge) * goal for v, k in zip(vals, ok) if not k):
        return "at the edge"
    if not any(ok):
        return "not met"
    return f"met on {sum(ok)} of {len(ok)}" + (f" {every}s" if every else "")


# The cost model of docs/scaling.md. Its constants are the design's (bytes a point or a link at each stage, as the
# Cost model section states them); the case of 10^10 points is a chosen scenario; what was measured comes from rows.
MODEL = {"route_bytes": 30, "tile_bytes": 60, "share_bytes": 24, "exchange_bytes": 12 + 8, "link_bytes": 60,
         "dask_mib": 150, "run_points": 4 * MILLION}
SCENARIO = {"n": 10**10, "workers": 100, "cores": 8, "chunk": 10**7, "density": 0.01, "eps": 2, "tile_points": 3 * 10**7,
            "gbit": 10, "wide_eps": 100, "wide_density": 5e-5}
# Side of the square the dask_bench workload "sparse" fills: 10 sqrt(n), eps 2.
SPARSE_EPS = 2


def rounded(v, sig):
    """v to sig significant digits, with thousands separators and no trailing decimals."""
    if v == 0:
        return "0"
    decimals = sig - 1 - math.floor(math.log10(abs(v)))
    v = round(v, decimals)
    return f"{v:,.{max(0, decimals)}f}"


def sci(v, sig=1):
    """7·10^-5, 3.3·10^5, 6.25·10^6, 10^8: at most sig significant digits."""
    e = math.floor(math.log10(abs(v)))
    m = round(v / 10**e, sig - 1)
    if m >= 10:
        m, e = m / 10, e + 1
    mant = f"{m:.{sig - 1}f}".rstrip("0").rstrip(".") if sig > 1 else f"{m:.0f}"
    return f"10^{e}" if mant == "1" else f"{mant}·10^{e}"


def si_bytes(v, sig=2):
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("KB", 1e3)):
        if v >= scale:
            return f"{rounded(v / scale, sig)} {unit}"
    return f"{rounded(v, sig)} B"


def tiles_of(count):
    """tx, ty for a tile count, as varkel.dask cuts the plane."""
    tx = max(1, math.isqrt(count))
    return tx, math.ceil(count / tx)


def model_values(db):
    m, c = MODEL, SCENARIO
    n, w, p = c["n"], c["workers"], c["tile_points"]
    t = n // p
    runs = n // c["chunk"]
    seam = 4 * (c["eps"] - 1) * math.sqrt(c["density"] / p)
    wide_seam = 4 * (c["wide_eps"] - 1) * math.sqrt(c["wide_density"] / p)
    per_task = db.get("dask_scheduler", "test_dask", "-", "scheduler", "wall") / db.get("dask_scheduler", "test_dask", "-", "scheduler", "tasks")
    tasks = db.get("dask_graph", "lazy", n, "graph", "tasks", tiles=t)
    core_s = db.get("dask_stages", "sparse", 10 * MILLION, "dask", "core_per_point", tiles=16) * 1e-6 * n
    exchange_worker = m["exchange_bytes"] * n / w
    return {
        "tiles": (t, lambda v, sig: f"{v:,}"),
        "tile": (m["tile_bytes"] * p, si_bytes),
        "worker_tiles": (m["tile_bytes"] * p * c["cores"], si_bytes),
        "share_points": (n / w, sci),
        "share": (m["share_bytes"] * n / w, si_bytes),
        "run": (m["route_bytes"] * c["chunk"], si_bytes),
        "exchange": (m["exchange_bytes"] * n, si_bytes),
        "exchange_worker": (exchange_worker, si_bytes),
        "exchange_s": (exchange_worker * 8 / (c["gbit"] * 1e9), rounded),
        "seam": (seam, sci),
        "band_points": (seam * n, sci),
        "merge": (m["link_bytes"] * seam * n, si_bytes),
        "wide_seam": (wide_seam, sci),
        "wide_links": (wide_seam * n, sci),
        "wide_merge": (m["link_bytes"] * wide_seam * n, si_bytes),
        "runs": (runs, sci),
        "route_pieces": (runs * t, sci),
        "task_ms": (per_task * 1e3, rounded),
        "scheduling_min": (tasks * per_task / 60, rounded),
        "core_s": (core_s, rounded),
        "compute_s": (core_s / (w * c["cores"]), rounded),
    }


def inline_model(db, name, sig="2"):
    """One figure of the 10^10-point case (model_values), to sig significant digits."""
    v, fmt = model_values(db)[name]
    return fmt(v, int(sig))


def inline_worker_bound(db, size, tiles, show="formula"):
    """The worker memory bound for the sparse workload on dask_bench's two workers: the formula and its GiB (show=total: the GiB alone)."""
    n, t, w = sizes(size), int(tiles), 2
    tile, route = MODEL["tile_bytes"] * n / t, MODEL["route_bytes"] * MODEL["run_points"]
    total = (MODEL["share_bytes"] * n / w + max(tile, route)) / 2**30 + MODEL["dask_mib"] / 1024
    term = (f"{MODEL['tile_bytes']} B · {sci(n / t, 3)}" if tile >= route
            else f"{MODEL['route_bytes']} B · {sci(MODEL['run_points'], 3)}")
    if show == "total":
        return f"{total:.2f}"
    return f"{MODEL['share_bytes']} B · {sci(n / w, 3)} + {term} + {MODEL['dask_mib']} MiB = {total:.2f} GiB"


def inline_seam_model(db, size, *tile_counts):
    """The model's seam share (tx + ty - 2)(2 eps - 2) / S of the sparse workload for each tile count."""
    side = 10 * math.sqrt(sizes(size))
    return ", ".join(sci((sum(tiles_of(int(t))) - 2) * (2 * SPARSE_EPS - 2) / side, 2) for t in tile_counts)


def inline_side(db, size):
    """The side S of the sparse workload's square at a size."""
    return f"{10 * math.sqrt(sizes(size)):,.0f}"


INLINE = {
    "vb": inline_vb,
    "ratio": inline_ratio,
    "span": inline_span,
    "vspan": inline_vspan,
    "vmax": inline_vmax,
    "dbscan": inline_dbscan,
    "density": inline_density,
    "dthreads": inline_dthreads,
    "dasktime": inline_dask_time,
    "label": inline_label,
    "row": inline_row,
    "rowtotal": inline_row_total,
    "perpoint": inline_per_point,
    "met": inline_met,
    "model": inline_model,
    "workerbound": inline_worker_bound,
    "seammodel": inline_seam_model,
    "side": inline_side,
}


def render(text, db, where):
    """The document with every block and inline mark filled; errors name where and what."""
    errors = []

    def block(m):
        name = m.group(2)
        try:
            body = "\n".join(BLOCKS[name](db)) + "\n"
        except (KeyError, Missing) as e:
            errors.append(f"{where}: figures:{name}: {e if isinstance(e, Missing) else 'no such block'}")
            return m.group(0)
        return m.group(1) + body + m.group(4)

    def inline(m):
        name, *args = m.group(2).split()
        kw = dict(a.split("=", 1) for a in args if "=" in a)
        pos = [a for a in args if "=" not in a]
        try:
            value = INLINE[name](db, *pos, **kw)
        except (KeyError, TypeError, ValueError, Missing) as e:
            errors.append(f"{where}: f:{m.group(2)}: {e}")
            return m.group(0)
        return m.group(1) + value + m.group(4)

    text = BLOCK_MARK.sub(block, text)
    text = INLINE_MARK.sub(inline, text)
    return text, errors


def documents():
    out = []
    for pattern in DOCS:
        out += sorted(glob.glob(os.path.join(REPO, pattern)))
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--check", action="store_true", help="change nothing; exit 1 if a document is out of date")
    p.add_argument("--results", default=os.path.join(REPO, "bench", "results.jsonl"),
                   help="the results file (default bench/results.jsonl)")
    args = p.parse_args(argv)
    db = Results(results_file.load(args.results))
    stale, errors = [], []
    for path in documents():
        rel = os.path.relpath(path, REPO)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        new, errs = render(text, db, rel)
        errors += errs
        if new != text:
            stale.append(rel)
            if not args.check and not errs:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(new)
    for e in errors:
        print(e, file=sys.stderr)
    if args.check:
        for rel in stale:
            print(f"{rel}: figures out of date; run tools/figures.py", file=sys.stderr)
        return 1 if stale or errors else 0
    for rel in stale:
        print(f"{'not written (errors above)' if errors else 'wrote'} {rel}", file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
