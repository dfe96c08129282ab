#include "ssm_inference_kernel.h"

#include "tovra/runtime/parallel_loops.h"

#include <oneapi/dnnl/dnnl.h>

#include "kernel_targets.h"

#if TOVRA_WIDE_KERNELS
#include <immintrin.h>
#endif

#ifdef _OPENMP
#include <omp.h>
#else
#include <dlfcn.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace tovra::models::detail {
namespace {

// The helpers pass vectors by value; they are inlined into each kernel, so the ABI note GCC
// gives for the build without AVX does not concern any call that exists.
#pragma GCC diagnostic ignored "-Wpsabi"
#if TOVRA_WIDE_KERNELS
// GCC 12 warns inside its own AVX-512 intrinsics (the undefined vector they start from).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// One, eight or sixteen floats: the scan and the convolution run across channels in vectors
// of the width the CPU has (sixteen with AVX-512, built for it alone and chosen at run time;
// one where the channel count is not a multiple of eight).
typedef float v1 __attribute__((vector_size(4)));
typedef float v8 __attribute__((vector_size(32)));
typedef float v16 __attribute__((vector_size(64)));
typedef int32_t i1 __attribute__((vector_size(4)));
typedef int32_t i8 __attribute__((vector_size(32)));
typedef int32_t i16 __attribute__((vector_size(64)));

template <class V>
struct IntOf;
template <>
struct IntOf<v1> {
  using type = i1;
};
template <>
struct IntOf<v8> {
  using type = i8;
};
template <>
struct IntOf<v16> {
  using type = i16;
};

template <class V>
[[gnu::always_inline]] inline void store(float* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

template <class V>
[[gnu::always_inline]] inline V splat(float s) {
  return V{} + s;
}

template <class To, class From>
[[gnu::always_inline]] inline To bits_as(const From& v) {
  static_assert(sizeof(To) == sizeof(From));
  To t;
  std::memcpy(&t, &v, sizeof t);
  return t;
}

// e^x with the training scan's method (selective_scan_kernel.cpp): Cephes' range reduction
// x = n ln 2 + r, a degree-6 polynomial for e^r, 2^n put in the exponent bits; relative
// error about 2e-7; kNonPositive skips the clamp above for x known to be ≤ 0. Inlined here because the scan takes sixteen of them per band and channel
// and a library call per vector would cost more than the polynomial.
template <class V, bool kNonPositive = false>
[[gnu::always_inline]] inline V vexp(V x_in) {
  using I = typename IntOf<V>::type;
  V x = x_in;
  if constexpr (!kNonPositive) x = x < splat<V>(88.0f) ? x : splat<V>(88.0f);
  x = x > splat<V>(-87.0f) ? x : splat<V>(-87.0f);  // also maps NaN into range
  const V magic = splat<V>(12582912.0f);  // 1.5 · 2^23: adding it rounds to an integer
  const V n = (x * 1.44269504088896341f + magic) - magic;
  const V r = (x - n * 0.693359375f) + n * 2.12194440e-4f;
  const V p = exp_reduced(r);
  const I exponent = (__builtin_convertvector(n, I) + 127) << 23;
  return x_in == x_in ? p * bits_as<V>(exponent) : x_in;  // NaN in, NaN out
}

// ln x for finite x ≥ 1 (Cephes' logf: x = m 2^e with m in [√½, √2), a degree-8
// polynomial for ln m); relative error about 1e-7.
template <class V>
[[gnu::always_inline]] inline V vlog(V x) {
  using I = typename IntOf<V>::type;
  const I raw = bits_as<I>(x);
  I e = (raw >> 23) - 126;  // x = m · 2^e with m in [0.5, 1)
  V m = bits_as<V>((raw & 0x007fffff) | 0x3f000000);
  const I small = m < splat<V>(0.707106781186547524f);  // all ones where m < √½
  e += small;                                           // − 1 there
  m = (small ? m + m : m) - 1.0f;
  const V z = m * m;
  V y = splat<V>(7.0376836292e-2f);
  y = y * m - 1.1514610310e-1f;
  y = y * m + 1.1676998740e-1f;
  y = y * m - 1.2420140846e-1f;
  y = y * m + 1.4249322787e-1f;
  y = y * m - 1.6668057665e-1f;
  y = y * m + 2.0000714765e-1f;
  y = y * m - 2.4999993993e-1f;
  y = y * m + 3.3333331174e-1f;
  y = y * m * z;
  const V fe = __builtin_convertvector(e, V);
  y += fe * -2.12194440e-4f;
  y += z * -0.5f;
  return m + y + fe * 0.693359375f;
}

// ln(1 + t) for t in [0, 1] with Cephes' logf polynomial, which holds for 1 + f with f in
// [√½ − 1, √2 − 1]: f = t up to √2 − 1, beyond it ln 2 + ln(1 + (t − 1)/2). Taking f from t
// itself, not from 1 + t rounded, keeps small t exact.
template <class V>
[[gnu::always_inline]] inline V vlog1p_unit(V t) {
  const auto big = t > splat<V>(0.41421356237309505f);
  const V f = big ? (t - 1.0f) * 0.5f : t;
  const V z = f * f;
  V y = splat<V>(7.0376836292e-2f);
  y = y * f - 1.1514610310e-1f;
  y = y * f + 1.1676998740e-1f;
  y = y * f - 1.2420140846e-1f;
  y = y * f + 1.4249322787e-1f;
  y = y * f - 1.6668057665e-1f;
  y = y * f + 2.0000714765e-1f;
  y = y * f - 2.4999993993e-1f;
  y = y * f + 3.3333331174e-1f;
  const V ln = f + (y * f * z - 0.5f * z);
  return big ? ln + 0.693147180559945309f : ln;
}

// softplus(x) = ln(1 + e^x) = max(x, 0) + ln(1 + e^−|x|): no division and no branch. (LibTorch
// returns x itself above 20, where this differs by less than x's rounding.)
template <class V>
[[gnu::always_inline]] inline V vsoftplus(V x) {
  using I = typename IntOf<V>::type;
  const V magnitude = bits_as<V>(bits_as<I>(x) & 0x7fffffff);
  const V positive = x > V{} ? x : V{};
  return positive + vlog1p_unit(vexp<V, true>(-magnitude));
}

template <class V>
[[gnu::always_inline]] inline V vsilu(V x) {
  return x / (vexp(-x) + 1.0f);
}

// Row-major C (m × n) = A (m × k) · Bᵀ + β C, B given as (n × k): oneDNN's GEMM, which runs
// AVX-512 kernels on these CPUs where LibTorch's BLAS (OpenBLAS 0.3.21) takes its AVX2 ones
// (measured one thread, the map's shapes: 125–175 GFLOP/s against 65–88).
void gemm_nt(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b, float beta,
             float* c, int64_t ldc) {
  const dnnl_status_t status = dnnl_sgemm('N', 'T', m, n, k, 1.0f, a, lda, b, k, beta, c, ldc);
  TORCH_CHECK(status == dnnl_success, "oneDNN sgemm failed with status ", static_cast<int>(status));
}

// oneDNN spreads a GEMM over the OpenMP threads when it is called outside a parallel region,
// and on AVX2 CPUs the way it splits these products changes their rounding: a group computed
// alone (a small call, or a serial build) then gave other bits than the same group inside
// at::parallel_for's region, where oneDNN keeps to its caller's thread. While one of these is
// alive, the calling thread's OpenMP regions have one thread, so every group's GEMMs run as
// they do inside the region. The setting is the calling thread's own (an OpenMP ICV of its
// task); a build without OpenMP reaches the runtime LibTorch loaded, if there is one.
class OneDnnOnThisThread {
 public:
  OneDnnOnThisThread() {
    if (runtime().set == nullptr) return;
    saved_ = runtime().get();
    if (saved_ != 1) runtime().set(1);
  }
  ~OneDnnOnThisThread() {
    if (runtime().set != nullptr && saved_ != 1) runtime().set(saved_);
  }
  OneDnnOnThisThread(const OneDnnOnThisThread&) = delete;
  OneDnnOnThisThread& operator=(const OneDnnOnThisThread&) = delete;

 private:
  struct Runtime {
    int (*get)() = nullptr;
    void (*set)(int) = nullptr;
  };
  static const Runtime& runtime() {
    static const Runtime found = [] {
      Runtime r;
#ifdef _OPENMP
      r.get = omp_get_max_threads;
      r.set = omp_set_num_threads;
#else
      r.get = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "omp_get_max_threads"));
      r.set = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
      if (r.get == nullptr) r.set = nullptr;
#endif
      return r;
    }();
    return found;
  }
  int saved_ = 1;
};

