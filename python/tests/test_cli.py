"""python3 -m varkel: summary, statistics, plot, output file, errors, progress bar only on terminals."""
import os
import pty
import subprocess
import sys
import threading

import numpy as np
import pytest

import varkel
from reference import CASES, REPO

EXAMPLE = os.path.join(REPO, "examples", "idata.txt")


def run_cli(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "varkel", *map(str, args)], capture_output=True, text=True, cwd=cwd)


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


def test_stats_table_matches_the_statistics():
    run = run_cli(EXAMPLE, "--stats")
    assert run.returncode == 0
    lines = run.stdout.splitlines()
    head = lines.index("group\tcount\tfirst\tx_min\ty_min\tx_max\ty_max\tcentroid_x\tcentroid_y")
    rows = [line.split("\t") for line in lines[head + 1 :]]
    points, eps = varkel.read_points(EXAMPLE)
    res = varkel.group(points, eps, stats=True)
    assert len(rows) == res.n_groups
    for k, (row, s, c) in enumerate(zip(rows, res.stats, res.centroids)):
        assert [int(v) for v in row[:7]] == [k + 1, *(int(s[f]) for f in ("count", "first", "x_min", "y_min", "x_max", "y_max"))]
        np.testing.assert_allclose([float(row[7]), float(row[8])], c, rtol=1e-5)


def test_plot_and_output_files(tmp_path):
    run = run_cli(os.path.join(CASES, "ok_sample13", "idata.txt"), "--plot", tmp_path / "g.png", "--y-down", "--output", tmp_path / "o.txt")
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "g.png").read_bytes()[:4] == b"\x89PNG"
    with open(os.path.join(CASES, "ok_sample13", "odata.txt"), "rb") as f:
        assert (tmp_path / "o.txt").read_bytes() == f.read().replace(b"\n", os.linesep.encode())


@pytest.mark.parametrize(
    "case,message",
    [("fail_eps_1", "閾値 ERROR!(1)"), ("fail_range_point", "idata.txt RANGE ERROR!(3)"), ("fail_empty_file", "idata.txt READ ERROR!")],
)
def test_refused_files_exit_1_with_the_message(case, message):
    path = os.path.join(CASES, case, "idata.txt")
    run = run_cli(path)
    assert run.returncode == 1 and run.stdout == ""
    assert run.stderr == f"{path}: {message}\n"


def test_missing_file_and_bad_arguments(tmp_path):
    run = run_cli(tmp_path / "nothing.txt")
    assert run.returncode == 1 and "idata.txt OPEN ERROR!" in run.stderr and "No such file" in run.stderr
    assert run_cli().returncode == 2
    assert run_cli(EXAMPLE, "--threads", "-1").returncode == 1


@pytest.fixture(scope="module")
def large_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("large") / "idata.txt"
    rng = np.random.default_rng(2)
    pts = rng.integers(0, 20_000, size=(1_000_000, 2))
    with open(path, "wb") as f:
        f.write(b"0,0,2\n")
        np.savetxt(f, pts, fmt="%d", delimiter=",")
    return path


def test_no_progress_bar_when_stderr_is_not_a_terminal(large_file):
    run = run_cli(large_file)
    assert run.returncode == 0 and run.stderr == ""
    assert run.stdout.startswith("points: 1000000\n")


def run_on_terminal(path):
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
        run = subprocess.run([sys.executable, "-m", "varkel", str(path)], stdout=subprocess.PIPE, stderr=follower, timeout=300)
    finally:
        os.close(follower)
        reader.join()
        os.close(leader)
    return run, b"".join(seen)


def test_progress_bar_on_a_terminal(large_file):
    run, seen = run_on_terminal(large_file)
    assert run.returncode == 0
    assert b"\rreading idata.txt [" in seen and b"100%" in seen
    assert b"reading" not in run.stdout


def test_small_file_on_a_terminal_has_no_bar():
    run, seen = run_on_terminal(EXAMPLE)
    assert run.returncode == 0 and seen == b""
