"""Python's modules beside the C++ ones the command line trains: names, values, weights both
ways, initial weights, modes, errors."""

import os
import sys

import pytest
import torch

from tovra import _core
from tovra._modules import from_cpp, to_cpp
from tovra.losses import CEDiceLoss, DiceLoss
from tovra.models.cubenet import HyperspectralNet
from tovra.models.planenc import ConvBlock, Encoder2D
from tovra.models.spectral_ssm import SpectralSSMEncoder
from tovra.models.voxstack import Single3DBlock, Spectral3DStack
from tovra.rssp.routehead import SSSRRouter

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench", "peer"))
import tovra_peer  # noqa: E402  (the same network written plainly in Python PyTorch)

NET = dict(num_bands=12, num_classes=5, num_filters=2, num_blocks=2, base_filters=4)


def small_net():
    return HyperspectralNet(**NET)


def cpp_net():
    return _core.models.HyperspectralNet(12, 5, 2, 2, 4, False)


def assert_same_state(a, b, exact=True):
    assert sorted(a) == sorted(b)
    for name, value in a.items():
        if exact:
            assert torch.equal(value, b[name]), name
        else:
            assert torch.allclose(value.double(), b[name].double(), atol=2e-5, rtol=1e-4), name


def test_state_dict_names_are_the_cpp_networks_and_the_peers():
    net = small_net()
    assert list(net.state_dict()) == list(tovra_peer.HyperspectralNet(12, 5, 2, 2, 4).state_dict())
    assert sorted(net.state_dict()) == sorted(cpp_net().state_dict())
    names = list(net.state_dict())
    assert names[:6] == ["spectral_3d.stack.0.block.0.weight", "spectral_3d.stack.0.block.0.bias",
                         "spectral_3d.stack.0.block.1.weight", "spectral_3d.stack.0.block.1.bias",
                         "spectral_3d.stack.0.block.1.running_mean", "spectral_3d.stack.0.block.1.running_var"]
    assert "encoder.enc1.block.4.weight" in names
    assert "spectral_3d.stack.1.block.1.num_batches_tracked" in names
    encoder = SpectralSSMEncoder(8, 4)
    assert list(encoder.state_dict()) == list(_core.models.SpectralSSMEncoder(8, 4).state_dict())
    assert list(SSSRRouter(8).state_dict()) == ["head.0.weight", "head.0.bias", "head.2.weight", "head.2.bias"]


def test_the_same_seed_starts_the_same_weights_in_python_cpp_and_the_peer():
    for seed in (7, 8):
        torch.manual_seed(seed)
        ours = small_net().state_dict()
        torch.manual_seed(seed)
        peer = tovra_peer.HyperspectralNet(12, 5, 2, 2, 4).state_dict()
        torch.manual_seed(seed)
        cpp = cpp_net().state_dict()
        assert_same_state(ours, peer)
        assert_same_state(ours, cpp)
    torch.manual_seed(3)
    encoder = SpectralSSMEncoder(16, 4).state_dict()
    torch.manual_seed(3)
    assert_same_state(encoder, _core.models.SpectralSSMEncoder(16, 4).state_dict())
    torch.manual_seed(3)
    router = SSSRRouter(16).state_dict()
    torch.manual_seed(3)
    assert_same_state(router, _core.models.SSSRRouter(16).state_dict())


@pytest.mark.parametrize("batch", [1, 2], ids=["one scene (gate in the weights)", "a batch"])
@pytest.mark.parametrize("direction", ["python → C++", "C++ → python"])
def test_python_and_cpp_networks_compute_the_same_on_the_same_weights(batch, direction):
    """One step each of training (dropout drawn from the same seed) and one forward in
    evaluation mode; weights, statistics and gradients must agree."""
    torch.manual_seed(11)
    py, cpp = small_net(), cpp_net()
    if direction == "python → C++":
        to_cpp(py, cpp)
    else:
        from_cpp(py, cpp)
    x = torch.randn(batch, 12, 32, 32)
    y = torch.randint(0, 5, (batch, 32, 32))
    py.train()
    cpp.train()
    torch.manual_seed(5)
    out_py = py(x)
    torch.manual_seed(5)
    out_cpp = cpp.forward(x)
    assert torch.allclose(out_py, out_cpp, atol=1e-5, rtol=1e-5)
    assert_same_state(py.state_dict(), cpp.state_dict(), exact=False)  # running statistics
    for out in (out_py, out_cpp):
        torch.nn.functional.cross_entropy(out, y, ignore_index=0).backward()
    cpp_state = cpp.state_dict()  # the C++ module's own tensors, their gradients on them
    for name, p in py.named_parameters():
        assert torch.allclose(p.grad, cpp_state[name].grad, atol=1e-4, rtol=1e-3), name
    py.eval()
    cpp.eval()
    with torch.no_grad():
        assert torch.allclose(py(x), cpp.forward(x), atol=1e-5, rtol=1e-5)


