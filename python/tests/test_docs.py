"""The example of docs/python.md runs as written, from the repository root."""
import os
import re
import shutil

import pytest

from reference import REPO

DOC = os.path.join(REPO, "docs", "python.md")


def test_documented_example_runs(tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    with open(DOC, encoding="utf-8") as f:
        (code,) = re.findall(r"```python\n(.*?)```", f.read(), re.S)
    # Run where the example expects the repository root, without writing into it.
    shutil.copytree(os.path.join(REPO, "examples"), tmp_path / "examples")
    monkeypatch.chdir(tmp_path)
    scope = {}
    exec(compile(code, DOC, "exec"), scope)
    assert scope["res"].n_groups == 5
    assert scope["labels"].tolist() == [1, 1, 1, 0]
    assert (tmp_path / "odata.txt").read_bytes().startswith("グループ数=5".encode("cp932"))
    assert (tmp_path / "groups.png").read_bytes()[:4] == b"\x89PNG"
