"""The command line: each input format with good and bad lines, outputs, the driver's point file
as the driver reads it, progress only on terminals, and the installed varkel-group from a fresh shell."""
import os
import pty
import shutil
import subprocess
import sys
import threading

import numpy as np
import pytest

import varkel
from varkel import _cli, _table
from reference import CASES, REPO

EXAMPLE = os.path.join(REPO, "examples", "idata.txt")
POINTS = np.array([[0, 3], [2, 3], [3, 1], [9, 9], [-5, 7], [-4, 8]], dtype=np.int32)


def run_cli(*args, cwd=None, env=None):
    return subprocess.run(
        [sys.executable, "-m", "varkel", *map(str, args)], capture_output=True, text=True, cwd=cwd, env=env, timeout=300
    )


def main(capsys, *args):
    """The command line in this process: (exit code, stdout, stderr)."""
    code = _cli.main([str(a) for a in args])
    out, err = capsys.readouterr()
    return code, out, err


def labels_written(capsys, path, *args, eps=3):
    out = path.parent / (path.name + ".labels.npy")
    code, _, err = main(capsys, path, "--eps", eps, "--output", out, *args)
    assert code == 0, err
    return np.load(out)


def write(path, text, encoding="utf-8"):
    path.write_bytes(text.encode(encoding) if isinstance(text, str) else text)
    return path


def as_lines(points, sep=",", fmt="{x}{sep}{y}"):
    return "".join(fmt.format(x=x, y=y, sep=sep) + "\n" for x, y in points.tolist())


# Each input format yields the same points: the labels equal varkel.group's on POINTS.
FORMATS = {
    "csv with header": ("p.csv", "x,y\n" + as_lines(POINTS), ()),
    "csv without header": ("p.csv", as_lines(POINTS), ()),
    "byte-order mark": ("p.csv", "\ufeffx,y\n" + as_lines(POINTS), ()),
    "crlf and blank lines": ("p.csv", "x,y\r\n\r\n" + as_lines(POINTS).replace("\n", "\r\n\r\n"), ()),
    "spaces around numbers": ("p.csv", "x,y\n" + as_lines(POINTS, fmt=" {x} {sep} +{y} "), ()),
    "columns swapped": ("p.csv", "y,x\n" + as_lines(POINTS[:, ::-1]), ()),
    "quoted fields": ("p.csv", '"x","y"\n' + as_lines(POINTS, fmt='"{x}"{sep}"{y}"'), ()),
    "tsv": ("p.tsv", "x\ty\n" + as_lines(POINTS, "\t"), ()),
    "tsv without suffix": ("p.dat", "x\ty\n" + as_lines(POINTS, "\t"), ()),
    "csv without suffix": ("points", "x,y\n" + as_lines(POINTS), ()),
    "named columns": ("p.csv", "id,lon,name,lat\n" + as_lines(POINTS, fmt="7,{x},a b,{y}"), ("--x", "lon", "--y", "lat")),
    "numbered columns": ("p.csv", as_lines(POINTS, fmt="{y},1,{x}"), ("--x", "2", "--y", "0")),
    "x and y among others": ("p.csv", "name,y,x\n" + as_lines(POINTS, fmt="p,{y},{x}"), ()),
}


@pytest.mark.parametrize("case", FORMATS)
def test_text_formats_give_the_points(case, tmp_path, capsys):
    name, text, extra = FORMATS[case]
    path = write(tmp_path / name, text)
    got = labels_written(capsys, path, *extra)
    np.testing.assert_array_equal(got, varkel.group(POINTS, 3).labels)


def test_npy_arrays_and_records(tmp_path, capsys):
    expected = varkel.group(POINTS, 3).labels
    for array in (POINTS, POINTS.astype(np.int64), POINTS.astype(np.uint16) if False else POINTS.astype(np.int16)):
        np.save(tmp_path / "p.npy", array)
        np.testing.assert_array_equal(labels_written(capsys, tmp_path / "p.npy"), expected)
    records = np.zeros(len(POINTS), dtype=[("t", "f8"), ("x", "i4"), ("y", "i8")])
    records["x"], records["y"] = POINTS[:, 0], POINTS[:, 1]
    np.save(tmp_path / "r.npy", records)
    np.testing.assert_array_equal(labels_written(capsys, tmp_path / "r.npy"), expected)
    # Found by its content too.
    shutil.copy(tmp_path / "p.npy", tmp_path / "p.bin")
    np.testing.assert_array_equal(labels_written(capsys, tmp_path / "p.bin"), expected)


