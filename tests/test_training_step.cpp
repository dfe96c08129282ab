// What a training step sees: class weights worked out by hand, stratified draws that keep at
// most k pixels of each class and repeat with their seed, the eight orientations of a scene
// with its labels still on their pixels, crops that visit every class alike, the cosine
// schedule's ends, and the weighted loss against PyTorch's own weighted cross-entropy.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <set>

#include "tovra/models/losses.h"
#include "tovra/models/planenc.h"
#include "tovra/rssp/training_step.h"

namespace {

using namespace tovra::rssp;

TEST(TrainingStep, ClassWeightsFromPixelCounts) {
  // Class 1: 2 pixels, class 2: 8, class 3: none; 0 is not scored.
  torch::Tensor target = torch::zeros({1, 4, 5}, torch::kLong);
  target.view({-1}).narrow(0, 0, 2).fill_(1);
  target.view({-1}).narrow(0, 2, 8).fill_(2);
  struct Case {
    const char* mode;
    std::vector<double> expected;
  };
  // balanced: w ∝ 1/n, scaled so that Σ n·w = Σ n = 10: 1/2 and 1/8 → 2.5 and 0.625.
  // effective (β = 0.999): w ∝ (1 − β)/(1 − β^n), scaled alike.
  const double e1 = 0.001 / (1.0 - std::pow(0.999, 2)), e2 = 0.001 / (1.0 - std::pow(0.999, 8));
  const double scale = 10.0 / (2.0 * e1 + 8.0 * e2);
  const Case cases[] = {{"none", {}},
                        {"balanced", {0.0, 2.5, 0.625, 0.0}},
                        {"effective", {0.0, e1 * scale, e2 * scale, 0.0}}};
  for (const Case& c : cases) {
    const std::vector<double> w = class_weights(target, 4, c.mode);
    ASSERT_EQ(w.size(), c.expected.size()) << c.mode;
    for (std::size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], c.expected[i], 1e-12) << c.mode << " class " << i;
  }
  EXPECT_THROW(class_weights(target, 4, "inverse"), std::invalid_argument);
}

TEST(TrainingStep, StratifiedDrawsKeepAtMostKOfEachClassAndRepeatWithTheirSeed) {
  torch::manual_seed(3);
  const torch::Tensor target = torch::randint(0, 4, {1, 20, 30}, torch::kLong);
  target[0][0][0] = 4;  // a class of one pixel keeps it
  at::Generator g1 = member_generator(42), g2 = member_generator(42), g3 = member_generator(43);
  const torch::Tensor a = sample_per_class(target, 5, g1);
  EXPECT_TRUE(torch::equal(a, sample_per_class(target, 5, g2)));
  EXPECT_FALSE(torch::equal(a, sample_per_class(target, 5, g3)));
  const torch::Tensor next = sample_per_class(target, 5, g1);
  EXPECT_FALSE(torch::equal(a, next)) << "every step draws afresh";
  for (int64_t c = 1; c <= 3; ++c) EXPECT_EQ(a.eq(c).sum().item<int64_t>(), 5) << "class " << c;
  EXPECT_EQ(a.eq(4).sum().item<int64_t>(), 1);
  // Drawn pixels keep their class; the rest are not scored.
  EXPECT_TRUE(torch::equal(a.gt(0), a.gt(0).logical_and(a.eq(target))));
  at::Generator g4 = member_generator(1);
  EXPECT_TRUE(torch::equal(sample_per_class(target, 0, g4), target));
  EXPECT_THROW(sample_per_class(target, -1, g4), c10::ValueError);
}

TEST(TrainingStep, TheEightOrientationsKeepEveryLabelOnItsPixel) {
  // A 3 × 5 scene whose band 0 holds the label: whatever the orientation, band 0 of x must
  // equal the target everywhere.
  const torch::Tensor target = torch::arange(15, torch::kLong).view({1, 3, 5});
  const torch::Tensor x = torch::stack({target[0].to(torch::kFloat), -target[0].to(torch::kFloat)}).unsqueeze(0);
  std::set<std::vector<int64_t>> seen;
  for (int64_t k = 0; k < 8; ++k) {
    const auto [xk, yk] = dihedral(x, target, k);
    ASSERT_EQ(xk.size(1), 2);
    EXPECT_TRUE(torch::equal(xk[0][0].to(torch::kLong), yk[0])) << "k = " << k;
    EXPECT_EQ(yk.size(1) * yk.size(2), 15);
    EXPECT_EQ(yk.size(1), k % 2 == 0 ? 3 : 5) << "odd quarter turns swap height and width";
    const torch::Tensor flat = yk.reshape({-1}).contiguous();
    seen.insert(std::vector<int64_t>(flat.data_ptr<int64_t>(), flat.data_ptr<int64_t>() + 15));
  }
  EXPECT_EQ(seen.size(), 8u) << "the eight orientations of an asymmetric scene are all different";
  const auto [same_x, same_y] = dihedral(x, target, 0);
  EXPECT_TRUE(same_x.is_same(x) && same_y.is_same(target));
  EXPECT_THROW(dihedral(x, target, 8), c10::ValueError);
}

