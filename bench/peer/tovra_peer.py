"""tovra's network written in Python PyTorch, layer for layer.

It serves two ends: the interop tests load tovra's weight files into these layers (and
write files tovra loads), and the benchmarks time the same work in Python beside the C++.
Module and parameter names are the ones tovra stores, so state dicts move both ways.
"""
import torch
import torch.nn as nn
import torch.nn.functional as F


def upper_hull(y):
    """Upper convex hull of each row of y (N, D), evaluated at every band.

    Andrew's monotone chain run for all rows at once: one stack of hull indices per row,
    popped while the last point lies on or below the chord to the new point.
    """
    n, d = y.shape
    yd = y.double()
    rows = torch.arange(n)
    stack = torch.zeros(n, d, dtype=torch.long)
    top = torch.zeros(n, dtype=torch.long)
    for i in range(1, d):
        yi = yd[:, i]
        while True:
            can = top >= 1
            if not bool(can.any()):
                break
            a = stack[rows, (top - 1).clamp(min=0)]
            b = stack[rows, top]
            ya, yb = yd[rows, a], yd[rows, b]
            cross = (b - a).double() * (yi - ya) - (yb - ya) * (i - a).double()
            pop = can & (cross >= 0)
            if not bool(pop.any()):
                break
            top = top - pop.long()
        top = top + 1
        stack[rows, top] = i
    index = torch.arange(d).expand(n, d)
    valid = index <= top[:, None]
    is_vertex = torch.zeros(n, d, dtype=torch.bool)
    is_vertex.scatter_(1, torch.where(valid, stack, torch.zeros_like(stack)), True)
    left = torch.where(is_vertex, index, torch.full_like(index, -1)).cummax(1).values
    right = torch.where(is_vertex, index, torch.full_like(index, d)).flip(1).cummin(1).values.flip(1)
    ya, yb = yd.gather(1, left), yd.gather(1, right)
    span = (right - left).clamp(min=1).double()
    hull = ya + (yb - ya) / span * (index - left).double()
    return torch.where(is_vertex, yd, hull).float()


class ContinuumRemoval(nn.Module):
    def __init__(self, use_fp16=False):
        super().__init__()
        self.use_fp16 = use_fp16

    def forward(self, x):
        with torch.no_grad():
            low = x.amin(1, keepdim=True)
            lift = 0.001 - low.clamp(max=0.0) if self.use_fp16 else 1.0 - low
            b, d, h, w = x.shape
            rows = (x + lift).permute(0, 2, 3, 1).reshape(b * h * w, d)
            hull = upper_hull(rows).view(b, h, w, d).permute(0, 3, 1, 2)
        return (x + lift) / hull