def test_random_csv_files_read_back_exactly(tmp_path, capsys):
    seed = np.random.SeedSequence().entropy % 2**32
    print("seed", seed)
    rng = np.random.default_rng(seed)
    for k in range(20):
        pts = rng.integers(-(2**31), 2**31, size=(int(rng.integers(0, 300)), 2), dtype=np.int64).astype(np.int32)
        sep = "," if rng.random() < 0.5 else "\t"
        head = "x" + sep + "y\n" if rng.random() < 0.5 else ""
        text = head + as_lines(pts, sep)
        if rng.random() < 0.5:
            text = text.replace("\n", "\r\n")
        if rng.random() < 0.3:
            text = text.replace("\n", "\n  \n", 3)  # lines of blanks only are skipped
        path = write(tmp_path / f"r{k}.{'csv' if sep == ',' else 'tsv'}", text)
        points, _ = _table.read_points(str(path))
        np.testing.assert_array_equal(points, pts, err_msg=f"seed {seed} file {k}")
        assert points.dtype == np.int32


# Bad input: exit 2, the file and line named, nothing written.
BAD = {
    "decimal": ("x,y\n1,2\n1.5,2.5\n", ":3: x is '1.5', not an integer"),
    "word": ("x,y\n1,2\n3,4\nabc,1\n", ":4: x is 'abc', not an integer"),
    "missing y": ("x,y\n1,2\n2,\n", ":3: y is '', not an integer"),
    "too few fields": ("x,y\n1,2\nabc\n", ":3: expected 2 fields, found 1: 'abc'"),
    "too many fields": ("x,y\n1,2\n1,2,3\n", ":3: expected 2 fields, found 3: '1,2,3'"),
    "beyond int32": ("1,2\n2147483648,0\n", ":2: column 0 is 2147483648, outside the signed 32-bit range"),
    "below int32": ("1,2\n0,-2147483649\n", ":2: column 1 is -2147483649, outside the signed 32-bit range"),
    "beyond int64": ("x,y\n99999999999999999999,0\n", ":2: x is 99999999999999999999, outside"),
    "not utf-8": (b"x,y\n1,2\n\xff\xfe,3\n", ":3: not UTF-8 text"),
    "full-width digit": ("x,y\n\uff11,2\n", ":2: x is '\uff11', not an integer"),
    "hex": ("x,y\n0x10,2\n", ":2: x is '0x10', not an integer"),
    "exponent": ("x,y\n1e3,2\n", ":2: x is '1e3', not an integer"),
    "bad in a named column": ("a,x,y\nq,1,2\nq,1,\n", ":3: y is '', not an integer"),
    "no such column": ("a,b,c\n1,2,3\n", ": name the x column with --x (the header has a, b, c)"),
    "utf-16": ("x,y\n1,2\n".encode("utf-16"), ": UTF-16 text is not read"),
}


@pytest.mark.parametrize("case", BAD)
def test_bad_lines_are_errors_naming_file_and_line(case, tmp_path, capsys):
    text, message = BAD[case]
    path = write(tmp_path / "p.csv", text)
    out = tmp_path / "out.csv"
    code, stdout, stderr = main(capsys, path, "--output", out, "--plot", tmp_path / "g.png")
    assert code == 2 and stdout == ""
    assert stderr.startswith(f"varkel: {path}{message}") and stderr.count("\n") == 1
    assert not out.exists() and not (tmp_path / "g.png").exists()
    assert os.listdir(tmp_path) == ["p.csv"]


@pytest.mark.parametrize(
    "array,message",
    [
        (np.zeros((3, 2), np.float64), "holds float64 values; points must be integers"),
        (np.zeros((3, 3), np.int32), "must hold an array of shape (n, 2), got (3, 3)"),
        (np.array([[0, 0], [2**31, 0]], np.int64), "row 1 holds [2147483648, 0], outside the signed 32-bit range"),
        (np.array([[1, 2]], dtype=object), "not a .npy array of numbers"),
    ],
)
def test_bad_npy_files(array, message, tmp_path, capsys):
    np.save(tmp_path / "p.npy", array, allow_pickle=True)
    code, stdout, stderr = main(capsys, tmp_path / "p.npy")
    assert code == 2 and stdout == "" and message in stderr and str(tmp_path / "p.npy") in stderr


