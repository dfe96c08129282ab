// SpectralSSMEncoder: a selective state-space model over the bands of each pixel.
//
// A pixel's spectrum x_1 … x_L (L bands, any L) is read as a sequence, the way Mamba (Gu &
// Dao, "Mamba: Linear-Time Sequence Modeling with Selective State Spaces", 2023) reads
// tokens. The encoder maps (N, L, 1, 1) spectra to (N, d_model, 1, 1) fingerprints:
//
//   embedding   h_l = w · x_l + b + P φ(t_l),   t_l = l / (L − 1) ∈ [0, 1]
//               φ(t) = (sin πkt, cos πkt), k = 1 … 8: the band's relative position in the
//               spectrum, so the same weights serve any band count.
//   layers      h ← h + MambaBlock(LayerNorm(h)), `num_layers` times (default 1)
//   pooling     f = mean_l LayerNorm(h_l)  → (N, d_model, 1, 1)
//
// MambaBlock(u), with E = expand · d_model inner channels and S = d_state states each:
//   (x, z)  = in_proj(u)                       two E-wide halves
//   x       = SiLU(causal depthwise conv1d(x))  kernel d_conv along the bands
//   (r, B, C) = x_proj(x)                      r: dt_rank wide, B and C: S wide
//   Δ       = softplus(dt_proj(r))             per channel and band, input-dependent step
//   A       = −exp(A_log)                      diagonal, negative real (E × S)
//   selective scan, per channel e and state s, band after band:
//     h_l[e, s] = exp(Δ_l[e] A[e, s]) h_{l−1}[e, s] + Δ_l[e] B_l[s] x_l[e]
//     y_l[e]    = Σ_s C_l[s] h_l[e, s] + D[e] x_l[e]
//   out     = out_proj(y ⊙ SiLU(z))            gated output
//
// Initialisation follows Mamba: A_log[e, s] = log(s + 1) (S4D-real, A = −(s + 1)), D = 1,
// dt_proj's bias the inverse softplus of steps drawn log-uniformly in [0.001, 0.1].
//
// Weights are named embed_value.*, embed_position.weight, layers.<i>.{norm, in_proj, conv,
// x_proj, dt_proj, out_proj}.*, layers.<i>.A_log, layers.<i>.D, norm_f.*; an encoder built
// with the same d_model and d_state (and the other options at their defaults) loads them.
#pragma once

#include <cstdint>

#include <torch/arg.h>
#include <torch/nn/module.h>
#include <torch/nn/modules/container/modulelist.h>
#include <torch/nn/modules/conv.h>
#include <torch/nn/modules/linear.h>
#include <torch/nn/modules/normalization.h>
#include <torch/nn/pimpl.h>

namespace tovra::models {

/// The selective scan written plainly: a loop over the bands of LibTorch operations, with
/// autograd recording every step.
///   u, delta (N, L, E); A (E, S); B, C (N, L, S); D (E)  →  y (N, L, E)
torch::Tensor selective_scan_plain(const torch::Tensor& u, const torch::Tensor& delta,
                                   const torch::Tensor& A, const torch::Tensor& B,
                                   const torch::Tensor& C, const torch::Tensor& D);

/// The same scan as one autograd function: forward and backward in plain C++ loops over
/// the bands, parallel over pixels × channels, keeping only the inputs for the backward
/// (states are recomputed there). float32 or float64 CPU tensors; others fall back to the
/// plain scan.
torch::Tensor selective_scan(const torch::Tensor& u, const torch::Tensor& delta,
                             const torch::Tensor& A, const torch::Tensor& B,
                             const torch::Tensor& C, const torch::Tensor& D);

/// The block's causal depthwise convolution along the bands, in the block's layout:
///   x (N, L, E), weight (E, 1, K), bias (E)  →  y (N, L, E),
///   y[n, l, e] = bias[e] + Σ_k weight[e, 0, k] · x[n, l − (K − 1) + k, e]  (x = 0 before l = 0),
/// which is conv1d over (N, E, L) with K − 1 zeros on both sides, cut to its first L outputs.
/// On the CPU (float32, float64) it runs as one autograd function in this layout: the conv1d
/// route's two transposed copies took longer than the convolution itself.
torch::Tensor band_conv(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias);

struct SpectralSSMEncoderOptions {
  SpectralSSMEncoderOptions(int64_t d_model = 64, int64_t d_state = 16)
      : d_model_(d_model), d_state_(d_state) {}
  /// fingerprint width
  TORCH_ARG(int64_t, d_model);
  /// states per inner channel
  TORCH_ARG(int64_t, d_state);
  /// inner channels = expand × d_model
  TORCH_ARG(int64_t, expand) = 2;
  /// extent of the causal convolution along the bands
  TORCH_ARG(int64_t, d_conv) = 4;
  /// number of Mamba blocks
  TORCH_ARG(int64_t, num_layers) = 1;
  /// use the fused scan (false: the plain one; both give the same values)
  TORCH_ARG(bool, fused_scan) = true;
};

/// One pre-norm residual Mamba block (see the file comment).
class MambaBlockImpl : public torch::nn::Module {
 public:
  explicit MambaBlockImpl(const SpectralSSMEncoderOptions& options);
  /// (N, L, d_model) → (N, L, d_model), the residual included.
  torch::Tensor forward(const torch::Tensor& h);

  torch::nn::LayerNorm norm{nullptr};
  torch::nn::Linear in_proj{nullptr};
  torch::nn::Conv1d conv{nullptr};
  torch::nn::Linear x_proj{nullptr};
  torch::nn::Linear dt_proj{nullptr};
  torch::Tensor A_log;
  torch::Tensor D;
  torch::nn::Linear out_proj{nullptr};

 private:
  SpectralSSMEncoderOptions options_;
  int64_t dt_rank_;
};
TORCH_MODULE(MambaBlock);

class SpectralSSMEncoderImpl : public torch::nn::Module {
 public:
  explicit SpectralSSMEncoderImpl(const SpectralSSMEncoderOptions& options = {});
  SpectralSSMEncoderImpl(int64_t d_model, int64_t d_state)
      : SpectralSSMEncoderImpl(SpectralSSMEncoderOptions(d_model, d_state)) {}

  /// (N, L, 1, 1) float32 spectra, any L ≥ 1 → (N, d_model, 1, 1) fingerprints.
  torch::Tensor forward(const torch::Tensor& x);

  /// Fingerprints of plain spectra: (N, L) → (N, d_model).
  torch::Tensor encode(const torch::Tensor& spectra);

  /// The same fingerprints as encode() for a frozen encoder, without autograd. Float32 CPU
  /// spectra take one fused pass: a few pixels at a time through every step while their
  /// activations are in the cache, the embedding folded into the first block's normalised
  /// input projection (h_l is rank one in x_l, so that projection costs 2E multiply-adds a
  /// band instead of 2E · d_model), the step's projection, softplus and the gate inside the
  /// scan, and the GEMMs on oneDNN's AVX-512 kernels. Values differ from encode()'s by
  /// rounding only. Other devices and types run encode() without gradients.
  torch::Tensor encode_frozen(const torch::Tensor& spectra);

  const SpectralSSMEncoderOptions& options() const { return options_; }

  torch::nn::Linear embed_value{nullptr};
  torch::nn::Linear embed_position{nullptr};
  torch::nn::ModuleList layers{nullptr};
  torch::nn::LayerNorm norm_f{nullptr};

 private:
  SpectralSSMEncoderOptions options_;
};
TORCH_MODULE(SpectralSSMEncoder);

}  // namespace tovra::models
