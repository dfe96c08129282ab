#include <gtest/gtest.h>
#include <torch/torch.h>

#include <ATen/Parallel.h>

#include "tovra/models/few_channel_conv3d.h"
#include "tovra/models/voxstack.h"

namespace {

using tovra::models::few_channel_conv3d;
using tovra::models::few_channel_conv3d_applies;

struct ConvCase {
  const char* name;
  std::vector<int64_t> input;   // N, C, D, H, W
  std::vector<int64_t> weight;  // out, in, kd, kh, kw
  bool input_grad;
};

// The vector widths this CPU runs: 8 always, 16 where it has AVX-512.
std::vector<int> widths() {
  std::vector<int> w{8};
  if (tovra::models::few_channel_conv3d_lanes() == 16) w.push_back(16);
  return w;
}

// Values and all three gradients against LibTorch's own conv3d, with every vector width the
// CPU runs, on shapes that exercise the column blocks (widths under, at and over 16 and 32;
// rows of 24-column blocks ending in a block of 8, 16 or a cut 24), output channels that do
// not fill a register block, more than one block, a batch, and a kernel other than the
// stack's.
TEST(FewChannelConv3d, MatchesLibTorchInValuesAndGradients) {
  const ConvCase cases[] = {
      {"stack inner layer", {1, 8, 20, 17, 21}, {8, 8, 7, 3, 3}, true},
      {"stack first layer", {1, 1, 30, 9, 33}, {8, 1, 7, 3, 3}, false},
      {"odd output count", {2, 3, 9, 6, 16}, {5, 3, 3, 5, 3}, true},
      {"two output blocks", {1, 16, 8, 5, 7}, {16, 16, 5, 1, 3}, true},
      {"narrow and shallow", {1, 4, 2, 3, 1}, {8, 4, 7, 3, 3}, true},
      {"two wide column blocks", {1, 8, 5, 4, 37}, {8, 8, 3, 3, 3}, true},
      {"24-column blocks, then 8", {1, 8, 4, 3, 50}, {8, 8, 3, 3, 3}, true},
      {"odd output count, 24-column blocks cut", {1, 3, 5, 4, 45}, {5, 3, 7, 3, 3}, true},
  };
  for (const int lanes : widths()) {
  tovra::models::few_channel_conv3d_set_lanes(lanes);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(lanes) + " lanes");
    torch::manual_seed(3);
    const torch::Tensor x = torch::randn(c.input).requires_grad_(c.input_grad);
    const torch::Tensor w = (torch::randn(c.weight) * 0.2).requires_grad_(true);
    const torch::Tensor b = torch::randn({c.weight[0]}).requires_grad_(true);
    ASSERT_TRUE(few_channel_conv3d_applies(x, w));
    const std::vector<int64_t> padding{c.weight[2] / 2, c.weight[3] / 2, c.weight[4] / 2};
    const torch::Tensor upstream = torch::randn_like(torch::conv3d(x, w, b, 1, padding));

    const torch::Tensor expected = torch::conv3d(x, w, b, 1, padding);
    const auto expected_grads = torch::autograd::grad({expected}, c.input_grad ? std::vector<torch::Tensor>{x, w, b} : std::vector<torch::Tensor>{w, b}, {upstream});
    const torch::Tensor actual = few_channel_conv3d(x, w, b);
    const auto actual_grads = torch::autograd::grad({actual}, c.input_grad ? std::vector<torch::Tensor>{x, w, b} : std::vector<torch::Tensor>{w, b}, {upstream});

    EXPECT_TRUE(torch::allclose(actual, expected, 1e-4, 1e-4)) << (actual - expected).abs().max();
    ASSERT_EQ(actual_grads.size(), expected_grads.size());
    for (std::size_t i = 0; i < actual_grads.size(); ++i) {
      EXPECT_TRUE(torch::allclose(actual_grads[i], expected_grads[i], 1e-3, 1e-3))
          << "gradient " << i << ": " << (actual_grads[i] - expected_grads[i]).abs().max();
    }
  }
  }
  tovra::models::few_channel_conv3d_set_lanes(0);
}

