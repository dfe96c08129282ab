/*
 * Builds small ConvBlock and Encoder2D modules and checks their layers, output shapes, channel
 * widths, dropout and input limits. The encoder hands back a pair, the bottleneck first and then
 * four skips from the finest to the coarsest, and the shape and dropout tests read it in that
 * order. The fixture seeds torch before each test, so no test depends on the random numbers
 * another one drew.
 */
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "tovra/models/planenc.h"

namespace {

using namespace tovra::models;
using Shape = std::vector<int64_t>;

class PlanencTest : public ::testing::Test {
 protected:
  // Weights, inputs and dropout masks come from this generator, so it must be seeded before a test
  // builds its modules.
  void SetUp() override { torch::manual_seed(0); }
};

TEST_F(PlanencTest, ConvBlockHasDropoutBetweenTheConvolutionsOnly) {
  ConvBlock block(3, 5, 0.25);
  // Fatal on a mismatch, because the indexing below needs all seven layers to exist.
  ASSERT_EQ(block->block->size(), 7u);
  EXPECT_NE(block->block[0]->as<torch::nn::Conv2d>(), nullptr);
  EXPECT_NE(block->block[1]->as<torch::nn::BatchNorm2d>(), nullptr);
  EXPECT_TRUE(block->block[2]->as<torch::nn::ReLU>()->options.inplace());
  ASSERT_NE(block->block[3]->as<torch::nn::Dropout2d>(), nullptr);
  EXPECT_DOUBLE_EQ(block->block[3]->as<torch::nn::Dropout2d>()->options.p(), 0.25);
  auto conv2 = block->block[4]->as<torch::nn::Conv2d>();
  ASSERT_NE(conv2, nullptr);
  EXPECT_EQ(conv2->options.in_channels(), 5);
  EXPECT_EQ(at::IntArrayRef(conv2->options.kernel_size()).vec(), (Shape{3, 3}));
  EXPECT_NE(block->block[5]->as<torch::nn::BatchNorm2d>(), nullptr);
  EXPECT_TRUE(block->block[6]->as<torch::nn::ReLU>()->options.inplace());
  EXPECT_DOUBLE_EQ(ConvBlock(3, 5)->block[3]->as<torch::nn::Dropout2d>()->options.p(), 0.3);
}

Shape shape(const torch::Tensor& t) { return t.sizes().vec(); }

TEST_F(PlanencTest, EncoderShapesHalveAtEveryStage) {
  struct Case {
    int64_t base, h, w;
    std::vector<Shape> skips;
    Shape bottleneck;
  };
  // Heights and widths are halved rounding down, and the odd sizes pin that: 37 × 53 gives 18 ×
  // 26, 9 × 13, 4 × 6 and 2 × 3, while the channels double from base at each stage.
  const std::vector<Case> cases = {
      {32, 32, 32, {{2, 32, 32, 32}, {2, 64, 16, 16}, {2, 128, 8, 8}, {2, 256, 4, 4}}, {2, 512, 2, 2}},
      {8, 20, 20, {{2, 8, 20, 20}, {2, 16, 10, 10}, {2, 32, 5, 5}, {2, 64, 2, 2}}, {2, 128, 1, 1}},
      {4, 37, 53, {{2, 4, 37, 53}, {2, 8, 18, 26}, {2, 16, 9, 13}, {2, 32, 4, 6}}, {2, 64, 2, 3}},
  };
  for (const Case& c : cases) {
    Encoder2D encoder(6, c.base);
    const auto [bottleneck, skips] = encoder->forward(torch::randn({2, 6, c.h, c.w}));
    ASSERT_EQ(skips.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(shape(skips[i]), c.skips[i]) << c.h << "x" << c.w;
    EXPECT_EQ(shape(bottleneck), c.bottleneck);
  }
}

TEST_F(PlanencTest, DefaultBaseFiltersIs64) {
  Encoder2D encoder(3);
  const std::vector<int64_t> expected = {64, 128, 256, 512, 1024};
  std::vector<ConvBlock> blocks = {encoder->enc1, encoder->enc2, encoder->enc3, encoder->enc4,
                                         encoder->bottleneck};
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i]->block[0]->as<torch::nn::Conv2d>()->options.out_channels(), expected[i]);
  }
}

TEST_F(PlanencTest, DropoutMakesTrainingPassesDifferButNotEvaluation) {
  Encoder2D encoder(3, 4);
  const torch::Tensor x = torch::randn({1, 3, 32, 32});
  encoder->eval();
  EXPECT_TRUE(torch::equal(encoder->forward(x).first, encoder->forward(x).first));
  encoder->train();
  // In training mode batch norm normalises both passes by the statistics of the same batch, so the
  // difference comes from newly drawn dropout masks.
  EXPECT_FALSE(torch::equal(encoder->forward(x).second[1], encoder->forward(x).second[1]));
}

TEST_F(PlanencTest, RejectsTilesBelowSixteenAndWrongChannels) {
  Encoder2D encoder(3, 4);
  // Four halvings take 15 to 7, 3, 1 and then 0, while 16 still leaves 1. The second input is
  // large enough and fails on its four channels alone.
  EXPECT_THROW(encoder->forward(torch::randn({1, 3, 15, 32})), c10::Error);
  EXPECT_THROW(encoder->forward(torch::randn({1, 4, 16, 16})), c10::Error);
}

}  // namespace
