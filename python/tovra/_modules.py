"""Between Python's modules and the C++ modules that the library's training hands back.

Python's networks are Python modules of their own (tovra.models, tovra.rssp.routehead) with
the C++ modules' parameter names; the library's training runs in C++ and returns C++
modules, whose weights become a Python module's here (copied, so the two share nothing),
and a Python module's weights make a C++ module where the library needs one.
"""


def from_cpp(module, cpp):
    """`module` with the weights and the mode of the C++ module `cpp`."""
    module.load_state_dict(cpp.state_dict())
    module.train(cpp.training)
    return module


def to_cpp(module, cpp):
    """The C++ module `cpp` with the weights and the mode of `module`."""
    cpp.load_state_dict({name: value.detach() for name, value in module.state_dict().items()})
    cpp.train(module.training)
    return cpp
