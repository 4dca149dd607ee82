"""Grouping: labels against independent references, group against group_points, statistics."""
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import varkel
from reference import labels_brute, labels_kdtree, stats_from_labels

I32 = np.iinfo(np.int32)
SETTINGS = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def check_everything(points, eps, threads=1):
    """labels == reference, group == group_points, stats == recomputation; @return the labels."""
    points = np.asarray(points, dtype=np.int32).reshape(-1, 2)
    want, want_g = labels_kdtree(points, eps)
    res = varkel.group(points, eps, threads=threads, stats=True)
    np.testing.assert_array_equal(res.labels, want)
    assert res.n_groups == want_g
    assert res.labels.dtype == np.int32 and res.labels.shape == (points.shape[0],)
    labels, g = varkel.group_points(points, eps)
    np.testing.assert_array_equal(labels, res.labels)
    assert g == res.n_groups
    check_stats(points, res)
    return res.labels


def check_stats(points, res):
    assert res.stats.dtype == varkel.STATS_DTYPE
    assert res.stats.shape == (res.n_groups,)
    want = stats_from_labels(points, res.labels, res.n_groups)
    got = [tuple(int(v) for v in row) for row in res.stats]
    assert got == [tuple(int(v) for v in row) for row in want]
    if res.n_groups:
        cx = [row[6] / row[0] for row in want]
        cy = [row[7] / row[0] for row in want]
        np.testing.assert_allclose(res.centroids, np.column_stack([cx, cy]), rtol=1e-12)
    assert res.centroids.shape == (res.n_groups, 2) and res.centroids.dtype == np.float64


def test_issue_example():
    pts = np.array([[0, 3], [2, 3], [3, 1]], dtype=np.int32)
    res = varkel.group(pts, eps=2)
    np.testing.assert_array_equal(res.labels, [0, 0, 0])
    assert res.n_groups == 0 and res.stats is None
    res = varkel.group(pts, eps=3, stats=True, threads=0)
    np.testing.assert_array_equal(res.labels, [1, 1, 1])
    assert res.stats[0]["count"] == 3 and res.stats[0]["sum_x"] == 5
    np.testing.assert_allclose(res.centroids, [[5 / 3, 7 / 3]])


def test_bundled_sample_labels():
    # The driver's sample case with eps 2; its expected group file lists these groups.
    pts = [[0, 3], [2, 3], [3, 1], [5, 3], [4, 0], [8, 5], [6, 0], [6, 4], [7, 1], [7, 2], [7, 8], [8, 3], [10, 3]]
    labels = check_everything(pts, 2)
    np.testing.assert_array_equal(labels, [0, 0, 1, 2, 1, 0, 3, 2, 3, 3, 0, 3, 0])


# Constructed sets where a slip by one, an overflow or a corner case would show.
ADVERSARIAL = {
    "empty": ([], 2),
    "one point": ([[5, -5]], 1),
    "duplicates eps 1": ([[3, 3]] * 4 + [[4, 3]], 1),
    "row at eps - 1": ([[k * 4, 0] for k in range(50)], 5),
    "row at eps": ([[k * 5, 0] for k in range(50)], 5),
    "diagonal at eps - 1": ([[k * 2, k * 2] for k in range(40)], 3),
    "diagonal at eps": ([[k * 3, k * 3] for k in range(40)], 3),
    "int32 corners": ([[I32.min, I32.min], [I32.max, I32.max], [I32.min, I32.max], [I32.max, I32.min]], I32.max),
    "corners eps max reach": ([[I32.min, 0], [-1, 0], [I32.max - 1, 0], [0, 0]], I32.max),
    "across zero at the limits": ([[I32.min, 0], [I32.max, 0], [0, 0]], 2),
    "wide eps 4095": ([[0, 0], [4094, 4094], [8188, 0], [8189, 0]], 4095),
    "staircase corners": ([[0, 0], [1, 2], [2, 4], [3, 6], [10, 0], [12, 2]], 3),
    "checkerboard": ([[x, y] for x in range(20) for y in range(20) if (x + y) % 2 == 0], 2),
    "ring with hole": ([[x, y] for x in range(9) for y in range(9) if max(abs(x - 4), abs(y - 4)) == 4], 2),
    "two combs": ([[x, 0] for x in range(0, 40, 2)] + [[x, 5] for x in range(1, 40, 2)], 2),
}


@pytest.mark.parametrize("points,eps", ADVERSARIAL.values(), ids=ADVERSARIAL.keys())
@pytest.mark.parametrize("threads", [1, 2, 0])
def test_adversarial_sets(points, eps, threads):
    check_everything(points, eps, threads)


