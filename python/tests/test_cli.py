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
from reference import CASES, REPO, _components, number_like_varkel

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
        (np.zeros((3, 4), np.int32), "must hold an array of shape (n, 2) or (n, 3), got (3, 4)"),
        (np.zeros((3, 3), np.float64), "holds float64 values; points must be integers"),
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


# Points in three dimensions: a z column, (n, 3) arrays, and --box for periodic boxes.

POINTS3 = np.array([[0, 3, 0], [2, 3, 1], [3, 1, 2], [3, 1, 9], [9, 9, 9], [-5, 7, 0], [-4, 8, -2]], dtype=np.int32)


def as_lines3(points, fmt="{x},{y},{z}"):
    return "".join(fmt.format(x=x, y=y, z=z) + "\n" for x, y, z in points.tolist())


def save_npy(path, array):
    np.save(path, array)
    return path


def records3(names, dtypes=("i4", "i8", "i2")):
    r = np.zeros(len(POINTS3), dtype=[("t", "f8"), *zip(names, dtypes)])
    for name, column in zip(names, POINTS3.T):
        r[name] = column
    return r


# Each input gives POINTS3: (file name, its content, arguments).
FORMATS3 = {
    "csv x,y,z": ("p.csv", "x,y,z\n" + as_lines3(POINTS3), ()),
    "tsv, z first": ("p.tsv", "z\ty\tx\n" + as_lines3(POINTS3, "{z}\t{y}\t{x}"), ()),
    "z among others, any case": ("p.csv", "name;Z;lat;lon\n" + as_lines3(POINTS3, "a;{z};{y};{x}"), ()),
    "named with --x --y --z": ("p.csv", "a,b,c,d\n" + as_lines3(POINTS3, "{y},7,{z},{x}"), ("--x", "d", "--y", "a", "--z", "c")),
    "three unnamed columns, --z 2": ("p.csv", as_lines3(POINTS3), ("--z", "2")),
    "three unnamed columns, --z 0": ("p.csv", as_lines3(POINTS3, "{z},{x},{y}"), ("--z", "0")),
    "quoted, crlf, blank lines": ("p.csv", '"x","y","z"\r\n\r\n' + as_lines3(POINTS3, '"{x}", {y} , {z} ').replace("\n", "\r\n"), ()),
    "npy (n, 3)": ("p.npy", POINTS3.astype(np.int64), ()),
    "npy records with z": ("r.npy", records3(("x", "y", "z")), ()),
    "npy records with --z": ("r.npy", records3(("y", "x", "h")), ("--z", "h")),
}


@pytest.mark.parametrize("case", FORMATS3)
def test_three_dimensional_inputs_give_the_points(case, tmp_path, capsys):
    name, content, extra = FORMATS3[case]
    path = save_npy(tmp_path / name, content) if name.endswith(".npy") else write(tmp_path / name, content)
    expected = varkel.group(POINTS3, 3).labels
    assert varkel.group(POINTS3[:, :2], 3).labels.tolist() != expected.tolist()  # z matters here
    np.testing.assert_array_equal(labels_written(capsys, path, *extra), expected)
    core, labels = varkel.dbscan(POINTS3, 2.5, min_samples=2)
    np.testing.assert_array_equal(labels_written(capsys, path, "--min-samples", 2, *extra, eps=2.5), labels)


@pytest.mark.parametrize(
    "text,args",
    [
        ("x,y,alt\n" + as_lines3(POINTS3), ()),
        ("x,y,elevation\n" + as_lines3(POINTS3), ()),
        (as_lines3(POINTS3), ("--x", "0", "--y", "1")),
    ],
    ids=["alt", "elevation", "three unnamed columns"],
)
def test_only_a_z_column_or_z_makes_points_three_dimensional(text, args, tmp_path, capsys):
    path = write(tmp_path / "p.csv", text)
    np.testing.assert_array_equal(labels_written(capsys, path, *args), varkel.group(POINTS3[:, :2], 3).labels)
    if not args:
        return
    # Three unnamed columns without --x, --y or --z stay an error, as before.
    code, _, stderr = main(capsys, path)
    assert code == 2 and stderr == f"varkel: {path}: name the x column with --x (there are 3 columns)\n"


