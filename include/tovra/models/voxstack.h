// The spectral front end of HyperspectralNet: 3D convolutions over (band, row, column).
//
// A tile (B, D, H, W) of D bands becomes a one-channel volume (B, 1, D, H, W); a stack of
// Conv3d → BatchNorm3d → ReLU blocks filters it jointly along band, row and column; the
// filter and band axes are then folded into one channel axis, filter outer: output channel
// f × D + d is filter f at band d. Weights keep PyTorch's names (stack.0.block.0.weight …)
// so Python can load them.
#pragma once

#include <array>
#include <cstdint>

#include <torch/nn/module.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/pimpl.h>

namespace tovra::models {

using Kernel3d = std::array<int64_t, 3>;

/// Conv3d (padding k // 2 per axis, stride 1, bias) → BatchNorm3d → in-place ReLU, as the
/// Sequential `block` (positions 0, 1, 2). An odd kernel extent keeps its axis's size; an
/// even one grows it by one.
class Single3DBlockImpl : public torch::nn::Module {
 public:
  Single3DBlockImpl(int64_t in_filters, int64_t out_filters, Kernel3d kernel_size = {7, 3, 3});
  /// (N, in_filters, D, H, W) → (N, out_filters, D′, H′, W′)
  torch::Tensor forward(const torch::Tensor& x);

  torch::nn::Sequential block{nullptr};
};
TORCH_MODULE(Single3DBlock);

/// `num_blocks` Single3DBlocks (1 → F, then F → F) in the Sequential `stack`.
class Spectral3DStackImpl : public torch::nn::Module {
 public:
  /// @param num_bands  bands of the input; sets out_channels = num_filters × num_bands
  /// @param num_filters F, filters per block (default 8)
  /// @param num_blocks number of blocks (default 3)
  explicit Spectral3DStackImpl(int64_t num_bands, int64_t num_filters = 8, int64_t num_blocks = 3,
                               Kernel3d kernel_size = {7, 3, 3});

  /// (B, D, H, W) in any memory layout → (B, F × D′, H′, W′); D′ = D for odd kernels.
  torch::Tensor forward(const torch::Tensor& x);

  /// Converts the 5-D weights of `stack` to the channels-last-3D memory format, in place
  /// (as node training does on accelerators). The values computed do not change.
  void use_channels_last_3d();

  torch::nn::Sequential stack{nullptr};
  /// num_filters × num_bands: the channel count of the output for num_bands input bands.
  int64_t out_channels = 0;
};
TORCH_MODULE(Spectral3DStack);

}  // namespace tovra::models