def test_encoder_and_router_compute_the_same_in_python_and_cpp():
    torch.manual_seed(2)
    encoder = SpectralSSMEncoder(16, 4)
    cpp = to_cpp(encoder, _core.models.SpectralSSMEncoder(16, 4))
    spectra = torch.randn(40, 30)
    assert torch.allclose(encoder.encode(spectra), cpp.encode(spectra), atol=1e-6)
    assert torch.equal(encoder.encode_frozen(spectra), cpp.encode_frozen(spectra))
    assert torch.allclose(encoder.encode_frozen(spectra), encoder.encode(spectra), atol=1e-5)
    assert tuple(encoder(spectra.view(40, 30, 1, 1)).shape) == (40, 16, 1, 1)
    encoder.encode(spectra).square().sum().backward()
    assert all(p.grad is not None for p in encoder.parameters())
    router = SSSRRouter(16)
    twin = to_cpp(router, _core.models.SSSRRouter(16))
    fingerprints = torch.randn(2, 16, 5, 6)
    assert torch.equal(router(fingerprints), twin.forward(fingerprints))
    assert tuple(router(fingerprints).shape) == (2, 5, 6) and tuple(router(torch.randn(7, 16)).shape) == (7,)


def test_the_blocks_are_modules_with_their_fields():
    stack = Spectral3DStack(100)
    assert stack.out_channels == 800
    assert [type(b).__name__ for b in stack.stack] == ["Single3DBlock"] * 3
    assert tuple(stack(torch.randn(2, 100, 16, 16)).shape) == (2, 800, 16, 16)
    assert tuple(Single3DBlock(1, 8)(torch.randn(1, 1, 10, 8, 8)).shape) == (1, 8, 10, 8, 8)
    # An even kernel extent grows its axis by one a block, as nn.Conv3d does with k // 2.
    assert tuple(Spectral3DStack(10, 2, 3, kernel_size=(4, 3, 3))(torch.randn(1, 10, 8, 8)).shape) == (1, 26, 8, 8)
    block = ConvBlock(6, 4)
    assert [n for n, _ in block.named_parameters()][:2] == ["block.0.weight", "block.0.bias"]
    bottleneck, skips = Encoder2D(6, 4)(torch.randn(2, 6, 20, 20))
    assert tuple(bottleneck.shape) == (2, 64, 1, 1)
    assert [tuple(s.shape[-2:]) for s in skips] == [(20, 20), (10, 10), (5, 5), (2, 2)]
    net = small_net()
    assert net.spectral_3d.out_channels == 24 and isinstance(net.spectral_3d, Spectral3DStack)
    assert sum(p.numel() for p in SSSRRouter().parameters()) == 2113


def test_modes_devices_and_types():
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
    assert net(x.half()).dtype == torch.float32  # any floating input reaches continuum removal as float32


def test_running_statistics_follow_batch_norms_rule_in_the_fused_path():
    torch.manual_seed(4)
    fused = Single3DBlock(1, 3, (3, 3, 3))
    plain = torch.nn.Sequential(torch.nn.Conv3d(1, 3, 3, padding=1), torch.nn.BatchNorm3d(3), torch.nn.ReLU())
    plain.load_state_dict(fused.block.state_dict())
    for momentum in (0.1, None):
        fused.block[1].momentum = plain[1].momentum = momentum
        for _ in range(3):
            x = torch.randn(2, 1, 5, 6, 7)
            assert torch.allclose(fused(x), plain(x), atol=1e-5)
        for name in ("running_mean", "running_var", "num_batches_tracked"):
            assert torch.allclose(getattr(fused.block[1], name).double(), getattr(plain[1], name).double(),
                                  atol=1e-6), (momentum, name)


def test_gradients_flow_through_the_losses_as_through_the_criterion_factory():
    logits = torch.randn(2, 4, 5, 5, requires_grad=True)
    targets = torch.randint(0, 4, (2, 5, 5))
    for criterion in (DiceLoss(), CEDiceLoss(), CEDiceLoss(1.0, 0.0)):
        loss = criterion(logits, targets)
        loss.backward()
        assert loss.dim() == 0 and logits.grad.abs().sum() > 0
        logits.grad = None
    plain = torch.nn.functional.cross_entropy(logits, targets, ignore_index=0)
    assert torch.allclose(CEDiceLoss(1.0, 0.0)(logits, targets), plain)
    # The command's "dice" loss is half cross-entropy, half this Dice loss.
    factory = _core.models.build_criterion("dice", 2.0, 0)
    assert torch.allclose(factory(logits, targets), 0.5 * plain + 0.5 * DiceLoss()(logits, targets))
    dice = DiceLoss()
    before = dice(logits, targets)
    dice.smooth = 100.0  # read at every call
    assert not torch.allclose(dice(logits, targets), before)
    assert DiceLoss()(logits, torch.zeros_like(targets)).item() == 0.0  # every pixel ignored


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
    with pytest.raises(RuntimeError, match="H, W >= 16"):
        small_net()(torch.randn(1, 12, 8, 8))
    with pytest.raises(KeyError, match="no 'encoder.enc1.block.0.weight'"):
        cpp_net().load_state_dict({k: v for k, v in small_net().state_dict().items() if "enc1.block.0.weight" not in k})


def test_a_network_without_continuum_removal_keeps_its_names():
    net = small_net()  # training mode (a fresh small network's evaluation output is nearly flat), no dropout
    for m in net.modules():
        if isinstance(m, torch.nn.Dropout2d):
            m.p = 0.0
    x = torch.randn(1, 12, 32, 32)
    with torch.no_grad():
        with_removal = net(x)
        net.removes_continuum = False
        without = net(x)
        names = list(net.state_dict())
        net.continuum_removal = torch.nn.Identity()  # the same, by replacing the module
        assert torch.equal(net(x), without)
    assert not torch.allclose(with_removal, without)
    assert names == list(small_net().state_dict())
