"""Continuum removal: every spectrum divided by its upper convex hull (after a lift to
positive values), keeping absorption features and removing overall level and slope."""

from tovra import _check, _core
from tovra._modules import CppModule, python_class


@python_class(_core.models.ContinuumRemoval)
class ContinuumRemoval(CppModule):
    """(B, D, H, W) float32 → (B, D, H, W), each spectrum along D divided by its continuum."""

    def __init__(self, use_fp16=False):
        super().__init__(_core.models.ContinuumRemoval(_check.flag("use_fp16", use_fp16)))

    @property
    def use_fp16(self):
        return self._cpp.use_fp16

    def forward(self, x):
        return self._cpp.forward(x)
