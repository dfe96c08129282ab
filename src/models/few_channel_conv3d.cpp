#include "tovra/models/few_channel_conv3d.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tovra::models {
namespace {

// The helpers below pass vectors by value; they are inlined into each clone, so the ABI note
// GCC gives for the clone without AVX does not concern any call that exists.
#pragma GCC diagnostic ignored "-Wpsabi"

// Eight floats, one AVX register; GCC's vector extension compiles to whatever the clone's
// instruction set offers.
typedef float v8 __attribute__((vector_size(32)));

constexpr int64_t kLanes = 8;
constexpr int64_t kCo = 8;          // output channels per register block
constexpr int64_t kCols = 16;       // output columns per register block (two vectors)
constexpr int64_t kKernelW = 3;     // the kernel's width; its depth and height are free
constexpr int64_t kMaxChannels = 16;

inline v8 load8(const float* p) {
  v8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline v8 splat(float s) { return v8{s, s, s, s, s, s, s, s}; }

inline float lane_sum(const v8& v) {
  float s = 0.0f;
  for (int i = 0; i < kLanes; ++i) s += v[i];
  return s;
}

// Extents of one sample's convolution. Padded volumes are (channels, Dp, Hp, Wp): the
// interior starts at (pd, ph, pw) and everything around it is zero; Wp leaves room for the
// last column block and its kernel's reach.
struct Geometry {
  int64_t ci, co, d, h, w;  // input channels, output channels, output = input extents
  int64_t kd, kh;           // kernel depth and height (width is kKernelW)
  int64_t pd, ph, pw;
  int64_t col_blocks;       // ceil(w / kCols)
  int64_t dp, hp, wp;       // padded extents

  Geometry(int64_t in, int64_t out, int64_t depth, int64_t height, int64_t width, int64_t kdepth,
           int64_t kheight)
      : ci(in), co(out), d(depth), h(height), w(width), kd(kdepth), kh(kheight), pd(kdepth / 2),
        ph(kheight / 2), pw(kKernelW / 2), col_blocks((width + kCols - 1) / kCols),
        dp(depth + kdepth - 1), hp(height + kheight - 1), wp(col_blocks * kCols + kKernelW - 1) {}

  int64_t taps() const { return kd * kh * kKernelW; }
};

// One sample (channels, D, H, W) copied into a zero-padded volume.
torch::Tensor pad(const torch::Tensor& sample, const Geometry& g) {
  torch::Tensor padded = torch::zeros({sample.size(0), g.dp, g.hp, g.wp}, sample.options());
  padded.narrow(1, g.pd, g.d).narrow(2, g.ph, g.h).narrow(3, g.pw, g.w).copy_(sample);
  return padded;
}

// Weights (out, in, kd, kh, kW) repacked as [out block][in][kd][kh][kw][8 outputs], zeros for
// outputs past `out`. With `flip`, the packing is of the transposed, flipped kernel that
// turns the output gradient into the input gradient.
std::vector<float> pack(const torch::Tensor& weight, bool flip) {
  const torch::Tensor w = weight.contiguous();
  const int64_t wo = w.size(0), wi = w.size(1), kd = w.size(2), kh = w.size(3), kw = w.size(4);
  const int64_t out = flip ? wi : wo, in = flip ? wo : wi;
  const int64_t blocks = (out + kCo - 1) / kCo;
  std::vector<float> packed(static_cast<std::size_t>(blocks * in * kd * kh * kw * kCo), 0.0f);
  const float* src = w.data_ptr<float>();
  for (int64_t o = 0; o < out; ++o) {
    for (int64_t i = 0; i < in; ++i) {
      for (int64_t a = 0; a < kd; ++a) {
        for (int64_t b = 0; b < kh; ++b) {
          for (int64_t c = 0; c < kw; ++c) {
            const int64_t from =
                flip ? (((i * wi + o) * kd + (kd - 1 - a)) * kh + (kh - 1 - b)) * kw + (kw - 1 - c)
                     : (((o * wi + i) * kd + a) * kh + b) * kw + c;
            const int64_t to = (((((o / kCo) * in + i) * kd + a) * kh + b) * kw + c) * kCo + o % kCo;
            packed[static_cast<std::size_t>(to)] = src[from];
          }
        }
      }
    }
  }
  return packed;
}

// out[o, d, h, w] = bias[o] + Σ in[i, d + a, h + b, w + c] · k[o, i, a, b, c] over a padded
// input, for the output rows [first, last) of the flattened (d, h) index. `bias` may be null.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TOVRA_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define TOVRA_CLONES
#endif

TOVRA_CLONES void convolve_rows(const Geometry& g, const float* in, const float* packed,
                                const float* bias, float* out, int64_t first, int64_t last) {
  const int64_t blocks = (g.co + kCo - 1) / kCo;
  const int64_t plane = g.hp * g.wp, volume = g.dp * plane;
  for (int64_t row = first; row < last; ++row) {
    const int64_t d = row / g.h, h = row % g.h;
    for (int64_t block = 0; block < blocks; ++block) {
      const int64_t outputs = std::min(kCo, g.co - block * kCo);
      for (int64_t cb = 0; cb < g.col_blocks; ++cb) {
        v8 lo[kCo], hi[kCo];
#pragma GCC unroll 8
        for (int64_t j = 0; j < kCo; ++j) {
          const float b0 = (bias != nullptr && j < outputs) ? bias[block * kCo + j] : 0.0f;
          lo[j] = splat(b0);
          hi[j] = splat(b0);
        }
        const float* weights = packed + block * g.ci * g.taps() * kCo;
        for (int64_t i = 0; i < g.ci; ++i) {
          for (int64_t a = 0; a < g.kd; ++a) {
            for (int64_t b = 0; b < g.kh; ++b) {
              const float* src = in + i * volume + (d + a) * plane + (h + b) * g.wp + cb * kCols;
#pragma GCC unroll 3
              for (int64_t c = 0; c < kKernelW; ++c) {
                const v8 x0 = load8(src + c);
                const v8 x1 = load8(src + c + kLanes);
#pragma GCC unroll 8
                for (int64_t j = 0; j < kCo; ++j) {
                  const v8 k = splat(weights[c * kCo + j]);
                  lo[j] += k * x0;
                  hi[j] += k * x1;
                }
              }
              weights += kKernelW * kCo;
            }
          }
        }
        const int64_t cols = std::min(kCols, g.w - cb * kCols);
        for (int64_t j = 0; j < outputs; ++j) {
          float buffer[kCols];
          std::memcpy(buffer, &lo[j], sizeof(v8));
          std::memcpy(buffer + kLanes, &hi[j], sizeof(v8));
          float* dst = out + (((block * kCo + j) * g.d + d) * g.h + h) * g.w + cb * kCols;
          std::memcpy(dst, buffer, static_cast<std::size_t>(cols) * sizeof(float));
        }
      }
    }
  }
}

// The weights' gradient from one band slice d of the output gradient:
//   partial[o, i, a, b, c] = Σ_(h, w) grad[o, d, h, w] · in[i, d + a, h + b, w + c].
// `grad` is the padded output gradient (zero past the last column); `zero_row` stands in
// for the rows of outputs past g.co.
TOVRA_CLONES void weight_grad_slice(const Geometry& g, const float* in, const float* grad,
                                    const float* zero_row, float* partial, int64_t d) {
  constexpr int64_t kRows = 4;  // rows of the slice reduced per register pass
  const int64_t plane = g.hp * g.wp, volume = g.dp * plane;
  const int64_t blocks = (g.co + kCo - 1) / kCo;
  const int64_t steps = g.col_blocks * kCols / kLanes;
  for (int64_t h0 = 0; h0 < g.h; h0 += kRows) {
    const int64_t h1 = std::min(g.h, h0 + kRows);
    for (int64_t block = 0; block < blocks; ++block) {
      for (int64_t i = 0; i < g.ci; ++i) {
        for (int64_t a = 0; a < g.kd; ++a) {
          for (int64_t b = 0; b < g.kh; ++b) {
            v8 acc[kKernelW][kCo];
#pragma GCC unroll 8
            for (int64_t j = 0; j < kCo; ++j) {
              for (int64_t c = 0; c < kKernelW; ++c) acc[c][j] = v8{};
            }
            for (int64_t h = h0; h < h1; ++h) {
              const float* src = in + i * volume + (d + a) * plane + (h + b) * g.wp;
              const float* rows[kCo];
              for (int64_t j = 0; j < kCo; ++j) {
                const int64_t o = block * kCo + j;
                rows[j] = o < g.co ? grad + o * volume + (d + g.pd) * plane + (h + g.ph) * g.wp + g.pw
                                   : zero_row;
              }
              for (int64_t s = 0; s < steps; ++s) {
                const v8 x0 = load8(src + s * kLanes);
                const v8 x1 = load8(src + s * kLanes + 1);
                const v8 x2 = load8(src + s * kLanes + 2);
#pragma GCC unroll 8
                for (int64_t j = 0; j < kCo; ++j) {
                  const v8 y = load8(rows[j] + s * kLanes);
                  acc[0][j] += y * x0;
                  acc[1][j] += y * x1;
                  acc[2][j] += y * x2;
                }
              }
            }
            for (int64_t j = 0; j < kCo && block * kCo + j < g.co; ++j) {
              float* dst = partial + ((((block * kCo + j) * g.ci + i) * g.kd + a) * g.kh + b) * kKernelW;
              for (int64_t c = 0; c < kKernelW; ++c) dst[c] += lane_sum(acc[c][j]);
            }
          }
        }
      }
    }
  }
}

// Rows per parallel task: a few rows of a band slice amortise the task and keep the padded
// input's neighbourhood in the cache.
constexpr int64_t kRowGrain = 4;

// conv3d of one padded sample into `out` (out, D, H, W).
void convolve_sample(const Geometry& g, const torch::Tensor& padded, const std::vector<float>& packed,
                     const float* bias, float* out) {
  const float* in = padded.data_ptr<float>();
  at::parallel_for(0, g.d * g.h, kRowGrain, [&](int64_t first, int64_t last) {
    convolve_rows(g, in, packed.data(), bias, out, first, last);
  });
}

// Adds one sample's weight gradient to `total` (out, in, kd, kh, kW). One partial sum per
// band slice, added up in slice order: the same result for any number of threads.
void add_weight_gradient(const Geometry& g, const torch::Tensor& padded_in,
                         const torch::Tensor& padded_grad, std::vector<float>& total) {
  const int64_t per_slice = g.co * g.ci * g.taps();
  std::vector<float> partials(static_cast<std::size_t>(g.d * per_slice), 0.0f);
  const std::vector<float> zero_row(static_cast<std::size_t>(g.wp), 0.0f);
  const float* in = padded_in.data_ptr<float>();
  const float* grad = padded_grad.data_ptr<float>();
  at::parallel_for(0, g.d, 1, [&](int64_t first, int64_t last) {
    for (int64_t d = first; d < last; ++d) {
      weight_grad_slice(g, in, grad, zero_row.data(), partials.data() + d * per_slice, d);
    }
  });
  for (int64_t d = 0; d < g.d; ++d) {
    const float* p = partials.data() + d * per_slice;
    for (int64_t k = 0; k < per_slice; ++k) total[static_cast<std::size_t>(k)] += p[k];
  }
}

Geometry geometry_of(const torch::Tensor& x, const torch::Tensor& weight) {
  return Geometry(x.size(1), weight.size(0), x.size(2), x.size(3), x.size(4), weight.size(2),
                  weight.size(3));
}

struct FewChannelConv3dFunction : public torch::autograd::Function<FewChannelConv3dFunction> {
  static torch::Tensor forward(torch::autograd::AutogradContext* ctx, const torch::Tensor& x,
                               const torch::Tensor& weight, const torch::Tensor& bias) {
    const torch::Tensor input = x.contiguous();
    ctx->save_for_backward({input, weight});
    const Geometry g = geometry_of(input, weight);
    const std::vector<float> packed = pack(weight, /*flip=*/false);
    const torch::Tensor b = bias.contiguous();
    torch::Tensor y = torch::empty({input.size(0), g.co, g.d, g.h, g.w}, input.options());
    for (int64_t s = 0; s < input.size(0); ++s) {
      convolve_sample(g, pad(input[s], g), packed, b.data_ptr<float>(), y[s].data_ptr<float>());
    }
    return y;
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    const auto saved = ctx->get_saved_variables();
    const torch::Tensor& x = saved[0];
    const torch::Tensor& weight = saved[1];
    const torch::Tensor grad = grads[0].contiguous();
    const Geometry g = geometry_of(x, weight);
    // The input's gradient is the output gradient convolved with the flipped, transposed
    // kernel under the same padding: the forward's geometry with the channels swapped.
    const Geometry transposed(g.co, g.ci, g.d, g.h, g.w, g.kd, g.kh);
    const bool want_x = ctx->needs_input_grad(0), want_weight = ctx->needs_input_grad(1);
    torch::Tensor grad_x = want_x ? torch::empty_like(x) : torch::Tensor();
    std::vector<float> flipped = want_x ? pack(weight, /*flip=*/true) : std::vector<float>();
    std::vector<float> total(want_weight ? static_cast<std::size_t>(weight.numel()) : 0, 0.0f);
    for (int64_t s = 0; s < x.size(0); ++s) {
      const torch::Tensor padded_grad = pad(grad[s], transposed);  // padded once for both
      if (want_x) convolve_sample(transposed, padded_grad, flipped, nullptr, grad_x[s].data_ptr<float>());
      if (want_weight) add_weight_gradient(g, pad(x[s], g), padded_grad, total);
    }
    torch::Tensor grad_weight;
    if (want_weight) grad_weight = torch::from_blob(total.data(), weight.sizes(), weight.options()).clone();
    torch::Tensor grad_bias = ctx->needs_input_grad(2) ? grad.sum({0, 2, 3, 4}) : torch::Tensor();
    return {grad_x, grad_weight, grad_bias};
  }
};

}  // namespace

bool few_channel_conv3d_applies(const torch::Tensor& x, const torch::Tensor& weight) {
  if (x.dim() != 5 || weight.dim() != 5) return false;
  if (!x.device().is_cpu() || !weight.device().is_cpu()) return false;
  if (x.scalar_type() != torch::kFloat || weight.scalar_type() != torch::kFloat) return false;
  if (x.size(1) != weight.size(1) || x.numel() == 0) return false;
  return weight.size(0) <= kMaxChannels && weight.size(1) <= kMaxChannels &&
         weight.size(2) % 2 == 1 && weight.size(3) % 2 == 1 && weight.size(4) == kKernelW;
}

torch::Tensor few_channel_conv3d(const torch::Tensor& x, const torch::Tensor& weight,
                                 const torch::Tensor& bias) {
  TORCH_CHECK(few_channel_conv3d_applies(x, weight),
              "few_channel_conv3d: unsupported input ", x.sizes(), " or weight ", weight.sizes());
  const torch::Tensor b =
      bias.defined() ? bias : torch::zeros({weight.size(0)}, weight.options().requires_grad(false));
  return FewChannelConv3dFunction::apply(x, weight, b);
}

}  // namespace tovra::models
