"""The spectral front end of HyperspectralNet: 3D convolutions over (band, row, column).

A tile (B, D, H, W) becomes a one-channel volume (B, 1, D, H, W), a stack of Conv3d →
BatchNorm3d → ReLU blocks filters it, and the filter and band axes fold into channels,
filter outer: output channel f × D + d is filter f at band d.

The layers are PyTorch's own (the convolution a Conv3d whose forward runs tovra's direct
convolution, tovra.ops.few_channel_conv3d, where it applies); in training, a block whose
normalisation and activation no hook watches runs them as one operator
(torch.ops.tovra.batch_norm_relu), keeping the running statistics as BatchNorm3d does.
"""

import torch
from torch import nn

from tovra import _check, _ops


class FewChannelConv3d(nn.Conv3d):
    """An nn.Conv3d (same parameters, same state) whose forward runs the direct convolution
    torch.ops.tovra.few_channel_conv3d while its settings are the spectral stack's: stride 1,
    padding k // 2 per axis, no dilation, one group, zero padding. The operator itself falls
    back to PyTorch's conv3d for shapes, types and devices it does not take."""

    def forward(self, input):
        k = self.kernel_size
        if (self.stride == (1, 1, 1) and self.dilation == (1, 1, 1) and self.groups == 1
                and self.padding_mode == "zeros" and self.padding == (k[0] // 2, k[1] // 2, k[2] // 2)):
            return torch.ops.tovra.few_channel_conv3d(input, self.weight, self.bias)
        return self._conv_forward(input, self.weight, self.bias)


def _batch_norm_relu_train(norm, y):
    """relu(norm(y)) for a BatchNorm in training mode, in one operator; the running statistics
    follow BatchNorm's rule (momentum, or the cumulative mean when it is None)."""
    out, mean, var = torch.ops.tovra.batch_norm_relu(y, norm.weight, norm.bias, norm.eps)
    if norm.track_running_stats and norm.num_batches_tracked is not None:
        with torch.no_grad():
            norm.num_batches_tracked.add_(1)
            # The cumulative mean's factor as a tensor, not a Python number: the same float64
            # division, and nothing for torch.compile to break its graph on.
            factor = norm.momentum if norm.momentum is not None else 1.0 / norm.num_batches_tracked.double()
            # In float64, as the C++ module does, so that both keep the same statistics.
            norm.running_mean.copy_(norm.running_mean.double() * (1.0 - factor) + mean * factor)
            norm.running_var.copy_(norm.running_var.double() * (1.0 - factor) + var * factor)
    return out


def _fused_norm_applies(block, y):
    if len(block) != 3:
        return False
    norm, act = block[1], block[2]
    return (type(norm) is nn.BatchNorm3d and type(act) is nn.ReLU and norm.training and norm.affine
            and norm.track_running_stats and norm.running_mean is not None and y.device.type == "cpu"
            and y.dtype == torch.float32 and _ops.unobserved(block, norm, act))


class Single3DBlock(nn.Module):
    """Conv3d (padding k // 2 per axis) → BatchNorm3d → ReLU (in place), as `block`."""

    def __init__(self, in_filters, out_filters, kernel_size=(7, 3, 3)):
        super().__init__()
        in_filters = _check.integer("in_filters", in_filters)
        out_filters = _check.integer("out_filters", out_filters)
        kd, kh, kw = _check.triple("kernel_size", kernel_size)
        if min(in_filters, out_filters, kd, kh, kw) <= 0:
            raise ValueError(f"Single3DBlock: filters and kernel extents must be positive, got in_filters={in_filters} "
                             f"out_filters={out_filters} kernel_size=({kd}, {kh}, {kw})")
        self.block = nn.Sequential(
            FewChannelConv3d(in_filters, out_filters, (kd, kh, kw), padding=(kd // 2, kh // 2, kw // 2)),
            nn.BatchNorm3d(out_filters),
            nn.ReLU(inplace=True))

    def forward(self, x):
        """(N, in_filters, D, H, W) → (N, out_filters, D′, H′, W′)."""
        if x.dim() != 5:
            raise RuntimeError(f"Single3DBlock: expected (N, C, D, H, W), got {list(x.shape)}")
        if not torch.jit.is_scripting():
            block = self.block
            if type(block) is nn.Sequential and len(block) == 3 and _ops.unobserved(block):
                y = block[0](x)
                if _fused_norm_applies(block, y):
                    return _batch_norm_relu_train(block[1], y)
                return block[2](block[1](y))
        return self.block(x)


class Spectral3DStack(nn.Module):
    """`num_blocks` Single3DBlocks (1 → F, then F → F) in `stack`; out_channels = F × num_bands."""

    def __init__(self, num_bands, num_filters=8, num_blocks=3, kernel_size=(7, 3, 3)):
        super().__init__()
        num_bands = _check.integer("num_bands", num_bands)
        num_filters = _check.integer("num_filters", num_filters)
        num_blocks = _check.integer("num_blocks", num_blocks)
        kernel_size = _check.triple("kernel_size", kernel_size)
        if min(num_bands, num_filters, num_blocks) <= 0:
            raise ValueError(f"Spectral3DStack: num_bands, num_filters and num_blocks must be positive, got "
                             f"{num_bands}, {num_filters}, {num_blocks}")
        blocks = []
        current = 1
        for _ in range(num_blocks):
            blocks.append(Single3DBlock(current, num_filters, kernel_size))
            current = num_filters
        self.stack = nn.Sequential(*blocks)
        #: num_filters × num_bands: the output's channels for num_bands input bands.
        self.out_channels = num_filters * num_bands

    def forward(self, x):
        """(B, D, H, W) in any memory layout → (B, F × D′, H′, W′)."""
        if x.dim() != 4:
            raise RuntimeError(f"Spectral3DStack: expected a (B, D, H, W) tile, got {list(x.shape)}")
        y = self.stack(x.unsqueeze(1))
        b, f, d, h, w = y.shape
        return y.reshape(b, f * d, h, w)
