"""What a researcher does with the networks in a notebook: watch, change and reuse their parts."""

import copy
import io
import pickle

import pytest
import torch
from torch import nn

from tovra.models.cubenet import HyperspectralNet
from tovra.models.se_block import SEBlock
from tovra.models.voxstack import Spectral3DStack


def small_net():
    """A small network whose normalisation statistics have seen a few batches (fresh ones
    leave such a small network's evaluation-mode output nearly constant), dropout off."""
    torch.manual_seed(1)
    net = HyperspectralNet(num_bands=12, num_classes=5, num_filters=2, num_blocks=2, base_filters=4)
    for m in net.modules():
        if isinstance(m, nn.Dropout2d):
            m.p = 0.0
        if isinstance(m, nn.modules.batchnorm._BatchNorm):
            m.momentum = None  # the cumulative mean of the batches seen
    with torch.no_grad():
        for _ in range(3):
            net(torch.randn(1, 12, 32, 32))
    return net


def scene(batch=1):
    torch.manual_seed(3)
    return torch.randn(batch, 12, 32, 32), torch.randint(0, 5, (batch, 32, 32))


@pytest.mark.parametrize("training", [False, True], ids=["eval", "train"])
def test_a_forward_hook_on_the_spectral_stack_fires_and_sees_its_output(training):
    net = small_net().train(training)
    x, _ = scene()
    seen = []
    handle = net.spectral_3d.register_forward_hook(lambda m, args, out: seen.append((m, args[0].shape, out.shape)))
    net(x)
    handle.remove()
    net(x)
    assert seen == [(net.spectral_3d, torch.Size([1, 12, 32, 32]), torch.Size([1, 24, 32, 32]))]


def test_hooks_deep_inside_fire_too_and_can_change_what_flows():
    net = small_net().eval()
    x, _ = scene()
    fired = []
    # Watched layers inside the fused paths: the block's normalisation and the encoder's
    # first convolution. The network then calls them one by one.
    net.train()
    net.spectral_3d.stack[0].block[1].register_forward_hook(lambda *a: fired.append("norm"))
    net.encoder.enc1.block[0].register_forward_hook(lambda *a: fired.append("enc1.conv"))
    net.se_block.register_forward_hook(lambda *a: fired.append("se"))
    net(x)
    assert fired == ["norm", "se", "enc1.conv"]
    # A hook that returns a value replaces the output, as in any module.
    net.eval()
    before = net(x)
    net.se_block.register_forward_hook(lambda m, args, out: out * 0)
    assert not torch.allclose(net(x), before)


def test_replacing_the_se_block_changes_the_output_and_the_state():
    net = small_net().eval()
    x, _ = scene()
    with torch.no_grad():
        before = net(x)
        net.se_block = nn.Identity()
        after = net(x)
    assert not torch.allclose(before, after)
    assert not any(name.startswith("se_block.") for name in net.state_dict())
    # A block of the user's own, with parameters, trains with the rest.
    class Gate(nn.Module):
        def __init__(self, channels):
            super().__init__()
            self.scale = nn.Parameter(torch.full((1, channels, 1, 1), 2.0))

        def forward(self, y):
            return y * self.scale

    net.se_block = Gate(net.spectral_3d.out_channels)
    net.train()
    loss = torch.nn.functional.cross_entropy(net(x), scene()[1])
    loss.backward()
    assert net.se_block.scale.grad is not None and net.se_block.scale.grad.abs().sum() > 0
    assert "se_block.scale" in net.state_dict()


def test_the_usual_init_loop_reaches_every_2d_layer():
    net = small_net()
    convs = [m for m in net.modules() if isinstance(m, nn.Conv2d)]
    norms = [m for m in net.modules() if isinstance(m, nn.BatchNorm2d)]
    # Five encoder blocks and four decoder blocks of two each, and the 1×1 scores.
    assert len(convs) == 19 and len(norms) == 18
    for m in net.modules():
        if isinstance(m, nn.Conv2d):
            nn.init.kaiming_normal_(m.weight, mode="fan_out", nonlinearity="relu")
            nn.init.zeros_(m.bias)
        elif isinstance(m, nn.BatchNorm2d):
            nn.init.constant_(m.weight, 0.5)
    assert all(torch.count_nonzero(m.bias) == 0 for m in convs)
    assert all(torch.all(m.weight == 0.5) for m in norms)
    # The 3D layers are PyTorch's classes too, with their attributes.
    conv3d = net.spectral_3d.stack[0].block[0]
    assert isinstance(conv3d, nn.Conv3d) and conv3d.kernel_size == (7, 3, 3) and conv3d.padding == (3, 1, 1)
    assert conv3d.in_channels == 1 and conv3d.out_channels == 2
    assert isinstance(net.spectral_3d.stack[1].block[1], nn.BatchNorm3d)
    assert net.encoder.enc1.block[0].in_channels == 24


