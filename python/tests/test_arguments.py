"""Argument handling: no copy where none is needed, checked conversions, every error the API names."""
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import varkel
from varkel import _varkel

I32 = np.iinfo(np.int32)
BASE = np.array([[0, 0], [1, 1], [5, 5], [6, 4], [20, 20]], dtype=np.int32)
BASE_LABELS = [1, 1, 2, 2, 0]


def both_entries(points, eps):
    """Runs group and group_points; they must agree. @return the labels."""
    res = varkel.group(points, eps)
    labels, g = varkel.group_points(points, eps)
    np.testing.assert_array_equal(res.labels, labels)
    assert g == res.n_groups
    return res.labels


def test_c_contiguous_int32_is_used_as_is():
    assert varkel.as_points(BASE) is BASE
    view = np.ascontiguousarray(np.arange(20, dtype=np.int32).reshape(10, 2)[2:7])
    assert varkel.as_points(view) is view
    read_only = BASE.copy()
    read_only.flags.writeable = False
    assert varkel.as_points(read_only) is read_only


# Every one of these holds the values of BASE and must group like it, after a conversion.
CONVERTED = {
    "int64": BASE.astype(np.int64),
    "int16": BASE.astype(np.int16),
    "int8": BASE.astype(np.int8),
    "uint8": BASE.astype(np.uint8),
    "uint16": BASE.astype(np.uint16),
    "uint32": BASE.astype(np.uint32),
    "uint64": BASE.astype(np.uint64),
    "big-endian int32": BASE.astype(">i4"),
    "Fortran order": np.asfortranarray(BASE),
    "every other row": np.repeat(BASE, 2, axis=0)[::2],
    "transposed": np.ascontiguousarray(BASE.T).T,
    "list": BASE.tolist(),
    "tuple of tuples": tuple(map(tuple, BASE.tolist())),
    "object ints": BASE.astype(object),
    "numpy scalars": [[np.int64(x), np.uint16(y)] for x, y in BASE.tolist()],
}


@pytest.mark.parametrize("points", CONVERTED.values(), ids=CONVERTED.keys())
def test_other_layouts_and_dtypes_are_converted(points):
    converted = varkel.as_points(points)
    assert converted is not points
    assert converted.dtype == np.int32 and converted.flags.c_contiguous
    np.testing.assert_array_equal(converted, BASE)
    np.testing.assert_array_equal(both_entries(points, 2), BASE_LABELS)


def test_values_at_the_int32_ends_convert():
    ends = np.array([[I32.min, I32.max], [I32.max, I32.min]], dtype=np.int64)
    np.testing.assert_array_equal(varkel.as_points(ends), ends)
    np.testing.assert_array_equal(varkel.as_points(ends.astype(object)), ends)


OUT_OF_RANGE = {
    "int64 above": np.array([[0, 0], [2**31, 0]], dtype=np.int64),
    "int64 below": np.array([[0, -(2**31) - 1]], dtype=np.int64),
    "uint32 above": np.array([[2**31, 0]], dtype=np.uint32),
    "uint64 huge": np.array([[2**64 - 1, 0]], dtype=np.uint64),
    "list above": [[0, 2**31]],
    "list far beyond int64": [[2**70, 0]],
    "object below": np.array([[-(2**40), 0]], dtype=object),
}


@pytest.mark.parametrize("points", OUT_OF_RANGE.values(), ids=OUT_OF_RANGE.keys())
@pytest.mark.parametrize("entry", [varkel.group, varkel.group_points, varkel.as_points])
def test_values_beyond_int32_raise_overflow(points, entry):
    with pytest.raises(OverflowError):
        entry(*((points, 2) if entry is not varkel.as_points else (points,)))


NOT_INTEGER = {
    "float64": BASE.astype(np.float64),
    "float32 whole numbers": BASE.astype(np.float32),
    "empty float": np.empty((0, 2)),
    "bool": BASE.astype(bool),
    "complex": BASE.astype(complex),
    "strings": BASE.astype(str),
    "list of floats": [[0.5, 1.0]],
    "object floats": np.array([[1, 2.0]], dtype=object),
    "object bools": np.array([[True, 1]], dtype=object),
    "object None": np.array([[1, None]], dtype=object),
}


