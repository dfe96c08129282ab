// The frozen encoder's fingerprints in one fused pass (see SpectralSSMEncoderImpl::encode_frozen).
//
// The encoder's weights come prepared once per call (spectral_ssm.cpp): float32, contiguous,
// laid out for the kernels, and the embedding folded into the first layer's normalised
// input projection. The kernel (ssm_inference_kernel.cpp) runs a few pixels at a time through
// every step of every layer while their activations are still in the cache.
#pragma once

#include <torch/types.h>

#include <cstdint>
#include <vector>

namespace tovra::models::detail {

/// One Mamba block's weights, float32 and contiguous. E inner channels, S states, R = dt rank,
/// K taps, d = d_model.
struct FrozenLayer {
  torch::Tensor norm_weight, norm_bias;  ///< (d) the block's LayerNorm (layers after the first)
  double norm_eps = 1e-5;
  torch::Tensor in_proj;      ///< (2E, d)
  torch::Tensor conv_taps;    ///< (K, E): tap k's weights across the channels
  torch::Tensor conv_bias;    ///< (E)
  torch::Tensor x_proj;       ///< (R + 2S, E)
  torch::Tensor dt_weight_t;  ///< (R, E): dt_proj's weight, transposed
  torch::Tensor dt_bias;      ///< (E)
  torch::Tensor A_t;          ///< (S, E): A = −exp(A_log), transposed
  torch::Tensor A_t_log2e;    ///< (S, E): A log₂e, for kernels that take 2^x
  torch::Tensor D;            ///< (E)
  torch::Tensor out_proj;     ///< (d, E)
};

/// The embedding h_l = x_l · value + position_l, and the first block's in_proj of its
/// LayerNorm written per band: with h_l rank one in x_l,
///   in_proj(LayerNorm(h_l)) = (x_l · direction + band_l) / σ_l(x_l) + shift,
///   σ_l(x)² = x² · var_xx + x · var_x_l + var_1_l   (the eps included in var_1),
/// so the first projection costs 2E multiply-adds a band instead of 2E · d.
struct FrozenEmbedding {
  torch::Tensor value;      ///< (d)
  torch::Tensor position;   ///< (L, d)
  torch::Tensor direction;  ///< (2E)
  torch::Tensor band;       ///< (L, 2E)
  torch::Tensor shift;      ///< (2E)
  double var_xx = 0.0;
  torch::Tensor var_x;      ///< (L) float64
  torch::Tensor var_1;      ///< (L) float64
};

struct FrozenEncoder {
  int64_t d_model = 0, inner = 0, states = 0, dt_rank = 0, taps = 0, length = 0;
  FrozenEmbedding embedding;
  std::vector<FrozenLayer> layers;
  torch::Tensor norm_weight, norm_bias;  ///< (d) the final LayerNorm
  double norm_eps = 1e-5;
};

/// (N, L) float32 contiguous spectra → (N, d) fingerprints. Parallel over groups of pixels;
/// each pixel's value does not depend on the number of threads.
torch::Tensor frozen_encode(const FrozenEncoder& encoder, const torch::Tensor& spectra);

/// The operator tovra::frozen_encode's kernel (spectral_ssm.cpp): the encoder's weights in the
/// order of ops.h prepared as above, then frozen_encode.
torch::Tensor frozen_encode_weights(const torch::Tensor& spectra, at::TensorList weights, at::ArrayRef<double> eps);

}  // namespace tovra::models::detail
