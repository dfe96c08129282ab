// Scores of a class map: the node metrics that validation reports, and the scene scores
// of a whole prediction. Both count one confusion matrix.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <torch/types.h>

namespace tovra::rssp {

/// Exact counts of (true, predicted) class pairs over a list of class ids. A pixel is added
/// with its two ids; ids outside the list still count in `total` and `correct` (a prediction
/// outside the list is simply wrong) but in no row, column or per-class count.
class ConfusionMatrix {
 public:
  explicit ConfusionMatrix(std::vector<int64_t> classes);

  /// Class ids 0 … num_classes − 1.
  static ConfusionMatrix of_range(int64_t num_classes);

  void add(int64_t truth, int64_t predicted);

  /// Whether `id` is one of the matrix's classes.
  bool contains(int64_t id) const;

  const std::vector<int64_t>& classes() const { return classes_; }
  int64_t total() const { return total_; }
  int64_t correct() const { return correct_; }
  /// counts()[i][j]: pixels of class classes()[i] predicted as classes()[j].
  const std::vector<std::vector<int64_t>>& counts() const { return counts_; }
  int64_t true_count(std::size_t i) const { return true_count_[i]; }
  int64_t predicted_count(std::size_t i) const { return predicted_count_[i]; }
  int64_t true_positives(std::size_t i) const { return counts_[i][i]; }

 private:
  std::vector<int64_t> classes_;
  std::map<int64_t, std::size_t> index_;
  bool dense_ = false;  // classes_ is 0 … k − 1: ids are their own indices
  std::vector<std::vector<int64_t>> counts_;
  std::vector<int64_t> true_count_, predicted_count_;
  int64_t total_ = 0, correct_ = 0;

  std::optional<std::size_t> index_of(int64_t id) const;
};

/// The metric tuple, in its order: OA, mIoU, Dice, precision, recall, AA, kappa.
struct NodeMetrics {
  double oa = 0.0, miou = 0.0, dice = 0.0, precision = 0.0, recall = 0.0, aa = 0.0, kappa = 0.0;
  std::array<double, 7> as_array() const { return {oa, miou, dice, precision, recall, aa, kappa}; }
};

/// Scores pred (N, K, H, W) against target (N, H, W) local ids on the pixels whose target is
/// not 0. Classes 1 … num_classes − 1 are scored: IoU, Dice, precision and recall average
/// over the classes predicted or present; AA over the classes present; Dice, precision and
/// recall carry 1e-8 in their denominators; kappa is 0 unless 1 − pe > 1e-10. Counts are
/// exact integers, ratios doubles. No scored pixel: all seven are 0.
NodeMetrics compute_node_metrics(const torch::Tensor& pred, const torch::Tensor& target,
                                 int64_t num_classes);

/// Scores of a global class map on a set of labelled pixels.
struct SceneScores {
  int64_t pixels = 0;
  double oa = 0.0;      ///< overall accuracy
  double aa = 0.0;      ///< mean per-class accuracy over the classes present
  double kappa = 0.0;   ///< Cohen's kappa
  double miou = 0.0;    ///< mean IoU over the classes present or predicted
  std::vector<int64_t> classes;              ///< the classes, ascending (rows of `confusion`)
  std::map<int64_t, double> class_accuracy;  ///< per class present
  std::map<int64_t, double> class_iou;
  std::vector<std::vector<int64_t>> confusion;  ///< [true][predicted] over `classes`
};

/// Scores `prediction` (H, W) against `labels` (H, W) at `coords` (N, 2). `classes` are the
/// rows and columns of the confusion matrix; pixels whose label is not among them are not
/// scored, and predictions of other classes count as wrong.
SceneScores score_prediction(const torch::Tensor& prediction, const torch::Tensor& labels,
                             const torch::Tensor& coords, const std::vector<int64_t>& classes);

}  // namespace tovra::rssp