@pytest.mark.parametrize("points", NOT_INTEGER.values(), ids=NOT_INTEGER.keys())
@pytest.mark.parametrize("entry", [varkel.group, varkel.group_points])
def test_non_integer_dtypes_raise_type_error(points, entry):
    with pytest.raises(TypeError):
        entry(points, 2)


BAD_SHAPES = {
    "1-D": np.arange(4, dtype=np.int32),
    "four columns": np.zeros((3, 4), dtype=np.int32),
    "one column": np.zeros((3, 1), dtype=np.int32),
    "3-D": np.zeros((3, 2, 1), dtype=np.int32),
    "scalar": np.int32(4),
    "ragged list": [[1, 2], [3]],
}


@pytest.mark.parametrize("points", BAD_SHAPES.values(), ids=BAD_SHAPES.keys())
@pytest.mark.parametrize("entry", [varkel.group, varkel.group_points])
def test_wrong_shapes_raise_value_error(points, entry):
    with pytest.raises(ValueError):
        entry(points, 2)


def test_three_columns_only_for_group():
    # group takes points in three dimensions; group_points has only the plane.
    with pytest.raises(ValueError):
        varkel.group_points(np.zeros((3, 3), dtype=np.int32), 2)
    assert varkel.group(np.zeros((3, 3), dtype=np.int32), 2).n_groups == 1


def test_more_points_than_int32_counts_raise_value_error():
    # A zero-stride view: 2^31 rows without the memory for them.
    huge = np.lib.stride_tricks.as_strided(np.zeros(2, dtype=np.int32), shape=(2**31, 2), strides=(0, 4))
    with pytest.raises(ValueError, match="at most"):
        varkel.group(huge, 2)


def test_empty_inputs_give_empty_labels():
    for points in ([], np.empty((0, 2), dtype=np.int32), np.empty((0, 2), dtype=np.int64)):
        res = varkel.group(points, 2, stats=True)
        assert res.labels.shape == (0,) and res.n_groups == 0 and res.stats.shape == (0,)
        labels, g = varkel.group_points(points, 2)
        assert labels.shape == (0,) and g == 0


# (argument, value, error): eps and threads are ints that must fit int32, nothing truncated.
BAD_SCALARS = [
    ("eps", 0, ValueError),
    ("eps", -3, ValueError),
    ("eps", I32.min, ValueError),
    ("eps", 2**31, OverflowError),
    ("eps", 2**70, OverflowError),
    ("eps", 2.0, TypeError),
    ("eps", 2.5, TypeError),
    ("eps", "2", TypeError),
    ("eps", None, TypeError),
    ("eps", True, TypeError),
    ("threads", -1, ValueError),
    ("threads", 2**31, OverflowError),
    ("threads", 1.0, TypeError),
]


@pytest.mark.parametrize("name,value,error", BAD_SCALARS)
def test_bad_scalars_raise(name, value, error):
    kwargs = {"eps": 2, name: value}
    with pytest.raises(error):
        varkel.group(BASE, **kwargs)
    if name == "eps":
        with pytest.raises(error):
            varkel.group_points(BASE, value)


def test_numpy_integer_scalars_are_fine():
    np.testing.assert_array_equal(varkel.group(BASE, np.int64(2), threads=np.uint8(2)).labels, BASE_LABELS)
    assert varkel.group(BASE, I32.max).n_groups == 1


@pytest.fixture
def failing_allocations():
    """Idle engines hold memory that would hide a failure: free them first, and never leave a countdown behind."""
    varkel.release_memory()
    yield _varkel._fail_allocation
    _varkel._fail_allocation(0)
    varkel.release_memory()


@pytest.mark.parametrize("entry", ["group", "group_points"])
def test_running_out_of_memory_raises_memory_error(failing_allocations, entry):
    rng = np.random.default_rng(11)
    pts = rng.integers(0, 3000, size=(20_000, 2), dtype=np.int32)
    want = varkel.group(pts, 3).labels
    failures = 0
    # Fail the first, second, ... allocation of a call, until a call needs fewer.
    for k in range(1, 200):
        varkel.release_memory()
        failing_allocations(k)
        try:
            labels = varkel.group(pts, 3, stats=True).labels if entry == "group" else varkel.group_points(pts, 3)[0]
        except MemoryError:
            failures += 1
            continue
        finally:
            failing_allocations(0)
        np.testing.assert_array_equal(labels, want)
        break
    else:
        pytest.fail("every call ran out of memory")
    assert failures >= 1
    # Whatever failed, the next call is whole.
    np.testing.assert_array_equal(varkel.group(pts, 3).labels, want)