TEST(TrainingStep, CropsGoToEveryClassAlikeWhateverItsSize) {
  // Class 1 is one pixel in the top-left corner, class 2 a large block in the bottom right:
  // uniform crops would almost never hold class 1; class-balanced ones do half of the time.
  torch::Tensor target = torch::zeros({1, 100, 120}, torch::kLong);
  target[0][2][3] = 1;
  target[0].narrow(0, 50, 50).narrow(1, 60, 60).fill_(2);
  const torch::Tensor x = target.to(torch::kFloat).unsqueeze(1).expand({1, 3, 100, 120}).contiguous();
  at::Generator g = member_generator(7);
  int with_one = 0;
  for (int i = 0; i < 400; ++i) {
    const auto [xc, yc] = class_balanced_crop(x, target, 40, g);
    ASSERT_EQ(xc.sizes(), (std::vector<int64_t>{1, 3, 40, 40}));
    ASSERT_TRUE(torch::equal(xc[0][2].to(torch::kLong), yc[0])) << "the crop of x and of the target are one";
    ASSERT_TRUE(yc.gt(0).any().item<bool>()) << "every crop holds a training pixel";
    with_one += yc.eq(1).any().item<bool>() ? 1 : 0;
  }
  EXPECT_GT(with_one, 160);
  EXPECT_LT(with_one, 240);
  // A crop larger than the scene is the scene.
  const auto [whole, _] = class_balanced_crop(x, target, 500, g);
  EXPECT_TRUE(torch::equal(whole, x));
}

TEST(TrainingStep, RecomputedStatisticsAreThoseOfTheWholeScene) {
  // A block trained on crops keeps its crops' running statistics; after the recomputation its
  // evaluation-mode output on the scene is its training-mode output there (dropout off).
  torch::manual_seed(11);
  tovra::models::ConvBlock block(3, 4, /*dropout=*/0.3);
  const torch::Tensor scene = torch::randn({1, 3, 40, 48}) * 2.0 + 1.0;
  block->train();
  for (int i = 0; i < 5; ++i) block->forward(scene.narrow(2, 0, 16).narrow(3, 0, 16) * 0.1);
  const auto* norm = block->block[1]->as<torch::nn::BatchNorm2d>();
  recompute_batch_norm_statistics(*block, [&] { block->forward(scene); });
  EXPECT_TRUE(block->is_training()) << "the module's mode is restored";
  EXPECT_EQ(norm->options.momentum().value(), 0.1) << "and the layers' momentum";
  block->eval();
  const torch::Tensor evaluated = block->forward(scene);
  // Training mode without dropout: what the whole scene's normalisation gives.
  tovra::models::ConvBlock same(3, 4, /*dropout=*/0.0);
  torch::NoGradGuard no_grad;
  for (const auto& p : block->named_parameters()) same->named_parameters()[p.key()].copy_(p.value());
  same->train();
  const torch::Tensor trained = same->forward(scene);
  EXPECT_TRUE(torch::allclose(evaluated, trained, 1e-3, 1e-3)) << (evaluated - trained).abs().max().item<float>();
}

TEST(TrainingStep, CosineScheduleAfterTheWarmUp) {
  const double lr = 1e-3;
  // Warm-up: lr/5 … lr over epochs 1 … 5; then the peak, decaying to 1 % of it at the end.
  for (int64_t e = 1; e <= 5; ++e) EXPECT_DOUBLE_EQ(scheduled_lr("cosine", lr, e, 105, 5), lr * e / 5.0);
  EXPECT_DOUBLE_EQ(scheduled_lr("cosine", lr, 6, 105, 5), lr);
  EXPECT_NEAR(scheduled_lr("cosine", lr, 105, 105, 5), 0.01 * lr, 1e-18);
  EXPECT_NEAR(scheduled_lr("cosine", lr, 55, 105, 5) + scheduled_lr("cosine", lr, 56, 105, 5), 1.01 * lr, 2e-5);
  double previous = lr;
  for (int64_t e = 7; e <= 105; ++e) {
    const double now = scheduled_lr("cosine", lr, e, 105, 5);
    EXPECT_LT(now, previous) << "epoch " << e;
    previous = now;
  }
  EXPECT_DOUBLE_EQ(scheduled_lr("plateau", lr, 50, 100, 0), lr);
  EXPECT_DOUBLE_EQ(scheduled_lr("cosine", lr, 1, 1, 0), lr);
  EXPECT_THROW(scheduled_lr("step", lr, 1, 10, 0), std::invalid_argument);
}

TEST(TrainingStep, WeightedLossesAreThoseOfPyTorchsWeightedCrossEntropy) {
  torch::manual_seed(5);
  const torch::Tensor scores = torch::randn({1, 4, 6, 7}, torch::kDouble);
  torch::Tensor target = torch::randint(0, 4, {1, 6, 7}, torch::kLong);
  const std::vector<double> w = {0.0, 2.0, 0.5, 1.0};
  const torch::Tensor expected = torch::nn::functional::cross_entropy(
      scores, target,
      torch::nn::functional::CrossEntropyFuncOptions().ignore_index(0).weight(torch::tensor(w, torch::kDouble)));
  const auto ce = tovra::models::build_criterion("ce", 2.0, 0, w);
  EXPECT_NEAR(ce(scores, target).item<double>(), expected.item<double>(), 1e-12);
  // Without weights, the same as before; weights all 1 give the plain mean.
  EXPECT_NEAR(tovra::models::build_criterion("ce", 2.0, 0, {0.0, 1.0, 1.0, 1.0})(scores, target).item<double>(),
              tovra::models::build_criterion("ce")(scores, target).item<double>(), 1e-12);
  // squared_ce weighs the squared per-pixel loss, not the square of the weighted one.
  const torch::Tensor pixel = torch::nn::functional::cross_entropy(
      scores, target, torch::nn::functional::CrossEntropyFuncOptions().ignore_index(0).reduction(torch::kNone));
  const torch::Tensor wt = torch::tensor(w, torch::kDouble).index({target});
  EXPECT_NEAR(tovra::models::build_criterion("squared_ce", 2.0, 0, w)(scores, target).item<double>(),
              ((wt * pixel.square()).sum() / wt.sum()).item<double>(), 1e-12);
}

}  // namespace
