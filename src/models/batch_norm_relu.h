// BatchNorm3d followed by ReLU, in training mode, as one autograd function for the spectral
// stack's CPU path.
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

namespace tovra::models::detail {

/// Whether batch_norm_relu_train computes x: a contiguous float32 CPU tensor of at least
/// two dimensions (N, C, …) with C matching the parameters (both defined).
bool batch_norm_relu_applies(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias);

/// relu(batch_norm(x, weight, bias)) with the batch's statistics per channel, as
/// torch::nn::BatchNorm computes it in training mode: mean and biased variance over every
/// axis but the channels, eps inside the square root. Under no_grad as well as with
/// gradients; gradients flow to x, weight and bias. When running_mean and running_var are
/// defined they are updated in place as LibTorch does: (1 − factor) · running + factor ·
/// statistic, with the unbiased variance. Throws c10::Error when a channel has a
/// single value, as LibTorch does.
///
/// Statistics and the gradients' sums are taken in float64 over fixed chunks added in a
/// fixed order, so results do not depend on the thread count.
torch::Tensor batch_norm_relu_train(const torch::Tensor& x, const torch::Tensor& weight,
                                    const torch::Tensor& bias, const torch::Tensor& running_mean,
                                    const torch::Tensor& running_var, double factor, double eps);

}  // namespace tovra::models::detail
