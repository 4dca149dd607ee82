"""The command line: python3 -m varkel and varkel-group.

Reads points from CSV/TSV, .npy or the driver's point file, groups them and
prints a summary; optionally writes the labels and a picture. Every check on
the arguments and the input is made before any grouping starts, and a bad
input writes nothing.
"""
from __future__ import annotations

import argparse
import math
import os
import re
import sys
import tempfile
from typing import Optional, Sequence

import numpy as np

from ._core import INT32_MAX, INT32_MIN, GroupResult, group
from ._files import PointFileError, read_points, write_groups
from ._progress import Progress, stderr_is_terminal
from ._table import TableError, output_delimiter, parse_delimiter, write_labelled, write_points
from ._table import read_points as read_table

LARGEST_SHOWN = 5
DEFAULT_EPS = 2
# The driver's first line: three integers and commas, nothing else.
_POINT_FILE_HEAD = re.compile(rb"\s*[+-]?[0-9]+\s*,\s*[+-]?[0-9]+\s*,\s*[+-]?[0-9]+\s*\Z")
FORMATS = ("auto", "csv", "tsv", "npy", "point-file")
METRICS = ("euclidean", "chebyshev", "manhattan")
DEFAULT_MIN_SAMPLES = 5
DECIMAL_HINT = "decimals are grouped by density (--min-samples N)"


class InputError(Exception):
    """A refused input or argument: the message names the file and line, or the option."""


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0].endswith("varkel-group") else "python3 -m varkel",
        description=(
            "Groups integer points: two points are neighbours when |dx| < eps and |dy| < eps, "
            "a group is a connected set of neighbours. Prints a summary; --output writes the labels."
        ),
        epilog=(
            "Input: CSV or TSV (header optional, byte-order mark accepted, delimiter told from the first line, "
            "lines up to 1 MiB), .npy of shape (n, 2) "
            "or with fields x and y, or the driver's point file (first line a,b,eps; detected, "
            "or forced with --format point-file). Exit codes: 0 done, 1 the grouping or a write "
            "failed (or the point file was refused, as by the driver), 2 a bad argument or input."
        ),
    )
    p.add_argument("path", help="the input file")
    p.add_argument("--format", choices=FORMATS, default="auto", help="input format (default: by suffix and content)")
    p.add_argument("--x", metavar="COLUMN", help="column of x: a header name or a number from 0 (default x, else lon or longitude, or the first of two)")
    p.add_argument("--y", metavar="COLUMN", help="column of y: a header name or a number from 0 (default y, else lat or latitude, or the second of two)")
    p.add_argument(
        "--delimiter",
        metavar="CHAR",
        type=_delimiter,
        help="CSV/TSV field delimiter: one character, or tab, space, comma, semicolon (default: told from the first line)",
    )
    p.add_argument(
        "--eps",
        type=_number,
        help=f"neighbour distance: an integer of 1 or more (default {DEFAULT_EPS}; a point file's own otherwise); "
        "with density grouping any number above 0, the radius within which points count",
    )
    p.add_argument(
        "--min-samples",
        type=int,
        help="density grouping: a point with this many points within eps (itself included) is a core point; "
        "labels -1 for noise, 0, 1, ... for the clusters",
    )
    p.add_argument("--metric", choices=METRICS, help="density grouping's distance (default euclidean); implies --min-samples 5 when that is not given")
    p.add_argument("--threads", type=int, default=1, help="worker threads, 0 for all cores (default 1)")
    p.add_argument("--stats", action="store_true", help="print every group's statistics")
    p.add_argument(
        "--output",
        metavar="FILE",
        help="write the labels: .csv or .tsv (the input's columns and a label column), .npy (labels), "
        "other names the driver's group file",
    )
    p.add_argument("--label-column", metavar="NAME", default="label", help="name of the label column in a .csv or .tsv output (default label)")
    p.add_argument("--plot", metavar="PNG", help="draw the groups into this image file (needs matplotlib)")
    p.add_argument("--y-down", action="store_true", help="plot with y growing downwards, as image rows")
    return p


def _number(text):
    """--eps: an int when it reads as one, else a float."""
    try:
        return int(text)
    except ValueError:
        pass
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None


