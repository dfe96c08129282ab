/*
 * Checks the loss functions that build_criterion returns by name, first against formulas worked
 * out from the log-softmax, then by properties they must share. Class 0 in the target marks pixels
 * that do not count. The property tests loop over criterion_names(), so a name added there is put
 * through them without a change here.
 */
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>

#include "tovra/losses.h"
#include "tovra/models/losses.h"

namespace {

using namespace tovra::models;

TEST(Criterion, EachLossComputesWhatItsNameSays) {
  torch::manual_seed(7);
  const torch::Tensor scores = torch::randn({1, 4, 3, 5}, torch::kDouble);
  const torch::Tensor target = torch::randint(0, 4, {1, 3, 5}, torch::kLong);
  const torch::Tensor counted = target.ne(0);
  const torch::Tensor log_p = torch::log_softmax(scores, 1).gather(1, target.unsqueeze(1)).squeeze(1);
  // masked_select keeps only the counted pixels, so the means below divide by their number and not
  // by all 15 pixels.
  const torch::Tensor ce = -log_p.masked_select(counted);
  const torch::Tensor p = torch::exp(-ce);
  EXPECT_NEAR(build_criterion("ce")(scores, target).item<double>(), ce.mean().item<double>(), 1e-12);
  EXPECT_NEAR(build_criterion("squared_ce")(scores, target).item<double>(), ce.square().mean().item<double>(), 1e-12);
  EXPECT_NEAR(build_criterion("focal", 2.0)(scores, target).item<double>(),
              ((1 - p).pow(2.0) * ce).mean().item<double>(), 1e-12);
  // With gamma 0 the factor (1 - p)^0 is 1, which leaves plain cross-entropy.
  EXPECT_NEAR(build_criterion("focal", 0.0)(scores, target).item<double>(), ce.mean().item<double>(), 1e-12);
  EXPECT_NEAR(build_criterion("dice")(scores, target).item<double>(),
              tovra::CEDiceLoss()->forward(scores, target).item<double>(), 1e-12);
}

TEST(Criterion, IgnoredPixelsChangeNeitherTheLossNorTheGradients) {
  torch::manual_seed(8);
  const torch::Tensor target = torch::randint(0, 3, {1, 4, 4}, torch::kLong);
  const torch::Tensor ignored = target.eq(0).unsqueeze(1).expand({1, 3, 4, 4});
  for (const std::string& name : criterion_names()) {
    // Below 1, gamma gives (1 - p)^gamma an unbounded slope as p approaches 1, a case where
    // gradients can turn into NaN. Only focal uses gamma, so the other losses run once.
    for (double gamma : {2.0, 0.5}) {
      if (name != "focal" && gamma != 2.0) continue;
      const Criterion criterion = build_criterion(name, gamma, 0);
      torch::Tensor a = torch::randn({1, 3, 4, 4}, torch::dtype(torch::kDouble).requires_grad(true));
      torch::Tensor b_values = a.detach().clone();
      // New, ten times wider scores go only to the ignored pixels; the mask covers all three
      // channels, so its sum is the number of values needed.
      b_values.masked_scatter_(ignored, torch::randn({ignored.sum().item<int64_t>()}, torch::kDouble) * 10);
      torch::Tensor b = b_values.requires_grad_(true);
      const torch::Tensor la = criterion(a, target);
      const torch::Tensor lb = criterion(b, target);
      EXPECT_NEAR(la.item<double>(), lb.item<double>(), 1e-12) << name;
      la.backward();
      lb.backward();
      EXPECT_TRUE(torch::allclose(a.grad(), b.grad(), 1e-10, 1e-12)) << name;
      EXPECT_EQ(a.grad().masked_select(ignored).abs().max().item<double>(), 0.0) << name;
      EXPECT_FALSE(a.grad().isnan().any().item<bool>()) << name;
    }
  }
}

TEST(Criterion, NoCountedPixelGivesZeroNotNaN) {
  for (const std::string& name : criterion_names()) {
    torch::Tensor scores = torch::randn({1, 3, 2, 2}, torch::requires_grad());
    // A target of zeros leaves nothing to average, where a plain mean would be 0/0. The loss must
    // also stay connected to the scores, or backward() would fail.
    const torch::Tensor loss = build_criterion(name)(scores, torch::zeros({1, 2, 2}, torch::kLong));
    EXPECT_EQ(loss.item<float>(), 0.0f) << name;
    loss.backward();
    EXPECT_EQ(scores.grad().abs().sum().item<float>(), 0.0f) << name;
  }
}

TEST(Criterion, UnknownNamesAndBadGammaAreRejected) {
  try {
    build_criterion("hinge");
    FAIL();
  } catch (const std::invalid_argument& e) {
    // The message lists the valid names in order, so adding a loss changes this text too.
    EXPECT_STREQ(e.what(), "build_criterion: unknown loss_type 'hinge'; valid: ce, squared_ce, focal, dice");
  }
  EXPECT_THROW(build_criterion("focal", -1.0), std::invalid_argument);
  EXPECT_THROW(build_criterion("CE"), std::invalid_argument);
}

}  // namespace