// The same product for each of `pixels` blocks of `rows` rows, one call each: oneDNN picks
// its kernels by the shape, and a pixel's fingerprint must not depend on which pixels share
// its group (a map computed by windows equals the whole scene's, bit for bit).
void gemm_rows(int64_t pixels, int64_t rows, int64_t n, int64_t k, const float* a, int64_t lda, const float* b,
               float beta, float* c, int64_t ldc) {
  for (int64_t q = 0; q < pixels; ++q) gemm_nt(rows, n, k, a + q * rows * lda, lda, b, beta, c + q * rows * ldc, ldc);
}

struct LayerPtrs {
  const float *norm_weight, *norm_bias;
  float norm_eps;
  const float *in_proj, *taps, *conv_bias, *x_proj, *dt_weight_t, *dt_bias, *A_t, *A_t_log2e, *D, *out_proj;
};

struct Plan {
  int64_t d, E, S, R, K, L;
  const float *value, *position, *direction, *band, *shift;
  double var_xx;
  const double *var_x, *var_1;
  std::vector<LayerPtrs> layers;
  const float *norm_weight, *norm_bias;
  float norm_eps;
};

// Per-thread buffers of one group of T = pixels · L bands.
struct Scratch {
  float* h;       // (T, d) the residual stream
  float* normed;  // (T, d) its LayerNorm, for the layers after the first
  float* xz;      // (T, 2E) in_proj: x, then the gate z
  float* u;       // (T, E) SiLU of the band convolution of x
  float* dbc;     // (T, R + 2S) x_proj: the step's input r, B, C
  float* y;       // (T, E) the gated scan output
  float* states;  // (S, lanes) one channel block's states where S is not fixed
  float* steps;   // (T, E) the scan's steps Δ
  float* gates;   // (T, E) and SiLU(z)
  float* mean;    // (d) one pixel's sum of normalised bands

