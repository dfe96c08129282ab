#include <gtest/gtest.h>
#include <torch/torch.h>

#include <algorithm>
#include <vector>

#include "tovra/preprocessing/guided_filter.h"

namespace {

using tovra::preprocessing::guided_filter;
using tovra::preprocessing::principal_guide;

// The filter written out window by window in double precision: for every window the ridge
// regression of p on the guide, then the mean of the fits over the windows holding a pixel
// (windows cut at the border), then clipped to [0, 1] and scaled to sum 1.
torch::Tensor reference_filter(const torch::Tensor& guide, const torch::Tensor& p, int64_t r, double eps) {
  const torch::Tensor I = guide.to(torch::kDouble), P = p.to(torch::kDouble);
  const int64_t c = I.size(0), k = P.size(0), h = I.size(1), w = I.size(2);
  torch::Tensor a = torch::zeros({k, c, h, w}, torch::kDouble), b = torch::zeros({k, h, w}, torch::kDouble);
  const auto window = [&](int64_t y, int64_t x) {
    using torch::indexing::Slice;
    return std::make_pair(Slice(std::max<int64_t>(0, y - r), std::min(h, y + r + 1)),
                          Slice(std::max<int64_t>(0, x - r), std::min(w, x + r + 1)));
  };
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      const auto [rows, cols] = window(y, x);
      const torch::Tensor g = I.index({torch::indexing::Slice(), rows, cols}).reshape({c, -1});  // (C, n)
      const torch::Tensor q = P.index({torch::indexing::Slice(), rows, cols}).reshape({k, -1});  // (K, n)
      const torch::Tensor mg = g.mean(1, true), mq = q.mean(1, true);
      const torch::Tensor sigma = torch::mm(g - mg, (g - mg).t()) / g.size(1) + eps * torch::eye(c, torch::kDouble);
      const torch::Tensor cov = torch::mm(q - mq, (g - mg).t()) / g.size(1);  // (K, C)
      const torch::Tensor coef = torch::mm(cov, torch::inverse(sigma));       // (K, C)
      a.index_put_({torch::indexing::Slice(), torch::indexing::Slice(), y, x}, coef);
      b.index_put_({torch::indexing::Slice(), y, x}, (mq - torch::mm(coef, mg)).squeeze(1));
    }
  }
  torch::Tensor out = torch::zeros({k, h, w}, torch::kDouble);
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      const auto [rows, cols] = window(y, x);
      const torch::Tensor ma = a.index({torch::indexing::Slice(), torch::indexing::Slice(), rows, cols}).mean({2, 3});
      const torch::Tensor mb = b.index({torch::indexing::Slice(), rows, cols}).mean({1, 2});
      out.index_put_({torch::indexing::Slice(), y, x},
                     torch::mv(ma, I.index({torch::indexing::Slice(), y, x})) + mb);
    }
  }
  out.clamp_(0.0, 1.0);
  return out / out.sum(0, true);
}

TEST(GuidedFilter, IsTheWindowByWindowRidgeRegression) {
  struct Case {
    int64_t components, classes, height, width, radius;
    double eps;
  };
  const std::vector<Case> cases = {
      {3, 4, 7, 9, 1, 0.01},   // the command's guide
      {3, 3, 8, 6, 2, 0.001},  // windows cut at every border
      {1, 2, 2, 5, 2, 0.1},    // one component; fewer rows than the window
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& t = cases[i];
    torch::manual_seed(static_cast<uint64_t>(10 + i));
    const torch::Tensor guide = torch::rand({t.components, t.height, t.width});
    const torch::Tensor p = torch::softmax(3 * torch::randn({t.classes, t.height, t.width}), 0);
    const torch::Tensor q = guided_filter(guide, p, t.radius, t.eps);
    ASSERT_EQ(q.sizes(), p.sizes()) << i;
    EXPECT_EQ(q.scalar_type(), torch::kFloat) << i;
    const torch::Tensor expected = reference_filter(guide, p, t.radius, t.eps).to(torch::kFloat);
    EXPECT_LT((q - expected).abs().max().item<double>(), 2e-5) << "case " << i;
    EXPECT_TRUE(torch::allclose(q.sum(0), torch::ones({t.height, t.width}), 1e-5, 1e-5)) << i;
    EXPECT_GE(q.min().item<float>(), 0.0f) << i;
  }
  const torch::Tensor p = torch::softmax(torch::randn({2, 4, 4}), 0);
  EXPECT_TRUE(torch::equal(guided_filter(torch::rand({3, 4, 4}), p, 0, 0.01), p));  // radius 0: the input
}