def brute_labels3(points, eps, box=None):
    """All pairs in int64, nearest images on the periodic axes: labels numbered as varkel numbers them."""
    pts = np.asarray(points, dtype=np.int64)
    if len(pts) == 0:
        return np.zeros(0, dtype=np.int32)
    near = np.ones((len(pts), len(pts)), dtype=bool)
    for k in range(pts.shape[1]):
        d = np.abs(pts[:, None, k] - pts[None, :, k])
        if box is not None and box[k] is not None:
            d = np.minimum(d, box[k] - d)
        near &= d < eps
    i, j = np.nonzero(near)
    return number_like_varkel(_components(len(pts), i, j))[0]


def density_reference(points, eps, min_samples, box=None, metric="euclidean"):
    """scikit-learn's labels from a matrix of nearest-image distances."""
    from sklearn.cluster import DBSCAN

    pts = np.asarray(points, dtype=np.float64)
    deltas = np.abs(pts[:, None, :] - pts[None, :, :])
    for k, L in enumerate(box or ()):
        if L is not None:
            deltas[:, :, k] = np.minimum(deltas[:, :, k], L - deltas[:, :, k])
    distance = {"euclidean": lambda d: np.sqrt((d * d).sum(axis=2)), "chebyshev": lambda d: d.max(axis=2), "manhattan": lambda d: d.sum(axis=2)}
    return DBSCAN(eps=eps, min_samples=min_samples, metric="precomputed").fit(distance[metric](deltas)).labels_


