"""The command line: python3 -m varkel and varkel-group.

Reads points from CSV/TSV, .npy or the driver's point file, groups them and
prints a summary; optionally writes the labels and a picture. Every check on
the arguments and the input is made before any grouping starts, and a bad
input writes nothing.
"""
from __future__ import annotations

import argparse
import dataclasses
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

from . import _varkel
from ._args import INT32_MAX, INT32_MIN, METRIC_NAMES, METRICS, integer
from ._core import group
from ._files import OutputFiles, PointFileError, format_groups, read_points
from ._progress import Progress, counting, stderr_is_terminal
from ._stats import DENSITY3_STATS_DTYPE, DENSITY_STATS_DTYPE
from ._table import TableError, open_table, output_delimiter, parse_delimiter, write_labelled, write_points
from ._table import _csv_field as csv_field
from ._table import _failure as table_failure
from ._table import _open as open_fd
from ._table import read_points as read_table

LARGEST_SHOWN = 5
DEFAULT_EPS = 2
_BOM = b"\xef\xbb\xbf"
# The driver's first line: three integers and commas, nothing else.
_POINT_FILE_HEAD = re.compile(rb"\s*[+-]?[0-9]+\s*,\s*[+-]?[0-9]+\s*,\s*[+-]?[0-9]+\s*\Z")
FORMATS = ("auto", "csv", "tsv", "npy", "point-file")
DEFAULT_MIN_SAMPLES = 5
DECIMAL_HINT = "decimals are grouped by density (--min-samples N)"
AXES = "xyz"
# The largest period --box takes for grouping: the whole non-negative int32 range.
MAX_INT_PERIOD = INT32_MAX + 1
_INTEGER_TEXT = re.compile(r"[+-]?[0-9]+", re.ASCII)
_NUMBER_TEXT = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?", re.ASCII)


class InputError(Exception):
    """A refused input or argument: the message names the file and line, or the option."""


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0].endswith("varkel-group") else "python3 -m varkel",
        description=(
            "Groups integer points: two points are neighbours when |dx| < eps and |dy| < eps "
            "(and |dz| < eps for points with a z), a group is a connected set of neighbours. "
            "Prints a summary; --output writes the labels."
        ),
        epilog=(
            "Input: CSV or TSV (header optional, byte-order mark accepted, delimiter told from the first line, "
            "lines up to 1 MiB), .npy of shape (n, 2) or (n, 3) "
            "or with fields x and y (and z), or the driver's point file (first line a,b,eps; detected, "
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
        "--z",
        metavar="COLUMN",
        help="column of z, for points in three dimensions: a header name or a number from 0 (default a column "
        "named z, in any case; a file of three columns without a header stays 2-D unless --z is given, and x and "
        "y are then the other two)",
    )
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
    p.add_argument(
        "--box",
        metavar="L[,L[,L]]",
        help="a periodic box: one period for every axis, or one per axis (x,y or x,y,z; empty for an axis that "
        "does not wrap, as in 100,,50); coordinates on a wrapping axis lie in [0, L). Grouping takes integer "
        "periods of at least 2*eps, density grouping any number above 2*eps",
    )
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


def _read_npy(path, x_column, y_column, z_column=None):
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
        # A field z (or --z) makes the points 3-D; without a name there is no z.
        zi = _column(z_column, names, "z", len(names), path, "z") if z_column is not None or "z" in names else None
        if array.ndim != 1:
            raise InputError(f"{path}: a record array must be 1-D, got shape {array.shape}")
        chosen = [names[k] for k in (xi, yi, zi) if k is not None]
        array = np.stack([array[f] for f in chosen], axis=1) if array.size else np.empty((0, len(chosen)), dtype=np.int64)
    elif x_column is not None or y_column is not None:
        raise InputError(f"{path}: --x and --y name the fields of a record array; this array has none")
    elif z_column is not None:
        raise InputError(f"{path}: --z names a field of a record array; this array has none (an array of shape (n, 3) holds x, y, z)")
    if array.dtype.kind not in "iu":
        raise InputError(f"{path}: holds {array.dtype} values; points must be integers")
    if array.ndim != 2 or array.shape[1] not in (2, 3):
        raise InputError(f"{path}: must hold an array of shape (n, 2) or (n, 3), got {array.shape}")
    if array.size and (int(array.min()) < INT32_MIN or int(array.max()) > INT32_MAX):
        row = int(np.flatnonzero(((array < INT32_MIN) | (array > INT32_MAX)).any(axis=1))[0])
        raise InputError(f"{path}: row {row} holds {array[row].tolist()}, outside the signed 32-bit range")
    return np.ascontiguousarray(array, dtype=np.int32)


