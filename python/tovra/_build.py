"""Loads tovra's extension, or says in one line why it cannot be loaded here.

The extension is built against one torch release and links a few shared libraries of the
system it was built on (matio, GDAL, fmt, ...; tovra/_build_info.py, written by the build,
lists them with their Debian packages). A wheel taken to a machine without one of them, or
into an environment with another torch, would otherwise fail with the loader's message or
crash inside LibTorch.
"""

import re

import torch

try:
    from tovra import _build_info
except ImportError:  # a source tree without a build: the extension's own import error follows
    _build_info = None

_MISSING = re.compile(r"([^\s:]+\.so[.0-9]*): cannot open shared object file")


def _release(version):
    """'2.16.0+cu132' → (2, 16): LibTorch's C++ interface changes between these releases."""
    match = re.match(r"(\d+)\.(\d+)", version)
    return (int(match.group(1)), int(match.group(2))) if match else None


def check_torch(torch_version, built_for):
    """None when an extension built for torch `built_for` loads under `torch_version`, else
    the one-line reason it does not."""
    if not built_for or _release(torch_version) == _release(built_for):
        return None
    return (f"tovra was built against torch {built_for}, but this environment has torch {torch_version}: "
            f"install tovra again from its source in this environment (pip install --force-reinstall "
            f"--no-deps <tovra's folder>), or install torch {built_for}")


def explain(error, libraries):
    """The one-line message for the ImportError `error` of the extension: the missing library
    and the Debian package that holds it, where the loader names one."""
    text = str(error)
    match = _MISSING.search(text)
    if not match:
        return None
    soname = match.group(1)
    package = libraries.get(soname)
    if package:
        return (f"tovra needs the system library {soname}, which is not installed: on Debian 12 it is in "
                f"the package {package} (apt-get install {package})")
    return (f"tovra needs the shared library {soname}, which is not installed here "
            f"(a library of the system tovra was built on; install its package)")


def load_core():
    """Imports tovra._core after checking the torch release; ImportError in one line otherwise."""
    built_for = _build_info.TORCH_VERSION if _build_info else ""
    problem = check_torch(torch.__version__, built_for)
    if problem:
        raise ImportError(problem)
    try:
        from tovra import _core
    except ImportError as error:
        message = explain(error, _build_info.SYSTEM_LIBRARIES if _build_info else {})
        if message is None:
            raise
        raise ImportError(message) from None
    return _core
