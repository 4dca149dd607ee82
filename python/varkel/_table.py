"""CSV and TSV tables for the command line: points from two columns, and the table again with labels.

The header (the first line that is not blank, when any of its fields is text
rather than a number) is read here; the rows are read and written by the
compiled module in large blocks, so neither the file nor a line is ever held
whole. Lines are limited to :data:`MAX_LINE_BYTES`; a longer one is refused
as soon as it is met.
"""
from __future__ import annotations

import csv
import os
import re
from dataclasses import dataclass, field
from typing import BinaryIO, List, Optional, Sequence, Tuple

import numpy as np

from . import _varkel
from ._progress import counting

#: The longest line read, line end excluded (1 MiB).
MAX_LINE_BYTES: int = _varkel.TABLE_MAX_LINE
#: The delimiters told from the header, in the order they are preferred.
DELIMITERS = ("\t", ",", ";", " ")
#: Header names taken for x and y when --x and --y are not given, the first found.
DEFAULT_NAMES = {"x": ("x", "lon", "longitude", "lng"), "y": ("y", "lat", "latitude")}

_BOM = b"\xef\xbb\xbf"
_READ = 1 << 20
_INTEGER = re.compile(r"[ \t]*[+-]?[0-9]+[ \t]*", re.ASCII)
_NUMBER = re.compile(r"[ \t]*[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?[ \t]*", re.ASCII)
_QUOTED = re.compile(r'"[^"]*"')


class TableError(ValueError):
    """A refused table: the message names the file, and the line where there is one."""


@dataclass
class Table:
    """Where a table's parts are and how its lines are split.

    Attributes
    ----------
    path : str
        The file.
    delimiter : str
        One character: ``,``, ``;``, tab, space or one given.
    header : list of str or None
        The header's fields as they stand (quotes taken off), None without a header.
    columns : int
        The number of fields every data line has (0 for a file without lines).
    x, y : int
        The columns of x and y, from 0.
    names : tuple of str
        x's and y's names for messages: the header's, or ``column k``.
    header_start : int
        Byte offset of the header line, or of the first data line without a header.
    data_start : int
        Byte offset of the first data line.
    first_line : int
        Line number (from 1) at data_start.
    header_end_of_line : bytes
        The header's line end (``\\n``, ``\\r\\n`` or nothing at the end of the file).
    """

    path: str
    delimiter: str
    header: Optional[List[str]]
    columns: int
    x: int
    y: int
    names: Tuple[str, str]
    header_start: int
    data_start: int
    first_line: int
    header_end_of_line: bytes = b"\n"
    header_text: Optional[str] = field(default=None, repr=False)


def parse_delimiter(text: str) -> str:
    """The delimiter a user named: one character, or ``tab``, ``\\t``, ``space``, ``comma``, ``semicolon``.

    Parameters
    ----------
    text : str
        As given on the command line.

    Returns
    -------
    str
        One ASCII character.

    Raises
    ------
    ValueError
        For a quote, a line end, a letter, digit, sign or point (they would
        split numbers), or more than one character.

    Examples
    --------
    >>> parse_delimiter("tab"), parse_delimiter(";")
    ('\\t', ';')
    """
    named = {"tab": "\t", "\\t": "\t", "space": " ", "comma": ",", "semicolon": ";"}
    d = named.get(text.lower(), text)
    if len(d) != 1 or not d.isascii() or d.isalnum() or d in "\"\r\n+-.":
        raise ValueError(f"--delimiter takes one character other than a quote, letter, digit, sign or point, got {text!r}")
    return d


def sniff_delimiter(line: str) -> str:
    """The delimiter of a header (or first) line: tab if there is one, else the more frequent
    of comma and semicolon (comma on a tie), else space; quoted text is not looked at.

    Parameters
    ----------
    line : str
        The first line that is not blank, without its line end.

    Returns
    -------
    str
        One of :data:`DELIMITERS`; comma when the line has none of them.

    Examples
    --------
    >>> sniff_delimiter("x;y"), sniff_delimiter('"a,b";x;y'), sniff_delimiter("lon lat")
    (';', ';', ' ')
    """
    bare = _QUOTED.sub("", line)
    if "\t" in bare:
        return "\t"
    commas, semicolons = bare.count(","), bare.count(";")
    if commas or semicolons:
        return ";" if semicolons > commas else ","
    if " " in bare.strip(" "):
        return " "
    return ","


