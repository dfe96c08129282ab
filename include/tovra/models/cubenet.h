// HyperspectralNet: the per-pixel segmentation network.
//
// continuum removal → spectral 3D stack → squeeze-excitation → 2D encoder → 2D decoder,
// mapping tiles (B, num_bands, H, W) to class scores (B, num_classes, H, W) for every
// H, W >= 16. The squeeze-excitation block and the encoder are sized from the stack's
// out_channels (num_filters × num_bands). Weights are stored under the field names
// continuum_removal, spectral_3d, se_block, encoder and decoder followed by PyTorch's
// names inside each, so Python's layers of the same shape load them.
#pragma once

#include <cstdint>
#include <string>

#include <torch/arg.h>
#include <torch/nn/module.h>
#include <torch/nn/pimpl.h>

#include "tovra/models/decoder_2d.h"
#include "tovra/models/planenc.h"
#include "tovra/models/se_block.h"
#include "tovra/models/voxstack.h"
#include "tovra/preprocessing/continuum_removal.h"

namespace tovra::models {

/// How far a pixel of the input can move the network's output, in input pixels each side,
/// stage by stage (each counts the stages before it; see HyperspectralNetImpl::receptive_field).
/// Prediction and training by tiles read this much context around a tile (models/tiling.h).
struct ReceptiveField {
  int64_t spectral = 0;  ///< after the spectral 3D stack: its kernels' spatial reach, 1 a 3×3 block
  int64_t first = 0;     ///< after the encoder's first convolution as well
  int64_t whole = 0;     ///< after the decoder: the whole network
};

struct HyperspectralNetOptions {
  HyperspectralNetOptions(int64_t num_bands, int64_t num_classes)
      : num_bands_(num_bands), num_classes_(num_classes) {}
  /// spectral bands of the input
  TORCH_ARG(int64_t, num_bands);
  /// output classes, class 0 included
  TORCH_ARG(int64_t, num_classes);
  /// filters per 3D block
  TORCH_ARG(int64_t, num_filters) = 8;
  /// number of 3D blocks
  TORCH_ARG(int64_t, num_blocks) = 3;
  /// channels of the first encoder stage
  TORCH_ARG(int64_t, base_filters) = 32;
  /// handed to ContinuumRemoval only (see its header)
  TORCH_ARG(bool, use_fp16) = false;
  /// false: the spectra reach the spectral stack as they are, without continuum removal. The
  /// continuum_removal module stays (it holds no weights), so the stored names are the same.
  /// Continuum removal keeps a spectrum's absorption features and drops its level and slope;
  /// where classes differ in brightness (vegetation, soils) those carry much of the evidence.
  TORCH_ARG(bool, continuum_removal) = true;
};

class HyperspectralNetImpl : public torch::nn::Module {
 public:
  explicit HyperspectralNetImpl(const HyperspectralNetOptions& options);
  HyperspectralNetImpl(int64_t num_bands, int64_t num_classes, int64_t num_filters = 8,
                       int64_t num_blocks = 3, int64_t base_filters = 32, bool use_fp16 = false)
      : HyperspectralNetImpl(HyperspectralNetOptions(num_bands, num_classes)
                                 .num_filters(num_filters)
                                 .num_blocks(num_blocks)
                                 .base_filters(base_filters)
                                 .use_fp16(use_fp16)) {}

  /// (B, num_bands, H, W) of any floating type → (B, num_classes, H, W) scores. Continuum
  /// removal runs on float32 with CUDA mixed precision switched off; the rest runs under
  /// the caller's mixed-precision state.
  torch::Tensor forward(const torch::Tensor& x);

  /// The input (B, num_bands, H, W) as the spectral stack receives it: float32, divided by
  /// its continuum unless the network was built without (CUDA mixed precision off for it).
  torch::Tensor spectra(const torch::Tensor& x);

  /// forward() from spectra(x), for callers that run several networks on one scene: the
  /// spectra depend on no weight, so networks that remove the continuum alike can share them.
  torch::Tensor forward_spectra(const torch::Tensor& spectra);

  /// Whether spectra() removes the continuum.
  bool removes_continuum() const { return removes_continuum_; }

  /// The network's receptive field, walked from its layers' kernels and strides: each 3×3
  /// convolution reaches one cell of its scale each side; each 2×2 pooling and each 2×2
  /// transposed convolution reaches one cell (of the finer scale for a pooling, the coarser
  /// for an up-sampling) to one side only, which side depending on the pixel's place on the
  /// grid, and is counted on both. So `whole` is a bound: 137 pixels for the encoder–decoder
  /// with its four poolings, plus one a spectral block, where the farthest reach over every
  /// place on the grid is 107 plus one a block. Tiles read with it need no knowledge of the
  /// grid phase. `spectral` and `first` are exact.
  ReceptiveField receptive_field() const;

  /// The pooling grid, in pixels: the product of the encoder's pooling strides (16 for its
  /// four 2×2 poolings). A window whose first row and column are multiples of it is pooled
  /// as the whole scene pools those pixels, and a window needs at least one cell of it each
  /// way (the bottleneck's size is the window's divided by it).
  int64_t pooling_grid() const;

  preprocessing::ContinuumRemoval continuum_removal{nullptr};
  Spectral3DStack spectral_3d{nullptr};
  SEBlock se_block{nullptr};
  Encoder2D encoder{nullptr};
  Decoder2D decoder{nullptr};

 private:
  bool removes_continuum_ = true;
};
TORCH_MODULE(HyperspectralNet);

/// Switches CUDA automatic mixed precision off for its lifetime and restores the previous
/// state when it ends, also when an error passes through.
class AutocastOffScope {
 public:
  AutocastOffScope();
  ~AutocastOffScope();
  AutocastOffScope(const AutocastOffScope&) = delete;
  AutocastOffScope& operator=(const AutocastOffScope&) = delete;

 private:
  bool previous_;
};

/// CPU automatic mixed precision in bfloat16 for its lifetime when `enabled` (the previous
/// state is restored when it ends, also when an error passes through): the 2D encoder–decoder's
/// convolutions and the linear layers run in bfloat16 through oneDNN; the continuum removal and
/// the spectral 3D stack (tovra's own float32 kernel) stay float32; weights stay float32.
/// `enabled` false changes nothing. Autocast keeps its bfloat16 copies of the weights until
/// the outermost scope ends: open one per forward pass, never across an optimiser step.
class CpuBfloat16Scope {
 public:
  explicit CpuBfloat16Scope(bool enabled);
  ~CpuBfloat16Scope();
  CpuBfloat16Scope(const CpuBfloat16Scope&) = delete;
  CpuBfloat16Scope& operator=(const CpuBfloat16Scope&) = delete;

 private:
  bool enabled_, previous_;
  c10::ScalarType previous_type_;
};

/// Whether this CPU has bfloat16 instructions (AVX-512 BF16 or AMX-BF16), which oneDNN uses.
bool cpu_has_bfloat16();

/// The precision a run asked for ("float32" or "bf16") resolved for this CPU: bf16 only where
/// the CPU has bfloat16 instructions and the device is the CPU.
bool use_bfloat16(const std::string& precision, bool on_cpu);

}  // namespace tovra::models
