# Helpers shared by every target of the project.

# Warnings apply to our own code only; LibTorch's headers come in as system headers.
function(tovra_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-unused-parameter)
endfunction()

# One library target per subsystem: sources under src/<dir>, public headers under include/tovra.
#   tovra_library(NAME tovra_models SOURCES a.cpp b.cpp LINKS tovra_io TORCH)
# TORCH links LibTorch and reuses the shared precompiled header.
function(tovra_library)
  cmake_parse_arguments(ARG "TORCH" "NAME" "SOURCES;LINKS" ${ARGN})
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_compile_features(${ARG_NAME} PUBLIC cxx_std_17)
  target_include_directories(${ARG_NAME} PUBLIC
    "${PROJECT_SOURCE_DIR}/include"
    "${PROJECT_BINARY_DIR}/generated/include")
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_LINKS})
  if(ARG_TORCH)
    target_link_libraries(${ARG_NAME} PUBLIC torch)
    tovra_use_pch(${ARG_NAME})
  endif()
  tovra_warnings(${ARG_NAME})
endfunction()

# <torch/torch.h> costs about 20 s per translation unit; one precompiled header, built once
# and reused by every LibTorch target, cuts that substantially.
function(tovra_use_pch target)
  if(TOVRA_USE_PCH)
    if(NOT TARGET tovra_pch)
      message(FATAL_ERROR "tovra_pch must be defined before ${target}")
    endif()
    target_precompile_headers(${target} REUSE_FROM tovra_pch)
    # The header is compiled position-independent (it serves the libraries of the Python
    # extension); clang refuses it for code compiled otherwise, so executables follow.
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_compile_options(${target} PRIVATE -fPIC)
    endif()
  endif()
endfunction()
