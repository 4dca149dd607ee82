"""The command line under faults: refused arguments and files before any work, damaged .npy
files, a failing standard output, failing writes, kills and Ctrl-C at random moments, abandoned
temporary files, a progress line without stray characters, and one estimator fitted from two
threads."""
import os
import random
import re
import resource
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import varkel
from varkel import _cli, _density, _files
from test_cli import as_lines, main, run_on_terminal, write

POINTS = np.array([[0, 3], [2, 3], [3, 1], [9, 9], [-5, 7], [-4, 8]], dtype=np.int32)
RUN = [sys.executable, "-m", "varkel"]


def listing(folder):
    return sorted(os.listdir(folder))


def dead_pid():
    """A pid no process has now: one of a child that has ended."""
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait(timeout=60)
    return child.pid


# Refused before any work: (files to make, arguments, exit code, fragments of stderr, files left).
# In the arguments "{d}" is the folder; every case's stdout is empty.
CASES = {
    "output is the input": ({}, ["p.csv", "--output", "p.csv"], 2, ["--output {d}/p.csv is the input {d}/p.csv"], []),
    "output is a link to the input": ({"link": "link.csv"}, ["p.csv", "--output", "link.csv"], 2, ["--output {d}/link.csv is the input {d}/p.csv"], ["link.csv"]),
    "output is a hard link to the input": ({"hard": "hard.csv"}, ["p.csv", "--output", "hard.csv"], 2, ["--output {d}/hard.csv is the input {d}/p.csv"], ["hard.csv"]),
    "output by another path": ({}, ["p.csv", "--output", "./p.csv"], 2, ["--output {d}/./p.csv is the input {d}/p.csv"], []),
    "picture is the input": ({"copy": "p.png"}, ["p.png", "--plot", "p.png"], 2, ["--plot {d}/p.png is the input {d}/p.png"], ["p.png"]),
    "two outputs in one file": ({}, ["p.csv", "--output", "s.tsv", "--stats", "s.tsv"], 2, ["--output {d}/s.tsv and --stats {d}/s.tsv are the same file"], []),
    "unknown output suffix": ({}, ["p.csv", "--output", "o.xlsx"], 2, ["--output {d}/o.xlsx: unknown format", ".csv, .tsv, .npy, .txt"], []),
    "output without a suffix": ({}, ["p.csv", "--output", "labels"], 2, ["--output {d}/labels: unknown format"], []),
    "picture as CSV": ({}, ["p.csv", "--plot", "out.csv"], 2, ["--plot {d}/out.csv: unknown picture format", ".png", ".svg"], []),
    "statistics in a CSV": ({}, ["p.csv", "--stats", "s.csv"], 2, ["--stats {d}/s.csv", ".tsv or .txt"], []),
    "output folder missing": ({}, ["p.csv", "--output", "none/o.csv"], 2, ["--output {d}/none/o.csv: the folder {d}/none does not exist"], []),
    "output is a folder": ({"folder": "o.csv"}, ["p.csv", "--output", "o.csv"], 2, ["--output {d}/o.csv is a folder"], ["o.csv"]),
    "output is a fifo": ({"fifo": "o.npy"}, ["p.csv", "--output", "o.npy"], 2, ["--output {d}/o.npy is not a regular file"], ["o.npy"]),
    "empty input": ({"empty": "e.csv"}, ["e.csv", "--output", "o.csv"], 2, ["varkel: {d}/e.csv is empty: no header and no points"], ["e.csv"]),
    "blank input": ({"blank": "e.csv"}, ["e.csv"], 2, ["varkel: {d}/e.csv is empty"], ["e.csv"]),
    "damaged .npy": ({"bad npy": "p.npy"}, ["p.npy", "--output", "o.csv"], 2, ["varkel: {d}/p.npy: not a .npy array"], ["p.npy"]),
    "truncated .npy": ({"short npy": "p.npy"}, ["p.npy", "--output", "o.csv"], 2, ["varkel: {d}/p.npy: not a .npy array", "the header promises"], ["p.npy"]),
    "box not a number": ({}, ["p.csv", "--box=1e", "--output", "o.csv"], 2, ["varkel: --box 1e: '1e' is not a number"], []),
    "point outside the box": ({}, ["p.csv", "--box=100", "--output", "o.csv"], 2, ["varkel: {d}/p.csv: point 4 (counted from 0), [-5, 7], lies outside the box"], []),
    "three dimensions in a group file": ({"xyz": "q.csv"}, ["q.csv", "--output", "o.txt"], 2, ["--output {d}/o.txt: the driver's group file holds points in the plane and {d}/q.csv holds x, y and z"], ["q.csv"]),
    "no z column": ({"xyz": "q.csv"}, ["q.csv", "--z=h", "--output", "o.csv"], 2, ["varkel: {d}/q.csv: no column 'h' for --z (the header has x, y, z)"], ["q.csv"]),
}


