"""Argument checks of the Python face: a wrong type is a TypeError naming the parameter.

The C++ core checks values (ValueError with its own messages); these check types, before
anything is handed to it, so that the error names the parameter the caller got wrong.
"""

import numbers
import os
from collections.abc import Mapping, Sequence

import numpy as np
import torch


def _kind(value):
    return type(value).__name__


def integer(name, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, got {_kind(value)}")
    return int(value)


def real(name, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {_kind(value)}")
    return float(value)


def text(name, value):
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a string, got {_kind(value)}")
    return value


def flag(name, value):
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {_kind(value)}")
    return bool(value)


def path(name, value):
    if not isinstance(value, (str, os.PathLike)):
        raise TypeError(f"{name} must be a path (str or os.PathLike), got {_kind(value)}")
    return os.fspath(value)


def optional(check, name, value):
    return None if value is None else check(name, value)


def mapping(name, value):
    if not isinstance(value, Mapping):
        raise TypeError(f"{name} must be a mapping, got {_kind(value)}")
    return value


def integers(name, value):
    """A sequence of integers (a list, a tuple, a 1-D array or tensor)."""
    if isinstance(value, (torch.Tensor, np.ndarray)):
        value = value.tolist()
    if isinstance(value, (str, bytes)) or not isinstance(value, Sequence):
        raise TypeError(f"{name} must be a sequence of integers, got {_kind(value)}")
    return [integer(f"{name}[{i}]", v) for i, v in enumerate(value)]


def triple(name, value):
    """Three positive integers, such as a 3D kernel size."""
    if isinstance(value, (str, bytes)) or not isinstance(value, Sequence):
        raise TypeError(f"{name} must be a sequence of three integers, got {_kind(value)}")
    if len(value) != 3:
        raise ValueError(f"{name} must hold three entries (band, row, column), got {len(value)}")
    return tuple(integer(f"{name}[{i}]", v) for i, v in enumerate(value))


def tensor(name, value, dtype=None):
    """A tensor, or a NumPy array made one (sharing its memory where it can)."""
    if isinstance(value, np.ndarray):
        value = torch.from_numpy(np.ascontiguousarray(value))
    if not isinstance(value, torch.Tensor):
        raise TypeError(f"{name} must be a tensor or a NumPy array, got {_kind(value)}")
    return value if dtype is None or value.dtype == dtype else value.to(dtype)


def coords(name, value):
    """A coordinate list: (N, 2) integer rows of (row, column)."""
    t = tensor(name, value)
    if t.is_floating_point() or t.is_complex() or t.dtype == torch.bool:
        raise TypeError(f"{name} must hold integers, got {t.dtype}")
    if t.dim() != 2 or t.size(1) != 2:
        raise ValueError(f"{name} must be (N, 2) rows of (row, column), got shape {tuple(t.shape)}")
    return t.to(torch.int64)
