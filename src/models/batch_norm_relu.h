// BatchNorm3d followed by ReLU, in training mode, as one function for the spectral stack's
// CPU path (the operator tovra::batch_norm_relu, see include/tovra/models/ops.h).
//
// Each of the stack's blocks normalises a (1, 8, 200, 145, 145) volume at Indian Pines size
// (128 MiB). LibTorch runs the normalisation and the ReLU as separate operators: two passes
// for the statistics, one to normalise, one for the ReLU, and in the backward a ReLU
// gradient (a new 128 MiB tensor) before the normalisation's own passes, about fifteen passes
// over 128 MiB per block and step. Fused, the forward reads the input twice and writes the
// output once, and the backward reads the output gradient and the input twice and writes
// the input gradient once; the ReLU's mask is recomputed from the input.
#pragma once

#include <torch/torch.h>

#include <array>

namespace tovra::models::detail {

/// Whether batch_norm_relu_forward computes x: a contiguous float32 CPU tensor of at least
/// two dimensions (N, C, …) with C matching the parameters (both defined).
bool batch_norm_relu_applies(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias);

/// relu(batch_norm(x, weight, bias)) with the batch's statistics per channel, as
/// torch::nn::BatchNorm computes it in training mode: mean and biased variance over every
/// axis but the channels, eps inside the square root. No autograd of its own: the operator
/// tovra::batch_norm_relu (ops.cpp) wraps it and batch_norm_relu_backward. Besides the output,
/// the batch's mean and unbiased variance per channel (float64, for running statistics) and
/// what the backward needs: scale a = weight · invstd and shift b (output = relu(x · a + b)),
/// the mean and invstd, float32. Throws c10::Error when a channel has a single value, as
/// LibTorch does.
///
/// Statistics and the gradients' sums are taken in float64 over fixed chunks added in a
/// fixed order, so results do not depend on the thread count.
struct BatchNormReluForward {
  torch::Tensor output, batch_mean, batch_var, scale, shift, mean, invstd;
};
BatchNormReluForward batch_norm_relu_forward(const torch::Tensor& x, const torch::Tensor& weight,
                                             const torch::Tensor& bias, double eps);

/// The gradients of x, weight and bias (those asked for in `output_mask`, the others
/// undefined) from the output's gradient, the forward's input and its saved scale, shift,
/// mean and invstd. The ReLU's mask is recomputed from x.
std::array<torch::Tensor, 3> batch_norm_relu_backward(const torch::Tensor& grad_output, const torch::Tensor& x,
                                                      const torch::Tensor& scale, const torch::Tensor& shift,
                                                      const torch::Tensor& saved_mean,
                                                      const torch::Tensor& saved_invstd,
                                                      std::array<bool, 3> output_mask);

}  // namespace tovra::models::detail
