"""Dice and cross-entropy + Dice criteria for per-pixel class scores.

Scores are (B, K, H, W) logits, targets (B, H, W) int64 labels below K; class 0 is the
background. Both criteria return a 0-dimensional tensor through which gradients reach the
scores.
"""

from tovra import _check, _core
from tovra._modules import CppModule, python_class


@python_class(_core.models.DiceLoss)
class DiceLoss(CppModule):
    """Per-class Dice loss, ignoring background (class 0)."""

    def __init__(self, smooth=1.0, ignore_index=0):
        super().__init__(_core.models.DiceLoss(_check.real("smooth", smooth),
                                               _check.integer("ignore_index", ignore_index)))

    # Read at every call: a changed value takes effect on the next one.
    @property
    def smooth(self):
        return self._cpp.smooth

    @smooth.setter
    def smooth(self, value):
        self._cpp.smooth = _check.real("smooth", value)

    @property
    def ignore_index(self):
        return self._cpp.ignore_index

    @ignore_index.setter
    def ignore_index(self, value):
        self._cpp.ignore_index = _check.integer("ignore_index", value)

    def forward(self, logits, targets):
        return self._cpp.forward(logits, targets)


@python_class(_core.models.CEDiceLoss)
class CEDiceLoss(CppModule):
    """Combined CrossEntropy + Dice loss."""

    def __init__(self, ce_weight=0.5, dice_weight=0.5, ignore_index=0):
        super().__init__(_core.models.CEDiceLoss(_check.real("ce_weight", ce_weight),
                                                 _check.real("dice_weight", dice_weight),
                                                 _check.integer("ignore_index", ignore_index)))

    @property
    def ce_weight(self):
        return self._cpp.ce_weight

    @ce_weight.setter
    def ce_weight(self, value):
        self._cpp.ce_weight = _check.real("ce_weight", value)

    @property
    def dice_weight(self):
        return self._cpp.dice_weight

    @dice_weight.setter
    def dice_weight(self, value):
        self._cpp.dice_weight = _check.real("dice_weight", value)

    def forward(self, logits, targets):
        return self._cpp.forward(logits, targets)
