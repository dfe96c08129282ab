// Per-pixel features of a normalised cube for the classical models (SVM, forest).
//
// Three kinds, by the window N (odd) of a pixel's neighbourhood:
//   N = 1        the pixel's spectrum (B features);
//   "stacked"    its spectrum followed by the mean spectrum of the N × N window around it
//                (2B features), the default: an RBF kernel on these is the stacked composite
//                kernel of Camps-Valls et al. (2006, "Composite kernels for hyperspectral image
//                classification"), exp(−γ(|Δspectrum|² + w²|Δmean|²)), whose weight w of the
//                neighbourhood the SVM chooses on the validation pixels;
//   "mean"       the window's mean spectrum alone (B features).
// At the scene's border the window is cut to the pixels inside the scene, so a border
// pixel's mean is over fewer pixels, never over padding.
//
// Why stacked is the default (measured with scikit-learn's SVC on Salinas-A and on scenes of
// Salinas-A's spectra on the Indian Pines and Pavia University label layouts, README,
// "Classical models"): the mean alone blurs narrow fields and thin structures into their
// neighbours and lost up to 5 points of accuracy to the spectrum there, while stacked was as
// good as the spectrum on those scenes and as good as the mean where spectra alone are
// ambiguous; a Gaussian-weighted window behaved like the mean, and extended morphological
// profiles of the first principal components (the classical spatial feature for SVMs) lost the
// spectral detail that ambiguous classes need.
//
// Features are standardised with the mean and standard deviation of every feature over all
// pixels of the training scene (labels are not used), as the cube itself is normalised with
// statistics of all its pixels: with 1 % of the labels there are 3–15 training pixels a class,
// too few for stable statistics of hundreds of features.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <torch/types.h>

namespace tovra::classical {

/// The feature kinds: "stacked" (spectrum and window mean) and "mean" (window mean).
const std::vector<std::string>& feature_names();

/// Checks a window size (odd, 1 to 4095) and a feature kind. std::invalid_argument naming
/// `what` otherwise.
void check_window(int64_t spatial, const char* what = "spatial");
void check_feature(const std::string& feature);

/// The window-mean image of data (B, H, W) float32: (B, H, W), each pixel the mean of the
/// `spatial` × `spatial` window around it, cut at the scene's border. spatial 1 gives `data`.
torch::Tensor window_mean(const torch::Tensor& data, int64_t spatial);

/// The features of every pixel as an image: (F, H, W) float32 with F = B, or 2B for
/// "stacked" with spatial > 1 (the spectrum's B channels first).
torch::Tensor feature_image(const torch::Tensor& data, int64_t spatial, const std::string& feature);

/// Features of the pixels at `coords` (N, 2) (row, column) of a feature image: (N, F).
torch::Tensor features_at(const torch::Tensor& image, const torch::Tensor& coords);

/// A scene read by windows: read(top, bottom, left, right) gives rows [top, bottom) and
/// columns [left, right) as (B, rows, columns) float32, normalised.
using WindowReader = std::function<torch::Tensor(int64_t top, int64_t bottom, int64_t left, int64_t right)>;

/// The features of rows [top, bottom) and columns [left, right) of a scene of height × width
/// pixels read by windows: ((bottom − top)·(right − left), F) in row-major pixel order, equal
/// to those of the whole scene (the read takes a margin of spatial / 2 pixels where the scene
/// has them).
torch::Tensor features_of_window(const WindowReader& read, int64_t height, int64_t width, int64_t top,
                                 int64_t bottom, int64_t left, int64_t right, int64_t spatial,
                                 const std::string& feature);

/// Per-feature standardisation: x' = (x − mean) / scale.
struct FeatureScaling {
  torch::Tensor mean;   ///< (F) float32
  torch::Tensor scale;  ///< (F) float32, positive (a constant feature's scale is 1)
};

/// The mean and population standard deviation of every column of x (N, F), in double
/// precision; 1 where a column is constant.
FeatureScaling fit_scaling(const torch::Tensor& x);

/// x (N, F) standardised: float32 (N, F).
torch::Tensor standardise(const torch::Tensor& x, const FeatureScaling& scaling);

}  // namespace tovra::classical
