"""The contracting half of HyperspectralNet: a four-stage 2D encoder with skips, of PyTorch's
own layers."""

import torch
from torch import nn
from torch.nn import functional as F

from tovra import _check


class ConvBlock(nn.Module):
    """Conv2d 3×3 → BatchNorm2d → ReLU → Dropout2d → Conv2d 3×3 → BatchNorm2d → ReLU, as `block`."""

    def __init__(self, in_channels, out_channels, dropout=0.3):
        super().__init__()
        in_channels = _check.integer("in_channels", in_channels)
        out_channels = _check.integer("out_channels", out_channels)
        dropout = _check.real("dropout", dropout)
        if in_channels <= 0 or out_channels <= 0:
            raise ValueError(f"ConvBlock: channel counts must be positive, got {in_channels} → {out_channels}")
        if not 0.0 <= dropout <= 1.0:
            raise ValueError(f"ConvBlock: dropout must lie in [0, 1], got {dropout}")
        self.block = nn.Sequential(
            nn.Conv2d(in_channels, out_channels, 3, padding=1), nn.BatchNorm2d(out_channels), nn.ReLU(inplace=True),
            nn.Dropout2d(dropout),
            nn.Conv2d(out_channels, out_channels, 3, padding=1), nn.BatchNorm2d(out_channels), nn.ReLU(inplace=True))

    def forward(self, x):
        """(N, in_channels, H, W) → (N, out_channels, H, W)."""
        if x.dim() != 4:
            raise RuntimeError(f"ConvBlock: expected (N, C, H, W), got {list(x.shape)}")
        return self.block(x)

    def first(self, x):
        """The first convolution alone (position 0); forward(x) is after_first(first(x))."""
        return self.block[0](x)

    def first_gated(self, x, gate):
        """first(x · gate) for one image (1, C, H, W) and C gates, without the scaled copy of x:
        the gate scales the convolution's weights per input channel instead."""
        conv = self.block[0]
        return F.conv2d(x, conv.weight * gate.view(1, -1, 1, 1), conv.bias, conv.stride, conv.padding,
                        conv.dilation, conv.groups)

    def after_first(self, z):
        """The rest of the block after its first convolution."""
        for layer in list(self.block)[1:]:
            z = layer(z)
        return z


class Encoder2D(nn.Module):
    """enc1 … enc4 (in → b → 2b → 4b → 8b), a shared 2×2 max-pool and a bottleneck (8b → 16b)."""

    def __init__(self, in_channels, base_filters=64):
        super().__init__()
        in_channels = _check.integer("in_channels", in_channels)
        b = _check.integer("base_filters", base_filters)
        if b <= 0:
            raise ValueError(f"Encoder2D: base_filters must be positive, got {b}")
        self.enc1 = ConvBlock(in_channels, b)
        self.enc2 = ConvBlock(b, 2 * b)
        self.enc3 = ConvBlock(2 * b, 4 * b)
        self.enc4 = ConvBlock(4 * b, 8 * b)
        self.pool = nn.MaxPool2d(2)
        self.bottleneck = ConvBlock(8 * b, 16 * b)

    def forward(self, x):
        """(B, in_channels, H, W), H, W ≥ 16 → (bottleneck, [e1, e2, e3, e4]), skips finest first."""
        if x.dim() != 4 or x.shape[2] < 16 or x.shape[3] < 16:
            raise RuntimeError(f"Encoder2D: expected (B, C, H, W) with H, W >= 16, got {list(x.shape)}")
        return self._stages(self.enc1(x))

    def forward_after_first(self, z):
        """forward(x) from enc1's first convolution's output z = enc1.first(x)."""
        if z.dim() != 4 or z.shape[2] < 16 or z.shape[3] < 16:
            raise RuntimeError(f"Encoder2D: expected (B, C, H, W) with H, W >= 16, got {list(z.shape)}")
        return self._stages(self.enc1.after_first(z))

    def _stages(self, e1):
        e2 = self.enc2(self.pool(e1))
        e3 = self.enc3(self.pool(e2))
        e4 = self.enc4(self.pool(e3))
        return self.bottleneck(self.pool(e4)), [e1, e2, e3, e4]