def make(folder, kind, name):
    path = os.path.join(folder, name)
    source = os.path.join(folder, "p.csv")
    if kind == "link":
        os.symlink(source, path)
    elif kind == "hard":
        os.link(source, path)
    elif kind == "copy":
        with open(source, "rb") as f:
            write_bytes(path, f.read())
    elif kind == "folder":
        os.mkdir(path)
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "xyz":
        write_bytes(path, b"x,y,z\n0,0,0\n1,1,1\n")
    elif kind == "empty":
        write_bytes(path, b"")
    elif kind == "blank":
        write_bytes(path, b"\xef\xbb\xbf \r\n\n\t\n")
    elif kind in ("bad npy", "short npy"):
        np.save(path, POINTS)
        with open(path, "rb") as f:
            data = f.read()
        data = data.replace(b"}", b" ", 1) if kind == "bad npy" else data[:-5]
        write_bytes(path, data)


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


@pytest.mark.parametrize("case", CASES)
def test_refused_before_any_work(case, tmp_path, capsys, monkeypatch):
    files, args, code, fragments, made = CASES[case]
    d = str(tmp_path)
    write(tmp_path / "p.csv", "x,y\n" + as_lines(POINTS))
    for kind, name in files.items():
        make(d, kind, name)
    monkeypatch.chdir(tmp_path)
    # Nothing may be grouped: a grouping would fail the test.
    monkeypatch.setattr(_cli, "group", lambda *a, **k: pytest.fail("grouped before refusing"))
    # Every file named by its full path, as a user's script would.
    got, stdout, stderr = main(capsys, *[a if a.startswith("--") else os.path.join(d, a) for a in args])
    stderr = stderr.replace(d, "{d}")
    assert (got, stdout) == (code, ""), stderr
    assert stderr.count("\n") == 1 and stderr.startswith("varkel: "), stderr
    for fragment in fragments:
        assert fragment in stderr
    assert listing(d) == sorted(["p.csv", *made])
    assert (tmp_path / "p.csv").read_text() == "x,y\n" + as_lines(POINTS)


def test_header_only_file_is_zero_points_with_a_warning_and_no_picture(tmp_path, capsys):
    path = write(tmp_path / "h.csv", "x,y\n")
    code, stdout, stderr = main(capsys, path, "--output", tmp_path / "o.csv", "--plot", tmp_path / "g.png", "--stats", tmp_path / "s.tsv")
    assert code == 0
    assert stderr == f"varkel: warning: {path} holds no points; no picture is drawn\n"
    assert stdout.startswith("points: 0\n") and "--plot" not in stdout
    assert (tmp_path / "o.csv").read_text() == "x,y,label\n"
    assert listing(tmp_path) == ["h.csv", "o.csv", "s.tsv"]


