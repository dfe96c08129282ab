"""The routing head of an inner tree node, and its training."""

import torch
from torch import nn

from tovra import _check, _core, _runtime
from tovra._modules import from_cpp


class SSSRRouter(nn.Module):
    """Selective Spectral State Router.
    Per-node routing head: SSM fingerprint → p_left ∈ (0, 1).

    The SSM encoder that makes the fingerprints is shared by every node and frozen; only
    this tiny head is node-specific. It takes a (B, d_model, H, W) spatial fingerprint map
    or an (N, d_model) pixel batch (any tensor with the features last) and returns the
    per-pixel probability of routing toward the left child, (B, H, W) or (N,).
    `head` is Linear(d_model, 32) → ReLU → Linear(32, 1).
    """

    def __init__(self, d_model=64):
        super().__init__()
        d_model = _check.integer("d_model", d_model)
        if d_model <= 0:
            raise ValueError(f"SSSRRouter: d_model must be positive, got {d_model}")
        self.d_model = d_model
        self.head = nn.Sequential(nn.Linear(d_model, 32), nn.ReLU(inplace=True), nn.Linear(32, 1))

    def forward(self, fingerprints):
        if fingerprints.dim() == 4:
            b, d, h, w = fingerprints.shape
            if d != self.d_model:
                raise RuntimeError(f"SSSRRouter: expected {self.d_model} features on axis 1, got "
                                   f"{list(fingerprints.shape)}")
            rows = fingerprints.permute(0, 2, 3, 1).reshape(b * h * w, d)
            return torch.sigmoid(self.head(rows)).reshape(b, h, w)
        if fingerprints.dim() < 1 or fingerprints.shape[-1] != self.d_model:
            raise RuntimeError(f"SSSRRouter: expected {self.d_model} features on the last axis, got "
                               f"{list(fingerprints.shape)}")
        return torch.sigmoid(self.head(fingerprints)).squeeze(-1)


def train_router(node, labels, train_coords, val_coords, fp_map, d_model=64, epochs=200, lr=0.001, device="cuda"):
    """Trains the router of `node` on the fingerprints (fp_map (H, W, d_model)) of its
    training pixels, labelled 1 for a class of the left child and 0 for the right, with
    class-balanced binary cross-entropy, one full batch per epoch; keeps the state of the
    best validation accuracy (validated every 50 epochs and at the last). Returns the
    router on the CPU in inference mode, or None when fewer than 4 training pixels belong
    to the node. `device` "cuda" runs on the CPU, with a warning, where there is no GPU."""
    _check.mapping("node", node)
    with _runtime.cached_memory_released():
        core_router = _core.rssp.train_router(
            node, _check.tensor("labels", labels), _check.coords("train_coords", train_coords),
            _check.coords("val_coords", val_coords), _check.tensor("fp_map", fp_map),
            _check.integer("d_model", d_model), _check.integer("epochs", epochs), _check.real("lr", lr),
            _runtime.resolve("device", device))
    return None if core_router is None else from_cpp(SSSRRouter(core_router.d_model), core_router)
