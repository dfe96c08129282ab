#include "selective_scan_kernel.h"

#include "tovra/runtime/parallel_loops.h"

#include "kernel_targets.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <vector>

namespace tovra::models::detail {
namespace {

// exp for float, written so that the compiler vectorises the loops that call it: Cephes'
// range reduction x = n ln 2 + r and a degree-6 polynomial for e^r; relative error about
// 2e-7 over the float range. The scan only ever takes exp of Δ·A ≤ 0.
// A NaN (from damaged weights) comes out as NaN: the clamp is written so that it maps NaN
// into range, which keeps the conversion to an integer defined, and the end puts it back.
inline float exp_approx(float x_in) {
  float x = x_in < 88.0f ? x_in : 88.0f;
  x = x > -87.0f ? x : -87.0f;
  // Round to nearest without a rounding instruction: adding 1.5 · 2^23 leaves the integer.
  const float magic = 12582912.0f;
  const float n = (x * 1.44269504088896341f + magic) - magic;
  const float r = (x - n * 0.693359375f) + n * 2.12194440e-4f;
  const float p = exp_reduced(r);
  const int32_t bits = (static_cast<int32_t>(n) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof(scale));
  return x_in == x_in ? p * scale : x_in;
}

inline float exp_of(float x) { return exp_approx(x); }
inline double exp_of(double x) { return std::exp(x); }

// Shapes of one call, in elements.
struct Dims {
  int64_t n, length, inner, states;
};

// The arrays of one pixel: u, delta, y are (L, E); B, C are (L, S).
template <class T>
struct Pixel {
  const T* u;
  const T* delta;
  const T* B;
  const T* C;
};

template <class T>
Pixel<T> pixel(const Dims& d, int64_t p, const T* u, const T* delta, const T* B, const T* C) {
  const int64_t ue = p * d.length * d.inner;
  const int64_t bs = p * d.length * d.states;
  return {u + ue, delta + ue, B + bs, C + bs};
}

// The kernels keep the state as h[s][e] (states outer, channels inner) and loop over the
// channels innermost, so that the exp, the update and the output accumulate vectorise
// across channels; A comes transposed as At[s][e].

// Forward of one pixel: writes y (L, E) and, when given, the states h_l and the decays
// exp(Δ_l A) (each L × S × E) that the backward needs. `h` and `dx` are scratch (S × E, E).
template <class T>
__attribute__((always_inline)) inline void scan_pixel_body(const Dims& d, const Pixel<T>& px,
                                                           const T* At, const T* D, T* y, T* h,
                                                           T* dx, T* states_out, T* decays_out) {
  const int64_t E = d.inner, S = d.states;
  std::fill(h, h + E * S, T(0));
  for (int64_t l = 0; l < d.length; ++l) {
    const T* dl = px.delta + l * E;
    const T* xl = px.u + l * E;
    T* yl = y + l * E;
#pragma omp simd
    for (int64_t e = 0; e < E; ++e) {
      dx[e] = dl[e] * xl[e];
      yl[e] = D[e] * xl[e];
    }
    for (int64_t s = 0; s < S; ++s) {
      const T b = px.B[l * S + s];
      const T c = px.C[l * S + s];
      const T* Ats = At + s * E;
      T* hs = h + s * E;
      T* decay = decays_out != nullptr ? decays_out + (l * S + s) * E : nullptr;
      if (decay != nullptr) {
#pragma omp simd
        for (int64_t e = 0; e < E; ++e) {
          const T a = exp_of(dl[e] * Ats[e]);
          const T hv = a * hs[e] + dx[e] * b;
          hs[e] = hv;
          yl[e] += c * hv;
          decay[e] = a;
        }
        std::memcpy(states_out + (l * S + s) * E, hs, sizeof(T) * E);
      } else {
#pragma omp simd
        for (int64_t e = 0; e < E; ++e) {
          const T a = exp_of(dl[e] * Ats[e]);
          const T hv = a * hs[e] + dx[e] * b;
          hs[e] = hv;
          yl[e] += c * hv;
        }
      }
    }
  }
}

// Backward of one pixel from its states and decays. Writes the pixel's own gradients
// (gu, gdelta: L × E; gB, gC: L × S) and adds to the shared ones (gAt: S × E, gD: E).
// `dh` (S × E), `zeros` (E, all 0) and `dx` (E) are scratch.
template <class T>
__attribute__((always_inline)) inline void scan_pixel_backward_body(
    const Dims& d, const Pixel<T>& px, const T* At, const T* D, const T* gy, const T* states,
    const T* decays, T* dh, const T* zeros, T* dx, T* gu, T* gdelta, T* gB, T* gC, T* gAt, T* gD) {
  const int64_t E = d.inner, S = d.states;
  std::fill(dh, dh + E * S, T(0));
  for (int64_t l = d.length - 1; l >= 0; --l) {
    const T* g = gy + l * E;
    const T* dl = px.delta + l * E;
    const T* xl = px.u + l * E;
    T* gul = gu + l * E;
    T* gdl = gdelta + l * E;
#pragma omp simd
    for (int64_t e = 0; e < E; ++e) {
      dx[e] = dl[e] * xl[e];
      gul[e] = g[e] * D[e];
      gdl[e] = T(0);
      gD[e] += g[e] * xl[e];
    }
    for (int64_t s = 0; s < S; ++s) {
      const T b = px.B[l * S + s];
      const T c = px.C[l * S + s];
      const T* hl = states + (l * S + s) * E;
      const T* hp = l > 0 ? states + ((l - 1) * S + s) * E : zeros;
      const T* a = decays + (l * S + s) * E;
      const T* Ats = At + s * E;
      T* dhs = dh + s * E;
      T* gAs = gAt + s * E;
      T gc = 0;
      T gb = 0;
#pragma omp simd reduction(+ : gc, gb)
      for (int64_t e = 0; e < E; ++e) {
        const T dlh = dhs[e] + g[e] * c;  // dLoss/dh_l
        gc += g[e] * hl[e];
        const T g_decay = dlh * hp[e] * a[e];
        gdl[e] += g_decay * Ats[e] + dlh * b * xl[e];
        gAs[e] += g_decay * dl[e];
        gb += dlh * dx[e];
        gul[e] += dlh * dl[e] * b;
        dhs[e] = dlh * a[e];  // on to h_{l-1}
      }
      gC[l * S + s] += gc;
      gB[l * S + s] += gb;
    }
  }
}

// float kernels are compiled for several instruction sets and picked at run time; the
// double ones (used by tests) once.

TOVRA_CLONES void scan_pixel(const Dims& d, const Pixel<float>& px, const float* At,
                             const float* D, float* y, float* h, float* dx, float* states,
                             float* decays) {
  scan_pixel_body<float>(d, px, At, D, y, h, dx, states, decays);
}

void scan_pixel(const Dims& d, const Pixel<double>& px, const double* At, const double* D,
                double* y, double* h, double* dx, double* states, double* decays) {
  scan_pixel_body<double>(d, px, At, D, y, h, dx, states, decays);
}

TOVRA_CLONES void scan_pixel_backward(const Dims& d, const Pixel<float>& px, const float* At,
                                      const float* D, const float* gy, const float* states,
                                      const float* decays, float* dh, const float* zeros,
                                      float* dx, float* gu, float* gdelta, float* gB, float* gC,
                                      float* gAt, float* gD) {
  scan_pixel_backward_body<float>(d, px, At, D, gy, states, decays, dh, zeros, dx, gu, gdelta, gB,
                                  gC, gAt, gD);
}

void scan_pixel_backward(const Dims& d, const Pixel<double>& px, const double* At,
                         const double* D, const double* gy, const double* states,
                         const double* decays, double* dh, const double* zeros, double* dx,
                         double* gu, double* gdelta, double* gB, double* gC, double* gAt,
                         double* gD) {
  scan_pixel_backward_body<double>(d, px, At, D, gy, states, decays, dh, zeros, dx, gu, gdelta, gB,
                                   gC, gAt, gD);
}

template <class T>
torch::Tensor forward_impl(const torch::Tensor& u, const torch::Tensor& delta,
                           const torch::Tensor& A, const torch::Tensor& B,
                           const torch::Tensor& C, const torch::Tensor& D) {
  const Dims d{u.size(0), u.size(1), u.size(2), A.size(1)};
  torch::Tensor y = torch::empty_like(u);
  const torch::Tensor At = A.t().contiguous();
  const T* pu = u.data_ptr<T>();
  const T* pd = delta.data_ptr<T>();
  const T* pA = At.data_ptr<T>();
  const T* pB = B.data_ptr<T>();
  const T* pC = C.data_ptr<T>();
  const T* pD = D.data_ptr<T>();
  T* py = y.data_ptr<T>();
  at::parallel_for(0, d.n, 1, [&](int64_t begin, int64_t end) {
    std::vector<T> h(static_cast<std::size_t>(d.inner * d.states));
    std::vector<T> dx(static_cast<std::size_t>(d.inner));
    for (int64_t p = begin; p < end; ++p) {
      scan_pixel(d, pixel(d, p, pu, pd, pB, pC), pA, pD, py + p * d.length * d.inner, h.data(),
                 dx.data(), nullptr, nullptr);
    }
  });
  return y;
}

template <class T>
torch::autograd::variable_list backward_impl(const torch::Tensor& u, const torch::Tensor& delta,
                                             const torch::Tensor& A, const torch::Tensor& B,
                                             const torch::Tensor& C, const torch::Tensor& D,
                                             const torch::Tensor& gy) {
  const Dims d{u.size(0), u.size(1), u.size(2), A.size(1)};
  torch::Tensor gu = torch::empty_like(u);
  torch::Tensor gdelta = torch::empty_like(delta);
  torch::Tensor gB = torch::zeros_like(B);
  torch::Tensor gC = torch::zeros_like(C);
  torch::Tensor gAt = torch::zeros({d.states, d.inner}, A.options());
  torch::Tensor gD = torch::zeros_like(D);
  const torch::Tensor At = A.t().contiguous();
  // A and D are shared by every pixel: their gradients are sums over pixels. Each fixed
  // chunk of pixels sums its own part, and the parts are added in chunk order, so the
  // result is the same bit for bit whatever the number of threads or their timing.
  constexpr int64_t kChunk = 32;
  const int64_t chunks = (d.n + kChunk - 1) / kChunk;
  const int64_t part_size = d.inner * d.states + d.inner;
  std::vector<T> parts(static_cast<std::size_t>(chunks * part_size), T(0));
  at::parallel_for(0, chunks, 1, [&](int64_t chunk_begin, int64_t chunk_end) {
    // The per-pixel states and decays are megabytes: they come from LibTorch's allocator,
    // which keeps large blocks for reuse, rather than from fresh pages every call.
    const int64_t block = d.length * d.inner * d.states;
    torch::Tensor scratch = torch::empty({2 * block + d.length * d.inner}, u.options());
    T* states = scratch.data_ptr<T>();
    T* decays = states + block;
    T* y_scratch = decays + block;
    std::vector<T> h(static_cast<std::size_t>(d.inner * d.states));
    std::vector<T> dh(h.size());
    std::vector<T> dx(static_cast<std::size_t>(d.inner));
    const std::vector<T> zeros(static_cast<std::size_t>(d.inner), T(0));
    const T* pu = u.data_ptr<T>();
    const T* pd = delta.data_ptr<T>();
    const T* pB = B.data_ptr<T>();
    const T* pC = C.data_ptr<T>();
    for (int64_t chunk = chunk_begin; chunk < chunk_end; ++chunk) {
      T* local_gAt = parts.data() + chunk * part_size;
      T* local_gD = local_gAt + d.inner * d.states;
      for (int64_t p = chunk * kChunk; p < std::min(d.n, (chunk + 1) * kChunk); ++p) {
        const Pixel<T> px = pixel(d, p, pu, pd, pB, pC);
        const int64_t ue = p * d.length * d.inner;
        const int64_t bs = p * d.length * d.states;
        // Replay this pixel's forward to recover its states, then walk back.
        scan_pixel(d, px, At.data_ptr<T>(), D.data_ptr<T>(), y_scratch, h.data(), dx.data(), states,
                   decays);
        scan_pixel_backward(d, px, At.data_ptr<T>(), D.data_ptr<T>(), gy.data_ptr<T>() + ue, states,
                            decays, dh.data(), zeros.data(), dx.data(),
                            gu.data_ptr<T>() + ue, gdelta.data_ptr<T>() + ue, gB.data_ptr<T>() + bs,
                            gC.data_ptr<T>() + bs, local_gAt, local_gD);
      }
    }
  });
  T* pA = gAt.data_ptr<T>();
  T* pD = gD.data_ptr<T>();
  for (int64_t chunk = 0; chunk < chunks; ++chunk) {
    const T* part = parts.data() + chunk * part_size;
    for (int64_t i = 0; i < d.inner * d.states; ++i) pA[i] += part[i];
    for (int64_t i = 0; i < d.inner; ++i) pD[i] += part[d.inner * d.states + i];
  }
  return {gu, gdelta, gAt.t().contiguous(), gB, gC, gD};
}

void check_inputs(const torch::Tensor& u, const torch::Tensor& delta, const torch::Tensor& A,
                  const torch::Tensor& B, const torch::Tensor& C, const torch::Tensor& D) {
  TORCH_CHECK(u.dim() == 3 && delta.sizes() == u.sizes(),
              "selective_scan: u and delta must both be (N, L, E), got ", u.sizes(), " and ",
              delta.sizes());
  TORCH_CHECK(A.dim() == 2 && A.size(0) == u.size(2), "selective_scan: A must be (E, S), got ",
              A.sizes());
  TORCH_CHECK(B.dim() == 3 && B.size(0) == u.size(0) && B.size(1) == u.size(1) &&
                  B.size(2) == A.size(1) && C.sizes() == B.sizes(),
              "selective_scan: B and C must be (N, L, S), got ", B.sizes(), " and ", C.sizes());
  TORCH_CHECK(D.dim() == 1 && D.size(0) == u.size(2), "selective_scan: D must be (E), got ",
              D.sizes());
  for (const torch::Tensor* t : {&delta, &A, &B, &C, &D}) {
    TORCH_CHECK(t->scalar_type() == u.scalar_type(), "selective_scan: all inputs must be ",
                u.scalar_type(), ", got ", t->scalar_type());
  }
}

}  // namespace

torch::Tensor selective_scan_forward(const torch::Tensor& u_in, const torch::Tensor& delta_in,
                                    const torch::Tensor& A_in, const torch::Tensor& B_in, const torch::Tensor& C_in,
                                    const torch::Tensor& D_in) {
  check_inputs(u_in, delta_in, A_in, B_in, C_in, D_in);
  const torch::Tensor u = u_in.contiguous(), delta = delta_in.contiguous(), A = A_in.contiguous(),
                      B = B_in.contiguous(), C = C_in.contiguous(), D = D_in.contiguous();
  if (u.scalar_type() == torch::kDouble) return forward_impl<double>(u, delta, A, B, C, D);
  return forward_impl<float>(u, delta, A, B, C, D);
}

std::vector<torch::Tensor> selective_scan_backward(const torch::Tensor& grad_output, const torch::Tensor& u_in,
                                                   const torch::Tensor& delta_in, const torch::Tensor& A_in,
                                                   const torch::Tensor& B_in, const torch::Tensor& C_in,
                                                   const torch::Tensor& D_in) {
  check_inputs(u_in, delta_in, A_in, B_in, C_in, D_in);
  TORCH_CHECK(grad_output.sizes() == u_in.sizes(), "selective_scan backward: the gradient must be (N, L, E) as u, got ",
              grad_output.sizes());
  const torch::Tensor u = u_in.contiguous(), delta = delta_in.contiguous(), A = A_in.contiguous(),
                      B = B_in.contiguous(), C = C_in.contiguous(), D = D_in.contiguous();
  const torch::Tensor gy = grad_output.to(u.scalar_type()).contiguous();
  if (u.scalar_type() == torch::kDouble) return backward_impl<double>(u, delta, A, B, C, D, gy);
  return backward_impl<float>(u, delta, A, B, C, D, gy);
}

}  // namespace tovra::models::detail
