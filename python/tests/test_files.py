"""read_points and write_groups: the driver's acceptance rules and its output, byte for byte."""
import io
import os
import re
import threading
import subprocess

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import varkel
from reference import CASES, REPO, group_file_reference, read_reference
from varkel import _files

CASE_NAMES = sorted(os.listdir(CASES))
PRESS_ENTER = b"Press Enter key\n"
SETTINGS = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


def case_file(case, name):
    with open(os.path.join(CASES, case, name), "rb") as f:
        return f.read()


def as_platform_text(data):
    return data.replace(b"\n", os.linesep.encode())


def write_file(tmp_path, data, name="idata.txt"):
    path = tmp_path / name
    path.write_bytes(data)
    return path


@pytest.mark.parametrize("case", [c for c in CASE_NAMES if c.startswith("ok_")])
def test_accepted_cases_round_trip_to_the_drivers_output(case, tmp_path):
    idata = os.path.join(CASES, case, "idata.txt")
    points, eps = varkel.read_points(idata)
    kind, want_points, want_eps = read_reference(case_file(case, "idata.txt"))
    assert kind == "ok" and eps == want_eps
    np.testing.assert_array_equal(points, want_points)
    assert points.dtype == np.int32 and points.shape == (want_points.shape[0], 2)
    labels = varkel.group(points, eps).labels
    expected = case_file(case, "odata.txt")
    assert varkel.format_groups(points, labels, "\n") == expected
    out = tmp_path / "odata.txt"
    varkel.write_groups(out, points, labels)
    assert out.read_bytes() == as_platform_text(expected)
    assert os.listdir(tmp_path) == ["odata.txt"]


@pytest.mark.parametrize("case", [c for c in CASE_NAMES if c.startswith("fail_")])
def test_refused_cases_carry_the_drivers_message(case):
    with pytest.raises(varkel.PointFileError) as caught:
        varkel.read_points(os.path.join(CASES, case, "idata.txt"))
    error = caught.value
    assert error.message_bytes + b"\n" + PRESS_ENTER == case_file(case, "stdout")
    assert str(error) == error.message == error.message_bytes.decode("cp932")
    assert isinstance(error, ValueError)


def test_every_case_has_a_test():
    assert all(c.startswith(("ok_", "fail_")) for c in CASE_NAMES)
    assert len(CASE_NAMES) >= 20


# One point line as text, and the point the driver's scan makes of it.
POINT_LINES = [
    (b"3,4", (3, 4)),
    (b"", (0, 0)),
    (b"7", (7, 0)),
    (b"8,1junk", (8, 1)),
    (b" 6 ,9", (6, 0)),
    (b"4, 5", (4, 5)),
    (b"\t+4,\v-5", (4, -5)),
    (b"1,2,3", (1, 2)),
    (b"x,5", (0, 0)),
    (b",5", (0, 0)),
    (b"-,3", (0, 0)),
    (b"--3,3", (0, 0)),
    (b"1,+-2", (1, 0)),
    (b"1 2", (1, 0)),
    (b"0002147483647,-0002147483648", (2147483647, -2147483648)),
    (b"1\x00,2", (1, 0)),
    (b"\x00", (0, 0)),
    (b"1,2\r", (1, 2)),
    (b"\r", (0, 0)),
    (b"\xe8\x87,1", (0, 0)),
    (b"12,34 56", (12, 34)),
]


@pytest.mark.parametrize("line,point", POINT_LINES, ids=[repr(l) for l, _ in POINT_LINES])
def test_point_lines_scan_like_the_driver(line, point, tmp_path):
    points, eps = varkel.read_points(write_file(tmp_path, b"0,0,2\n" + line + b"\n5,5\n"))
    assert eps == 2
    assert points.tolist() == [list(point), [5, 5]]


