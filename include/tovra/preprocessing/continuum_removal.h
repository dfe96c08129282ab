// Continuum removal: every spectrum divided by its upper convex hull.
//
// Continuum removal (Clark & Roush, "Reflectance spectroscopy", JGR 1984) normalises away a
// spectrum's overall level and slope and keeps its absorption features: the continuum is
// the upper convex hull of the points (band index, value), and the result is value / hull,
// 1 on the hull and below 1 inside absorption features.
//
// The hull is only meaningful for positive spectra, and tovra's cubes are normalised, so
// each spectrum is lifted first:
//   - use_fp16 = false (the scene was standardised, values scatter around 0): the spectrum
//     is shifted so that its minimum is 1, y = x − min(x) + 1, so ratios lie in (0, 1];
//   - use_fp16 = true (the scene was min-max scaled to [0, 1], the flag of the same name on
//     the dataset): the values are already non-negative relative reflectances and are kept,
//     y = x − min(min(x), 0) + 0.001; the small floor keeps a zero spectrum's hull positive.
// The computation itself is always float32, whatever the flag says; the network calls it
// with mixed precision switched off.
//
// The hull is found per pixel with Andrew's monotone chain, linear in the band count, in
// plain loops parallel over pixels. Gradients flow through the division with the hull and
// the lift held constant: d out / d x = 1 / hull.
//
// Training feeds the same scene cube every epoch, so the module keeps its last result and
// returns it again for the same input: same storage, offset, sizes, strides and type, and
// the same version counter (every in-place change of the tensor or of any view of it bumps
// that counter). The module holds a reference to that input, so its memory cannot be freed
// and reused by another tensor while the result is kept. Inputs that require gradients are
// never cached, and nothing made in inference mode is kept (it could not take part in a
// later training step).
#pragma once

#include <cstdint>

#include <torch/nn/module.h>
#include <torch/nn/pimpl.h>

namespace tovra::preprocessing {

/// (B, D, H, W) float32 → (B, D, H, W), each spectrum (along D) divided by its continuum.
class ContinuumRemovalImpl : public torch::nn::Module {
 public:
  explicit ContinuumRemovalImpl(bool use_fp16 = false) : use_fp16(use_fp16) {}
  torch::Tensor forward(const torch::Tensor& x);

  bool use_fp16;

  /// How often forward computed, and how often it returned the kept result.
  int64_t computed = 0;
  int64_t reused = 0;

 private:
  torch::Tensor compute(const torch::Tensor& x) const;

  torch::Tensor cached_input_;
  int64_t cached_version_ = 0;
  torch::Tensor cached_output_;
};
TORCH_MODULE(ContinuumRemoval);

/// The upper convex hull of each row of `spectra` (N, D) float32, evaluated at every index:
/// hull[n, j] is the hull's height over band j. No gradient. Through the operator
/// tovra::upper_hull (computed on the CPU, returned on the spectra's device).
torch::Tensor upper_hull(const torch::Tensor& spectra);

/// (B, D, H, W) float32 → its continuum removal (lifted as `use_fp16` says, see above), through
/// the operator tovra::continuum_removal, without the module's cache. Gradients flow through
/// the division with the hull and the lift held constant.
torch::Tensor continuum_removal(const torch::Tensor& x, bool use_fp16 = false);

}  // namespace tovra::preprocessing
