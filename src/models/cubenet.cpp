#include "tovra/models/cubenet.h"

#include <torch/torch.h>

#include "tovra/torch_compat.h"

#include <fstream>
#include <sstream>
#include <string>

namespace tovra::models {

AutocastOffScope::AutocastOffScope() : previous_(compat::autocast_enabled(at::kCUDA)) {
  compat::set_autocast_enabled(at::kCUDA, false);
}

AutocastOffScope::~AutocastOffScope() { compat::set_autocast_enabled(at::kCUDA, previous_); }

CpuBfloat16Scope::CpuBfloat16Scope(bool enabled)
    : enabled_(enabled), previous_(compat::autocast_enabled(at::kCPU)), previous_type_(compat::cpu_autocast_dtype()) {
  if (!enabled_) return;
  compat::set_autocast_enabled(at::kCPU, true);
  compat::set_cpu_autocast_dtype(at::kBFloat16);
}

CpuBfloat16Scope::~CpuBfloat16Scope() {
  if (!enabled_) return;
  compat::set_autocast_enabled(at::kCPU, previous_);
  compat::set_cpu_autocast_dtype(previous_type_);
  if (!previous_) at::autocast::clear_cache();
}

bool cpu_has_bfloat16() {
  static const bool has = [] {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("flags", 0) != 0) continue;
      std::istringstream words(line);
      std::string word;
      while (words >> word) {
        if (word == "avx512_bf16" || word == "amx_bf16") return true;
      }
      return false;
    }
    return false;
  }();
  return has;
}

bool use_bfloat16(const std::string& precision, bool on_cpu) {
  TORCH_CHECK_VALUE(precision == "float32" || precision == "bf16", "precision must be 'float32' or 'bf16', got '",
                    precision, "'");
  return precision == "bf16" && on_cpu && cpu_has_bfloat16();
}

HyperspectralNetImpl::HyperspectralNetImpl(const HyperspectralNetOptions& o) {
  TORCH_CHECK_VALUE(o.num_bands() > 0 && o.num_classes() > 0,
                    "HyperspectralNet: num_bands and num_classes must be positive, got ",
                    o.num_bands(), ", ", o.num_classes());
  removes_continuum_ = o.continuum_removal();
  continuum_removal = register_module("continuum_removal",
                                      preprocessing::ContinuumRemoval(o.use_fp16()));
  spectral_3d = register_module(
      "spectral_3d", Spectral3DStack(o.num_bands(), o.num_filters(), o.num_blocks()));
  const int64_t channels = spectral_3d->out_channels;
  se_block = register_module("se_block", SEBlock(channels));
  encoder = register_module("encoder", Encoder2D(channels, o.base_filters()));
  decoder = register_module("decoder", Decoder2D(o.num_classes(), o.base_filters()));
}

torch::Tensor HyperspectralNetImpl::spectra(const torch::Tensor& x) {
  AutocastOffScope autocast_off;
  return removes_continuum_ ? continuum_removal->forward(x.to(torch::kFloat)) : x.to(torch::kFloat);
}

torch::Tensor HyperspectralNetImpl::forward(const torch::Tensor& x) {
  TORCH_CHECK(x.dim() == 4, "HyperspectralNet: expected (B, num_bands, H, W), got ", x.sizes());
  TORCH_CHECK(x.is_floating_point(), "HyperspectralNet: expected a floating-point input, got ",
              x.scalar_type());
  return forward_spectra(spectra(x));
}

torch::Tensor HyperspectralNetImpl::forward_spectra(const torch::Tensor& spectra) {
  torch::Tensor y = spectral_3d->forward(spectra);
  if (y.size(0) != 1) {
    auto [bottleneck, skips] = encoder->forward(se_block->forward(y));
    return decoder->forward(bottleneck, skips);
  }
  // One scene: the gate goes into the encoder's first convolution's weights (the same
  // values; see ConvBlock::first_gated).
  auto [bottleneck, skips] = encoder->forward_after_first(encoder->enc1->first_gated(y, se_block->gate(y)[0]));
  return decoder->forward(bottleneck, skips);
}

}  // namespace tovra::models