def _z_column(wanted, header, ncols, path):
    """The column of z in a table: --z's, else a header's z (any case); None for points in the plane."""
    if wanted is None:
        if header is None:
            return None
        if "z" in header:
            return header.index("z")
        folded = [h.lower() for h in header]
        return folded.index("z") if "z" in folded else None
    if header is not None and wanted in header:
        return header.index(wanted)
    if wanted.isdigit() and int(wanted) < ncols:
        return int(wanted)
    shown = f"the header has {', '.join(header)}" if header is not None else f"there are {ncols} columns"
    raise InputError(f"{path}: no column {wanted!r} for --z ({shown})")


def _read_text(args, delimiter, density, progress):
    """A CSV or TSV table's points and the table: x and y, and z where there is a z column.

    The compiled reader takes two columns, so z comes from a second pass over the file, and
    of the two passes' refusals the one on the earlier line is reported, as one pass would.
    """
    path = args.path
    # The header alone (columns named by number, so that none is refused here) tells
    # whether there is a z; without one the table is read as it always was.
    head = open_table(path, delimiter=delimiter, x="0", y="0")
    zi = _z_column(args.z, head.header, head.columns, path) if head.columns else None
    if zi is None:
        return read_table(path, delimiter=delimiter, x=args.x, y=args.y, decimals=density, decimal_hint=DECIMAL_HINT, progress=progress)
    x, y = args.x, args.y
    if head.header is None and head.columns == 3 and x is None and y is None:
        # Three columns without names and --z: x and y are the other two, in order.
        x, y = (str(k) for k in range(3) if k != zi)
    table = open_table(path, delimiter=delimiter, x=x, y=y)
    name = table.header[zi] if table.header is not None else f"column {zi}"
    label = f"reading {os.path.basename(path)}"
    xy, xy_failure = _read_columns(table, table.x, table.y, density, progress, label)
    z, z_failure = _read_columns(table, zi, zi, density, progress, label + " (z)")
    if xy_failure is not None and (z_failure is None or xy_failure[1] <= z_failure[1]):
        raise table_failure(table, xy_failure, DECIMAL_HINT, density)
    if z_failure is not None:
        raise table_failure(dataclasses.replace(table, names=(name, name)), z_failure, DECIMAL_HINT, density)
    if xy.shape[0] != z.shape[0]:
        raise TableError(f"{path} changed while it was read; nothing was written")
    kind = np.float64 if np.float64 in (xy.dtype, z.dtype) else np.int32
    points = np.empty((xy.shape[0], 3), dtype=kind)
    points[:, :2] = xy
    points[:, 2] = z[:, 0]
    return points, table


def _read_columns(table, a, b, decimals, progress, label):
    """Columns a and b of a table's data lines: (points, None) or (None, the refusal)."""
    fd = open_fd(table.path)
    try:
        with counting(progress, label, os.fstat(fd).st_size) as update:
            return _varkel.read_table_points(
                fd, table.data_start, table.first_line, table.delimiter, table.columns, a, b, decimals, update
            )
    except OSError as error:
        raise TableError(f"cannot read {table.path}: {error.strerror}") from None
    finally:
        os.close(fd)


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
        elif points.shape[1] == 3:
            _write_points3(points, labels, f, sep, ("x", "y", "z", label_column))
        else:
            write_points(points, labels, f, delimiter=sep, names=("x", "y", label_column))
    else:
        f.write(format_groups(points, labels))


def _write_points3(points, labels, f, sep, names, rows=1 << 16):
    """x, y, z and the label of every point as a table, a block of rows at a time. Only .npy
    input has no table of its own, and its points are integers."""
    f.write((sep.join(csv_field(v, sep) for v in names) + "\n").encode("utf-8"))
    for start in range(0, points.shape[0], rows):
        block = zip(points[start : start + rows].tolist(), labels[start : start + rows].tolist())
        f.write("".join(f"{x}{sep}{y}{sep}{z}{sep}{g}\n" for (x, y, z), g in block).encode("ascii"))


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
    if points.shape[1] == 3 and kind == "groups":
        raise InputError(f"--output {args.output}: the driver's group file holds points in the plane and {args.path} holds x, y and z; write .csv, .tsv or .npy")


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


