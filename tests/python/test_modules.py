"""The C++ network modules as torch.nn.Module: names, modes, devices, autograd, errors."""

import os
import sys

import pytest
import torch

from tovra.losses import CEDiceLoss, DiceLoss
from tovra.models.cubenet import HyperspectralNet
from tovra.models.planenc import ConvBlock, Encoder2D
from tovra.models.voxstack import Single3DBlock, Spectral3DStack
from tovra.rssp.routehead import SSSRRouter

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench", "peer"))
import tovra_peer  # noqa: E402  (the same network in Python PyTorch)


def small_net():
    return HyperspectralNet(num_bands=12, num_classes=5, num_filters=2, num_blocks=2, base_filters=4)


def test_state_dict_names_are_pytorchs_and_match_the_python_peer():
    net = small_net()
    peer = tovra_peer.HyperspectralNet(12, 5, 2, 2, 4)
    assert list(net.state_dict()) == list(peer.state_dict())
    names = list(net.state_dict())
    assert names[:6] == ["spectral_3d.stack.0.block.0.weight", "spectral_3d.stack.0.block.0.bias",
                         "spectral_3d.stack.0.block.1.weight", "spectral_3d.stack.0.block.1.bias",
                         "spectral_3d.stack.0.block.1.running_mean", "spectral_3d.stack.0.block.1.running_var"]
    assert "encoder.enc1.block.4.weight" in names
    assert "spectral_3d.stack.1.block.1.num_batches_tracked" in names
    # Weights move both ways with the peer.
    peer.load_state_dict(net.state_dict())
    other = small_net()
    other.load_state_dict(peer.state_dict())
    for (k, a), b in zip(other.state_dict().items(), net.state_dict().values()):
        assert torch.equal(a, b), k


def test_the_same_seed_starts_the_same_network_as_python():
    torch.manual_seed(7)
    ours = small_net()
    torch.manual_seed(7)
    peer = tovra_peer.HyperspectralNet(12, 5, 2, 2, 4)
    for (name, a), b in zip(ours.state_dict().items(), peer.state_dict().values()):
        assert torch.equal(a, b), name


def test_the_blocks_are_modules_with_their_fields():
    stack = Spectral3DStack(100)
    assert stack.out_channels == 800
    assert [type(b).__name__ for b in stack.stack] == ["Single3DBlock"] * 3
    assert tuple(stack(torch.randn(2, 100, 16, 16)).shape) == (2, 800, 16, 16)
    assert tuple(Single3DBlock(1, 8)(torch.randn(1, 1, 10, 8, 8)).shape) == (1, 8, 10, 8, 8)
    block = ConvBlock(6, 4)
    assert [n for n, _ in block.named_parameters()][:2] == ["block.0.weight", "block.0.bias"]
    bottleneck, skips = Encoder2D(6, 4)(torch.randn(2, 6, 20, 20))
    assert tuple(bottleneck.shape) == (2, 64, 1, 1)
    assert [tuple(s.shape[-2:]) for s in skips] == [(20, 20), (10, 10), (5, 5), (2, 2)]
    net = small_net()
    assert net.spectral_3d.out_channels == 24 and isinstance(net.spectral_3d, Spectral3DStack)
    assert sum(p.numel() for p in SSSRRouter().parameters()) == 2113


def test_modes_devices_and_types_reach_the_cpp_module():
    net = small_net()
    x = torch.randn(1, 12, 32, 32)
    net.eval()
    assert not net.training and not net.encoder.enc1.training
    with torch.no_grad():
        assert torch.equal(net(x), net(x))  # no dropout in evaluation mode
    net.train()
    assert net.encoder.enc1.block[3].training
    net.double()
    assert net.spectral_3d.stack[0].block[0].weight.dtype == torch.float64
    assert net.state_dict()["spectral_3d.stack.0.block.1.num_batches_tracked"].dtype == torch.int64
    net.to(torch.float32)
    net.to("cpu")
    assert net(x).dtype == torch.float32


def test_a_python_optimiser_trains_the_cpp_network_like_the_peer():
    torch.manual_seed(5)
    net = small_net()
    peer = tovra_peer.HyperspectralNet(12, 5, 2, 2, 4)
    peer.load_state_dict(net.state_dict())
    x = torch.randn(1, 12, 32, 32)
    y = torch.randint(0, 5, (1, 32, 32))
    net.eval()  # no dropout: both sides see the same graph
    peer.eval()
    for model in (net, peer):
        opt = torch.optim.AdamW(model.parameters(), lr=1e-2)
        loss = torch.nn.functional.cross_entropy(model(x), y)
        opt.zero_grad()
        loss.backward()
        opt.step()
    changed = 0
    for (name, a), b in zip(net.state_dict().items(), peer.state_dict().values()):
        assert torch.allclose(a.double(), b.double(), atol=2e-5, rtol=1e-4), name
    before = small_net()
    for a, b in zip(before.parameters(), net.parameters()):
        changed += int(not torch.equal(a, b))
    assert changed > 0


def test_gradients_flow_through_the_losses():
    logits = torch.randn(2, 4, 5, 5, requires_grad=True)
    targets = torch.randint(0, 4, (2, 5, 5))
    for criterion in (DiceLoss(), CEDiceLoss(), CEDiceLoss(1.0, 0.0)):
        loss = criterion(logits, targets)
        loss.backward()
        assert loss.dim() == 0 and logits.grad.abs().sum() > 0
        logits.grad = None
    plain = torch.nn.functional.cross_entropy(logits, targets, ignore_index=0)
    assert torch.allclose(CEDiceLoss(1.0, 0.0)(logits, targets), plain)
    dice = DiceLoss()
    before = dice(logits, targets)
    dice.smooth = 100.0  # read at every call
    assert not torch.allclose(dice(logits, targets), before)


@pytest.mark.parametrize("build, message", [
    (lambda: HyperspectralNet("12", 5), "num_bands"),
    (lambda: HyperspectralNet(12, 5, num_blocks=2.0), "num_blocks"),
    (lambda: Spectral3DStack(10, kernel_size=3), "kernel_size"),
    (lambda: ConvBlock(4, 4, dropout="x"), "dropout"),
    (lambda: DiceLoss(smooth=None), "smooth"),
    (lambda: SSSRRouter(d_model=True), "d_model"),
])
def test_a_wrong_type_names_the_parameter(build, message):
    with pytest.raises(TypeError, match=message):
        build()


def test_bad_values_and_shapes_are_python_errors():
    with pytest.raises(ValueError, match="three entries"):
        Spectral3DStack(10, kernel_size=(7, 3))
    with pytest.raises(ValueError, match="num_bands and num_classes must be positive"):
        HyperspectralNet(0, 3)
    with pytest.raises(RuntimeError, match="expected \\(B, num_bands, H, W\\)"):
        small_net()(torch.randn(12, 16, 16))
