"""Squeeze-and-excitation: each channel rescaled by a gate learnt from all channels' means."""

from tovra import _check, _core
from tovra._modules import CppModule, python_class


@python_class(_core.models.SEBlock)
class SEBlock(CppModule):
    """x · σ(W₂ ReLU(W₁ avgpool(x))), `fc` = Linear(C, C/16) → ReLU → Linear(C/16, C) → Sigmoid."""

    def __init__(self, channels, reduction=16):
        super().__init__(_core.models.SEBlock(_check.integer("channels", channels),
                                              _check.integer("reduction", reduction)))

    def forward(self, x):
        """(B, C, H, W) → the same shape."""
        return self._cpp.forward(x)
