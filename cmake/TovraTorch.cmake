# Which LibTorch tovra builds against.
#
# The extension hands tensors to the PyTorch of the interpreter it is built for, object for
# object, so it must be built against that interpreter's own LibTorch: Debian's python3-torch
# (1.13, whose LibTorch is libtorch-dev's) or the torch that pip put into a virtual
# environment (2.x). The interpreter says where its LibTorch keeps its CMake files
# (torch.utils.cmake_prefix_path); the command and the libraries use the same LibTorch, so a
# build holds one.
#
# pip builds a package in an isolated environment of its own, which hides the packages of
# the environment it installs into; `python -E` ignores the variables that set up that
# isolation and sees the environment's own packages, torch among them.

# tovra_torch_from_python(<python>): puts <python>'s LibTorch first on CMAKE_PREFIX_PATH and
# sets TOVRA_PYTHON_TORCH_VERSION (empty when <python> has no torch).
function(tovra_torch_from_python python)
  set(query "import torch, torch.utils; print(torch.__version__); print(torch.utils.cmake_prefix_path)")
  set(version "")
  foreach(flags IN ITEMS "" "-E")
    execute_process(COMMAND "${python}" ${flags} -c "${query}"
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(status EQUAL 0)
      string(REPLACE "\n" ";" lines "${output}")
      list(GET lines 0 version)
      list(GET lines 1 prefix)
      break()
    endif()
  endforeach()
  if(NOT version)
    message(FATAL_ERROR "tovra: ${python} cannot import torch. Install PyTorch for it first "
                        "(pip install torch in a virtual environment, or Debian's python3-torch), "
                        "or build without the Python package (-DTOVRA_BUILD_PYTHON=OFF).")
  endif()
  # Debian's python3-torch names a folder that does not exist: its CMake files are
  # libtorch-dev's, which CMake finds on its own.
  if(EXISTS "${prefix}/Torch/TorchConfig.cmake")
    list(PREPEND CMAKE_PREFIX_PATH "${prefix}")
    set(CMAKE_PREFIX_PATH "${CMAKE_PREFIX_PATH}" PARENT_SCOPE)
  endif()
  set(TOVRA_PYTHON_TORCH_VERSION "${version}" PARENT_SCOPE)
  message(STATUS "tovra: ${python} has torch ${version}")
endfunction()

# tovra_check_torch_matches_python(): the LibTorch found must be the interpreter's, up to the
# release (Debian calls its python3-torch 1.13.0a0 and its libtorch-dev 1.13.1).
function(tovra_check_torch_matches_python)
  string(REGEX MATCH "^[0-9]+\\.[0-9]+" python_release "${TOVRA_PYTHON_TORCH_VERSION}")
  string(REGEX MATCH "^[0-9]+\\.[0-9]+" cmake_release "${Torch_VERSION}")
  if(cmake_release AND NOT python_release STREQUAL cmake_release)
    message(FATAL_ERROR "tovra: the LibTorch found (${Torch_VERSION}, ${Torch_DIR}) is not the one of "
                        "${Python3_EXECUTABLE} (torch ${TOVRA_PYTHON_TORCH_VERSION}): the extension would not "
                        "load there. Point CMAKE_PREFIX_PATH at that torch's share/cmake, or pick the "
                        "interpreter with -DPython3_EXECUTABLE=...")
  endif()
endfunction()
