// The random forest of the classical models, on XGBoost's C API: its random-forest mode, one
// round of many parallel trees (XGBoost grows one tree per class for a softmax over the
// classes), each on a subsample of the rows and of √d features at each split, grown until
// its leaves are pure; the trees' mean is the forest's output.
//
// Chosen over gradient-boosted trees (XGBoost's default use, early-stopped on the validation
// pixels) by measurement on Salinas-A: with 1 % of the labels boosting scored far lower, and
// at 20 % a little lower (README, "Classical models").
//
// A trained model is kept as XGBoost's own serialisation (Universal Binary JSON, what
// XGBoosterSaveModelToBuffer writes), which is also how it is stored in model.pt. Reading it
// back parses it once with nlohmann's UBJSON reader and checks what prediction relies on
// before XGBoost sees the bytes: a tree model of the expected classes and features, every
// tree's arrays as long as its node count, every child after its parent and inside the tree,
// every split on an existing feature; XGBoost itself trusts those arrays.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <torch/types.h>

namespace tovra::classical {

struct ForestParameters {
  int64_t trees = 300;           ///< trees per class
  double row_subsample = 0.632;  ///< rows each tree sees, drawn without replacement (a bootstrap sample's share of distinct rows)
  uint64_t seed = 0;
};

/// A trained forest ready to predict; copies share the booster. Prediction is thread-safe.
class ForestModel {
 public:
  /// Trains on x (N, d) float32 with class indices y (N) int64 in [0, num_classes).
  /// Threads: at::get_num_threads().
  static ForestModel train(const torch::Tensor& x, const torch::Tensor& y, int64_t num_classes,
                           const ForestParameters& parameters);

  /// A model from XGBoost's bytes read from outside, for `num_features` features and
  /// `num_classes` classes: checked as the file comment says (std::invalid_argument naming
  /// `what` and what is wrong).
  static ForestModel from_bytes(std::vector<uint8_t> bytes, int64_t num_features, int64_t num_classes,
                                const std::string& what);

  /// XGBoost's serialisation of the model (UBJSON).
  const std::vector<uint8_t>& bytes() const;
  int64_t num_features() const;
  int64_t num_classes() const;
  int64_t num_trees() const;

  /// Class probabilities of each row of x (N, d): (N, num_classes) float32.
  torch::Tensor probabilities(const torch::Tensor& x) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace tovra::classical