# A whole file, and what the driver makes of it: points, or the refusal message.
FILES = [
    ("no line end at all", b"0,0,3", [], 3),
    ("last line without end", b"0,0,2\n1,1\n2,2", [[1, 1], [2, 2]], 2),
    ("empty last line", b"0,0,2\n1,1\n\n", [[1, 1], [0, 0]], 2),
    ("254 bytes and a line end: one piece", b"0,0,2\n" + b"1,1" + b" " * 251 + b"\n9,9\n", [[1, 1], [9, 9]], 2),
    ("255 bytes and a line end: two pieces", b"0,0,2\n" + b"1,1" + b" " * 252 + b"\n9,9\n", [[1, 1], [0, 0], [9, 9]], 2),
    ("a piece starts mid-line", b"0,0,2\n" + b" " * 252 + b"12,34\n", [[12, 0], [34, 0]], 2),
    ("long first line feeds a point", b"0,0,2" + b" " * 250 + b"6,7\n", [[6, 7]], 2),
    ("eps 4095 accepted", b"9,9,4095\n", [], 4095),
    ("eps with sign and spaces", b" -1 , 2,+2\n", None, None),
    ("crlf", b"0,0,2\r\n1,1\r\n", [[1, 1]], 2),
]


@pytest.mark.parametrize("data,points,eps", [f[1:] for f in FILES], ids=[f[0] for f in FILES])
def test_files_read_like_the_driver(data, points, eps, tmp_path):
    path = write_file(tmp_path, data)
    want = read_reference(data)
    if points is None:
        # "-1 , 2" stops the scan at the space before the comma: no threshold.
        assert want == ("refused", "閾値 ERROR!(0)")
        with pytest.raises(varkel.PointFileError, match=r"ERROR!\(0\)"):
            varkel.read_points(path)
        return
    got_points, got_eps = varkel.read_points(path)
    assert got_points.tolist() == points and got_eps == eps
    assert want[0] == "ok" and want[1].tolist() == points and want[2] == eps


REFUSED = [
    ("empty", b"", "idata.txt READ ERROR!"),
    ("eps 1", b"0,0,1\n", "閾値 ERROR!(1)"),
    ("eps 4096", b"0,0,4096\n", "閾値 ERROR!(4096)"),
    ("eps negative", b"0,0,-7\n1,1\n", "閾値 ERROR!(-7)"),
    ("eps missing", b"0,0\n", "閾値 ERROR!(0)"),
    ("header out of range", b"0,0,2147483648\n", "idata.txt RANGE ERROR!(1)"),
    ("header range before eps", b"99999999999,0,1\n", "idata.txt RANGE ERROR!(1)"),
    ("eps before a bad point", b"0,0,1\n99999999999,0\n", "閾値 ERROR!(1)"),
    ("point out of range", b"0,0,2\n1,1\n1,-2147483649\n", "idata.txt RANGE ERROR!(3)"),
    ("range after a split line", b"0,0,2\n" + b"1" * 300 + b"\n", "idata.txt RANGE ERROR!(2)"),
    ("line counts pieces", b"0,0,2\n" + b" " * 300 + b"\n5000000000\n", "idata.txt RANGE ERROR!(4)"),
    ("y out of range after junk x", b"0,0,2\n1,9999999999junk\n", "idata.txt RANGE ERROR!(2)"),
]


