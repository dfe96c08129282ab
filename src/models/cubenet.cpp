#include "tovra/models/cubenet.h"

#include <ATen/autocast_mode.h>
#include <torch/torch.h>

namespace tovra::models {

AutocastOffScope::AutocastOffScope() : previous_(at::autocast::is_enabled()) {
  at::autocast::set_enabled(false);
}

AutocastOffScope::~AutocastOffScope() { at::autocast::set_enabled(previous_); }

HyperspectralNetImpl::HyperspectralNetImpl(const HyperspectralNetOptions& o) {
  TORCH_CHECK_VALUE(o.num_bands() > 0 && o.num_classes() > 0,
                    "HyperspectralNet: num_bands and num_classes must be positive, got ",
                    o.num_bands(), ", ", o.num_classes());
  continuum_removal = register_module("continuum_removal",
                                      preprocessing::ContinuumRemoval(o.use_fp16()));
  spectral_3d = register_module(
      "spectral_3d", Spectral3DStack(o.num_bands(), o.num_filters(), o.num_blocks()));
  const int64_t channels = spectral_3d->out_channels;
  se_block = register_module("se_block", SEBlock(channels));
  encoder = register_module("encoder", Encoder2D(channels, o.base_filters()));
  decoder = register_module("decoder", Decoder2D(o.num_classes(), o.base_filters()));
}

torch::Tensor HyperspectralNetImpl::forward(const torch::Tensor& x) {
  TORCH_CHECK(x.dim() == 4, "HyperspectralNet: expected (B, num_bands, H, W), got ", x.sizes());
  TORCH_CHECK(x.is_floating_point(), "HyperspectralNet: expected a floating-point input, got ",
              x.scalar_type());
  torch::Tensor y;
  {
    AutocastOffScope autocast_off;
    y = continuum_removal->forward(x.to(torch::kFloat));
  }
  y = spectral_3d->forward(y);
  y = se_block->forward(y);
  auto [bottleneck, skips] = encoder->forward(y);
  return decoder->forward(bottleneck, skips);
}

}  // namespace tovra::models