def _split(line: str, delimiter: str) -> List[str]:
    """A line's fields as the compiled reader splits them."""
    if delimiter == " ":
        return next(csv.reader([line.strip(" ")], delimiter=" ", skipinitialspace=True))
    return next(csv.reader([line], delimiter=delimiter))


def _choose(wanted: Optional[str], header, axis: str, ncols: int, path: str) -> int:
    """The column of x or y, from a header name or a number from 0."""
    shown = f"the header has {', '.join(header)}" if header is not None else f"there are {ncols} columns"
    if wanted is None:
        if header is not None:
            for name in DEFAULT_NAMES[axis]:
                if name in header:
                    return header.index(name)
            folded = [h.lower() for h in header]
            for name in DEFAULT_NAMES[axis]:
                if name in folded:
                    return folded.index(name)
        if ncols == 2:
            return 0 if axis == "x" else 1
        raise TableError(f"{path}: name the {axis} column with --{axis} ({shown})")
    if header is not None and wanted in header:
        return header.index(wanted)
    if wanted.isdigit() and int(wanted) < ncols:
        return int(wanted)
    raise TableError(f"{path}: no column {wanted!r} for --{axis} ({shown})")


def _open(path: str) -> int:
    try:
        return os.open(path, os.O_RDONLY | getattr(os, "O_BINARY", 0))
    except OSError as error:
        raise TableError(f"cannot open {path}: {error.strerror}") from None


def _too_long(path: str, line: int) -> TableError:
    return TableError(f"{path}:{line}: a line longer than {MAX_LINE_BYTES} bytes (1 MiB), the longest read")


def open_table(path: str, *, delimiter: Optional[str] = None, x: Optional[str] = None, y: Optional[str] = None) -> Table:
    """Reads a table's header and tells how its lines are split.

    Parameters
    ----------
    path : str
        A CSV or TSV file, UTF-8 (a byte-order mark is passed over).
    delimiter : str, optional
        One character; by default told from the first line that is not blank.
    x, y : str, optional
        The columns of x and y: a header name or a number from 0. By default
        ``x`` and ``y`` (else ``lon``/``longitude``/``lng`` and
        ``lat``/``latitude``, any case), or the two columns of a two-column file.

    Returns
    -------
    Table

    Raises
    ------
    TableError
        The file cannot be opened, is UTF-16, its header is not UTF-8 or
        longer than :data:`MAX_LINE_BYTES`, or a column is not found.
    """
    fd = _open(path)
    try:
        return _head(fd, path, delimiter, x, y)
    except OSError as error:
        raise TableError(f"cannot read {path}: {error.strerror}") from None
    finally:
        os.close(fd)


def _head(fd: int, path: str, delimiter, x, y) -> Table:
    buf = os.read(fd, _READ)
    if buf.startswith((b"\xff\xfe", b"\xfe\xff")):
        raise TableError(f"{path}: UTF-16 text is not read; save the file as UTF-8")
    base = 0  # file offset of buf[0]
    start = len(_BOM) if buf.startswith(_BOM) else 0
    line, eof = 1, False
    while True:
        end = buf.find(b"\n", start)
        if end < 0 and not eof:
            if len(buf) - start > MAX_LINE_BYTES + 1:
                raise _too_long(path, line)
            # Keep only the line being looked at: blank lines before it may be many.
            base, buf, start = base + start, buf[start:], 0
            more = os.read(fd, _READ)
            eof = not more
            buf += more
            continue
        stop = len(buf) if end < 0 else end
        content = buf[start:stop]
        if content.endswith(b"\r"):
            content = content[:-1]
        if len(content) > MAX_LINE_BYTES:
            raise _too_long(path, line)
        if content.strip(b" \t"):
            break
        if end < 0:
            # Nothing but blank lines: no header, no points.
            d = delimiter or ","
            return Table(path, d, None, 0, 0, 1, ("x", "y"), base + stop, base + stop, line, b"")
        start, line = end + 1, line + 1
    try:
        text = content.decode("utf-8")
    except UnicodeDecodeError:
        raise TableError(f"{path}:{line}: not UTF-8 text") from None
    d = delimiter or sniff_delimiter(text)
    try:
        fields = _split(text, d)
    except csv.Error as error:
        raise TableError(f"{path}:{line}: {error}") from None
    eol = buf[start + len(content) : end + 1] if end >= 0 else b""
    header_start = base + start
    after = base + (end + 1 if end >= 0 else len(buf))
    # A header when any field is text: a line of numbers (and empty fields) is the first point.
    is_header = any(v.strip(" \t") and not _NUMBER.fullmatch(v) for v in fields)
    header = [v.strip() for v in fields] if is_header else None
    ncols = len(fields)
    xi = _choose(x, header, "x", ncols, path)
    yi = _choose(y, header, "y", ncols, path)
    names = (header[xi], header[yi]) if header else (f"column {xi}", f"column {yi}")
    if is_header:
        return Table(path, d, header, ncols, xi, yi, names, header_start, after, line + 1, eol, text)
    return Table(path, d, None, ncols, xi, yi, names, header_start, header_start, line, eol)


