"""SpectralSSMEncoder: a selective state-space model over the bands of each pixel.

Spectra (N, L, 1, 1) of any band count L → fingerprints (N, d_model, 1, 1). A Python module
of PyTorch's layers whose band convolution and selective scan are tovra's operators
(torch.ops.tovra.band_conv, selective_scan) and whose frozen pass is one more
(torch.ops.tovra.frozen_encode); weights under the C++ encoder's names (embed_value.*,
embed_position.weight, layers.<i>.*, norm_f.*), so that either loads the other's state.

    embedding   h_l = w · x_l + b + P φ(t_l),   t_l = l / (L − 1),   φ(t) = (sin πkt, cos πkt), k = 1 … 8
    layers      h ← h + MambaBlock(LayerNorm(h))
    pooling     f = mean_l LayerNorm(h_l)
"""

import math

import torch
from torch import nn
from torch.nn import functional as F

from tovra import _check, _core

_POSITION_FREQUENCIES = 8


def _position_features(length, like):
    """φ(t_l) for l = 0 … L − 1: (L, 16) sines and cosines of the relative band position."""
    t = torch.linspace(0.0, 1.0, length, dtype=like.dtype, device=like.device) if length > 1 else \
        torch.zeros(length, dtype=like.dtype, device=like.device)
    k = torch.arange(1, _POSITION_FREQUENCIES + 1, dtype=like.dtype, device=like.device) * math.pi
    angle = t.unsqueeze(1) * k.unsqueeze(0)
    return torch.cat([torch.sin(angle), torch.cos(angle)], 1)


class MambaBlock(nn.Module):
    """One pre-norm residual Mamba block of the encoder: (N, L, d_model) → (N, L, d_model)."""

    def __init__(self, d_model=64, d_state=16, expand=2, d_conv=4):
        super().__init__()
        inner = expand * d_model
        self.d_model, self.d_state = d_model, d_state
        self.dt_rank = (d_model + 15) // 16
        self.norm = nn.LayerNorm(d_model)
        self.in_proj = nn.Linear(d_model, 2 * inner, bias=False)
        self.conv = nn.Conv1d(inner, inner, d_conv, groups=inner, padding=d_conv - 1)
        self.x_proj = nn.Linear(inner, self.dt_rank + 2 * d_state, bias=False)
        self.dt_proj = nn.Linear(self.dt_rank, inner)
        self.out_proj = nn.Linear(inner, d_model, bias=False)
        with torch.no_grad():
            # S4D-real: A = −(1, 2, …, S) for every channel; steps log-uniform in [0.001, 0.1]
            # through the bias, softplus⁻¹(Δ). The draws come in the C++ encoder's order.
            self.A_log = nn.Parameter(torch.log(torch.arange(1, d_state + 1, dtype=torch.float32)).repeat(inner, 1))
            self.D = nn.Parameter(torch.ones(inner))
            dt = torch.exp(torch.rand(inner) * (math.log(0.1) - math.log(0.001)) + math.log(0.001))
            self.dt_proj.bias.copy_(dt + torch.log(-torch.expm1(-dt)))
            dt_std = 1.0 / math.sqrt(self.dt_rank)
            self.dt_proj.weight.uniform_(-dt_std, dt_std)

    def forward(self, h):
        if h.dim() != 3 or h.shape[2] != self.d_model:
            raise RuntimeError(f"MambaBlock: expected (N, L, {self.d_model}), got {list(h.shape)}")
        x, z = self.in_proj(self.norm(h)).chunk(2, 2)
        x = F.silu(torch.ops.tovra.band_conv(x, self.conv.weight, self.conv.bias))
        dt, B, C = self.x_proj(x).split([self.dt_rank, self.d_state, self.d_state], 2)
        delta = F.softplus(self.dt_proj(dt))
        A = -torch.exp(self.A_log)
        y = torch.ops.tovra.selective_scan(x.contiguous(), delta.contiguous(), A, B.contiguous(), C.contiguous(),
                                           self.D)
        return h + self.out_proj(y * F.silu(z))


class SpectralSSMEncoder(nn.Module):
    """The spectral encoder whose frozen fingerprints feed the routers."""

    def __init__(self, d_model=64, d_state=16):
        super().__init__()
        d_model = _check.integer("d_model", d_model)
        d_state = _check.integer("d_state", d_state)
        if d_model <= 0 or d_state <= 0:
            raise ValueError(f"SpectralSSMEncoder: d_model, d_state, expand, d_conv and num_layers must be positive, "
                             f"got {d_model}, {d_state}, 2, 4, 1")
        self.d_model, self.d_state = d_model, d_state
        self.embed_value = nn.Linear(1, d_model)
        self.embed_position = nn.Linear(2 * _POSITION_FREQUENCIES, d_model, bias=False)
        self.layers = nn.ModuleList([MambaBlock(d_model, d_state)])
        self.norm_f = nn.LayerNorm(d_model)

    def forward(self, x):
        """(N, L, 1, 1) float32 spectra → (N, d_model, 1, 1)."""
        if x.dim() != 4 or x.shape[2] != 1 or x.shape[3] != 1:
            raise RuntimeError(f"SpectralSSMEncoder: expected (N, L, 1, 1) spectra, got {list(x.shape)}")
        return self.encode(x.flatten(1)).unsqueeze(2).unsqueeze(3)

    def encode(self, spectra):
        """(N, L) spectra → (N, d_model) fingerprints."""
        if spectra.dim() != 2 or spectra.shape[1] < 1:
            raise RuntimeError(f"SpectralSSMEncoder: expected (N, L) spectra, got {list(spectra.shape)}")
        h = self.embed_value(spectra.unsqueeze(2)) + self.embed_position(_position_features(spectra.shape[1], spectra))
        for layer in self.layers:
            h = layer(h)
        return self.norm_f(h).mean(1)

    def encode_frozen(self, spectra):
        """The same fingerprints as encode() without autograd: float32 CPU spectra take the
        fused pass torch.ops.tovra.frozen_encode (values differ from encode()'s by rounding
        only); others run encode() without gradients."""
        if spectra.dim() != 2 or spectra.shape[1] < 1:
            raise RuntimeError(f"SpectralSSMEncoder: expected (N, L) spectra, got {list(spectra.shape)}")
        with torch.no_grad():
            w = self.embed_value.weight
            if not (spectra.device.type == "cpu" and spectra.dtype == torch.float32 and w.device.type == "cpu"
                    and w.dtype == torch.float32):
                return self.encode(spectra)
            state = dict(self.named_parameters())
            weights = [state[name] for name in _core.models._frozen_encoder_weight_names(len(self.layers))]
            eps = [float(layer.norm.eps) for layer in self.layers] + [float(self.norm_f.eps)]
            return torch.ops.tovra.frozen_encode(spectra, weights, eps)
