// Squeeze-and-excitation (Hu, Shen & Sun, "Squeeze-and-Excitation Networks", CVPR 2018):
// each channel is rescaled by a gate learnt from the global average of all channels.
#pragma once

#include <cstdint>

#include <torch/nn/module.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/pimpl.h>

namespace tovra::models {

/// x · σ(W₂ ReLU(W₁ avgpool(x))): `fc` is the Sequential Linear(C, C/16) → ReLU → Linear(C/16,
/// C) → Sigmoid (positions 0 … 3), with at least one hidden unit. (B, C, H, W) → same shape.
class SEBlockImpl : public torch::nn::Module {
 public:
  explicit SEBlockImpl(int64_t channels, int64_t reduction = 16);
  torch::Tensor forward(const torch::Tensor& x);
  /// The gate alone: σ(W₂ ReLU(W₁ avgpool(x))), (B, C, H, W) → (B, C); forward(x) is x
  /// scaled by it per channel.
  torch::Tensor gate(const torch::Tensor& x);

  torch::nn::Sequential fc{nullptr};
  int64_t channels = 0;
};
TORCH_MODULE(SEBlock);

}  // namespace tovra::models
