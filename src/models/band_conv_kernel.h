// The Mamba block's causal depthwise convolution along the bands, in the block's own
// (N, L, E) layout (see spectral_ssm.h); the operator tovra::band_conv (ops.cpp) gives it
// autograd.
#pragma once

#include <torch/torch.h>

#include <array>
#include <vector>

namespace tovra::models::detail {

/// y[n, l, e] = bias[e] + Σ_k weight[e, 0, k] · x[n, l − (K − 1) + k, e], with x = 0 before
/// the first band: conv1d(x.transpose(1, 2), weight, bias, padding K − 1, groups E) cut to its
/// first L outputs and transposed back, without the two transposed copies (in the
/// fingerprint map they took more time than the convolution itself). x may be a view whose
/// channels are contiguous (a chunk of in_proj's output). float32 or float64 CPU tensors;
/// the weights' gradients are summed over fixed chunks of pixels in a fixed order, so they
/// do not depend on the thread count.
torch::Tensor band_conv_forward(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias);

/// The gradients of x, weight and bias asked for in `output_mask` (the others undefined),
/// from y's gradient and the forward's x and weight.
std::vector<torch::Tensor> band_conv_backward(const torch::Tensor& grad_output, const torch::Tensor& x,
                                              const torch::Tensor& weight, std::array<bool, 3> output_mask);

}  // namespace tovra::models::detail