def test_freezing_batch_norm_and_changing_dropout_take_effect():
    net = small_net()
    x, _ = scene()
    for m in net.modules():
        if isinstance(m, (nn.BatchNorm2d, nn.BatchNorm3d)):
            m.eval()
    stats = net.spectral_3d.stack[0].block[1].running_mean.clone()
    with torch.no_grad():
        a, b = net(x), net(x)  # training mode, but no dropout and frozen statistics
    assert torch.equal(a, b)
    assert torch.equal(net.spectral_3d.stack[0].block[1].running_mean, stats)
    for m in net.modules():
        if isinstance(m, nn.Dropout2d):
            m.p = 0.5
    with torch.no_grad():
        assert not torch.equal(net(x), net(x))


def test_deepcopy_gives_an_equal_independent_network():
    net = small_net().eval()
    x, _ = scene()
    net(x)  # the continuum removal keeps its result for this input
    twin = copy.deepcopy(net)
    with torch.no_grad():
        assert torch.equal(twin(x), net(x))
    assert twin.continuum_removal.reused == 0  # the copy keeps nothing of the original's cache
    with torch.no_grad():
        twin.encoder.enc1.block[0].weight.add_(1.0)
    assert not torch.equal(twin.encoder.enc1.block[0].weight, net.encoder.enc1.block[0].weight)
    with torch.no_grad():
        assert not torch.allclose(twin(x), net(x))


def test_pickle_and_torch_save_of_the_whole_network_round_trip():
    net = small_net().eval()
    x, _ = scene()
    again = pickle.loads(pickle.dumps(net))
    buffer = io.BytesIO()
    torch.save(net, buffer)
    buffer.seek(0)
    loaded = torch.load(buffer, weights_only=False)  # a whole module, not only weights
    with torch.no_grad():
        assert torch.equal(again(x), net(x)) and torch.equal(loaded(x), net(x))
    assert type(loaded) is HyperspectralNet and type(loaded.se_block) is SEBlock


@pytest.mark.skipif(not hasattr(torch.jit, "script"), reason="this PyTorch has no TorchScript")
def test_torchscript_compiles_the_network_with_its_operators():
    net = small_net().eval()
    x, _ = scene()
    scripted = torch.jit.script(net)
    with torch.no_grad():
        assert torch.allclose(scripted(x), net(x), atol=1e-5)
    buffer = io.BytesIO()
    torch.jit.save(scripted, buffer)
    buffer.seek(0)
    with torch.no_grad():
        assert torch.allclose(torch.jit.load(buffer)(x), net(x), atol=1e-5)
    traced = torch.jit.trace(Spectral3DStack(12, 2, 2).eval(), x)
    assert "tovra::few_channel_conv3d" in str(traced.inlined_graph)


@pytest.mark.skipif(not hasattr(torch, "compile"), reason="torch.compile needs PyTorch 2")
def test_torch_compile_runs_the_network_and_its_gradients():
    torch.manual_seed(0)
    net = small_net()
    compiled = torch.compile(net)
    x, y = scene()
    net.eval()
    with torch.no_grad():
        expected = net(x)
        assert torch.allclose(compiled(x), expected, atol=1e-4)
    net.train()
    reference = copy.deepcopy(net)
    for model in (compiled, reference):
        loss = torch.nn.functional.cross_entropy(model(x), y, ignore_index=0)
        loss.backward()
    for (name, a), b in zip(net.named_parameters(), reference.parameters()):
        assert torch.allclose(a.grad, b.grad, atol=1e-3, rtol=1e-3), name


class UserNet(nn.Module):
    """A researcher's own volume classifier built on tovra's convolution."""

    def __init__(self):
        super().__init__()
        self.weight = nn.Parameter(torch.randn(4, 1, 5, 3, 3) * 0.1)
        self.bias = nn.Parameter(torch.zeros(4))
        self.head = nn.Linear(4, 2)

    def forward(self, x):
        y = torch.relu(torch.ops.tovra.few_channel_conv3d(x, self.weight, self.bias))
        return self.head(y.mean((2, 3, 4)))


def test_the_direct_convolution_trains_inside_a_users_module():
    torch.manual_seed(0)
    x = torch.randn(16, 1, 9, 7, 7)
    y = (x.mean((1, 2, 3, 4)) > 0).long()
    net = UserNet()
    opt = torch.optim.Adam(net.parameters(), lr=0.05)
    losses = []
    for _ in range(40):
        opt.zero_grad()
        loss = torch.nn.functional.cross_entropy(net(x), y)
        loss.backward()
        opt.step()
        losses.append(loss.item())
    assert losses[-1] < 0.5 * losses[0]
    # Its gradients are conv3d's.
    net.zero_grad()
    torch.nn.functional.cross_entropy(net(x), y).backward()
    weight_grad = net.weight.grad.clone()
    net.zero_grad()
    plain = torch.relu(torch.nn.functional.conv3d(x, net.weight, net.bias, padding=(2, 1, 1)))
    torch.nn.functional.cross_entropy(net.head(plain.mean((2, 3, 4))), y).backward()
    assert torch.allclose(weight_grad, net.weight.grad, atol=1e-5, rtol=1e-4)