  static int64_t floats(const Plan& p, int64_t tokens, int64_t lanes) {
    return tokens * (2 * p.d + 2 * p.E + p.E + (p.R + 2 * p.S) + 3 * p.E) + p.S * lanes + p.d;
  }
  Scratch(const Plan& p, int64_t tokens, int64_t lanes, float* base) {
    h = base;
    normed = h + tokens * p.d;
    xz = normed + tokens * p.d;
    u = xz + tokens * 2 * p.E;
    dbc = u + tokens * p.E;
    y = dbc + tokens * (p.R + 2 * p.S);
    states = y + tokens * p.E;
    steps = states + p.S * lanes;
    gates = steps + tokens * p.E;
    mean = gates + tokens * p.E;
  }
};

// LayerNorm of n values into out (out may be in), in float as LibTorch's is.
[[gnu::always_inline]] inline void layer_norm(const float* x, int64_t n, const float* weight, const float* bias,
                                              float eps, float* out) {
  float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
  for (int64_t j = 0; j < n; ++j) sum += x[j];
  const float mean = sum / static_cast<float>(n);
  float squares = 0.0f;
#pragma omp simd reduction(+ : squares)
  for (int64_t j = 0; j < n; ++j) squares += (x[j] - mean) * (x[j] - mean);
  const float rstd = 1.0f / std::sqrt(squares / static_cast<float>(n) + eps);
#pragma omp simd
  for (int64_t j = 0; j < n; ++j) out[j] = (x[j] - mean) * rstd * weight[j] + bias[j];
}

// The recurrence of one pixel's block of channels [e0, e0 + lanes), the steps and gates
// computed: h_l = e^{Δ_l A} h_{l−1} + Δ_l B_l x_l, y_l = (C_l · h_l + D x_l) · gate_l. With
// kS > 0 states (the default 16) the states stay in registers across the bands.
template <class V, int kS>
[[gnu::always_inline]] inline void recurrence(const Plan& p, const LayerPtrs& w, const float* u, const float* dbc,
                                              const float* steps, const float* gates, float* y,
                                              const Scratch& scratch, int64_t e0) {
  constexpr int64_t lanes = kLanes<V>;
  const int64_t E = p.E, S = kS > 0 ? kS : p.S, ldd = p.R + 2 * S;
  V fixed[kS > 0 ? kS : 1];
  float* const state_buffer = scratch.states;
  for (int64_t s = 0; s < S; ++s) {
    if constexpr (kS > 0) {
      fixed[s] = V{};
    } else {
      store(state_buffer + s * lanes, V{});
    }
  }
  const V D = load<V>(w.D + e0);
  for (int64_t l = 0; l < p.L; ++l) {
    const float* B = dbc + l * ldd + p.R;
    const float* C = B + S;
    const V delta = load<V>(steps + l * E + e0);
    const V x = load<V>(u + l * E + e0);
    const V dx = delta * x;
    V out = D * x;
#pragma GCC unroll 16
    for (int64_t s = 0; s < S; ++s) {
      const V decay = vexp(delta * load<V>(w.A_t + s * E + e0));
      V state;
      if constexpr (kS > 0) {
        state = fixed[s];
      } else {
        state = load<V>(state_buffer + s * lanes);
      }
      state = decay * state + dx * B[s];
      if constexpr (kS > 0) {
        fixed[s] = state;
      } else {
        store(state_buffer + s * lanes, state);
      }
      out += state * C[s];
    }
    store(y + l * E + e0, out * load<V>(gates + l * E + e0));
  }
}

