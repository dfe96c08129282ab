#include "selective_scan_kernel.h"

#include <ATen/Parallel.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace tovra::models::detail {
namespace {

// exp for float, written so that the compiler vectorises the loops that call it: Cephes'
// range reduction x = n ln 2 + r and a degree-6 polynomial for e^r; relative error about
// 2e-7 over the float range. The scan only ever takes exp of Δ·A ≤ 0.
inline float exp_approx(float x) {
  x = x < -87.0f ? -87.0f : (x > 88.0f ? 88.0f : x);
  // Round to nearest without a rounding instruction: adding 1.5 · 2^23 leaves the integer.
  const float magic = 12582912.0f;
  const float n = (x * 1.44269504088896341f + magic) - magic;
  const float r = (x - n * 0.693359375f) + n * 2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  const int32_t bits = (static_cast<int32_t>(n) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof(scale));
  return p * scale;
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

// Forward of one pixel: writes y (L, E) and, when given, the states h_l and the decays
// exp(Δ_l A) (each L × E × S) that the backward needs. `h` is scratch of E × S.
template <class T>
__attribute__((always_inline)) inline void scan_pixel_body(const Dims& d, const Pixel<T>& px,
                                                           const T* A, const T* D, T* y, T* h,
                                                           T* states_out, T* decays_out) {
  const int64_t E = d.inner, S = d.states;
  std::fill(h, h + E * S, T(0));
  for (int64_t l = 0; l < d.length; ++l) {
    const T* Bl = px.B + l * S;
    const T* Cl = px.C + l * S;
    for (int64_t e = 0; e < E; ++e) {
      const T dl = px.delta[l * E + e];
      const T xl = px.u[l * E + e];
      const T dx = dl * xl;
      T* he = h + e * S;
      const T* Ae = A + e * S;
      T* decay = decays_out != nullptr ? decays_out + (l * E + e) * S : nullptr;
      T acc = 0;
      for (int64_t s = 0; s < S; ++s) {
        const T a = exp_of(dl * Ae[s]);
        const T hs = a * he[s] + dx * Bl[s];
        he[s] = hs;
        acc += Cl[s] * hs;
        if (decay != nullptr) decay[s] = a;
      }
      if (states_out != nullptr) std::memcpy(states_out + (l * E + e) * S, he, sizeof(T) * S);
      y[l * E + e] = acc + D[e] * xl;
    }
  }
}

// Backward of one pixel from its states and decays. Writes the pixel's own gradients
// (gu, gdelta: L × E; gB, gC: L × S) and adds to the shared ones (gA, gD).
template <class T>
__attribute__((always_inline)) inline void scan_pixel_backward_body(
    const Dims& d, const Pixel<T>& px, const T* A, const T* D, const T* gy, const T* states,
    const T* decays, T* dh, T* gu, T* gdelta, T* gB, T* gC, T* gA, T* gD) {
  const int64_t E = d.inner, S = d.states;
  std::fill(dh, dh + E * S, T(0));
  for (int64_t l = d.length - 1; l >= 0; --l) {
    const T* Bl = px.B + l * S;
    const T* Cl = px.C + l * S;
    T* gBl = gB + l * S;
    T* gCl = gC + l * S;
    for (int64_t e = 0; e < E; ++e) {
      const T g = gy[l * E + e];
      const T dl = px.delta[l * E + e];
      const T xl = px.u[l * E + e];
      const T* hl = states + (l * E + e) * S;
      const T* hprev = l > 0 ? states + ((l - 1) * E + e) * S : nullptr;
      const T* decay = decays + (l * E + e) * S;
      const T* Ae = A + e * S;
      T* dhe = dh + e * S;
      T* gAe = gA + e * S;
      T g_delta = 0;
      T g_u = g * D[e];
      gD[e] += g * xl;
      for (int64_t s = 0; s < S; ++s) {
        const T dhs = dhe[s] + g * Cl[s];  // dLoss/dh_l
        gCl[s] += g * hl[s];
        const T hp = hprev != nullptr ? hprev[s] : T(0);
        const T g_decay = dhs * hp;
        g_delta += g_decay * decay[s] * Ae[s] + dhs * Bl[s] * xl;
        gAe[s] += g_decay * decay[s] * dl;
        gBl[s] += dhs * dl * xl;
        g_u += dhs * dl * Bl[s];
        dhe[s] = dhs * decay[s];  // on to h_{l-1}
      }
      gu[l * E + e] = g_u;
      gdelta[l * E + e] = g_delta;
    }
  }
}

// float kernels are compiled for several instruction sets and picked at run time; the
// double ones (used by tests) once.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TOVRA_CLONES __attribute__((target_clones("arch=skylake-avx512", "arch=haswell", "default")))
#else
#define TOVRA_CLONES
#endif

TOVRA_CLONES void scan_pixel(const Dims& d, const Pixel<float>& px, const float* A,
                             const float* D, float* y, float* h, float* states, float* decays) {
  scan_pixel_body<float>(d, px, A, D, y, h, states, decays);
}

void scan_pixel(const Dims& d, const Pixel<double>& px, const double* A, const double* D,
                double* y, double* h, double* states, double* decays) {
  scan_pixel_body<double>(d, px, A, D, y, h, states, decays);
}

TOVRA_CLONES void scan_pixel_backward(const Dims& d, const Pixel<float>& px, const float* A,
                                      const float* D, const float* gy, const float* states,
                                      const float* decays, float* dh, float* gu, float* gdelta,
                                      float* gB, float* gC, float* gA, float* gD) {
  scan_pixel_backward_body<float>(d, px, A, D, gy, states, decays, dh, gu, gdelta, gB, gC, gA, gD);
}

void scan_pixel_backward(const Dims& d, const Pixel<double>& px, const double* A,
                         const double* D, const double* gy, const double* states,
                         const double* decays, double* dh, double* gu, double* gdelta,
                         double* gB, double* gC, double* gA, double* gD) {
  scan_pixel_backward_body<double>(d, px, A, D, gy, states, decays, dh, gu, gdelta, gB, gC, gA, gD);
}

template <class T>
torch::Tensor forward_impl(const torch::Tensor& u, const torch::Tensor& delta,
                           const torch::Tensor& A, const torch::Tensor& B,
                           const torch::Tensor& C, const torch::Tensor& D) {
  const Dims d{u.size(0), u.size(1), u.size(2), A.size(1)};
  torch::Tensor y = torch::empty_like(u);
  const T* pu = u.data_ptr<T>();
  const T* pd = delta.data_ptr<T>();
  const T* pA = A.data_ptr<T>();
  const T* pB = B.data_ptr<T>();
  const T* pC = C.data_ptr<T>();
  const T* pD = D.data_ptr<T>();
  T* py = y.data_ptr<T>();
  at::parallel_for(0, d.n, 1, [&](int64_t begin, int64_t end) {
    std::vector<T> h(static_cast<std::size_t>(d.inner * d.states));
    for (int64_t p = begin; p < end; ++p) {
      scan_pixel(d, pixel(d, p, pu, pd, pB, pC), pA, pD, py + p * d.length * d.inner, h.data(),
                 nullptr, nullptr);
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
  torch::Tensor gA = torch::zeros_like(A);
  torch::Tensor gD = torch::zeros_like(D);
  std::mutex merge;
  at::parallel_for(0, d.n, 1, [&](int64_t begin, int64_t end) {
    const auto block = static_cast<std::size_t>(d.length * d.inner * d.states);
    std::vector<T> states(block), decays(block);
    std::vector<T> h(static_cast<std::size_t>(d.inner * d.states));
    std::vector<T> dh(h.size());
    std::vector<T> y_scratch(static_cast<std::size_t>(d.length * d.inner));
    std::vector<T> local_gA(static_cast<std::size_t>(d.inner * d.states), T(0));
    std::vector<T> local_gD(static_cast<std::size_t>(d.inner), T(0));
    const T* pu = u.data_ptr<T>();
    const T* pd = delta.data_ptr<T>();
    const T* pB = B.data_ptr<T>();
    const T* pC = C.data_ptr<T>();
    for (int64_t p = begin; p < end; ++p) {
      const Pixel<T> px = pixel(d, p, pu, pd, pB, pC);
      const int64_t ue = p * d.length * d.inner;
      const int64_t bs = p * d.length * d.states;
      // Replay this pixel's forward to recover its states, then walk back.
      scan_pixel(d, px, A.data_ptr<T>(), D.data_ptr<T>(), y_scratch.data(), h.data(),
                 states.data(), decays.data());
      scan_pixel_backward(d, px, A.data_ptr<T>(), D.data_ptr<T>(), gy.data_ptr<T>() + ue,
                          states.data(), decays.data(), dh.data(), gu.data_ptr<T>() + ue,
                          gdelta.data_ptr<T>() + ue, gB.data_ptr<T>() + bs, gC.data_ptr<T>() + bs,
                          local_gA.data(), local_gD.data());
    }
    std::lock_guard<std::mutex> lock(merge);
    T* pA = gA.data_ptr<T>();
    T* pD = gD.data_ptr<T>();
    for (std::size_t i = 0; i < local_gA.size(); ++i) pA[i] += local_gA[i];
    for (std::size_t i = 0; i < local_gD.size(); ++i) pD[i] += local_gD[i];
  });
  return {gu, gdelta, gA, gB, gC, gD};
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

torch::Tensor SelectiveScanFunction::forward(torch::autograd::AutogradContext* ctx,
                                             const torch::Tensor& u_in,
                                             const torch::Tensor& delta_in,
                                             const torch::Tensor& A_in, const torch::Tensor& B_in,
                                             const torch::Tensor& C_in,
                                             const torch::Tensor& D_in) {
  check_inputs(u_in, delta_in, A_in, B_in, C_in, D_in);
  const torch::Tensor u = u_in.contiguous(), delta = delta_in.contiguous(),
                      A = A_in.contiguous(), B = B_in.contiguous(), C = C_in.contiguous(),
                      D = D_in.contiguous();
  ctx->save_for_backward({u, delta, A, B, C, D});
  if (u.scalar_type() == torch::kDouble) return forward_impl<double>(u, delta, A, B, C, D);
  return forward_impl<float>(u, delta, A, B, C, D);
}

torch::autograd::variable_list SelectiveScanFunction::backward(
    torch::autograd::AutogradContext* ctx, torch::autograd::variable_list grad_outputs) {
  const auto saved = ctx->get_saved_variables();
  const torch::Tensor gy = grad_outputs[0].contiguous();
  if (saved[0].scalar_type() == torch::kDouble) {
    return backward_impl<double>(saved[0], saved[1], saved[2], saved[3], saved[4], saved[5], gy);
  }
  return backward_impl<float>(saved[0], saved[1], saved[2], saved[3], saved[4], saved[5], gy);
}

}  // namespace tovra::models::detail
