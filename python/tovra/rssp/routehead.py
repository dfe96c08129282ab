"""The routing head of an inner tree node, and its training."""

from tovra import _check, _core
from tovra._modules import CppModule, python_class, wrap


@python_class(_core.models.SSSRRouter)
class SSSRRouter(CppModule):
    """Selective Spectral State Router.
    Per-node routing head: SSM fingerprint → p_left ∈ (0, 1).

    The SSM encoder that makes the fingerprints is shared by every node and frozen; only
    this tiny head is node-specific. It takes a (B, d_model, H, W) spatial fingerprint map
    or an (N, d_model) pixel batch (any tensor with the features last) and returns the
    per-pixel probability of routing toward the left child, (B, H, W) or (N,).
    `head` is Linear(d_model, 32) → ReLU → Linear(32, 1).
    """

    def __init__(self, d_model=64):
        super().__init__(_core.models.SSSRRouter(_check.integer("d_model", d_model)))

    @property
    def d_model(self):
        return self._cpp.d_model

    def forward(self, fingerprints):
        return self._cpp.forward(fingerprints)


def train_router(node, labels, train_coords, val_coords, fp_map, d_model=64, epochs=200, lr=0.001, device="cuda"):
    """Trains the router of `node` on the fingerprints (fp_map (H, W, d_model)) of its
    training pixels, labelled 1 for a class of the left child and 0 for the right, with
    class-balanced binary cross-entropy, one full batch per epoch; keeps the state of the
    best validation accuracy (validated every 50 epochs and at the last). Returns the
    router on the CPU in inference mode, or None when fewer than 4 training pixels belong
    to the node."""
    _check.mapping("node", node)
    core_router = _core.rssp.train_router(
        node, _check.tensor("labels", labels), _check.coords("train_coords", train_coords),
        _check.coords("val_coords", val_coords), _check.tensor("fp_map", fp_map), _check.integer("d_model", d_model),
        _check.integer("epochs", epochs), _check.real("lr", lr), _check.text("device", device))
    return None if core_router is None else wrap(core_router)
