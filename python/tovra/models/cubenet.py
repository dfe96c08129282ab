"""HyperspectralNet: the per-pixel segmentation network.

continuum removal → spectral 3D stack → squeeze-excitation → 2D encoder → 2D decoder, from
tiles (B, num_bands, H, W) to class scores (B, num_classes, H, W) for H, W ≥ 16.
"""

from tovra import _check, _core
from tovra._modules import CppModule, python_class
from tovra.models import decoder_2d, planenc, se_block, voxstack  # noqa: F401  (child classes)
from tovra.preprocessing import continuum_removal  # noqa: F401


@python_class(_core.models.HyperspectralNet)
class HyperspectralNet(CppModule):
    """Fields continuum_removal, spectral_3d, se_block, encoder, decoder; the squeeze-excitation
    block and the encoder are sized from spectral_3d.out_channels."""

    def __init__(self, num_bands, num_classes, num_filters=8, num_blocks=3, base_filters=32, use_fp16=False):
        super().__init__(_core.models.HyperspectralNet(
            _check.integer("num_bands", num_bands), _check.integer("num_classes", num_classes),
            _check.integer("num_filters", num_filters), _check.integer("num_blocks", num_blocks),
            _check.integer("base_filters", base_filters), _check.flag("use_fp16", use_fp16)))

    def forward(self, x):
        """(B, num_bands, H, W) of any floating type → (B, num_classes, H, W) scores."""
        return self._cpp.forward(x)
