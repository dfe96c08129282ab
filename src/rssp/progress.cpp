/*
 * Helpers for reporting and steering a training run: elapsed time, coloured metrics, epoch
 * budgets, warm-up rates and the best-epoch record of one ensemble member. MemberTracker::observe
 * updates that record after a validation and early_stop_line reads it, so observe has to come
 * first for the stop test to count the current epoch.
 */
#include "tovra/rssp/progress.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "tovra/utils/display.h"

namespace tovra::rssp {
using utils::GREEN;
using utils::RED;
using utils::RESET;
using utils::YELLOW;

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string _elapsed_str(double start) {
  return utils::format_duration(static_cast<int64_t>(std::trunc(wall_seconds() - start)));
}

std::string _colorize_metric(const std::string& name, double value) {
  const std::string& color = value >= 0.9 ? GREEN : (value >= 0.7 ? YELLOW : RED);
  return color + name + " " + fmt::format("{:.4f}", value) + RESET;
}

// Scales the epochs by the node's share of the classes, but not below half. With 100 epochs and 10
// classes, 7 classes give 70, while 3 classes give 30, raised to 50.
int64_t get_node_epochs(int64_t base_epochs, const std::vector<int64_t>& node_classes,
                        int64_t total_classes) {
  const auto k = static_cast<int64_t>(node_classes.size());
  if (k == total_classes) return base_epochs;
  const auto scaled = static_cast<int64_t>(static_cast<double>(base_epochs * k) /
                                           static_cast<double>(total_classes));
  // Rounds down for negative values too, where plain division would round towards zero: -5 gives
  // -3.
  const int64_t floor_half = base_epochs >= 0 ? base_epochs / 2 : -((-base_epochs + 1) / 2);
  return scaled > floor_half ? scaled : floor_half;
}

// ---------------------------------------------------------------------------------------
// The bookkeeping of one ensemble member

double warmup_lr(double lr, int64_t epoch, int64_t warmup_epochs) {
  // Precondition: warmup_epochs is not zero. Epoch 2 of 5 at lr 0.001 gives 0.0004.
  return lr * static_cast<double>(epoch) / static_cast<double>(warmup_epochs);
}

bool MemberTracker::observe(int64_t epoch, const NodeMetrics& metrics) {
  if (metrics.miou > best_val_miou) {
    best_val_miou = metrics.miou;
    best_epoch = epoch;
    best_oa = metrics.oa;
    best_aa = metrics.aa;
    best_kappa = metrics.kappa;
    epochs_without_improvement = 0;
    return true;
  }
  // Counts epochs, not validations: with an interval of 5, a patience of 20 is used up after four
  // validations in a row without a gain.
  epochs_without_improvement += val_interval;
  return false;
}

std::optional<std::string> MemberTracker::early_stop_line(int64_t epoch, double val_miou) const {
  // Holds back both stop rules below, even the one for a high mIoU.
  if (epoch < min_epochs) return std::nullopt;
  if (val_miou >= 0.99) return "  ⚡ Early stop: mIoU ≥ 0.99 at epoch " + std::to_string(epoch);
  if (epochs_without_improvement >= patience) {
    return "  ⚡ Early stop: no improvement for " + std::to_string(patience) + " epochs at epoch " +
           std::to_string(epoch);
  }
  return std::nullopt;
}

}  // namespace tovra::rssp