@pytest.mark.parametrize("data,message", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_refusals_carry_the_drivers_message(data, message, tmp_path):
    assert read_reference(data) == ("refused", message)
    with pytest.raises(varkel.PointFileError) as caught:
        varkel.read_points(write_file(tmp_path, data))
    assert caught.value.message == message
    assert caught.value.message_bytes == message.encode("cp932")


def test_cp932_bytes_of_the_messages(tmp_path):
    with pytest.raises(varkel.PointFileError) as caught:
        varkel.read_points(write_file(tmp_path, b"0,0,1\n"))
    assert caught.value.message_bytes == b"\xe8\x87\x92\x6c ERROR!(1)"


def test_point_limit(tmp_path):
    # 1,000,000 point lines pass, the 1,000,001st is refused even when empty.
    body = b"0,0,2\n" + b"3,4\n" * 1_000_000
    points, eps = varkel.read_points(write_file(tmp_path, body))
    assert points.shape == (1_000_000, 2) and (points == [3, 4]).all()
    for extra in (b"\n", b"1,1\n", b"7"):
        with pytest.raises(varkel.PointFileError) as caught:
            varkel.read_points(write_file(tmp_path, body + extra))
        assert caught.value.message_bytes == b"\x93\x5f\x97\xf1\x82\xaa1000000\x8c\x8f\x82\xf0\x92\xb4\x82\xa6\x82\xbd"
        assert caught.value.message == "点列が1000000件を超えた"


def test_unopenable_file(tmp_path):
    with pytest.raises(varkel.PointFileError, match=r"^idata.txt OPEN ERROR!$") as caught:
        varkel.read_points(tmp_path / "missing.txt")
    assert isinstance(caught.value.__cause__, FileNotFoundError)


def test_a_folder_is_refused_like_the_driver_refuses_it(tmp_path):
    (tmp_path / "idata.txt").mkdir()
    with pytest.raises(varkel.PointFileError, match=r"^idata.txt READ ERROR!$"):
        varkel.read_points(tmp_path / "idata.txt")
    if DRIVER is not None:
        run = subprocess.run([DRIVER], cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True)
        assert run.stdout == b"idata.txt READ ERROR!\n" + PRESS_ENTER


def test_paths_of_every_kind(tmp_path):
    path = write_file(tmp_path, b"0,0,2\n1,1\n")
    for p in (path, str(path), os.fsencode(path)):
        assert varkel.read_points(p)[0].tolist() == [[1, 1]]


file_bytes = st.lists(
    st.one_of(
        st.sampled_from([b"\n", b",", b" ", b"\t", b"\r", b"-", b"+", b"\0", b"x", b"\xe8\x87"]),
        st.integers(-(2**33), 2**33).map(lambda v: str(v).encode()),
        st.integers(0, 300).map(lambda k: b" " * k),
        st.integers(1, 40).map(lambda k: b"7" * k),
    ),
    max_size=60,
).map(b"".join)
headers = st.one_of(st.just(b"0,0,2\n"), st.integers(-5, 5000).map(lambda e: b"1,2,%d\n" % e), st.just(b""))


@SETTINGS
@given(header=headers, body=file_bytes)
def test_generated_files_match_the_reference_reader(header, body, tmp_path_factory):
    data = header + body
    path = write_file(tmp_path_factory.mktemp("gen"), data)
    want = read_reference(data)
    if want[0] == "ok":
        points, eps = varkel.read_points(path)
        np.testing.assert_array_equal(points, want[1])
        assert eps == want[2]
    else:
        with pytest.raises(varkel.PointFileError) as caught:
            varkel.read_points(path)
        assert caught.value.message == want[1]


def find_driver():
    for candidate in (os.environ.get("VARKEL_DRIVER"), os.path.join(REPO, "build", "default", "driver", "varkel")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


DRIVER = find_driver()


@pytest.mark.skipif(DRIVER is None, reason="the driver is not built (cmake --workflow --preset default)")
@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(header=headers, body=file_bytes)
def test_generated_files_against_the_driver_program(header, body, tmp_path_factory):
    work = tmp_path_factory.mktemp("driver")
    data = header + body
    write_file(work, data)
    run = subprocess.run([DRIVER], cwd=work, stdin=subprocess.DEVNULL, capture_output=True)
    try:
        points, eps = varkel.read_points(work / "idata.txt")
    except varkel.PointFileError as error:
        assert run.returncode == 1
        assert run.stdout == error.message_bytes + b"\n" + PRESS_ENTER
        return
    assert run.returncode == 0 and run.stdout == b""
    labels = varkel.group(points, eps).labels
    assert varkel.format_groups(points, labels) == (work / "odata.txt").read_bytes()


@pytest.mark.skipif(DRIVER is None, reason="the driver is not built (cmake --workflow --preset default)")
def test_large_generated_file_against_the_driver_program(tmp_path):
    rng = np.random.default_rng(5)
    pts = rng.integers(-3000, 3000, size=(300_000, 2))
    data = b"0,0,3\n" + "".join(f"{x},{y}\n" for x, y in pts.tolist()).encode()
    write_file(tmp_path, data)
    subprocess.run([DRIVER], cwd=tmp_path, stdin=subprocess.DEVNULL, check=True, capture_output=True)
    points, eps = varkel.read_points(tmp_path / "idata.txt")
    np.testing.assert_array_equal(points, pts)
    varkel.write_groups(tmp_path / "mine.txt", points, varkel.group(points, eps).labels)
    assert (tmp_path / "mine.txt").read_bytes() == (tmp_path / "odata.txt").read_bytes()


@SETTINGS
@given(
    pts=st.lists(st.tuples(st.integers(-(2**31), 2**31 - 1), st.integers(-(2**31), 2**31 - 1)), max_size=50),
    eps=st.integers(2, 4095),
    labels_seed=st.integers(0, 1000),
)
def test_generated_point_files_round_trip(pts, eps, labels_seed, tmp_path_factory):
    work = tmp_path_factory.mktemp("rt")
    text = f"5,6,{eps}\n" + "".join(f"{x},{y}\n" for x, y in pts)
    points, got_eps = varkel.read_points(write_file(work, text.encode()))
    assert got_eps == eps and points.tolist() == [list(p) for p in pts]
    # Any non-negative labels, with gaps, as well as the grouping's own.
    rng = np.random.default_rng(labels_seed)
    for labels in (varkel.group(points, eps).labels, rng.integers(0, 4, size=len(pts))):
        varkel.write_groups(work / "odata.txt", points, labels)
        want = group_file_reference(pts, labels, os.linesep).encode("cp932")
        assert (work / "odata.txt").read_bytes() == want


def test_write_groups_replaces_only_when_complete(tmp_path):
    out = tmp_path / "odata.txt"
    out.write_bytes(b"earlier\n")
    with pytest.raises(ValueError):
        varkel.write_groups(out, [[0, 0], [1, 1]], [-1, 0])
    assert out.read_bytes() == b"earlier\n"
    with pytest.raises(OSError):
        varkel.write_groups(tmp_path / "no such folder" / "odata.txt", [[0, 0]], [0])
    # A folder in the output's place: the rename fails and the run removes its own file.
    (tmp_path / "blocked.txt").mkdir()
    with pytest.raises(OSError):
        varkel.write_groups(tmp_path / "blocked.txt", [[0, 0]], [0])
    assert (tmp_path / "blocked.txt").is_dir()
    varkel.write_groups(out, [[0, 0], [1, 1]], [1, 1])
    assert out.read_bytes() == as_platform_text("グループ数=1\nグループ番号=1,ビット数=2\n2,0,0\n3,1,1\n".encode("cp932"))
    assert sorted(os.listdir(tmp_path)) == ["blocked.txt", "odata.txt"]


@pytest.mark.skipif(not hasattr(os, "symlink") or os.name == "nt", reason="needs symbolic links")
def test_write_groups_follows_no_planted_link(tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.write_bytes(b"not yours\n")
    work = tmp_path / "work"
    work.mkdir()
    for name in ("odata.txt.tmp", "odata.txt.0"):
        os.symlink(elsewhere, work / name)
    varkel.write_groups(work / "odata.txt", [[0, 0], [1, 1]], [1, 1])
    assert elsewhere.read_bytes() == b"not yours\n"
    assert not (work / "odata.txt").is_symlink()
    assert sorted(os.listdir(work)) == ["odata.txt", "odata.txt.0", "odata.txt.tmp"]


def test_concurrent_writers_leave_one_complete_file(tmp_path):
    out = tmp_path / "odata.txt"
    inputs = [(np.arange(2 * k, dtype=np.int32).reshape(-1, 2), np.arange(k) % 3) for k in (3000, 5000, 7000, 9000)]
    wants = {varkel.format_groups(p, lab) for p, lab in inputs}
    errors = []

    def write(points, labels):
        try:
            for _ in range(20):
                varkel.write_groups(out, points, labels)
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=write, args=args) for args in inputs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert os.listdir(tmp_path) == ["odata.txt"]
    assert out.read_bytes() in wants


BAD_LABELS = [
    ([0], ValueError),
    ([0, 0, 0], ValueError),
    ([[0, 0]], ValueError),
    ([0, -1], ValueError),
    ([0.0, 1.0], TypeError),
    ([0, 2**31], OverflowError),
]


@pytest.mark.parametrize("labels,error", BAD_LABELS)
def test_write_groups_checks_labels(labels, error, tmp_path):
    with pytest.raises(error):
        varkel.write_groups(tmp_path / "o.txt", [[0, 0], [1, 1]], labels)
    assert os.listdir(tmp_path) == []


def test_empty_point_list_writes_the_count_line_only(tmp_path):
    points, eps = varkel.read_points(write_file(tmp_path, b"0,0,2\n"))
    assert points.shape == (0, 2)
    varkel.write_groups(tmp_path / "o.txt", points, varkel.group(points, eps).labels)
    assert (tmp_path / "o.txt").read_bytes() == as_platform_text("グループ数=0\n".encode("cp932"))


# (progress argument, is a terminal, file size, first chunk, bar shown)
PROGRESS_CHOICES = [
    (True, False, 10, b"0,0,2\n", True),
    (False, True, 10**9, b"1,1\n" * 1000, False),
    (None, False, 10**9, b"1,1\n" * 1000, False),
    (None, True, 4_000_000, b"1,1\n" * 1000, True),
    (None, True, 3_000_000, b"1,1\n" * 1000, False),
    (None, True, 3_900_000, b"1,1\n" * 1000, True),
    (None, True, 3_700_000, b"1,1\n" * 1000, False),
    (None, True, 100, b"1,1\n" * 25, False),
]


@pytest.mark.parametrize("progress,tty,size,chunk,shown", PROGRESS_CHOICES)
def test_progress_only_on_terminals_for_large_files(progress, tty, size, chunk, shown, monkeypatch):
    class Stream(io.StringIO):
        def isatty(self):
            return tty

    monkeypatch.setattr(_files.sys, "stderr", Stream())
    assert _files._want_progress(progress, size, chunk) is shown


def test_progress_bar_draws_and_ends_its_line():
    # Outside the command line the bar stays on the terminal: ended with a line end, not wiped.
    stream = io.StringIO()
    progress = _files.Progress(True, stream)
    bar = progress.bar("reading idata.txt", 2_000_000)
    bar.last = 0
    bar.update(1_000_000)
    bar.close()
    progress.end()
    text = stream.getvalue()
    assert text.startswith("\rreading idata.txt [") and " 50% " in text
    assert re.search(r"100% \d+ s\x1b\[K\n\Z", text)
    # A read that stops early, unclosed, ends the bar where it stopped.
    stream = io.StringIO()
    progress = _files.Progress(True, stream)
    bar = progress.bar("reading idata.txt", 2_000_000)
    bar.last = 0
    bar.update(500_000)
    progress.end()
    assert re.search(r" 25% [^\r]*\n\Z", stream.getvalue())


def test_reading_with_a_forced_bar_gives_the_same_points(tmp_path, capsys):
    data = b"0,0,2\n" + b"1,2\n" * 1_500_000
    with pytest.raises(varkel.PointFileError):
        varkel.read_points(write_file(tmp_path, data), progress=True)
    assert "reading idata.txt" in capsys.readouterr().err
    points, _ = varkel.read_points(write_file(tmp_path, data[: 6 + 4 * 1000]), progress=True)
    assert points.shape == (1000, 2)


def test_expected_files_decode_as_cp932():
    # The expected group files are CP932: a sanity check of the fixtures the suites compare with.
    text = case_file("ok_sample13", "odata.txt").decode("cp932")
    assert text.startswith("グループ数=3\nグループ番号=0,ビット数=5\n")


@pytest.mark.parametrize(
    "labels",
    [[2**31 - 1, 0, 2**31 - 1, 5, 0], [7, 7, 7, 7, 7], [0, 0, 0, 0, 0], [4, 3, 2, 1, 0], [3000, 1, 3000, 2, 1]],
    ids=["huge labels", "one label with gaps before", "all lone", "descending", "labels above 2n + 1024"],
)
def test_any_non_negative_labels_write_like_the_driver(labels):
    # Labels far above the point count take the comparison-sort path.
    pts = [[1, -1], [2, -2], [3, -3], [2147483647, -2147483648], [0, 0]]
    assert varkel.format_groups(pts, labels, "\n") == group_file_reference(pts, np.array(labels)).encode("cp932")
    assert varkel.format_groups(pts, labels, "\r\n") == group_file_reference(pts, np.array(labels), "\r\n").encode("cp932")