def random_points3(rng, n, box=None):
    """Clustered, duplicated, tied at eps, or spread to the int32 extremes."""
    style = rng.integers(0, 4)
    if box is not None:
        pts = np.stack([rng.integers(0, L if L is not None else 30, n) for L in box], axis=1)
    elif style == 0:
        pts = rng.integers(-(2**31), 2**31, size=(n, 3))
    elif style == 1:
        pts = rng.choice(np.array([-(2**31), -(2**31) + 1, -1, 0, 1, 2**31 - 2, 2**31 - 1]), size=(n, 3))
    else:
        pts = rng.integers(-8, 8, size=(n, 3)) * int(rng.integers(1, 4))
    if n and rng.random() < 0.5:
        pts[: n // 3] = pts[rng.integers(0, n, n // 3)]  # duplicates
    return pts.astype(np.int32)


def test_random_three_dimensional_files_against_all_pairs(tmp_path, capsys):
    seed = np.random.SeedSequence().entropy % 2**32
    print("seed", seed)
    rng = np.random.default_rng(seed)
    for k in range(40):
        n = int(rng.integers(0, 60))
        eps = int(rng.choice([1, 2, 3, 5, 2**31 - 1]))
        pts = random_points3(rng, n)
        sep = str(rng.choice([",", "\t", ";"]))
        path = write(tmp_path / f"r{k}.csv", f"x{sep}y{sep}z\n" + as_lines3(pts, sep.join(("{x}", "{y}", "{z}"))))
        got = labels_written(capsys, path, eps=eps)
        np.testing.assert_array_equal(got, brute_labels3(pts, eps), err_msg=f"seed {seed} file {k}")
        if n and style_small(pts):
            d_eps = float(rng.choice([1.0, 2.0, 2.5, 3.0]))
            ms = int(rng.integers(1, 5))
            got = labels_written(capsys, path, "--min-samples", ms, eps=d_eps)
            np.testing.assert_array_equal(got, density_reference(pts, d_eps, ms), err_msg=f"seed {seed} file {k}")
            np.testing.assert_array_equal(got, varkel.dbscan(pts, d_eps, min_samples=ms)[1])


def style_small(pts):
    """Density grouping's oracle squares the coordinates: only for the small ones."""
    return np.abs(pts.astype(np.int64)).max() < 2**20


def test_three_dimensional_stats_and_summary(tmp_path, capsys):
    path = write(tmp_path / "p.csv", "x,y,z\n" + as_lines3(POINTS3))
    code, stdout, _ = main(capsys, path, "--eps", 3, "--stats")
    assert code == 0
    res = varkel.group(POINTS3, 3, stats=True)
    lines = stdout.splitlines()
    s = res.stats[0]
    assert lines[5] == f"  group 1: {s['count']} points, x {s['x_min']}..{s['x_max']}, y {s['y_min']}..{s['y_max']}, z {s['z_min']}..{s['z_max']}"
    fields = ["count", "first", "x_min", "y_min", "z_min", "x_max", "y_max", "z_max"]
    head = lines.index("\t".join(["group", *fields, "centroid_x", "centroid_y", "centroid_z"]))
    rows = [line.split("\t") for line in lines[head + 1 :]]
    assert len(rows) == res.n_groups > 0
    for k, (row, s, c) in enumerate(zip(rows, res.stats, res.centroids)):
        assert [int(v) for v in row[:9]] == [k + 1, *(int(s[f]) for f in fields)]
        np.testing.assert_allclose([float(v) for v in row[9:]], c, rtol=1e-5)
    # Density grouping: each cluster's size, box and centroid from the labels.
    code, stdout, _ = main(capsys, path, "--eps", 2.5, "--min-samples", 2, "--stats", "-")
    assert code == 0
    labels = varkel.dbscan(POINTS3, 2.5, min_samples=2)[1]
    lines = stdout.splitlines()
    assert lines[0] == "cluster\tcount\tx_min\ty_min\tz_min\tx_max\ty_max\tz_max\tcentroid_x\tcentroid_y\tcentroid_z"
    assert len(lines) - 1 == labels.max() + 1 > 0
    for c, line in enumerate(lines[1:]):
        member = POINTS3[labels == c]
        expected = [c, len(member), *member.min(axis=0), *member.max(axis=0)]
        assert [int(v) for v in line.split("\t")[:8]] == expected
        np.testing.assert_allclose([float(v) for v in line.split("\t")[8:]], member.mean(axis=0), rtol=1e-5)


BOXED = np.array([[0, 5, 0], [99, 5, 49], [50, 50, 25], [51, 99, 25], [50, 0, 26], [10, 10, 10]], dtype=np.int32)


@pytest.mark.parametrize("text,box", [("100", 100), ("100,,50", (100, None, 50)), (",100,", (None, 100, None)), ("100,100,50", (100, 100, 50))])
def test_box_against_the_library(text, box, tmp_path, capsys):
    path = write(tmp_path / "p.csv", "x,y,z\n" + as_lines3(BOXED))
    lengths = [box] * 3 if isinstance(box, int) else list(box)
    got = labels_written(capsys, path, "--box", text, eps=2)
    np.testing.assert_array_equal(got, varkel.group(BOXED, 2, box=box).labels)
    np.testing.assert_array_equal(got, brute_labels3(BOXED, 2, lengths))
    code, stdout, _ = main(capsys, path, "--box", text, "--eps", 2)
    shown = ", ".join(f"{a} {L}" for a, L in zip("xyz", lengths) if L is not None)
    assert code == 0 and stdout.splitlines()[2] == f"box: {shown}"
    got = labels_written(capsys, path, "--box", text, "--min-samples", 2, eps=1.5)
    np.testing.assert_array_equal(got, varkel.dbscan(BOXED, 1.5, min_samples=2, box=box)[1])
    np.testing.assert_array_equal(got, density_reference(BOXED, 1.5, 2, lengths))


def test_random_boxes_against_all_pairs(tmp_path, capsys):
    seed = np.random.SeedSequence().entropy % 2**32
    print("seed", seed)
    rng = np.random.default_rng(seed)
    for k in range(30):
        dims = int(rng.integers(2, 4))
        eps = int(rng.integers(1, 4))
        box = [None if rng.random() < 0.3 else int(rng.integers(2 * eps, 12)) for _ in range(dims)]
        if all(L is None for L in box):
            box[0] = 2 * eps
        pts = random_points3(rng, int(rng.integers(1, 50)), box)
        names = "xyz"[:dims]
        rows = "".join(",".join(map(str, p)) + "\n" for p in pts.tolist())
        path = write(tmp_path / f"b{k}.csv", ",".join(names) + "\n" + rows)
        text = ",".join("" if L is None else str(L) for L in box)
        got = labels_written(capsys, path, "--box", text, eps=eps)
        np.testing.assert_array_equal(got, brute_labels3(pts, eps, box), err_msg=f"seed {seed} file {k} box {text}")
        d_eps = float(rng.choice([1.0, 1.5, 1.9])) * min(L for L in box if L is not None) / 4
        ms = int(rng.integers(1, 5))
        metric = str(rng.choice(["euclidean", "chebyshev", "manhattan"]))
        got = labels_written(capsys, path, "--box", text, "--min-samples", ms, "--metric", metric, eps=d_eps)
        expected = density_reference(pts, d_eps, ms, box, metric)
        np.testing.assert_array_equal(got, expected, err_msg=f"seed {seed} file {k} box {text} eps {d_eps} {metric}")


def test_three_dimensional_outputs_and_picture(tmp_path, capsys, monkeypatch):
    from varkel import _plot

    drawn = []
    real = _plot.plot
    monkeypatch.setattr(_plot, "plot", lambda points, *a, **k: drawn.append(np.asarray(points).shape) or real(points, *a, **k))
    np.save(tmp_path / "p.npy", POINTS3)
    labels = varkel.group(POINTS3, 3).labels
    code, _, err = main(capsys, tmp_path / "p.npy", "--eps", 3, "--output", tmp_path / "o.tsv", "--plot", tmp_path / "g.png")
    assert code == 0, err
    # The points whole, then each of the three projections drawn as points in the plane.
    assert drawn == [(len(POINTS3), 3)] + [(len(POINTS3), 2)] * 3 and (tmp_path / "g.png").read_bytes()[:4] == b"\x89PNG"
    expected = "x\ty\tz\tlabel\n" + "".join(f"{x}\t{y}\t{z}\t{g}\n" for (x, y, z), g in zip(POINTS3.tolist(), labels.tolist()))
    assert (tmp_path / "o.tsv").read_text() == expected
    # A table keeps its own lines and gains the label column.
    path = write(tmp_path / "p.csv", "id,x,y,z\n" + as_lines3(POINTS3, "a,{x},{y},{z}"))
    assert main(capsys, path, "--eps", 3, "--output", tmp_path / "o.csv")[0] == 0
    assert (tmp_path / "o.csv").read_text() == "id,x,y,z,label\n" + "".join(
        f"a,{x},{y},{z},{g}\n" for (x, y, z), g in zip(POINTS3.tolist(), labels.tolist())
    )


XYZ = "x,y,z\n0,0,0\n1,1,1\n"

# Refused before any grouping: (file content, arguments, message after "varkel: "); {p} is the input.
BAD3 = {
    "no such z column": (XYZ, ["--z", "h"], "{p}: no column 'h' for --z (the header has x, y, z)"),
    "z number beyond the columns": (XYZ, ["--z", "3"], "{p}: no column '3' for --z (the header has x, y, z)"),
    "z beyond unnamed columns": ("0,0,0\n", ["--z", "5"], "{p}: no column '5' for --z (there are 3 columns)"),
    "decimal z": (XYZ + "1,2,1.5\n", [], "{p}:4: z is '1.5', not an integer; decimals are grouped by density (--min-samples N)"),
    "word z in density": (XYZ + "1,2,a\n", ["--min-samples", "2"], "{p}:4: z is 'a', not a number"),
    "z beyond int32": ("x,y,Z\n0,0,2147483648\n", [], "{p}:2: Z is 2147483648, outside the signed 32-bit range"),
    "z refused before a later x": ("x,y,z\n0,0,q\nq,0,0\n", [], "{p}:2: z is 'q', not an integer"),
    "y refused before a later z": ("x,y,z\n0,q,0\n0,0,q\n", [], "{p}:2: y is 'q', not an integer"),
    "a z line too short": (XYZ + "1,2\n", [], "{p}:4: expected 3 fields, found 2: '1,2'"),
    "box not a number": (XYZ, ["--box", "abc"], "--box abc: 'abc' is not a number"),
    "box infinite": (XYZ, ["--box", "inf", "--min-samples", "2"], "--box inf: 'inf' is not a number"),
    "box fraction for grouping": (XYZ, ["--box", "10.5"], "--box 10.5: a period must be an integer for grouping, got 10.5"),
    "box zero": (XYZ, ["--box", "0"], "--box 0: a period must be from 1 to 2^31 for grouping, got 0"),
    "box beyond 2^31": (XYZ, ["--box", "2147483649"], "--box 2147483649: a period must be from 1 to 2^31"),
    "box negative in density": (XYZ, ["--box=-5", "--min-samples", "2"], "--box -5: a period must be a finite number above 0, got -5"),
    "box with four periods": (XYZ, ["--box", "9,9,9,9"], "--box 9,9,9,9: at most three periods"),
    "box without a period": (XYZ, ["--box", ",,"], "--box ',,': no period given"),
    "box for two axes of three": (XYZ, ["--box", "9,9"], "--box 9,9: 2 periods for points of 3 axes (x, y, z)"),
    "box for three axes of two": ("x,y\n0,0\n", ["--box", "9,9,9"], "--box 9,9,9: 3 periods for points of 2 axes (x, y)"),
    "box below 2*eps": (XYZ, ["--box", ",,5", "--eps", "3"], "--box ,,5: the period of z (5) is below 2*eps = 6"),
    "box not above 2*eps": (XYZ, ["--box", "5", "--eps", "2.5", "--min-samples", "2"], "--box 5: the period of x (5) must be above 2*eps = 5"),
    "point outside the box": (XYZ + "3,0,-1\n", ["--box", "4"], "{p}: point 2 (counted from 0), [3, 0, -1], lies outside the box: --box 4 takes z from 0 to below 4"),
    "point at the period": (XYZ + "0,4,0\n", ["--box", ",4,"], "{p}: point 2 (counted from 0), [0, 4, 0], lies outside the box: --box ,4, takes y from 0 to below 4"),
    "z in the driver's group file": (XYZ, ["--output", "o.txt"], "--output {d}/o.txt: the driver's group file holds points in the plane"),
}


@pytest.mark.parametrize("case", BAD3)
def test_three_dimensional_errors(case, tmp_path, capsys, monkeypatch):
    text, args, message = BAD3[case]
    path = write(tmp_path / "p.csv", text)
    monkeypatch.setattr(_cli, "group", lambda *a, **k: pytest.fail("grouped before refusing"))
    args = [a.replace("o.txt", str(tmp_path / "o.txt")) for a in args]
    code, stdout, stderr = main(capsys, path, *args, "--plot", tmp_path / "g.png")
    assert (code, stdout) == (2, "")
    assert stderr.startswith("varkel: " + message.format(p=path, d=tmp_path)) and stderr.count("\n") == 1, stderr
    assert os.listdir(tmp_path) == ["p.csv"]


@pytest.mark.parametrize(
    "make,args,message",
    [
        (lambda p: np.save(p, POINTS3), ["--z", "2"], "--z names a field of a record array; this array has none"),
        (lambda p: np.save(p, records3(("x", "y", "z"), ("i4", "i4", "f8"))), [], "holds float64 values; points must be integers"),
        (lambda p: np.save(p, records3(("x", "y", "z"))), ["--z", "q"], "no column 'q' for --z"),
    ],
    ids=["--z on a plain array", "float z field", "no such field"],
)
def test_three_dimensional_npy_errors(make, args, message, tmp_path, capsys):
    make(tmp_path / "p.npy")
    code, stdout, stderr = main(capsys, tmp_path / "p.npy", *args)
    assert code == 2 and stdout == "" and message in stderr and str(tmp_path / "p.npy") in stderr


def test_z_with_a_point_file_is_refused(capsys):
    code, stdout, stderr = main(capsys, EXAMPLE, "--z", "2")
    assert code == 2 and stderr == "varkel: --z names a column of CSV, TSV or .npy input; a point file has none\n"


def test_three_dimensional_decimals_by_density(tmp_path, capsys):
    pts = np.array([[0.5, 0, 0], [0.5, 0, 1.25], [0.5, 1e-3, 2.5], [7, 7, 1e3], [7, 7.5, 1e3]])
    path = write(tmp_path / "p.csv", "x,y,z\n" + "".join(f"{x},{y},{z:g}\n" for x, y, z in pts.tolist()))
    for args, box in (((), None), (("--box", ",,1e4"), (None, None, 1e4))):
        got = labels_written(capsys, path, "--min-samples", 2, *args, eps=1.3)
        np.testing.assert_array_equal(got, varkel.dbscan(pts, 1.3, min_samples=2, box=box)[1])
        np.testing.assert_array_equal(got, [0, 0, 0, 1, 1])
    code, stdout, _ = main(capsys, path, "--eps", 1.3, "--min-samples", 2)
    assert code == 0 and "  cluster 1: 2 points, x 7.0..7.0, y 7.0..7.5, z 1000.0..1000.0" in stdout


def test_both_passes_over_a_three_dimensional_file_show_on_a_terminal(tmp_path):
    path = write(tmp_path / "p.csv", "x,y,z\n" + as_lines3(POINTS3))
    run, seen = run_on_terminal(path, "--eps", 3)
    assert run.returncode == 0 and b"reading p.csv" in seen and b"reading p.csv (z)" in seen
    assert run.stdout.decode().splitlines()[2] == f"groups: {varkel.group(POINTS3, 3).n_groups}"
