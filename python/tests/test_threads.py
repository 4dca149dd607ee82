"""Python threads grouping at once: every result as when grouped alone."""
import threading
import time

import numpy as np
import pytest

import varkel
from reference import labels_kdtree


def point_sets(count, seed):
    rng = np.random.default_rng(seed)
    sets = []
    for k in range(count):
        n = int(rng.integers(1000, 60_000))
        span = int(rng.choice([300, 3000, 10**6]))
        eps = int(rng.integers(1, 6))
        pts = rng.integers(-span, span, size=(n, 2), dtype=np.int32)
        want, g = labels_kdtree(pts, eps)
        sets.append((pts, eps, want, g))
    return sets


def run_threads(count, work):
    """Starts count threads on work(index) together; re-raises the first failure."""
    errors = []
    start = threading.Barrier(count)

    def body(index):
        try:
            start.wait()
            work(index)
        except BaseException as error:  # noqa: BLE001 - handed to the main thread
            errors.append(error)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


@pytest.mark.parametrize("threads_per_call", [1, 2])
def test_two_threads_group_concurrently(threads_per_call):
    sets = point_sets(8, seed=21)

    def work(index):
        for rounds in range(3):
            for pts, eps, want, g in sets[index::2]:
                res = varkel.group(pts, eps, threads=threads_per_call, stats=True)
                np.testing.assert_array_equal(res.labels, want)
                assert res.n_groups == g and res.stats.shape == (g,)

    run_threads(2, work)


def test_many_threads_mix_every_entry(tmp_path):
    sets = point_sets(6, seed=5)
    (tmp_path / "idata.txt").write_bytes(b"0,0,2\n" + b"".join(b"%d,%d\n" % (x, y) for x, y in sets[0][0].tolist()))

    def work(index):
        for k in range(4):
            pts, eps, want, g = sets[(index + k) % len(sets)]
            if (index + k) % 3 == 0:
                labels, got = varkel.group_points(pts, eps)
            elif (index + k) % 3 == 1:
                res = varkel.group(pts, eps, threads=0)
                labels, got = res.labels, res.n_groups
            else:
                read, read_eps = varkel.read_points(tmp_path / "idata.txt")
                np.testing.assert_array_equal(read, sets[0][0])
                assert read_eps == 2
                res = varkel.group(pts, eps)
                labels, got = res.labels, res.n_groups
            np.testing.assert_array_equal(labels, want)
            assert got == g

    run_threads(6, work)


def test_one_array_shared_by_threads():
    pts, eps, want, g = point_sets(1, seed=9)[0]
    pts.flags.writeable = False

    def work(index):
        for _ in range(5):
            np.testing.assert_array_equal(varkel.group(pts, eps).labels, want)

    run_threads(4, work)


def test_gil_is_free_while_grouping():
    # While one thread is inside group(), the main thread must run Python code:
    # with the GIL held it could not take a single step in the middle of the call.
    rng = np.random.default_rng(4)
    pts = rng.integers(0, 3000, size=(1_000_000, 2), dtype=np.int32)
    varkel.group(pts, 2)

    def attempt():
        span = {}
        started = threading.Event()

        def work():
            started.set()
            span["t0"] = time.perf_counter()
            varkel.group(pts, 2)
            span["t1"] = time.perf_counter()

        worker = threading.Thread(target=work)
        worker.start()
        started.wait()
        stamps = []
        while worker.is_alive():
            stamps.append(time.perf_counter())
        worker.join()
        t0, t1 = span["t0"], span["t1"]
        lo, hi = t0 + 0.25 * (t1 - t0), t0 + 0.75 * (t1 - t0)
        return sum(lo < s < hi for s in stamps)

    # A busy machine may hold the main thread off for a while: a few tries.
    assert any(attempt() > 0 for _ in range(3))
