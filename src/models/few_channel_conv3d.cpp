#include "tovra/models/few_channel_conv3d.h"

#include "tovra/runtime/parallel_loops.h"

#include "few_channel_conv3d_kernel.h"
#include "kernel_targets.h"

#include <algorithm>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovra::models {
namespace {

// The helpers below pass vectors by value; they are inlined into each clone, so the ABI note
// GCC gives for the clone without AVX does not concern any call that exists.
#pragma GCC diagnostic ignored "-Wpsabi"

// Eight floats (one AVX register) or sixteen (one AVX-512 register); GCC's vector extension
// compiles either to whatever the function's instruction set offers. The kernels are
// templates over the vector: the eight-float ones are cloned per instruction set, the
// sixteen-float ones are built for AVX-512 alone and chosen at run time where it runs (on
// these machines, whose cores execute two 512-bit FMAs a cycle, they do twice the work per
// instruction; oneDNN and BLAS use the same registers). The sixteen-float forward is written
// apart with AVX-512's intrinsics (convolve_rows16).
typedef float v8 __attribute__((vector_size(32)));
typedef float v16 __attribute__((vector_size(64)));

using detail::kLanes;
using detail::load;

constexpr int64_t kCo = 8;          // output channels per register block
constexpr int64_t kKernelW = 3;     // the kernel's width; its depth and height are free
constexpr int64_t kMaxChannels = 16;

// Every lane of an eight-float vector set to s (written out: GCC's one broadcast).
template <class V>
[[gnu::always_inline]] inline V splat(float s) {
  static_assert(kLanes<V> == 8, "the sixteen-float forward broadcasts with AVX-512's intrinsics");
  return V{s, s, s, s, s, s, s, s};
}

template <class V>
[[gnu::always_inline]] inline float lane_sum(const V& v) {
  float s = 0.0f;
  for (int64_t i = 0; i < kLanes<V>; ++i) s += v[i];
  return s;
}

// Extents of one sample's convolution. Padded volumes are (channels, Dp, Hp, Wp): the
// interior starts at (pd, ph, pw) and everything around it is zero; Wp leaves room for the
// last column block and its kernel's reach. A column block is two vectors of the kernels'
// width.
//
// Rows are whole vectors (Wp a multiple of the vector width) and a padded volume starts
// `lead` floats into its buffer, so that the first interior value of every row sits on a
// vector boundary: the weights' gradient then loads its output-gradient rows aligned, and
// one of each three shifted input loads, where unaligned rows made nearly every 64-byte load
// straddle two cache lines (measured: the kernel waited on its loads).
struct Geometry {
  int64_t ci, co, d, h, w;  // input channels, output channels, output = input extents
  int64_t kd, kh;           // kernel depth and height (width is kKernelW)
  int64_t cols;             // output columns per register block
  int64_t pd, ph, pw;
  int64_t col_blocks;       // ceil(w / cols)
  int64_t dp, hp, wp;       // padded extents
  int64_t lead;             // floats before the padded volume in its buffer

  Geometry(int64_t in, int64_t out, int64_t depth, int64_t height, int64_t width, int64_t kdepth,
           int64_t kheight, int64_t columns)
      : ci(in), co(out), d(depth), h(height), w(width), kd(kdepth), kh(kheight), cols(columns),
        pd(kdepth / 2), ph(kheight / 2), pw(kKernelW / 2), col_blocks((width + columns - 1) / columns),
        dp(depth + kdepth - 1), hp(height + kheight - 1),
        wp((pw + col_blocks * columns + kKernelW / 2 + columns / 2 - 1) / (columns / 2) * (columns / 2)),
        lead(columns / 2 - pw) {}

