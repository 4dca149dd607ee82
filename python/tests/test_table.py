"""CSV and TSV tables: the points read from files as people have them, the table written back with
its labels, and random tables against Python's csv module."""
import csv
import io
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from varkel import _cli, _table

MiB = 1 << 20


def write(path, data):
    path.write_bytes(data.encode() if isinstance(data, str) else data)
    return str(path)


# name: (file name, bytes, read_points keywords, points, dtype)
READS = {
    "comma": ("p.csv", "x,y\n1,2\n-3,4\n", {}, [[1, 2], [-3, 4]], np.int32),
    "semicolon": ("p.csv", "x;y\n1;2\n-3;4\n", {}, [[1, 2], [-3, 4]], np.int32),
    "tab": ("p.txt", "x\ty\n1\t2\n-3\t4\n", {}, [[1, 2], [-3, 4]], np.int32),
    "spaces, runs of them": ("p.txt", "  x   y \n 1  2\n-3 4   \n", {}, [[1, 2], [-3, 4]], np.int32),
    "delimiter given": ("p.txt", "x|y\n1|2\n", {"delimiter": "|"}, [[1, 2]], np.int32),
    "crlf": ("p.csv", "x,y\r\n1,2\r\n3,4\r\n", {}, [[1, 2], [3, 4]], np.int32),
    "last line without line end": ("p.csv", "x,y\n1,2\n3,4", {}, [[1, 2], [3, 4]], np.int32),
    "empty trailing lines": ("p.csv", "x,y\n1,2\n\n\r\n  \n", {}, [[1, 2]], np.int32),
    "blank lines before the header": ("p.csv", "\n \r\nx,y\n1,2\n", {}, [[1, 2]], np.int32),
    "byte-order mark, no header": ("p.csv", "\ufeff5,6\n7,8\n", {}, [[5, 6], [7, 8]], np.int32),
    "quoted numbers and names": ("p.csv", '"x","y"\n"1","2"\n', {}, [[1, 2]], np.int32),
    "quoted fields with delimiters, quotes, line ends": (
        "p.csv",
        'id,note,x,y\n1,"a, ""b""\nsecond line",10,20\n2,"",30,40\n',
        {},
        [[10, 20], [30, 40]],
        np.int32,
    ),
    "lon and lat": ("p.csv", "name,lat,lon\na,52,13\nb,48,2\n", {}, [[13, 52], [2, 48]], np.int32),
    "Longitude and Latitude": ("p.csv", "Latitude;Longitude\n1;2\n", {}, [[2, 1]], np.int32),
    "numbered columns": ("p.csv", "5,1,7\n6,2,8\n", {"x": "2", "y": "0"}, [[7, 5], [8, 6]], np.int32),
    "int32 limits": ("p.csv", "x,y\n-2147483648,2147483647\n", {}, [[-(2**31), 2**31 - 1]], np.int32),
    "decimals for density": (
        "p.csv",
        "x,y\n6404.961,-0.5\n1e3,2.5E-3\n.5,7.\n3,4\n",
        {"decimals": True},
        [[6404.961, -0.5], [1000.0, 0.0025], [0.5, 7.0], [3, 4]],
        np.float64,
    ),
    "decimals, headerless": ("p.csv", "1.25,2\n3,4\n", {"decimals": True}, [[1.25, 2], [3, 4]], np.float64),
    "density keeps integers as int32": ("p.csv", "x,y\n1,2\n", {"decimals": True}, [[1, 2]], np.int32),
    "density: beyond int32 as doubles": ("p.csv", "x,y\n1,2\n3000000000,-4\n", {"decimals": True}, [[1, 2], [3e9, -4]], np.float64),
    "only a header": ("p.csv", "x,y\n", {}, np.zeros((0, 2)), np.int32),
    "empty file": ("p.csv", "", {}, np.zeros((0, 2)), np.int32),
}


