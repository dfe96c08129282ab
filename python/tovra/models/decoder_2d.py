"""The expanding half of HyperspectralNet: a U-Net decoder mirroring Encoder2D."""

from tovra import _check, _core
from tovra._modules import CppModule, python_class


@python_class(_core.models.Decoder2D)
class Decoder2D(CppModule):
    """Four up-sampling stages 16b → 8b → 4b → 2b → b, each joined with its skip, then 1×1 scores."""

    def __init__(self, num_classes, base_filters):
        super().__init__(_core.models.Decoder2D(_check.integer("num_classes", num_classes),
                                                _check.integer("base_filters", base_filters)))

    def forward(self, bottleneck, skips):
        """bottleneck (B, 16b, ⌊H/16⌋, ⌊W/16⌋) and skips [e1 … e4] → (B, num_classes, H, W)."""
        return self._cpp.forward(bottleneck, list(skips))
