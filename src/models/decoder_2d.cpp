/*
 * Turns the encoder's bottleneck into per-class score maps, climbing four scales. Each step
 * doubles the rows and columns, fits the result to a skip, concatenates the two along the channels
 * and runs a ConvBlock. The skips therefore set each step's size, and skips[0] sets the output's.
 */
#include "tovra/models/decoder_2d.h"

#include <torch/torch.h>

namespace tovra::models {
namespace {

// Zero-pads `x` (or crops it) to the rows and columns of `like`, the extra split evenly.
torch::Tensor match_size(const torch::Tensor& x, const torch::Tensor& like) {
  const int64_t dh = like.size(2) - x.size(2);
  const int64_t dw = like.size(3) - x.size(3);
  if (dh == 0 && dw == 0) return x;
  // LibTorch takes the last dimension's pair first, and negative amounts crop. An odd difference
  // puts its extra cell at the bottom or right: 144 rows against 145 give dh = 1, padded 0 above
  // and 1 below.
  return torch::constant_pad_nd(x, {dw / 2, dw - dw / 2, dh / 2, dh - dh / 2}, 0.0);
}

}  // namespace

Decoder2DImpl::Decoder2DImpl(int64_t num_classes, int64_t base_filters) {
  TORCH_CHECK_VALUE(num_classes > 0 && base_filters > 0,
                    "Decoder2D: num_classes and base_filters must be positive, got ", num_classes,
                    ", ", base_filters);
  namespace nn = torch::nn;
  const int64_t b = base_filters;
  auto up = [](int64_t in, int64_t out) {
    // Kernel 2 at stride 2 turns n cells into (n - 1) * 2 + 2 = 2n.
    return nn::ConvTranspose2d(nn::ConvTranspose2dOptions(in, out, 2).stride(2));
  };
  up4 = register_module("up4", up(16 * b, 8 * b));
  // 16b input channels are 8b from the skip plus 8b from up4, so skips[3] must carry 8b.
  dec4 = register_module("dec4", ConvBlock(16 * b, 8 * b));
  up3 = register_module("up3", up(8 * b, 4 * b));
  dec3 = register_module("dec3", ConvBlock(8 * b, 4 * b));
  up2 = register_module("up2", up(4 * b, 2 * b));
  dec2 = register_module("dec2", ConvBlock(4 * b, 2 * b));
  up1 = register_module("up1", up(2 * b, b));
  dec1 = register_module("dec1", ConvBlock(2 * b, b));
  out = register_module("out", nn::Conv2d(nn::Conv2dOptions(b, num_classes, 1)));
}

torch::Tensor Decoder2DImpl::forward(const torch::Tensor& bottleneck,
                                     const std::vector<torch::Tensor>& skips) {
  TORCH_CHECK(skips.size() == 4, "Decoder2D: expected four skips, got ", skips.size());
  TORCH_CHECK(bottleneck.dim() == 4, "Decoder2D: expected a (B, C, H, W) bottleneck, got ",
              bottleneck.sizes());
  torch::Tensor x = bottleneck;
  x = dec4->forward(torch::cat({skips[3], match_size(up4->forward(x), skips[3])}, 1));
  x = dec3->forward(torch::cat({skips[2], match_size(up3->forward(x), skips[2])}, 1));
  x = dec2->forward(torch::cat({skips[1], match_size(up2->forward(x), skips[1])}, 1));
  x = dec1->forward(torch::cat({skips[0], match_size(up1->forward(x), skips[0])}, 1));
  // Raw scores: no softmax is applied here.
  return out->forward(x);
}

}  // namespace tovra::models
