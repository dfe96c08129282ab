"""The expanding half of HyperspectralNet: a U-Net decoder mirroring Encoder2D."""

from typing import List

import torch
from torch import nn
from torch.nn import functional as F

from tovra import _check
from tovra.models.planenc import ConvBlock


def _match_size(x, like):
    # Zero-pads x (or crops it) to the rows and columns of `like`, the extra split evenly.
    dh, dw = like.shape[2] - x.shape[2], like.shape[3] - x.shape[3]
    if dh == 0 and dw == 0:
        return x
    return F.pad(x, [dw // 2, dw - dw // 2, dh // 2, dh - dh // 2])


class Decoder2D(nn.Module):
    """Four up-sampling stages 16b → 8b → 4b → 2b → b, each joined with its skip, then 1×1 scores."""

    def __init__(self, num_classes, base_filters):
        super().__init__()
        num_classes = _check.integer("num_classes", num_classes)
        b = _check.integer("base_filters", base_filters)
        if num_classes <= 0 or b <= 0:
            raise ValueError(f"Decoder2D: num_classes and base_filters must be positive, got {num_classes}, {b}")
        self.up4 = nn.ConvTranspose2d(16 * b, 8 * b, 2, stride=2)
        self.dec4 = ConvBlock(16 * b, 8 * b)
        self.up3 = nn.ConvTranspose2d(8 * b, 4 * b, 2, stride=2)
        self.dec3 = ConvBlock(8 * b, 4 * b)
        self.up2 = nn.ConvTranspose2d(4 * b, 2 * b, 2, stride=2)
        self.dec2 = ConvBlock(4 * b, 2 * b)
        self.up1 = nn.ConvTranspose2d(2 * b, b, 2, stride=2)
        self.dec1 = ConvBlock(2 * b, b)
        self.out = nn.Conv2d(b, num_classes, 1)

    def forward(self, bottleneck, skips: List[torch.Tensor]):
        """bottleneck (B, 16b, ⌊H/16⌋, ⌊W/16⌋) and skips [e1 … e4] → (B, num_classes, H, W)."""
        skips = list(skips)
        if len(skips) != 4:
            raise RuntimeError(f"Decoder2D: expected four skips, got {len(skips)}")
        if bottleneck.dim() != 4:
            raise RuntimeError(f"Decoder2D: expected a (B, C, H, W) bottleneck, got {list(bottleneck.shape)}")
        x = bottleneck
        x = self.dec4(torch.cat([skips[3], _match_size(self.up4(x), skips[3])], 1))
        x = self.dec3(torch.cat([skips[2], _match_size(self.up3(x), skips[2])], 1))
        x = self.dec2(torch.cat([skips[1], _match_size(self.up2(x), skips[1])], 1))
        x = self.dec1(torch.cat([skips[0], _match_size(self.up1(x), skips[0])], 1))
        return self.out(x)