@pytest.mark.parametrize("case", READS)
def test_reads(case, tmp_path):
    name, data, kwargs, expected, dtype = READS[case]
    points, _ = _table.read_points(write(tmp_path / name, data), **kwargs)
    assert points.dtype == dtype and points.shape == (len(expected), 2)
    np.testing.assert_array_equal(points, np.array(expected, dtype=np.float64).reshape(-1, 2))


LONG = "x,y\n1,2\n3," + "4" * MiB + "\n5,6\n"
# name: (bytes, read_points keywords, message after the path)
BAD = {
    "decimal for the integer grouping": (
        "x,y\n1,2\n6404.961,2\n",
        {"decimal_hint": "decimals are grouped by density (--min-samples N)"},
        ":3: x is '6404.961', not an integer; decimals are grouped by density (--min-samples N)",
    ),
    "word": ("x,y\n1,2\nabc,1\n", {}, ":3: x is 'abc', not an integer"),
    "word with decimals taken": ("x,y\n1,2\n1,abc\n", {"decimals": True}, ":3: y is 'abc', not a number"),
    "nan with decimals taken": ("x,y\nnan,1\n", {"decimals": True}, ":2: x is 'nan', not a number"),
    "hex": ("x,y\n0x10,2\n", {"decimals": True}, ":2: x is '0x10', not a number"),
    "beyond a double": ("x,y\n1e999,2\n", {"decimals": True}, ":2: x is '1e999', beyond the range of a 64-bit float"),
    "empty value": ("a,x,y\nq,1,\n", {}, ":2: y is '', not an integer"),
    "beyond int32": ("1,2\n2147483648,0\n", {}, ":2: column 0 is 2147483648, outside the signed 32-bit range"),
    "beyond int64": ("x,y\n-99999999999999999999,0\n", {}, ":2: x is -99999999999999999999, outside the signed 32-bit range"),
    "too few fields": ("x,y\n1,2\nabc\n", {}, ":3: expected 2 fields, found 1: 'abc'"),
    "too many fields, crlf": ("x,y\r\n1,2\r\n1,2,3\r\n", {}, ":3: expected 2 fields, found 3: '1,2,3'"),
    "line after a quoted line end": ('n,x,y\n"a\nb",1,2\nc,3,z\n', {}, ":4: y is 'z', not an integer"),
    "not utf-8": (b"x,y\n1,2\n\xff\xfe,3\n", {}, ":3: not UTF-8 text"),
    "header not utf-8": (b"x,\xff\n1,2\n", {}, ":1: not UTF-8 text"),
    "quote left open": ('x,y,n\n1,2,"abc\n3,4,5\n', {}, ":2: a quoted field is still open at the end of the file"),
    "no x column": ("a,b,c\n1,2,3\n", {}, ": name the x column with --x (the header has a, b, c)"),
    "no such column": ("x;y\n1;2\n", {"x": "lon"}, ": no column 'lon' for --x (the header has x, y)"),
    "utf-16": ("x,y\n1,2\n".encode("utf-16"), {}, ": UTF-16 text is not read; save the file as UTF-8"),
    "long line": (LONG, {}, ":3: a line longer than 1048576 bytes (1 MiB), the longest read"),
    "long line, decimals taken": (LONG, {"decimals": True}, ":3: a line longer than 1048576 bytes"),
    "long header": ("x," + "y" * MiB + "\n1,2\n", {}, ":1: a line longer than 1048576 bytes"),
    "long line over several blocks": ("x,y\n" + "1,2\n" * 10 + "3,\"" + "4" * (12 * MiB) + "\"\n", {}, ":12: a line longer"),
}


@pytest.mark.parametrize("case", BAD)
def test_refusals_name_file_and_line(case, tmp_path):
    data, kwargs, message = BAD[case]
    path = write(tmp_path / "p.csv", data)
    with pytest.raises(_table.TableError) as caught:
        _table.read_points(path, **kwargs)
    assert str(caught.value).startswith(path + message), str(caught.value)