def test_import_and_group_work_without_matplotlib():
    code = (
        "import sys; sys.modules['matplotlib'] = None\n"
        "import numpy as np, varkel\n"
        "print(varkel.group(np.array([[0, 0], [1, 1]], dtype=np.int32), 2).n_groups)\n"
        "try:\n"
        "    varkel.plot([[0, 0]], [0], 'x.png')\n"
        "except ImportError as e:\n"
        "    print('ImportError:', e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    lines = out.splitlines()
    assert lines[0] == "1"
    assert lines[1].startswith("ImportError:") and "matplotlib" in lines[1] and "install" in lines[1]


INTEGER_DTYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64, ">i4", ">i8"]


@settings(max_examples=300, deadline=None)
@given(
    data=st.data(),
    dtype=st.sampled_from(INTEGER_DTYPES),
    n=st.integers(0, 30),
    order=st.sampled_from(["C", "F", "strided"]),
)
def test_conversion_keeps_every_value_or_refuses(data, dtype, n, order):
    dtype = np.dtype(dtype)
    info = np.iinfo(dtype)
    values = data.draw(hnp.arrays(dtype, (n, 2), elements=st.integers(int(info.min), int(info.max))))
    if order == "F":
        values = np.asfortranarray(values)
    elif order == "strided":
        values = np.repeat(values, 2, axis=0)[::2]
    exact = [[int(v) for v in row] for row in values.tolist()]
    fits = all(I32.min <= v <= I32.max for row in exact for v in row)
    if not fits:
        with pytest.raises(OverflowError):
            varkel.as_points(values)
        return
    converted = varkel.as_points(values)
    assert converted.dtype == np.int32 and converted.flags.c_contiguous and converted.shape == (n, 2)
    assert converted.tolist() == exact
    # Only a copy when needed: a one-row Fortran array is C-contiguous as well.
    assert (converted is values) == (dtype == np.dtype(np.int32) and values.flags.c_contiguous)


NAN_POINT = np.array([[0.0, 0.0], [np.nan, 1.0]])
# The compiled entries called past the package's own checks: each refusal says what was wrong.
ENGINE_REFUSALS = [
    ("group eps", lambda: _varkel.group(BASE, 0, 1, False), "eps must be at least 1, got 0"),
    ("group threads", lambda: _varkel.group(BASE, 2, -1, False), "threads must be at least 0, got -1"),
    ("label eps", lambda: _varkel.label_mask(np.ones((2, 2), np.uint8), 0, 1, False), "eps must be at least 1, got 0"),
    ("label threads", lambda: _varkel.label_mask(np.ones((2, 2), np.uint8), 2, -1, True), "threads must be at least 0"),
    ("density eps", lambda: _varkel.density(BASE, float("nan"), 1, 2, 0, False, -1, True), "eps must be a finite number above 0"),
    ("density min_samples", lambda: _varkel.density(BASE, 1.5, 1, 0, 0, False, -1, True), "min_samples must be at least 1, got 0"),
    ("density metric", lambda: _varkel.density(BASE, 1.5, 1, 2, 7, False, -1, True), "no metric numbered 7"),
    ("density threads", lambda: _varkel.density(BASE, 1.5, -2, 2, 0, False, -1, True), "threads must be at least 0, got -2"),
    ("density NaN", lambda: _varkel.density(NAN_POINT, 1.5, 1, 2, 0, True, -1, False), "NaN or infinity"),
]


@pytest.mark.parametrize("call,message", [c[1:] for c in ENGINE_REFUSALS], ids=[c[0] for c in ENGINE_REFUSALS])
def test_engine_refusals_name_the_argument(call, message):
    with pytest.raises(ValueError, match=message):
        call()
    # The engine that refused goes back to the pool whole.
    assert varkel.group(BASE, 2).labels.tolist() == BASE_LABELS
