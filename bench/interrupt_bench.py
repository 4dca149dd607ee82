#!/usr/bin/python3
"""How soon Ctrl-C stops a long call: SIGINT sent some seconds into varkel.group, varkel.label and
varkel.dbscan, and the time until the child has caught KeyboardInterrupt, on the parent's clock.

    bench/interrupt_bench.py [--after 3.5] [--runs 3] [--kinds group,label,dbscan] [--small]

Each child builds its input, prints a line, starts one call and catches the interrupt; the
default sizes are the ones users reported (10^8 points, a 20000 x 20000 mask, 10^7 points).
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import textwrap
import time

import results_file

# What each call is given: points, or the side of a square mask (the child's own sizes).
SIZES = {"group": 10**8, "label": 20000, "dbscan": 10**7}
SMALL = {"group": 10**7, "label": 8000, "dbscan": 10**6}

CHILD = textwrap.dedent(
    """
    import sys, time
    import numpy as np
    import varkel

    kind, small = sys.argv[1], sys.argv[2] == "1"
    rng = np.random.default_rng(5)
    if kind == "group":
        n = 10**7 if small else 10**8
        data = rng.integers(0, 1 << 18, size=(n, 2), dtype=np.int32)
        call = lambda: varkel.group(data, eps=3)
    elif kind == "label":
        side = 8000 if small else 20000
        data = rng.integers(0, 2, size=(side, side), dtype=np.uint8).view(bool)
        call = lambda: varkel.label(data)
    else:
        n = 10**6 if small else 10**7
        data = rng.random((n, 2)) * (n**0.5 * 2)
        call = lambda: varkel.dbscan(data, eps=1.0, min_samples=5)
    print("calling", flush=True)
    try:
        call()
        print("finished", time.monotonic(), flush=True)
    except KeyboardInterrupt:
        print("caught", time.monotonic(), flush=True)
    """
)


def one(kind, after, small):
    child = subprocess.Popen([sys.executable, "-c", CHILD, kind, "1" if small else "0"], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "calling"
        time.sleep(after)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        word, when = child.stdout.readline().split()
        child.wait(timeout=600)
        return word, float(when) - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--after", type=float, default=3.5, help="seconds into the call (default 3.5)")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--kinds", default="group,label,dbscan")
    p.add_argument("--small", action="store_true", help="a tenth of the sizes, for a quick look")
    args = p.parse_args()
    load = os.getloadavg()[0]
    print(f"load average before: {load:.2f}")
    for kind in args.kinds.split(","):
        delays, finished = [], 0
        for _ in range(args.runs):
            word, delay = one(kind, args.after, args.small)
            if word == "caught":
                delays.append(delay)
            else:
                finished += 1
        shown = ", ".join(f"{d * 1000:.0f}" for d in delays)
        median = f"{statistics.median(delays) * 1000:.0f} ms" if delays else "-"
        print(f"{kind}: SIGINT {args.after} s in, caught after {shown} ms (median {median}); finished first: {finished}")
        record = {"kind": kind, "size": (SMALL if args.small else SIZES)[kind], "after": str(args.after), "finished": finished,
                  "load_before": load, "load_after": os.getloadavg()[0]}
        if delays:
            record.update(min_ms=min(delays) * 1e3, max_ms=max(delays) * 1e3, median_ms=statistics.median(delays) * 1e3)
        run = f"bench/interrupt_bench.py --after {args.after} --runs {args.runs}: {results_file.machine()}"
        results_file.update(results_file.rows_of("interrupt_bench", record, run))
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
