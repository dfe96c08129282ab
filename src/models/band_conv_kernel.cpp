/*
 * Runs a causal depthwise convolution over (pixel, band, channel) tensors, and computes its
 * gradients by hand. The two entry points bring their inputs into a layout that raw pointers can
 * walk, record sizes and strides in a Shape, and pick the float or double template. The forward
 * pass splits its work by pixel and the backward pass by fixed chunks of pixels. Both find x
 * through the strides in Shape, so these must come from the same tensor whose data pointer is
 * read.
 */
#include "band_conv_kernel.h"

#include "tovra/runtime/parallel_loops.h"

#include <algorithm>
#include <array>
#include <vector>

namespace tovra::models::detail {
namespace {

// Pixels per chunk of the weights' gradient: each chunk sums its own part, and the parts are
// added in chunk order.
constexpr int64_t kChunk = 32;

struct Shape {
  int64_t n, length, inner, taps;
  int64_t pixel_stride, band_stride;  // of x, in elements; channels are contiguous
};

// (E, 1, K) weights as (K, E): one tap's weights are contiguous across channels.
template <class T>
std::vector<T> taps_by_channel(const torch::Tensor& weight, int64_t inner, int64_t taps) {
  // Transposing only swaps strides; contiguous() is what puts tap k's weights at offset k * E,
  // where both passes look for them.
  const torch::Tensor w = weight.reshape({inner, taps}).t().contiguous();
  const T* p = w.data_ptr<T>();
  return std::vector<T>(p, p + inner * taps);
}

template <class T>
torch::Tensor forward_impl(const Shape& s, const torch::Tensor& x, const torch::Tensor& weight,
                           const torch::Tensor& bias) {
  torch::Tensor y = torch::empty({s.n, s.length, s.inner}, x.options().memory_format(torch::MemoryFormat::Contiguous));
  const std::vector<T> wt = taps_by_channel<T>(weight, s.inner, s.taps);
  const torch::Tensor b = bias.contiguous();
  const T* pb = b.data_ptr<T>();
  const T* px = x.data_ptr<T>();
  T* py = y.data_ptr<T>();
  const int64_t E = s.inner, K = s.taps;
  // A pixel writes only its own rows of y, so the threads need no locking.
  at::parallel_for(0, s.n, 1, [&](int64_t begin, int64_t end) {
    for (int64_t n = begin; n < end; ++n) {
      const T* xn = px + n * s.pixel_stride;
      T* yn = py + n * s.length * E;
      for (int64_t l = 0; l < s.length; ++l) {
        T* yl = yn + l * E;
        // y starts uninitialised, so copying the bias also sets the row before the taps add to it.
        std::copy(pb, pb + E, yl);
        // Skipping the taps that would read before band 0 amounts to zero padding. With K = 4 and
        // l = 1, k starts at 2 and reads bands 0 and 1.
        for (int64_t k = std::max<int64_t>(0, K - 1 - l); k < K; ++k) {
          const T* xk = xn + (l - (K - 1) + k) * s.band_stride;
          const T* wk = wt.data() + k * E;
#pragma omp simd
          for (int64_t e = 0; e < E; ++e) yl[e] += wk[e] * xk[e];
        }
      }
    }
  });
  return y;
}

template <class T>
torch::autograd::variable_list backward_impl(const Shape& s, const torch::Tensor& x,
                                             const torch::Tensor& weight, const torch::Tensor& gy,
                                             bool want_x, bool want_weight, bool want_bias) {
  const int64_t E = s.inner, K = s.taps;
  const std::vector<T> wt = taps_by_channel<T>(weight, E, K);
  torch::Tensor gx = want_x ? torch::empty({s.n, s.length, E}, gy.options()) : torch::Tensor();
  // Rounds up: 70 pixels make 3 chunks, the last with 6 pixels.
  const int64_t chunks = (s.n + kChunk - 1) / kChunk;
  const int64_t part = (K + 1) * E;  // the taps' (K, E) gradient, then the bias's
  // One slot per chunk keeps threads from adding into the same sums. The vector stays empty when
  // neither gradient is wanted, which leaves gw null and skips that work below.
  std::vector<T> parts(static_cast<std::size_t>(want_weight || want_bias ? chunks * part : 0), T(0));
  const T* px = x.data_ptr<T>();
  const T* pg = gy.data_ptr<T>();
  T* pgx = want_x ? gx.data_ptr<T>() : nullptr;
  at::parallel_for(0, chunks, 1, [&](int64_t chunk_begin, int64_t chunk_end) {
    for (int64_t chunk = chunk_begin; chunk < chunk_end; ++chunk) {
      T* gw = parts.empty() ? nullptr : parts.data() + chunk * part;
      T* gb = gw != nullptr ? gw + K * E : nullptr;
      for (int64_t n = chunk * kChunk; n < std::min(s.n, (chunk + 1) * kChunk); ++n) {
        const T* xn = px + n * s.pixel_stride;
        const T* gn = pg + n * s.length * E;
        if (pgx != nullptr) {
          // gx[m] = Σ_k w[k] · gy[m + (K − 1) − k], for the outputs that exist.
          T* gxn = pgx + n * s.length * E;
          for (int64_t m = 0; m < s.length; ++m) {
            T* gxm = gxn + m * E;
            std::fill(gxm, gxm + E, T(0));
            // Starts at the first tap whose output lies inside the sequence. With K = 4, length 5
            // and m = 3, k starts at 2 and reads outputs 4 and 3.
            for (int64_t k = std::max<int64_t>(0, m + K - s.length); k < K; ++k) {
              const T* gk = gn + (m + (K - 1) - k) * E;
              const T* wk = wt.data() + k * E;
#pragma omp simd
              for (int64_t e = 0; e < E; ++e) gxm[e] += wk[e] * gk[e];
            }
          }
        }
        if (gw != nullptr) {
          for (int64_t l = 0; l < s.length; ++l) {
            const T* gl = gn + l * E;
#pragma omp simd
            // The bias is added to every output once, so its gradient is the plain sum of gy over
            // pixels and bands.
            for (int64_t e = 0; e < E; ++e) gb[e] += gl[e];
            // The same start as in the forward pass, so a tap gathers gradient only from bands it
            // actually read.
            for (int64_t k = std::max<int64_t>(0, K - 1 - l); k < K; ++k) {
              const T* xk = xn + (l - (K - 1) + k) * s.band_stride;
              T* gwk = gw + k * E;
#pragma omp simd
              for (int64_t e = 0; e < E; ++e) gwk[e] += gl[e] * xk[e];
            }
          }
        }
      }
    }
  });
  torch::Tensor grad_weight, grad_bias;
  if (!parts.empty()) {
    std::vector<T> total(static_cast<std::size_t>(part), T(0));
    // Floating-point sums depend on their order, so this runs serially after the parallel loop
    // rather than as threads finish.
    for (int64_t chunk = 0; chunk < chunks; ++chunk) {
      const T* p = parts.data() + chunk * part;
      for (int64_t i = 0; i < part; ++i) total[static_cast<std::size_t>(i)] += p[i];
    }
    // from_blob only borrows total's memory, which is freed when this block ends; clone() gives
    // the gradients storage of their own.
    const torch::Tensor all = torch::from_blob(total.data(), {K + 1, E}, gy.options()).clone();
    if (want_weight) grad_weight = all.narrow(0, 0, K).t().reshape(weight.sizes()).contiguous();
    if (want_bias) grad_bias = all.select(0, K).contiguous();
  }
  return {gx, grad_weight, grad_bias};
}

// For a 64-channel slice of a contiguous (N, 10, 128) tensor, inner is 64 while band_stride is 128
// and pixel_stride 1280.
Shape shape_of(const torch::Tensor& x, const torch::Tensor& weight) {
  return {x.size(0), x.size(1), x.size(2), weight.size(2), x.stride(0), x.stride(1)};
}

}  // namespace

torch::Tensor band_conv_forward(const torch::Tensor& x_in, const torch::Tensor& weight_in,
                                const torch::Tensor& bias_in) {
  // The loops index raw pointers by these sizes, so mismatched shapes have to be stopped here.
  TORCH_CHECK(x_in.dim() == 3 && weight_in.dim() == 3 && weight_in.size(0) == x_in.size(2) &&
                  weight_in.size(1) == 1 && bias_in.dim() == 1 && bias_in.size(0) == x_in.size(2),
              "band convolution: expected x (N, L, E), weight (E, 1, K) and bias (E), got ",
              x_in.sizes(), ", ", weight_in.sizes(), " and ", bias_in.sizes());
  // Channels must be contiguous; a chunk of a larger last axis is used in place.
  const torch::Tensor x = x_in.stride(2) == 1 ? x_in : x_in.contiguous();
  const torch::Tensor weight = weight_in.contiguous(), bias = bias_in.contiguous();
  const Shape s = shape_of(x, weight);
  // Any type other than double goes to the float template, where data_ptr<float>() throws unless
  // the tensor is float32.
  if (x.scalar_type() == torch::kDouble) return forward_impl<double>(s, x, weight, bias);
  return forward_impl<float>(s, x, weight, bias);
}

std::vector<torch::Tensor> band_conv_backward(const torch::Tensor& grad_output, const torch::Tensor& x_in,
                                              const torch::Tensor& weight_in, std::array<bool, 3> output_mask) {
  const torch::Tensor x = x_in.stride(2) == 1 ? x_in : x_in.contiguous();
  const torch::Tensor weight = weight_in.contiguous();
  // The backward loops compute offsets into gy from the sizes alone, so it must be dense and
  // shaped (N, L, E) like the forward's output.
  const torch::Tensor gy = grad_output.contiguous();
  const Shape s = shape_of(x, weight);
  const bool want_x = output_mask[0], want_weight = output_mask[1], want_bias = output_mask[2];
  if (x.scalar_type() == torch::kDouble) return backward_impl<double>(s, x, weight, gy, want_x, want_weight, want_bias);
  return backward_impl<float>(s, x, weight, gy, want_x, want_weight, want_bias);
}

}  // namespace tovra::models::detail