def test_longest_line_taken(tmp_path):
    # Exactly the limit, line end excluded, with a CR before the LF: read; a byte more is not.
    line = "1,2," + "a" * (_table.MAX_LINE_BYTES - 4)
    path = write(tmp_path / "p.csv", "x,y,t\r\n" + line + "\r\n")
    assert _table.read_points(path)[0].tolist() == [[1, 2]]
    write(tmp_path / "p.csv", "x,y,t\r\n" + line + "a\r\n")
    with pytest.raises(_table.TableError, match=":2: a line longer"):
        _table.read_points(path)


class Recorder:
    """A progress object that keeps what it was told."""

    def __init__(self):
        self.bars = []

    def bar(self, label, total):
        self.bars.append([label, total, [], False])
        recorder = self

        class Bar:
            def update(self, done):
                recorder.bars[-1][2].append(done)

            def close(self):
                recorder.bars[-1][3] = True

        return Bar()


def test_blocks_and_progress(tmp_path):
    """A file of several blocks, with quoted line ends across their seams: the points of Python's csv
    reader, and the bar moved once a block up to the file's size."""
    rng = np.random.default_rng(5)
    n = 400_000
    pts = rng.integers(-(10**6), 10**6, size=(n, 2))
    notes = np.where(rng.random(n) < 0.1, '"two\nlines, ""quoted"""', "plain")
    text = "x,note,y\r\n" + "".join(f"{x},{note},{y}\r\n" for (x, y), note in zip(pts.tolist(), notes))
    path = write(tmp_path / "big.csv", text)
    progress = Recorder()
    points, _ = _table.read_points(path, progress=progress)
    np.testing.assert_array_equal(points, pts)
    [[label, total, updates, closed]] = progress.bars
    assert label == "reading big.csv" and total == os.path.getsize(path) and closed
    assert updates[-1] == total and 2 <= len(updates) <= total // MiB + 2 and updates == sorted(updates)
    out = io.BytesIO()
    labels = np.arange(n, dtype=np.int32) - 1
    progress = Recorder()
    _table.write_labelled(_table.read_points(path)[1], labels, out, progress=progress, progress_label="writing o.csv")
    rows = list(csv.reader(io.StringIO(out.getvalue().decode(), newline="")))
    assert rows[0] == ["x", "note", "y", "label"]
    assert [int(r[3]) for r in rows[1:]] == labels.tolist() and [int(r[0]) for r in rows[1:]] == pts[:, 0].tolist()
    assert progress.bars[0][0] == "writing o.csv" and progress.bars[0][2][-1] == os.path.getsize(path)


# name: (input bytes, output kind, write keywords, output bytes); labels 1, 2, ... a data line
WRITES = {
    "columns kept in order, header as it was": (
        "id, Lon ,lat,name\n7,1,2,a b\n8,3,4,\"c,d\"\n",
        "csv",
        {},
        "id, Lon ,lat,name,label\n7,1,2,a b,1\n8,3,4,\"c,d\",2\n",
    ),
    "crlf, blank lines and a last line without its end": (
        "\ufeffx;y;z\r\n1;2;3\r\n\r\n4;5;6",
        "csv",
        {"label_column": "group"},
        "\ufeffx;y;z;group\r\n1;2;3;1\r\n\r\n4;5;6;2\r\n",
    ),
    "decimals copied as written": ("x,y\n6404.961,1e3\n", "csv", {}, "x,y,label\n6404.961,1e3,1\n"),
    "no header, none written": ("1,2\n3,4\n", "csv", {}, "1,2,1\n3,4,2\n"),
    "comma to tab": ('x,y,n\n1,2,"a\tb"\n3,4,"q ""r"""\n', "tsv", {}, 'x\ty\tn\tlabel\n1\t2\t"a\tb"\t1\n3\t4\t"q ""r"""\t2\n'),
    "tab to comma": ("x\ty\tn\n1\t2\ta,b\n", "csv", {}, 'x,y,n,label\n1,2,"a,b",1\n'),
    "spaces to comma": ("x  y n\n 1 2  a\n", "csv", {"label_column": "my label"}, "x,y,n,my label\n1,2,a,1\n"),
    "label name quoted": ("x;y\n1;2\n", "csv", {"label_column": 'a;"b"'}, 'x;y;"a;""b"""\n1;2;1\n'),
}