@pytest.mark.parametrize(
    "args,message",
    [
        (["--eps", "0"], "--eps must be at least 1, got 0"),
        (["--eps", str(2**31)], "--eps must fit a signed 32-bit integer"),
        (["--threads", "-1"], "--threads must be at least 0, got -1"),
        (["--output", "/nonexistent/folder/o.csv"], "the folder /nonexistent/folder does not exist"),
        (["--x", "x"], "--x and --y name columns of CSV, TSV or .npy input"),
    ],
)
def test_bad_arguments_exit_2_before_reading(args, message, capsys):
    code, stdout, stderr = main(capsys, EXAMPLE, *args)
    assert code == 2 and stdout == "" and message in stderr


def test_missing_file_is_named_in_english(tmp_path, capsys):
    code, _, stderr = main(capsys, tmp_path / "points.csv")
    assert code == 2 and stderr == f"varkel: cannot open {tmp_path / 'points.csv'}: No such file or directory\n"
    assert run_cli().returncode == 2


def test_any_eps_the_library_takes(tmp_path, capsys):
    path = write(tmp_path / "p.csv", "x,y\n" + as_lines(POINTS))
    for eps in (1, 2, 4095, 4096, 2**31 - 1):
        np.testing.assert_array_equal(labels_written(capsys, path, eps=eps), varkel.group(POINTS, eps).labels)


def test_outputs(tmp_path, capsys):
    path = write(tmp_path / "p.csv", "x,y\n" + as_lines(POINTS))
    labels = varkel.group(POINTS, 3).labels
    assert main(capsys, path, "--eps", 3, "--output", tmp_path / "o.csv")[0] == 0
    assert (tmp_path / "o.csv").read_text() == "x,y,label\n" + "".join(f"{x},{y},{g}\n" for (x, y), g in zip(POINTS.tolist(), labels))
    assert main(capsys, path, "--eps", 3, "--output", tmp_path / "o.tsv")[0] == 0
    assert (tmp_path / "o.tsv").read_text().splitlines()[1] == f"0\t3\t{labels[0]}"
    assert main(capsys, path, "--eps", 3, "--output", tmp_path / "odata.txt")[0] == 0
    assert (tmp_path / "odata.txt").read_bytes() == varkel.format_groups(POINTS, labels)
    # A second run replaces the file whole; no temporary is left beside it.
    assert main(capsys, path, "--eps", 1, "--output", tmp_path / "o.csv")[0] == 0
    assert (tmp_path / "o.csv").read_text().count(",0\n") == len(POINTS)
    assert sorted(os.listdir(tmp_path)) == ["o.csv", "o.tsv", "odata.txt", "p.csv"]


def test_summary_of_the_bundled_example():
    run = run_cli(EXAMPLE)
    assert run.returncode == 0 and run.stderr == ""
    points, eps = varkel.read_points(EXAMPLE)
    res = varkel.group(points, eps)
    sizes = np.bincount(res.labels)
    lines = run.stdout.splitlines()
    assert lines[:4] == [
        f"points: {points.shape[0]}",
        f"eps: {eps}",
        f"groups: {res.n_groups}",
        f"lone points: {sizes[0]}",
    ]
    assert lines[4] == "largest groups:"
    shown = [int(line.split()[1].rstrip(":")) for line in lines[5:]]
    # The five largest, largest first, ties by group number.
    assert shown == sorted(range(1, res.n_groups + 1), key=lambda k: (-sizes[k], k))[:5]
    assert lines[5] == f"  group {shown[0]}: {sizes[shown[0]]} points, x 1..3, y 1..3"


def test_stats_table_matches_the_statistics(capsys):
    code, stdout, _ = main(capsys, EXAMPLE, "--stats")
    assert code == 0
    lines = stdout.splitlines()
    head = lines.index("group\tcount\tfirst\tx_min\ty_min\tx_max\ty_max\tcentroid_x\tcentroid_y")
    rows = [line.split("\t") for line in lines[head + 1 :]]
    points, eps = varkel.read_points(EXAMPLE)
    res = varkel.group(points, eps, stats=True)
    assert len(rows) == res.n_groups
    for k, (row, s, c) in enumerate(zip(rows, res.stats, res.centroids)):
        assert [int(v) for v in row[:7]] == [k + 1, *(int(s[f]) for f in ("count", "first", "x_min", "y_min", "x_max", "y_max"))]
        np.testing.assert_allclose([float(row[7]), float(row[8])], c, rtol=1e-5)


