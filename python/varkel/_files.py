"""The point-file driver's formats: its input file in, its group file out."""
import errno
import os
import re
import secrets
import string
import sys

import numpy as np

from . import _varkel
from ._args import INT32_MAX
from ._core import as_points
from ._progress import Progress, stderr_is_terminal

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


def _want_progress(progress, size, first_chunk):
    """None (the default) shows a bar on a terminal for files of an estimated 10^6 lines or more."""
    if progress is not None:
        return bool(progress)
    if not stderr_is_terminal():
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
    the file holds about 10^6 lines or more; True or False force it (the
    command line passes its own progress line instead).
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
        label = f"reading {os.path.basename(os.fspath(path))}"
        # The command line's own progress line, else one of ours that stays on the terminal after.
        own = None
        if hasattr(progress, "bar"):
            bar = progress.bar(label, size)
        else:
            own = Progress(_want_progress(progress, size, chunk))
            bar = own.bar(label, size)
        done = 0
        try:
            while chunk:
                if not reader.feed(chunk):
                    break
                done += len(chunk)
                bar.update(done)
                chunk = f.read(_CHUNK)
            else:
                bar.close()
        finally:
            if own is not None:
                own.end()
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
    input order; CP932, the platform's line ends. The file takes its name
    only when complete (see OutputFile), so a failure leaves an earlier file
    as it was and concurrent writers never mix.
    """
    data = format_groups(points, labels)
    with OutputFile(path) as out:
        out.file.write(data)


# Temporary names: "<name>.tmp-<pid>-<8 letters>", as the driver draws them, so
# either one recognises and removes what the other left.
_TEMP_MARK = ".tmp-"
_TEMP_TAIL = re.compile(r"([0-9]{1,10})-[A-Za-z0-9]{8}\Z")
_LETTERS = string.ascii_letters + string.digits
# Errors that mean "no files without a name here", not "no files at all".
_NO_UNNAMED = {errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL}


def _pid_gone(pid):
    """True only when no process has this pid; a pid that cannot be asked about is alive."""
    if pid == os.getpid():
        return False
    if sys.platform == "win32":
        import ctypes

        kernel = ctypes.WinDLL("kernel32", use_last_error=True)
        handle = kernel.OpenProcess(0x1000, False, pid)  # PROCESS_QUERY_LIMITED_INFORMATION
        if not handle:
            return ctypes.get_last_error() == 87  # ERROR_INVALID_PARAMETER: no such process
        try:
            code = ctypes.c_ulong()
            return bool(kernel.GetExitCodeProcess(handle, ctypes.byref(code))) and code.value != 259  # STILL_ACTIVE
        finally:
            kernel.CloseHandle(handle)
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:
        return False
    return False


def remove_abandoned(path):
    """Removes the temporary files of path whose writer is no longer running.

    Only regular files of path's own temporary names are removed: a live
    writer's, links, folders and other names are left alone.
    @return the names removed.
    """
    target = os.fsdecode(os.fspath(path))
    folder, base = os.path.split(os.path.abspath(target))
    prefix = base + _TEMP_MARK
    removed = []
    try:
        entries = os.scandir(folder)
    except OSError:
        return removed
    with entries:
        for entry in entries:
            if not entry.name.startswith(prefix):
                continue
            match = _TEMP_TAIL.match(entry.name, len(prefix))
            if not match or not _pid_gone(int(match.group(1))):
                continue
            try:
                if not entry.is_file(follow_symlinks=False):
                    continue
                os.remove(entry.path)
            except OSError:
                continue
            removed.append(entry.path)
    return removed


def _temp_name(target):
    return f"{target}{_TEMP_MARK}{os.getpid()}-{''.join(secrets.choice(_LETTERS) for _ in range(8))}"


def _create_named(target):
    """A new file of a fresh temporary name beside target, created exclusively:
    an existing file or link of that name is never opened. @return (fd, name)."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0)
    flags |= getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0)
    for _ in range(100):
        name = _temp_name(target)
        try:
            return os.open(name, flags, 0o666), name
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "no free temporary name", target)