@pytest.mark.parametrize("case", WRITES)
def test_writes(case, tmp_path):
    data, kind, kwargs, expected = WRITES[case]
    points, table = _table.read_points(write(tmp_path / "p.txt", data), decimals=True)
    out = io.BytesIO()
    labels = np.arange(1, len(points) + 1, dtype=np.int32)
    _table.write_labelled(table, labels, out, delimiter=_table.output_delimiter(table, kind), **kwargs)
    assert out.getvalue().decode() == expected


def test_writer_refuses_a_file_that_changed(tmp_path):
    path = write(tmp_path / "p.csv", "x,y\n1,2\n3,4\n")
    points, table = _table.read_points(path)
    write(tmp_path / "p.csv", "x,y\n1,2\n3,4\n5,6\n")
    with pytest.raises(_table.TableError, match="changed while it was read"):
        _table.write_labelled(table, np.zeros(2, np.int32), io.BytesIO())
    write(tmp_path / "p.csv", "x,y\n1,2\n")
    with pytest.raises(_table.TableError, match="changed while it was read"):
        _table.write_labelled(table, np.zeros(2, np.int32), io.BytesIO())


def test_points_written_as_a_table():
    out = io.BytesIO()
    points = np.array([[0.1, -2.5], [1e300, 3.0]])
    _table.write_points(points, np.array([-1, 0], np.int32), out, delimiter="\t", names=("x", "y", "g"))
    assert out.getvalue() == b"x\ty\tg\n0.1\t-2.5\t-1\n1e+300\t3\t0\n"
    rows = [line.split(b"\t") for line in out.getvalue().splitlines()[1:]]
    assert [[float(a), float(b)] for a, b, _ in rows] == points.tolist()


# The command line's side: the options, and what it refuses before any grouping.


def run(capsys, *args):
    code = _cli.main([str(a) for a in args])
    out, err = capsys.readouterr()
    return code, out, err


def test_command_line_keeps_the_table(tmp_path, capsys):
    path = write(tmp_path / "p.csv", "name;lon;lat\r\na;0;0\r\nb;1;1\r\nc;9;9\r\n")
    code, _, err = run(capsys, path, "--output", tmp_path / "o.csv", "--label-column", "group")
    assert code == 0, err
    assert (tmp_path / "o.csv").read_bytes() == b"name;lon;lat;group\r\na;0;0;1\r\nb;1;1;1\r\nc;9;9;0\r\n"
    code, _, err = run(capsys, path, "--eps", "1.5", "--min-samples", "2", "--output", tmp_path / "o.tsv")
    assert code == 0, err
    assert (tmp_path / "o.tsv").read_text().splitlines() == ["name\tlon\tlat\tlabel", "a\t0\t0\t0", "b\t1\t1\t0", "c\t9\t9\t-1"]


def test_command_line_decimals(tmp_path, capsys):
    path = write(tmp_path / "p.csv", "x,y\n6404.961,1\n6405.5,1\n0,0\n")
    code, _, err = run(capsys, path, "--output", tmp_path / "o.csv")
    assert code == 2 and err.startswith(f"varkel: {path}:2: x is '6404.961', not an integer; decimals are grouped by density (--min-samples N)")
    code, out, err = run(capsys, path, "--eps", "0.6", "--min-samples", "2", "--output", tmp_path / "o.csv", "--stats")
    assert code == 0, err
    assert "x 6404.961..6405.5, y 1.0..1.0" in out and (tmp_path / "o.csv").read_text().endswith("6405.5,1,0\n0,0,-1\n")
    for extra, message in (
        (["--output", tmp_path / "o.txt"], "the driver's group file holds integers"),
        (["--plot", tmp_path / "g.png"], "--plot draws integer points"),
    ):
        code, out, err = run(capsys, path, "--min-samples", "2", *extra)
        assert code == 2 and out == "" and message in err
    assert sorted(os.listdir(tmp_path)) == ["o.csv", "p.csv"]


