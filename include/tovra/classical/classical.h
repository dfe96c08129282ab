// The classical models of a scene, beside the networks: an RBF support vector machine
// (LIBSVM) or a random forest (XGBoost), on per-pixel features of the normalised cube (the
// spectrum, stacked with the mean spectrum of an N × N window, or that mean alone:
// features.h), trained on a run's split like every other model and kept inside model.pt.
//
// SVM: C-SVC with an RBF kernel. C and gamma are chosen on the validation pixels from the
// grid C ∈ c_grid × gamma ∈ gamma_grid / (d · var), where d is the feature count and var the
// training features' variance (scikit-learn's gamma "scale" is 1 / (d · var)), and for stacked
// features also the weight w ∈ spatial_weights of the window mean (the composite kernel's; w =
// ∞ is the window mean alone, w = 0 the spectrum alone). The highest validation accuracy wins;
// ties (with a few validation pixels a class, many settings tie) go to the highest accuracy
// over three folds of the training pixels (each fold predicted by the setting trained on the
// other two), then to the most weight on the neighbourhood, then to the setting nearest C = 100
// and gamma = 1 / (d · var). The chosen setting is trained
// again on the training pixels with LIBSVM's probability model. Without validation pixels the
// first setting in that order is used. The map is LIBSVM's decision (one-against-
// one votes, as scikit-learn's SVC.predict); the probabilities are its pairwise-coupled
// probability estimates, which can disagree with the votes at a few pixels (their arg-max
// scored lower than the votes with a handful of training pixels a class, README).
//
// Forest: XGBoost's random-forest mode (forest.h); the map is the arg-max of its
// probabilities (the mean of its trees' softmax margins).
//
// Classes are those with training pixels, ascending; they are the probability channels.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <ATen/core/ivalue.h>
#include <nlohmann/json.hpp>
#include <torch/types.h>

#include "tovra/classical/features.h"
#include "tovra/classical/forest.h"
#include "tovra/classical/svm.h"

namespace tovra::classical {

/// The model names fit_classical knows.
const std::vector<std::string>& model_names();

struct ClassicalOptions {
  std::string model = "svm";  ///< "svm" (RBF SVM) or "rf" (random forest)
  int64_t spatial = 1;        ///< the features' window N (odd; 1 = the spectrum alone)
  std::string feature = "stacked";  ///< with spatial > 1: "stacked" (spectrum and N × N mean) or "mean"
  std::vector<double> c_grid = {1.0, 10.0, 100.0, 1000.0};
  std::vector<double> gamma_grid = {0.25, 0.5, 1.0, 2.0, 4.0};  ///< multiples of 1 / (d · var)
  /// Stacked features: the window mean's weights to choose from (∞: the window mean alone;
  /// 0: the spectrum alone, for scenes whose fields are too narrow for the window).
  std::vector<double> spatial_weights = {0.0, 0.5, 1.0, 2.0, 4.0, std::numeric_limits<double>::infinity()};
  int64_t trees = 300;  ///< trees of the forest, per class
  int64_t seed = 42;    ///< the SVM's probability folds, the forest's subsamples
};

/// A trained classical model; copies share the trained SVM or forest.
struct ClassicalModel {
  std::string kind = "svm";  ///< "svm" or "rf"
  std::string feature = "spectrum";  ///< "spectrum" (spatial 1), "stacked" or "mean"
  int64_t spatial = 1;
  int64_t num_bands = 0;
  std::vector<int64_t> classes;  ///< the global classes it knows, ascending (its probability channels)
  /// Of the features over every pixel of the training scene; the window mean's scale of
  /// stacked features is divided by spatial_weight.
  FeatureScaling scaling;
  double c = 0.0;                ///< SVM: the chosen C (0 for a forest)
  double gamma = 0.0;            ///< SVM: the chosen gamma (0 for a forest)
  /// SVM on stacked features: the chosen weight of the window mean (a stacked SVM whose best
  /// weight was ∞ becomes a model of "mean" features).
  double spatial_weight = 1.0;
  double val_accuracy = 0.0;     ///< accuracy on the validation pixels (NaN without any)
  std::optional<SvmModel> svm;
  std::optional<ForestModel> forest;
};

/// Trains options.model on the pixels train_coords (N, 2) of labels (H, W) int64 with the
/// features of data (B, H, W) float32, choosing the SVM's setting on val_coords (M, 2) (M may
/// be 0). Threads: at::get_num_threads(). std::invalid_argument for an unknown model or
/// feature, a window that is not odd and positive, or training pixels of fewer than two classes.
ClassicalModel fit_classical(const torch::Tensor& data, const torch::Tensor& labels, const torch::Tensor& train_coords,
                             const torch::Tensor& val_coords, const ClassicalOptions& options = {});

/// A classical model's map and, when asked, its probabilities.
struct ClassicalOutputs {
  torch::Tensor map;                           ///< (H, W) int64, global classes
  std::optional<torch::Tensor> probabilities;  ///< (C, H, W) float32 on the CPU, channels = model.classes
};

/// Every pixel of data (B, H, W): computed by strips of rows, in parallel over pixels.
ClassicalOutputs classical_outputs(const ClassicalModel& model, const torch::Tensor& data, bool with_probabilities);

/// The same for a scene of height × width pixels read by windows (strips of rows with their
/// window margin): equal to the whole scene's.
ClassicalOutputs classical_outputs(const ClassicalModel& model, const WindowReader& read, int64_t height,
                                   int64_t width, bool with_probabilities);

/// Probabilities (model.classes.size(), H, W) with their channels placed in the order of
/// `classes` (a bundle's tree.classes, say): (classes.size(), H, W), 0 in the channel of a
/// class the model never saw in training.
torch::Tensor probabilities_over(const ClassicalModel& model, const torch::Tensor& probabilities,
                                 const std::vector<int64_t>& classes);

/// Shorthands: the probabilities (C, H, W) float32, and the map (H, W) int64.
torch::Tensor classical_probabilities(const ClassicalModel& model, const torch::Tensor& data);
torch::Tensor classical_predict(const ClassicalModel& model, const torch::Tensor& data);

/// The model as a dict value for model.pt, and back. The layout:
///   "kind" ("svm" or "rf"), "feature" ("spectrum", "stacked" or "mean"), "spatial",
///   "num_bands", "classes", "feature_mean", "feature_scale" ((d) float32: d = 2 × num_bands
///   for stacked features), "c", "gamma", "spatial_weight", "val_accuracy",
///   "svm": {"labels", "nr_sv", "support_vectors" (l, d) float64, "sv_coef" (k − 1, l),
///           "rho", "prob_a", "prob_b" (k(k − 1)/2) float64} or None,
///   "forest": {"mode", "trees", "booster" (uint8 bytes: XGBoost's UBJSON)} or None.
/// Reading checks kinds, sizes, classes and values (std::invalid_argument naming `what`).
c10::IValue classical_to_ivalue(const ClassicalModel& model);
ClassicalModel classical_from_ivalue(const c10::IValue& value, const std::string& what);

/// One line each for a run's log: what is trained ("svm … on 5 × 5 mean spectra"), and what
/// was chosen ("C 100, gamma 0.0049 (validation accuracy 0.9800), 52 support vectors").
std::string describe(const ClassicalOptions& options);
std::string describe(const ClassicalModel& model);

/// What the model is, for metrics.json: kind, feature, spatial, classes, C, gamma,
/// validation accuracy, support vectors or trees.
nlohmann::json classical_json(const ClassicalModel& model);

}  // namespace tovra::classical
