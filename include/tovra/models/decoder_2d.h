// The expanding half of HyperspectralNet: a U-Net decoder (Ronneberger, Fischer & Brox,
// "U-Net", MICCAI 2015) mirroring Encoder2D.
#pragma once

#include <cstdint>
#include <vector>

#include <torch/nn/module.h>
#include <torch/nn/modules/conv.h>
#include <torch/nn/pimpl.h>

#include "tovra/models/planenc.h"

namespace tovra::models {

/// Four up-sampling stages 16b → 8b → 4b → 2b → b (b = base_filters). Stage k doubles the
/// map with a 2×2 transposed convolution (`upK`), pads it with zeros to the exact size of
/// skip eK (an odd size floors at pooling, so the doubled map can be one row or column
/// short), concatenates the skip, and refines with a ConvBlock (`decK`). A 1×1 convolution
/// (`out`) gives the class scores. bottleneck (B, 16b, ⌊H/16⌋, ⌊W/16⌋) with skips
/// [e1 … e4] → (B, num_classes, H, W).
class Decoder2DImpl : public torch::nn::Module {
 public:
  Decoder2DImpl(int64_t num_classes, int64_t base_filters);
  torch::Tensor forward(const torch::Tensor& bottleneck, const std::vector<torch::Tensor>& skips);

  torch::nn::ConvTranspose2d up4{nullptr}, up3{nullptr}, up2{nullptr}, up1{nullptr};
  ConvBlock dec4{nullptr}, dec3{nullptr}, dec2{nullptr}, dec1{nullptr};
  torch::nn::Conv2d out{nullptr};
};
TORCH_MODULE(Decoder2D);

}  // namespace tovra::models