def _failure(table: Table, failure, decimal_hint: Optional[str], decimals: bool) -> TableError:
    """The compiled reader's refusal (kind, line, field or errno, bytes) in words."""
    kind, line, which, raw = failure
    path = table.path
    if kind == _varkel.TABLE_READ_ERROR:
        return TableError(f"cannot read {path}: {os.strerror(which)}")
    if kind == _varkel.TABLE_LINE_TOO_LONG:
        return _too_long(path, line)
    if kind == _varkel.TABLE_OPEN_QUOTE:
        return TableError(f"{path}:{line}: a quoted field is still open at the end of the file")
    if kind == _varkel.TABLE_CHANGED:
        return TableError(f"{path} changed while it was read; nothing was written")
    if kind == _varkel.TABLE_FIELD_COUNT:
        shown = raw.decode("utf-8", "replace")[:60]
        return TableError(f"{path}:{line}: expected {table.columns} fields, found {which}: {shown!r}")
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        return TableError(f"{path}:{line}: not UTF-8 text")
    name = table.names[which]
    if kind == _varkel.TABLE_OUT_OF_RANGE:
        if _INTEGER.fullmatch(text) and not decimals:
            return TableError(f"{path}:{line}: {name} is {int(text)}, outside the signed 32-bit range")
        return TableError(f"{path}:{line}: {name} is {text!r}, beyond the range of a 64-bit float")
    if decimals:
        return TableError(f"{path}:{line}: {name} is {text!r}, not a number")
    if decimal_hint and _NUMBER.fullmatch(text):
        return TableError(f"{path}:{line}: {name} is {text!r}, not an integer; {decimal_hint}")
    return TableError(f"{path}:{line}: {name} is {text!r}, not an integer")


def read_points(
    path: str,
    *,
    delimiter: Optional[str] = None,
    x: Optional[str] = None,
    y: Optional[str] = None,
    decimals: bool = False,
    decimal_hint: Optional[str] = None,
    progress=None,
) -> Tuple[np.ndarray, Table]:
    """The points of a CSV or TSV file's x and y columns.

    Parameters
    ----------
    path : str
        The file (see :func:`open_table`).
    delimiter, x, y : str, optional
        As :func:`open_table` takes them.
    decimals : bool, default False
        Whether decimals and exponents are taken (and integers beyond 32 bits,
        as doubles); without, every value must be a signed 32-bit integer.
    decimal_hint : str, optional
        Added to the message for a decimal when decimals are not taken: where
        they are.
    progress : Progress, optional
        Draws a bar over the file's bytes, moved once a block.

    Returns
    -------
    points : numpy.ndarray
        Shape ``(n, 2)``: int32, or float64 when ``decimals`` and any value
        needs it. Blank lines are passed over.
    table : Table
        Where the header and the data are, for :func:`write_labelled`.

    Raises
    ------
    TableError
        The first line refused, naming the file and line: a value that is not
        a number, out of range, a line with another number of fields than the
        header, a line longer than :data:`MAX_LINE_BYTES`, a quote left open.

    Examples
    --------
    >>> import os, tempfile
    >>> folder = tempfile.mkdtemp()
    >>> path = os.path.join(folder, "p.csv")
    >>> _ = open(path, "w").write("name;lon;lat\\r\\nA;1.5;2\\r\\nB;3;4\\r\\n")
    >>> points, table = read_points(path, decimals=True)
    >>> points.tolist(), table.delimiter, table.names
    ([[1.5, 2.0], [3.0, 4.0]], ';', ('lon', 'lat'))
    """
    table = open_table(path, delimiter=delimiter, x=x, y=y)
    if table.columns == 0:
        return np.empty((0, 2), dtype=np.int32), table
    fd = _open(path)
    try:
        with counting(progress, f"reading {os.path.basename(path)}", os.fstat(fd).st_size) as update:
            points, failure = _varkel.read_table_points(
                fd,
                table.data_start,
                table.first_line,
                table.delimiter,
                table.columns,
                table.x,
                table.y,
                decimals,
                update,
            )
    finally:
        os.close(fd)
    if failure is not None:
        raise _failure(table, failure, decimal_hint, decimals)
    return points, table