#if TOVRA_WIDE_KERNELS
// The same recurrence in sixteen lanes, with 2^x of x = Δ (A log₂e) from AVX-512's own
// exponent instructions: n = round(x), f = x − n (exact), 2^f = 1 + f P(f) on [−½, ½] with
// Cephes' exp2f polynomial (relative error below 2e-7), and vscalefps multiplies by 2^n,
// giving 0 below the float range with no clamp: nine instructions where the portable exp
// takes about twenty. Written out rather than shared with the template: the intrinsics
// may only be inlined into a function built for AVX-512.
__attribute__((target("arch=x86-64-v4"), always_inline)) inline v16 exp2_16(v16 x) {
  const __m512 n = _mm512_roundscale_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const v16 f = x - n;
  v16 q = v16{} + 1.535336188319500e-4f;
  q = q * f + 1.339887440266574e-3f;
  q = q * f + 9.618437357674640e-3f;
  q = q * f + 5.550332471162809e-2f;
  q = q * f + 2.402264791363012e-1f;
  q = q * f + 6.931472028550421e-1f;
  q = q * f + 1.0f;
  return _mm512_scalef_ps(q, n);
}

template <int kS>
__attribute__((target("arch=x86-64-v4"))) void recurrence16(const Plan& p, const LayerPtrs& w, const float* u,
                                                            const float* dbc, const float* steps,
                                                            const float* gates, float* y, const Scratch& scratch,
                                                            int64_t e0) {
  constexpr int64_t lanes = 16;
  const int64_t E = p.E, S = kS > 0 ? kS : p.S, ldd = p.R + 2 * S;
  v16 fixed[kS > 0 ? kS : 1];
  float* const state_buffer = scratch.states;
  for (int64_t s = 0; s < S; ++s) {
    if constexpr (kS > 0) {
      fixed[s] = v16{};
    } else {
      store(state_buffer + s * lanes, v16{});
    }
  }
  // This block's A log₂e, S rows of sixteen, at fixed offsets from one base.
  float a_block[(kS > 0 ? kS : 1) * lanes];
  const float* a_rows = w.A_t_log2e + e0;
  int64_t a_stride = E;
  if constexpr (kS > 0) {
    for (int64_t s = 0; s < S; ++s) store(a_block + s * lanes, load<v16>(w.A_t_log2e + s * E + e0));
    a_rows = a_block;
    a_stride = lanes;
  }
  const v16 D = load<v16>(w.D + e0);
  for (int64_t l = 0; l < p.L; ++l) {
    const float* B = dbc + l * ldd + p.R;
    const float* C = B + S;
    const v16 delta = load<v16>(steps + l * E + e0);
    const v16 x = load<v16>(u + l * E + e0);
    const v16 dx = delta * x;
    // C · h summed in two halves: one chain of S dependent adds would outlast the states'.
    v16 out[2] = {D * x, v16{}};
#pragma GCC unroll 16
    for (int64_t s = 0; s < S; ++s) {
      const v16 decay = exp2_16(delta * load<v16>(a_rows + s * a_stride));
      v16 state;
      if constexpr (kS > 0) {
        state = fixed[s];
      } else {
        state = load<v16>(state_buffer + s * lanes);
      }
      state = decay * state + dx * B[s];
      if constexpr (kS > 0) {
        fixed[s] = state;
      } else {
        store(state_buffer + s * lanes, state);
      }
      out[s & 1] += state * C[s];
    }
    store(y + l * E + e0, (out[0] + out[1]) * load<v16>(gates + l * E + e0));
  }
}
#endif

