"""The spectral front end of HyperspectralNet: 3D convolutions over (band, row, column).

A tile (B, D, H, W) becomes a one-channel volume (B, 1, D, H, W), a stack of Conv3d →
BatchNorm3d → ReLU blocks filters it, and the filter and band axes fold into channels,
filter outer: output channel f × D + d is filter f at band d.
"""

from tovra import _check, _core
from tovra._modules import CppModule, python_class


@python_class(_core.models.Single3DBlock)
class Single3DBlock(CppModule):
    """Conv3d (padding k // 2 per axis) → BatchNorm3d → ReLU (in place), as `block`."""

    def __init__(self, in_filters, out_filters, kernel_size=(7, 3, 3)):
        super().__init__(_core.models.Single3DBlock(
            _check.integer("in_filters", in_filters), _check.integer("out_filters", out_filters),
            _check.triple("kernel_size", kernel_size)))

    def forward(self, x):
        """(N, in_filters, D, H, W) → (N, out_filters, D′, H′, W′)."""
        return self._cpp.forward(x)


@python_class(_core.models.Spectral3DStack)
class Spectral3DStack(CppModule):
    """`num_blocks` Single3DBlocks (1 → F, then F → F) in `stack`; out_channels = F × num_bands."""

    def __init__(self, num_bands, num_filters=8, num_blocks=3, kernel_size=(7, 3, 3)):
        super().__init__(_core.models.Spectral3DStack(
            _check.integer("num_bands", num_bands), _check.integer("num_filters", num_filters),
            _check.integer("num_blocks", num_blocks), _check.triple("kernel_size", kernel_size)))

    @property
    def out_channels(self):
        """num_filters × num_bands: the output's channels for num_bands input bands."""
        return self._cpp.out_channels

    def forward(self, x):
        """(B, D, H, W) → (B, F × D′, H′, W′)."""
        return self._cpp.forward(x)
