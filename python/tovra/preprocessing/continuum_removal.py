"""Continuum removal: every spectrum divided by its upper convex hull (after a lift to
positive values), keeping absorption features and removing overall level and slope.

The module runs torch.ops.tovra.continuum_removal. Training feeds the same scene every epoch,
so it keeps its last result and returns it again for the very same input (same memory,
sizes, strides and type, and no change since: its version counter is the same); inputs that
need gradients are never kept, and neither is anything made in inference mode. The kept
result is not part of the module's state and is left out of copies and pickles.
"""

import torch
from torch import nn

from tovra import _check, _ops

_CACHE = ("_cached_input", "_cached_version", "_cached_output")


class ContinuumRemoval(nn.Module):
    """(B, D, H, W) float32 → (B, D, H, W), each spectrum along D divided by its continuum."""

    def __init__(self, use_fp16=False):
        super().__init__()
        self.use_fp16 = _check.flag("use_fp16", use_fp16)
        #: How often forward computed, and how often it returned the kept result.
        self.computed = 0
        self.reused = 0
        self._forget()

    @torch.jit.unused
    def _forget(self):
        self._cached_input = None
        self._cached_version = 0
        self._cached_output = None

    @torch.jit.unused
    def _kept_for(self, x):
        c = self._cached_input
        return (c is not None and x.data_ptr() == c.data_ptr() and x.shape == c.shape and x.stride() == c.stride()
                and x.dtype == c.dtype and x.device == c.device and x._version == self._cached_version
                and c._version == self._cached_version)

    def forward(self, x):
        if x.dim() != 4:
            raise RuntimeError(f"ContinuumRemoval: expected (B, D, H, W), got {list(x.shape)}")
        if x.dtype != torch.float32:
            raise RuntimeError(f"ContinuumRemoval: expected float32, got {x.dtype}")
        if not torch.jit.is_scripting():
            if not _ops.compiling():
                return self._forward_kept(x)
        return torch.ops.tovra.continuum_removal(x, self.use_fp16)

    @torch.jit.unused
    def _forward_kept(self, x):
        cacheable = not x.requires_grad and not x.is_inference()
        if cacheable and self._kept_for(x):
            self.reused += 1
            return self._cached_output
        self.computed += 1
        out = torch.ops.tovra.continuum_removal(x, self.use_fp16)
        if cacheable and not torch.is_inference_mode_enabled():
            # The input is held, so its memory cannot be reused by another tensor meanwhile.
            self._cached_input, self._cached_version, self._cached_output = x, x._version, out
        else:
            self._forget()
        return out

    def extra_repr(self):
        return f"use_fp16={self.use_fp16}"

    def __getstate__(self):
        state = self.__dict__.copy()
        for name in _CACHE:
            state[name] = None
        state["_cached_version"] = 0
        return state