def _box_line(box):
    """The summary's line for --box: the period of each axis that wraps."""
    return ["box: " + ", ".join(f"{a} {_period_text(L)}" for a, L in zip(AXES, box) if L is not None)] if box else []


def _period_text(length):
    return str(length) if isinstance(length, int) else f"{length:g}"


def _summary(points, eps, res, box=None):
    counts = np.bincount(res.labels, minlength=res.n_groups + 1)
    axes = AXES[: points.shape[1]]
    lines = [
        f"points: {points.shape[0]}",
        f"eps: {eps}",
        *_box_line(box),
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
            spans = ", ".join(f"{a} {int(s[a + '_min'])}..{int(s[a + '_max'])}" for a in axes)
            lines.append(f"  group {k + 1}: {int(s['count'])} points, {spans}")
    return lines


def _clusters(points, records):
    """Each cluster's number, size, box (the minima, then the maxima) and centroid, from the
    engine's records: integer points keep integer boxes."""
    number = float if points.dtype.kind == "f" else int
    axes = AXES[: points.shape[1]]
    for c, r in enumerate(records):
        count = int(r["count"])
        box = tuple(number(r[f"{a}_{end}"]) for end in ("min", "max") for a in axes)
        yield c, count, box, tuple(float(r[f"sum_{a}"]) / count for a in axes)


def _density_summary(points, eps, min_samples, metric, core, records, box=None):
    k = len(records)
    axes = AXES[: points.shape[1]]
    lines = [
        f"points: {points.shape[0]}",
        f"eps: {eps}",
        *_box_line(box),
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
        _, count, bounds, _ = clusters[c]
        d = len(axes)
        spans = ", ".join(f"{a} {bounds[j]}..{bounds[d + j]}" for j, a in enumerate(axes))
        lines.append(f"  cluster {c}: {count} points, {spans}")
    return lines


def _box_fields(axes):
    return [f"{a}_min" for a in axes] + [f"{a}_max" for a in axes]


def _density_table(points, records):
    axes = AXES[: points.shape[1]]
    yield "\t".join(["cluster", "count", *_box_fields(axes), *(f"centroid_{a}" for a in axes)])
    for c, count, bounds, centroid in _clusters(points, records):
        yield "\t".join([str(c), str(count), *map(str, bounds), *(f"{v:.6g}" for v in centroid)])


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


def _stats_table(res, dims):
    axes = AXES[:dims]
    fields = _box_fields(axes)
    yield "\t".join(["group", "count", "first", *fields, *(f"centroid_{a}" for a in axes)])
    centroids = res.centroids
    for k, s in enumerate(res.stats):
        yield "\t".join([str(k + 1), *(str(s[f]) for f in ("count", "first", *fields)), *(f"{v:.6g}" for v in centroids[k])])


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
        periods = None if args.box is None else _periods(args.box, density)
        _check_suffixes(args)
        targets = _check_targets(args)
        fmt = _detect(args.path, args.format)
        if fmt == "point-file" and (args.x or args.y):
            raise InputError("--x and --y name columns of CSV, TSV or .npy input; a point file has none")
        if fmt == "point-file" and args.z:
            raise InputError("--z names a column of CSV, TSV or .npy input; a point file has none")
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
            points = _read_npy(args.path, args.x, args.y, args.z)
        else:
            delimiter = args.delimiter or ("\t" if args.format == "tsv" else None)
            try:
                points, table = _read_text(args, delimiter, density, progress)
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
        box = None if periods is None else _check_box(args, periods, points, eps, density)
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
                if box is None:
                    labels, core, records = _density.run(
                        _density.engine_points(points), float(eps), min_samples, METRICS[metric], threads, True, noise_label, False
                    )
                else:
                    from . import _periodic

                    labels, core = _periodic.density(
                        _density.engine_points(points), points.shape[1], box, float(eps), min_samples, METRICS[metric], threads, _density.run
                    )
                    labels = labels.astype(np.int32)
                    records = _cluster_records(points, labels, core)
                    labels += noise_label + 1
            else:
                res = group(points, eps, threads=threads, stats=True, box=box)
                labels = res.labels
    except MemoryError:
        progress.clear()
        print(f"{prog}: out of memory grouping {n} points", file=sys.stderr)
        return 1

    if density:
        summary = _density_summary(points, eps, min_samples, metric, core, records, box)
        stats_lines = list(_density_table(points, records)) if args.stats is not None else []
    else:
        summary = _summary(points, eps, res, box)
        stats_lines = list(_stats_table(res, points.shape[1])) if args.stats is not None else []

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


def _periods(text, density):
    """--box's periods as given, None for an axis that does not wrap: integers from 1 to 2^31 for
    grouping, finite numbers above 0 for density grouping."""
    entries = [e.strip() for e in text.split(",")]
    if len(entries) > 3:
        raise InputError(f"--box {text}: at most three periods, one per axis (x,y,z)")
    out = []
    for e in entries:
        if not e:
            out.append(None)
        elif not _NUMBER_TEXT.fullmatch(e):
            raise InputError(f"--box {text}: {e!r} is not a number")
        elif density:
            value = float(e)
            if not (math.isfinite(value) and value > 0):
                raise InputError(f"--box {text}: a period must be a finite number above 0, got {e}")
            out.append(value)
        elif not _INTEGER_TEXT.fullmatch(e):
            raise InputError(f"--box {text}: a period must be an integer for grouping, got {e} (a fraction only with --min-samples)")
        else:
            value = int(e)
            if not 1 <= value <= MAX_INT_PERIOD:
                raise InputError(f"--box {text}: a period must be from 1 to 2^31 for grouping, got {e}")
            out.append(value)
    if all(L is None for L in out):
        raise InputError(f"--box {text!r}: no period given; give one for every axis, or one per axis")
    return out


def _check_box(args, periods, points, eps, density):
    """The period of each axis of the points read, checked against eps and the points:
    what varkel.group and varkel.dbscan would refuse, refused before any grouping."""
    dims = points.shape[1]
    axes = AXES[:dims]
    if len(periods) == 1:
        periods = periods * dims
    elif len(periods) != dims:
        raise InputError(
            f"--box {args.box}: {len(periods)} periods for points of {dims} axes ({', '.join(axes)}); "
            "give one for every axis, or one per axis"
        )
    for a, L in zip(axes, periods):
        if L is None:
            continue
        if density and not L > 2 * eps:
            raise InputError(f"--box {args.box}: the period of {a} ({_period_text(L)}) must be above 2*eps = {2 * eps:g}, so that no point reaches two images of another")
        if not density and L < 2 * eps:
            raise InputError(f"--box {args.box}: the period of {a} ({L}) is below 2*eps = {2 * eps}, so a point would reach two images of another")
    for k, (a, L) in enumerate(zip(axes, periods)):
        if L is None or points.shape[0] == 0:
            continue
        column = points[:, k]
        outside = (column < 0) | (column >= L)
        if outside.any():
            i = int(np.flatnonzero(outside)[0])
            raise InputError(
                f"{args.path}: point {i} (counted from 0), {points[i].tolist()}, lies outside the box: "
                f"--box {args.box} takes {a} from 0 to below {_period_text(L)}"
            )
    return periods


def _cluster_records(points, labels, core):
    """The engine's cluster records, made from the labels (-1 noise) where the engine's own
    cover the images of a periodic box too."""
    k = int(labels.max(initial=-1)) + 1
    axes = AXES[: points.shape[1]]
    records = np.zeros(k, dtype=DENSITY3_STATS_DTYPE if len(axes) == 3 else DENSITY_STATS_DTYPE)
    inside = labels >= 0
    lab = labels[inside]
    records["count"] = np.bincount(lab, minlength=k)
    records["core_count"] = np.bincount(labels[core & inside], minlength=k)
    first = np.full(k, points.shape[0], dtype=np.int64)
    np.minimum.at(first, lab, np.flatnonzero(inside))
    records["first"] = first
    values = points[inside].astype(np.float64)
    for j, a in enumerate(axes):
        low = np.full(k, np.inf)
        high = np.full(k, -np.inf)
        np.minimum.at(low, lab, values[:, j])
        np.maximum.at(high, lab, values[:, j])
        records[f"{a}_min"], records[f"{a}_max"] = low, high
        records[f"sum_{a}"] = np.bincount(lab, weights=values[:, j], minlength=k)
    return records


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