// Two fields meet at a vertical edge, a thin field of a third class runs down the right one,
// and single wrong pixels (a classifier's salt and pepper) lie inside. The guided filter takes
// the specks out and keeps the edge and the thin field, which the guide shows; a window mean
// (ε so large that the fit ignores the guide) erodes the thin field.
TEST(GuidedFilter, RemovesSpecksAndKeepsTheEdgesTheGuideShows) {
  const int64_t h = 20, w = 20;
  torch::Tensor truth = torch::zeros({h, w}, torch::kLong);
  truth.slice(1, 10, w).fill_(1);
  truth.slice(1, 15, 17).fill_(2);  // two pixels wide
  torch::manual_seed(3);
  // The guide: the fields' own levels in three components, with a little noise.
  const torch::Tensor levels = torch::tensor({{0.1, 0.9, 0.5}, {0.2, 0.3, 0.9}, {0.8, 0.4, 0.1}});  // (C, class)
  const torch::Tensor guide = levels.index({torch::indexing::Slice(), truth}) + 0.01 * torch::randn({3, h, w});
  // Probabilities that are right but unsure, and wrong at a few isolated pixels.
  torch::Tensor predicted = truth.clone();
  const std::vector<std::pair<int64_t, int64_t>> specks = {{3, 3}, {7, 12}, {12, 5}, {16, 13}, {5, 18}};
  for (const auto& [y, x] : specks) predicted[y][x] = (truth[y][x].item<int64_t>() + 1) % 3;
  const torch::Tensor p = 0.1 + 0.7 * torch::one_hot(predicted, 3).permute({2, 0, 1}).to(torch::kFloat);
  const auto errors = [&](const torch::Tensor& q) { return q.argmax(0).ne(truth).sum().item<int64_t>(); };
  ASSERT_EQ(errors(p), static_cast<int64_t>(specks.size()));
  EXPECT_EQ(errors(guided_filter(guide, p, 2, 0.01)), 0);
  const torch::Tensor mean = guided_filter(guide, p, 2, 1e6);
  EXPECT_GT(mean.argmax(0).slice(1, 15, 17).ne(2).sum().item<int64_t>(), h) << "the window mean should erode the thin field";
}

TEST(GuidedFilter, TheGuideIsTheScenesPrincipalComponentsInZeroToOne) {
  torch::manual_seed(5);
  const int64_t bands = 12, h = 9, w = 11;
  // Three sources mixed into twelve bands, one band constant.
  const torch::Tensor sources = torch::randn({3, h * w});
  torch::Tensor cube = torch::mm(torch::randn({bands, 3}), sources).view({bands, h, w});
  cube[4].fill_(7.0);
  const torch::Tensor guide = principal_guide(cube);
  ASSERT_EQ(guide.sizes(), (std::vector<int64_t>{3, h, w}));
  EXPECT_FALSE(torch::isnan(guide).any().item<bool>());
  for (int64_t c = 0; c < 3; ++c) {
    EXPECT_NEAR(guide[c].min().item<double>(), 0.0, 1e-6) << c;
    EXPECT_NEAR(guide[c].max().item<double>(), 1.0, 1e-6) << c;
  }
  // Any affine scaling of each band (the two normalisations of a cube) gives the same guide,
  // up to the sign of a component: c or 1 − c.
  const torch::Tensor scaled = cube * torch::rand({bands, 1, 1}).add(0.5) + torch::randn({bands, 1, 1});
  const torch::Tensor again = principal_guide(scaled);
  for (int64_t c = 0; c < 3; ++c) {
    const double same = (again[c] - guide[c]).abs().max().item<double>();
    const double flipped = (again[c] - (1 - guide[c])).abs().max().item<double>();
    EXPECT_LT(std::min(same, flipped), 1e-4) << c;
  }
  // By strips of rows, as a raster read by windows: the same guide.
  const torch::Tensor by_strips = principal_guide(
      [&cube](int64_t top, int64_t bottom) { return cube.slice(1, top, bottom); }, bands, h, w, 2);
  EXPECT_LT((by_strips - guide).abs().max().item<double>(), 1e-5);
  // Fewer bands than components: one component a band.
  EXPECT_EQ(principal_guide(torch::randn({2, 4, 5})).size(0), 2);
}

TEST(GuidedFilter, RefusesWhatItCannotFilter) {
  const torch::Tensor guide = torch::rand({3, 4, 5}), p = torch::softmax(torch::randn({2, 4, 5}), 0);
  EXPECT_THROW(guided_filter(guide, torch::rand({2, 5, 4}), 1, 0.01), c10::ValueError);  // other pixels
  EXPECT_THROW(guided_filter(guide.view({-1}), p, 1, 0.01), c10::ValueError);
  EXPECT_THROW(guided_filter(guide, p, -1, 0.01), c10::ValueError);
  EXPECT_THROW(guided_filter(guide, p, 1, 0.0), c10::ValueError);
  EXPECT_THROW(principal_guide(torch::rand({3, 4})), c10::ValueError);
  EXPECT_THROW(principal_guide(torch::rand({0, 4, 4})), c10::ValueError);
}

}  // namespace
