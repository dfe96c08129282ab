// The guided filter of a class-probability map, guided by the scene's principal components.
//
// A per-pixel classifier's map is right inside most fields and wrong in scattered pixels;
// averaging the class probabilities of neighbours removes those, but a plain window average
// also erodes thin fields and rounds off corners, as the spectra do not. The guided filter
// (He, Sun & Tang, "Guided image filtering", TPAMI 2013) smooths each class's probability
// only where the guide is flat: in every (2r + 1)² window ω it fits the probability as an
// affine function of the guide, p ≈ aᵀ I + b, with the ridge ε on a, and averages the fits of
// the windows that hold a pixel:
//   a_ω = (Σ_ω + ε 1)⁻¹ cov_ω(I, p),   b_ω = mean_ω(p) − a_ωᵀ mean_ω(I),
//   q   = mean(a)ᵀ I + mean(b).
// Where the guide has an edge stronger than about √ε the fit follows it and the edge stays;
// where the guide is flat, a → 0 and q is the window's mean probability. Using it on the
// probabilities of a spectral classifier, with the first principal component as the guide,
// is the edge-preserving filtering of Kang, Li & Benediktsson (IEEE TGRS 2014); tovra guides
// with the first three components, which keeps the edges between fields that one component
// does not tell apart (on a 16-class scene of the Indian Pines layout the first alone eroded
// small fields: AA 0.9998 → 0.990 at r = 2, three components kept 1.0000).
//
// The filter is linear in p and maps a constant to itself, so the filtered probabilities of a
// pixel still sum to 1; values pushed slightly outside [0, 1] are clipped and the pixel's
// probabilities scaled back to sum 1. Windows are cut at the scene's border (the means are
// over the pixels inside). The computation is float32 on the CPU; ε dominates the rounding of
// the window variances.
#pragma once

#include <cstdint>
#include <functional>

#include <torch/types.h>

namespace tovra::preprocessing {

/// Reads rows [top, bottom) of a scene: (B, bottom − top, W).
using RowReader = std::function<torch::Tensor(int64_t top, int64_t bottom)>;

/// The guide of a scene (B, H, W): its first `components` principal components of the
/// standardised bands (every band scaled to unit variance, so that bright bands do not
/// decide alone), each scaled to [0, 1] over the scene; (min(components, B), H, W) float32.
/// The same for any affine scaling of each band, so for either normalisation of the cube.
/// A band without variance contributes nothing; a component without range is 0.
torch::Tensor principal_guide(const torch::Tensor& cube, int64_t components = 3);

/// The same for a scene read by strips of rows (two passes, `strip_rows` rows at a time): the
/// cube is never held whole, only the guide.
torch::Tensor principal_guide(const RowReader& read, int64_t bands, int64_t height, int64_t width,
                              int64_t strip_rows, int64_t components = 3);

/// The class probabilities (K, H, W) filtered with the guide (C, H, W): window (2 radius + 1)²,
/// ridge `eps` (> 0); (K, H, W) float32, each pixel's probabilities ≥ 0 summing to 1 (where
/// the input's did). radius 0 returns the input unchanged.
torch::Tensor guided_filter(const torch::Tensor& guide, const torch::Tensor& probabilities, int64_t radius,
                            double eps);

}  // namespace tovra::preprocessing