def test_random_corruptions_of_a_npy_file(tmp_path, capsys):
    """Each corrupt file is read or refused with a message naming it: never a traceback."""
    seed = random.randrange(1 << 30)
    print("seed", seed)
    rng = random.Random(seed)
    np.save(tmp_path / "good.npy", np.arange(40, dtype=np.int64).reshape(20, 2))
    good = (tmp_path / "good.npy").read_bytes()
    header_end = good.index(b"\n") + 1
    path = tmp_path / "p.npy"
    codes = set()
    for trial in range(150):
        data = bytearray(good)
        how = trial % 4
        if how == 0:  # one byte of the header replaced
            data[rng.randrange(header_end)] = rng.choice(b" }{)(:,'\"0123456789\x00\xff")
        elif how == 1:  # a few random bytes anywhere
            for _ in range(rng.randint(1, 4)):
                data[rng.randrange(len(data))] = rng.randrange(256)
        elif how == 2:  # cut short
            data = data[: rng.randrange(len(data))]
        else:  # a piece of the header left out
            start = rng.randrange(header_end)
            del data[start : start + rng.randint(1, 8)]
        path.write_bytes(bytes(data))
        code, stdout, stderr = main(capsys, path)
        codes.add(code)
        assert code in (0, 2), (seed, trial, bytes(data[:header_end]), stderr)
        if code == 2:
            assert stderr.startswith(f"varkel: {path}") and stderr.count("\n") == 1, (seed, trial, stderr)
    assert 2 in codes


def large_input(folder, n=300_000):
    """A .npy of n points in many small groups, read fast, with a large CSV output."""
    rng = np.random.default_rng(5)
    pts = rng.integers(0, 4 * int(n**0.5), size=(n, 2)).astype(np.int32)
    path = os.path.join(folder, "in.npy")
    np.save(path, pts)
    return path, pts


def test_full_stdout_is_one_line_and_the_outputs_stay(tmp_path):
    path = write(tmp_path / "p.csv", "x,y\n" + as_lines(POINTS))
    with open("/dev/full", "w") as full:
        run = subprocess.run(RUN + [str(path), "--eps", "3", "--output", str(tmp_path / "o.csv")], stdout=full, stderr=subprocess.PIPE, timeout=120)
    assert run.returncode == 2
    assert run.stderr == b"varkel: cannot write to standard output: No space left on device\n"
    labels = varkel.group(POINTS, 3).labels
    assert (tmp_path / "o.csv").read_text() == "x,y,label\n" + "".join(f"{x},{y},{g}\n" for (x, y), g in zip(POINTS.tolist(), labels))


