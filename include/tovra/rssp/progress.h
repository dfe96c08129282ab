// Progress texts and the epoch schedule of tree training, and the bookkeeping of one
// ensemble member (best validation, patience, early stop).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovra/rssp/metrics.h"

namespace tovra::rssp {

/// The wall clock in seconds since the epoch (the clock `_elapsed_str` reads).
double wall_seconds();

/// Whole seconds since `start` as "1h 2m 5s", "1m 5s" or "5s".
std::string _elapsed_str(double start);

/// name + " " + value with four decimals, in GREEN (≥ 0.9), YELLOW (≥ 0.7) or RED.
std::string _colorize_metric(const std::string& name, double value);

/// The epoch budget of a node: base_epochs for the root (all classes), else
/// max(trunc(base_epochs × k / total_classes), base_epochs div 2) for its k classes.
int64_t get_node_epochs(int64_t base_epochs, const std::vector<int64_t>& node_classes,
                        int64_t total_classes);

/// The learning rate of `epoch` (from 1) during a linear warm-up of `warmup_epochs`:
/// lr × epoch / warmup_epochs.
double warmup_lr(double lr, int64_t epoch, int64_t warmup_epochs);

/// Best validation scores of one member, the epochs since its best validation, and the
/// early-stop rule: from `min_epochs` on, a validation mIoU of 0.99 or more, or
/// `patience` epochs without a strictly better mIoU (counted in steps of val_interval),
/// ends the member.
struct MemberTracker {
  int64_t val_interval = 20;
  int64_t patience = 50;
  int64_t min_epochs = 40;

  double best_val_miou = 0.0;
  int64_t best_epoch = 0;
  double best_oa = 0.0, best_aa = 0.0, best_kappa = 0.0;
  int64_t epochs_without_improvement = 0;

  /// Records one validation; true when its mIoU is strictly better than the best so far.
  bool observe(int64_t epoch, const NodeMetrics& metrics);
  /// The early-stop line when the member stops after this validation, else nullopt.
  std::optional<std::string> early_stop_line(int64_t epoch, double val_miou) const;
};

}  // namespace tovra::rssp
