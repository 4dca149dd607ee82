"""The docs: the example of docs/python.md runs as written, every figure comes from the results file, every link leads somewhere."""
import json
import os
import re
import shutil
import subprocess
import sys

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


def test_pictures_counts_as_documented():
    # The counts docs/python.md gives for its pictures are facts of their data, made here as
    # docs/python_pictures.py makes it; a change of the data or the grouping shows up here.
    import numpy as np

    import varkel

    with open(DOC, encoding="utf-8") as f:
        text = " ".join(f.read().split())
    mask = np.random.default_rng(7).random((4096, 4096)) < 0.01
    rows, cols = np.nonzero(mask)
    bits = np.stack([cols, rows], axis=1).astype(np.int32)
    labels = varkel.group(bits, 2).labels
    groups, lone = int(labels.max()), float(np.mean(labels == 0))
    corner = (bits[:, 0] <= 255) & (bits[:, 1] <= 127)
    in_view = len(set(labels[corner].tolist()) - {0})
    uniform = np.random.default_rng(7).integers(0, 2**16, size=(1_000_000, 2), dtype=np.int32)
    ulabels = varkel.group(uniform, 2).labels
    pairs = np.bincount(ulabels)[1:]
    assert (pairs == 2).all()
    for fact in (f"({len(bits):,} points, {groups:,} groups of 8-connected pixels, {lone:.0%} of the points lone)",
                 f"the {in_view} groups in view", f"largest of {groups:,} groups", f"a set of {lone:.0%} lone points",
                 f"{len(pairs):,} groups of two points among {np.mean(ulabels == 0):.1%} lone points"):
        assert fact in text, fact


DOCS = ["README.md", *(os.path.join("docs", f) for f in sorted(os.listdir(os.path.join(REPO, "docs"))) if f.endswith(".md")),
        *(os.path.join("bench", f) for f in sorted(os.listdir(os.path.join(REPO, "bench"))) if f.endswith(".md"))]


def test_figures_match_the_results_file():
    # Every figure in the docs is filled from bench/results.jsonl; --check fails on one typed by hand
    # over a mark, or on a results file changed without the docs.
    done = subprocess.run([sys.executable, os.path.join(REPO, "tools", "figures.py"), "--check"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def anchors(path):
    """The anchors a markdown file's headings get, as GitHub makes them."""
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"```.*?```", "", f.read(), flags=re.S)
    out = set()
    for heading in re.findall(r"^#+ (.*)$", text, re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        out.add(slug)
    return out


@pytest.mark.parametrize("doc", DOCS)
def test_links_lead_somewhere(doc):
    path = os.path.join(REPO, doc)
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"```.*?```", "", f.read(), flags=re.S)
    broken = []
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", target):
            continue
        file, _, anchor = target.partition("#")
        where = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
        if not os.path.exists(where):
            broken.append(f"{target}: no such file")
        elif anchor and where.endswith(".md") and anchor not in anchors(where):
            broken.append(f"{target}: no heading #{anchor}")
    assert not broken, f"{doc}: " + "; ".join(broken)


@pytest.mark.parametrize("given, value", [(["--value", "45"], 45), (["--callgrind", "OUT", "--per", "1e6"], 453.8)])
def test_record_puts_a_tools_figure_in_the_results_file(tmp_path, given, value):
    # A figure from callgrind goes into the file as a row with its configuration, and replaces its earlier value.
    (tmp_path / "OUT").write_text("events: Ir\nsummary: 453766688\n")
    given = [str(tmp_path / a) if a == "OUT" else a for a in given]
    results = tmp_path / "results.jsonl"
    base = [sys.executable, os.path.join(REPO, "bench", "results_file.py"), "record", "--bench", "profile",
            "--workload", "sparse", "--size", "1e6", "--contender", "engine", "--statistic", "instructions",
            "--unit", "instr/pt", "--config", "part=walk", "--run", "callgrind", "--load", "1", "--file", str(results)]
    for args in (["--value", "7"], given):
        done = subprocess.run(base + args, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
    (row,) = [json.loads(line) for line in results.read_text().splitlines()]
    assert (row["size"], row["config"], row["value"], row["load"]) == (10**6, {"part": "walk"}, value, 1)
    done = subprocess.run(base, capture_output=True, text=True, timeout=60)
    assert done.returncode != 0 and "--value" in done.stderr
