/*
 * Checks a stack of 3D convolution blocks that treats an image's bands as a depth axis and then
 * folds filters and bands into one channel axis. Layer shapes, channel order, memory layout and
 * rejected inputs are tested on the stack as a whole. The training tests compare a block's own
 * forward() with its inner Sequential, which holds the same layers but runs them as LibTorch
 * modules. Both sides must start from equal weights and see equal data, so seeds are reset before
 * the blocks and inputs are made.
 */
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <ATen/Parallel.h>

#include "tovra/models/voxstack.h"

namespace {

using namespace tovra::models;

class VoxstackTest : public ::testing::Test {
 protected:
  // Runs before each test, so random weights and inputs do not depend on which tests ran earlier.
  void SetUp() override { torch::manual_seed(0); }
};

TEST_F(VoxstackTest, DefaultStackHasThreeBlocksWithSamePadding) {
  Spectral3DStack stack(100);
  EXPECT_EQ(stack->out_channels, 800);
  ASSERT_EQ(stack->stack->size(), 3u);
  // The first block takes the single channel that the stack adds in front of the bands; later ones
  // take the 8 filters before them. Padding {3, 1, 1} is half of kernel {7, 3, 3} rounded down,
  // which keeps depth, height and width, so 100 bands × 8 filters give 800 channels.
  const std::vector<std::pair<int64_t, int64_t>> filters = {{1, 8}, {8, 8}, {8, 8}};
  for (std::size_t i = 0; i < 3; ++i) {
    // as<>() gives a null pointer when the module has another type, so it is asserted before use.
    auto block = stack->stack[i]->as<Single3DBlock>();
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(block->block->size(), 3u);
    auto conv = block->block[0]->as<torch::nn::Conv3d>();
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(conv->options.in_channels(), filters[i].first);
    EXPECT_EQ(conv->options.out_channels(), filters[i].second);
    EXPECT_EQ(at::IntArrayRef(conv->options.kernel_size()).vec(), (std::vector<int64_t>{7, 3, 3}));
    // The padding option is a variant that can also hold a mode such as "same"; the get throws
    // unless explicit numbers are stored.
    EXPECT_EQ(at::IntArrayRef(c10::get<torch::ExpandingArray<3>>(conv->options.padding())).vec(), (std::vector<int64_t>{3, 1, 1}));
    EXPECT_TRUE(conv->options.bias());
    EXPECT_NE(block->block[1]->as<torch::nn::BatchNorm3d>(), nullptr);
    auto relu = block->block[2]->as<torch::nn::ReLU>();
    ASSERT_NE(relu, nullptr);
    EXPECT_TRUE(relu->options.inplace());
  }
  EXPECT_EQ(stack->forward(torch::randn({2, 100, 16, 16})).sizes(), (std::vector<int64_t>{2, 800, 16, 16}));
}

TEST_F(VoxstackTest, OneBlockMapsOneFilterToNumFilters) {
  // The arguments are bands, filters and blocks: 10 × 5 gives the 50 output channels.
  Spectral3DStack stack(10, 5, 1);
  ASSERT_EQ(stack->stack->size(), 1u);
  EXPECT_EQ(stack->stack[0]->as<Single3DBlock>()->block[0]->as<torch::nn::Conv3d>()->options.out_channels(), 5);
  EXPECT_EQ(stack->out_channels, 50);
}

TEST_F(VoxstackTest, FoldedChannelsPutTheFilterOutside) {
  Spectral3DStack stack(100);
  // In eval mode both passes below normalise with the same stored statistics and leave them
  // unchanged.
  stack->eval();
  const torch::Tensor x = torch::randn({1, 100, 5, 6});
  // The stack without its folding step: the input gains a channel axis and the result is (1, 8,
  // 100, 5, 6), against (1, 800, 5, 6) from forward().
  const torch::Tensor five = stack->stack->forward(x.unsqueeze(1));
  const torch::Tensor folded = stack->forward(x);
  // Channel f × D + d is filter f at band d: channel 100 is filter 1 at band 0.
  EXPECT_TRUE(torch::equal(folded[0][100], five[0][1][0]));
  EXPECT_TRUE(torch::equal(folded[0][3 * 0 + 7], five[0][0][7]));
  EXPECT_TRUE(torch::equal(folded[0][7 * 100 + 99], five[0][7][99]));
}

TEST_F(VoxstackTest, BandCountIsNotCheckedAndEvenKernelsGrowTheAxis) {
  Spectral3DStack stack(100, 2, 3);
  // The output follows the bands received, 40 × 2 = 80, while out_channels still describes the 100
  // given at construction.
  EXPECT_EQ(stack->forward(torch::randn({1, 40, 8, 8})).size(1), 80);  // not out_channels
  Spectral3DStack even(10, 2, 3, Kernel3d{4, 3, 3});
  // A depth kernel of 4 is padded by 2 on both sides, so each layer turns D into D + 4 - 3 = D +
  // 1. Three layers take 10 bands to 13.
  EXPECT_EQ(even->forward(torch::randn({1, 10, 8, 8})).size(1), 2 * (10 + 3));
}

TEST_F(VoxstackTest, RejectsInputsWithoutFourAxes) {
  Spectral3DStack stack(10);
  // An input without a batch axis, or one that already has the extra channel axis, is refused and
  // not reshaped.
  EXPECT_THROW(stack->forward(torch::randn({10, 8, 8})), c10::Error);
  EXPECT_THROW(stack->forward(torch::randn({1, 1, 10, 8, 8})), c10::Error);
}

TEST_F(VoxstackTest, ChannelsLast3dGivesTheSameValues) {
  Spectral3DStack stack(12, 4, 2);
  stack->eval();
  // Compared within a tolerance, as another memory layout may add the same terms in another order.
  const torch::Tensor x = torch::randn({2, 12, 9, 7});
  const torch::Tensor before = stack->forward(x);
  auto* stack_before = stack->stack.get();
  stack->use_channels_last_3d();
  EXPECT_EQ(stack->stack.get(), stack_before);  // converted in place, still registered
  const auto weight = stack->stack[0]->as<Single3DBlock>()->block[0]->as<torch::nn::Conv3d>()->weight;
  EXPECT_TRUE(weight.is_contiguous(torch::MemoryFormat::ChannelsLast3d));
  EXPECT_TRUE(torch::allclose(stack->forward(x), before, 1e-5, 1e-5));
  // Any input layout is accepted.
  const torch::Tensor x_cl = x.contiguous(torch::MemoryFormat::ChannelsLast);
  EXPECT_TRUE(torch::allclose(stack->forward(x_cl), before, 1e-5, 1e-5));
}

TEST_F(VoxstackTest, ActivationRunsInPlaceOnTheNormalisedOutput) {
  Single3DBlock block(1, 2);
  block->eval();
  const torch::Tensor x = torch::randn({1, 1, 5, 4, 4});
  // The layers are called one at a time to keep hold of the normalised tensor, which a plain
  // forward() would not return. Equal data pointers then show that ReLU wrote into that tensor.
  const torch::Tensor normalised = block->block[1]->as<torch::nn::BatchNorm3d>()->forward(
      block->block[0]->as<torch::nn::Conv3d>()->forward(x));
  const torch::Tensor out = block->block[2]->as<torch::nn::ReLU>()->forward(normalised);
  EXPECT_EQ(out.data_ptr(), normalised.data_ptr());
  EXPECT_GE(out.min().item<float>(), 0.0f);
}

struct TrainingCase {
  const char* name;
  int64_t in, out;
  std::vector<int64_t> input;  // N, C, D, H, W
  double offset;               // added to the input: a mean far from zero
  // Without a value, BatchNorm keeps a cumulative average over the batches seen in place of an
  // exponential one.
  c10::optional<double> momentum;
  double beta;                 // normalisation shift: negative turns most outputs off
};

// A block in training runs its normalisation and ReLU as one function on the CPU; it must
// give what LibTorch's modules give: outputs, every gradient, and the running statistics
// after two steps (so momentum applies to values it wrote itself).
TEST_F(VoxstackTest, TrainingBlockMatchesTheLibraryModules) {
  // In "every output off" a channel has 4 × 3 × 3 = 36 values, so a normalised value stays below 6
  // in size. Scaled by at most 1.5 it cannot make up for a shift near -1000, and ReLU returns only
  // zeros.
  const TrainingCase cases[] = {
      {"stack inner layer", 8, 8, {1, 8, 12, 9, 11}, 0.0, 0.1, 0.0},
      {"first layer, a batch of two", 1, 8, {2, 1, 10, 7, 6}, 0.0, 0.1, 0.0},
      {"large mean", 3, 5, {1, 3, 9, 8, 7}, 1000.0, 0.1, 0.0},
      {"cumulative average", 8, 8, {1, 8, 6, 5, 4}, 0.0, c10::nullopt, 0.0},
      {"mostly off", 8, 4, {2, 8, 5, 6, 7}, 0.0, 0.3, -2.0},
      {"every output off", 2, 3, {1, 2, 4, 3, 3}, 0.0, 0.1, -1000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto make = [&] {
      // Reseeding here gives every block from make() the same weights, without which the two sides
      // could not be compared.
      torch::manual_seed(21);
      Single3DBlock block(c.in, c.out);
      auto* norm = block->block[1]->as<torch::nn::BatchNorm3d>();
      norm->options.momentum(c.momentum);
      // The parameters are leaves that require gradients; changing them in place outside no-grad
      // mode would throw.
      torch::NoGradGuard no_grad;
      norm->weight.uniform_(0.5, 1.5);
      norm->bias.normal_(c.beta, 0.5);
      block->train();
      return block;
    };
    Single3DBlock fused = make(), reference = make();
    for (int step = 0; step < 2; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      torch::manual_seed(100 + step);
      const torch::Tensor data = torch::randn(c.input) * 2.0 + c.offset;
      // backward() on a non-scalar output needs a gradient of the same shape. Random values weight
      // every output differently, so errors cannot cancel as they might in a plain sum.
      const torch::Tensor upstream = torch::randn({c.input[0], c.out, c.input[2], c.input[3], c.input[4]});
      // Separate clones give each side its own leaf, so the two input gradients do not add up in
      // one tensor.
      const torch::Tensor x1 = data.clone().requires_grad_(true), x2 = data.clone().requires_grad_(true);
      const torch::Tensor y1 = fused->forward(x1);
      const torch::Tensor y2 = reference->block->forward(x2);  // LibTorch's Conv3d, BatchNorm3d, ReLU
      ASSERT_TRUE(torch::allclose(y1, y2, 1e-4, 1e-4)) << (y1 - y2).abs().max();
      // Gradients accumulate over backward() calls; clearing them makes the second step's
      // comparison cover that step alone.
      fused->zero_grad();
      reference->zero_grad();
      y1.backward(upstream);
      y2.backward(upstream);
      EXPECT_TRUE(torch::allclose(x1.grad(), x2.grad(), 1e-4, 1e-4)) << (x1.grad() - x2.grad()).abs().max();
      const auto p1 = fused->named_parameters(), p2 = reference->named_parameters();
      for (const auto& item : p1) {
        const torch::Tensor& g1 = item.value().grad();
        const torch::Tensor& g2 = p2[item.key()].grad();
        // The absolute tolerance grows with the largest reference gradient but does not fall below
        // 1e-4: a maximum of 50 allows 5e-3.
        const double scale = std::max(1.0, g2.abs().max().item<double>());
        EXPECT_TRUE(torch::allclose(g1, g2, 1e-4, 1e-4 * scale)) << item.key() << ": " << (g1 - g2).abs().max();
      }
      const auto b1 = fused->named_buffers(), b2 = reference->named_buffers();
      for (const auto& item : b1) {
        // Running statistics of an input centred on 1000 carry a larger rounding error, so the
        // absolute tolerance rises to 1e-5 × 1001, about 0.01.
        EXPECT_TRUE(torch::allclose(item.value(), b2[item.key()], 1e-5, 1e-5 * (1.0 + c.offset)))
            << item.key() << ": " << item.value() << " against " << b2[item.key()];
      }
    }
  }
}

// The normalisation's sums run over fixed chunks in a fixed order: the thread count changes
// no bit of a training step (this volume has two chunks per channel).
TEST_F(VoxstackTest, TrainingBlockGivesTheSameBitsOnAnyThreadCount) {
  const torch::Tensor data = torch::randn({1, 8, 20, 40, 50});
  const torch::Tensor upstream = torch::randn({1, 8, 20, 40, 50});
  auto run = [&](int threads) {
    // The thread count outlives the test, so the earlier value is put back after the step.
    const int before = at::get_num_threads();
    at::set_num_threads(threads);
    // Reseeded in each run, so that the thread count is the only difference between them.
    torch::manual_seed(4);
    Single3DBlock block(8, 8);
    block->train();
    const torch::Tensor x = data.clone().requires_grad_(true);
    const torch::Tensor y = block->forward(x);
    y.backward(upstream);
    at::set_num_threads(before);
    auto* norm = block->block[1]->as<torch::nn::BatchNorm3d>();
    // The tensors own their storage and remain valid after the block goes out of scope here.
    return std::vector<torch::Tensor>{y.detach(), x.grad(), norm->weight.grad(), norm->bias.grad(),
                                      norm->running_mean, norm->running_var};
  };
  const auto one = run(1), three = run(3);
  // Exact equality, not allclose: a sum split according to the thread count could round
  // differently in the last bits.
  for (std::size_t i = 0; i < one.size(); ++i) EXPECT_TRUE(torch::equal(one[i], three[i])) << "result " << i;
}

TEST_F(VoxstackTest, TrainingOnOneValuePerChannelIsRefusedAsByTheLibrary) {
  // One sample of one voxel leaves a channel a single value, from which no useful variance can be
  // taken. The block's own training path must refuse it just as the library's layers do.
  Single3DBlock block(1, 2);
  block->train();
  EXPECT_THROW(block->forward(torch::randn({1, 1, 1, 1, 1})), c10::Error);
  EXPECT_THROW(block->block->forward(torch::randn({1, 1, 1, 1, 1})), c10::Error);
}

}  // namespace
