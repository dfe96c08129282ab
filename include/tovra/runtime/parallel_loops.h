// at::parallel_for in tovra's own kernels.
//
// LibTorch's at::parallel_for is an inline template: the OpenMP pragma that spreads its loop
// over threads is compiled in the caller's translation unit, not in LibTorch. A file built
// without OpenMP gets the serial fallback and runs on one thread whatever `--threads` says
// (the direct convolution, the fused scan and continuum removal did, until this check).
// With GCC such files are built with -fopenmp against GCC's runtime, which LibTorch itself
// uses (src/CMakeLists.txt, TOVRA_PARALLEL_SOURCES); this header makes a file that is not a
// compile error. Clang would bring its own OpenMP runtime into a process that already runs
// GCC's, so clang builds (the sanitizer and fuzzing builds) keep these loops serial.
#pragma once

#include <ATen/Parallel.h>

#if AT_PARALLEL_OPENMP && defined(__GNUC__) && !defined(__clang__) && !defined(INTRA_OP_PARALLEL)
#error "at::parallel_for would run on one thread in this file: add it to TOVRA_PARALLEL_SOURCES"
#endif
