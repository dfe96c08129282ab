// The RBF support vector machine of the classical models, on LIBSVM (the library
// scikit-learn's SVC wraps): C-SVC, one-against-one over the classes, Platt-scaled pairwise
// probabilities coupled into class probabilities (Wu, Lin and Weng 2004), as LIBSVM does; a
// pair whose sigmoid LIBSVM fitted the wrong way round (which its internal cross-validation
// can do with classes of a few training pixels) takes the median sigmoid of the other pairs.
//
// A trained model is kept as LIBSVM's own arrays (support vectors, their coefficients, the
// decision functions' offsets and the probability model's sigmoids), which is also how it is
// stored in model.pt: those arrays are the model, with nothing to parse, and in Python they
// are scikit-learn's SVC attributes (support_vectors_, dual_coef_, intercept_ = −rho,
// probA_, probB_, n_support_). Reading them back checks every size before LIBSVM sees them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <torch/types.h>

namespace tovra::classical {

struct SvmParameters {
  double c = 1.0;              ///< the soft margin's cost C
  double gamma = 0.0;          ///< the RBF kernel's exp(−gamma · |x − y|²); must be positive
  bool probability = false;    ///< fit LIBSVM's probability model (five-fold internal cross-validation)
  double tolerance = 1e-3;     ///< the solver's stopping tolerance (LIBSVM's eps, scikit-learn's tol)
  double cache_mb = 100.0;     ///< the kernel cache of one training, in MB
  uint32_t seed = 0;           ///< seeds the probability model's fold draw (C's rand(), as LIBSVM uses it)
};

/// A trained C-SVC as LIBSVM's arrays, with k classes, l support vectors of d features.
struct SvmArrays {
  double c = 0.0;
  double gamma = 0.0;
  std::vector<int64_t> labels;  ///< the k class labels in LIBSVM's order (ascending here)
  std::vector<int64_t> nr_sv;   ///< support vectors of each class, in that order; they sum to l
  torch::Tensor support_vectors;  ///< (l, d) float64, grouped by class in that order
  torch::Tensor sv_coef;          ///< (k − 1, l) float64
  torch::Tensor rho;              ///< (k(k − 1)/2) float64, one per pair of classes
  torch::Tensor prob_a, prob_b;   ///< (k(k − 1)/2) float64; undefined without a probability model
};

/// A trained SVM ready to predict; copies share the model. Prediction is thread-safe.
class SvmModel {
 public:
  /// Trains on x (N, d) float32 with labels y (N) int64 (at least two distinct labels).
  /// Rows are grouped by label, stably, before LIBSVM sees them, so the class order is
  /// ascending and the problem is the one scikit-learn's SVC solves on the same rows.
  static SvmModel train(const torch::Tensor& x, const torch::Tensor& y, const SvmParameters& parameters);

  /// A model from arrays read from outside: every size, label and value is checked
  /// (std::invalid_argument naming `what` and what is wrong).
  static SvmModel from_arrays(SvmArrays arrays, const std::string& what);

  const SvmArrays& arrays() const;
  int64_t num_features() const;
  bool has_probabilities() const;

  /// LIBSVM's decision for each row of x (N, d): the label with most one-against-one votes
  /// (ties to the first in label order), (N) int64. Runs over the rows with at::parallel_for.
  torch::Tensor predict(const torch::Tensor& x) const;

  /// The class probabilities of each row, (N, k) float32, columns in label order. Needs a
  /// probability model (std::invalid_argument otherwise).
  torch::Tensor probabilities(const torch::Tensor& x) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace tovra::classical
