"""scikit-learn's own estimator checks on varkel.DBSCAN, one test per check so a failure names it."""
import warnings

import numpy as np
import pytest

pytest.importorskip("sklearn")
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

import varkel  # noqa: E402


@parametrize_with_checks([varkel.DBSCAN()])
def test_sklearn_estimator_check(estimator, check):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        check(estimator)


def test_only_the_known_departure_is_expected_to_fail():
    # An estimator tag marking a check as an expected failure skips it silently: keep the list to the one
    # departure (no points give empty results, where scikit-learn raises).
    assert set(varkel.DBSCAN()._get_tags()["_xfail_checks"]) == {"check_estimators_empty_data_messages"}
    model = varkel.DBSCAN().fit(np.empty((0, 3)))
    assert model.labels_.shape == (0,) and model.core_sample_indices_.shape == (0,)
