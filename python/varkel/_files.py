"""The point-file driver's formats: its input file in, its group file out."""
import os
import secrets
import sys
import time

import numpy as np

from . import _varkel
from ._core import INT32_MAX, as_points

# The driver's files are text with CP932 labels and messages.
ENCODING = "cp932"
# Files expected to hold this many lines or more show a progress bar.
PROGRESS_LINES = 1_000_000
_CHUNK = 1 << 22


class PointFileError(ValueError):
    """A point file refused by the driver's rules.

    str(error) and .message are the driver's message ("idata.txt RANGE
    ERROR!(4)", ...), .message_bytes the same in CP932 as the driver prints
    it, without the line end.
    """

    def __init__(self, message_bytes, path=None):
        self.message_bytes = message_bytes
        self.message = message_bytes.decode(ENCODING)
        self.path = path
        super().__init__(self.message)


class _Progress:
    """A one-line bar redrawn on a terminal at most a few times a second."""

    def __init__(self, stream, total, label):
        self.stream, self.total, self.label = stream, max(total, 1), label
        self.done = 0
        self.last = 0.0

    def update(self, done, force=False):
        self.done = done
        now = time.monotonic()
        if not force and now - self.last < 0.1:
            return
        self.last = now
        share = min(done / self.total, 1.0)
        width = 30
        filled = int(share * width)
        self.stream.write(
            f"\r{self.label} [{'#' * filled}{'.' * (width - filled)}] {share:4.0%} "
            f"{done / 1e6:.1f}/{self.total / 1e6:.1f} MB"
        )
        self.stream.flush()

    def close(self):
        """Draws the bar as far as the reading got, and ends its line."""
        self.update(self.done, force=True)
        self.stream.write("\n")
        self.stream.flush()


def _want_progress(progress, size, first_chunk):
    """None (the default) shows a bar on a terminal for files of an estimated 10^6 lines or more."""
    if progress is not None:
        return bool(progress)
    try:
        if not sys.stderr.isatty():
            return False
    except (AttributeError, ValueError):
        return False
    if size <= len(first_chunk):
        return False
    lines = first_chunk.count(b"\n") + 1
    # An estimate from the first chunk: a margin keeps a file of 10^6 lines from falling just short.
    return size * lines / len(first_chunk) >= 0.95 * PROGRESS_LINES


def read_points(path, *, progress=None):
    """Reads a point file in the driver's input format.

    The first line holds "a,b,eps" (eps from 2 to 4095), every further line a
    point "x,y". Lines are taken in pieces of at most 255 bytes and scanned
    like the driver scans them; at most 1,000,000 points. A refused file
    raises PointFileError carrying the driver's message; a file that cannot
    be opened raises it with "idata.txt OPEN ERROR!" (the OSError chained).
    progress: None shows a bar on standard error when it is a terminal and
    the file holds about 10^6 lines or more; True or False force it.
    @return (points, eps): an int32 array (n, 2) and the threshold.
    """
    try:
        f = open(path, "rb")
    except IsADirectoryError as error:
        # The driver opens a folder and then fails to read its first line.
        raise PointFileError(_varkel.INPUT_READ_ERROR, path) from error
    except OSError as error:
        raise PointFileError(_varkel.INPUT_OPEN_ERROR, path) from error
    reader = _varkel.PointFileReader()
    with f:
        size = os.fstat(f.fileno()).st_size
        chunk = f.read(_CHUNK)
        bar = None
        if _want_progress(progress, size, chunk):
            bar = _Progress(sys.stderr, size, f"reading {os.path.basename(os.fspath(path))}")
        done = 0
        try:
            while chunk:
                if not reader.feed(chunk):
                    break
                done += len(chunk)
                if bar:
                    bar.update(done)
                chunk = f.read(_CHUNK)
        finally:
            if bar:
                bar.close()
    if reader.message is None:
        reader.finish()
    if reader.message is not None:
        raise PointFileError(reader.message, path)
    return reader.points(), reader.eps


def _as_labels(labels, n):
    array = np.asarray(labels)
    if array.dtype.kind not in "iu":
        raise TypeError(f"labels must have an integer dtype, got {array.dtype}")
    if array.shape != (n,):
        raise ValueError(f"labels must have shape ({n},), one per point, got {array.shape}")
    if n and int(array.min()) < 0:
        raise ValueError("labels must not be negative")
    if n and int(array.max()) > INT32_MAX:
        raise OverflowError("labels must fit a signed 32-bit integer")
    return np.ascontiguousarray(array, dtype=np.int32)


def format_groups(points, labels, newline=os.linesep):
    """The bytes write_groups writes."""
    pts = as_points(points)
    lab = _as_labels(labels, pts.shape[0])
    return _varkel.format_groups(pts, lab, newline)


def write_groups(path, points, labels):
    """Writes the driver's group file, byte for byte as the driver writes it.

    The count line "グループ数=G" (G the largest label), then for each label
    present, ascending (0, the points without a neighbour, first), the header
    "グループ番号=g,ビット数=k" and the group's points as "index + 2,x,y" in
    input order; CP932, the platform's line ends. The file is written under
    a fresh temporary name beside path and renamed when complete, so a failure
    leaves an earlier file as it was and concurrent writers never mix.
    """
    data = format_groups(points, labels)
    target = os.fspath(path)
    fd, temporary = _create_beside(target)
    try:
        with open(fd, "wb") as out:
            out.write(data)
        os.replace(temporary, target)
    except BaseException:
        try:
            os.remove(temporary)
        except OSError:
            pass
        raise


def _create_beside(target):
    """Creates a new file of an unpredictable name beside target, exclusively:
    an existing file or link of that name is never opened, so runs writing the
    same target at once, or a link planted in a shared folder, cannot disturb
    the output. Returns (fd, name); the mode is 0666 less the umask, as open()
    gives."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0)
    flags |= getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0)
    for _ in range(100):
        suffix = "." + secrets.token_hex(6)
        name = target + (suffix if isinstance(target, str) else suffix.encode())
        try:
            return os.open(name, flags, 0o666), name
        except FileExistsError:
            continue
    raise FileExistsError(f"no free temporary name beside {target!r}")