// The scan's steps and gates for every band of a group, (T, E) each, before the recurrence:
//   Δ_t = softplus(dt_bias + dt_weight · r_t),  gate_t = SiLU(z_t).
template <class Vec>
[[gnu::always_inline]] inline void step_and_gate(const Plan& p, const LayerPtrs& w, const float* row, const float* z,
                                                 float* step, float* gate, int64_t e0) {
  Vec acc = load<Vec>(w.dt_bias + e0);
  for (int64_t r = 0; r < p.R; ++r) acc += load<Vec>(w.dt_weight_t + r * p.E + e0) * row[r];
  store(step + e0, vsoftplus(acc));
  store(gate + e0, vsilu(load<Vec>(z + e0)));
}

// Independent chains interleaved by the elementwise passes.
constexpr int64_t kChains = 2;

template <class V>
[[gnu::always_inline]] inline void steps_and_gates(const Plan& p, const LayerPtrs& w, const float* xz, const float* dbc,
                                                   int64_t tokens, float* steps, float* gates) {
  const int64_t E = p.E, ldd = p.R + 2 * p.S;
  constexpr int64_t lanes = kLanes<V>;
  for (int64_t t = 0; t < tokens; ++t) {
    const float* row = dbc + t * ldd;
    const float* z = xz + t * 2 * E + E;
    float* step = steps + t * E;
    float* gate = gates + t * E;
    int64_t e0 = 0;
    // Several channel blocks at a time: softplus and SiLU are long chains of dependent
    // instructions, and one chain at a time leaves the core waiting on their latencies
    // (measured at Indian Pines size: one block at a time 0.97 s, two 0.64 s, four 0.74 s,
    // where the registers ran out).
    for (; e0 + kChains * lanes <= E; e0 += kChains * lanes) {
      V a[kChains], g[kChains];
#pragma GCC unroll 4
      for (int64_t j = 0; j < kChains; ++j) {
        a[j] = load<V>(w.dt_bias + e0 + j * lanes);
        for (int64_t r = 0; r < p.R; ++r) a[j] += load<V>(w.dt_weight_t + r * E + e0 + j * lanes) * row[r];
      }
#pragma GCC unroll 4
      for (int64_t j = 0; j < kChains; ++j) a[j] = vsoftplus(a[j]);
#pragma GCC unroll 4
      for (int64_t j = 0; j < kChains; ++j) g[j] = vsilu(load<V>(z + e0 + j * lanes));
#pragma GCC unroll 4
      for (int64_t j = 0; j < kChains; ++j) {
        store(step + e0 + j * lanes, a[j]);
        store(gate + e0 + j * lanes, g[j]);
      }
    }
    for (; e0 < E; e0 += lanes) step_and_gate<V>(p, w, row, z, step, gate, e0);
  }
}

#if TOVRA_WIDE_KERNELS
// softplus(x) = max(x, 0) + ln(1 + 2^(−|x| log₂e)) and SiLU(z) = z / (1 + 2^(−z log₂e)) in
// sixteen lanes, with exp2_16 for the powers (above: vscalefps gives 0 and ∞ where the
// powers leave the float range, so SiLU goes to −0 and z without a clamp).
__attribute__((target("arch=x86-64-v4"), always_inline)) inline v16 softplus16(v16 x) {
  const v16 magnitude = bits_as<v16>(bits_as<i16>(x) & 0x7fffffff);
  const v16 positive = x > v16{} ? x : v16{};
  return positive + vlog1p_unit(exp2_16(magnitude * -1.44269504088896341f));
}

__attribute__((target("arch=x86-64-v4"), always_inline)) inline v16 silu16(v16 z) {
  return z / (exp2_16(z * -1.44269504088896341f) + 1.0f);
}