# The driver's point file: read by the driver's rules, as before.


def test_point_file_plot_and_group_file(tmp_path, capsys):
    case = os.path.join(CASES, "ok_sample13", "idata.txt")
    code, _, err = main(capsys, case, "--plot", tmp_path / "g.png", "--y-down", "--output", tmp_path / "o.txt")
    assert code == 0, err
    assert (tmp_path / "g.png").read_bytes()[:4] == b"\x89PNG"
    with open(os.path.join(CASES, "ok_sample13", "odata.txt"), "rb") as f:
        assert (tmp_path / "o.txt").read_bytes() == f.read().replace(b"\n", os.linesep.encode())


@pytest.mark.parametrize(
    "case,message",
    [("fail_eps_1", "閾値 ERROR!(1)"), ("fail_range_point", "idata.txt RANGE ERROR!(3)"), ("fail_empty_file", "idata.txt READ ERROR!")],
)
def test_refused_point_files_exit_1_with_the_drivers_message(case, message):
    path = os.path.join(CASES, case, "idata.txt")
    run = run_cli(path, "--format", "point-file")
    assert run.returncode == 1 and run.stdout == ""
    assert run.stderr == f"{path}: {message}\n"


def test_point_file_detected_and_its_lines_read_as_the_driver_reads_them(tmp_path, capsys):
    path = write(tmp_path / "idata.txt", "0,0,3\n2 ,2\n1.5,2.5\nabc\n")
    code, stdout, _ = main(capsys, path, "--output", tmp_path / "o.npy")
    assert code == 0 and "eps: 3" in stdout
    assert varkel.read_points(path)[0].tolist() == [[2, 0], [1, 0], [0, 0]]
    assert np.load(tmp_path / "o.npy").tolist() == [1, 1, 1]
    # --eps replaces the file's threshold; the missing file keeps the driver's message when forced.
    code, stdout, _ = main(capsys, path, "--eps", 1)
    assert code == 0 and "eps: 1" in stdout
    run = run_cli(tmp_path / "none.txt", "--format", "point-file")
    assert run.returncode == 1 and "idata.txt OPEN ERROR!" in run.stderr and "No such file" in run.stderr


@pytest.fixture(scope="module")
def large_csv(tmp_path_factory):
    """10^6 + 1 points: beyond the driver's limit."""
    path = tmp_path_factory.mktemp("large") / "points.csv"
    rng = np.random.default_rng(2)
    pts = rng.integers(0, 20_000, size=(1_000_001, 2))
    with open(path, "wb") as f:
        f.write(b"x,y\n")
        np.savetxt(f, pts, fmt="%d", delimiter=",")
    return path, pts


def test_more_than_a_million_points_and_no_bar_off_a_terminal(large_csv, tmp_path):
    path, pts = large_csv
    run = run_cli(path, "--output", tmp_path / "o.npy")
    assert run.returncode == 0 and run.stderr == ""
    assert run.stdout.startswith("points: 1000001\n")
    np.testing.assert_array_equal(np.load(tmp_path / "o.npy"), varkel.group(pts, 2).labels)


