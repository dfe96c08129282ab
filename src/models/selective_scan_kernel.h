// The fused selective scan as one autograd function (see spectral_ssm.h).
#pragma once

#include <torch/torch.h>

namespace tovra::models::detail {

/// y = scan(u, delta, A, B, C, D). The forward keeps only its inputs; the backward runs the
/// recurrence again to recover the states, then walks the bands backwards.
struct SelectiveScanFunction : public torch::autograd::Function<SelectiveScanFunction> {
  static torch::Tensor forward(torch::autograd::AutogradContext* ctx, const torch::Tensor& u,
                               const torch::Tensor& delta, const torch::Tensor& A,
                               const torch::Tensor& B, const torch::Tensor& C,
                               const torch::Tensor& D);
  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grad_outputs);
};

}  // namespace tovra::models::detail
