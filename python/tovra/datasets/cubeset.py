"""One labelled hyperspectral scene from MATLAB files, as a torch dataset of one sample."""

import numpy as np
import torch
from torch.utils.data import Dataset

from tovra import _check, _core


class HyperspectralDataset(Dataset):
    """A scene (cube and label map from `.mat` files) with a seeded per-class split.

    The cube (H, W, B) is normalised with one global statistic (standardised, or min-max
    scaled to [0, 1] with `use_fp16`) and permuted to `data` (B, H, W); `labels` is the
    (H, W) label map. The labelled pixels of every class are shuffled with NumPy's legacy
    generator seeded with `seed` and split into `train_coords`, `val_coords` and
    `test_coords` (NumPy (N, 2) arrays of (row, column)), pixel for pixel as NumPy does.
    `coords` is the set named by `split`, `split_mask` the label at its pixels and 0
    elsewhere. The dataset has length 1; its item is (data, split_mask).
    """

    def __init__(self, data_path, gt_path, split="train", train_ratio=0.2, val_ratio=0.1, data_key=None,
                 labels_key=None, seed=42, use_fp16=False):
        r = _core.datasets.load_hyperspectral_dataset(
            _check.path("data_path", data_path), _check.path("gt_path", gt_path), _check.text("split", split),
            _check.real("train_ratio", train_ratio), _check.real("val_ratio", val_ratio),
            _check.optional(_check.text, "data_key", data_key),
            _check.optional(_check.text, "labels_key", labels_key), _check.integer("seed", seed),
            _check.flag("use_fp16", use_fp16))
        self.data = r["data"]
        self.labels = r["labels"]
        self.num_bands = r["num_bands"]
        self.num_classes = r["num_classes"]
        self.train_coords = r["train_coords"].numpy()
        self.val_coords = r["val_coords"].numpy()
        self.test_coords = r["test_coords"].numpy()
        self.coords = {"train": self.train_coords, "val": self.val_coords, "test": self.test_coords}[split]
        self.split_mask = r["split_mask"]
        self.data_key = r["data_key"]
        self.labels_key = r["labels_key"]

    def __len__(self):
        return 1

    def __getitem__(self, idx):
        return self.data, self.split_mask


def _find_keys(mat):
    """(data key, labels key) of a mapping of variable names to arrays, as scipy.io.loadmat
    gives it: names starting with "__" are skipped; the last three-dimensional entry is the
    cube, the last two-dimensional one the label map. ValueError when either is missing."""
    _check.mapping("mat", mat)
    ranks = []
    for name, value in mat.items():
        if not isinstance(name, str):
            raise TypeError(f"mat must map variable names (strings) to arrays, got the key {name!r}")
        if name.startswith("__"):
            ranks.append((name, -1))
            continue
        ranks.append((name, value.dim() if isinstance(value, torch.Tensor) else np.asarray(value).ndim))
    return _core.datasets._find_keys(ranks)
