#include <gtest/gtest.h>
#include <torch/torch.h>

#include "tovra/preprocessing/continuum_removal.h"

namespace {

using namespace tovra::preprocessing;

// The hull by its definition: the largest chord through any two points around j.
std::vector<double> brute_force_hull(const std::vector<double>& y) {
  const auto d = static_cast<int64_t>(y.size());
  std::vector<double> hull(y.begin(), y.end());
  for (int64_t a = 0; a < d; ++a)
    for (int64_t b = a + 1; b < d; ++b)
      for (int64_t j = a; j <= b; ++j)
        hull[j] = std::max(hull[j], y[a] + (y[b] - y[a]) * static_cast<double>(j - a) / static_cast<double>(b - a));
  return hull;
}

TEST(ContinuumRemoval, HullMatchesItsDefinitionOnRandomSpectra) {
  torch::manual_seed(3);
  for (int64_t d : {1, 2, 3, 7, 50, 200}) {
    const torch::Tensor spectra = torch::randn({40, d}).cumsum(1);  // rough, like real spectra
    const torch::Tensor hull = upper_hull(spectra);
    for (int64_t n = 0; n < 40; ++n) {
      std::vector<double> y(d);
      for (int64_t j = 0; j < d; ++j) y[j] = spectra[n][j].item<float>();
      const std::vector<double> expected = brute_force_hull(y);
      for (int64_t j = 0; j < d; ++j) {
        ASSERT_NEAR(hull[n][j].item<float>(), expected[j], 1e-4 * (1 + std::abs(expected[j]))) << d << " " << n << " " << j;
      }
    }
  }
}

TEST(ContinuumRemoval, HandWorkedSpectrum) {
  // Points (0, 1) (1, 3) (2, 2) (3, 4): band 2 lies under the chord from 3 to 4, height 3.5.
  const torch::Tensor hull = upper_hull(torch::tensor({{1.0f, 3.0f, 2.0f, 4.0f}}));
  EXPECT_TRUE(torch::allclose(hull, torch::tensor({{1.0f, 3.0f, 3.5f, 4.0f}})));
  // With use_fp16 the non-negative spectrum is kept (plus the 0.001 floor).
  ContinuumRemoval cr(true);
  const torch::Tensor out = cr->forward(torch::tensor({1.0f, 3.0f, 2.0f, 4.0f}).view({1, 4, 1, 1}));
  EXPECT_NEAR(out[0][2][0][0].item<float>(), 2.001 / 3.501, 1e-6);
  EXPECT_NEAR(out[0][3][0][0].item<float>(), 1.0, 1e-6);
}

TEST(ContinuumRemoval, StandardisedSpectraAreLiftedToAMinimumOfOne) {
  ContinuumRemoval cr(false);
  // Spectrum −2, 0, −1, 1 becomes 1, 3, 2, 4 before the hull: the hand-worked case.
  const torch::Tensor out = cr->forward(torch::tensor({-2.0f, 0.0f, -1.0f, 1.0f}).view({1, 4, 1, 1}));
  EXPECT_TRUE(torch::allclose(out.view({4}), torch::tensor({1.0f, 1.0f, 2.0f / 3.5f, 1.0f})));
  // Negative values with use_fp16 are lifted to the floor too.
  ContinuumRemoval fp16(true);
  const torch::Tensor neg = fp16->forward(torch::tensor({-1.0f, -1.0f}).view({1, 2, 1, 1}));
  EXPECT_TRUE(torch::allclose(neg.view({2}), torch::ones({2})));
}

TEST(ContinuumRemoval, KeepsTheShapeAndTreatsEveryPixelAlone) {
  torch::manual_seed(1);
  ContinuumRemoval cr;
  const torch::Tensor x = torch::randn({2, 9, 5, 7});
  const torch::Tensor out = cr->forward(x);
  EXPECT_EQ(out.sizes(), x.sizes());
  EXPECT_LE(out.max().item<float>(), 1.0f + 1e-6f);
  EXPECT_GT(out.min().item<float>(), 0.0f);
  const torch::Tensor one = cr->forward(x.index({1, torch::indexing::Slice(), 3, 4}).view({1, 9, 1, 1}));
  EXPECT_TRUE(torch::allclose(one.view({9}), out.index({1, torch::indexing::Slice(), 3, 4})));
  // Non-contiguous input gives the same result.
  const torch::Tensor x_cl = x.contiguous(torch::MemoryFormat::ChannelsLast);
  EXPECT_TRUE(torch::allclose(cr->forward(x_cl), out));
}

TEST(ContinuumRemoval, GradientIsOneOverTheHull) {
  torch::manual_seed(2);
  ContinuumRemoval cr;
  const torch::Tensor x = torch::randn({1, 6, 2, 3}, torch::requires_grad());
  const torch::Tensor out = cr->forward(x);
  const torch::Tensor weights = torch::randn_like(out);
  (out * weights).sum().backward();
  const torch::Tensor lifted = (x - x.amin(1, true) + 1).detach();
  const torch::Tensor hull = lifted / out.detach();
  EXPECT_TRUE(torch::allclose(x.grad(), weights / hull, 1e-5, 1e-5));
}

TEST(ContinuumRemoval, RejectsWrongShapesAndTypes) {
  ContinuumRemoval cr;
  EXPECT_THROW(cr->forward(torch::randn({4, 5, 6})), c10::Error);
  EXPECT_THROW(cr->forward(torch::randn({1, 4, 5, 6}, torch::kDouble)), c10::Error);
}

}  // namespace

namespace {

using tovra::preprocessing::ContinuumRemoval;

TEST(ContinuumRemovalCache, TheSameInputIsComputedOnceAndAnyChangeIsNoticed) {
  torch::manual_seed(6);
  ContinuumRemoval cr;
  torch::Tensor cube = torch::randn({1, 8, 5, 6});
  const torch::Tensor first = cr->forward(cube);
  // A new view of the same memory, as a loader hands over every epoch.
  const torch::Tensor again = cr->forward(cube.view({1, 8, 5, 6}));
  EXPECT_EQ(cr->computed, 1);
  EXPECT_EQ(cr->reused, 1);
  EXPECT_TRUE(torch::equal(first, again));
  // An in-place change, even through another view, is noticed.
  cube.select(1, 3).add_(1.0);
  const torch::Tensor changed = cr->forward(cube);
  EXPECT_EQ(cr->computed, 2);
  ContinuumRemoval fresh;
  EXPECT_TRUE(torch::equal(changed, fresh->forward(cube.clone())));
  // Another tensor with equal values is computed anew; so is an input that needs gradients.
  cr->forward(cube.clone());
  EXPECT_EQ(cr->computed, 3);
  const torch::Tensor grad_input = cube.clone().requires_grad_(true);
  cr->forward(grad_input);
  cr->forward(grad_input);
  EXPECT_EQ(cr->computed, 5);
}

TEST(ContinuumRemovalCache, NothingMadeInInferenceModeIsKept) {
  ContinuumRemoval cr;
  const torch::Tensor cube = torch::randn({1, 6, 4, 4});
  {
    torch::InferenceMode guard;
    cr->forward(cube);
  }
  // The training step after it must get a tensor usable by autograd.
  const torch::Tensor out = cr->forward(cube);
  EXPECT_FALSE(out.is_inference());
  EXPECT_EQ(cr->computed, 2);
}

}  // namespace
