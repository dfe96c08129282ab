"""HyperspectralNet: the per-pixel segmentation network.

continuum removal → spectral 3D stack → squeeze-excitation → 2D encoder → 2D decoder, from
tiles (B, num_bands, H, W) to class scores (B, num_classes, H, W) for H, W ≥ 16.

A Python module of PyTorch's layers and tovra's operators, with the names the C++ network
and every weight file use (spectral_3d.stack.0.block.0.weight, …), so that state dicts move
both ways and both compute the same values. Sub-modules can be replaced and watched with
hooks as in any module. For one scene (batch 1) whose squeeze-and-excitation block and
encoder are the network's own classes and that no hook watches there, the gate goes into
the encoder's first convolution's weights instead of writing a gated copy of the features
(the same values, as the C++ network does).
"""

import torch
from torch import nn

from tovra import _check, _ops
from tovra.models.decoder_2d import Decoder2D
from tovra.models.planenc import ConvBlock, Encoder2D
from tovra.models.se_block import SEBlock
from tovra.models.voxstack import Spectral3DStack
from tovra.preprocessing.continuum_removal import ContinuumRemoval


def _gate_fusable(net, y):
    se, encoder = net.se_block, net.encoder
    if y.shape[0] != 1 or type(se) is not SEBlock or type(encoder) is not Encoder2D or type(encoder.enc1) is not ConvBlock:
        return False
    block = encoder.enc1.block
    if type(block) is not nn.Sequential or len(block) < 1 or type(block[0]) is not nn.Conv2d:
        return False
    return _ops.unobserved(se, encoder, encoder.enc1, block, block[0])


class HyperspectralNet(nn.Module):
    """Fields continuum_removal, spectral_3d, se_block, encoder, decoder; the squeeze-excitation
    block and the encoder are sized from spectral_3d.out_channels."""

    def __init__(self, num_bands, num_classes, num_filters=8, num_blocks=3, base_filters=32, use_fp16=False):
        super().__init__()
        num_bands = _check.integer("num_bands", num_bands)
        num_classes = _check.integer("num_classes", num_classes)
        num_filters = _check.integer("num_filters", num_filters)
        num_blocks = _check.integer("num_blocks", num_blocks)
        base_filters = _check.integer("base_filters", base_filters)
        use_fp16 = _check.flag("use_fp16", use_fp16)
        if num_bands <= 0 or num_classes <= 0:
            raise ValueError(f"HyperspectralNet: num_bands and num_classes must be positive, got {num_bands}, "
                             f"{num_classes}")
        self.continuum_removal = ContinuumRemoval(use_fp16=use_fp16)
        #: False: the spectra reach the spectral stack as they are (the C++ network's
        #: continuum_removal option; a member whose record says "continuum_removal": False).
        #: The module stays, so the stored names are the same.
        self.removes_continuum = True
        self.spectral_3d = Spectral3DStack(num_bands=num_bands, num_filters=num_filters, num_blocks=num_blocks)
        channels = self.spectral_3d.out_channels
        self.se_block = SEBlock(channels=channels)
        self.encoder = Encoder2D(in_channels=channels, base_filters=base_filters)
        self.decoder = Decoder2D(num_classes=num_classes, base_filters=base_filters)

    def forward(self, x):
        """(B, num_bands, H, W) of any floating type → (B, num_classes, H, W) scores. Continuum
        removal runs on float32 with CUDA mixed precision switched off; the rest runs under
        the caller's mixed-precision state."""
        if x.dim() != 4:
            raise RuntimeError(f"HyperspectralNet: expected (B, num_bands, H, W), got {list(x.shape)}")
        if not x.is_floating_point():
            raise RuntimeError(f"HyperspectralNet: expected a floating-point input, got {x.dtype}")
        y = self._removed(x.float())
        y = self.spectral_3d(y)
        if not torch.jit.is_scripting():
            if _gate_fusable(self, y):
                z = self.encoder.enc1.first_gated(y, self.se_block.gate(y)[0])
                bottleneck, skips = self.encoder.forward_after_first(z)
                return self.decoder(bottleneck, skips)
        bottleneck, skips = self.encoder(self.se_block(y))
        return self.decoder(bottleneck, skips)

    def _removed(self, x):
        if not self.removes_continuum:
            return x
        if not torch.jit.is_scripting():
            if torch.is_autocast_enabled():  # CUDA's mixed precision
                with torch.autocast("cuda", enabled=False):
                    return self.continuum_removal(x)
        return self.continuum_removal(x)
