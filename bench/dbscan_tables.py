"""The tables of bench/dbscan_bench.py's records: the benchmark prints them, tools/figures.py fills the docs with them."""
import math
import statistics


def derived(records):
    """The ratios a record shows, from its measured fields."""
    for r in records:
        r["threads_speedup"] = r["varkel_s"] / r["varkel_2t_s"]
        if r.get("vk_group_cpu_s"):
            r["vs_vk_group"] = r["varkel_cpu_s"] / r["vk_group_cpu_s"]
        if r.get("sklearn_cpu_s"):
            r["vs_sklearn"] = r["sklearn_cpu_s"] / r["varkel_cpu_s"]
    return records


def fmt_ms(seconds):
    if seconds is None:
        return "-"
    ms = seconds * 1e3
    return f"{ms:.3g}" if ms < 100 else f"{ms:,.0f}"


def sci(n):
    """10^k for a power of ten, else the count."""
    k = round(math.log10(n))
    return f"10^{k}" if 10**k == n else f"{n:,}"


def fmt_x(value):
    return "-" if value is None else f"{value:,.1f}" if value < 1000 else f"{value:,.0f}"


def table(records, n):
    rows = [r for r in records if r["n"] == n]
    out = [
        f"### {sci(n)} points",
        "",
        "| workload | metric | min_samples | clusters | noise | varkel ms | CPU ms | first call ms | 2 threads ms | 2 threads: x | "
        "vk_group ms | CPU ms | varkel / vk_group | sklearn ms | CPU ms | sklearn n_jobs=-1 ms | x sklearn | B/point |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in rows:
        sk = r.get("sklearn_s")
        sk_all = r.get("sklearn_all_s")
        out.append(
            "| {workload} | {metric} | {min_samples} | {clusters:,} | {noise:.0%} | {v} | {vc} | {f} | {v2} | {x2:.2f} | {g} | {gc} | {xg} | {sk} | {skc} | {ska} | {xs} | {b:.0f} |".format(
                workload=r["workload"],
                metric=r["metric"],
                min_samples=r["min_samples"],
                clusters=r["clusters"],
                noise=r["noise_share"],
                v=fmt_ms(r["varkel_s"]),
                vc=fmt_ms(r["varkel_cpu_s"]),
                gc=fmt_ms(r.get("vk_group_cpu_s")),
                skc=fmt_ms(r.get("sklearn_cpu_s")),
                f=fmt_ms(r["varkel_first_s"]),
                v2=fmt_ms(r["varkel_2t_s"]),
                x2=r["threads_speedup"],
                g=fmt_ms(r.get("vk_group_s")),
                xg="-" if "vs_vk_group" not in r else f"{r['vs_vk_group']:.2f}",
                sk=fmt_ms(sk) if sk is not None else "skipped",
                ska=fmt_ms(sk_all) if sk_all is not None else "skipped",
                xs=fmt_x(r.get("vs_sklearn")),
                b=r["engine_bytes_per_point"],
            )
        )
    skipped = sorted({r[k] for r in rows for k in ("sklearn_s_skip", "sklearn_all_s_skip") if k in r})
    if skipped:
        out += ["", "scikit-learn " + "; ".join(skipped) + "."]
    return out


def goals(records):
    out = ["## Goals", ""]
    def pick(**kw):
        return [r for r in records if all(r.get(k) == v for k, v in kw.items())]
    for n in (10**5, 10**6):
        rows = [r for r in pick(workload="blobs", n=n, min_samples=5, metric="euclidean") if "vs_sklearn" in r]
        if rows:
            x = rows[0]["vs_sklearn"]
            out.append(f"- at least 100x scikit-learn's single thread at {sci(n)} points, blobs with noise, min_samples 5, euclidean: "
                       f"**{x:,.0f}x** in CPU time, {rows[0]['sklearn_s'] / rows[0]['varkel_s']:,.0f}x in wall time "
                       f"({'met' if x >= 100 else 'not met'})")
        else:
            out.append(f"- at least 100x scikit-learn's single thread at {sci(n)} points: not measured in this run")
    ratios = [r["vs_vk_group"] for r in records if "vs_vk_group" in r]
    if ratios:
        worst = max(records, key=lambda r: r.get("vs_vk_group", 0))
        within = sum(x <= 2 for x in ratios)
        out.append(f"- at most 2x vk_group on the same (integer) points, CPU time: {within} of {len(ratios)} configurations within; "
                   f"the worst {worst['vs_vk_group']:.2f}x ({worst['workload']}, {sci(worst['n'])}, {worst['metric']}, "
                   f"min_samples {worst['min_samples']})")
    big = [r for r in records if r["n"] == 10**6]
    if big:
        x = sorted(r["threads_speedup"] for r in big)
        out.append(f"- 2 threads at least 1.7x one thread at 10^6 points: {sum(v >= 1.7 for v in x)} of {len(x)} configurations; "
                   f"median {statistics.median(x):.2f}x, range {x[0]:.2f}x to {x[-1]:.2f}x")
    return out
