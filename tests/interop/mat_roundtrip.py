"""Interop check of tovra's MAT files with SciPy.

Usage: mat_roundtrip.py DIR

Reads DIR/cpp.mat (written by tovra: "cube" double (2, 3, 4) with value 100 i + 10 j + k,
"labels" uint8 (2, 3)) and checks it; writes DIR/py.mat with the same cube in several
MATLAB classes for tovra to read.
"""
import os
import sys

import numpy as np
import scipy.io as sio

folder = sys.argv[1]
i, j, k = np.meshgrid(np.arange(2), np.arange(3), np.arange(4), indexing="ij")
cube = (100 * i + 10 * j + k).astype(np.float64)

got = sio.loadmat(os.path.join(folder, "cpp.mat"))
assert got["cube"].shape == (2, 3, 4), got["cube"].shape
assert np.array_equal(got["cube"], cube), got["cube"]
assert got["labels"].dtype == np.uint8 and np.array_equal(got["labels"], cube[:, :, 1].astype(np.uint8))

sio.savemat(os.path.join(folder, "py.mat"), {
    "cube_double": cube, "cube_single": cube.astype(np.float32),
    "cube_uint16": (cube + 65000).astype(np.uint16), "cube_int16": (cube - 300).astype(np.int16),
    "cube_uint8": cube.astype(np.uint8), "mask": cube[:, :, 0] > 100,
})
sio.savemat(os.path.join(folder, "py_v4.mat"), {"cube2d": cube[:, :, 2]}, format="4")
print("ok")