  int64_t taps() const { return kd * kh * kKernelW; }
};

// One contiguous sample (channels, D, H, W) copied into the zero-padded volume at `out`
// (channels, Dp, Hp, Wp): one pass that writes every value once, zeros only around the
// interior. With `sums`, each channel's values are added to sums[channel] as well (float64,
// per band plane, planes added in order), which gives the bias its gradient in the same pass.
void pad_into(const float* in, int64_t channels, const Geometry& g, float* out, double* sums) {
  const int64_t plane = g.hp * g.wp;
  std::vector<double> plane_sums(sums != nullptr ? static_cast<std::size_t>(channels * g.d) : 0);
  at::parallel_for(0, channels * g.dp, 1, [&](int64_t first, int64_t last) {
    for (int64_t i = first; i < last; ++i) {
      const int64_t c = i / g.dp, d = i % g.dp - g.pd;
      float* to = out + i * plane;
      if (d < 0 || d >= g.d) {
        std::memset(to, 0, sizeof(float) * static_cast<std::size_t>(plane));
        continue;
      }
      std::memset(to, 0, sizeof(float) * static_cast<std::size_t>(g.ph * g.wp));
      double sum = 0.0;
      for (int64_t h = 0; h < g.h; ++h) {
        float* row = to + (g.ph + h) * g.wp;
        const float* from = in + ((c * g.d + d) * g.h + h) * g.w;
        std::memset(row, 0, sizeof(float) * static_cast<std::size_t>(g.pw));
        std::memcpy(row + g.pw, from, sizeof(float) * static_cast<std::size_t>(g.w));
        std::memset(row + g.pw + g.w, 0, sizeof(float) * static_cast<std::size_t>(g.wp - g.pw - g.w));
        if (sums != nullptr) {
#pragma omp simd reduction(+ : sum)
          for (int64_t w = 0; w < g.w; ++w) sum += static_cast<double>(from[w]);
        }
      }
      std::memset(to + (g.ph + g.h) * g.wp, 0, sizeof(float) * static_cast<std::size_t>((g.hp - g.ph - g.h) * g.wp));
      if (sums != nullptr) plane_sums[static_cast<std::size_t>(c * g.d + d)] = sum;
    }
  });
  for (std::size_t k = 0; k < plane_sums.size(); ++k) sums[k / static_cast<std::size_t>(g.d)] += plane_sums[k];
}

// The padded volumes (N, channels, Dp, Hp, Wp) inside their buffer, `lead` floats in.
torch::Tensor padded_view(const torch::Tensor& buffer, int64_t n, int64_t channels, const Geometry& g) {
  const int64_t out_size = channels * g.dp * g.hp * g.wp;
  TORCH_CHECK(buffer.dim() == 1 && buffer.numel() == g.lead + n * out_size,
              "few_channel_conv3d: a padded buffer of ", g.lead + n * out_size, " floats expected, got ",
              buffer.sizes());
  return buffer.as_strided({n, channels, g.dp, g.hp, g.wp}, {out_size, g.dp * g.hp * g.wp, g.hp * g.wp, g.wp, 1},
                           buffer.storage_offset() + g.lead);
}

// A contiguous batch (N, channels, D, H, W) as zero-padded volumes (N, channels, Dp, Hp, Wp).
torch::Tensor pad(const torch::Tensor& batch, const Geometry& g, double* sums = nullptr,
                  torch::Tensor* whole_buffer = nullptr) {
  const int64_t n = batch.size(0), channels = batch.size(1);
  const int64_t in_size = channels * g.d * g.h * g.w, out_size = channels * g.dp * g.hp * g.wp;
  const torch::Tensor buffer = torch::empty({g.lead + n * out_size}, batch.options());
  if (whole_buffer != nullptr) *whole_buffer = buffer;
  torch::Tensor padded = padded_view(buffer, n, channels, g);
  for (int64_t s = 0; s < n; ++s) {
    pad_into(batch.data_ptr<float>() + s * in_size, channels, g, padded.data_ptr<float>() + s * out_size, sums);
  }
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

// A column block's sums (two vectors per output of the block) written to the output rows;
// the last block of a row only up to the row's end.
template <class V>
[[gnu::always_inline]] inline void store_block(const Geometry& g, const V* lo, const V* hi, int64_t outputs,
                                               int64_t first_output, int64_t d, int64_t h, int64_t cb, float* out) {
  constexpr int64_t lanes = kLanes<V>, cols = 2 * lanes;
  const int64_t filled = std::min(cols, g.w - cb * cols);
  for (int64_t j = 0; j < outputs; ++j) {
    float* dst = out + (((first_output + j) * g.d + d) * g.h + h) * g.w + cb * cols;
    if (filled == cols) {  // two vector stores (a copy of variable length is a call)
      std::memcpy(dst, &lo[j], sizeof(V));
      std::memcpy(dst + lanes, &hi[j], sizeof(V));
      continue;
    }
    float buffer[cols];
    std::memcpy(buffer, &lo[j], sizeof(V));
    std::memcpy(buffer + lanes, &hi[j], sizeof(V));
    std::memcpy(dst, buffer, static_cast<std::size_t>(filled) * sizeof(float));
  }
}

// out[o, d, h, w] = bias[o] + Σ in[i, d + a, h + b, w + c] · k[o, i, a, b, c] over a padded
// input, for the output rows [first, last) of the flattened (d, h) index. `bias` may be null.
// Every output sums its terms in the same order whatever the vector width.
template <class V>
[[gnu::always_inline]] inline void convolve_rows(const Geometry& g, const float* in, const float* packed,
                                                 const float* bias, float* out, int64_t first,
                                                 int64_t last) {
  constexpr int64_t lanes = kLanes<V>, cols = 2 * lanes;
  const int64_t blocks = (g.co + kCo - 1) / kCo;
  const int64_t plane = g.hp * g.wp, volume = g.dp * plane;
  for (int64_t row = first; row < last; ++row) {
    const int64_t d = row / g.h, h = row % g.h;
    for (int64_t block = 0; block < blocks; ++block) {
      const int64_t outputs = std::min(kCo, g.co - block * kCo);
      for (int64_t cb = 0; cb < g.col_blocks; ++cb) {
        V lo[kCo], hi[kCo];
#pragma GCC unroll 8
        for (int64_t j = 0; j < kCo; ++j) {
          const float b0 = (bias != nullptr && j < outputs) ? bias[block * kCo + j] : 0.0f;
          lo[j] = splat<V>(b0);
          hi[j] = splat<V>(b0);
        }
        const float* weights = packed + block * g.ci * g.taps() * kCo;
        for (int64_t i = 0; i < g.ci; ++i) {
          for (int64_t a = 0; a < g.kd; ++a) {
            for (int64_t b = 0; b < g.kh; ++b) {
              const float* src = in + i * volume + (d + a) * plane + (h + b) * g.wp + cb * cols;
#pragma GCC unroll 3
              for (int64_t c = 0; c < kKernelW; ++c) {
                const V x0 = load<V>(src + c);
                const V x1 = load<V>(src + c + lanes);
#pragma GCC unroll 8
                for (int64_t j = 0; j < kCo; ++j) {
                  const V k = splat<V>(weights[c * kCo + j]);
                  lo[j] += k * x0;
                  hi[j] += k * x1;
                }
              }
              weights += kKernelW * kCo;
            }
          }
        }
        store_block<V>(g, lo, hi, outputs, block * kCo, d, h, cb, out);
      }
    }
  }
}

// The weights' gradient from one band slice d of the output gradient:
//   partial[o, i, a, b, c] = Σ_(h, w) grad[o, d, h, w] · in[i, d + a, h + b, w + c].
// `grad` is the padded output gradient (zero past the last column); `zero_row` stands in
// for the rows of outputs past g.co. `sums` (room for a vector per weight) keeps each
// weight's lanes apart until the slice ends: adding the lanes up after every few rows cost
// about a third of the kernel's time at 16 lanes.
template <class V>
[[gnu::always_inline]] inline void weight_grad_slice(const Geometry& g, const float* in, const float* grad,
                                                     const float* zero_row, float* sums, float* partial,
                                                     int64_t d) {
  constexpr int64_t kRows = 4;  // rows of the slice accumulated per register pass
  constexpr int64_t lanes = kLanes<V>;
  // Outputs per register pass: 24 accumulators and four loaded vectors fill 28 of AVX-512's
  // 32 registers; AVX2's sixteen hold 12 and four (with 24, GCC kept most of them on the stack).
  constexpr int64_t per_pass = lanes == 8 ? 4 : kCo;
  const int64_t plane = g.hp * g.wp, volume = g.dp * plane;
  const int64_t blocks = (g.co + kCo - 1) / kCo;
  const int64_t steps = g.col_blocks * g.cols / lanes;
  const int64_t weights = g.co * g.ci * g.taps();
  std::memset(sums, 0, static_cast<std::size_t>(weights * lanes) * sizeof(float));
  for (int64_t h0 = 0; h0 < g.h; h0 += kRows) {
    const int64_t rows_here = std::min(kRows, g.h - h0);
    for (int64_t block = 0; block < blocks; ++block) {
      // The output gradient's rows of this chunk, the same for every (i, a, b) below: worked
      // out once here, where working them out per row took about a quarter of the kernel's
      // time at Salinas-A size (a row there is six steps of the inner loop).
      const float* grad_rows[kRows][kCo];
      for (int64_t r = 0; r < rows_here; ++r) {
        for (int64_t j = 0; j < kCo; ++j) {
          const int64_t o = block * kCo + j;
          grad_rows[r][j] =
              o < g.co ? grad + o * volume + (d + g.pd) * plane + (h0 + r + g.ph) * g.wp + g.pw : zero_row;
        }
      }
      const int64_t outputs = std::min(kCo, g.co - block * kCo);
      for (int64_t i = 0; i < g.ci; ++i) {
        for (int64_t a = 0; a < g.kd; ++a) {
          const float* plane_rows = in + i * volume + (d + a) * plane + h0 * g.wp;
          for (int64_t b = 0; b < g.kh; ++b) {
            // The groups of outputs innermost: the second group (AVX2's registers hold four
            // outputs) reads this (i, a, b)'s input rows again from the first-level cache,
            // where with the groups outermost they came from the second level each time.
            for (int64_t j0 = 0; j0 < outputs; j0 += per_pass) {
              V acc[kKernelW][per_pass];
#pragma GCC unroll 8
              for (int64_t j = 0; j < per_pass; ++j) {
                for (int64_t c = 0; c < kKernelW; ++c) acc[c][j] = V{};
              }
              for (int64_t r = 0; r < rows_here; ++r) {
                const float* src = plane_rows + (r + b) * g.wp;
                const float* const* rows = grad_rows[r] + j0;
                for (int64_t s = 0; s < steps; ++s) {
                  const V x0 = load<V>(src + s * lanes);
                  const V x1 = load<V>(src + s * lanes + 1);
                  const V x2 = load<V>(src + s * lanes + 2);
#pragma GCC unroll 8
                  for (int64_t j = 0; j < per_pass; ++j) {
                    V y = load<V>(rows[j] + s * lanes);
                    // One load for three FMAs: left alone, GCC folds the load into each of
                    // them, and 27 loads of 64 bytes for 24 FMAs kept the kernel waiting on
                    // the load ports. (Sixteen-float vectors exist only in the AVX-512 build,
                    // where "v" names their registers.)
                    if constexpr (lanes == 16) asm("" : "+v"(y));
                    acc[0][j] += y * x0;
                    acc[1][j] += y * x1;
                    acc[2][j] += y * x2;
                  }
                }
              }
              float* tuple_sums =
                  sums + (((i * g.kd + a) * g.kh + b) * g.co + block * kCo + j0) * kKernelW * lanes;
              for (int64_t j = 0; j < per_pass && j0 + j < outputs; ++j) {
                float* dst = tuple_sums + j * kKernelW * lanes;
                for (int64_t c = 0; c < kKernelW; ++c) {
                  const V sum = load<V>(dst + c * lanes) + acc[c][j];
                  std::memcpy(dst + c * lanes, &sum, sizeof sum);
                }
              }
            }
          }
        }
      }
    }
  }
  // `sums` is (i, a, b, o, c): each (i, a, b) above adds into one contiguous stretch of 1.5 KB,
  // where the weights' own order (o, i, a, b, c) put its eight outputs 31.5 KB apart (at
  // 8 → 8 channels); about 5 % fewer cycles in this kernel. `partial` is in the weights' order.
  const int64_t taps_in = g.ci * g.kd * g.kh;
  for (int64_t t = 0; t < taps_in; ++t) {
    for (int64_t o = 0; o < g.co; ++o) {
      for (int64_t c = 0; c < kKernelW; ++c) {
        const float* lanes_of = sums + ((t * g.co + o) * kKernelW + c) * lanes;
        partial[(o * taps_in + t) * kKernelW + c] = lane_sum<V>(load<V>(lanes_of));
      }
    }
  }
}

// The kernels as compiled functions: eight-float ones cloned per instruction set,
// sixteen-float ones for AVX-512 alone (kernel_targets.h).

TOVRA_CLONES void convolve_rows8(const Geometry& g, const float* in, const float* packed,
                                 const float* bias, float* out, int64_t first, int64_t last) {
  convolve_rows<v8>(g, in, packed, bias, out, first, last);
}

TOVRA_CLONES void weight_grad_slice8(const Geometry& g, const float* in, const float* grad,
                                     const float* zero_row, float* sums, float* partial, int64_t d) {
  weight_grad_slice<v8>(g, in, grad, zero_row, sums, partial, d);
}

#if TOVRA_WIDE_KERNELS
// The sixteen-float forward, written with AVX-512's intrinsics rather than the vector
// template: each weight is broadcast from memory (a load, no arithmetic unit's time; about a
// tenth fewer cycles in this kernel). In GCC's vector extension the best form found was
// V{} + s, a scalar add and a broadcast from a register, two instructions beside each pair of
// FMAs; the others were slower still (written out, GCC gathered a row's weights into
// registers and permuted lanes out of them, 2.8×; a broadcast or an FMA with a broadcast
// operand in inline asm, or a broadcast built by __builtin_shufflevector, made it move
// accumulators between registers and the stack, 1.7–1.8×). Intrinsics cannot be inlined into
// the template the widths share (its instruction set is the caller's), hence this function.
// The same terms in the same order as convolve_rows<V>: the same bits at either width.
__attribute__((target("arch=x86-64-v4"))) void convolve_rows16(const Geometry& g, const float* in,
                                                                const float* packed, const float* bias,
                                                                float* out, int64_t first, int64_t last) {
  constexpr int64_t lanes = kLanes<v16>, cols = 2 * lanes;
  const int64_t blocks = (g.co + kCo - 1) / kCo;
  const int64_t plane = g.hp * g.wp, volume = g.dp * plane;
  for (int64_t row = first; row < last; ++row) {
    const int64_t d = row / g.h, h = row % g.h;
    for (int64_t block = 0; block < blocks; ++block) {
      const int64_t outputs = std::min(kCo, g.co - block * kCo);
      for (int64_t cb = 0; cb < g.col_blocks; ++cb) {
        __m512 lo[kCo], hi[kCo];
#pragma GCC unroll 8
        for (int64_t j = 0; j < kCo; ++j) {
          lo[j] = _mm512_set1_ps((bias != nullptr && j < outputs) ? bias[block * kCo + j] : 0.0f);
          hi[j] = lo[j];
        }
        const float* weights = packed + block * g.ci * g.taps() * kCo;
        for (int64_t i = 0; i < g.ci; ++i) {
          for (int64_t a = 0; a < g.kd; ++a) {
            for (int64_t b = 0; b < g.kh; ++b) {
              const float* src = in + i * volume + (d + a) * plane + (h + b) * g.wp + cb * cols;
#pragma GCC unroll 3
              for (int64_t c = 0; c < kKernelW; ++c) {
                const __m512 x0 = _mm512_loadu_ps(src + c);
                const __m512 x1 = _mm512_loadu_ps(src + c + lanes);
#pragma GCC unroll 8
                for (int64_t j = 0; j < kCo; ++j) {
                  const __m512 k = _mm512_set1_ps(weights[c * kCo + j]);
                  lo[j] = _mm512_fmadd_ps(k, x0, lo[j]);
                  hi[j] = _mm512_fmadd_ps(k, x1, hi[j]);
                }
              }
              weights += kKernelW * kCo;
            }
          }
        }
        // (__m512 is GCC's vector of sixteen floats, as v16 is, and may alias it.)
        store_block<v16>(g, reinterpret_cast<const v16*>(lo), reinterpret_cast<const v16*>(hi), outputs, block * kCo,
                         d, h, cb, out);
      }
    }
  }
}

// The eight-float forward for AVX2 CPUs, with AVX2's intrinsics. These CPUs have sixteen
// vector registers and 32 KB of first-level cache per core. Two things held the template's
// loops back there:
// - Registers. An FMA's result is ready about four to five cycles after it starts, two
//   starting each cycle, so a block needs ten or more accumulators to keep the FMA units
//   busy. The template's block of eight outputs of two vectors, with its two input vectors
//   and a weight, needs nineteen registers (GCC moved accumulators to and from the stack
//   around nearly every FMA, about half of this kernel's cycles on an AMD Zen 2); four
//   outputs of two vectors (eight accumulators) wait on the FMAs' latency. Here a block is
//   four outputs of three vectors, 24 columns: twelve accumulators, three input vectors and a
//   weight fill the sixteen registers, and seven loads feed twelve FMAs. A row's last columns
//   go in blocks of two vectors (four outputs at a time) or one (all eight outputs at once),
//   whichever covers them.
// - Loads. A profile of the 8 → 8 layer put the kernel's time on the FMAs that wait for a new
//   input row piece. A block summed over every input channel at once reads 168 row pieces
//   (8 channels × 7 bands × 3 rows) and 16 KB of weights, more than the cache holds, before
//   its second group of four outputs reads the same pieces again. Here a row is summed one
//   input channel at a time (21 row pieces, 2 KB of weights), the partial sums kept in a
//   row-sized buffer between channels, and each tap asks for the next block's piece of its
//   row ahead of time (prefetching the next channel's or row's first block instead was
//   slower). Storing and reloading a float changes nothing, so every output still sums the
//   same terms in the same order as convolve_rows<V>: the same bits.
// Each weight is broadcast from memory: with four outputs GCC's vector extension gathered a
// row's weights and built each broadcast lane by lane.
//
// One block of input channel i: outputs j0 … j0 + P − 1 of the register block whose packed
// weights for that channel start at `weights`, columns col0 … col0 + 8 C − 1 of output row
// (d, h), added to the sums in `acc_row` (P rows of `stride` floats: output j's sums at
// acc_row + j · stride), or to `bias` for the first input channel.
template <int C, int P>
__attribute__((target("arch=x86-64-v3"), always_inline)) inline void convolve_block8_avx2(
    const Geometry& g, const float* in_channel, const float* weights, const float* bias, bool first_channel,
    int64_t outputs, int64_t j0, int64_t d, int64_t h, int64_t col0, float* acc_row, int64_t stride) {
  constexpr int64_t lanes = kLanes<v8>;
  const int64_t plane = g.hp * g.wp;
  __m256 acc[P][C];
#pragma GCC unroll 8
  for (int j = 0; j < P; ++j) {
    if (first_channel) {
      const __m256 b0 = _mm256_set1_ps((bias != nullptr && j0 + j < outputs) ? bias[j0 + j] : 0.0f);
#pragma GCC unroll 3
      for (int v = 0; v < C; ++v) acc[j][v] = b0;
    } else {
#pragma GCC unroll 3
      for (int v = 0; v < C; ++v) acc[j][v] = _mm256_loadu_ps(acc_row + (j0 + j) * stride + col0 + v * lanes);
    }
  }
  weights += j0;
  for (int64_t a = 0; a < g.kd; ++a) {
    for (int64_t b = 0; b < g.kh; ++b) {
      const float* src = in_channel + (d + a) * plane + (h + b) * g.wp + col0;
      // The next block's piece of this row, on its way while this block runs.
      _mm_prefetch(reinterpret_cast<const char*>(src + C * lanes + 8), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(src + C * lanes + 24), _MM_HINT_T0);
#pragma GCC unroll 3
      for (int64_t c = 0; c < kKernelW; ++c) {
        __m256 x[C];
#pragma GCC unroll 3
        for (int v = 0; v < C; ++v) x[v] = _mm256_loadu_ps(src + c + v * lanes);
#pragma GCC unroll 8
        for (int j = 0; j < P; ++j) {
          const __m256 k = _mm256_broadcast_ss(weights + c * kCo + j);
#pragma GCC unroll 3
          for (int v = 0; v < C; ++v) acc[j][v] = _mm256_fmadd_ps(k, x[v], acc[j][v]);
        }
      }
      weights += kKernelW * kCo;
    }
  }
#pragma GCC unroll 8
  for (int j = 0; j < P; ++j) {
#pragma GCC unroll 3
    for (int v = 0; v < C; ++v) _mm256_storeu_ps(acc_row + (j0 + j) * stride + col0 + v * lanes, acc[j][v]);
  }
}

// The padded rows hold g.col_blocks blocks of 16 columns and the kernel's reach past them:
// every block below ends within them (a block of 24 is taken only where it does), so no load
// passes the row's padding. The sums' buffer has a row of that many columns for each of a
// register block's eight outputs.
__attribute__((target("arch=x86-64-v3"))) void convolve_rows8_avx2(const Geometry& g, const float* in,
                                                                    const float* packed, const float* bias,
                                                                    float* out, int64_t first, int64_t last) {
  constexpr int64_t lanes = kLanes<v8>;
  const int64_t blocks = (g.co + kCo - 1) / kCo;
  const int64_t covered = g.col_blocks * g.cols;
  const int64_t volume = g.dp * g.hp * g.wp;
  std::vector<float> sums(static_cast<std::size_t>(kCo * covered));
  float* acc_row = sums.data();
  for (int64_t row = first; row < last; ++row) {
    const int64_t d = row / g.h, h = row % g.h;
    for (int64_t block = 0; block < blocks; ++block) {
      const int64_t outputs = std::min(kCo, g.co - block * kCo);
      const float* block_bias = bias != nullptr ? bias + block * kCo : nullptr;
      for (int64_t i = 0; i < g.ci; ++i) {
        const float* weights = packed + (block * g.ci + i) * g.kd * g.kh * kKernelW * kCo;
        const float* in_channel = in + i * volume;
        const bool first_channel = i == 0;
        int64_t col0 = 0;
        for (; col0 + 3 * lanes <= covered && g.w - col0 > 2 * lanes; col0 += 3 * lanes) {
          for (int64_t j0 = 0; j0 < outputs; j0 += 4) {
            convolve_block8_avx2<3, 4>(g, in_channel, weights, block_bias, first_channel, outputs, j0, d, h, col0,
                                       acc_row, covered);
          }
        }
        for (; col0 < g.w; col0 += 2 * lanes) {
          if (g.w - col0 > lanes) {
            for (int64_t j0 = 0; j0 < outputs; j0 += 4) {
              convolve_block8_avx2<2, 4>(g, in_channel, weights, block_bias, first_channel, outputs, j0, d, h, col0,
                                         acc_row, covered);
            }
          } else {
            convolve_block8_avx2<1, 8>(g, in_channel, weights, block_bias, first_channel, outputs, 0, d, h, col0,
                                       acc_row, covered);
          }
        }
      }
      for (int64_t j = 0; j < outputs; ++j) {
        std::memcpy(out + (((block * kCo + j) * g.d + d) * g.h + h) * g.w, acc_row + j * covered,
                    static_cast<std::size_t>(g.w) * sizeof(float));
      }
    }
  }
}

__attribute__((target("arch=x86-64-v4"))) void weight_grad_slice16(const Geometry& g, const float* in,
                                                                    const float* grad, const float* zero_row,
                                                                    float* sums, float* partial, int64_t d) {
  weight_grad_slice<v16>(g, in, grad, zero_row, sums, partial, d);
}
#endif

// 16 where the CPU runs the AVX-512 kernels, else 8; `forced_lanes` overrides it for
// comparisons.
std::atomic<int> forced_lanes{0};

int cpu_lanes() {
#if TOVRA_WIDE_KERNELS
  static const bool wide = __builtin_cpu_supports("x86-64-v4");
  return wide ? 16 : 8;
#else
  return 8;
#endif
}

int64_t lanes_in_use() {
  const int forced = forced_lanes.load();
  return forced != 0 ? forced : cpu_lanes();
}

#if TOVRA_WIDE_KERNELS
bool wide(const Geometry& g) { return g.cols == 2 * kLanes<v16>; }

bool cpu_has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("x86-64-v3");
  return avx2;
}
#endif

// Rows per parallel task: a few rows of a band slice amortise the task and keep the padded
// input's neighbourhood in the cache.
constexpr int64_t kRowGrain = 4;

// conv3d of one padded sample into `out` (out, D, H, W).
void convolve_sample(const Geometry& g, const torch::Tensor& padded, const std::vector<float>& packed,
                     const float* bias, float* out) {
  const float* in = padded.data_ptr<float>();
  at::parallel_for(0, g.d * g.h, kRowGrain, [&](int64_t first, int64_t last) {
#if TOVRA_WIDE_KERNELS
    if (wide(g)) return convolve_rows16(g, in, packed.data(), bias, out, first, last);
    if (cpu_has_avx2()) return convolve_rows8_avx2(g, in, packed.data(), bias, out, first, last);
#endif
    convolve_rows8(g, in, packed.data(), bias, out, first, last);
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
    std::vector<float> sums(static_cast<std::size_t>(per_slice * g.cols / 2));
    for (int64_t d = first; d < last; ++d) {
      float* partial = partials.data() + d * per_slice;
#if TOVRA_WIDE_KERNELS
      if (wide(g)) {
        weight_grad_slice16(g, in, grad, zero_row.data(), sums.data(), partial, d);
        continue;
      }
#endif
      weight_grad_slice8(g, in, grad, zero_row.data(), sums.data(), partial, d);
    }
  });
  for (int64_t d = 0; d < g.d; ++d) {
    const float* p = partials.data() + d * per_slice;
    for (int64_t k = 0; k < per_slice; ++k) total[static_cast<std::size_t>(k)] += p[k];
  }
}

// `columns` is twice the vector width the kernels run with.
Geometry geometry_of(at::IntArrayRef x, const torch::Tensor& weight, int64_t columns) {
  return Geometry(x[1], weight.size(0), x[2], x[3], x[4], weight.size(2), weight.size(3), columns);
}

}  // namespace