class Single3DBlock(nn.Module):
    def __init__(self, in_filters, out_filters, kernel_size=(7, 3, 3)):
        super().__init__()
        pad = (kernel_size[0] // 2, kernel_size[1] // 2, kernel_size[2] // 2)
        self.block = nn.Sequential(
            nn.Conv3d(in_filters, out_filters, kernel_size, padding=pad),
            nn.BatchNorm3d(out_filters),
            nn.ReLU(inplace=True))

    def forward(self, x):
        return self.block(x)


class Spectral3DStack(nn.Module):
    def __init__(self, num_bands, num_filters=8, num_blocks=3, kernel_size=(7, 3, 3)):
        super().__init__()
        blocks, current = [], 1
        for _ in range(num_blocks):
            blocks.append(Single3DBlock(current, num_filters, kernel_size))
            current = num_filters
        self.stack = nn.Sequential(*blocks)
        self.out_channels = num_filters * num_bands

    def forward(self, x):
        y = self.stack(x.unsqueeze(1))
        b, f, d, h, w = y.shape
        return y.reshape(b, f * d, h, w)


class ConvBlock(nn.Module):
    def __init__(self, in_channels, out_channels, dropout=0.3):
        super().__init__()
        self.block = nn.Sequential(
            nn.Conv2d(in_channels, out_channels, 3, padding=1), nn.BatchNorm2d(out_channels),
            nn.ReLU(inplace=True), nn.Dropout2d(dropout),
            nn.Conv2d(out_channels, out_channels, 3, padding=1), nn.BatchNorm2d(out_channels),
            nn.ReLU(inplace=True))

    def forward(self, x):
        return self.block(x)


class Encoder2D(nn.Module):
    def __init__(self, in_channels, base_filters=64):
        super().__init__()
        b = base_filters
        self.enc1 = ConvBlock(in_channels, b)
        self.enc2 = ConvBlock(b, 2 * b)
        self.enc3 = ConvBlock(2 * b, 4 * b)
        self.enc4 = ConvBlock(4 * b, 8 * b)
        self.pool = nn.MaxPool2d(2)
        self.bottleneck = ConvBlock(8 * b, 16 * b)

    def forward(self, x):
        e1 = self.enc1(x)
        e2 = self.enc2(self.pool(e1))
        e3 = self.enc3(self.pool(e2))
        e4 = self.enc4(self.pool(e3))
        return self.bottleneck(self.pool(e4)), [e1, e2, e3, e4]


class SEBlock(nn.Module):
    def __init__(self, channels, reduction=16):
        super().__init__()
        hidden = max(1, channels // reduction)
        self.fc = nn.Sequential(nn.Linear(channels, hidden), nn.ReLU(inplace=True),
                                nn.Linear(hidden, channels), nn.Sigmoid())

    def forward(self, x):
        gate = self.fc(x.mean((2, 3)))
        return x * gate.view(x.shape[0], x.shape[1], 1, 1)


def _match(x, like):
    dh, dw = like.shape[2] - x.shape[2], like.shape[3] - x.shape[3]
    if dh == 0 and dw == 0:
        return x
    return F.pad(x, (dw // 2, dw - dw // 2, dh // 2, dh - dh // 2))


class Decoder2D(nn.Module):
    def __init__(self, num_classes, base_filters):
        super().__init__()
        b = base_filters
        self.up4 = nn.ConvTranspose2d(16 * b, 8 * b, 2, stride=2)
        self.dec4 = ConvBlock(16 * b, 8 * b)
        self.up3 = nn.ConvTranspose2d(8 * b, 4 * b, 2, stride=2)
        self.dec3 = ConvBlock(8 * b, 4 * b)
        self.up2 = nn.ConvTranspose2d(4 * b, 2 * b, 2, stride=2)
        self.dec2 = ConvBlock(4 * b, 2 * b)
        self.up1 = nn.ConvTranspose2d(2 * b, b, 2, stride=2)
        self.dec1 = ConvBlock(2 * b, b)
        self.out = nn.Conv2d(b, num_classes, 1)

    def forward(self, x, skips):
        e1, e2, e3, e4 = skips
        x = self.dec4(torch.cat([e4, _match(self.up4(x), e4)], 1))
        x = self.dec3(torch.cat([e3, _match(self.up3(x), e3)], 1))
        x = self.dec2(torch.cat([e2, _match(self.up2(x), e2)], 1))
        x = self.dec1(torch.cat([e1, _match(self.up1(x), e1)], 1))
        return self.out(x)


class HyperspectralNet(nn.Module):
    def __init__(self, num_bands, num_classes, num_filters=8, num_blocks=3, base_filters=32,
                 use_fp16=False):
        super().__init__()
        self.continuum_removal = ContinuumRemoval(use_fp16=use_fp16)
        self.spectral_3d = Spectral3DStack(num_bands=num_bands, num_filters=num_filters,
                                           num_blocks=num_blocks)
        c = self.spectral_3d.out_channels
        self.se_block = SEBlock(channels=c)
        self.encoder = Encoder2D(in_channels=c, base_filters=base_filters)
        self.decoder = Decoder2D(num_classes=num_classes, base_filters=base_filters)

    def forward(self, x):
        with torch.autocast("cuda", enabled=False):
            y = self.continuum_removal(x.float())
        return self.from_removed(y)

    def from_removed(self, y):
        """The network after continuum removal, which has no parameters: a caller that
        classifies one scene again and again may compute it once and start here."""
        y = self.se_block(self.spectral_3d(y))
        bottleneck, skips = self.encoder(y)
        return self.decoder(bottleneck, skips)


# ---------------------------------------------------------------------------------------
# The spectral state-space encoder and the router, with the plainly written scan.

def selective_scan(u, delta, A, B, C, D):
    """u, delta (N, L, E); A (E, S); B, C (N, L, S); D (E) → y (N, L, E)."""
    n, length, e = u.shape
    h = u.new_zeros(n, e, A.shape[1])
    ys = []
    for l in range(length):
        d_l = delta[:, l]
        h = torch.exp(d_l.unsqueeze(2) * A) * h + (d_l * u[:, l]).unsqueeze(2) * B[:, l].unsqueeze(1)
        ys.append((h * C[:, l].unsqueeze(1)).sum(2) + D * u[:, l])
    return torch.stack(ys, 1)


class MambaBlock(nn.Module):
    def __init__(self, d_model, d_state, expand=2, d_conv=4):
        super().__init__()
        inner = expand * d_model
        self.dt_rank = (d_model + 15) // 16
        self.d_state = d_state
        self.norm = nn.LayerNorm(d_model)
        self.in_proj = nn.Linear(d_model, 2 * inner, bias=False)
        self.conv = nn.Conv1d(inner, inner, d_conv, groups=inner, padding=d_conv - 1)
        self.x_proj = nn.Linear(inner, self.dt_rank + 2 * d_state, bias=False)
        self.dt_proj = nn.Linear(self.dt_rank, inner)
        self.out_proj = nn.Linear(inner, d_model, bias=False)
        self.A_log = nn.Parameter(torch.log(torch.arange(1, d_state + 1, dtype=torch.float)).repeat(inner, 1))
        self.D = nn.Parameter(torch.ones(inner))

    def forward(self, h):
        length = h.shape[1]
        x, z = self.in_proj(self.norm(h)).chunk(2, 2)
        x = F.silu(self.conv(x.transpose(1, 2))[:, :, :length].transpose(1, 2))
        r, B, C = self.x_proj(x).split([self.dt_rank, self.d_state, self.d_state], 2)
        delta = F.softplus(self.dt_proj(r))
        y = selective_scan(x, delta, -torch.exp(self.A_log), B, C, self.D)
        return h + self.out_proj(y * F.silu(z))


class SpectralSSMEncoder(nn.Module):
    FREQUENCIES = 8

    def __init__(self, d_model=64, d_state=16, num_layers=1):
        super().__init__()
        self.embed_value = nn.Linear(1, d_model)
        self.embed_position = nn.Linear(2 * self.FREQUENCIES, d_model, bias=False)
        self.layers = nn.ModuleList(MambaBlock(d_model, d_state) for _ in range(num_layers))
        self.norm_f = nn.LayerNorm(d_model)

    def encode(self, spectra):
        length = spectra.shape[1]
        t = torch.linspace(0, 1, length) if length > 1 else torch.zeros(length)
        angle = t[:, None] * (torch.arange(1, self.FREQUENCIES + 1) * torch.pi)[None, :]
        h = self.embed_value(spectra.unsqueeze(2)) + self.embed_position(torch.cat([angle.sin(), angle.cos()], 1))
        for layer in self.layers:
            h = layer(h)
        return self.norm_f(h).mean(1)

    def forward(self, x):
        return self.encode(x.flatten(1))[:, :, None, None]


class SSSRRouter(nn.Module):
    def __init__(self, d_model=64):
        super().__init__()
        self.head = nn.Sequential(nn.Linear(d_model, 32), nn.ReLU(inplace=True), nn.Linear(32, 1))

    def forward(self, x):
        if x.dim() == 4:
            b, d, h, w = x.shape
            return torch.sigmoid(self.head(x.permute(0, 2, 3, 1).reshape(-1, d))).reshape(b, h, w)
        return torch.sigmoid(self.head(x)).squeeze(-1)
