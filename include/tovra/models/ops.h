// tovra's kernels as PyTorch operators, torch.ops.tovra.* in Python and these functions in C++.
//
// The operators are registered with LibTorch's dispatcher (TORCH_LIBRARY(tovra, …) in
// src/models/ops.cpp and src/preprocessing/continuum_removal.cpp): a CPU kernel each, an
// autograd kernel where the operator has gradients, and fake kernels in Python
// (tovra/_ops.py) where the PyTorch version has them, so that torch.compile traces through
// them. tovra's C++ modules call them through these functions and Python's modules through
// torch.ops.tovra: one code path for both. The schemas, as Python sees them:
//
//   few_channel_conv3d(Tensor input, Tensor weight, Tensor? bias=None) -> Tensor
//       conv3d with stride 1 and padding k // 2 per axis. Where the direct convolution
//       applies (few_channel_conv3d_applies: float32 CPU tensors, at most 16 channels in and
//       out, odd depth and height, width 3) it runs that (see few_channel_conv3d.h);
//       elsewhere LibTorch's conv3d with the same padding. Gradients for all three.
//   batch_norm_relu(Tensor input, Tensor weight, Tensor bias, float eps=1e-5)
//       -> (Tensor output, Tensor mean, Tensor var)
//       relu(batch_norm(input)) with the batch's own statistics (training mode), over every
//       axis but axis 1. mean and var are the batch's mean and unbiased variance per channel
//       in float64, for the caller's running statistics: running ← (1 − momentum) · running +
//       momentum · statistic. Gradients for input, weight and bias (not for mean and var).
//       The fused kernel for contiguous float32 CPU input, LibTorch's operators elsewhere.
//   selective_scan(Tensor u, Tensor delta, Tensor A, Tensor B, Tensor C, Tensor D) -> Tensor
//       the Mamba block's scan (see spectral_ssm.h): u, delta (N, L, E), A (E, S), B, C
//       (N, L, S), D (E) → y (N, L, E). Gradients for all six. The fused kernel for float32
//       and float64 on the CPU, a loop of LibTorch operators elsewhere.
//   band_conv(Tensor x, Tensor weight, Tensor bias) -> Tensor
//       the block's causal depthwise convolution along the bands in its (N, L, E) layout
//       (see spectral_ssm.h). Gradients for all three.
//   frozen_encode(Tensor spectra, Tensor[] weights, float[] eps) -> Tensor
//       the frozen encoder's fingerprints, (N, L) float32 CPU spectra → (N, d_model), no
//       gradients (see SpectralSSMEncoderImpl::encode_frozen). `weights` in the order of
//       kFrozenEncoderWeights below, the block's eleven once per layer; `eps` the LayerNorms'
//       eps, one per block and then the final norm's.
//   upper_hull(Tensor spectra) -> Tensor
//   continuum_removal(Tensor x, bool use_fp16=False) -> Tensor
//       see continuum_removal.h; the removal's gradient flows through its division.
//
// Operators whose name starts with an underscore are the forward and backward halves the
// autograd kernels call; they are registered so that tracing sees them, not for direct use.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/util/ArrayRef.h>
#include <c10/util/Optional.h>

#include <array>
#include <tuple>
#include <vector>

namespace tovra::models::ops {

/// conv3d(input, weight, bias, stride 1, padding k // 2) through tovra::few_channel_conv3d.
at::Tensor few_channel_conv3d(const at::Tensor& input, const at::Tensor& weight,
                              const c10::optional<at::Tensor>& bias);

/// (output, batch mean, unbiased batch variance) through tovra::batch_norm_relu.
std::tuple<at::Tensor, at::Tensor, at::Tensor> batch_norm_relu(const at::Tensor& input, const at::Tensor& weight,
                                                               const at::Tensor& bias, double eps);

/// y = scan(u, delta, A, B, C, D) through tovra::selective_scan.
at::Tensor selective_scan(const at::Tensor& u, const at::Tensor& delta, const at::Tensor& A, const at::Tensor& B,
                          const at::Tensor& C, const at::Tensor& D);

/// The causal band convolution through tovra::band_conv.
at::Tensor band_conv(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias);

/// The names, within a SpectralSSMEncoder's state, of frozen_encode's weights: first the
/// embedding's three, then for every block its eleven (prefixed "layers.<i>."), then the final
/// norm's two.
inline constexpr std::array<const char*, 3> kFrozenEmbeddingWeights = {"embed_value.weight", "embed_value.bias",
                                                                       "embed_position.weight"};
inline constexpr std::array<const char*, 11> kFrozenBlockWeights = {
    "norm.weight",    "norm.bias",    "in_proj.weight", "conv.weight", "conv.bias",      "x_proj.weight",
    "dt_proj.weight", "dt_proj.bias", "A_log",          "D",           "out_proj.weight"};
inline constexpr std::array<const char*, 2> kFrozenFinalWeights = {"norm_f.weight", "norm_f.bias"};

/// Fingerprints (N, d_model) of float32 CPU spectra (N, L) through tovra::frozen_encode.
at::Tensor frozen_encode(const at::Tensor& spectra, at::TensorList weights, at::ArrayRef<double> eps);

}  // namespace tovra::models::ops
