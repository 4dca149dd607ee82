"""Ctrl-C during a long call: KeyboardInterrupt soon after, and the next call right.

Each case runs a child interpreter that prints a line just before each of
its calls of a second or more, one after the other; the parent sends SIGINT
once it has read the first line. The child catches KeyboardInterrupt, makes a small call whose answer is known
(on the engine the interrupted call gave back to the pool) and reports when
it caught the interrupt, on the clock the parent read when it sent it.
"""
import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

CHILD = textwrap.dedent(
    """
    import sys, time
    import numpy as np
    import varkel

    kind, threads = sys.argv[1], int(sys.argv[2])
    rng = np.random.default_rng(5)
    if kind == "group":
        big = rng.integers(0, 1 << 16, size=(10_000_000, 2), dtype=np.int32)
        call = lambda: varkel.group(big, eps=3, threads=threads)
        small = lambda: varkel.group([[0, 0], [1, 1], [9, 9], [10, 10], [50, 50]], eps=2).labels.tolist()
        want = [1, 1, 2, 2, 0]
    elif kind in ("label", "label into"):
        big = rng.integers(0, 100, size=(8000, 8000), dtype=np.uint8) < 45
        # Into the caller's array the mask goes a band at a time: an interrupt must leave it all 0.
        out = np.empty(big.shape, dtype=np.int32) if kind == "label into" else None
        call = lambda: varkel.label(big, threads=threads, output=out)
        small = lambda: (out is None or not out.any()) and varkel.label([[1, 0, 0], [0, 1, 0], [0, 0, 0], [1, 1, 0]])[0].tolist()
        want = [[1, 0, 0], [0, 1, 0], [0, 0, 0], [2, 2, 0]]
    else:
        big = rng.random((4_000_000, 2)) * 3000.0
        call = lambda: varkel.dbscan(big, eps=1.0, min_samples=4, n_jobs=threads)
        small = lambda: varkel.dbscan([[0, 0], [0, 1], [1, 0], [5, 5], [9, 9]], eps=1.5, min_samples=2)[1].tolist()
        want = [0, 0, 0, -1, -1]
    # Call after call, so that the signal finds one running however fast the machine.
    try:
        while True:
            print("calling", flush=True)
            call()
    except KeyboardInterrupt:
        caught = time.monotonic()
        print("caught", caught, small() == want, flush=True)
    """
)

TIMEOUT = 120


def lines_of(proc):
    """The child's lines as they come, through a queue (a read with a timeout)."""
    lines = queue.Queue()

    def pump():
        for line in proc.stdout:
            lines.put(line.strip())
        lines.put(None)

    threading.Thread(target=pump, daemon=True).start()
    return lines


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT to a child needs POSIX signals")
@pytest.mark.parametrize("kind, threads", [("group", 1), ("group", 2), ("label", 2), ("label into", 1), ("dbscan", 1), ("dbscan", 2)])
def test_sigint_stops_a_long_call(kind, threads):
    proc = subprocess.Popen(
        [sys.executable, "-c", CHILD, kind, str(threads)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        lines = lines_of(proc)
        assert lines.get(timeout=TIMEOUT) == "calling"
        time.sleep(0.3)  # into the call, past its first stages
        sent = time.monotonic()
        os.kill(proc.pid, signal.SIGINT)
        report = lines.get(timeout=TIMEOUT)
        while report == "calling":
            report = lines.get(timeout=TIMEOUT)
        assert proc.wait(timeout=TIMEOUT) == 0, proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert report is not None, proc.stderr.read()
    word, caught, small_ok = report.split()
    assert word == "caught"
    assert small_ok == "True", "the call after the interrupted one gave a wrong answer"
    delay = float(caught) - sent
    # Well under a second when the machine is quiet; a loaded one may keep the child waiting for a core.
    assert 0 <= delay < 5, f"KeyboardInterrupt {delay:.2f} s after SIGINT"


# A task that runs until the test lets it go (the worker shares this process), so that the cluster closes idle.
_released = threading.Event()


def _wait_for_release():
    _released.wait(TIMEOUT)


@pytest.mark.skipif(sys.platform == "win32", reason="needs POSIX signals")
def test_ctrl_c_while_the_cluster_works_cancels_its_tasks(monkeypatch):
    dask = pytest.importorskip("dask")
    distributed = pytest.importorskip("distributed")
    import varkel.dask as vd

    cancelled = []
    with distributed.LocalCluster(
        n_workers=1, threads_per_worker=1, processes=False, dashboard_address=None, silence_logs=40
    ) as cluster, distributed.Client(cluster) as client:
        original = type(client).cancel

        def spy(self, futures, *args, **kwargs):
            cancelled.extend(futures)
            return original(self, futures, *args, **kwargs)

        monkeypatch.setattr(type(client), "cancel", spy)
        slow = dask.delayed(_wait_for_release)()
        # SIGINT to the main thread itself: its wait in the client then ends at once, as a terminal's Ctrl-C may.
        threading.Timer(0.5, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT)).start()
        try:
            with pytest.raises(KeyboardInterrupt):
                vd._compute(slow)
            assert len(cancelled) == 1
            deadline = time.monotonic() + 30
            while cancelled[0].status != "cancelled" and time.monotonic() < deadline:
                time.sleep(0.05)
            assert cancelled[0].status == "cancelled"
        finally:
            _released.set()