bool few_channel_conv3d_applies(const torch::Tensor& x, const torch::Tensor& weight) {
  if (x.dim() != 5 || weight.dim() != 5) return false;
  if (!x.device().is_cpu() || !weight.device().is_cpu()) return false;
  if (x.scalar_type() != torch::kFloat || weight.scalar_type() != torch::kFloat) return false;
  // Symbolic sizes (tracing) are compared as such: sizes() would refuse them.
  if (x.sym_size(1) != weight.sym_size(1) || x.sym_numel() == 0) return false;
  return weight.sym_size(0) <= kMaxChannels && weight.sym_size(1) <= kMaxChannels &&
         weight.sym_size(2) % 2 == 1 && weight.sym_size(3) % 2 == 1 && weight.sym_size(4) == kKernelW;
}

int few_channel_conv3d_lanes() { return static_cast<int>(lanes_in_use()); }

void few_channel_conv3d_set_lanes(int lanes) {
  if (lanes != 0 && lanes != 8 && !(lanes == 16 && cpu_lanes() == 16)) {
    throw std::invalid_argument("few_channel_conv3d_set_lanes: " + std::to_string(lanes) +
                                " lanes are not available here (0 resets, 8 always)");
  }
  forced_lanes.store(lanes);
}

namespace detail {

int64_t few_channel_conv3d_columns() { return 2 * lanes_in_use(); }

int64_t few_channel_conv3d_padded_numel(at::IntArrayRef input_sizes, at::IntArrayRef weight_sizes,
                                        int64_t columns) {
  TORCH_CHECK(input_sizes.size() == 5 && weight_sizes.size() == 5, "few_channel_conv3d: expected 5-D input and weight");
  const Geometry g(input_sizes[1], weight_sizes[0], input_sizes[2], input_sizes[3], input_sizes[4], weight_sizes[2],
                   weight_sizes[3], columns);
  return g.lead + input_sizes[0] * input_sizes[1] * g.dp * g.hp * g.wp;
}

std::pair<torch::Tensor, torch::Tensor> few_channel_conv3d_forward(const torch::Tensor& x, const torch::Tensor& weight,
                                                                   const torch::Tensor& bias, int64_t columns) {
  TORCH_CHECK(few_channel_conv3d_applies(x, weight), "few_channel_conv3d: unsupported input ", x.sizes(),
              " or weight ", weight.sizes());
  TORCH_CHECK(columns == 16 || (columns == 32 && cpu_lanes() == 16),
              "few_channel_conv3d: ", columns, " columns are not available here");
  TORCH_CHECK(bias.dim() == 1 && bias.size(0) == weight.size(0) && bias.scalar_type() == torch::kFloat,
              "few_channel_conv3d: expected a float32 bias of ", weight.size(0), " values, got ", bias.sizes());
  const torch::Tensor input = x.contiguous();
  const Geometry g = geometry_of(input.sizes(), weight, columns);
  // The padded input is what the weights' gradient reads: kept from the forward rather than
  // padded again (the input itself is then free to go).
  torch::Tensor buffer;
  const torch::Tensor padded = pad(input, g, nullptr, &buffer);
  const std::vector<float> packed = pack(weight, /*flip=*/false);
  const torch::Tensor b = bias.contiguous();
  torch::Tensor y = torch::empty({input.size(0), g.co, g.d, g.h, g.w}, input.options());
  for (int64_t s = 0; s < input.size(0); ++s) {
    convolve_sample(g, padded[s], packed, b.data_ptr<float>(), y[s].data_ptr<float>());
  }
  return {y, buffer};
}

std::array<torch::Tensor, 3> few_channel_conv3d_backward(const torch::Tensor& grad_output,
                                                         const torch::Tensor& padded_buffer,
                                                         const torch::Tensor& weight, int64_t columns,
                                                         std::array<bool, 3> output_mask) {
  TORCH_CHECK(grad_output.dim() == 5 && grad_output.size(1) == weight.size(0),
              "few_channel_conv3d backward: expected a (N, ", weight.size(0), ", D, H, W) gradient, got ",
              grad_output.sizes());
  // Same padding keeps the extents: the input is (N, in, D, H, W) for a gradient (N, out, D, H, W).
  const std::vector<int64_t> sizes{grad_output.size(0), weight.size(1), grad_output.size(2), grad_output.size(3),
                                   grad_output.size(4)};
  const torch::Tensor grad = grad_output.contiguous();
  const Geometry g = geometry_of(sizes, weight, columns);
  const torch::Tensor padded_x = padded_view(padded_buffer, sizes[0], sizes[1], g);
  // The input's gradient is the output gradient convolved with the flipped, transposed
  // kernel under the same padding: the forward's geometry with the channels swapped.
  const Geometry transposed(g.co, g.ci, g.d, g.h, g.w, g.kd, g.kh, g.cols);
  const bool want_x = output_mask[0], want_weight = output_mask[1], want_bias = output_mask[2];
  torch::Tensor grad_x = want_x ? torch::empty(sizes, grad.options()) : torch::Tensor();
  std::vector<float> flipped = want_x ? pack(weight, /*flip=*/true) : std::vector<float>();
  std::vector<float> total(want_weight ? static_cast<std::size_t>(weight.numel()) : 0, 0.0f);
  std::vector<double> bias_sums(static_cast<std::size_t>(g.co), 0.0);
  // The output gradient padded once for both gradients; the bias's is its sum per channel,
  // taken in the same pass.
  const torch::Tensor padded_grad = pad(grad, transposed, want_bias ? bias_sums.data() : nullptr);
  for (int64_t s = 0; s < sizes[0]; ++s) {
    if (want_x) convolve_sample(transposed, padded_grad[s], flipped, nullptr, grad_x[s].data_ptr<float>());
    if (want_weight) add_weight_gradient(g, padded_x[s], padded_grad[s], total);
  }
  torch::Tensor grad_weight;
  if (want_weight) grad_weight = torch::from_blob(total.data(), weight.sizes(), weight.options()).clone();
  torch::Tensor grad_bias;
  if (want_bias) grad_bias = torch::tensor(bias_sums, torch::kDouble).to(weight.options());
  return {grad_x, grad_weight, grad_bias};
}

}  // namespace detail
}  // namespace tovra::models