// steps_and_gates in sixteen lanes with softplus16 and silu16: its loop written out again
// for the reason recurrence16's is (the intrinsics need a function built for AVX-512).
__attribute__((target("arch=x86-64-v4"))) void steps_and_gates16(const Plan& p, const LayerPtrs& w, const float* xz,
                                                                 const float* dbc, int64_t tokens, float* steps,
                                                                 float* gates) {
  constexpr int64_t lanes = 16;
  const int64_t E = p.E, ldd = p.R + 2 * p.S;
  for (int64_t t = 0; t < tokens; ++t) {
    const float* row = dbc + t * ldd;
    const float* z = xz + t * 2 * E + E;
    float* step = steps + t * E;
    float* gate = gates + t * E;
    int64_t e0 = 0;
    for (; e0 + kChains * lanes <= E; e0 += kChains * lanes) {
      v16 a[kChains], g[kChains];
#pragma GCC unroll 4
      for (int64_t j = 0; j < kChains; ++j) {
        a[j] = load<v16>(w.dt_bias + e0 + j * lanes);
        for (int64_t r = 0; r < p.R; ++r) a[j] += load<v16>(w.dt_weight_t + r * E + e0 + j * lanes) * row[r];
      }
#pragma GCC unroll 4
      for (int64_t j = 0; j < kChains; ++j) a[j] = softplus16(a[j]);
#pragma GCC unroll 4
      for (int64_t j = 0; j < kChains; ++j) g[j] = silu16(load<v16>(z + e0 + j * lanes));
#pragma GCC unroll 4
      for (int64_t j = 0; j < kChains; ++j) {
        store(step + e0 + j * lanes, a[j]);
        store(gate + e0 + j * lanes, g[j]);
      }
    }
    for (; e0 < E; e0 += lanes) {
      v16 a = load<v16>(w.dt_bias + e0);
      for (int64_t r = 0; r < p.R; ++r) a += load<v16>(w.dt_weight_t + r * E + e0) * row[r];
      store(step + e0, softplus16(a));
      store(gate + e0, silu16(load<v16>(z + e0)));
    }
  }
}
#endif

// u = SiLU(b + Σ_k w_k x_{l − (K − 1) + k}) along each pixel's bands (x = 0 before the first).
template <class V>
[[gnu::always_inline]] inline void band_conv_silu(const Plan& p, const LayerPtrs& w, const float* xz, int64_t count,
                                                  float* u) {
  const int64_t L = p.L, E = p.E, E2 = 2 * p.E, K = p.K;
  for (int64_t q = 0; q < count; ++q) {
    const float* xq = xz + q * L * E2;
    float* uq = u + q * L * E;
    for (int64_t l = 0; l < L; ++l) {
      for (int64_t e0 = 0; e0 < E; e0 += kLanes<V>) {
        V acc = load<V>(w.conv_bias + e0);
        for (int64_t k = std::max<int64_t>(0, K - 1 - l); k < K; ++k)
          acc += load<V>(w.taps + k * E + e0) * load<V>(xq + (l - (K - 1) + k) * E2 + e0);
        store(uq + l * E + e0, vsilu(acc));
      }
    }
  }
}

#if TOVRA_WIDE_KERNELS
// The same in sixteen lanes, kChains channel blocks at a time, with silu16.
__attribute__((target("arch=x86-64-v4"))) void band_conv_silu16(const Plan& p, const LayerPtrs& w, const float* xz,
                                                                int64_t count, float* u) {
  constexpr int64_t lanes = 16;
  const int64_t L = p.L, E = p.E, E2 = 2 * p.E, K = p.K;
  for (int64_t q = 0; q < count; ++q) {
    const float* xq = xz + q * L * E2;
    float* uq = u + q * L * E;
    for (int64_t l = 0; l < L; ++l) {
      const int64_t first_tap = std::max<int64_t>(0, K - 1 - l);
      int64_t e0 = 0;
      for (; e0 + kChains * lanes <= E; e0 += kChains * lanes) {
        v16 acc[kChains];
#pragma GCC unroll 4
        for (int64_t j = 0; j < kChains; ++j) {
          acc[j] = load<v16>(w.conv_bias + e0 + j * lanes);
          for (int64_t k = first_tap; k < K; ++k)
            acc[j] += load<v16>(w.taps + k * E + e0 + j * lanes) * load<v16>(xq + (l - (K - 1) + k) * E2 + e0 + j * lanes);
        }
#pragma GCC unroll 4
        for (int64_t j = 0; j < kChains; ++j) store(uq + l * E + e0 + j * lanes, silu16(acc[j]));
      }
      for (; e0 < E; e0 += lanes) {
        v16 acc = load<v16>(w.conv_bias + e0);
        for (int64_t k = first_tap; k < K; ++k)
          acc += load<v16>(w.taps + k * E + e0) * load<v16>(xq + (l - (K - 1) + k) * E2 + e0);
        store(uq + l * E + e0, silu16(acc));
      }
    }
  }
}
#endif