def test_references_agree():
    # The two references share no code but the numbering: cross-check them first.
    rng = np.random.default_rng(7)
    for _ in range(30):
        n = int(rng.integers(0, 300))
        pts = rng.integers(-50, 50, size=(n, 2))
        eps = int(rng.integers(1, 12))
        a, ga = labels_kdtree(pts, eps)
        b, gb = labels_brute(pts, eps)
        np.testing.assert_array_equal(a, b)
        assert ga == gb


coordinate = st.one_of(
    st.integers(-40, 40),
    st.integers(I32.min, I32.min + 40),
    st.integers(I32.max - 40, I32.max),
    st.integers(I32.min, I32.max),
)
point_sets = hnp.arrays(np.int32, st.tuples(st.integers(0, 120), st.just(2)), elements=coordinate)
thresholds = st.one_of(st.integers(1, 12), st.integers(1, 5000), st.integers(1, I32.max))


@SETTINGS
@given(points=point_sets, eps=thresholds)
def test_matches_brute_force_on_generated_sets(points, eps):
    want, g = labels_brute(points, eps)
    res = varkel.group(points, eps, stats=True)
    np.testing.assert_array_equal(res.labels, want)
    assert res.n_groups == g
    labels, g2 = varkel.group_points(points, eps)
    np.testing.assert_array_equal(labels, want)
    assert g2 == g
    check_stats(points, res)


@SETTINGS
@given(
    seed=st.integers(0, 2**32 - 1),
    n=st.integers(1, 3000),
    span=st.sampled_from([8, 64, 1000, 100000, 2**31 - 1]),
    eps=st.integers(1, 40),
    threads=st.sampled_from([1, 2, 0]),
)
def test_matches_kdtree_on_random_clouds(seed, n, span, eps, threads):
    rng = np.random.default_rng(seed)
    pts = rng.integers(-span // 2, span // 2, size=(n, 2), endpoint=True).astype(np.int32)
    check_everything(pts, eps, threads)


@pytest.mark.parametrize("n,span,eps", [(200_000, 2000, 2), (100_000, 10**6, 300), (50_000, 300, 1)])
def test_large_random_sets(n, span, eps):
    rng = np.random.default_rng(n + eps)
    pts = rng.integers(0, span, size=(n, 2), dtype=np.int32)
    want, g = labels_kdtree(pts, eps)
    for threads in (1, 2, 0):
        res = varkel.group(pts, eps, threads=threads)
        np.testing.assert_array_equal(res.labels, want)
        assert res.n_groups == g
    labels, g2 = varkel.group_points(pts, eps)
    np.testing.assert_array_equal(labels, want)


def test_stats_off_still_gives_centroids():
    pts = np.array([[0, 0], [1, 1], [10, 10], [11, 12], [50, 50]], dtype=np.int32)
    res = varkel.group(pts, 2)
    assert res.stats is None
    np.testing.assert_allclose(res.centroids, [[0.5, 0.5]])
    res = varkel.group(pts, 3)
    np.testing.assert_allclose(res.centroids, [[0.5, 0.5], [10.5, 11.0]])


def test_sums_do_not_overflow():
    # 100,000 points at the largest x: the sums need 64 bits.
    pts = np.zeros((100_000, 2), dtype=np.int32)
    pts[:, 0] = I32.max
    pts[:, 1] = I32.min
    res = varkel.group(pts, 1, stats=True)
    assert res.n_groups == 1
    assert int(res.stats[0]["sum_x"]) == 100_000 * int(I32.max)
    assert int(res.stats[0]["sum_y"]) == 100_000 * int(I32.min)
    np.testing.assert_allclose(res.centroids, [[I32.max, I32.min]])


def test_input_is_not_written():
    rng = np.random.default_rng(3)
    pts = rng.integers(0, 100, size=(5000, 2), dtype=np.int32)
    before = pts.copy()
    pts.flags.writeable = False
    varkel.group(pts, 3, stats=True, threads=2)
    varkel.group_points(pts, 3)
    np.testing.assert_array_equal(pts, before)


def test_release_memory_keeps_working():
    pts = np.array([[0, 0], [1, 1]], dtype=np.int32)
    varkel.group(pts, 2)
    varkel.release_memory()
    assert varkel.group(pts, 2).n_groups == 1
    assert varkel.group_points(pts, 2)[1] == 1


def test_benchmark_timing_entry():
    # The bare C call the overhead benchmark compares with: same engine, one time per repeat.
    pts = np.array([[0, 0], [1, 1], [9, 9]], dtype=np.int32)
    wall, cpu = varkel._varkel.time_engine_call(pts, 2, 1, True, 3)
    assert len(wall) == len(cpu) == 3 and all(t >= 0 for t in wall + cpu)
    with pytest.raises(ValueError):
        varkel._varkel.time_engine_call(pts, 0, 1, False, 1)
    with pytest.raises(TypeError):
        varkel._varkel.time_engine_call(pts.astype(np.int64), 2, 1, False, 1)
