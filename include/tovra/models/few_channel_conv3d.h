// A direct 3D convolution for the spectral stack's few-channel layers on the CPU.
//
// The stack's inner layers map 8 channels to 8 over a whole scene (200 × 145 × 145 voxels
// at Indian Pines size) with a 7 × 3 × 3 kernel. Libraries vectorise convolutions over
// channels, and 8 channels fill half an AVX-512 register. Measured on these machines (one
// thread, forward and both gradients of that layer, `bench_tovra --benchmark_filter=layer/`):
// oneDNN 4.3 s (about 23 GFLOP/s), LibTorch's im2col + BLAS path 12.7 s and 8 GB of
// scratch, this convolution 1.9 s (about 54 GFLOP/s) and no scratch beyond a padded copy;
// the stack's first layer (1 → 8 channels) 0.37 s with oneDNN, 0.19 s here. The 2D layers
// with many channels stay with oneDNN, which runs them at over 100 GFLOP/s. This convolution vectorises over the image row instead: every output row is a
// block of registers updated by broadcast weights, so no scratch matrix is built and the
// arithmetic runs from the first-level cache.
//
// The same kernel computes the input's gradient (a convolution of the padded output gradient
// with the flipped, transposed weights); the weights' gradient is reduced per band slice in a
// fixed order, so results do not depend on the thread count or on scheduling.
#pragma once

#include <torch/torch.h>

namespace tovra::models {

/// Whether the direct path computes conv3d(x, weight, bias) with stride 1, dilation 1, one
/// group and "same" padding (k / 2 per axis): float32 tensors on the CPU, odd kernel extents,
/// a kernel 3 wide, at most 16 input and output channels, a 5-D input.
bool few_channel_conv3d_applies(const torch::Tensor& x, const torch::Tensor& weight);

/// conv3d(x, weight, bias, stride 1, padding k / 2) with autograd; `bias` may be undefined.
torch::Tensor few_channel_conv3d(const torch::Tensor& x, const torch::Tensor& weight,
                                 const torch::Tensor& bias);

}  // namespace tovra::models
