#include "tovra/models/se_block.h"

#include <torch/torch.h>

namespace tovra::models {

SEBlockImpl::SEBlockImpl(int64_t channels_in, int64_t reduction) : channels(channels_in) {
  TORCH_CHECK_VALUE(channels > 0 && reduction > 0,
                    "SEBlock: channels and reduction must be positive, got ", channels, ", ",
                    reduction);
  const int64_t hidden = std::max<int64_t>(1, channels / reduction);
  namespace nn = torch::nn;
  // One statement per random layer, in order (see ConvBlock): the same start as Python's.
  nn::Linear squeeze(channels, hidden);
  nn::Linear excite(hidden, channels);
  fc = register_module("fc", nn::Sequential(squeeze, nn::ReLU(nn::ReLUOptions().inplace(true)), excite,
                                            nn::Sigmoid()));
}

torch::Tensor SEBlockImpl::gate(const torch::Tensor& x) {
  TORCH_CHECK(x.dim() == 4 && x.size(1) == channels, "SEBlock: expected (B, ", channels,
              ", H, W), got ", x.sizes());
  // The mean as a sum divided by the pixel count: the same values as x.mean({2, 3}), but
  // its gradient reaches x as a broadcast view that the backward adds into the features'
  // other gradient, where the mean's wrote a full-size tensor first (as large as the
  // spectral features on a whole scene).
  return fc->forward(x.sum({2, 3}).div(x.size(2) * x.size(3)));
}

torch::Tensor SEBlockImpl::forward(const torch::Tensor& x) {
  return x * gate(x).view({x.size(0), channels, 1, 1});
}

}  // namespace tovra::models
