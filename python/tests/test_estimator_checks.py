"""scikit-learn's own estimator checks on varkel.DBSCAN, one test per check so a failure names it."""
import warnings

import pytest

pytest.importorskip("sklearn")
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

import varkel  # noqa: E402


@parametrize_with_checks([varkel.DBSCAN()])
def test_sklearn_estimator_check(estimator, check):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        check(estimator)


def test_every_check_is_run():
    # An estimator tag marking a check as an expected failure would skip it silently.
    assert not varkel.DBSCAN()._get_tags().get("_xfail_checks")
