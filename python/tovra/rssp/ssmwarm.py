"""Pre-training of the spectral state-space encoder as a per-pixel classifier."""

import torch

from tovra import _check, _core
from tovra._modules import wrap
from tovra.models import spectral_ssm  # noqa: F401  (the encoder's class)


def pretrain_ssm(data, labels, train_coords, val_coords, d_model=64, d_state=16, num_classes=None, epochs=300,
                 lr=0.001, batch_size=512, device="cuda", save_path="ssmwarmed.pt"):
    """Trains a fresh SpectralSSMEncoder with a linear head on the training pixels' spectra
    (cross-entropy, AdamW, mini-batches in an order drawn from PyTorch's global generator),
    validates every 10 epochs, keeps the state of the best validation accuracy, saves it to
    `save_path` (a dict of tensors that torch.load reads) and returns the encoder on `device`."""
    encoder = _core.rssp.pretrain_ssm(
        _check.tensor("data", data, torch.float32), _check.tensor("labels", labels),
        _check.coords("train_coords", train_coords), _check.coords("val_coords", val_coords),
        _check.integer("d_model", d_model), _check.integer("d_state", d_state),
        _check.optional(_check.integer, "num_classes", num_classes), _check.integer("epochs", epochs),
        _check.real("lr", lr), _check.integer("batch_size", batch_size), _check.text("device", device),
        _check.path("save_path", save_path))
    return wrap(encoder)


def fingerprint_map(encoder, data, device="cpu", batch_size=4096):
    """The frozen encoder over every pixel of `data` (B, H, W): (H, W, d_model) on the CPU."""
    return _core.rssp.fingerprint_map(encoder._cpp, _check.tensor("data", data, torch.float32),
                                      _check.text("device", device), _check.integer("batch_size", batch_size))
