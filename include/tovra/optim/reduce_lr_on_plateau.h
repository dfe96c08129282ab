// ReduceLROnPlateau, as PyTorch's torch.optim.lr_scheduler.ReduceLROnPlateau behaves
// (LibTorch 1.13 has none): the learning rate of every parameter group is multiplied by
// `factor` once the watched value has not improved for more than `patience` steps.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include <torch/optim/optimizer.h>

namespace tovra::optim {

struct ReduceLROnPlateauOptions {
  std::string mode = "min";          ///< "min": lower is better; "max": higher is better
  double factor = 0.1;               ///< new rate = rate × factor (must be < 1)
  int64_t patience = 10;             ///< steps without improvement tolerated
  double threshold = 1e-4;           ///< relative improvement that counts
  std::string threshold_mode = "rel";  ///< "rel" or "abs"
  int64_t cooldown = 0;              ///< steps to wait after a reduction
  double min_lr = 0.0;               ///< lower bound of every group's rate
  double eps = 1e-8;                 ///< reductions smaller than this are skipped
};

class ReduceLROnPlateau {
 public:
  /// std::invalid_argument for a factor of 1 or more, or an unknown mode.
  ReduceLROnPlateau(torch::optim::Optimizer& optimizer, ReduceLROnPlateauOptions options = {});

  /// One step with the watched value (a NaN never counts as an improvement).
  void step(double metric);

  double best() const { return best_; }
  int64_t num_bad_epochs() const { return num_bad_epochs_; }
  int64_t last_epoch() const { return last_epoch_; }

 private:
  bool is_better(double a) const;
  void reduce_lr();

  torch::optim::Optimizer& optimizer_;
  ReduceLROnPlateauOptions options_;
  double best_;
  int64_t num_bad_epochs_ = 0;
  int64_t cooldown_counter_ = 0;
  int64_t last_epoch_ = 0;
};

/// The learning rate of the optimizer's first parameter group.
double current_lr(const torch::optim::Optimizer& optimizer);

/// Sets the learning rate of every parameter group.
void set_lr(torch::optim::Optimizer& optimizer, double lr);

}  // namespace tovra::optim
