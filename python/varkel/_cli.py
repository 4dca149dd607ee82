"""The command line: python3 -m varkel and varkel-group.

Reads points from CSV/TSV, .npy or the driver's point file, groups them and
prints a summary; optionally writes the labels and a picture. Every check on
the arguments and the input is made before any grouping starts, and a bad
input writes nothing.
"""
from __future__ import annotations

import argparse
import io
import math
import os
import re
import signal
import stat
import sys
import threading
from typing import Optional, Sequence

import numpy as np

from ._args import INT32_MAX, INT32_MIN, METRIC_NAMES, METRICS, integer
from ._core import group
from ._files import OutputFiles, PointFileError, format_groups, read_points
from ._progress import Progress, stderr_is_terminal
from ._table import TableError, output_delimiter, parse_delimiter, write_labelled, write_points
from ._table import read_points as read_table

LARGEST_SHOWN = 5
DEFAULT_EPS = 2
_BOM = b"\xef\xbb\xbf"
# The driver's first line: three integers and commas, nothing else.
_POINT_FILE_HEAD = re.compile(rb"\s*[+-]?[0-9]+\s*,\s*[+-]?[0-9]+\s*,\s*[+-]?[0-9]+\s*\Z")
FORMATS = ("auto", "csv", "tsv", "npy", "point-file")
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
            "or forced with --format point-file). Outputs are written whole or not at all, before the "
            "summary. Exit codes: 0 done, 1 the grouping or a write failed (or the point file was "
            "refused, as by the driver), 2 a bad argument or input, or standard output failed, "
            "130 interrupted."
        ),
    )
    p.add_argument("path", nargs="?", help="the input file")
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
    p.add_argument("--metric", choices=METRIC_NAMES, help="density grouping's distance (default euclidean); implies --min-samples 5 when that is not given")
    p.add_argument("--threads", type=int, default=1, help="worker threads, 0 for all cores (default 1)")
    p.add_argument(
        "--stats",
        metavar="FILE",
        nargs="?",
        const="",
        help="every group's statistics: a table (tab-separated) after the summary; --stats FILE writes it to "
        "FILE (.tsv or .txt), --stats - alone on standard output, the summary then on standard error",
    )
    p.add_argument(
        "--output",
        metavar="FILE",
        help="write the labels: .csv or .tsv (the input's columns and a label column), .npy (labels), "
        ".txt the driver's group file",
    )
    p.add_argument("--label-column", metavar="NAME", default="label", help="name of the label column in a .csv or .tsv output (default label)")
    p.add_argument("--plot", metavar="PICTURE", help="draw the groups into this picture: .png, .svg, .pdf, ... (needs matplotlib)")
    p.add_argument("--y-down", action="store_true", help="plot with y growing downwards, as image rows")
    return p