def _csv_field(text: str, delimiter: str) -> str:
    if any(c in text for c in (delimiter, '"', "\r", "\n")) or (delimiter == " " and not text):
        return '"' + text.replace('"', '""') + '"'
    return text


def _copy(fd: int, start: int, stop: int, write) -> None:
    while start < stop:
        chunk = os.pread(fd, min(_READ, stop - start), start)
        if not chunk:
            break
        write(chunk)
        start += len(chunk)


def output_delimiter(table: Optional[Table], kind: str) -> str:
    """The delimiter of a labelled table: tab for TSV; for CSV the input's comma, semicolon or
    other mark, a comma in place of a tab or space.

    Parameters
    ----------
    table : Table or None
        The input table, None when the points came from elsewhere.
    kind : {"csv", "tsv"}

    Returns
    -------
    str
    """
    if kind == "tsv":
        return "\t"
    if table is None or table.delimiter in ("\t", " "):
        return ","
    return table.delimiter


def write_labelled(
    table: Table,
    labels: np.ndarray,
    file: BinaryIO,
    *,
    delimiter: Optional[str] = None,
    label_column: str = "label",
    progress=None,
    progress_label: str = "writing",
) -> None:
    """Writes the input table again with a label column appended.

    Every line is kept as it was (the header too, blank lines included); each
    data line gets the delimiter and its label before its line end. With
    another delimiter than the input's, fields are rewritten, quoted where the
    new delimiter needs it.

    Parameters
    ----------
    table : Table
        From :func:`read_points`; the file is read again, block by block.
    labels : numpy.ndarray
        One integer a data line, in file order.
    file : binary file
        Takes the output through ``write``.
    delimiter : str, optional
        The output's delimiter (default: the input's).
    label_column : str, default "label"
        The name appended to the header (there is none without a header).
    progress : Progress, optional
        Draws a bar over the input's bytes.
    progress_label : str
        The bar's label.

    Raises
    ------
    TableError
        The file no longer holds the lines it held when read.
    OSError
        Reading the input or writing the output failed.
    """
    out = delimiter or table.delimiter
    labels = np.ascontiguousarray(labels, dtype=np.int32)
    fd = _open(table.path)
    try:
        _copy(fd, 0, table.header_start, file.write)
        head = b""
        if table.header is not None:
            if out == table.delimiter:
                head = table.header_text.encode("utf-8")
            else:
                head = out.join(_csv_field(v, out) for v in _split(table.header_text, table.delimiter)).encode("utf-8")
            head += (out + _csv_field(label_column, out)).encode("utf-8") + (table.header_end_of_line or b"\n")
        if table.columns == 0:
            file.write(head)
            _copy(fd, table.header_start, os.fstat(fd).st_size, file.write)
            if labels.size:
                raise TableError(f"{table.path} changed while it was read; nothing was written")
            return
        with counting(progress, progress_label, os.fstat(fd).st_size) as update:
            failure = _varkel.write_labelled_table(
                fd,
                table.data_start,
                table.first_line,
                table.delimiter,
                out,
                head,
                labels,
                file.write,
                update,
            )
    finally:
        os.close(fd)
    if failure is not None:
        raise _failure(table, failure, None, False)


def write_points(
    points: np.ndarray,
    labels: np.ndarray,
    file: BinaryIO,
    *,
    delimiter: str = ",",
    names: Sequence[str] = ("x", "y", "label"),
    progress=None,
    progress_label: str = "writing",
) -> None:
    """Writes points and labels as a table of three columns, for points that did not come from a table.

    Parameters
    ----------
    points : numpy.ndarray
        int32 or float64, shape ``(n, 2)``; doubles in their shortest exact form.
    labels : numpy.ndarray
        One integer a point.
    file : binary file
        Takes the output through ``write``.
    delimiter : str, default ","
    names : sequence of three str
        The header.
    progress : Progress, optional
        Draws a bar over the points.
    progress_label : str
        The bar's label.
    """
    points = np.ascontiguousarray(points, dtype=np.float64 if points.dtype.kind == "f" else np.int32)
    labels = np.ascontiguousarray(labels, dtype=np.int32)
    head = (delimiter.join(_csv_field(v, delimiter) for v in names) + "\n").encode("utf-8")
    with counting(progress, progress_label, len(points)) as update:
        _varkel.write_points_labelled(points, labels, delimiter, head, file.write, update)