def _create_unnamed(target):
    """A file without a name in target's folder, or None where the system has none
    (or no /proc to name it by later). The mode is 0666 less the umask, as open() gives."""
    if not hasattr(os, "O_TMPFILE"):
        return None
    folder = os.path.dirname(os.path.abspath(target))
    try:
        fd = os.open(folder, os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o666)
    except OSError as error:
        if error.errno in _NO_UNNAMED:
            return None
        raise
    if not os.path.exists(f"/proc/self/fd/{fd}"):
        os.close(fd)
        return None
    return fd


class OutputFile:
    """An output file that takes its name whole, or never appears.

    The bytes go to a file without a name in the target's folder where the
    system allows it (Linux's O_TMPFILE), so a writer that is killed leaves
    nothing; elsewhere to "<name>.tmp-<pid>-<8 letters>", which a later
    writer of the same name removes once that pid is gone. commit() names
    the file and renames it over the target; discard() drops it. As a
    context manager it commits when the block ends normally, else discards.
    Errors are OSError naming the target, not the temporary file.

    Parameters
    ----------
    path : str or os.PathLike
        The target.

    Attributes
    ----------
    file : io.BufferedWriter
        Where the bytes go.
    """

    def __init__(self, path):
        self.path = os.fsdecode(os.fspath(path))
        self.temporary = None
        self.done = False
        remove_abandoned(self.path)
        try:
            fd = _create_unnamed(self.path)
            if fd is None:
                fd, self.temporary = _create_named(self.path)
        except OSError as error:
            raise _naming(error, self.path) from None
        self.file = open(fd, "wb")

    def commit(self):
        """Puts the complete file in the target's place. On failure the target is left as it was."""
        if self.done:
            return
        self.done = True
        try:
            if self.temporary is None:
                # Named while still open: flushed first, so the name shows every byte.
                self.file.flush()
                name = self._link()
                self.temporary = name
                self.file.close()
            else:
                self.file.close()
            os.replace(self.temporary, self.path)
        except BaseException as error:
            self._drop()
            if isinstance(error, OSError):
                raise _naming(error, self.path) from None
            raise

    def discard(self):
        """Drops the file; the target is left as it was."""
        if not self.done:
            self.done = True
            self._drop()

    def _link(self):
        # linkat() following /proc's link to the open file; with a folder descriptor given,
        # os.link calls linkat, where a plain link() would try to link /proc's link itself.
        fds = os.open("/proc/self/fd", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            for _ in range(100):
                name = _temp_name(self.path)
                try:
                    os.link(str(self.file.fileno()), name, src_dir_fd=fds, follow_symlinks=True)
                    return name
                except FileExistsError:
                    continue
        finally:
            os.close(fds)
        raise FileExistsError(errno.EEXIST, "no free temporary name", self.path)

    def _drop(self):
        try:
            self.file.close()
        except OSError:
            pass
        if self.temporary is not None:
            try:
                os.remove(self.temporary)
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is None:
            self.commit()
        else:
            self.discard()
        return False


class OutputFiles:
    """The output files of one run, by path: each an OutputFile, created up front (which
    proves each folder writable) and named together at the end, so an interrupted or
    failed run changes no file."""

    def __init__(self):
        self.files = {}

    def create(self, path):
        """A new OutputFile for path. Raises OSError naming path."""
        out = OutputFile(path)
        self.files[os.path.abspath(path)] = out
        return out

    def get(self, path):
        return self.files.get(os.path.abspath(path))

    def drop(self, path):
        out = self.files.pop(os.path.abspath(path), None)
        if out is not None:
            out.discard()

    def commit(self):
        for out in self.files.values():
            out.commit()

    def discard(self):
        for out in self.files.values():
            out.discard()


def _naming(error, path):
    """The same error, naming the user's path instead of a temporary one."""
    return OSError(error.errno, error.strerror or str(error), path)