def _delimiter(text):
    try:
        return parse_delimiter(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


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


def _check_int(value, name, minimum):
    if value is None:
        return None
    try:
        return integer(value, name, minimum)
    except (ValueError, OverflowError) as error:
        raise InputError(str(error)) from None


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
        f = open(path, "rb")
    except OSError as error:
        raise InputError(f"cannot open {path}: {error.strerror or error}") from None
    try:
        with f:
            array = _load_npy(f, os.fstat(f.fileno()).st_size)
    except MemoryError:
        raise
    except OSError as error:
        raise InputError(f"cannot read {path}: {error.strerror or error}") from None
    except Exception as error:  # a damaged header can fail in any of numpy's parsing steps
        raise InputError(f"{path}: not a .npy array of numbers ({type(error).__name__}: {error})") from None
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


def _load_npy(f, size):
    """The array of an open .npy file, after its header is checked against the file's size,
    so a damaged header never asks for more memory than the file could fill."""
    fmt = np.lib.format
    version = fmt.read_magic(f)
    if version == (1, 0):
        shape, fortran, dtype = fmt.read_array_header_1_0(f)
    elif version == (2, 0):
        shape, fortran, dtype = fmt.read_array_header_2_0(f)
    else:
        raise ValueError(f"version {version[0]}.{version[1]} is not read")
    if dtype.hasobject:
        raise ValueError("holds Python objects")
    expected = f.tell() + int(np.prod(shape, dtype=object)) * dtype.itemsize
    if expected != size:
        raise ValueError(f"the header promises {expected} bytes, the file holds {size}")
    f.seek(0)
    return np.load(f, allow_pickle=False)


# Output: every file the run writes is created before the grouping and takes
# its name only when the run has written them all (see OutputFiles).

OUTPUT_SUFFIXES = {".csv": "csv", ".tsv": "tsv", ".npy": "npy", ".txt": "groups"}
STATS_SUFFIXES = (".tsv", ".txt")
# Written by matplotlib alone; pgf needs a LaTeX installation, raw and rgba are no pictures.
_NOT_PICTURES = {"pgf", "raw", "rgba"}
# Rough costs for the progress estimates: the grouping runs at some tens of ns a point on one
# thread, density grouping slower; drawing rasterises every point.
_NS_PER_POINT = {"group": 100, "density": 1000, "draw": 200}
_PIECE = 1 << 22


def _output_kind(path):
    return OUTPUT_SUFFIXES.get(os.path.splitext(path)[1].lower())


def _picture_formats():
    from matplotlib.backend_bases import FigureCanvasBase

    return sorted(set(FigureCanvasBase.get_supported_filetypes()) - _NOT_PICTURES)


def _check_suffixes(args):
    """Each output's format from its suffix, known before any work."""
    if args.output and _output_kind(args.output) is None:
        formats = ", ".join(OUTPUT_SUFFIXES)
        raise InputError(f"--output {args.output}: unknown format; name the file {formats} (.txt: the driver's group file)")
    if args.stats and args.stats != "-" and os.path.splitext(args.stats)[1].lower() not in STATS_SUFFIXES:
        raise InputError(f"--stats {args.stats}: the table is tab-separated; name the file .tsv or .txt (or - for standard output)")
    if args.plot:
        try:
            formats = _picture_formats()
        except ImportError:
            raise InputError("--plot needs matplotlib (Debian: apt-get install python3-matplotlib)") from None
        suffix = os.path.splitext(args.plot)[1].lower().lstrip(".")
        if suffix not in formats:
            raise InputError(f"--plot {args.plot}: unknown picture format; name the file " + ", ".join("." + f for f in formats))


def _same_file(a, b):
    if os.path.abspath(a) == os.path.abspath(b) or os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _check_targets(args):
    """Every output apart from the input and from each other. @return [(option, path)]."""
    targets = [(o, p) for o, p in (("--output", args.output), ("--plot", args.plot), ("--stats", args.stats)) if p and p != "-"]
    for option, path in targets:
        if _same_file(path, args.path):
            raise InputError(f"{option} {path} is the input {args.path}: name another file")
    for k, (option, path) in enumerate(targets):
        for other, earlier in targets[:k]:
            if _same_file(path, earlier):
                raise InputError(f"{other} {earlier} and {option} {path} are the same file")
    for option, path in targets:
        folder = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(folder):
            raise InputError(f"{option} {path}: the folder {folder} does not exist")
        try:
            st = os.stat(path)
        except FileNotFoundError:
            continue
        except OSError as error:
            raise InputError(f"{option} {path}: {error.strerror}") from None
        if stat.S_ISDIR(st.st_mode):
            raise InputError(f"{option} {path} is a folder")
        if not stat.S_ISREG(st.st_mode):
            raise InputError(f"{option} {path} is not a regular file (a device, a fifo or a socket): it is not replaced")
        if not os.access(path, os.W_OK):
            raise InputError(f"{option} {path} is read-only: it is not replaced")
    return targets


class _Counted:
    """A file's write() that counts the bytes for the progress line, large writes in pieces."""

    def __init__(self, file, bar):
        self.file, self.bar, self.done = file, bar, 0

    def write(self, data):
        if isinstance(data, (bytes, bytearray, memoryview)):
            view = memoryview(data).cast("B")
            for start in range(0, len(view), _PIECE):
                self._write(view[start : start + _PIECE])
            return len(view)
        return self._write(data)

    def _write(self, data):
        written = self.file.write(data)
        self.done += len(data)
        self.bar.update(self.done)
        return written

    def flush(self):
        self.file.flush()


def _write_labels(f, path, points, labels, table=None, label_column="label"):
    """Writes the labels to f, in the format of path's suffix. table: the input's, whose lines
    a .csv or .tsv output keeps; None when the points came from elsewhere."""
    kind = _output_kind(path)
    if kind == "npy":
        np.save(f, labels)
    elif kind in ("csv", "tsv"):
        sep = output_delimiter(table, kind)
        if table is not None:
            write_labelled(table, labels, f, delimiter=sep, label_column=label_column)
        else:
            write_points(points, labels, f, delimiter=sep, names=("x", "y", label_column))
    else:
        f.write(format_groups(points, labels))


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


def _expected_bytes(path, points, labels, table=None):
    """The output's size for the progress line: exact for .npy and the group file, estimated from
    a sample of rows for CSV and TSV."""
    kind = _output_kind(path)
    n = points.shape[0]
    if kind == "npy":
        return 128 + n * labels.dtype.itemsize
    if kind in ("csv", "tsv") and table is not None:
        sample = labels[:1000]
        per_row = sum(len(str(v)) + 1 for v in sample.tolist()) / max(len(sample), 1)
        return os.path.getsize(table.path) + int(n * per_row) + 16
    sample = np.column_stack([points[:1000].astype(np.int64), labels[:1000].astype(np.int64)])
    per_row = (sum(len(str(v)) for v in sample.ravel().tolist()) / max(len(sample), 1)) + 3
    return int(n * per_row) + 16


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


def _clusters(points, records):
    """Each cluster's number, size, box and centroid, from the engine's records: integer points keep integer boxes."""
    number = float if points.dtype.kind == "f" else int
    for c, r in enumerate(records):
        count = int(r["count"])
        box = tuple(number(r[f]) for f in ("x_min", "y_min", "x_max", "y_max"))
        yield c, count, box, (float(r["sum_x"]) / count, float(r["sum_y"]) / count)


def _density_summary(points, eps, min_samples, metric, core, records):
    k = len(records)
    lines = [
        f"points: {points.shape[0]}",
        f"eps: {eps}",
        f"min_samples: {min_samples}",
        f"metric: {metric}",
        f"clusters: {k}",
        f"core points: {int(np.count_nonzero(core))}",
        f"noise points: {points.shape[0] - int(records['count'].sum(dtype=np.int64))}",
    ]
    if not k:
        return lines
    clusters = list(_clusters(points, records))
    order = np.lexsort((np.arange(k), -records["count"].astype(np.int64)))
    lines.append("largest clusters:")
    for c in order[:LARGEST_SHOWN]:
        _, count, (x0, y0, x1, y1), _ = clusters[c]
        lines.append(f"  cluster {c}: {count} points, x {x0}..{x1}, y {y0}..{y1}")
    return lines


def _density_table(points, records):
    yield "cluster\tcount\tx_min\ty_min\tx_max\ty_max\tcentroid_x\tcentroid_y"
    for c, count, (x0, y0, x1, y1), (cx, cy) in _clusters(points, records):
        yield f"{c}\t{count}\t{x0}\t{y0}\t{x1}\t{y1}\t{cx:.6g}\t{cy:.6g}"


def _conventions(args, density, n):
    """How each output written shows a point without a group: the outputs differ."""
    lines = []
    if args.output:
        if _output_kind(args.output) == "groups":
            shown = "noise is group 0, cluster c is group c + 1" if density else "group 0 holds the lone points"
            lines.append(f"--output, the driver's group file: {shown}")
        else:
            shown = "-1 is noise, clusters 0, 1, ..." if density else "0 is a lone point, groups 1, 2, ..."
            lines.append(f"--output labels: {shown}")
    if args.plot and n:
        shown = "noise (-1) drawn dim grey, clusters 0, 1, ... by number" if density else "lone (0) drawn dim grey, groups 1, 2, ..."
        lines.append(f"--plot picture: {shown}, as its key says")
    return lines


def _stats_table(res):
    yield "group\tcount\tfirst\tx_min\ty_min\tx_max\ty_max\tcentroid_x\tcentroid_y"
    centroids = res.centroids
    for k, s in enumerate(res.stats):
        yield (
            f"{k + 1}\t{s['count']}\t{s['first']}\t{s['x_min']}\t{s['y_min']}\t{s['x_max']}\t"
            f"{s['y_max']}\t{centroids[k, 0]:.6g}\t{centroids[k, 1]:.6g}"
        )


class _Interrupted(BaseException):
    """Ctrl-C or a termination request."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


class _Signals:
    """SIGINT and SIGTERM as _Interrupted until the outputs take their names."""

    def __init__(self):
        self.held = None
        self.holding = False
        self.previous = {}

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():
            for signum in (signal.SIGINT, signal.SIGTERM):
                self.previous[signum] = signal.signal(signum, self.handle)
        return self

    def __exit__(self, *exc):
        for signum, handler in self.previous.items():
            signal.signal(signum, handler)
        return False

    def handle(self, signum, frame):
        if self.holding:
            self.held = signum
            return
        raise _Interrupted(signum)

    def commit(self, outputs):
        """Names the outputs, which no signal breaks into. From then on a signal takes its
        default action, one that came meanwhile at once: the run's one line would say that
        nothing changed, which is no longer so."""
        self.holding = True
        try:
            outputs.commit()
        finally:
            self.holding = False
        for signum in self.previous:
            signal.signal(signum, signal.SIG_DFL)
        if self.held is not None:
            signal.raise_signal(self.held)


def _stdout_failed(error, prog):
    """A failing standard output: one line on stderr (quiet for a closed pipe), and the
    buffered rest sent nowhere so the interpreter's exit does not fail on it again.
    @return the exit code."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError, io.UnsupportedOperation):
        pass
    if isinstance(error, BrokenPipeError):
        return 128 + signal.SIGPIPE if hasattr(signal, "SIGPIPE") else 1
    print(f"{prog}: cannot write to standard output: {error.strerror or error}", file=sys.stderr)
    return 2


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command line. @return the exit code."""
    parser = _parser()
    args = parser.parse_args(argv)
    if args.path is None:
        # "--stats FILE" takes the word after it: before the path, as in "--stats points.csv",
        # that word is the input, as it was when --stats took none.
        if not args.stats or args.stats == "-":
            parser.error("the following arguments are required: path")
        args.path, args.stats = args.stats, ""
    prog = "varkel"
    outputs = OutputFiles()
    progress = Progress(stderr_is_terminal())
    signals = _Signals()
    try:
        with signals:
            return _run(args, prog, outputs, progress, signals)
    except _Interrupted as stop:
        outputs.discard()
        progress.clear()
        print("interrupted" if stop.signum == signal.SIGINT else "terminated", file=sys.stderr)
        return 128 + stop.signum
    finally:
        outputs.discard()
        progress.clear()


def _run(args, prog, outputs, progress, signals):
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
        _check_suffixes(args)
        targets = _check_targets(args)
        fmt = _detect(args.path, args.format)
        if fmt == "point-file" and (args.x or args.y):
            raise InputError("--x and --y name columns of CSV, TSV or .npy input; a point file has none")
        if fmt in ("npy", "point-file") and args.delimiter:
            raise InputError(f"--delimiter splits CSV or TSV lines; {args.path} is read as {fmt}")
        table = None
        for option, path in targets:
            try:
                outputs.create(path)
            except OSError as error:
                raise InputError(f"{option} {path}: cannot create it: {error.strerror or error}") from None
        if fmt == "point-file":
            try:
                points, file_eps = read_points(args.path, progress=progress)
            except PointFileError as error:
                cause = f" ({error.__cause__.strerror})" if isinstance(error.__cause__, OSError) else ""
                progress.clear()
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
        _check_outputs(args, points, table)
        if points.shape[0] == 0:
            if fmt in ("csv", "tsv") and _holds_nothing(args.path):
                raise InputError(f"{args.path} is empty: no header and no points")
            progress.clear()
            picture = "; no picture is drawn" if args.plot else ""
            print(f"{prog}: warning: {args.path} holds no points{picture}", file=sys.stderr)
            if args.plot:
                outputs.drop(args.plot)
        eps = DEFAULT_EPS if eps is None else eps
    except InputError as error:
        progress.clear()
        print(f"{prog}: {error}", file=sys.stderr)
        return 2
    except MemoryError:
        progress.clear()
        print(f"{prog}: out of memory reading {args.path}", file=sys.stderr)
        return 1

    n = points.shape[0]
    try:
        cost = _NS_PER_POINT["density" if density else "group"] * n / max(threads or os.cpu_count() or 1, 1)
        with progress.stage(f"grouping {n} points", expected=cost * 1e-9):
            if density:
                from . import _density

                metric = args.metric or "euclidean"
                # The driver's group file knows 0 as alone: noise is 0 there and cluster c is c + 1, as
                # the engine numbers them; every other output has -1 for noise and 0.. for the clusters.
                noise_label = 0 if args.output and _output_kind(args.output) == "groups" else -1
                labels, core, records = _density.run(
                    _density.engine_points(points), float(eps), min_samples, METRICS[metric], threads, True, noise_label, False
                )
            else:
                res = group(points, eps, threads=threads, stats=True)
                labels = res.labels
    except MemoryError:
        progress.clear()
        print(f"{prog}: out of memory grouping {n} points", file=sys.stderr)
        return 1

    if density:
        summary = _density_summary(points, eps, min_samples, metric, core, records)
        stats_lines = list(_density_table(points, records)) if args.stats is not None else []
    else:
        summary = _summary(points, eps, res)
        stats_lines = list(_stats_table(res)) if args.stats is not None else []

    current = None
    try:
        if args.output:
            current = args.output
            with progress.stage(f"writing {args.output}", total=_expected_bytes(args.output, points, labels, table)) as bar:
                counted = _Counted(outputs.get(args.output).file, bar)
                _write_labels(counted, args.output, points, labels, table, args.label_column)
        if args.stats and args.stats != "-":
            current = args.stats
            data = "".join(line + "\n" for line in stats_lines).encode()
            with progress.stage(f"writing {args.stats}", total=len(data)) as bar:
                _Counted(outputs.get(args.stats).file, bar).write(data)
        if args.plot and outputs.get(args.plot) is not None:
            from ._plot import plot

            current = args.plot
            with progress.stage(f"drawing {args.plot}", expected=_NS_PER_POINT["draw"] * n * 1e-9):
                how = {"density": True, "min_samples": min_samples, "metric": metric} if density else {}
                # The plot takes noise as -1, which only a group file's labels do not use.
                drawn = labels - 1 if density and noise_label == 0 else labels
                figure = plot(points, drawn, None, y_down=args.y_down, eps=eps, what=args.path, **how)
                figure.savefig(outputs.get(args.plot).file, format=os.path.splitext(args.plot)[1].lower().lstrip("."))
        current = None
        signals.commit(outputs)
    except OSError as error:
        outputs.discard()
        progress.clear()
        print(f"{prog}: cannot write {current or error.filename}: {error.strerror or error}", file=sys.stderr)
        return 1
    except MemoryError:
        outputs.discard()
        progress.clear()
        print(f"{prog}: out of memory writing {current}", file=sys.stderr)
        return 1
    except TableError as error:
        outputs.discard()
        progress.clear()
        print(f"{prog}: {error}", file=sys.stderr)
        return 1
    progress.clear()

    # The table alone on standard output with --stats -: the summary then goes to stderr.
    summary_stream = sys.stderr if args.stats == "-" else sys.stdout
    try:
        for line in summary + _conventions(args, density, n):
            print(line, file=summary_stream)
        summary_stream.flush()
        if args.stats in ("", "-"):
            for line in stats_lines:
                print(line, file=sys.stdout)
        sys.stdout.flush()
    except OSError as error:
        return _stdout_failed(error, prog)
    return 0


def _holds_nothing(path):
    """True for a file of nothing but white space (and a byte-order mark)."""
    try:
        with open(path, "rb") as f:
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    return True
                if chunk.startswith(_BOM):
                    chunk = chunk[len(_BOM) :]
                if chunk.strip():
                    return False
    except OSError:
        return False


def run() -> None:
    """The varkel-group entry point."""
    sys.exit(main())
