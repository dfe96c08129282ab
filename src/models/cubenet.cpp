#include "tovra/models/cubenet.h"

#include <torch/torch.h>

#include "tovra/torch_compat.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>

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

namespace {

// The farther side a kernel of extent k padded by p reaches, in cells.
int64_t side_reach(int64_t k, int64_t p) { return std::max(p, k - 1 - p); }

// A convolution's padding as sizes (the network pads by sizes, never by "same" or "valid").
// The variant is LibTorch's: std::variant in newer releases, c10::variant before, whose
// get_if argument-dependent lookup finds.
template <size_t D, typename Padding>
const torch::ExpandingArray<D>& explicit_padding(const Padding& padding) {
  using std::get_if;
  const auto* p = get_if<torch::ExpandingArray<D>>(&padding);
  TORCH_INTERNAL_ASSERT(p != nullptr, "the network's convolutions are padded by explicit sizes");
  return *p;
}

// The network's layers walked in forward()'s order: `reach` in input pixels each side,
// `jump` the input pixels per cell at the scale reached. A layer's reach is its kernel's
// farther side, so an even kernel (a pooling, an up-sampling), which reaches one side only,
// counts on both: the walk gives a bound (see receptive_field()).
struct FieldWalk {
  int64_t reach = 0, jump = 1;

  void conv(const torch::nn::Conv2dImpl& c) {
    const auto& o = c.options;
    const auto& pad = *explicit_padding<2>(o.padding());
    int64_t cells = 0;
    for (size_t axis = 0; axis < 2; ++axis) {
      cells = std::max(cells, side_reach((*o.kernel_size())[axis], pad[axis]) * (*o.dilation())[axis]);
    }
    reach += cells * jump;
    jump *= (*o.stride())[0];
  }
  void block(const ConvBlockImpl& b) {
    for (size_t i = 0; i < b.block->size(); ++i) {
      if (const auto* c = b.block->ptr(i)->as<torch::nn::Conv2d>()) conv(*c);
    }
  }
  void pool(const torch::nn::MaxPool2dImpl& p) {
    const auto& o = p.options;
    reach += side_reach((*o.kernel_size())[0], (*o.padding())[0]) * (*o.dilation())[0] * jump;
    jump *= (*o.stride())[0];
  }
  // An output cell of a transposed convolution comes from the ⌈k / s⌉ input cells its kernel
  // covers, each counted whole at the coarser scale.
  void up(const torch::nn::ConvTranspose2dImpl& u) {
    const int64_t k = (*u.options.kernel_size())[0], s = (*u.options.stride())[0];
    reach += (k + s - 1) / s * jump;
    TORCH_INTERNAL_ASSERT(jump % s == 0, "an up-sampling finer than the input");
    jump /= s;
  }
};

// The encoder down to its bottleneck: the walk's jump is then the pooling grid.
FieldWalk encoder_walk(const Encoder2DImpl& e) {
  FieldWalk w;
  w.block(*e.enc1);
  for (const ConvBlock& stage : {e.enc2, e.enc3, e.enc4, e.bottleneck}) {
    w.pool(*e.pool);
    w.block(*stage);
  }
  return w;
}

}  // namespace

ReceptiveField HyperspectralNetImpl::receptive_field() const {
  ReceptiveField field;
  for (size_t i = 0; i < spectral_3d->stack->size(); ++i) {
    const auto& conv = *spectral_3d->stack->ptr(i)->as<Single3DBlock>()->block->ptr(0)->as<torch::nn::Conv3d>();
    const auto& o = conv.options;
    const auto& pad = *explicit_padding<3>(o.padding());
    int64_t cells = 0;
    for (size_t axis = 1; axis < 3; ++axis) {  // rows and columns; axis 0 is the bands
      cells = std::max(cells, side_reach((*o.kernel_size())[axis], pad[axis]) * (*o.dilation())[axis]);
    }
    field.spectral += cells;
  }
  FieldWalk first;
  first.conv(*encoder->enc1->block->ptr(0)->as<torch::nn::Conv2d>());
  field.first = field.spectral + first.reach;
  FieldWalk w = encoder_walk(*encoder);
  const Decoder2DImpl& d = *decoder;
  for (const auto& [up, stage] : std::initializer_list<std::pair<torch::nn::ConvTranspose2d, ConvBlock>>{
           {d.up4, d.dec4}, {d.up3, d.dec3}, {d.up2, d.dec2}, {d.up1, d.dec1}}) {
    w.up(*up);
    w.block(*stage);
  }
  w.conv(*d.out);
  TORCH_INTERNAL_ASSERT(w.jump == 1, "the decoder ends on the input's scale");
  field.whole = field.spectral + w.reach;
  return field;
}

int64_t HyperspectralNetImpl::pooling_grid() const { return encoder_walk(*encoder).jump; }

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
