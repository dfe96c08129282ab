/*
 * Counts predicted against true class ids and derives accuracy scores from the counts. Both
 * scoring functions bring their tensors to the CPU, feed a ConfusionMatrix pixel by pixel through
 * add, and then read its totals per class position. compute_node_metrics scores a batch of class
 * scores, with label 0 meaning unlabelled; score_prediction scores a finished class map at chosen
 * coordinates for a given list of class ids. The callers decide which pixels count, because add
 * itself filters nothing out of the totals.
 */
#include "tovra/rssp/metrics.h"

#include <torch/torch.h>

#include <numeric>

namespace tovra::rssp {

// Position i in `classes` is row and column i of the matrix. When the ids are exactly 0, 1, 2 and
// so on, dense_ lets index_of use the id itself as position; {1, 2, 3} goes through the map
// instead. If an id is repeated, its last position receives the counts.
ConfusionMatrix::ConfusionMatrix(std::vector<int64_t> classes) : classes_(std::move(classes)) {
  dense_ = true;
  for (std::size_t i = 0; i < classes_.size(); ++i) {
    index_[classes_[i]] = i;
    if (classes_[i] != static_cast<int64_t>(i)) dense_ = false;
  }
  const std::size_t k = classes_.size();
  counts_.assign(k, std::vector<int64_t>(k, 0));
  true_count_.assign(k, 0);
  predicted_count_.assign(k, 0);
}

ConfusionMatrix ConfusionMatrix::of_range(int64_t num_classes) {
  // A negative count gives an empty matrix; converted straight to size_t it would ask for an
  // enormous vector.
  std::vector<int64_t> ids(static_cast<std::size_t>(std::max<int64_t>(num_classes, 0)));
  std::iota(ids.begin(), ids.end(), 0);
  return ConfusionMatrix(std::move(ids));
}

std::optional<std::size_t> ConfusionMatrix::index_of(int64_t id) const {
  if (dense_) {
    if (id >= 0 && id < static_cast<int64_t>(classes_.size())) return static_cast<std::size_t>(id);
    return std::nullopt;
  }
  const auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

bool ConfusionMatrix::contains(int64_t id) const { return index_of(id).has_value(); }

// The totals grow even for ids outside the class list. With classes {1, 2}, add(1, 7) raises the
// total and the true count of class 1 but fills no cell, so it counts as a miss and a row's sum
// can be less than its true count.
void ConfusionMatrix::add(int64_t truth, int64_t predicted) {
  ++total_;
  if (truth == predicted) ++correct_;
  const auto t = index_of(truth);
  const auto p = index_of(predicted);
  if (t) ++true_count_[*t];
  if (p) ++predicted_count_[*p];
  if (t && p) ++counts_[*t][*p];
}

NodeMetrics compute_node_metrics(const torch::Tensor& pred, const torch::Tensor& target,
                                 int64_t num_classes) {
  TORCH_CHECK(pred.dim() == 4 && target.dim() == 3, "compute_node_metrics: expected (N, K, H, W) "
              "scores and (N, H, W) targets, got ", pred.sizes(), " and ", target.sizes());
  // The arg-max includes channel 0, so a labelled pixel predicted as 0 is a miss for its true
  // class. The raw pointer walk below needs contiguous memory.
  const torch::Tensor predicted = pred.argmax(1).to(torch::kCPU, torch::kLong).contiguous();
  const torch::Tensor truth = target.to(torch::kCPU, torch::kLong).contiguous();
  TORCH_CHECK(predicted.sizes() == truth.sizes(), "compute_node_metrics: scores ", pred.sizes(),
              " do not match targets ", target.sizes());
  const int64_t* p = predicted.data_ptr<int64_t>();
  const int64_t* t = truth.data_ptr<int64_t>();
  ConfusionMatrix cm = ConfusionMatrix::of_range(num_classes);
  for (int64_t i = 0; i < truth.numel(); ++i) {
    if (t[i] != 0) cm.add(t[i], p[i]);
  }
  NodeMetrics m;
  if (cm.total() == 0) return m;
  const auto nd = static_cast<double>(cm.total());
  m.oa = static_cast<double>(cm.correct()) / nd;
  std::vector<double> ious, dices, precisions, recalls, accuracies;
  double pe = 0.0;
  // Class 0 is no true class here and gets no score of its own. For tp 6, fp 2 and fn 2, IoU is 6
  // / 10 = 0.6, and Dice, precision and recall are about 0.75.
  for (int64_t c = 1; c < num_classes; ++c) {
    const auto i = static_cast<std::size_t>(c);
    const auto tp = static_cast<double>(cm.true_positives(i));
    const auto fp = static_cast<double>(cm.predicted_count(i)) - tp;
    const auto fn = static_cast<double>(cm.true_count(i)) - tp;
    // A class that is neither present nor predicted stays out of the means instead of pulling them
    // towards 0.
    if (tp + fp + fn > 0) {
      ious.push_back(tp / (tp + fp + fn));
      dices.push_back(2.0 * tp / (2.0 * tp + fp + fn + 1e-8));
      precisions.push_back(tp / (tp + fp + 1e-8));
      recalls.push_back(tp / (tp + fn + 1e-8));
    }
    // Averages over classes with true pixels only. A class that is merely predicted adds a 0 to
    // the recall mean but nothing here, so the two means can differ.
    if (cm.true_count(i) > 0) accuracies.push_back(tp / static_cast<double>(cm.true_count(i)));
    // Sums the agreement expected by chance. True shares 0.5 and 0.5 with predicted shares 0.6 and
    // 0.4 give 0.5; an overall accuracy of 0.8 then makes kappa about 0.6.
    pe += (static_cast<double>(cm.predicted_count(i)) / nd) * (static_cast<double>(cm.true_count(i)) / nd);
  }
  auto mean = [](const std::vector<double>& v) {
    if (v.empty()) return 0.0;
    double sum = 0.0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
  };
  m.miou = mean(ious);
  m.dice = mean(dices);
  m.precision = mean(precisions);
  m.recall = mean(recalls);
  m.aa = mean(accuracies);
  // When truth and prediction all fall in one class, chance agreement is 1 and the quotient is
  // undefined, so kappa is set to 0.
  m.kappa = 1.0 - pe > 1e-10 ? (m.oa - pe) / (1.0 - pe + 1e-10) : 0.0;
  return m;
}

SceneScores score_prediction(const torch::Tensor& prediction, const torch::Tensor& labels,
                             const torch::Tensor& coords, const std::vector<int64_t>& classes) {
  ConfusionMatrix cm(classes);
  if (coords.size(0) > 0) {
    const torch::Tensor rows = coords.select(1, 0).to(torch::kCPU, torch::kLong);
    const torch::Tensor cols = coords.select(1, 1).to(torch::kCPU, torch::kLong);
    // The two index tensors are paired, giving one value per coordinate, not a grid. A coordinate
    // listed twice is scored twice.
    const torch::Tensor truth = labels.to(torch::kCPU, torch::kLong).index({rows, cols}).contiguous();
    const torch::Tensor pred = prediction.to(torch::kCPU, torch::kLong).index({rows, cols}).contiguous();
    const int64_t* t = truth.data_ptr<int64_t>();
    const int64_t* p = pred.data_ptr<int64_t>();
    for (int64_t i = 0; i < truth.numel(); ++i) {
      if (cm.contains(t[i])) cm.add(t[i], p[i]);  // an unlabelled or unknown pixel is not scored
    }
  }
  SceneScores s;
  s.classes = classes;
  s.confusion = cm.counts();
  s.pixels = cm.total();
  // With nothing to score, the result still carries the class list and an all-zero matrix.
  if (s.pixels == 0) return s;
  const auto n = static_cast<double>(s.pixels);
  s.oa = static_cast<double>(cm.correct()) / n;
  double aa = 0.0, miou = 0.0, pe = 0.0;
  int64_t present = 0, scored = 0;
  for (std::size_t c = 0; c < classes.size(); ++c) {
    const auto tp = static_cast<double>(cm.true_positives(c));
    // A class without true pixels gets no accuracy entry and does not enter the average.
    if (cm.true_count(c) > 0) {
      s.class_accuracy[classes[c]] = tp / static_cast<double>(cm.true_count(c));
      aa += s.class_accuracy[classes[c]];
      ++present;
    }
    // The union counts the hits once: 8 true and 8 predicted with 6 in common give 10.
    const double uni = static_cast<double>(cm.true_count(c) + cm.predicted_count(c)) - tp;
    if (uni > 0) {
      s.class_iou[classes[c]] = tp / uni;
      miou += tp / uni;
      ++scored;
    }
    pe += (static_cast<double>(cm.true_count(c)) / n) * (static_cast<double>(cm.predicted_count(c)) / n);
  }
  s.aa = present > 0 ? aa / static_cast<double>(present) : 0.0;
  s.miou = scored > 0 ? miou / static_cast<double>(scored) : 0.0;
  s.kappa = pe < 1.0 ? (s.oa - pe) / (1.0 - pe) : 0.0;
  return s;
}

}  // namespace tovra::rssp
