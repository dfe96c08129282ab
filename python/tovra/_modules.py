"""tovra's C++ modules as torch.nn.Module.

A module built here runs in C++, and Python sees it as an ordinary torch.nn.Module: its
parameters and buffers are the C++ module's own tensors (not copies), registered under the
C++ module's names, and its children are modules of the same kind. So state_dict() and
load_state_dict() use PyTorch's names (spectral_3d.stack.0.block.1.running_mean, ...),
parameters() feed a Python optimiser that updates the weights the C++ forward reads,
gradients of a loss computed in Python reach them, and train(), eval() and to() switch and
move the C++ module itself.
"""

import torch
from torch import nn

_PYTHON_CLASS = {}


def python_class(core_class):
    """Class decorator: modules of `core_class` met as children are wrapped in this class."""

    def register(cls):
        _PYTHON_CLASS[core_class] = cls
        return cls

    return register


def wrap(core_module):
    """The Python module for a C++ module handed out by the core."""
    cls = _PYTHON_CLASS.get(type(core_module))
    if cls is None:
        cls = Layer if type(core_module).__name__ == "ModuleHandle" else Opaque
    module = cls.__new__(cls)
    CppModule.__init__(module, core_module)
    return module


class CppModule(nn.Module):
    """Base of every module that runs in C++ (see the module documentation)."""

    def __init__(self, core_module):
        object.__setattr__(self, "_cpp", core_module)
        object.__setattr__(self, "_cpp_handle", core_module._handle())
        object.__setattr__(self, "_mirrored", False)
        super().__init__()  # sets `training`, which must not change the C++ module's mode
        object.__setattr__(self, "_mirrored", True)
        handle = self._cpp_handle
        for name, value in handle.parameters():
            self._parameters[name] = value
        for name, value in handle.buffers():
            self._buffers[name] = value
        for name, child in handle.children():
            self._modules[name] = wrap(child)

    # The mode lives in the C++ module, which reads it in its forward.
    @property
    def training(self):
        return self._cpp_handle.is_training()

    @training.setter
    def training(self, mode):
        if self._mirrored:
            self._cpp_handle.train(bool(mode))

    def _apply(self, fn):
        # The C++ module holds these very tensors: move or convert them in place, never
        # replace them.
        for module in self.children():
            module._apply(fn)
        with torch.no_grad():
            for param in self._parameters.values():
                param.data = fn(param.data)
                if param.grad is not None:
                    param.grad.data = fn(param.grad.data)
            for buf in self._buffers.values():
                buf.data = fn(buf.data)
        return self

    def __deepcopy__(self, memo):
        raise TypeError(f"{self._get_name()} runs in C++ and cannot be deep-copied; build a new one and "
                        "load_state_dict(state_dict()) into it")

    def __reduce_ex__(self, protocol):
        raise TypeError(f"{self._get_name()} runs in C++ and cannot be pickled; save its state_dict() instead")


class Layer(CppModule):
    """One of the library's plain layers (Conv3d, BatchNorm2d, Sequential, ...) inside a module."""

    def _get_name(self):
        return self._cpp_handle.pretty().split("(")[0].split("::")[-1]

    def extra_repr(self):
        text = self._cpp_handle.pretty()
        if "(" not in text:
            return ""
        inner = text[text.index("(") + 1:]
        return inner[:-1] if inner.endswith(")") else inner

    def forward(self, x):
        return self._cpp_handle.forward(x)

    # Sequential and ModuleList children are indexed like PyTorch's.
    def __getitem__(self, index):
        if not self._cpp_handle.is_container():
            raise TypeError(f"{self._get_name()} is not a container of modules")
        return list(self._modules.values())[index]

    def __len__(self):
        if not self._cpp_handle.is_container():
            raise TypeError(f"{self._get_name()} is not a container of modules")
        return len(self._modules)

    def __bool__(self):
        return True


class Opaque(CppModule):
    """A tovra module met as a child before its Python class was imported."""

    def _get_name(self):
        return type(self._cpp).__name__

    def forward(self, *args):
        return self._cpp.forward(*args)
