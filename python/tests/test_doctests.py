"""The Examples of the public docstrings run and give what they show."""
import doctest
import importlib

import numpy as np
import pytest


@pytest.mark.parametrize("module", ["varkel", "varkel._core", "varkel.dask"])
def test_docstring_examples(module):
    if module == "varkel.dask":
        pytest.importorskip("dask.array")
        pytest.importorskip("scipy")
    mod = importlib.import_module(module)
    # Arrays print as numpy 1.24 prints them, whatever the installed numpy.
    with np.printoptions(legacy="1.25" if np.lib.NumpyVersion(np.__version__) >= "2.0.0" else False):
        result = doctest.testmod(mod, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0, f"{module} shows no example"
    assert result.failed == 0
