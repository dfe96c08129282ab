"""tovra's kernels as PyTorch operators: torch.ops.tovra.*.

The extension (tovra._core) registers them with PyTorch's dispatcher when it loads, with CPU
kernels and, where they have gradients, autograd kernels (include/tovra/models/ops.h in the
sources lists their schemas):

    few_channel_conv3d(input, weight, bias=None)      conv3d, stride 1, padding k // 2
    batch_norm_relu(input, weight, bias, eps=1e-5)    -> (output, mean, var): training-mode
                                                      batch norm + ReLU and the batch's float64
                                                      mean and unbiased variance
    selective_scan(u, delta, A, B, C, D)              the Mamba scan, (N, L, E) → (N, L, E)
    band_conv(x, weight, bias)                        causal depthwise conv along the bands
    frozen_encode(spectra, weights, eps)              the frozen encoder's fingerprints
    upper_hull(spectra), continuum_removal(x, use_fp16=False)

This module gives them fake kernels (shapes and types without computing) where PyTorch has
a way to register them, so that torch.compile traces through them: torch.library.register_fake
(PyTorch 2.4 on) or torch.library.impl_abstract (2.1 – 2.3). FAKE_KERNELS says whether they
were registered; PyTorch 1.13 has neither, and everything else works there as well.
"""

import torch

from tovra import _core

ops = torch.ops.tovra


def _same_padding_size(size, kernel):
    return size + 2 * (kernel // 2) - kernel + 1


def _register_fake_kernels():
    register = getattr(torch.library, "register_fake", None) or getattr(torch.library, "impl_abstract", None)
    if register is None:
        return False

    @register("tovra::few_channel_conv3d")
    def _(input, weight, bias=None):
        n, _, d, h, w = input.shape
        _, _, kd, kh, kw = weight.shape
        return input.new_empty((n, weight.shape[0], _same_padding_size(d, kd), _same_padding_size(h, kh),
                                _same_padding_size(w, kw)))

    @register("tovra::_few_channel_conv3d_forward")
    def _(input, weight, bias, columns):
        n, _, d, h, w = input.shape
        # The padded volumes' one buffer: its layout follows the kernels' vector width. Sizes
        # are made plain integers here (a traced graph specialises on them).
        floats = _core.models._few_channel_conv3d_padded_numel([int(s) for s in input.shape],
                                                               [int(s) for s in weight.shape], columns)
        return input.new_empty((n, weight.shape[0], d, h, w)), input.new_empty(floats)

    @register("tovra::_few_channel_conv3d_backward")
    def _(grad_output, padded_input, weight, columns, output_mask):
        n, _, d, h, w = grad_output.shape
        return (grad_output.new_empty((n, weight.shape[1], d, h, w)) if output_mask[0] else None,
                weight.new_empty(weight.shape) if output_mask[1] else None,
                weight.new_empty(weight.shape[:1]) if output_mask[2] else None)

    @register("tovra::batch_norm_relu")
    def _(input, weight, bias, eps=1e-5):
        c = input.shape[1]
        return (torch.empty_like(input, memory_format=torch.contiguous_format), input.new_empty(c, dtype=torch.float64),
                input.new_empty(c, dtype=torch.float64))

    @register("tovra::_batch_norm_relu_forward")
    def _(input, weight, bias, eps):
        c = input.shape[1]
        stats = [input.new_empty(c, dtype=torch.float64) for _ in range(2)]
        saved = [input.new_empty(c) for _ in range(4)]
        return (torch.empty_like(input, memory_format=torch.contiguous_format), *stats, *saved)

    @register("tovra::_batch_norm_relu_backward")
    def _(grad_output, input, scale, shift, mean, invstd, output_mask):
        return (torch.empty_like(input) if output_mask[0] else None,
                scale.new_empty(scale.shape) if output_mask[1] else None,
                scale.new_empty(scale.shape) if output_mask[2] else None)

    @register("tovra::selective_scan")
    def _(u, delta, A, B, C, D):
        return torch.empty_like(u, memory_format=torch.contiguous_format)

    @register("tovra::_selective_scan_backward")
    def _(grad_output, u, delta, A, B, C, D):
        return tuple(t.new_empty(t.shape) for t in (u, delta, A, B, C, D))

    @register("tovra::band_conv")
    def _(x, weight, bias):
        return x.new_empty(x.shape)

    @register("tovra::_band_conv_backward")
    def _(grad_output, x, weight, output_mask):
        return (x.new_empty(x.shape) if output_mask[0] else None,
                weight.new_empty(weight.shape) if output_mask[1] else None,
                weight.new_empty(weight.shape[:1]) if output_mask[2] else None)

    @register("tovra::frozen_encode")
    def _(spectra, weights, eps):
        return spectra.new_empty((spectra.shape[0], weights[0].shape[0]))

    @register("tovra::upper_hull")
    def _(spectra):
        return torch.empty_like(spectra, memory_format=torch.contiguous_format)

    return True


FAKE_KERNELS = _register_fake_kernels()


def compiling():
    """Whether torch.compile is tracing the code that asks (False on PyTorch without it)."""
    compiler = getattr(torch, "compiler", None)
    is_compiling = getattr(compiler, "is_compiling", None)
    if is_compiling is None:
        is_compiling = getattr(getattr(torch, "_dynamo", None), "is_compiling", None)
    return bool(is_compiling()) if is_compiling is not None else False


def unobserved(*modules):
    """Whether no forward hook watches any of `modules` (nor a global one): only then may a
    module's forward run a fused path that skips calling them one by one."""
    from torch.nn.modules import module as _module
    if getattr(_module, "_global_forward_hooks", None) or getattr(_module, "_global_forward_pre_hooks", None):
        return False
    return not any(m._forward_hooks or m._forward_pre_hooks for m in modules)