// Every step of every layer for `count` pixels from `first`, their fingerprints into out.
template <class V, int kS>
[[gnu::always_inline]] inline void run_group(const Plan& p, const float* spectra, int64_t first, int64_t count,
                                             float* out, const Scratch& s) {
  constexpr int64_t lanes = kLanes<V>;
  const int64_t L = p.L, d = p.d, E = p.E, E2 = 2 * p.E, T = count * L;
  const int64_t ldd = p.R + 2 * p.S;
  const float* x_in = spectra + first * L;

  // The embedding, and the first layer's in_proj of its LayerNorm from the band's terms.
  for (int64_t t = 0; t < T; ++t) {
    const int64_t l = t % L;
    const float x = x_in[t];
    float* ht = s.h + t * d;
    const float* position = p.position + l * d;
#pragma omp simd
    for (int64_t j = 0; j < d; ++j) ht[j] = x * p.value[j] + position[j];
    const double xd = x;
    const float inv_sigma = static_cast<float>(1.0 / std::sqrt(xd * xd * p.var_xx + xd * p.var_x[l] + p.var_1[l]));
    float* xzt = s.xz + t * E2;
    const float* band = p.band + l * E2;
#pragma omp simd
    for (int64_t j = 0; j < E2; ++j) xzt[j] = (x * p.direction[j] + band[j]) * inv_sigma + p.shift[j];
  }

  for (std::size_t i = 0; i < p.layers.size(); ++i) {
    const LayerPtrs& w = p.layers[i];
    if (i > 0) {
      for (int64_t t = 0; t < T; ++t)
        layer_norm(s.h + t * d, d, w.norm_weight, w.norm_bias, w.norm_eps, s.normed + t * d);
      gemm_rows(count, L, E2, d, s.normed, d, w.in_proj, 0.0f, s.xz, E2);
    }
    // u = SiLU(causal depthwise convolution of x along each pixel's bands).
#if TOVRA_WIDE_KERNELS
    if constexpr (lanes == 16) {
      band_conv_silu16(p, w, s.xz, count, s.u);
    } else {
      band_conv_silu<V>(p, w, s.xz, count, s.u);
    }
#else
    band_conv_silu<V>(p, w, s.xz, count, s.u);
#endif
    gemm_rows(count, L, ldd, E, s.u, E, w.x_proj, 0.0f, s.dbc, ldd);
#if TOVRA_WIDE_KERNELS
    if constexpr (lanes == 16) {
      steps_and_gates16(p, w, s.xz, s.dbc, T, s.steps, s.gates);
    } else {
      steps_and_gates<V>(p, w, s.xz, s.dbc, T, s.steps, s.gates);
    }
#else
    steps_and_gates<V>(p, w, s.xz, s.dbc, T, s.steps, s.gates);
#endif
    for (int64_t q = 0; q < count; ++q) {
      const int64_t at = q * L;
      for (int64_t e0 = 0; e0 < E; e0 += lanes) {
#if TOVRA_WIDE_KERNELS
        if constexpr (lanes == 16) {
          recurrence16<kS>(p, w, s.u + at * E, s.dbc + at * ldd, s.steps + at * E, s.gates + at * E, s.y + at * E,
                           s, e0);
          continue;
        }
#endif
        recurrence<V, kS>(p, w, s.u + at * E, s.dbc + at * ldd, s.steps + at * E, s.gates + at * E, s.y + at * E, s,
                          e0);
      }
    }
    gemm_rows(count, L, d, E, s.y, E, w.out_proj, 1.0f, s.h, d);  // the residual: h += out_proj(y)
  }

  // Pooling: the mean over the bands of the final LayerNorm.
  for (int64_t q = 0; q < count; ++q) {
    std::fill(s.mean, s.mean + d, 0.0f);
    for (int64_t l = 0; l < L; ++l) {
      float* ht = s.h + (q * L + l) * d;
      layer_norm(ht, d, p.norm_weight, p.norm_bias, p.norm_eps, ht);
#pragma omp simd
      for (int64_t j = 0; j < d; ++j) s.mean[j] += ht[j];
    }
    float* o = out + (first + q) * d;
#pragma omp simd
    for (int64_t j = 0; j < d; ++j) o[j] = s.mean[j] / static_cast<float>(L);
  }
}

template <class V>
[[gnu::always_inline]] inline void run_group_any(const Plan& p, const float* spectra, int64_t first, int64_t count,
                                                 float* out, const Scratch& s) {
  if (p.S == 16) return run_group<V, 16>(p, spectra, first, count, out, s);
  run_group<V, 0>(p, spectra, first, count, out, s);
}

TOVRA_CLONES void run_group1(const Plan& p, const float* spectra, int64_t first, int64_t count, float* out,
                             const Scratch& s) {
  run_group_any<v1>(p, spectra, first, count, out, s);
}

