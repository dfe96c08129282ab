"""tovra's kernels as PyTorch operators (torch.ops.tovra.*): values and gradients against
PyTorch's own operations, the fallbacks, and (where PyTorch has them) the fake kernels."""

import os
import sys

import pytest
import torch
import torch.nn.functional as F

from tovra import _ops

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench", "peer"))
import tovra_peer  # noqa: E402  (the plainly written scan and hull)

ops = torch.ops.tovra


def grads(out, inputs, upstream):
    return torch.autograd.grad(out, inputs, upstream)


@pytest.mark.parametrize("shape, weight, dtype", [
    ((2, 3, 9, 6, 7), (5, 3, 7, 3, 3), torch.float32),   # the direct convolution
    ((1, 1, 5, 4, 4), (8, 1, 3, 1, 3), torch.float32),   # a kernel one row high
    ((1, 2, 5, 6, 6), (3, 2, 3, 3, 5), torch.float32),   # 5 wide: PyTorch's conv3d
    ((1, 2, 5, 6, 6), (20, 2, 3, 3, 3), torch.float32),  # 20 outputs: PyTorch's conv3d
    ((1, 2, 5, 6, 6), (3, 2, 3, 3, 3), torch.float64),   # float64: PyTorch's conv3d
])
def test_few_channel_conv3d_is_conv3d_with_same_padding(shape, weight, dtype):
    torch.manual_seed(0)
    x = torch.randn(shape, dtype=dtype, requires_grad=True)
    w = torch.randn(weight, dtype=dtype, requires_grad=True)
    b = torch.randn(weight[0], dtype=dtype, requires_grad=True)
    padding = tuple(k // 2 for k in weight[2:])
    expected = F.conv3d(x, w, b, padding=padding)
    actual = ops.few_channel_conv3d(x, w, b)
    assert torch.allclose(actual, expected, atol=1e-4, rtol=1e-4)
    upstream = torch.randn_like(expected)
    for a, e in zip(grads(actual, (x, w, b), upstream), grads(expected, (x, w, b), upstream)):
        assert torch.allclose(a, e, atol=1e-3, rtol=1e-4)
    no_bias = ops.few_channel_conv3d(x, w)
    assert torch.allclose(no_bias, F.conv3d(x, w, None, padding=padding), atol=1e-4, rtol=1e-4)
    with torch.inference_mode():
        assert torch.allclose(ops.few_channel_conv3d(x, w, b), expected, atol=1e-4, rtol=1e-4)


def test_few_channel_conv3d_asks_only_for_the_gradients_it_needs():
    x = torch.randn(1, 1, 5, 4, 4)  # no gradient: the first block's input, the scene
    w = torch.randn(4, 1, 3, 3, 3, requires_grad=True)
    b = torch.randn(4)
    (gw,) = torch.autograd.grad(ops.few_channel_conv3d(x, w, b).sum(), (w,))
    (expected,) = torch.autograd.grad(F.conv3d(x, w, b, padding=1).sum(), (w,))
    assert torch.allclose(gw, expected, atol=1e-4)


@pytest.mark.parametrize("shape, dtype", [((2, 3, 4, 5, 6), torch.float32), ((3, 4, 7), torch.float32),
                                          ((2, 3, 4, 5), torch.float64)], ids=["5-D", "3-D", "float64"])
def test_batch_norm_relu_is_training_batch_norm_then_relu(shape, dtype):
    torch.manual_seed(1)
    c = shape[1]
    x = (torch.randn(shape, dtype=dtype) * 3 + 1).requires_grad_()
    w = torch.randn(c, dtype=dtype, requires_grad=True)
    b = torch.randn(c, dtype=dtype, requires_grad=True)
    out, mean, var = ops.batch_norm_relu(x, w, b, 1e-5)
    running_mean, running_var = torch.zeros(c, dtype=dtype), torch.zeros(c, dtype=dtype)
    expected = torch.relu(F.batch_norm(x, running_mean, running_var, w, b, training=True, momentum=1.0, eps=1e-5))
    assert torch.allclose(out, expected, atol=1e-5, rtol=1e-5)
    # momentum 1 leaves the batch's own statistics in the running ones: mean and unbiased variance.
    assert mean.dtype == torch.float64 and var.dtype == torch.float64
    assert torch.allclose(mean, running_mean.double(), atol=1e-6) and torch.allclose(var, running_var.double(),
                                                                                      rtol=1e-5)
    assert not mean.requires_grad
    upstream = torch.randn_like(out)
    for a, e in zip(grads(out, (x, w, b), upstream), grads(expected, (x, w, b), upstream)):
        assert torch.allclose(a, e, atol=1e-4, rtol=1e-4)
    with pytest.raises(RuntimeError, match="more than 1 value per channel"):
        ops.batch_norm_relu(torch.randn(1, c, 1, dtype=dtype), w, b, 1e-5)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_selective_scan_is_the_plain_scan_with_its_gradients(dtype):
    torch.manual_seed(2)
    n, length, e, s = 3, 7, 4, 5
    u = torch.randn(n, length, e, dtype=dtype, requires_grad=True)
    delta = torch.rand(n, length, e, dtype=dtype).mul(0.5).add(0.01).requires_grad_()
    A = (-torch.rand(e, s, dtype=dtype) - 0.5).requires_grad_()
    B = torch.randn(n, length, s, dtype=dtype, requires_grad=True)
    C = torch.randn(n, length, s, dtype=dtype, requires_grad=True)
    D = torch.randn(e, dtype=dtype, requires_grad=True)
    inputs = (u, delta, A, B, C, D)
    y = ops.selective_scan(*inputs)
    expected = tovra_peer.selective_scan(*inputs)
    tolerance = 1e-5 if dtype == torch.float32 else 1e-10
    assert torch.allclose(y, expected, atol=tolerance, rtol=tolerance)
    upstream = torch.randn_like(y)
    for a, b in zip(grads(y, inputs, upstream), grads(expected, inputs, upstream)):
        assert torch.allclose(a, b, atol=100 * tolerance, rtol=100 * tolerance)
    if dtype == torch.float64:
        assert torch.autograd.gradcheck(ops.selective_scan, inputs)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_band_conv_is_a_causal_depthwise_conv1d(dtype):
    torch.manual_seed(3)
    x = torch.randn(2, 6, 5, dtype=dtype, requires_grad=True)
    w = torch.randn(5, 1, 4, dtype=dtype, requires_grad=True)
    b = torch.randn(5, dtype=dtype, requires_grad=True)
    expected = F.conv1d(x.transpose(1, 2), w, b, padding=3, groups=5)[..., :6].transpose(1, 2)
    y = ops.band_conv(x, w, b)
    assert torch.allclose(y, expected, atol=1e-6)
    upstream = torch.randn_like(y)
    for a, e in zip(grads(y, (x, w, b), upstream), grads(expected, (x, w, b), upstream)):
        assert torch.allclose(a, e, atol=1e-5)
    if dtype == torch.float64:
        assert torch.autograd.gradcheck(ops.band_conv, (x, w, b))


def test_continuum_removal_and_the_hull():
    torch.manual_seed(4)
    x = torch.randn(2, 9, 3, 4, requires_grad=True)
    expected = tovra_peer.ContinuumRemoval()(x)
    y = ops.continuum_removal(x)
    assert torch.allclose(y, expected, atol=1e-6)
    # The gradient flows through the division with hull and lift held constant.
    (g,) = torch.autograd.grad(y.sum(), (x,))
    (e,) = torch.autograd.grad(expected.sum(), (x,))
    assert torch.allclose(g, e, atol=1e-5)
    rows = torch.randn(5, 12)
    hull = ops.upper_hull(rows)
    assert torch.allclose(hull, tovra_peer.upper_hull(rows), atol=1e-6) and torch.all(hull >= rows - 1e-6)
    assert torch.allclose(ops.continuum_removal(x.detach(), True),
                          tovra_peer.ContinuumRemoval(use_fp16=True)(x.detach()), atol=1e-6)


def test_frozen_encode_is_the_encoders_pass():
    from tovra import _core
    from tovra.models.spectral_ssm import SpectralSSMEncoder
    torch.manual_seed(5)
    encoder = SpectralSSMEncoder(16, 4)
    spectra = torch.randn(30, 25)
    names = _core.models._frozen_encoder_weight_names(1)
    state = dict(encoder.named_parameters())
    out = ops.frozen_encode(spectra, [state[n] for n in names], [1e-5, 1e-5])
    assert not out.requires_grad
    assert torch.allclose(out, encoder.encode(spectra), atol=1e-5)
    with pytest.raises(RuntimeError, match="expected 3 \\+ 11 per block \\+ 2 weights"):
        ops.frozen_encode(spectra, [state[n] for n in names[:-1]], [1e-5, 1e-5])


@pytest.mark.skipif(not _ops.FAKE_KERNELS, reason="fake kernels need PyTorch 2.1 or later")
def test_fake_kernels_give_the_real_shapes_and_pass_pytorchs_checks():
    from torch._subclasses.fake_tensor import FakeTensorMode
    torch.manual_seed(6)
    x, w, b = torch.randn(1, 2, 5, 6, 7, requires_grad=True), torch.randn(3, 2, 3, 3, 3, requires_grad=True), \
        torch.randn(3, requires_grad=True)
    u, delta = torch.randn(2, 4, 3, requires_grad=True), torch.rand(2, 4, 3, requires_grad=True)
    A, B, C, D = -torch.rand(3, 2), torch.randn(2, 4, 2), torch.randn(2, 4, 2), torch.randn(3)
    cases = [(ops.few_channel_conv3d, (x, w, b)), (ops.batch_norm_relu, (x, torch.ones(2), torch.zeros(2), 1e-5)),
             (ops.selective_scan, (u, delta, A, B, C, D)),
             (ops.band_conv, (u, torch.randn(3, 1, 2), torch.randn(3))),
             (ops.upper_hull, (torch.randn(4, 6),)), (ops.continuum_removal, (torch.randn(1, 6, 2, 3), False))]
    opcheck = getattr(torch.library, "opcheck", None)
    for op, args in cases:
        real = op(*args)
        with FakeTensorMode() as mode:
            fake = op(*[mode.from_tensor(a) if isinstance(a, torch.Tensor) else a for a in args])
        for r, f in zip(real if isinstance(real, tuple) else (real,), fake if isinstance(fake, tuple) else (fake,)):
            assert r.shape == f.shape and r.dtype == f.dtype, op
        if opcheck is not None and op is not ops.continuum_removal:
            opcheck(op, args)
