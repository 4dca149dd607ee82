"""python3 -m varkel idata.txt [--plot groups.png] [--stats]: groups a point file and summarises it."""
import argparse
import sys

import numpy as np

from ._core import group
from ._files import PointFileError, read_points, write_groups

LARGEST_SHOWN = 5


def _parser():
    p = argparse.ArgumentParser(
        prog="python3 -m varkel",
        description="Groups the points of a point file (the driver's input format) and prints a summary.",
    )
    p.add_argument("path", help="point file: a first line a,b,eps, then one x,y per line")
    p.add_argument("--plot", metavar="PNG", help="draw the groups into this image file")
    p.add_argument("--y-down", action="store_true", help="plot with y growing downwards, as image rows")
    p.add_argument("--stats", action="store_true", help="print every group's statistics")
    p.add_argument("--output", metavar="FILE", help="write the groups in the driver's output format")
    p.add_argument("--threads", type=int, default=0, help="worker threads, 0 for all cores (default)")
    return p


def _summary(points, eps, res):
    counts = np.bincount(res.labels, minlength=res.n_groups + 1)
    lines = [
        f"points: {points.shape[0]}",
        f"eps: {eps}",
        f"groups: {res.n_groups}",
        f"lone points: {int(counts[0])}",
    ]
    if res.n_groups:
        sizes = counts[1:]
        # Largest first; equal sizes by group number.
        top = np.lexsort((np.arange(1, res.n_groups + 1), -sizes))[:LARGEST_SHOWN]
        lines.append("largest groups:")
        for k in top:
            s = res.stats[k]
            lines.append(
                f"  group {k + 1}: {int(s['count'])} points, "
                f"x {int(s['x_min'])}..{int(s['x_max'])}, y {int(s['y_min'])}..{int(s['y_max'])}"
            )
    return lines


def _stats_table(res):
    yield "group\tcount\tfirst\tx_min\ty_min\tx_max\ty_max\tcentroid_x\tcentroid_y"
    centroids = res.centroids
    for k, s in enumerate(res.stats):
        yield (
            f"{k + 1}\t{s['count']}\t{s['first']}\t{s['x_min']}\t{s['y_min']}\t{s['x_max']}\t"
            f"{s['y_max']}\t{centroids[k, 0]:.6g}\t{centroids[k, 1]:.6g}"
        )


def main(argv=None):
    args = _parser().parse_args(argv)
    try:
        points, eps = read_points(args.path)
    except PointFileError as error:
        cause = f" ({error.__cause__.strerror})" if isinstance(error.__cause__, OSError) else ""
        print(f"{args.path}: {error}{cause}", file=sys.stderr)
        return 1
    try:
        res = group(points, eps, threads=args.threads, stats=True)
    except (ValueError, MemoryError) as error:
        print(f"{args.path}: cannot group: {error}", file=sys.stderr)
        return 1
    out = sys.stdout
    for line in _summary(points, eps, res):
        print(line, file=out)
    if args.stats:
        for line in _stats_table(res):
            print(line, file=out)
    try:
        if args.output:
            write_groups(args.output, points, res.labels)
        if args.plot:
            from ._plot import plot

            plot(points, res.labels, args.plot, y_down=args.y_down)
    except (ImportError, OSError) as error:
        print(str(error), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
