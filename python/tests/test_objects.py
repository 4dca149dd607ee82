"""GroupResult.indices, groups, bbox and centroid against a recomputation from the labels."""
import numpy as np
import pytest

import varkel


def test_index_lists_boxes_and_centroids_match_a_recomputation():
    seed = np.random.SeedSequence().entropy % 2**32
    print("seed", seed)
    rng = np.random.default_rng(seed)
    for n, span, eps in [(0, 10, 2), (1, 10, 2), (500, 60, 2), (3000, 400, 5), (2000, 2**31 - 1, 2**30)]:
        pts = rng.integers(-span, span, size=(n, 2), dtype=np.int64).astype(np.int32)
        for stats in (False, True):
            res = varkel.group(pts, eps, stats=stats)
            listed = list(res.groups())
            assert [g for g, _ in listed] == list(range(1, res.n_groups + 1))
            for g in range(res.n_groups + 1):
                expected = np.flatnonzero(res.labels == g)
                got = res.indices(g)
                np.testing.assert_array_equal(got, expected, err_msg=f"seed {seed} group {g}")
                if g == 0:
                    continue
                np.testing.assert_array_equal(listed[g - 1][1], expected)
                mine = pts[expected].astype(np.int64)
                assert res.bbox(g) == (*mine.min(axis=0).tolist(), *mine.max(axis=0).tolist())
                assert res.centroid(g) == (int(mine[:, 0].sum()) / len(mine), int(mine[:, 1].sum()) / len(mine))


def test_index_lists_are_read_only_views_of_one_sort():
    res = varkel.group([[0, 0], [5, 5], [1, 1], [6, 6], [9, 0]], 2)
    a = res.indices(1)
    assert a.tolist() == [0, 2] and res.indices(2).tolist() == [1, 3] and res.indices(0).tolist() == [4]
    with pytest.raises(ValueError):
        a[0] = 3
    assert res.indices(1).base is a.base


@pytest.mark.parametrize(
    "call,error",
    [
        (lambda r: r.indices(3), IndexError),
        (lambda r: r.indices(-1), ValueError),
        (lambda r: r.bbox(0), ValueError),
        (lambda r: r.centroid(3), IndexError),
        (lambda r: r.indices(1.0), TypeError),
    ],
)
def test_group_numbers_are_checked(call, error):
    res = varkel.group([[0, 0], [1, 1], [5, 5], [6, 6]], 2)
    assert res.n_groups == 2
    with pytest.raises(error):
        call(res)
