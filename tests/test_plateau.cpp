/*
 * Feeds metric sequences to ReduceLROnPlateau and reads the learning rate back from the optimizer
 * after each step. The scheduler changes the rate inside the AdamW it was built on, so each
 * sequence gets a new optimizer that starts at 1.0; the optimizer itself is never stepped. A
 * second test covers a NaN metric and settings the constructor refuses.
 */
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "tovra/optim/reduce_lr_on_plateau.h"

namespace {

using namespace tovra::optim;

// Learning rates after each step, as PyTorch 1.13's ReduceLROnPlateau gives them for the
// same metric sequence and settings (computed once in Python).
struct PlateauCase {
  const char* name;
  ReduceLROnPlateauOptions options;
  std::vector<double> metrics;
  // One rate per metric, read after the step that took that metric.
  std::vector<double> lrs;
};

TEST(ReduceLROnPlateau, FollowsPyTorch) {
  ReduceLROnPlateauOptions min_patience2;
  min_patience2.patience = 2;
  min_patience2.factor = 0.5;
  ReduceLROnPlateauOptions max_cooldown;
  max_cooldown.mode = "max";
  max_cooldown.patience = 1;
  max_cooldown.factor = 0.5;
  max_cooldown.min_lr = 0.2;
  max_cooldown.cooldown = 1;
  ReduceLROnPlateauOptions abs_eps;
  abs_eps.patience = 0;
  abs_eps.factor = 0.1;
  abs_eps.threshold = 0.5;
  abs_eps.threshold_mode = "abs";
  abs_eps.eps = 0.05;
  // First case: 0.9 is the best, the three 0.95s after it exceed patience 2, and step 5 halves the
  // rate. Second: 0.60001 is too small a gain over 0.6, so step 4 cuts, and the last cut, which
  // would give 0.125, stops at min_lr 0.2. Third: going from 0.1 to 0.01 changes the rate by 0.09,
  // but the next change would be 0.009, below eps 0.05, and is skipped.
  const std::vector<PlateauCase> cases = {
      {"min, patience 2", min_patience2,
       {1.0, 0.9, 0.95, 0.95, 0.95, 0.95, 0.8, 0.8, 0.8, 0.8, 0.8, 0.8, 0.8, 0.8},
       {1.0, 1.0, 1.0, 1.0, 0.5, 0.5, 0.5, 0.5, 0.5, 0.25, 0.25, 0.25, 0.125, 0.125}},
      {"max, cooldown, min_lr, relative threshold", max_cooldown,
       {0.5, 0.6, 0.6, 0.60001, 0.6, 0.7, 0.7, 0.7, 0.7, 0.7, 0.7, 0.7},
       {1.0, 1.0, 1.0, 0.5, 0.5, 0.5, 0.5, 0.25, 0.25, 0.25, 0.2, 0.2}},
      {"absolute threshold, eps", abs_eps,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {1.0, 0.1, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01}},
  };
  for (const PlateauCase& c : cases) {
    torch::Tensor p = torch::zeros({1}, torch::requires_grad());
    torch::optim::AdamW optimizer({p}, torch::optim::AdamWOptions(1.0));
    ReduceLROnPlateau scheduler(optimizer, c.options);
    for (std::size_t i = 0; i < c.metrics.size(); ++i) {
      scheduler.step(c.metrics[i]);
      EXPECT_NEAR(current_lr(optimizer), c.lrs[i], 1e-12) << c.name << ", step " << i + 1;
    }
  }
}

TEST(ReduceLROnPlateau, NaNNeverImprovesAndBadSettingsAreRejected) {
  torch::Tensor p = torch::zeros({1}, torch::requires_grad());
  torch::optim::AdamW optimizer({p}, torch::optim::AdamWOptions(1.0));
  ReduceLROnPlateauOptions options;
  options.patience = 0;
  ReduceLROnPlateau scheduler(optimizer, options);
  scheduler.step(1.0);
  scheduler.step(std::nan(""));
  // NaN compares false with the best value, so it counts as a bad step, and patience 0 cuts at
  // once: 1.0 × 0.1.
  EXPECT_DOUBLE_EQ(current_lr(optimizer), 0.1);
  options.factor = 1.0;
  EXPECT_THROW(ReduceLROnPlateau(optimizer, options), std::invalid_argument);
  // A valid factor again, so that only the mode can cause the next throw.
  options.factor = 0.5;
  options.mode = "up";
  EXPECT_THROW(ReduceLROnPlateau(optimizer, options), std::invalid_argument);
}

}  // namespace
