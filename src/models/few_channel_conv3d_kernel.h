// The direct 3D convolution's forward and backward (see include/tovra/models/few_channel_conv3d.h);
// the operator tovra::few_channel_conv3d (ops.cpp) gives them autograd.
#pragma once

#include <torch/torch.h>

#include "tovra/models/few_channel_conv3d.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace tovra::models::detail {

/// conv3d(x, weight, bias, stride 1, padding k / 2) where few_channel_conv3d_applies, and the
/// zero-padded input the backward reads (a 1-D buffer of few_channel_conv3d_padded_numel
/// floats).
std::pair<torch::Tensor, torch::Tensor> few_channel_conv3d_forward(const torch::Tensor& x, const torch::Tensor& weight,
                                                                   const torch::Tensor& bias, int64_t columns);

/// The gradients of the input, the weights and the bias asked for in `output_mask` (the
/// others undefined), from the output's gradient and the forward's padded input (the input's
/// extents are the gradient's). The weights' gradient is reduced per band slice in a fixed
/// order: the same for any thread count.
std::array<torch::Tensor, 3> few_channel_conv3d_backward(const torch::Tensor& grad_output,
                                                         const torch::Tensor& padded_buffer,
                                                         const torch::Tensor& weight, int64_t columns,
                                                         std::array<bool, 3> output_mask);

}  // namespace tovra::models::detail
