"""The criterion factory of node training.

build_criterion(loss_type, focal_gamma, ignore_index) gives criterion(scores, target):
scores (B, K, H, W), target (B, H, W) int64; pixels of target ignore_index never count, and
a batch without a counted pixel gives 0. Losses: "ce", "squared_ce", "focal", "dice".
"""

from tovra import _check, _core


def build_criterion(loss_type="ce", focal_gamma=2.0, ignore_index=0):
    """A criterion(scores, target) → 0-dimensional loss tensor; ValueError for an unknown name."""
    return _core.models.build_criterion(_check.text("loss_type", loss_type), _check.real("focal_gamma", focal_gamma),
                                        _check.integer("ignore_index", ignore_index))