TOVRA_CLONES void run_group8(const Plan& p, const float* spectra, int64_t first, int64_t count, float* out,
                             const Scratch& s) {
  run_group_any<v8>(p, spectra, first, count, out, s);
}

#if TOVRA_WIDE_KERNELS
__attribute__((target("arch=x86-64-v4"))) void run_group16(const Plan& p, const float* spectra, int64_t first,
                                                           int64_t count, float* out, const Scratch& s) {
  run_group_any<v16>(p, spectra, first, count, out, s);
}
#endif

int64_t lanes_for(int64_t inner) {
#if TOVRA_WIDE_KERNELS
  static const bool wide = __builtin_cpu_supports("x86-64-v4");
  if (wide && inner % 16 == 0) return 16;
#endif
  return inner % 8 == 0 ? 8 : 1;
}

// Bands per group: a group's activations (about 2.7 KB a band at the default sizes) stay
// within the core's cache from one step to the next.
constexpr int64_t kBandsPerGroup = 512;

const float* floats(const torch::Tensor& t) { return t.data_ptr<float>(); }

Plan make_plan(const FrozenEncoder& f) {
  Plan p{};
  p.d = f.d_model;
  p.E = f.inner;
  p.S = f.states;
  p.R = f.dt_rank;
  p.K = f.taps;
  p.L = f.length;
  const FrozenEmbedding& m = f.embedding;
  p.value = floats(m.value);
  p.position = floats(m.position);
  p.direction = floats(m.direction);
  p.band = floats(m.band);
  p.shift = floats(m.shift);
  p.var_xx = m.var_xx;
  p.var_x = m.var_x.data_ptr<double>();
  p.var_1 = m.var_1.data_ptr<double>();
  for (const FrozenLayer& l : f.layers) {
    p.layers.push_back({floats(l.norm_weight), floats(l.norm_bias), static_cast<float>(l.norm_eps), floats(l.in_proj),
                        floats(l.conv_taps), floats(l.conv_bias), floats(l.x_proj), floats(l.dt_weight_t),
                        floats(l.dt_bias), floats(l.A_t), floats(l.A_t_log2e), floats(l.D), floats(l.out_proj)});
  }
  p.norm_weight = floats(f.norm_weight);
  p.norm_bias = floats(f.norm_bias);
  p.norm_eps = static_cast<float>(f.norm_eps);
  return p;
}

}  // namespace

torch::Tensor frozen_encode(const FrozenEncoder& encoder, const torch::Tensor& spectra) {
  TORCH_CHECK(spectra.dim() == 2 && spectra.size(1) == encoder.length && spectra.scalar_type() == torch::kFloat &&
                  spectra.is_contiguous() && spectra.device().is_cpu(),
              "frozen_encode: expected contiguous float32 CPU spectra (N, ", encoder.length, "), got ",
              spectra.sizes());
  TORCH_CHECK(!encoder.layers.empty(), "frozen_encode: the encoder has no layers");
  const Plan plan = make_plan(encoder);
  const int64_t n = spectra.size(0);
  torch::Tensor out = torch::empty({n, plan.d}, spectra.options());
  if (n == 0) return out;
  const int64_t per_group = std::max<int64_t>(1, kBandsPerGroup / plan.L);
  const int64_t groups = (n + per_group - 1) / per_group;
  const int64_t lanes = lanes_for(plan.E);
  const float* in = spectra.data_ptr<float>();
  float* pout = out.data_ptr<float>();
  at::parallel_for(0, groups, 1, [&](int64_t group_begin, int64_t group_end) {
    const OneDnnOnThisThread one_thread;
    std::vector<float> buffer(static_cast<std::size_t>(Scratch::floats(plan, per_group * plan.L, lanes)));
    const Scratch scratch(plan, per_group * plan.L, lanes, buffer.data());
    for (int64_t g = group_begin; g < group_end; ++g) {
      const int64_t first = g * per_group, count = std::min(per_group, n - first);
#if TOVRA_WIDE_KERNELS
      if (lanes == 16) {
        run_group16(plan, in, first, count, pout, scratch);
        continue;
      }
#endif
      if (lanes == 8) {
        run_group8(plan, in, first, count, pout, scratch);
      } else {
        run_group1(plan, in, first, count, pout, scratch);
      }
    }
  });
  return out;
}

}  // namespace tovra::models::detail
