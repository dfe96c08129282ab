# What a LibTorch other than Debian's needs of the build (after find_package(Torch)).
#
# PyPI's torch ships headers of libraries it carries inside itself: fmt 12 and oneDNN 3 among
# them, in the folder every LibTorch target includes. tovra links Debian's libfmt 9 and
# libdnnl 2, whose headers must be the ones compiled against, so a folder that holds only
# those two names goes before LibTorch's on every include path. Debian's LibTorch ships
# none of them, and there this changes nothing.
#
# PyPI's torch also carries its own OpenMP runtime (torch/lib/libgomp.so.1); tovra's OpenMP
# loops use that one, so that the process holds one runtime.

set(TOVRA_TORCH_INCLUDE_DIR "${TORCH_INSTALL_PREFIX}/include")
set(override "${PROJECT_BINARY_DIR}/system-headers-first")
set(override_names "")
foreach(name IN ITEMS fmt oneapi)
  if(EXISTS "${TOVRA_TORCH_INCLUDE_DIR}/${name}" AND EXISTS "/usr/include/${name}")
    file(MAKE_DIRECTORY "${override}")
    file(CREATE_LINK "/usr/include/${name}" "${override}/${name}" SYMBOLIC)
    list(APPEND override_names "${name}")
  endif()
endforeach()
if(override_names)
  include_directories(BEFORE SYSTEM "${override}")
  message(STATUS "tovra: ${override_names} from /usr/include before LibTorch's own copies")
endif()

if(EXISTS "${TORCH_INSTALL_PREFIX}/lib/libgomp.so.1" AND NOT OpenMP_gomp_LIBRARY)
  set(OpenMP_gomp_LIBRARY "${TORCH_INSTALL_PREFIX}/lib/libgomp.so.1" CACHE FILEPATH "LibTorch's OpenMP runtime")
endif()

# PyPI's CUDA LibTorch loads the CUDA libraries of the nvidia-* wheels beside it (its RPATH
# names $ORIGIN/../../nvidia/*/lib). The linker must look there too, or it takes the CUDA
# toolkit's own copies, of older releases (NCCL's among them lacks symbols LibTorch needs).
file(GLOB TOVRA_NVIDIA_LIBRARY_DIRS "${TORCH_INSTALL_PREFIX}/../nvidia/*/lib")
if(TOVRA_NVIDIA_LIBRARY_DIRS)
  string(JOIN ":" tovra_nvidia_dirs ${TOVRA_NVIDIA_LIBRARY_DIRS})
  add_link_options("LINKER:-rpath-link,${tovra_nvidia_dirs}")
endif()