@pytest.mark.parametrize(
    "args,message",
    [
        (["--delimiter", "ab"], "--delimiter takes one character"),
        (["--delimiter", "."], "--delimiter takes one character"),
    ],
)
def test_bad_delimiter_option(args, message, tmp_path, capsys):
    path = write(tmp_path / "p.csv", "x,y\n1,2\n")
    with pytest.raises(SystemExit):
        _cli.main([path, *args])
    assert message in capsys.readouterr().err


def test_delimiter_option_and_label_clash(tmp_path, capsys):
    path = write(tmp_path / "p.csv", "x|y\n1|2\n")
    code, _, err = run(capsys, path)
    assert code == 2 and "name the x column with --x (the header has x|y)" in err
    code, _, err = run(capsys, path, "--delimiter", "|", "--output", tmp_path / "o.csv")
    assert code == 0 and (tmp_path / "o.csv").read_text() == "x|y|label\n1|2|0\n"
    path = write(tmp_path / "p.csv", "x,y,label\n1,2,5\n")
    code, _, err = run(capsys, path, "--output", tmp_path / "o.csv")
    assert code == 2 and "already has a column 'label'; name the labels' with --label-column" in err


# Random tables against Python's csv module: what it reads, read_points reads; what
# write_labelled writes, it reads back as the table with the labels appended.

TEXT = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\r\x00"), min_size=1, max_size=8)
INTS = st.integers(-(2**31), 2**31 - 1).map(str)
REALS = st.floats(allow_nan=False, allow_infinity=False).map(repr)


@st.composite
def tables(draw):
    delimiter = draw(st.sampled_from([",", ";", "\t", " "]))
    ncols = draw(st.integers(2, 5))
    xi, yi = draw(st.permutations(range(ncols)))[:2]
    decimals = draw(st.booleans())
    header = draw(st.booleans())
    number = st.one_of(INTS, REALS) if decimals else INTS
    # Without a header every field is a number, or the first line would read as one.
    other = TEXT if header else INTS
    rows = [[draw(number) if k in (xi, yi) else draw(other) for k in range(ncols)] for _ in range(draw(st.integers(0, 12)))]
    quoting = draw(st.sampled_from([csv.QUOTE_MINIMAL, csv.QUOTE_ALL]))
    eol = draw(st.sampled_from(["\n", "\r\n"]))
    out = draw(st.sampled_from([",", ";", "\t"]))
    return delimiter, ncols, xi, yi, decimals, header, rows, quoting, eol, out


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(tables())
def test_random_tables_against_the_csv_module(tmp_path, case):
    delimiter, ncols, xi, yi, decimals, header, rows, quoting, eol, out = case
    names = [f"c{k}" for k in range(ncols)]
    text = io.StringIO(newline="")
    writer = csv.writer(text, delimiter=delimiter, quoting=quoting, lineterminator=eol)
    if header:
        writer.writerow(names)
    writer.writerows(rows)
    path = write(tmp_path / "t.csv", text.getvalue())
    if not header and not rows:
        return
    points, table = _table.read_points(path, x=str(xi), y=str(yi), decimals=decimals, delimiter=delimiter)
    expected = [[float(r[xi]), float(r[yi])] for r in rows]
    assert np.array_equal(points, np.array(expected).reshape(-1, 2))
    wants_doubles = any(not _table._INTEGER.fullmatch(r[k]) for r in rows for k in (xi, yi))
    assert points.dtype == (np.float64 if wants_doubles else np.int32)
    labels = np.arange(len(rows), dtype=np.int32) * 7 - 3
    written = io.BytesIO()
    _table.write_labelled(table, labels, written, delimiter=out, label_column="g r")
    back = list(csv.reader(io.StringIO(written.getvalue().decode(), newline=""), delimiter=out))
    want = ([names + ["g r"]] if header else []) + [r + [str(g)] for r, g in zip(rows, labels.tolist())]
    assert back == want
