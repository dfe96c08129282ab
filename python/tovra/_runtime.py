"""The process around tovra's calls: devices that work where they run, the caching CPU
allocator's memory handed back when a call ends."""

import contextlib
import warnings

import torch

from tovra import _check, _core

_warned_about = set()


def resolve(name, device):
    """The library's device parameters default to "cuda": where PyTorch sees no CUDA GPU, a
    CUDA device is the CPU, said once per process in a RuntimeWarning. Other names go to
    the library as given (which refuses what is no device)."""
    device = _check.text(name, device)
    if device.startswith("cuda") and not torch.cuda.is_available():
        if device not in _warned_about:
            _warned_about.add(device)
            warnings.warn(f"tovra: {name}={device!r} asked for, but PyTorch sees no CUDA GPU on this machine: "
                          "running on the CPU", RuntimeWarning, stacklevel=3)
        return "cpu"
    return device


@contextlib.contextmanager
def cached_memory_released():
    """Around one of tovra's long calls: when it ends (also by an error), the memory that the
    caching CPU allocator keeps for reuse goes back to the system, where it is installed."""
    try:
        yield
    finally:
        if _core.caching_cpu_allocator_installed():
            _core.release_cached_cpu_memory()
