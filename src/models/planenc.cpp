#include "tovra/models/planenc.h"

#include <torch/torch.h>

namespace tovra::models {

ConvBlockImpl::ConvBlockImpl(int64_t in_channels, int64_t out_channels, double dropout) {
  TORCH_CHECK_VALUE(in_channels > 0 && out_channels > 0,
                    "ConvBlock: channel counts must be positive, got ", in_channels, " → ",
                    out_channels);
  TORCH_CHECK_VALUE(dropout >= 0.0 && dropout <= 1.0,
                    "ConvBlock: dropout must lie in [0, 1], got ", dropout);
  namespace nn = torch::nn;
  // The layers are built one statement each, in their order: function arguments are
  // evaluated in an order the compiler chooses, and each convolution draws its initial
  // weights from the generator, so only this order gives the same network as Python's for
  // the same seed.
  nn::Conv2d first(nn::Conv2dOptions(in_channels, out_channels, 3).padding(1));
  nn::Conv2d second(nn::Conv2dOptions(out_channels, out_channels, 3).padding(1));
  block = register_module(
      "block", nn::Sequential(first, nn::BatchNorm2d(out_channels), nn::ReLU(nn::ReLUOptions().inplace(true)),
                              nn::Dropout2d(nn::Dropout2dOptions(dropout)), second,
                              nn::BatchNorm2d(out_channels), nn::ReLU(nn::ReLUOptions().inplace(true))));
}

torch::Tensor ConvBlockImpl::forward(const torch::Tensor& x) {
  TORCH_CHECK(x.dim() == 4, "ConvBlock: expected (N, C, H, W), got ", x.sizes());
  return block->forward(x);
}

torch::Tensor ConvBlockImpl::first(const torch::Tensor& x) {
  TORCH_CHECK(x.dim() == 4, "ConvBlock: expected (N, C, H, W), got ", x.sizes());
  return block->begin()->forward(x);
}

torch::Tensor ConvBlockImpl::first_gated(const torch::Tensor& x, const torch::Tensor& gate) {
  TORCH_CHECK(x.dim() == 4 && x.size(0) == 1 && gate.dim() == 1 && gate.size(0) == x.size(1),
              "ConvBlock: expected one (1, C, H, W) image and C gates, got ", x.sizes(), " and ",
              gate.sizes());
  // conv(x · g, W) = conv(x, W · g) with g scaling W's input channels: on a whole scene
  // this spares writing x · g (as large as the spectral features), keeping it for the
  // backward and one more pass over it there.
  const auto* conv = block[0]->as<torch::nn::Conv2d>();
  TORCH_INTERNAL_ASSERT(conv != nullptr);
  return torch::conv2d(x, conv->weight * gate.view({1, -1, 1, 1}), conv->bias, 1, 1);
}

torch::Tensor ConvBlockImpl::after_first(const torch::Tensor& z) {
  torch::Tensor h = z;
  for (auto it = block->begin() + 1; it != block->end(); ++it) h = it->forward(h);
  return h;
}

Encoder2DImpl::Encoder2DImpl(int64_t in_channels, int64_t base_filters) {
  TORCH_CHECK_VALUE(base_filters > 0, "Encoder2D: base_filters must be positive, got ",
                    base_filters);
  const int64_t b = base_filters;
  enc1 = register_module("enc1", ConvBlock(in_channels, b));
  enc2 = register_module("enc2", ConvBlock(b, 2 * b));
  enc3 = register_module("enc3", ConvBlock(2 * b, 4 * b));
  enc4 = register_module("enc4", ConvBlock(4 * b, 8 * b));
  pool = register_module("pool", torch::nn::MaxPool2d(2));
  bottleneck = register_module("bottleneck", ConvBlock(8 * b, 16 * b));
}

EncoderOutput Encoder2DImpl::forward(const torch::Tensor& x) {
  TORCH_CHECK(x.dim() == 4 && x.size(2) >= 16 && x.size(3) >= 16,
              "Encoder2D: expected (B, C, H, W) with H, W >= 16, got ", x.sizes());
  return forward_after_first(enc1->first(x));
}

EncoderOutput Encoder2DImpl::forward_after_first(const torch::Tensor& z) {
  TORCH_CHECK(z.dim() == 4 && z.size(2) >= 16 && z.size(3) >= 16,
              "Encoder2D: expected (B, C, H, W) with H, W >= 16, got ", z.sizes());
  torch::Tensor e1 = enc1->after_first(z);
  torch::Tensor e2 = enc2->forward(pool->forward(e1));
  torch::Tensor e3 = enc3->forward(pool->forward(e2));
  torch::Tensor e4 = enc4->forward(pool->forward(e3));
  torch::Tensor b = bottleneck->forward(pool->forward(e4));
  return {b, {e1, e2, e3, e4}};
}

}  // namespace tovra::models
