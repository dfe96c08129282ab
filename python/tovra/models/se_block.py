"""Squeeze-and-excitation: each channel rescaled by a gate learnt from all channels' means."""

from torch import nn

from tovra import _check


class SEBlock(nn.Module):
    """x · σ(W₂ ReLU(W₁ avgpool(x))), `fc` = Linear(C, C/16) → ReLU → Linear(C/16, C) → Sigmoid."""

    def __init__(self, channels, reduction=16):
        super().__init__()
        channels = _check.integer("channels", channels)
        reduction = _check.integer("reduction", reduction)
        if channels <= 0 or reduction <= 0:
            raise ValueError(f"SEBlock: channels and reduction must be positive, got {channels}, {reduction}")
        hidden = max(1, channels // reduction)
        self.fc = nn.Sequential(nn.Linear(channels, hidden), nn.ReLU(inplace=True), nn.Linear(hidden, channels),
                                nn.Sigmoid())
        self.channels = channels

    def gate(self, x):
        """The gate alone, (B, C, H, W) → (B, C); forward(x) is x scaled by it per channel."""
        if x.dim() != 4 or x.shape[1] != self.channels:
            raise RuntimeError(f"SEBlock: expected (B, {self.channels}, H, W), got {list(x.shape)}")
        # The mean as a sum divided by the pixel count: the same values as x.mean((2, 3)), but
        # its gradient reaches x as a broadcast view instead of a tensor as large as x.
        return self.fc(x.sum((2, 3)).div(x.shape[2] * x.shape[3]))

    def forward(self, x):
        """(B, C, H, W) → the same shape."""
        return x * self.gate(x).view(x.shape[0], self.channels, 1, 1)
