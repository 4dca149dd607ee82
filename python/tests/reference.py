"""Independent references for the suites: numpy and scipy only, nothing of varkel."""
import os
import re

import numpy as np
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components
from scipy.spatial import cKDTree

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CASES = os.path.join(REPO, "test", "driver", "cases")


def number_like_varkel(component):
    """Component ids to labels: 0 for a component of one point, 1..G by lowest index."""
    component = np.asarray(component)
    n = component.size
    if n == 0:
        return np.zeros(0, dtype=np.int32), 0
    sizes = np.bincount(component)
    # First index of each component, then rank the components of two or more by it.
    first = np.full(sizes.size, n, dtype=np.int64)
    np.minimum.at(first, component, np.arange(n))
    grouped = np.flatnonzero(sizes >= 2)
    ranked = grouped[np.argsort(first[grouped], kind="stable")]
    number = np.zeros(sizes.size, dtype=np.int32)
    number[ranked] = np.arange(1, ranked.size + 1, dtype=np.int32)
    return number[component], int(ranked.size)


def _components(n, i, j):
    graph = coo_matrix((np.ones(i.size, dtype=np.int8), (i, j)), shape=(n, n))
    return connected_components(graph, directed=False)[1]


def labels_kdtree(points, eps):
    """Neighbour pairs from a k-d tree in the maximum norm: integers with |d| < eps have |d| <= eps - 1."""
    pts = np.asarray(points, dtype=np.float64).reshape(-1, 2)
    n = pts.shape[0]
    if n == 0:
        return number_like_varkel(np.zeros(0, dtype=np.int64))
    # Coordinates up to 2^32 apart are exact in float64; the radius too.
    pairs = cKDTree(pts).query_pairs(r=float(eps - 1), p=np.inf, output_type="ndarray")
    return number_like_varkel(_components(n, pairs[:, 0], pairs[:, 1]))


def labels_brute(points, eps):
    """Every pair compared, in 64-bit integers: for small sets."""
    pts = np.asarray(points, dtype=np.int64).reshape(-1, 2)
    n = pts.shape[0]
    dx = np.abs(pts[:, None, 0] - pts[None, :, 0])
    dy = np.abs(pts[:, None, 1] - pts[None, :, 1])
    i, j = np.nonzero((dx < eps) & (dy < eps))
    return number_like_varkel(_components(n, i, j))


def stats_from_labels(points, labels, g):
    """Per-group count, first index, bounding box and coordinate sums, recomputed with numpy."""
    pts = np.asarray(points, dtype=np.int64)
    rows = []
    for k in range(1, g + 1):
        members = np.flatnonzero(labels == k)
        p = pts[members]
        rows.append(
            (
                members.size,
                members[0],
                p[:, 0].min(),
                p[:, 1].min(),
                p[:, 0].max(),
                p[:, 1].max(),
                p[:, 0].sum(),
                p[:, 1].sum(),
            )
        )
    return rows


# The driver's scan of one piece, written from its rules with regular
# expressions: "%d" skips white space, takes a sign and digits; the next
# comma must follow at once. A zero byte ends the text.
_NUMBER = re.compile(rb"[ \t\n\v\f\r]*([+-]?[0-9]+)")


def scan_piece(piece, count):
    """@return (values, out_of_range): the numbers stored (missing ones absent), and whether a number was outside int32."""
    text = piece.split(b"\0", 1)[0]
    values = []
    at = 0
    for k in range(count):
        if k > 0:
            if text[at : at + 1] != b",":
                break
            at += 1
        m = _NUMBER.match(text, at)
        if not m:
            break
        v = int(m.group(1))
        if not -(2**31) <= v < 2**31:
            return values, True
        values.append(v)
        at = m.end()
    return values, False


def split_pieces(data):
    """The file's bytes as the driver reads them: up to 255 bytes each, ending after a line end."""
    pieces = []
    start = 0
    while start < len(data):
        end = data.find(b"\n", start, start + 255)
        stop = end + 1 if end >= 0 else min(start + 255, len(data))
        pieces.append(data[start:stop])
        start = stop
    return pieces


def read_reference(data):
    """@return ("ok", points, eps) or ("refused", message as text)."""
    pieces = split_pieces(data)
    if not pieces:
        return ("refused", "idata.txt READ ERROR!")
    head, bad = scan_piece(pieces[0], 3)
    if bad:
        return ("refused", "idata.txt RANGE ERROR!(1)")
    eps = head[2] if len(head) == 3 else 0
    if not 2 <= eps <= 4095:
        return ("refused", f"閾値 ERROR!({eps})")
    points = []
    for number, piece in enumerate(pieces[1:]):
        xy, bad = scan_piece(piece, 2)
        if bad:
            return ("refused", f"idata.txt RANGE ERROR!({number + 2})")
        points.append((xy + [0, 0])[:2])
        if len(points) > 1_000_000:
            return ("refused", "点列が1000000件を超えた")
    return ("ok", np.array(points, dtype=np.int32).reshape(-1, 2), eps)


def group_file_reference(points, labels, newline="\n"):
    """The driver's group file, from its description, as text (encode with cp932)."""
    labels = np.asarray(labels)
    out = [f"グループ数={int(labels.max()) if labels.size else 0}"]
    for g in sorted(set(labels.tolist())):
        members = np.flatnonzero(labels == g)
        out.append(f"グループ番号={g},ビット数={members.size}")
        out.extend(f"{i + 2},{points[i][0]},{points[i][1]}" for i in members)
    return "".join(line + newline for line in out)