// For each vector width; the 16-float kernels sum a weight's terms in another order, so only
// the weights' gradient may differ between widths (by rounding).
TEST(FewChannelConv3d, SameBitsForAnyThreadCount) {
  torch::manual_seed(5);
  const torch::Tensor x = torch::randn({1, 8, 24, 19, 37}).requires_grad_(true);
  const torch::Tensor w = torch::randn({8, 8, 7, 3, 3}).requires_grad_(true);
  const torch::Tensor b = torch::randn({8}).requires_grad_(true);
  const torch::Tensor upstream = torch::randn({1, 8, 24, 19, 37});
  auto run = [&](int threads) {
    const int before = at::get_num_threads();
    at::set_num_threads(threads);
    const torch::Tensor y = few_channel_conv3d(x, w, b);
    auto grads = torch::autograd::grad({y}, {x, w}, {upstream});
    at::set_num_threads(before);
    return std::make_tuple(y.detach(), grads[0], grads[1]);
  };
  std::vector<std::tuple<torch::Tensor, torch::Tensor, torch::Tensor>> by_width;
  for (const int lanes : widths()) {
    SCOPED_TRACE(std::to_string(lanes) + " lanes");
    tovra::models::few_channel_conv3d_set_lanes(lanes);
    const auto [y1, gx1, gw1] = run(1);
    const auto [y2, gx2, gw2] = run(3);
    EXPECT_TRUE(torch::equal(y1, y2));
    EXPECT_TRUE(torch::equal(gx1, gx2));
    EXPECT_TRUE(torch::equal(gw1, gw2));
    by_width.emplace_back(y1, gx1, gw1);
  }
  tovra::models::few_channel_conv3d_set_lanes(0);
  for (std::size_t k = 1; k < by_width.size(); ++k) {
    EXPECT_TRUE(torch::equal(std::get<0>(by_width[0]), std::get<0>(by_width[k])));
    EXPECT_TRUE(torch::equal(std::get<1>(by_width[0]), std::get<1>(by_width[k])));
    EXPECT_TRUE(torch::allclose(std::get<2>(by_width[0]), std::get<2>(by_width[k]), 1e-4, 1e-3));
  }
  EXPECT_THROW(tovra::models::few_channel_conv3d_set_lanes(4), std::invalid_argument);
}

// The forward keeps its padded input in the layout of its own vector width; a backward run
// after the width changed must read it in that layout (the gradients are the forward
// width's).
TEST(FewChannelConv3d, ABackwardAfterTheWidthChangedUsesTheForwardsLayout) {
  if (widths().size() < 2) GTEST_SKIP() << "this CPU runs only the 8-float kernels";
  torch::manual_seed(9);
  const torch::Tensor x = torch::randn({1, 8, 9, 7, 37}).requires_grad_(true);
  const torch::Tensor w = torch::randn({8, 8, 7, 3, 3}).requires_grad_(true);
  const torch::Tensor b = torch::randn({8}).requires_grad_(true);
  const torch::Tensor upstream = torch::randn({1, 8, 9, 7, 37});
  tovra::models::few_channel_conv3d_set_lanes(16);
  const auto expected = torch::autograd::grad({few_channel_conv3d(x, w, b)}, {x, w, b}, {upstream});
  const torch::Tensor y = few_channel_conv3d(x, w, b);
  tovra::models::few_channel_conv3d_set_lanes(8);
  const auto actual = torch::autograd::grad({y}, {x, w, b}, {upstream});
  tovra::models::few_channel_conv3d_set_lanes(0);
  for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_TRUE(torch::equal(actual[i], expected[i])) << "gradient " << i;
}

TEST(FewChannelConv3d, OtherShapesAndDevicesAreLeftToLibTorch) {
  const torch::Tensor x = torch::randn({1, 8, 4, 4, 4});
  EXPECT_FALSE(few_channel_conv3d_applies(x, torch::randn({32, 8, 3, 3, 3})));        // many outputs
  EXPECT_FALSE(few_channel_conv3d_applies(x, torch::randn({8, 8, 3, 3, 5})));         // kernel 5 wide
  EXPECT_FALSE(few_channel_conv3d_applies(x, torch::randn({8, 8, 2, 3, 3})));         // even depth
  EXPECT_FALSE(few_channel_conv3d_applies(x.to(torch::kDouble), torch::randn({8, 8, 3, 3, 3}, torch::kDouble)));
  EXPECT_FALSE(few_channel_conv3d_applies(x, torch::randn({8, 4, 3, 3, 3})));         // channel mismatch
}

// The stack gives the same values and gradients through either convolution.
TEST(FewChannelConv3d, StackIsTheSameWithTheLibraryConvolution) {
  torch::manual_seed(11);
  tovra::models::Spectral3DStack stack(12, 8, 3);
  stack->train();
  const torch::Tensor x = torch::randn({1, 12, 10, 18});
  const torch::Tensor direct = stack->forward(x);
  direct.square().sum().backward();
  std::vector<torch::Tensor> direct_grads;
  for (const auto& p : stack->parameters()) direct_grads.push_back(p.grad().clone());
  stack->zero_grad();
  // The library path: the same blocks run as plain Sequentials.
  torch::Tensor y = x.unsqueeze(1);
  for (std::size_t i = 0; i < stack->stack->size(); ++i) {
    y = stack->stack[i]->as<tovra::models::Single3DBlock>()->block->forward(y);
  }
  y = y.reshape({1, -1, 10, 18});
  EXPECT_TRUE(torch::allclose(direct, y, 1e-4, 1e-4));
  y.square().sum().backward();
  const auto params = stack->parameters();
  for (std::size_t i = 0; i < params.size(); ++i) {
    EXPECT_TRUE(torch::allclose(direct_grads[i], params[i].grad(), 1e-3, 1e-3)) << "parameter " << i;
  }
}

}  // namespace
