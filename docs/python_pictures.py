"""Draws the pictures of docs/python.md: build/venv/bin/python docs/python_pictures.py (from the repository root)."""
import numpy as np

import varkel

points, eps = varkel.read_points("examples/idata.txt")
labels = varkel.group(points, eps).labels
varkel.plot(points, labels, "docs/python_groups.png", y_down=True, size=4.5, eps=eps, what="examples/idata.txt")

# A 4096 x 4096 bit image with 1% of its pixels set, grouped 8-connected.
mask = np.random.default_rng(7).random((4096, 4096)) < 0.01
rows, cols = np.nonzero(mask)
bits = np.stack([cols, rows], axis=1).astype(np.int32)
labels = varkel.group(bits, 2).labels
what = "1% of a 4096 x 4096 bit image"
varkel.plot(bits, labels, "docs/python_bits_1pct.png", y_down=True, eps=2, what=what)
varkel.plot(bits, labels, "docs/python_bits_1pct_zoom.png", y_down=True, eps=2, what=what, window=(0, 255, 0, 127), lone="show")

# 10^6 uniform points in a square of side 2^16: about a thousand groups among lone points.
uniform = np.random.default_rng(7).integers(0, 2**16, size=(1_000_000, 2), dtype=np.int32)
what = "uniform in a square of side 65,536"
varkel.plot(uniform, varkel.group(uniform, 2).labels, "docs/python_uniform_1e6.png", eps=2, what=what)

# Blobs in a periodic cube of side 512, some across its faces, among lone points; grouped with
# box=512 so that a blob cut by a face is one group.
rng = np.random.default_rng(7)
side, eps = 512, 3
centres = rng.integers(0, side, size=(40, 3))
centres[:6, 0] = side - 2  # these straddle the x faces
centres[6:10, 2] = 1  # these the z faces
blobs = [np.rint(c + rng.normal(0, 5, size=(500, 3))) for c in centres]
cloud = np.concatenate(blobs + [rng.integers(0, side, size=(1500, 3))]).astype(np.int64) % side
cloud = cloud.astype(np.int32)
what = "40 blobs in a periodic cube of side 512"
labels = varkel.group(cloud, eps, box=side).labels
varkel.plot(cloud, labels, "docs/python_cloud3d.png", size=7.5, eps=eps, what=what, colour_by="group", outline=8)
