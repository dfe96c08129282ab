// Instruction sets of tovra's CPU kernels, and the polynomial of their exp.
//
// GCC on x86-64 builds each kernel several times: the portable ones cloned per instruction
// set (TOVRA_CLONES, chosen by the loader from the CPU), the sixteen-float ones for AVX-512
// alone (TOVRA_WIDE_KERNELS, each chosen at run time where the CPU has it). Other compilers
// (clang, for the sanitizer and fuzzing builds) get the portable kernels as they build them.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__clang__)
// Clang's sanitizer builds cannot vectorise every `omp simd` loop and say so; the loops
// stay correct.
#pragma clang diagnostic ignored "-Wpass-failed"
#endif

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TOVRA_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#define TOVRA_WIDE_KERNELS 1
#else
#define TOVRA_CLONES
#define TOVRA_WIDE_KERNELS 0
#endif

namespace tovra::models::detail {

/// e^r for r in [−ln 2 / 2, ln 2 / 2], Cephes' degree-6 polynomial (relative error about
/// 2e-7 after the range reduction x = n ln 2 + r). T is float or a GCC vector of floats.
// (Vectors pass by value into always-inlined functions: no call's ABI is concerned.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

/// Floats in a GCC vector type V.
template <class V>
constexpr int64_t kLanes = static_cast<int64_t>(sizeof(V) / sizeof(float));

/// A vector of floats from memory with no alignment asked.
template <class V>
[[gnu::always_inline]] inline V load(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
[[gnu::always_inline]] inline T exp_reduced(T r) {
  T p = T{} + 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  return p * r * r + r + 1.0f;
}
#pragma GCC diagnostic pop

}  // namespace tovra::models::detail
