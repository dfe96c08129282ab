"""Pre-training of the spectral state-space encoder as a per-pixel classifier, and the
fingerprint map its frozen pass gives a scene (what the routers of a class tree read)."""

import torch

from tovra import _check, _core, _runtime
from tovra._modules import from_cpp, to_cpp
from tovra.models.spectral_ssm import SpectralSSMEncoder


def pretrain_ssm(data, labels, train_coords, val_coords, d_model=64, d_state=16, num_classes=None, epochs=300,
                 lr=0.001, batch_size=512, device="cuda", save_path="ssmwarmed.pt"):
    """Trains a fresh SpectralSSMEncoder with a linear head on the training pixels' spectra
    (cross-entropy, AdamW, mini-batches in an order drawn from PyTorch's global generator),
    validates every 10 epochs, keeps the state of the best validation accuracy, saves it to
    `save_path` (a dict of tensors that torch.load reads) and returns the encoder (a
    SpectralSSMEncoder in evaluation mode). `device` "cuda" runs on the CPU, with a warning,
    where there is no GPU."""
    with _runtime.cached_memory_released():
        encoder = _core.rssp.pretrain_ssm(
            _check.tensor("data", data, torch.float32), _check.tensor("labels", labels),
            _check.coords("train_coords", train_coords), _check.coords("val_coords", val_coords),
            _check.integer("d_model", d_model), _check.integer("d_state", d_state),
            _check.optional(_check.integer, "num_classes", num_classes), _check.integer("epochs", epochs),
            _check.real("lr", lr), _check.integer("batch_size", batch_size), _runtime.resolve("device", device),
            _check.path("save_path", save_path))
    return from_cpp(SpectralSSMEncoder(encoder.d_model, encoder.d_state), encoder)


def fingerprint_map(encoder, data, device="cpu", batch_size=4096):
    """The fingerprint of every pixel of a scene: the frozen `encoder` (a SpectralSSMEncoder,
    as pretrain_ssm returns it or loaded from ssmwarmed.pt with load_state_dict) over each
    pixel's spectrum, in batches of at most `batch_size` pixels, without gradients.

    data (B, H, W), the normalised cube as a run trains on it (tovra.pipeline.load_scene's
    `data`) → (H, W, d_model) float32 on the CPU: the `fp_map` of train_router, train_node
    and train_tree. On the CPU each batch takes the encoder's fused pass
    (torch.ops.tovra.frozen_encode, a few megabytes per thread whatever the batch, and a
    pixel's fingerprint does not depend on its batch); on a GPU (`device` "cuda") batches are
    cut further to keep the scan's working set near 256 MB. The encoder's own weights and
    mode are left as they are."""
    if not isinstance(encoder, SpectralSSMEncoder):
        raise TypeError(f"encoder must be a SpectralSSMEncoder, got {type(encoder).__name__}")
    cpp = to_cpp(encoder, _core.models.SpectralSSMEncoder(encoder.d_model, encoder.d_state))
    return _core.rssp.fingerprint_map(cpp, _check.tensor("data", data, torch.float32),
                                      _runtime.resolve("device", device), _check.integer("batch_size", batch_size))
