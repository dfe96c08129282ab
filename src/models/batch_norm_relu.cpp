#include "batch_norm_relu.h"

#include "tovra/runtime/parallel_loops.h"

#include "kernel_targets.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

// This file is built with -ffp-contract=off: the ReLU's mask in the backward must be the
// forward's to the bit, so x · a + b is one multiply and one add in both places, never an
// FMA in one and not in the other.

namespace tovra::models::detail {
namespace {

// Values per chunk: each chunk's sums are its own, and the chunks of a channel are added in
// sample and position order.
constexpr int64_t kChunk = int64_t{1} << 15;

struct Layout {
  int64_t n, c, inner;  // x viewed as (n, c, inner)
  int64_t chunks;       // per (sample, channel) block

  explicit Layout(const torch::Tensor& x)
      : n(x.size(0)), c(x.size(1)), inner(x.numel() / std::max<int64_t>(1, x.size(0) * x.size(1))),
        chunks((inner + kChunk - 1) / kChunk) {}

  int64_t values_per_channel() const { return n * inner; }
};

TOVRA_CLONES void sum_shifted(const float* x, int64_t len, double shift, double* sum, double* squares) {
  double s = 0.0, q = 0.0;
#pragma omp simd reduction(+ : s, q)
  for (int64_t j = 0; j < len; ++j) {
    const double d = static_cast<double>(x[j]) - shift;
    s += d;
    q += d * d;
  }
  *sum = s;
  *squares = q;
}

TOVRA_CLONES void normalise_relu(const float* x, float* y, int64_t len, float a, float b) {
#pragma omp simd
  for (int64_t j = 0; j < len; ++j) {
    const float t = x[j] * a + b;
    y[j] = t > 0.0f ? t : (t == t ? 0.0f : t);  // NaN stays NaN, as in torch::relu
  }
}

// g where the ReLU let x · a + b through, else 0, without a branch (GCC leaves a loop with a
// select of a value unvectorised under `omp simd` reductions; the bitwise form it vectorises).
[[gnu::always_inline]] inline float masked(float g, float x, float a, float b) {
  std::uint32_t bits;
  std::memcpy(&bits, &g, sizeof bits);
  bits &= -static_cast<std::uint32_t>(x * a + b > 0.0f);
  float out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

// Σ g·m and Σ g·m·(x − mean), m the ReLU's mask.
TOVRA_CLONES void sum_gradient(const float* g, const float* x, int64_t len, float a, float b, float mean,
                               double* sum, double* dot) {
  double s = 0.0, p = 0.0;
#pragma omp simd reduction(+ : s, p)
  for (int64_t j = 0; j < len; ++j) {
    const float gm = masked(g[j], x[j], a, b);
    s += static_cast<double>(gm);
    p += static_cast<double>(gm) * static_cast<double>(x[j] - mean);
  }
  *sum = s;
  *dot = p;
}

// dx = (g·m − mean(g·m) − (x − mean) · k) · a, a = weight · invstd
TOVRA_CLONES void input_gradient(const float* g, const float* x, float* dx, int64_t len, float a, float b,
                                 float mean, float mean_g, float k) {
#pragma omp simd
  for (int64_t j = 0; j < len; ++j) {
    const float gm = masked(g[j], x[j], a, b);
    dx[j] = (gm - mean_g - (x[j] - mean) * k) * a;
  }
}

// Runs body(channel, offset, length, chunk index) over every chunk, in parallel.
template <class F>
void for_each_chunk(const Layout& l, F&& body) {
  at::parallel_for(0, l.n * l.c * l.chunks, 1, [&](int64_t first, int64_t last) {
    for (int64_t i = first; i < last; ++i) {
      const int64_t block = i / l.chunks, k = i % l.chunks;
      const int64_t begin = k * kChunk;
      body(block % l.c, block * l.inner + begin, std::min(kChunk, l.inner - begin), i);
    }
  });
}

// Per channel, the chunks' partial sums added in a fixed order.
std::vector<double> per_channel(const Layout& l, const std::vector<double>& partials) {
  std::vector<double> total(static_cast<std::size_t>(l.c), 0.0);
  for (int64_t s = 0; s < l.n; ++s) {
    for (int64_t c = 0; c < l.c; ++c) {
      const double* p = partials.data() + (s * l.c + c) * l.chunks;
      for (int64_t k = 0; k < l.chunks; ++k) total[static_cast<std::size_t>(c)] += p[k];
    }
  }
  return total;
}

// What the backward needs per channel, as the forward used it.
struct Affine {
  std::vector<float> a, b, mean, invstd;  // output = relu(x · a + b), a = weight · invstd
};

torch::Tensor floats(const std::vector<float>& v, const torch::Tensor& like) {
  return torch::from_blob(const_cast<float*>(v.data()), {static_cast<int64_t>(v.size())}, torch::kFloat)
      .clone()
      .to(like.options());
}

std::vector<float> floats_of(const torch::Tensor& t) {
  const torch::Tensor c = t.detach().to(torch::kFloat).contiguous();
  return std::vector<float>(c.data_ptr<float>(), c.data_ptr<float>() + c.numel());
}

}  // namespace

BatchNormReluForward batch_norm_relu_forward(const torch::Tensor& x, const torch::Tensor& weight,
                                             const torch::Tensor& bias, double eps) {
  TORCH_CHECK(batch_norm_relu_applies(x, weight, bias), "batch_norm_relu: unsupported input ", x.sizes(), " for ",
              weight.numel(), " channels");
  TORCH_CHECK(x.numel() / x.size(1) > 1,
              "Expected more than 1 value per channel when training, got input size ", x.sizes());
  const Layout l(x);
  const float* px = x.data_ptr<float>();
  std::vector<double> sums(static_cast<std::size_t>(l.n * l.c * l.chunks));
  std::vector<double> squares(sums.size());
  // Shifted by each channel's first value: the sums stay small next to the mean, so the
  // variance loses nothing to cancellation in one pass.
  std::vector<double> shift(static_cast<std::size_t>(l.c));
  for (int64_t c = 0; c < l.c; ++c) shift[static_cast<std::size_t>(c)] = px[c * l.inner];
  for_each_chunk(l, [&](int64_t c, int64_t offset, int64_t len, int64_t i) {
    sum_shifted(px + offset, len, shift[static_cast<std::size_t>(c)], &sums[static_cast<std::size_t>(i)],
                &squares[static_cast<std::size_t>(i)]);
  });
  const std::vector<double> s = per_channel(l, sums), q = per_channel(l, squares);
  const double m = static_cast<double>(l.values_per_channel());
  const std::vector<float> w = floats_of(weight), beta = floats_of(bias);
  Affine f;
  std::vector<double> mean(static_cast<std::size_t>(l.c)), var(static_cast<std::size_t>(l.c));
  for (std::size_t c = 0; c < static_cast<std::size_t>(l.c); ++c) {
    const double d = s[c] / m;
    mean[c] = shift[c] + d;
    var[c] = std::max(0.0, q[c] / m - d * d);
    const double invstd = 1.0 / std::sqrt(var[c] + eps);
    const double a = static_cast<double>(w[c]) * invstd;
    f.a.push_back(static_cast<float>(a));
    f.b.push_back(static_cast<float>(static_cast<double>(beta[c]) - mean[c] * a));
    f.mean.push_back(static_cast<float>(mean[c]));
    f.invstd.push_back(static_cast<float>(invstd));
  }
  BatchNormReluForward out;
  out.output = torch::empty_like(x, torch::MemoryFormat::Contiguous);
  float* py = out.output.data_ptr<float>();
  for_each_chunk(l, [&](int64_t c, int64_t offset, int64_t len, int64_t) {
    const auto k = static_cast<std::size_t>(c);
    normalise_relu(px + offset, py + offset, len, f.a[k], f.b[k]);
  });
  out.batch_mean = torch::tensor(mean, torch::kDouble);
  out.batch_var = torch::tensor(var, torch::kDouble) * (m / (m - 1.0));
  out.scale = floats(f.a, x);
  out.shift = floats(f.b, x);
  out.mean = floats(f.mean, x);
  out.invstd = floats(f.invstd, x);
  return out;
}

std::array<torch::Tensor, 3> batch_norm_relu_backward(const torch::Tensor& grad_output, const torch::Tensor& x,
                                                      const torch::Tensor& scale, const torch::Tensor& shift,
                                                      const torch::Tensor& saved_mean,
                                                      const torch::Tensor& saved_invstd,
                                                      std::array<bool, 3> output_mask) {
  TORCH_CHECK(x.is_contiguous() && x.scalar_type() == torch::kFloat && grad_output.sizes() == x.sizes(),
              "batch_norm_relu backward: expected a float32 contiguous input and a gradient of its shape, got ",
              x.sizes(), " and ", grad_output.sizes());
  const std::vector<float> a = floats_of(scale), b = floats_of(shift), mean = floats_of(saved_mean),
                           invstd = floats_of(saved_invstd);
  const torch::Tensor g = grad_output.contiguous();
  const Layout l(x);
  const float* px = x.data_ptr<float>();
  const float* pg = g.data_ptr<float>();
  std::vector<double> sums(static_cast<std::size_t>(l.n * l.c * l.chunks));
  std::vector<double> dots(sums.size());
  for_each_chunk(l, [&](int64_t c, int64_t offset, int64_t len, int64_t i) {
    const auto k = static_cast<std::size_t>(c);
    sum_gradient(pg + offset, px + offset, len, a[k], b[k], mean[k], &sums[static_cast<std::size_t>(i)],
                 &dots[static_cast<std::size_t>(i)]);
  });
  const std::vector<double> sum = per_channel(l, sums), dot = per_channel(l, dots);
  const double m = static_cast<double>(l.values_per_channel());
  torch::Tensor grad_x;
  if (output_mask[0]) {
    grad_x = torch::empty_like(x, torch::MemoryFormat::Contiguous);
    float* pdx = grad_x.data_ptr<float>();
    for_each_chunk(l, [&](int64_t c, int64_t offset, int64_t len, int64_t) {
      const auto k = static_cast<std::size_t>(c);
      const double is = invstd[k];
      input_gradient(pg + offset, px + offset, pdx + offset, len, a[k], b[k], mean[k],
                     static_cast<float>(sum[k] / m), static_cast<float>(dot[k] * is * is / m));
    });
  }
  std::vector<float> grad_w(static_cast<std::size_t>(l.c)), grad_b(static_cast<std::size_t>(l.c));
  for (std::size_t c = 0; c < static_cast<std::size_t>(l.c); ++c) {
    grad_w[c] = static_cast<float>(dot[c] * invstd[c]);
    grad_b[c] = static_cast<float>(sum[c]);
  }
  return {grad_x, output_mask[1] ? floats(grad_w, scale) : torch::Tensor(),
          output_mask[2] ? floats(grad_b, scale) : torch::Tensor()};
}

bool batch_norm_relu_applies(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias) {
  return x.dim() >= 2 && x.device().is_cpu() && x.scalar_type() == torch::kFloat && x.is_contiguous() &&
         x.numel() > 0 && weight.defined() && weight.dim() == 1 && weight.size(0) == x.size(1) &&
         bias.defined() && bias.sizes() == weight.sizes();
}

}  // namespace tovra::models::detail
