// The contracting half of HyperspectralNet: a four-stage 2D encoder with skips.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <torch/nn/module.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/modules/pooling.h>
#include <torch/nn/pimpl.h>

namespace tovra::models {

/// Conv2d 3×3 (padding 1) → BatchNorm2d → ReLU (in place) → Dropout2d → Conv2d 3×3 →
/// BatchNorm2d → ReLU (in place), as the Sequential `block` (positions 0 … 6).
/// (N, in_channels, H, W) → (N, out_channels, H, W).
class ConvBlockImpl : public torch::nn::Module {
 public:
  ConvBlockImpl(int64_t in_channels, int64_t out_channels, double dropout = 0.3);
  torch::Tensor forward(const torch::Tensor& x);
  /// The first convolution alone (position 0), and the rest of the block after it: forward(x)
  /// is after_first(first(x)). The first convolution sees one neighbour each side only, so a
  /// scene's can be computed piece by piece.
  torch::Tensor first(const torch::Tensor& x);
  /// first(x · gate) for one image (1, C, H, W) and a gate of C values, without the scaled
  /// copy of x: the gate scales the convolution's weights per input channel instead.
  torch::Tensor first_gated(const torch::Tensor& x, const torch::Tensor& gate);
  torch::Tensor after_first(const torch::Tensor& z);

  torch::nn::Sequential block{nullptr};
};
TORCH_MODULE(ConvBlock);

/// The bottleneck and the four skips e1 … e4, finest first.
using EncoderOutput = std::pair<torch::Tensor, std::vector<torch::Tensor>>;

/// enc1 … enc4 (in → b → 2b → 4b → 8b), one shared 2×2 max-pool, bottleneck (8b → 16b).
/// For (B, in_channels, H, W): skips (B, b, H, W), (B, 2b, ⌊H/2⌋, ⌊W/2⌋), …, bottleneck
/// (B, 16b, ⌊H/16⌋, ⌊W/16⌋). H and W must be at least 16.
class Encoder2DImpl : public torch::nn::Module {
 public:
  /// @param base_filters b, channels of the first stage (default 64)
  explicit Encoder2DImpl(int64_t in_channels, int64_t base_filters = 64);
  EncoderOutput forward(const torch::Tensor& x);
  /// forward(x) from enc1's first convolution's output z = enc1->first(x) (see ConvBlock).
  EncoderOutput forward_after_first(const torch::Tensor& z);

  ConvBlock enc1{nullptr}, enc2{nullptr}, enc3{nullptr}, enc4{nullptr};
  torch::nn::MaxPool2d pool{nullptr};
  ConvBlock bottleneck{nullptr};
};
TORCH_MODULE(Encoder2D);

}  // namespace tovra::models