def test_closed_pipe_ends_quietly_and_the_outputs_stay(tmp_path):
    # Far more table than a pipe holds: 20,000 groups of two.
    pts = np.array([[3 * (i // 2) + i % 2, 0] for i in range(40_000)], dtype=np.int32)
    path = tmp_path / "p.npy"
    np.save(path, pts)
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        run = subprocess.run(RUN + [str(path), "--stats", "--output", str(tmp_path / "o.npy")], stdout=write_end, stderr=subprocess.PIPE, timeout=120)
    finally:
        os.close(write_end)
    assert run.returncode == 128 + signal.SIGPIPE and run.stderr == b""
    np.testing.assert_array_equal(np.load(tmp_path / "o.npy"), varkel.group(pts, 2).labels)


def limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


@pytest.mark.parametrize("suffix", [".csv", ".npy", ".txt", ".png"])
def test_a_failed_write_names_the_users_path_and_changes_nothing(suffix, tmp_path):
    """Every file of the run may hold 1000 bytes: the output, and for the picture the statistics
    written before it, fit; the failing file is named, and no file of the run changes."""
    grid = np.indices((150, 150)).reshape(2, -1).T.astype(np.int32)  # one group
    np.save(tmp_path / "in.npy", grid)
    option = "--plot" if suffix == ".png" else "--output"
    target = tmp_path / ("o" + suffix)
    target.write_bytes(b"earlier")
    run = subprocess.run(
        RUN + [str(tmp_path / "in.npy"), option, str(target), "--stats", str(tmp_path / "s.tsv")],
        capture_output=True,
        text=True,
        timeout=120,
        preexec_fn=limit_file_size,
    )
    assert run.returncode == 1 and run.stdout == ""
    assert run.stderr == f"varkel: cannot write {target}: File too large\n"
    assert target.read_bytes() == b"earlier"
    assert listing(tmp_path) == ["in.npy", target.name]


def run_killed(args, folder, signum, delay, code=None):
    """Starts the command line, sends it signum after delay seconds. @return (exit code, stderr)."""
    child = subprocess.Popen(code or RUN + args, cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        time.sleep(delay)
        child.send_signal(signum)
        _, stderr = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait(timeout=60)
    return child.returncode, stderr


# The named temporary files of a file system without O_TMPFILE, forced.
NAMED = [sys.executable, "-c", "import sys, varkel._files as f, varkel._cli as c; f._create_unnamed = lambda t: None; sys.argv[0] = 'varkel'; sys.exit(c.main())"]


@pytest.mark.parametrize("named", [False, True], ids=["unnamed", "named"])
def test_killed_at_random_moments_leaves_nothing(named, tmp_path):
    kills = int(os.environ.get("VARKEL_KILLS", "30"))
    seed = int(os.environ.get("VARKEL_SEED", random.randrange(1 << 30)))
    print("seed", seed)
    rng = random.Random(seed)
    folder = str(tmp_path)
    path, _ = large_input(folder)
    args = ["in.npy", "--output", "o.csv"]
    command = NAMED + args if named else None
    start = time.monotonic()
    whole = subprocess.run(command or RUN + args, cwd=folder, capture_output=True, timeout=300)
    span = time.monotonic() - start
    assert whole.returncode == 0, whole.stderr
    complete = (tmp_path / "o.csv").read_bytes()
    left_named = 0
    for k in range(kills):
        (tmp_path / "o.csv").write_bytes(b"earlier")
        delay = rng.uniform(0, span)
        code, _ = run_killed(args, folder, signal.SIGKILL, delay, command)
        assert (tmp_path / "o.csv").read_bytes() in (b"earlier", complete), (seed, k, delay)
        left = [name for name in listing(folder) if name not in ("in.npy", "o.csv")]
        if named:
            # Only files of the killed runs' names; the next run that writes removes them.
            assert all(re.fullmatch(r"o\.csv\.tmp-[0-9]+-[A-Za-z0-9]{8}", name) for name in left), (seed, k, left)
            left_named += bool(left)
        else:
            assert left == [], (seed, k, delay, left)
    print(f"{kills} kills over {span:.2f} s; {left_named} left a named temporary file")
    again = subprocess.run(command or RUN + args, cwd=folder, capture_output=True, timeout=300)
    assert again.returncode == 0 and (tmp_path / "o.csv").read_bytes() == complete
    assert listing(folder) == ["in.npy", "o.csv"]


@pytest.mark.parametrize("signum,message", [(signal.SIGINT, b"interrupted\n"), (signal.SIGTERM, b"terminated\n")])
def test_interrupted_is_one_line_and_changes_nothing(signum, message, tmp_path):
    seed = random.randrange(1 << 30)
    print("seed", seed)
    rng = random.Random(seed)
    folder = str(tmp_path)
    large_input(folder)
    args = ["in.npy", "--output", "o.csv", "--stats", "s.tsv"]
    # The interpreter's start (importing numpy) has Python's own handlers: signals come after it.
    start = time.monotonic()
    subprocess.run(RUN + ["--help"], capture_output=True, timeout=120)
    ready = time.monotonic() - start + 0.1
    start = time.monotonic()
    assert subprocess.run(RUN + args, cwd=folder, capture_output=True, timeout=300).returncode == 0
    span = time.monotonic() - start
    complete = (tmp_path / "o.csv").read_bytes()
    stopped = 0
    for _ in range(10):
        (tmp_path / "o.csv").write_bytes(b"earlier")
        (tmp_path / "s.tsv").unlink(missing_ok=True)
        code, stderr = run_killed(args, folder, signum, rng.uniform(ready, max(span, ready)))
        if code == 0:  # finished first
            assert (tmp_path / "o.csv").read_bytes() == complete
            continue
        if code == -signum and not stderr:
            # Before the command line's handler was in place (a loaded machine starts slowly) or
            # after the interpreter gave it up at exit: the outputs are the earlier ones or complete.
            written = (tmp_path / "o.csv").read_bytes()
            assert written in (b"earlier", complete)
            if written == b"earlier":
                ready = min(ready * 1.5, max(span, ready))
            continue
        stopped += 1
        assert (code, stderr) == (128 + signum, message), (seed, stderr[-2000:])
        assert (tmp_path / "o.csv").read_bytes() == b"earlier"
        assert listing(folder) == ["in.npy", "o.csv"]
    assert stopped, "every run finished before the signal"


def test_abandoned_temporary_files(tmp_path, capsys):
    gone, alive = dead_pid(), os.getpid()
    names = {
        f"o.csv.tmp-{gone}-abcdEFGH": "removed",
        f"o.csv.tmp-{gone}-01234567": "removed",
        f"o.csv.tmp-{alive}-abcdEFGH": "kept: its writer runs",
        f"o.csv.tmp-{gone}-abc": "kept: not such a name",
        f"x.csv.tmp-{gone}-abcdEFGH": "kept: another file's",
    }
    for name in names:
        write(tmp_path / name, "leftover")
    os.symlink("elsewhere", tmp_path / f"o.csv.tmp-{gone}-linkLINK")
    path = write(tmp_path / "p.csv", "x,y\n" + as_lines(POINTS))
    assert main(capsys, path, "--output", tmp_path / "o.csv")[0] == 0
    kept = sorted(name for name, fate in names.items() if fate.startswith("kept"))
    assert listing(tmp_path) == sorted(["o.csv", "p.csv", f"o.csv.tmp-{gone}-linkLINK", *kept])


@pytest.mark.parametrize("unnamed", [True, False], ids=["unnamed", "named"])
def test_output_file_is_whole_or_absent(unnamed, tmp_path, monkeypatch):
    if not unnamed:
        monkeypatch.setattr(_files, "_create_unnamed", lambda target: None)
    target = tmp_path / "o.bin"
    target.write_bytes(b"earlier")
    with pytest.raises(ZeroDivisionError):
        with _files.OutputFile(target) as out:
            out.file.write(b"partial")
            1 / 0
    assert listing(tmp_path) == ["o.bin"] and target.read_bytes() == b"earlier"
    out = _files.OutputFile(target)
    out.file.write(b"whole")
    temporary = [name for name in listing(tmp_path) if name != "o.bin"]
    if unnamed:
        assert temporary == []
    else:
        assert len(temporary) == 1 and re.fullmatch(rf"o\.bin\.tmp-{os.getpid()}-[A-Za-z0-9]{{8}}", temporary[0])
    out.commit()
    assert listing(tmp_path) == ["o.bin"] and target.read_bytes() == b"whole"
    assert oct(os.stat(target).st_mode & 0o777) == oct(0o666 & ~current_umask())


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_stats_to_a_file_or_alone_on_stdout(tmp_path, capsys):
    path = write(tmp_path / "p.csv", "x,y\n" + as_lines(POINTS))
    code, with_table, _ = main(capsys, path, "--eps", 3, "--stats")
    assert code == 0
    summary, table = with_table.split("group\tcount")
    code, stdout, stderr = main(capsys, path, "--eps", 3, "--stats", tmp_path / "s.tsv")
    assert (code, stdout, stderr) == (0, summary, "")
    assert (tmp_path / "s.tsv").read_text() == "group\tcount" + table
    code, stdout, stderr = main(capsys, path, "--eps", 3, "--stats", "-")
    assert (code, stdout, stderr) == (0, "group\tcount" + table, summary)
    # Before the path, --stats takes no file, as before.
    assert main(capsys, "--stats", path, "--eps", 3) == (0, with_table, "")
    with pytest.raises(SystemExit) as stop:
        main(capsys, "--stats", "-")
    assert stop.value.code == 2 and "required: path" in capsys.readouterr().err


@pytest.mark.parametrize(
    "args,lines",
    [
        (["--output", "o.csv", "--plot", "g.png"], ["--output labels: 0 is a lone point, groups 1, 2, ...", "--plot picture: lone (0) drawn dim grey, groups 1, 2, ..., as its key says"]),
        (["--output", "o.txt"], ["--output, the driver's group file: group 0 holds the lone points"]),
        (["--min-samples", "2", "--output", "o.npy"], ["--output labels: -1 is noise, clusters 0, 1, ..."]),
        (["--min-samples", "2", "--output", "o.txt", "--plot", "g.svg"], ["--output, the driver's group file: noise is group 0, cluster c is group c + 1", "--plot picture: noise (-1) drawn dim grey, clusters 0, 1, ... by number, as its key says"]),
    ],
)
def test_summary_states_each_outputs_convention_for_lone_points(args, lines, tmp_path, capsys, monkeypatch):
    path = write(tmp_path / "p.csv", "x,y\n" + as_lines(POINTS))
    monkeypatch.chdir(tmp_path)
    code, stdout, _ = main(capsys, path, "--eps", 3, *args)
    assert code == 0
    for line in lines:
        assert any(got.startswith(line) for got in stdout.splitlines()), stdout


def test_progress_line_has_no_stray_characters(tmp_path):
    """Every redraw starts at the line's start and wipes what an earlier, longer one left;
    an error after the bar starts on a clean line."""
    rows = 400_000
    body = "".join(f"{i % 5000},{i // 5000}\n" for i in range(rows))
    path = write(tmp_path / "p.csv", "x,y\n" + body + "1,99999999999\n")
    run, seen = run_on_terminal(path, "--output", tmp_path / "o.npy")
    assert run.returncode == 2 and run.stdout == b""
    text = seen.decode()
    message = f"varkel: {path}:{rows + 2}: y is 99999999999, outside the signed 32-bit range\r\n"
    assert text.endswith("\r\x1b[K" + message), text[-300:]
    drawn = text[: -len(message)]
    assert b"100%" in seen or "%" in drawn
    for piece in drawn.split("\r")[1:]:
        assert piece == "\x1b[K" or (piece.endswith("\x1b[K") and "\x1b" not in piece[:-3] and "\n" not in piece), repr(piece)


def test_progress_bar_counts_up_and_a_second_pass_says_so():
    class Terminal:
        def __init__(self):
            self.text = ""

        def write(self, text):
            self.text += text

        def flush(self):
            pass

    terminal = Terminal()
    progress = _cli.Progress(True, stream=terminal)
    bar = progress.bar("reading p.csv", 1000)
    for done in (100, 500, 1000, 20, 600):
        bar.last = 0
        bar.update(done)
    bar.close()
    shown = [piece[:-3] for piece in terminal.text.split("\r")[1:]]
    assert [re.search(r"(\d+)%", piece).group(1) for piece in shown] == ["0", "10", "50", "100", "2", "60", "100"]
    assert all(" (again)" in piece for piece in shown[4:]) and not any(" (again)" in piece for piece in shown[:4])
    assert " left" in shown[2]
    progress.clear()
    assert terminal.text.endswith("\r\x1b[K")
    assert _cli.Progress(False).bar("x", 1) is not None


def test_one_estimator_refuses_a_second_concurrent_fit(monkeypatch):
    entered, release = threading.Event(), threading.Event()
    group = _density._group

    def slow(*args, **kwargs):
        entered.set()
        assert release.wait(60)
        return group(*args, **kwargs)

    monkeypatch.setattr(_density, "_group", slow)
    model = varkel.DBSCAN(eps=1.5, min_samples=2)
    result = {}
    first = threading.Thread(target=lambda: result.setdefault("labels", model.fit(POINTS).labels_.copy()))
    first.start()
    try:
        assert entered.wait(60)
        with pytest.raises(RuntimeError, match="already running on this object"):
            model.fit(POINTS[:3])
    finally:
        release.set()
        first.join(60)
    np.testing.assert_array_equal(result["labels"], varkel.dbscan(POINTS, 1.5, min_samples=2)[1])
    # Once done, the object fits again.
    np.testing.assert_array_equal(model.fit(POINTS[:3]).labels_, [-1, -1, -1])


def test_separate_estimators_fit_in_parallel():
    rng = np.random.default_rng(3)
    sets = [rng.integers(0, 60, size=(2000, 2)) for _ in range(8)]
    expected = [varkel.dbscan(s, 2.5, min_samples=4)[1] for s in sets]
    got = [None] * 8
    errors = []

    def fit(k):
        try:
            for _ in range(5):
                got[k] = varkel.DBSCAN(eps=2.5, min_samples=4).fit(sets[k]).labels_
        except Exception as error:  # noqa: BLE001 (reported below)
            errors.append(error)

    threads = [threading.Thread(target=fit, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors and not any(t.is_alive() for t in threads)
    for k in range(8):
        np.testing.assert_array_equal(got[k], expected[k])
