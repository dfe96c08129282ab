"""Class trees: built from a scene's training pixels, and checked against its classes.

A tree is nested dicts {"classes": [...], "left": {...} or None, "right": {...} or None}, the
form train_tree and train_node take and a run writes to tree.json.
"""

import torch

from tovra import _check, _core


def build_tree(data, labels, train_coords, classes=None):
    """The class tree a run builds when it is given none: the mean spectrum of every class
    over its training pixels, then, recursively, each set of classes split in two by 2-means
    on those means (Euclidean distance, seeded with the two classes farthest apart), down to
    single classes; deterministic (ties go to the lower class id; the left side holds the
    lowest class id).

    data (B, H, W) float32 (the normalised cube), labels (H, W), train_coords (N, 2) rows of
    (row, column); `classes` the classes to arrange (default: every class with a training
    pixel). ValueError naming a class without training pixels."""
    data = _check.tensor("data", data, torch.float32)
    labels = _check.tensor("labels", labels, torch.int64)
    train_coords = _check.coords("train_coords", train_coords)
    if classes is None:
        at = labels[train_coords[:, 0], train_coords[:, 1]]
        classes = torch.unique(at[at > 0]).tolist()
    return _core.pipeline.build_class_tree(data, labels, train_coords, _check.integers("classes", classes))


def check_tree(tree, classes):
    """Checks a class tree against a scene's classes: every class exactly once among the
    leaves, none the scene lacks, every inner node the union of its two children, no node
    with one child. ValueError naming the first problem."""
    _check.mapping("tree", tree)
    _core.pipeline.validate_class_tree(tree, _check.integers("classes", classes))
