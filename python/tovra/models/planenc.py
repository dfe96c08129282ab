"""The contracting half of HyperspectralNet: a four-stage 2D encoder with skips."""

from tovra import _check, _core
from tovra._modules import CppModule, python_class


@python_class(_core.models.ConvBlock)
class ConvBlock(CppModule):
    """Conv2d 3×3 → BatchNorm2d → ReLU → Dropout2d → Conv2d 3×3 → BatchNorm2d → ReLU, as `block`."""

    def __init__(self, in_channels, out_channels, dropout=0.3):
        super().__init__(_core.models.ConvBlock(
            _check.integer("in_channels", in_channels), _check.integer("out_channels", out_channels),
            _check.real("dropout", dropout)))

    def forward(self, x):
        """(N, in_channels, H, W) → (N, out_channels, H, W)."""
        return self._cpp.forward(x)


@python_class(_core.models.Encoder2D)
class Encoder2D(CppModule):
    """enc1 … enc4 (in → b → 2b → 4b → 8b), a shared 2×2 max-pool and a bottleneck (8b → 16b)."""

    def __init__(self, in_channels, base_filters=64):
        super().__init__(_core.models.Encoder2D(
            _check.integer("in_channels", in_channels), _check.integer("base_filters", base_filters)))

    def forward(self, x):
        """(B, in_channels, H, W) → (bottleneck, [e1, e2, e3, e4]), skips finest first."""
        bottleneck, skips = self._cpp.forward(x)
        return bottleneck, list(skips)
