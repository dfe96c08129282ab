#include <gtest/gtest.h>
#include <torch/torch.h>

#include "tovra/models/voxstack.h"

namespace {

using namespace tovra::models;

class VoxstackTest : public ::testing::Test {
 protected:
  void SetUp() override { torch::manual_seed(0); }
};

TEST_F(VoxstackTest, DefaultStackHasThreeBlocksWithSamePadding) {
  Spectral3DStack stack(100);
  EXPECT_EQ(stack->out_channels, 800);
  ASSERT_EQ(stack->stack->size(), 3u);
  const std::vector<std::pair<int64_t, int64_t>> filters = {{1, 8}, {8, 8}, {8, 8}};
  for (std::size_t i = 0; i < 3; ++i) {
    auto block = stack->stack[i]->as<Single3DBlock>();
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(block->block->size(), 3u);
    auto conv = block->block[0]->as<torch::nn::Conv3d>();
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(conv->options.in_channels(), filters[i].first);
    EXPECT_EQ(conv->options.out_channels(), filters[i].second);
    EXPECT_EQ(at::IntArrayRef(conv->options.kernel_size()).vec(), (std::vector<int64_t>{7, 3, 3}));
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
  Spectral3DStack stack(10, 5, 1);
  ASSERT_EQ(stack->stack->size(), 1u);
  EXPECT_EQ(stack->stack[0]->as<Single3DBlock>()->block[0]->as<torch::nn::Conv3d>()->options.out_channels(), 5);
  EXPECT_EQ(stack->out_channels, 50);
}

TEST_F(VoxstackTest, FoldedChannelsPutTheFilterOutside) {
  Spectral3DStack stack(100);
  stack->eval();
  const torch::Tensor x = torch::randn({1, 100, 5, 6});
  const torch::Tensor five = stack->stack->forward(x.unsqueeze(1));
  const torch::Tensor folded = stack->forward(x);
  // Channel f × D + d is filter f at band d: channel 100 is filter 1 at band 0.
  EXPECT_TRUE(torch::equal(folded[0][100], five[0][1][0]));
  EXPECT_TRUE(torch::equal(folded[0][3 * 0 + 7], five[0][0][7]));
  EXPECT_TRUE(torch::equal(folded[0][7 * 100 + 99], five[0][7][99]));
}

TEST_F(VoxstackTest, BandCountIsNotCheckedAndEvenKernelsGrowTheAxis) {
  Spectral3DStack stack(100, 2, 3);
  EXPECT_EQ(stack->forward(torch::randn({1, 40, 8, 8})).size(1), 80);  // not out_channels
  Spectral3DStack even(10, 2, 3, Kernel3d{4, 3, 3});
  EXPECT_EQ(even->forward(torch::randn({1, 10, 8, 8})).size(1), 2 * (10 + 3));
}

TEST_F(VoxstackTest, RejectsInputsWithoutFourAxes) {
  Spectral3DStack stack(10);
  EXPECT_THROW(stack->forward(torch::randn({10, 8, 8})), c10::Error);
  EXPECT_THROW(stack->forward(torch::randn({1, 1, 10, 8, 8})), c10::Error);
}

TEST_F(VoxstackTest, ChannelsLast3dGivesTheSameValues) {
  Spectral3DStack stack(12, 4, 2);
  stack->eval();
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
  const torch::Tensor normalised = block->block[1]->as<torch::nn::BatchNorm3d>()->forward(
      block->block[0]->as<torch::nn::Conv3d>()->forward(x));
  const torch::Tensor out = block->block[2]->as<torch::nn::ReLU>()->forward(normalised);
  EXPECT_EQ(out.data_ptr(), normalised.data_ptr());
  EXPECT_GE(out.min().item<float>(), 0.0f);
}

}  // namespace
