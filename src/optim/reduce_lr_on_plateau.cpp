/*
 * Lowers the learning rates of an optimiser once a metric has stopped improving. The caller passes
 * one metric per epoch to step, which compares it with the best so far, counts bad epochs and,
 * past the patience, scales the rates and starts a cooldown. The optimiser is held by reference
 * and must outlive the scheduler.
 */
#include "tovra/optim/reduce_lr_on_plateau.h"

#include <cmath>
#include <stdexcept>

namespace tovra::optim {

ReduceLROnPlateau::ReduceLROnPlateau(torch::optim::Optimizer& optimizer,
                                     ReduceLROnPlateauOptions options)
    : optimizer_(optimizer), options_(std::move(options)) {
  // Written as a negation so that NaN is refused too.
  if (!(options_.factor < 1.0)) {
    throw std::invalid_argument("ReduceLROnPlateau: factor should be < 1.0, got " +
                                std::to_string(options_.factor));
  }
  if (options_.mode != "min" && options_.mode != "max") {
    throw std::invalid_argument("ReduceLROnPlateau: mode " + options_.mode + " is unknown!");
  }
  if (options_.threshold_mode != "rel" && options_.threshold_mode != "abs") {
    throw std::invalid_argument("ReduceLROnPlateau: threshold mode " + options_.threshold_mode +
                                " is unknown!");
  }
  // The worst possible start, so that the first finite metric becomes the best.
  best_ = options_.mode == "min" ? std::numeric_limits<double>::infinity()
                                 : -std::numeric_limits<double>::infinity();
}

bool ReduceLROnPlateau::is_better(double a) const {
  const double t = options_.threshold;
  if (options_.mode == "min") {
    // With best 0.5 and threshold 0.1, "rel" asks for less than 0.45 and "abs" for less than 0.4.
    // A NaN metric compares false and counts as a bad epoch.
    return options_.threshold_mode == "rel" ? a < best_ * (1.0 - t) : a < best_ - t;
  }
  return options_.threshold_mode == "rel" ? a > best_ * (t + 1.0) : a > best_ + t;
}

void ReduceLROnPlateau::reduce_lr() {
  for (auto& group : optimizer_.param_groups()) {
    const double old_lr = group.options().get_lr();
    const double new_lr = std::max(old_lr * options_.factor, options_.min_lr);
    // A change no larger than eps is skipped, so a group already at min_lr stays untouched.
    if (old_lr - new_lr > options_.eps) group.options().set_lr(new_lr);
  }
}

void ReduceLROnPlateau::step(double metric) {
  last_epoch_ += 1;
  if (is_better(metric)) {
    best_ = metric;
    num_bad_epochs_ = 0;
  } else {
    num_bad_epochs_ += 1;
  }
  // Bad epochs are not counted during the cooldown, but a better metric has already been stored
  // above.
  if (cooldown_counter_ > 0) {
    cooldown_counter_ -= 1;
    num_bad_epochs_ = 0;
  }
  // Strictly greater: a patience of 2 lets two bad epochs pass and reduces on the third.
  if (num_bad_epochs_ > options_.patience) {
    reduce_lr();
    cooldown_counter_ = options_.cooldown;
    num_bad_epochs_ = 0;
  }
}

double current_lr(const torch::optim::Optimizer& optimizer) {
  return optimizer.param_groups().at(0).options().get_lr();
}

void set_lr(torch::optim::Optimizer& optimizer, double lr) {
  for (auto& group : optimizer.param_groups()) group.options().set_lr(lr);
}

}  // namespace tovra::optim
