/*
 * Turns a (B, D, H, W) tile into a 2D feature map by running 3D convolutions along the spectral
 * axis and both image axes. Spectral3DStack adds a channel axis, passes the tile through a chain
 * of Single3DBlocks and folds filters and depth into one channel axis. Each block is convolution,
 * batch normalisation and ReLU. Its forward may replace the library's modules by faster operators,
 * but it reads the same registered weights and updates the same running statistics, so checkpoints
 * and optimisers see one set of tensors.
 */
#include "tovra/models/voxstack.h"

#include <torch/torch.h>

#include "tovra/models/few_channel_conv3d.h"
#include "tovra/models/ops.h"

#include "batch_norm_relu.h"

namespace tovra::models {

Single3DBlockImpl::Single3DBlockImpl(int64_t in_filters, int64_t out_filters,
                                     Kernel3d kernel_size) {
  const auto [kd, kh, kw] = kernel_size;
  TORCH_CHECK_VALUE(in_filters > 0 && out_filters > 0 && kd > 0 && kh > 0 && kw > 0,
                    "Single3DBlock: filters and kernel extents must be positive, got in_filters=",
                    in_filters, " out_filters=", out_filters, " kernel_size=(", kd, ", ", kh, ", ",
                    kw, ")");
  // forward fetches these modules by position, so the order convolution, normalisation, ReLU is
  // fixed. Padding by k / 2 keeps an extent for odd k (k = 3 pads 1); an even k makes it one
  // longer.
  block = register_module(
      "block",
      torch::nn::Sequential(
          torch::nn::Conv3d(torch::nn::Conv3dOptions(in_filters, out_filters, {kd, kh, kw})
                                .padding(torch::ExpandingArray<3>({kd / 2, kh / 2, kw / 2}))),
          torch::nn::BatchNorm3d(out_filters),
          torch::nn::ReLU(torch::nn::ReLUOptions().inplace(true))));
}

torch::Tensor Single3DBlockImpl::forward(const torch::Tensor& x) {
  TORCH_CHECK(x.dim() == 5, "Single3DBlock: expected (N, C, D, H, W), got ", x.sizes());
  auto* conv = block[0]->as<torch::nn::Conv3d>();
  if (!few_channel_conv3d_applies(x, conv->weight)) return block->forward(x);
  // Few channels on the CPU: the direct convolution, several times faster than the
  // library's paths for this shape (see few_channel_conv3d.h); the same weights.
  torch::Tensor y = ops::few_channel_conv3d(x, conv->weight, conv->bias);
  auto* norm = block[1]->as<torch::nn::BatchNorm3d>();
  const auto& o = norm->options;
  // Evaluation mode must normalise with the running statistics, so it goes through BatchNorm3d
  // itself.
  if (!norm->is_training() || !o.affine() || !detail::batch_norm_relu_applies(y, norm->weight, norm->bias)) {
    return block[2]->as<torch::nn::ReLU>()->forward(norm->forward(y));
  }
  // Training: normalisation and ReLU in one operator (ops.h), the running statistics kept as
  // BatchNorm3d keeps them (Python's Single3DBlock does the same).
  auto [out, batch_mean, batch_var] = ops::batch_norm_relu(y, norm->weight, norm->bias, o.eps());
  if (o.track_running_stats() && norm->num_batches_tracked.defined()) {
    torch::NoGradGuard no_grad;
    norm->num_batches_tracked += 1;
    // Without a momentum the statistics are a plain average over batches: the third batch weighs
    // 1/3. The counter must therefore be raised first, or the first batch would divide by zero.
    const double factor =
        o.momentum().has_value() ? *o.momentum() : 1.0 / norm->num_batches_tracked.item<double>();
    norm->running_mean.copy_(norm->running_mean.to(torch::kDouble) * (1.0 - factor) + batch_mean * factor);
    norm->running_var.copy_(norm->running_var.to(torch::kDouble) * (1.0 - factor) + batch_var * factor);
  }
  return out;
}

Spectral3DStackImpl::Spectral3DStackImpl(int64_t num_bands, int64_t num_filters,
                                         int64_t num_blocks, Kernel3d kernel_size) {
  TORCH_CHECK_VALUE(num_bands > 0 && num_filters > 0 && num_blocks > 0,
                    "Spectral3DStack: num_bands, num_filters and num_blocks must be positive, got ",
                    num_bands, ", ", num_filters, ", ", num_blocks);
  torch::nn::Sequential blocks;
  // The first block sees the single channel that forward adds with unsqueeze; later ones take the
  // filters of the block before.
  int64_t current = 1;
  for (int64_t i = 0; i < num_blocks; ++i) {
    blocks->push_back(Single3DBlock(current, num_filters, kernel_size));
    current = num_filters;
  }
  stack = register_module("stack", blocks);
  // This product matches forward's f * d as long as the blocks keep the depth, which odd kernels
  // do: 8 filters over 50 bands give 400 channels.
  out_channels = num_filters * num_bands;
}

torch::Tensor Spectral3DStackImpl::forward(const torch::Tensor& x) {
  TORCH_CHECK(x.dim() == 4, "Spectral3DStack: expected a (B, D, H, W) tile, got ", x.sizes());
  torch::Tensor y = stack->forward(x.unsqueeze(1));
  const int64_t b = y.size(0), f = y.size(1), d = y.size(2), h = y.size(3), w = y.size(4);
  return y.reshape({b, f * d, h, w});
}

void Spectral3DStackImpl::use_channels_last_3d() {
  // Like PyTorch's module.to(memory_format=...), the conversion happens in place: the stack
  // keeps its identity (and its place in an optimiser), only the weights' layout changes.
  torch::NoGradGuard no_grad;
  for (auto& param : stack->parameters()) {
    // Only the convolution weights have five dimensions; biases and normalisation parameters are
    // vectors, to which this layout does not apply.
    if (param.dim() == 5) {
      param.set_data(param.data().contiguous(torch::MemoryFormat::ChannelsLast3d));
    }
  }
}

}  // namespace tovra::models
