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
  set(query "import torch, torch.utils; print(torch.__version__); print(torch.utils.cmake_prefix_path); print(torch.version.cuda or '')")
  set(version "")
  foreach(flags IN ITEMS "" "-E")
    execute_process(COMMAND "${python}" ${flags} -c "${query}"
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(status EQUAL 0)
      string(REPLACE "\n" ";" lines "${output}")
      list(GET lines 0 version)
      list(GET lines 1 prefix)
      list(LENGTH lines count)
      set(cuda "")
      if(count GREATER 2)
        list(GET lines 2 cuda)
      endif()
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
  set(TOVRA_PYTHON_TORCH_CUDA "${cuda}" PARENT_SCOPE)
  set(TOVRA_PYTHON_TORCH_PREFIX "${prefix}" PARENT_SCOPE)
  message(STATUS "tovra: ${python} has torch ${version}")
endfunction()

# tovra_find_torch(): find_package(Torch), or the CPU side of a CUDA build of LibTorch.
#
# A CUDA build of LibTorch (PyPI's torch) asks for the CUDA toolkit in its CMake files, which
# then link the CUDA libraries into every target: the build with CUDA enabled. tovra compiles
# no CUDA code of its own, so where the toolkit is missing (or TOVRA_CUDA is OFF) it links
# libtorch, libtorch_cpu and libc10 alone. PyPI's libtorch.so loads LibTorch's CUDA
# libraries itself (from the nvidia-* wheels), so neither the extension nor the program
# loses LibTorch's CUDA operators; only the toolkit is not needed to build.
set(TOVRA_CUDA "AUTO" CACHE STRING "Link LibTorch's CUDA libraries: AUTO (where the CUDA toolkit is found), ON, OFF")
set_property(CACHE TOVRA_CUDA PROPERTY STRINGS AUTO ON OFF)
macro(tovra_find_torch)
  set(tovra_cpu_side OFF)
  if(TOVRA_PYTHON_TORCH_CUDA AND EXISTS "${TOVRA_PYTHON_TORCH_PREFIX}/Torch/TorchConfig.cmake")
    if(TOVRA_CUDA STREQUAL "OFF")
      set(tovra_cpu_side ON)
    elseif(TOVRA_CUDA STREQUAL "AUTO")
      find_program(TOVRA_NVCC nvcc HINTS "$ENV{CUDA_HOME}/bin" "$ENV{CUDA_PATH}/bin" /usr/local/cuda/bin)
      if(NOT TOVRA_NVCC)
        set(tovra_cpu_side ON)
        message(STATUS "tovra: torch ${TOVRA_PYTHON_TORCH_VERSION} is a CUDA build, but no CUDA toolkit (nvcc) "
                       "is here: LibTorch's CPU libraries only (TOVRA_CUDA=ON asks for the toolkit)")
      endif()
    endif()
  endif()
  if(tovra_cpu_side)
    get_filename_component(TORCH_INSTALL_PREFIX "${TOVRA_PYTHON_TORCH_PREFIX}/../.." ABSOLUTE)
    file(STRINGS "${TOVRA_PYTHON_TORCH_PREFIX}/Torch/TorchConfigVersion.cmake" tovra_version_line
         REGEX "set\\(PACKAGE_VERSION ")
    string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" Torch_VERSION "${tovra_version_line}")
    execute_process(COMMAND "${Python3_EXECUTABLE}" -E -c "import torch; print(int(torch.compiled_with_cxx11_abi()))"
                    OUTPUT_VARIABLE tovra_abi OUTPUT_STRIP_TRAILING_WHITESPACE)
    add_library(torch INTERFACE IMPORTED)
    set(tovra_torch_libraries)
    foreach(name IN ITEMS torch torch_cpu c10)
      find_library(TOVRA_TORCH_${name}_LIBRARY ${name} PATHS "${TORCH_INSTALL_PREFIX}/lib" NO_DEFAULT_PATH REQUIRED)
      list(APPEND tovra_torch_libraries "${TOVRA_TORCH_${name}_LIBRARY}")
    endforeach()
    target_link_libraries(torch INTERFACE ${tovra_torch_libraries})
    target_include_directories(torch SYSTEM INTERFACE "${TORCH_INSTALL_PREFIX}/include"
                                                      "${TORCH_INSTALL_PREFIX}/include/torch/csrc/api/include")
    target_compile_definitions(torch INTERFACE "_GLIBCXX_USE_CXX11_ABI=${tovra_abi}")
    # LibTorch's own target asks for the standard its headers need (C++20 from some 2.x on).
    file(READ "${TOVRA_PYTHON_TORCH_PREFIX}/Torch/TorchConfig.cmake" tovra_torch_config)
    if(tovra_torch_config MATCHES "cxx_std_20")
      target_compile_features(torch INTERFACE cxx_std_20)
    else()
      target_compile_features(torch INTERFACE cxx_std_17)
    endif()
    set(TORCH_LIBRARIES torch)
  else()
    find_package(Torch REQUIRED)
  endif()
endmacro()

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
