// The fused selective scan's forward and backward (see spectral_ssm.h); the operator
// tovra::selective_scan (ops.cpp) gives them autograd.
#pragma once

#include <torch/torch.h>

#include <vector>

namespace tovra::models::detail {

/// y = scan(u, delta, A, B, C, D): u, delta (N, L, E); A (E, S); B, C (N, L, S); D (E), all
/// float32 or all float64 on the CPU → y (N, L, E).
torch::Tensor selective_scan_forward(const torch::Tensor& u, const torch::Tensor& delta, const torch::Tensor& A,
                                     const torch::Tensor& B, const torch::Tensor& C, const torch::Tensor& D);

/// The gradients of u, delta, A, B, C and D from y's gradient and the forward's inputs: the
/// recurrence runs again to recover the states, then walks the bands backwards. A's and D's
/// are summed over fixed chunks of pixels in a fixed order (the same for any thread count).
std::vector<torch::Tensor> selective_scan_backward(const torch::Tensor& grad_output, const torch::Tensor& u,
                                                   const torch::Tensor& delta, const torch::Tensor& A,
                                                   const torch::Tensor& B, const torch::Tensor& C,
                                                   const torch::Tensor& D);

}  // namespace tovra::models::detail
