// A direct 3D convolution for the spectral stack's few-channel layers on the CPU.
//
// The stack's inner layers map 8 channels to 8 over a whole scene (200 × 145 × 145 voxels
// at Indian Pines size) with a 7 × 3 × 3 kernel. Libraries vectorise convolutions over
// channels, and 8 channels fill half an AVX-512 register. This convolution vectorises over
// the image row instead: every output row is a block of registers updated by broadcast
// weights, so no scratch matrix is built and the arithmetic runs from the first-level cache.
//
// Measured on these machines (forward and both gradients of that layer, `bench_tovra
// --benchmark_filter=layer/`): oneDNN 4.3 s on one thread (about 23 GFLOP/s), LibTorch's
// im2col + BLAS path 12.7 s and 8 GB of scratch; this convolution 0.84 s on one thread
// (about 120 GFLOP/s, a little above a 4096² GEMM's rate) and 0.44 s on two, with
// 16-float vectors where the CPU has AVX-512 (1.37 s with 8-float ones, the kernels other
// CPUs get). The stack's first layer (1 → 8 channels): 0.37 s with oneDNN, 0.11 s here. On an
// AVX2 CPU without AVX-512 (AMD Zen 2), where the 8-float kernels took four outputs of 16
// columns per register pass to fit AVX2's sixteen registers: 1.9 s on one thread, about half
// the FMA units' peak (the same kernels reach four fifths of it on data in the first-level
// cache). The AVX2 forward now takes 24 columns per pass and one input channel at a time
// (see convolve_rows8_avx2), and the weights' gradient serves both groups of four outputs
// from each input row while it is in the first-level cache: bench/RESULTS.md has the figures.
//
// The same kernel computes the input's gradient (a convolution of the padded output gradient
// with the flipped, transposed weights); the weights' gradient is reduced per band slice in a
// fixed order, so results do not depend on the thread count or on scheduling.
#pragma once

#include <torch/torch.h>

#include <cstdint>
#include <vector>

namespace tovra::models {

/// Whether the direct path computes conv3d(x, weight, bias) with stride 1, dilation 1, one
/// group and "same" padding (k / 2 per axis): float32 tensors on the CPU, odd kernel extents,
/// a kernel 3 wide, at most 16 input and output channels, a 5-D input.
bool few_channel_conv3d_applies(const torch::Tensor& x, const torch::Tensor& weight);

/// conv3d(x, weight, bias, stride 1, padding k / 2) with autograd, through the operator
/// tovra::few_channel_conv3d (ops.h); `bias` may be undefined. c10::Error where the direct
/// path does not apply (the operator itself falls back to LibTorch's conv3d there).
torch::Tensor few_channel_conv3d(const torch::Tensor& x, const torch::Tensor& weight,
                                 const torch::Tensor& bias);

/// The vector width (floats) the convolution runs with: 16 where the CPU has AVX-512, else 8.
/// Values are the same for either width; the weights' gradient differs by rounding (its
/// lanes are summed in groups of the width).
int few_channel_conv3d_lanes();

/// Runs later calls with 8-float vectors (`lanes` 8), with 16 where the CPU has them, or
/// with the CPU's choice again (0), for tests and benchmarks that compare the two; the
/// choice is the process's. Throws std::invalid_argument for a width the CPU lacks.
void few_channel_conv3d_set_lanes(int lanes);

namespace detail {

/// The padded rows' layout follows the vector width: twice the width in floats, 16 for
/// 8-float kernels, 32 for 16-float ones (the width in use now, see few_channel_conv3d_lanes).
int64_t few_channel_conv3d_columns();

/// The floats of the padded input the forward keeps (one buffer, the volumes a few floats
/// in), for an input (N, C, D, H, W), weights (out, C, kd, kh, 3) and `columns`.
int64_t few_channel_conv3d_padded_numel(at::IntArrayRef input_sizes, at::IntArrayRef weight_sizes, int64_t columns);

}  // namespace detail
}  // namespace tovra::models
