"""The command line's readers on damaged files: whatever the bytes, a result or a message naming the
user's path with exit code 1 or 2, never a traceback, and no file of the run's own left behind."""
import io

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from varkel import _cli


def _npy(array):
    buf = io.BytesIO()
    np.save(buf, array)
    return buf.getvalue()


POINTS = np.array([[0, 3], [2, 3], [3, 1], [9, 9], [-5, 7], [-4, 8]], dtype=np.int32)
# Each seed is a good file of its kind; the fuzzer damages it.
SEEDS = {
    "p.csv": b"id,x,y,name\n1,0,3,a\n2,2,3,b\n3,3,1,\"c,d\"\n4,9,9,e\n",
    "p.tsv": b"x\ty\r\n0\t3\r\n2\t3\r\n3\t1\r\n",
    "p.npy": _npy(POINTS),
    "f.npy": _npy(POINTS.astype(np.float64)),
    "idata.txt": b"0,0,2\n0,3\n2,3\n3,1\n9,9\n",
    "z.csv": b"x,y,z\n0,3,1\n2,3,\"2\"\n3,1,1\n9,9,9\n",
    "z.npy": _npy(np.column_stack([POINTS, POINTS[:, 0]])),
}


@st.composite
def damaged(draw):
    name = draw(st.sampled_from(sorted(SEEDS)))
    data = bytearray(SEEDS[name])
    for _ in range(draw(st.integers(1, 4))):
        kind = draw(st.sampled_from(["flip", "insert", "delete", "truncate", "byte"]))
        at = draw(st.integers(0, max(len(data) - 1, 0)))
        if kind == "flip" and data:
            data[at] ^= 1 << draw(st.integers(0, 7))
        elif kind == "byte" and data:
            data[at] = draw(st.sampled_from(b" }{',:\"\n\r\t;-.e0\x00\xff"))
        elif kind == "insert":
            data[at:at] = draw(st.binary(min_size=1, max_size=8))
        elif kind == "delete":
            del data[at : at + draw(st.integers(1, 8))]
        else:
            del data[at:]
    return name, bytes(data)


# Density grouping takes the readers' float paths as well as the integer ones.
MODES = [(), ("--min-samples", "2", "--eps", "1.5")]


@pytest.mark.parametrize("mode", MODES, ids=["group", "density"])
@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(case=damaged())
def test_damaged_files_give_a_result_or_a_message(tmp_path_factory, capsys, mode, case):
    name, data = case
    folder = tmp_path_factory.mktemp("fuzz")
    path = folder / name
    path.write_bytes(data)
    out = folder / "out.csv"
    code = _cli.main([str(path), "--output", str(out), *mode])
    _, err = capsys.readouterr()
    assert "Traceback" not in err
    if code == 0:
        assert out.exists()
    else:
        assert code in (1, 2), err
        assert str(path) in err or path.name in err, err
        assert not out.exists()
    # Only the input and the requested output: no temporary left behind.
    assert {p.name for p in folder.iterdir()} <= {name, "out.csv"}