def _delimiter(text):
    try:
        return parse_delimiter(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _check_int(value, name, minimum):
    if value is None:
        return None
    if value < minimum:
        raise InputError(f"{name} must be at least {minimum}, got {value}")
    if value > INT32_MAX:
        raise InputError(f"{name} must fit a signed 32-bit integer, got {value}")
    return value


# Input formats.


def _detect(path: str, fmt: str) -> str:
    if fmt != "auto":
        return fmt
    suffix = os.path.splitext(path)[1].lower()
    if suffix == ".npy":
        return "npy"
    if suffix == ".csv":
        return "csv"
    if suffix in (".tsv", ".tab"):
        return "tsv"
    try:
        with open(path, "rb") as f:
            head = f.read(1 << 16)
    except OSError as error:
        raise InputError(f"cannot open {path}: {error.strerror}") from None
    if head.startswith(b"\x93NUMPY"):
        return "npy"
    lines = head.split(b"\n", 2)
    first = lines[0].rstrip(b"\r")
    second = lines[1].rstrip(b"\r") if len(lines) > 1 else b""
    # The driver's file: a first line a,b,eps followed by points of two numbers (or nothing).
    if _POINT_FILE_HEAD.match(first) and (second.strip() == b"" or second.count(b",") == 1):
        return "point-file"
    return "tsv" if b"\t" in first else "csv"


def _column(wanted, header, default, ncols, path, axis):
    """The index of a column, from a header name or a number."""
    if wanted is None:
        if header is not None and default in header:
            return header.index(default)
        if ncols == 2:
            return 0 if axis == "x" else 1
        shown = f"the header has {', '.join(header)}" if header is not None else f"there are {ncols} columns"
        raise InputError(f"{path}: name the {axis} column with --{axis} ({shown})")
    if header is not None and wanted in header:
        return header.index(wanted)
    if wanted.isdigit() and int(wanted) < ncols:
        return int(wanted)
    shown = f"the header has {', '.join(header)}" if header is not None else f"there are {ncols} columns"
    raise InputError(f"{path}: no column {wanted!r} for --{axis} ({shown})")


def _read_npy(path, x_column, y_column):
    try:
        array = np.load(path, allow_pickle=False)
    except OSError as error:
        raise InputError(f"cannot open {path}: {error.strerror or error}") from None
    except ValueError as error:
        raise InputError(f"{path}: not a .npy array of numbers ({error})") from None
    if not isinstance(array, np.ndarray):
        raise InputError(f"{path}: an archive of several arrays; save one array with np.save")
    if array.dtype.names:
        names = list(array.dtype.names)
        xi = _column(x_column, names, "x", len(names), path, "x")
        yi = _column(y_column, names, "y", len(names), path, "y")
        if array.ndim != 1:
            raise InputError(f"{path}: a record array must be 1-D, got shape {array.shape}")
        array = np.stack([array[names[xi]], array[names[yi]]], axis=1) if array.size else np.empty((0, 2), dtype=np.int64)
    elif x_column is not None or y_column is not None:
        raise InputError(f"{path}: --x and --y name the fields of a record array; this array has none")
    if array.dtype.kind not in "iu":
        raise InputError(f"{path}: holds {array.dtype} values; points must be integers")
    if array.ndim != 2 or array.shape[1] != 2:
        raise InputError(f"{path}: must hold an array of shape (n, 2), got {array.shape}")
    if array.size and (int(array.min()) < INT32_MIN or int(array.max()) > INT32_MAX):
        row = int(np.flatnonzero(((array < INT32_MIN) | (array > INT32_MAX)).any(axis=1))[0])
        raise InputError(f"{path}: row {row} holds {array[row].tolist()}, outside the signed 32-bit range")
    return np.ascontiguousarray(array, dtype=np.int32)


# Output.


def _output_kind(path):
    suffix = os.path.splitext(path)[1].lower()
    return {".npy": "npy", ".csv": "csv", ".tsv": "tsv"}.get(suffix, "groups")


def _check_writable(path, what):
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise InputError(f"{what} {path}: the folder {folder} does not exist")
    if os.path.isdir(path):
        raise InputError(f"{what} {path} is a folder")


def _replace_atomically(path, write):
    """write(file) into a new file beside path, renamed over it when complete: a failure leaves path as it was."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(dir=folder, prefix=os.path.basename(path) + ".")
    try:
        with open(fd, "wb") as f:
            write(f)
        os.chmod(temporary, 0o666 & ~_umask())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.remove(temporary)
        except OSError:
            pass
        raise


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _write_labels(path, points, labels, group_labels, table=None, label_column="label", progress=None):
    """table: the input's, whose lines a .csv or .tsv output keeps; None when the points came from elsewhere."""
    kind = _output_kind(path)
    if kind == "npy":
        _replace_atomically(path, lambda f: np.save(f, labels))
    elif kind in ("csv", "tsv"):
        sep = output_delimiter(table, kind)
        label = f"writing {path}"
        if table is not None:
            _replace_atomically(
                path, lambda f: write_labelled(table, labels, f, delimiter=sep, label_column=label_column, progress=progress, progress_label=label)
            )
        else:
            names = ("x", "y", label_column)
            _replace_atomically(path, lambda f: write_points(points, labels, f, delimiter=sep, names=names, progress=progress, progress_label=label))
    else:
        write_groups(path, points, group_labels)


def _check_outputs(args, points, table):
    """What the points read allow, checked before grouping: decimals go to tables and .npy only."""
    kind = _output_kind(args.output) if args.output else None
    if kind in ("csv", "tsv") and table is not None and table.header is not None and args.label_column in table.header:
        raise InputError(f"{args.path} already has a column {args.label_column!r}; name the labels' with --label-column")
    if points.dtype.kind == "f":
        if kind == "groups":
            raise InputError(f"--output {args.output}: the driver's group file holds integers and {args.path} holds decimals; write .csv, .tsv or .npy")
        if args.plot:
            raise InputError(f"--plot draws integer points and {args.path} holds decimals")


# Summary.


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


def _density_summary(points, eps, min_samples, metric, core, labels, every):
    k = int(labels.max()) + 1 if labels.size else 0
    lines = [
        f"points: {points.shape[0]}",
        f"eps: {eps}",
        f"min_samples: {min_samples}",
        f"metric: {metric}",
        f"clusters: {k}",
        f"core points: {core.size}",
        f"noise points: {int(np.count_nonzero(labels < 0))}",
    ]
    if not k:
        return lines
    res = GroupResult(labels + 1, k, None, points)
    sizes = np.bincount(labels + 1, minlength=k + 1)[1:]
    if points.dtype.kind == "f":
        # GroupResult's boxes and centroids are integer ones; decimals keep their digits.
        def box(c):
            pts = points[res.indices(c + 1)]
            low, high = pts.min(axis=0), pts.max(axis=0)
            return float(low[0]), float(low[1]), float(high[0]), float(high[1])

        def centre(c):
            x, y = points[res.indices(c + 1)].mean(axis=0)
            return float(x), float(y)
    else:
        def box(c):
            return res.bbox(c + 1)

        def centre(c):
            return res.centroid(c + 1)

    order = np.lexsort((np.arange(k), -sizes))
    lines.append("largest clusters:")
    for c in order[:LARGEST_SHOWN]:
        x0, y0, x1, y1 = box(int(c))
        lines.append(f"  cluster {c}: {sizes[c]} points, x {x0}..{x1}, y {y0}..{y1}")
    if every:
        lines.append("cluster\tcount\tx_min\ty_min\tx_max\ty_max\tcentroid_x\tcentroid_y")
        for c in range(k):
            x0, y0, x1, y1 = box(c)
            cx, cy = centre(c)
            lines.append(f"{c}\t{sizes[c]}\t{x0}\t{y0}\t{x1}\t{y1}\t{cx:.6g}\t{cy:.6g}")
    return lines


def _stats_table(res):
    yield "group\tcount\tfirst\tx_min\ty_min\tx_max\ty_max\tcentroid_x\tcentroid_y"
    centroids = res.centroids
    for k, s in enumerate(res.stats):
        yield (
            f"{k + 1}\t{s['count']}\t{s['first']}\t{s['x_min']}\t{s['y_min']}\t{s['x_max']}\t"
            f"{s['y_max']}\t{centroids[k, 0]:.6g}\t{centroids[k, 1]:.6g}"
        )


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command line. @return the exit code."""
    args = _parser().parse_args(argv)
    prog = "varkel"
    density = args.min_samples is not None or args.metric is not None
    try:
        if density:
            eps = args.eps
            if eps is not None and not (math.isfinite(eps) and eps > 0):
                raise InputError(f"--eps must be a finite number above 0 for density grouping, got {eps}")
            min_samples = _check_int(DEFAULT_MIN_SAMPLES if args.min_samples is None else args.min_samples, "--min-samples", 1)
        else:
            if isinstance(args.eps, float):
                raise InputError(f"--eps must be an integer for grouping, got {args.eps} (a fraction only with --min-samples)")
            eps = _check_int(args.eps, "--eps", 1)
        threads = _check_int(args.threads, "--threads", 0)
        if args.output:
            _check_writable(args.output, "--output")
        if args.plot:
            _check_writable(args.plot, "--plot")
            try:
                import matplotlib  # noqa: F401
            except ImportError:
                raise InputError("--plot needs matplotlib (Debian: apt-get install python3-matplotlib)") from None
        fmt = _detect(args.path, args.format)
        if fmt == "point-file" and (args.x or args.y):
            raise InputError("--x and --y name columns of CSV, TSV or .npy input; a point file has none")
        if fmt in ("npy", "point-file") and args.delimiter:
            raise InputError(f"--delimiter splits CSV or TSV lines; {args.path} is read as {fmt}")
        table = None
        progress = Progress(stderr_is_terminal())
        if fmt == "point-file":
            try:
                points, file_eps = read_points(args.path)
            except PointFileError as error:
                cause = f" ({error.__cause__.strerror})" if isinstance(error.__cause__, OSError) else ""
                print(f"{args.path}: {error}{cause}", file=sys.stderr)
                return 1
            eps = file_eps if eps is None else eps
        elif fmt == "npy":
            points = _read_npy(args.path, args.x, args.y)
        else:
            delimiter = args.delimiter or ("\t" if args.format == "tsv" else None)
            try:
                points, table = read_table(
                    args.path, delimiter=delimiter, x=args.x, y=args.y, decimals=density, decimal_hint=DECIMAL_HINT, progress=progress
                )
            except TableError as error:
                raise InputError(str(error)) from None
        eps = DEFAULT_EPS if eps is None else eps
        _check_outputs(args, points, table)
    except InputError as error:
        print(f"{prog}: {error}", file=sys.stderr)
        return 2

    try:
        with progress.stage(f"grouping {points.shape[0]} points"):
            if density:
                from ._density import dbscan

                metric = args.metric or "euclidean"
                core, labels = dbscan(points, eps, min_samples=min_samples, metric=metric, n_jobs=-1 if threads == 0 else threads)
                labels = labels.astype(np.int32)
                # The driver's file knows 0 as alone: noise is 0 there, cluster k is k + 1.
                shown = labels + 1
            else:
                res = group(points, eps, threads=threads, stats=True)
                labels = shown = res.labels
    except MemoryError:
        print(f"{prog}: out of memory grouping {points.shape[0]} points", file=sys.stderr)
        return 1
    out = sys.stdout
    if density:
        for line in _density_summary(points, eps, min_samples, metric, core, labels, args.stats):
            print(line, file=out)
    else:
        for line in _summary(points, eps, res):
            print(line, file=out)
        if args.stats:
            for line in _stats_table(res):
                print(line, file=out)
    out.flush()
    try:
        if args.output and _output_kind(args.output) in ("csv", "tsv"):
            _write_labels(args.output, points, labels, shown, table, args.label_column, progress)
        elif args.output:
            with progress.stage(f"writing {args.output}"):
                _write_labels(args.output, points, labels, shown)
        if args.plot:
            from ._plot import plot

            with progress.stage(f"drawing {args.plot}"):
                how = {"density": True, "min_samples": min_samples, "metric": metric} if density else {}
                plot(points, labels, args.plot, y_down=args.y_down, eps=eps, what=args.path, **how)
    except OSError as error:
        print(f"{prog}: cannot write {error.filename or ''}: {error.strerror or error}", file=sys.stderr)
        return 1
    except TableError as error:
        print(f"{prog}: {error}", file=sys.stderr)
        return 1
    return 0


def run() -> None:
    """The varkel-group entry point."""
    sys.exit(main())
