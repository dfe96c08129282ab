"""What importing tovra says where its extension cannot load: another torch release, or a
system library that is missing (tovra/_build.py, with the build's tovra/_build_info.py)."""

import ctypes

import pytest
import torch

from tovra import _build, _build_info


def test_the_build_records_its_torch_and_the_debian_packages_of_its_libraries():
    assert _build_info.TORCH_VERSION.split("+")[0].split(".")[:2] == torch.__version__.split("+")[0].split(".")[:2]
    packages = _build_info.SYSTEM_LIBRARIES
    assert packages.get("libmatio.so.11") == "libmatio11"
    assert any(name.startswith("libgdal.so") and package.startswith("libgdal") for name, package in packages.items())
    assert not any(name.startswith(("libtorch", "libc10")) for name in packages)


@pytest.mark.parametrize("installed, built_for, problem", [
    ("2.16.0+cu132", "2.16.0+cu132", False),
    ("2.16.1", "2.16.0+cu132", False),      # the same release
    ("1.13.0a0", "1.13.1", False),          # Debian's two spellings of one release
    ("2.15.0", "2.16.0+cu132", True),
    ("2.16.0", "1.13.1", True),
    ("2.16.0", "", False),                  # no build record: the extension's own error decides
])
def test_another_torch_release_is_refused_in_one_line(installed, built_for, problem):
    message = _build.check_torch(installed, built_for)
    assert (message is not None) == problem
    if problem:
        assert "\n" not in message and built_for in message and installed in message


def test_a_missing_system_library_is_named_with_its_debian_package():
    # The loader's own words for a library that is not there.
    with pytest.raises(OSError) as missing:
        ctypes.CDLL("libmatio.so.11999")
    libraries = {"libmatio.so.11999": "libmatio11999"}
    message = _build.explain(ImportError(str(missing.value)), libraries)
    assert message == ("tovra needs the system library libmatio.so.11999, which is not installed: on Debian 12 "
                       "it is in the package libmatio11999 (apt-get install libmatio11999)")
    unknown = _build.explain(ImportError(str(missing.value)), {})
    assert unknown.startswith("tovra needs the shared library libmatio.so.11999, which is not installed here")
    assert _build.explain(ImportError("undefined symbol: _ZN3c10"), libraries) is None
