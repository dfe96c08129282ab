#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>

#include "tovra/losses.h"

namespace {

using tovra::CEDiceLoss;
using tovra::DiceLoss;

TEST(Losses, DiceWorkedByHand) {
  // logits (1, K=2, 1, 2): class axis holds (0, 0) at pixel 0 and (0, ln 3) at pixel 1.
  torch::Tensor logits = torch::zeros({1, 2, 1, 2}, torch::kDouble);
  logits[0][1][0][1] = std::log(3.0);
  const torch::Tensor targets = torch::tensor({1, 0}, torch::kLong).view({1, 1, 2});
  // ignore 0 masks pixel 1: class 1 intersection 0.5, cardinality 0.5 + 1.
  EXPECT_NEAR(DiceLoss()->forward(logits, targets).item<double>(), 1.0 - 2.0 / 2.5, 1e-12);
  // Nothing masked with ignore −1: cardinality 0.5 + 0.75 + 1.
  EXPECT_NEAR(DiceLoss(1.0, -1)->forward(logits, targets).item<double>(), 1.0 - 2.0 / 3.25, 1e-12);
  // smooth is read at every call.
  DiceLoss dice;
  dice->smooth = 0.5;
  EXPECT_NEAR(dice->forward(logits, targets).item<double>(), 1.0 - 1.5 / 2.0, 1e-12);
  // Cross-entropy counts pixel 0 only: −log 0.5.
  EXPECT_NEAR(CEDiceLoss()->forward(logits, targets).item<double>(), 0.5 * std::log(2.0) + 0.5 * 0.2, 1e-7);
  EXPECT_NEAR(CEDiceLoss(1.0, 0.0)->forward(logits, targets).item<double>(), std::log(2.0), 1e-7);
  EXPECT_NEAR(CEDiceLoss(0.0, 1.0)->forward(logits, targets).item<double>(), 0.2, 1e-7);
}

TEST(Losses, OneDicePerClassOverTheWholeBatchWithAbsentClassesCounted) {
  // K = 3 with class 2 absent: dice_2 = 1 / (Σ p_2 + 1), class 1 as by hand.
  torch::Tensor logits = torch::zeros({2, 3, 1, 1}, torch::kDouble);
  const torch::Tensor targets = torch::tensor({1, 1}, torch::kLong).view({2, 1, 1});
  const double p = 1.0 / 3.0;
  const double dice1 = (2 * 2 * p + 1) / (2 * p + 2 + 1);
  const double dice2 = 1.0 / (2 * p + 1);
  EXPECT_NEAR(DiceLoss()->forward(logits, targets).item<double>(), 1.0 - (dice1 + dice2) / 2, 1e-12);
}

TEST(Losses, EdgeCases) {
  const torch::Tensor logits = torch::randn({2, 4, 3, 3});
  // Every pixel masked: all sums 0, every Dice 1, the loss exactly 0.
  EXPECT_EQ(DiceLoss()->forward(logits, torch::zeros({2, 3, 3}, torch::kLong)).item<float>(), 0.0f);
  // K = 2 leaves one class: 1 − dice_1.
  const torch::Tensor two = torch::randn({1, 2, 2, 2});
  const torch::Tensor t2 = torch::tensor({1, 0, 1, 1}, torch::kLong).view({1, 2, 2});
  const torch::Tensor probs = torch::softmax(two, 1)[0][1];
  const torch::Tensor mask = t2[0].ne(0).to(torch::kFloat);
  const double inter = (probs * mask * t2[0].eq(1).to(torch::kFloat)).sum().item<double>();
  const double card = (probs * mask).sum().item<double>() + 3.0;
  EXPECT_NEAR(DiceLoss()->forward(two, t2).item<double>(), 1.0 - (2 * inter + 1) / (card + 1), 1e-6);
  // K = 1: nothing left to average.
  EXPECT_TRUE(std::isnan(DiceLoss()->forward(torch::randn({1, 1, 2, 2}), torch::zeros({1, 2, 2}, torch::kLong)).item<float>()));
  // A label of K or more cannot be encoded.
  EXPECT_THROW(DiceLoss()->forward(logits, torch::full({2, 3, 3}, 4, torch::kLong)), c10::Error);
}

TEST(Losses, NegativeTargetsFollowTheClampThenMaskOrder) {
  torch::manual_seed(4);
  const torch::Tensor logits = torch::randn({1, 3, 2, 2}, torch::kDouble);
  const torch::Tensor with_neg = torch::tensor({-1, 1, 2, 2}, torch::kLong).view({1, 2, 2});
  const torch::Tensor with_zero = torch::tensor({0, 1, 2, 2}, torch::kLong).view({1, 2, 2});
  // ignore −1: the −1 pixel is masked exactly like a 0 pixel is under ignore 0.
  EXPECT_NEAR(DiceLoss(1.0, -1)->forward(logits, with_neg).item<double>(),
              DiceLoss(1.0, 0)->forward(logits, with_zero).item<double>(), 1e-12);
  // ignore 0 with a −1 target: not masked, encoded as class 0, its class-1/2 mass counts,
  // just as a 0 target does when nothing is ignored.
  EXPECT_NEAR(DiceLoss(1.0, 0)->forward(logits, with_neg).item<double>(),
              DiceLoss(1.0, 5)->forward(logits, with_zero).item<double>(), 1e-12);
  // The cross-entropy skips −1 pixels when told to.
  EXPECT_NEAR(CEDiceLoss(1.0, 0.0, -1)->forward(logits, with_neg).item<double>(),
              CEDiceLoss(1.0, 0.0, 0)->forward(logits, with_zero).item<double>(), 1e-12);
}

TEST(Losses, GradientsMatchFiniteDifferences) {
  torch::manual_seed(5);
  const torch::Tensor targets = torch::tensor({0, 1, 2, 1, 0, 2, 2, 1, 1, 0, 0, 2}, torch::kLong).view({1, 3, 4});
  for (int which = 0; which < 2; ++which) {
    torch::Tensor logits = torch::randn({1, 3, 3, 4}, torch::dtype(torch::kDouble).requires_grad(true));
    auto loss_of = [&](const torch::Tensor& l) {
      return which == 0 ? DiceLoss()->forward(l, targets) : CEDiceLoss()->forward(l, targets);
    };
    loss_of(logits).backward();
    const torch::Tensor analytic = logits.grad().clone();
    torch::NoGradGuard no_grad;
    const double eps = 1e-6;
    torch::Tensor flat = logits.detach().clone().view(-1);
    for (int64_t i = 0; i < flat.numel(); ++i) {
      const double saved = flat[i].item<double>();
      flat[i] = saved + eps;
      const double up = loss_of(flat.view({1, 3, 3, 4})).item<double>();
      flat[i] = saved - eps;
      const double down = loss_of(flat.view({1, 3, 3, 4})).item<double>();
      flat[i] = saved;
      EXPECT_NEAR(analytic.view(-1)[i].item<double>(), (up - down) / (2 * eps), 1e-6) << which << " " << i;
    }
  }
}

}  // namespace