def run_on_terminal(*args):
    """Runs the command line with stderr on a pseudo-terminal, stdout a pipe. @return (result, terminal bytes)."""
    leader, follower = pty.openpty()
    seen = []

    def drain():
        # Read while the child writes, so a full terminal buffer never blocks it.
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # EIO once the child's side is closed
                return
            if not chunk:
                return
            seen.append(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    try:
        run = subprocess.run([sys.executable, "-m", "varkel", *map(str, args)], stdout=subprocess.PIPE, stderr=follower, timeout=300)
    finally:
        os.close(follower)
        reader.join()
        os.close(leader)
    return run, b"".join(seen)


def test_progress_over_reading_grouping_and_writing_on_a_terminal(large_csv, tmp_path):
    path, _ = large_csv
    run, seen = run_on_terminal(path, "--output", tmp_path / "o.csv")
    assert run.returncode == 0
    for stage in (b"reading points.csv", b"grouping 1000001 points", b"writing " + str(tmp_path / "o.csv").encode()):
        assert stage in seen, seen[-400:]
    assert b"100%" in seen
    assert b"reading" not in run.stdout


def test_small_file_on_a_terminal_shows_its_stages_briefly():
    run, seen = run_on_terminal(EXAMPLE)
    assert run.returncode == 0 and b"grouping" in seen


def test_installed_entry_point_from_a_fresh_shell(tmp_path):
    script = os.path.join(os.path.dirname(sys.executable), "varkel-group")
    if not os.path.exists(script):
        pytest.skip("varkel-group is not installed beside this interpreter")
    write(tmp_path / "points.csv", "x,y\n" + as_lines(POINTS))
    run = subprocess.run(
        ["/usr/bin/env", "-i", "PATH=/usr/bin:/bin", script, "points.csv", "--eps", "3", "--output", "labels.npy"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=120,
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("points: 6\neps: 3\ngroups: 2\n")
    np.testing.assert_array_equal(np.load(tmp_path / "labels.npy"), varkel.group(POINTS, 3).labels)


# Density grouping: --min-samples or --metric.

DENSE = np.array([[0, 0], [0, 1], [1, 0], [5, 5], [5, 6], [9, 0], [6, 6], [40, 40]], dtype=np.int32)


@pytest.mark.parametrize(
    "args,kwargs",
    [
        (["--eps", "1.5", "--min-samples", "2"], {"eps": 1.5, "min_samples": 2}),
        (["--eps", "1", "--min-samples", "3", "--metric", "manhattan"], {"eps": 1, "min_samples": 3, "metric": "manhattan"}),
        (["--eps", "1", "--metric", "chebyshev"], {"eps": 1, "min_samples": 5, "metric": "chebyshev"}),
        (["--min-samples", "1"], {"eps": 2, "min_samples": 1}),
    ],
)
def test_density_grouping_labels(args, kwargs, tmp_path, capsys):
    path = write(tmp_path / "p.csv", "x,y\n" + as_lines(DENSE))
    code, stdout, err = main(capsys, path, *args, "--output", tmp_path / "o.npy", "--plot", tmp_path / "g.png")
    assert code == 0, err
    core, labels = varkel.dbscan(DENSE, **kwargs)
    np.testing.assert_array_equal(np.load(tmp_path / "o.npy"), labels)
    assert f"clusters: {labels.max() + 1}\n" in stdout and f"core points: {core.size}\n" in stdout
    assert f"noise points: {np.count_nonzero(labels < 0)}\n" in stdout
    assert (tmp_path / "g.png").read_bytes()[:4] == b"\x89PNG"


def test_density_labels_in_the_drivers_group_file_and_stats(tmp_path, capsys):
    path = write(tmp_path / "p.csv", "x,y\n" + as_lines(DENSE))
    code, stdout, _ = main(capsys, path, "--eps", "1.5", "--min-samples", "2", "--stats", "--output", tmp_path / "odata.txt")
    assert code == 0
    labels = varkel.dbscan(DENSE, 1.5, min_samples=2)[1]
    # Noise is the driver's group 0, cluster k its group k + 1.
    assert (tmp_path / "odata.txt").read_bytes() == varkel.format_groups(DENSE, labels + 1)
    table = stdout[stdout.index("cluster\tcount") :].splitlines()
    assert table[1] == "0\t3\t0\t0\t1\t1\t0.333333\t0.333333"


@pytest.mark.parametrize(
    "args,message",
    [
        (["--eps", "0.5"], "--eps must be an integer for grouping, got 0.5"),
        (["--eps", "0", "--min-samples", "2"], "--eps must be a finite number above 0"),
        (["--eps", "nan", "--min-samples", "2"], "--eps must be a finite number above 0"),
        (["--min-samples", "0"], "--min-samples must be at least 1, got 0"),
    ],
)
def test_density_arguments_checked_first(args, message, tmp_path, capsys):
    path = write(tmp_path / "p.csv", "x,y\n" + as_lines(DENSE))
    code, stdout, stderr = main(capsys, path, *args)
    assert code == 2 and stdout == "" and message in stderr
