/*
 * Checks HyperspectralNet from its stored weight names to a short training run. Data passes from
 * spectra(), which removes the continuum or only converts to float, through spectral_3d, se_block
 * and the encoder to the decoder, which also receives the encoder's skips. Several tests call
 * these modules by hand and compare the result with forward(), so a change to one path must be
 * matched in the other. Evaluation mode is set wherever two runs must agree without reseeding,
 * because dropout would otherwise draw different masks.
 */
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <ATen/autocast_mode.h>

#include <functional>

#include "tovra/io/weights.h"
#include "tovra/models/cubenet.h"
#include "tovra/models/losses.h"

namespace {

using namespace tovra::models;
using Shape = std::vector<int64_t>;
using NameList = std::vector<std::pair<std::string, Shape>>;

class CubenetTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so the random weights and inputs are the same whether a
  // test runs alone or after others.
  void SetUp() override { torch::manual_seed(0); }
};

// Turns the state dict into a list that can be compared with ==. The order is kept, so a module
// registered in another place fails the comparison even if names and shapes are unchanged. A
// scalar such as num_batches_tracked has the empty shape {}.
NameList names_of(const torch::nn::Module& module) {
  NameList names;
  for (const auto& item : tovra::io::state_dict(module)) {
    names.emplace_back(item.key(), item.value().sizes().vec());
  }
  return names;
}

// The stored weight format: every parameter and buffer name with its shape, in PyTorch's
// state_dict order.
const NameList kNames100x5 = {
      {"spectral_3d.stack.0.block.0.weight", {8, 1, 7, 3, 3}},
      {"spectral_3d.stack.0.block.0.bias", {8}},
      {"spectral_3d.stack.0.block.1.weight", {8}},
      {"spectral_3d.stack.0.block.1.bias", {8}},
      {"spectral_3d.stack.0.block.1.running_mean", {8}},
      {"spectral_3d.stack.0.block.1.running_var", {8}},
      {"spectral_3d.stack.0.block.1.num_batches_tracked", {}},
      {"spectral_3d.stack.1.block.0.weight", {8, 8, 7, 3, 3}},
      {"spectral_3d.stack.1.block.0.bias", {8}},
      {"spectral_3d.stack.1.block.1.weight", {8}},
      {"spectral_3d.stack.1.block.1.bias", {8}},
      {"spectral_3d.stack.1.block.1.running_mean", {8}},
      {"spectral_3d.stack.1.block.1.running_var", {8}},
      {"spectral_3d.stack.1.block.1.num_batches_tracked", {}},
      {"spectral_3d.stack.2.block.0.weight", {8, 8, 7, 3, 3}},
      {"spectral_3d.stack.2.block.0.bias", {8}},
      {"spectral_3d.stack.2.block.1.weight", {8}},
      {"spectral_3d.stack.2.block.1.bias", {8}},
      {"spectral_3d.stack.2.block.1.running_mean", {8}},
      {"spectral_3d.stack.2.block.1.running_var", {8}},
      {"spectral_3d.stack.2.block.1.num_batches_tracked", {}},
      {"se_block.fc.0.weight", {50, 800}},
      {"se_block.fc.0.bias", {50}},
      {"se_block.fc.2.weight", {800, 50}},
      {"se_block.fc.2.bias", {800}},
      {"encoder.enc1.block.0.weight", {32, 800, 3, 3}},
      {"encoder.enc1.block.0.bias", {32}},
      {"encoder.enc1.block.1.weight", {32}},
      {"encoder.enc1.block.1.bias", {32}},
      {"encoder.enc1.block.1.running_mean", {32}},
      {"encoder.enc1.block.1.running_var", {32}},
      {"encoder.enc1.block.1.num_batches_tracked", {}},
      {"encoder.enc1.block.4.weight", {32, 32, 3, 3}},
      {"encoder.enc1.block.4.bias", {32}},
      {"encoder.enc1.block.5.weight", {32}},
      {"encoder.enc1.block.5.bias", {32}},
      {"encoder.enc1.block.5.running_mean", {32}},
      {"encoder.enc1.block.5.running_var", {32}},
      {"encoder.enc1.block.5.num_batches_tracked", {}},
      {"encoder.enc2.block.0.weight", {64, 32, 3, 3}},
      {"encoder.enc2.block.0.bias", {64}},
      {"encoder.enc2.block.1.weight", {64}},
      {"encoder.enc2.block.1.bias", {64}},
      {"encoder.enc2.block.1.running_mean", {64}},
      {"encoder.enc2.block.1.running_var", {64}},
      {"encoder.enc2.block.1.num_batches_tracked", {}},
      {"encoder.enc2.block.4.weight", {64, 64, 3, 3}},
      {"encoder.enc2.block.4.bias", {64}},
      {"encoder.enc2.block.5.weight", {64}},
      {"encoder.enc2.block.5.bias", {64}},
      {"encoder.enc2.block.5.running_mean", {64}},
      {"encoder.enc2.block.5.running_var", {64}},
      {"encoder.enc2.block.5.num_batches_tracked", {}},
      {"encoder.enc3.block.0.weight", {128, 64, 3, 3}},
      {"encoder.enc3.block.0.bias", {128}},
      {"encoder.enc3.block.1.weight", {128}},
      {"encoder.enc3.block.1.bias", {128}},
      {"encoder.enc3.block.1.running_mean", {128}},
      {"encoder.enc3.block.1.running_var", {128}},
      {"encoder.enc3.block.1.num_batches_tracked", {}},
      {"encoder.enc3.block.4.weight", {128, 128, 3, 3}},
      {"encoder.enc3.block.4.bias", {128}},
      {"encoder.enc3.block.5.weight", {128}},
      {"encoder.enc3.block.5.bias", {128}},
      {"encoder.enc3.block.5.running_mean", {128}},
      {"encoder.enc3.block.5.running_var", {128}},
      {"encoder.enc3.block.5.num_batches_tracked", {}},
      {"encoder.enc4.block.0.weight", {256, 128, 3, 3}},
      {"encoder.enc4.block.0.bias", {256}},
      {"encoder.enc4.block.1.weight", {256}},
      {"encoder.enc4.block.1.bias", {256}},
      {"encoder.enc4.block.1.running_mean", {256}},
      {"encoder.enc4.block.1.running_var", {256}},
      {"encoder.enc4.block.1.num_batches_tracked", {}},
      {"encoder.enc4.block.4.weight", {256, 256, 3, 3}},
      {"encoder.enc4.block.4.bias", {256}},
      {"encoder.enc4.block.5.weight", {256}},
      {"encoder.enc4.block.5.bias", {256}},
      {"encoder.enc4.block.5.running_mean", {256}},
      {"encoder.enc4.block.5.running_var", {256}},
      {"encoder.enc4.block.5.num_batches_tracked", {}},
      {"encoder.bottleneck.block.0.weight", {512, 256, 3, 3}},
      {"encoder.bottleneck.block.0.bias", {512}},
      {"encoder.bottleneck.block.1.weight", {512}},
      {"encoder.bottleneck.block.1.bias", {512}},
      {"encoder.bottleneck.block.1.running_mean", {512}},
      {"encoder.bottleneck.block.1.running_var", {512}},
      {"encoder.bottleneck.block.1.num_batches_tracked", {}},
      {"encoder.bottleneck.block.4.weight", {512, 512, 3, 3}},
      {"encoder.bottleneck.block.4.bias", {512}},
      {"encoder.bottleneck.block.5.weight", {512}},
      {"encoder.bottleneck.block.5.bias", {512}},
      {"encoder.bottleneck.block.5.running_mean", {512}},
      {"encoder.bottleneck.block.5.running_var", {512}},
      {"encoder.bottleneck.block.5.num_batches_tracked", {}},
      {"decoder.up4.weight", {512, 256, 2, 2}},
      {"decoder.up4.bias", {256}},
      {"decoder.dec4.block.0.weight", {256, 512, 3, 3}},
      {"decoder.dec4.block.0.bias", {256}},
      {"decoder.dec4.block.1.weight", {256}},
      {"decoder.dec4.block.1.bias", {256}},
      {"decoder.dec4.block.1.running_mean", {256}},
      {"decoder.dec4.block.1.running_var", {256}},
      {"decoder.dec4.block.1.num_batches_tracked", {}},
      {"decoder.dec4.block.4.weight", {256, 256, 3, 3}},
      {"decoder.dec4.block.4.bias", {256}},
      {"decoder.dec4.block.5.weight", {256}},
      {"decoder.dec4.block.5.bias", {256}},
      {"decoder.dec4.block.5.running_mean", {256}},
      {"decoder.dec4.block.5.running_var", {256}},
      {"decoder.dec4.block.5.num_batches_tracked", {}},
      {"decoder.up3.weight", {256, 128, 2, 2}},
      {"decoder.up3.bias", {128}},
      {"decoder.dec3.block.0.weight", {128, 256, 3, 3}},
      {"decoder.dec3.block.0.bias", {128}},
      {"decoder.dec3.block.1.weight", {128}},
      {"decoder.dec3.block.1.bias", {128}},
      {"decoder.dec3.block.1.running_mean", {128}},
      {"decoder.dec3.block.1.running_var", {128}},
      {"decoder.dec3.block.1.num_batches_tracked", {}},
      {"decoder.dec3.block.4.weight", {128, 128, 3, 3}},
      {"decoder.dec3.block.4.bias", {128}},
      {"decoder.dec3.block.5.weight", {128}},
      {"decoder.dec3.block.5.bias", {128}},
      {"decoder.dec3.block.5.running_mean", {128}},
      {"decoder.dec3.block.5.running_var", {128}},
      {"decoder.dec3.block.5.num_batches_tracked", {}},
      {"decoder.up2.weight", {128, 64, 2, 2}},
      {"decoder.up2.bias", {64}},
      {"decoder.dec2.block.0.weight", {64, 128, 3, 3}},
      {"decoder.dec2.block.0.bias", {64}},
      {"decoder.dec2.block.1.weight", {64}},
      {"decoder.dec2.block.1.bias", {64}},
      {"decoder.dec2.block.1.running_mean", {64}},
      {"decoder.dec2.block.1.running_var", {64}},
      {"decoder.dec2.block.1.num_batches_tracked", {}},
      {"decoder.dec2.block.4.weight", {64, 64, 3, 3}},
      {"decoder.dec2.block.4.bias", {64}},
      {"decoder.dec2.block.5.weight", {64}},
      {"decoder.dec2.block.5.bias", {64}},
      {"decoder.dec2.block.5.running_mean", {64}},
      {"decoder.dec2.block.5.running_var", {64}},
      {"decoder.dec2.block.5.num_batches_tracked", {}},
      {"decoder.up1.weight", {64, 32, 2, 2}},
      {"decoder.up1.bias", {32}},
      {"decoder.dec1.block.0.weight", {32, 64, 3, 3}},
      {"decoder.dec1.block.0.bias", {32}},
      {"decoder.dec1.block.1.weight", {32}},
      {"decoder.dec1.block.1.bias", {32}},
      {"decoder.dec1.block.1.running_mean", {32}},
      {"decoder.dec1.block.1.running_var", {32}},
      {"decoder.dec1.block.1.num_batches_tracked", {}},
      {"decoder.dec1.block.4.weight", {32, 32, 3, 3}},
      {"decoder.dec1.block.4.bias", {32}},
      {"decoder.dec1.block.5.weight", {32}},
      {"decoder.dec1.block.5.bias", {32}},
      {"decoder.dec1.block.5.running_mean", {32}},
      {"decoder.dec1.block.5.running_var", {32}},
      {"decoder.dec1.block.5.num_batches_tracked", {}},
      {"decoder.out.weight", {5, 32, 1, 1}},
      {"decoder.out.bias", {5}},
};

// The layout for 30 bands, 4 classes, 4 filters, 2 spectral blocks and base width 16. Two blocks
// mean that there is no stack.2. The gate sees 30 × 4 = 120 channels and narrows them to 7, which
// fits 120 / 16 rounded down, as 800 / 16 = 50 does in the list above. The encoder widths double
// from 16 to 256, and each decoder block takes twice the channels its up-sampling gives: dec4
// receives 128 from up4 and 128 from the skip.
const NameList kNames30x4 = {
      {"spectral_3d.stack.0.block.0.weight", {4, 1, 7, 3, 3}},
      {"spectral_3d.stack.0.block.0.bias", {4}},
      {"spectral_3d.stack.0.block.1.weight", {4}},
      {"spectral_3d.stack.0.block.1.bias", {4}},
      {"spectral_3d.stack.0.block.1.running_mean", {4}},
      {"spectral_3d.stack.0.block.1.running_var", {4}},
      {"spectral_3d.stack.0.block.1.num_batches_tracked", {}},
      {"spectral_3d.stack.1.block.0.weight", {4, 4, 7, 3, 3}},
      {"spectral_3d.stack.1.block.0.bias", {4}},
      {"spectral_3d.stack.1.block.1.weight", {4}},
      {"spectral_3d.stack.1.block.1.bias", {4}},
      {"spectral_3d.stack.1.block.1.running_mean", {4}},
      {"spectral_3d.stack.1.block.1.running_var", {4}},
      {"spectral_3d.stack.1.block.1.num_batches_tracked", {}},
      {"se_block.fc.0.weight", {7, 120}},
      {"se_block.fc.0.bias", {7}},
      {"se_block.fc.2.weight", {120, 7}},
      {"se_block.fc.2.bias", {120}},
      {"encoder.enc1.block.0.weight", {16, 120, 3, 3}},
      {"encoder.enc1.block.0.bias", {16}},
      {"encoder.enc1.block.1.weight", {16}},
      {"encoder.enc1.block.1.bias", {16}},
      {"encoder.enc1.block.1.running_mean", {16}},
      {"encoder.enc1.block.1.running_var", {16}},
      {"encoder.enc1.block.1.num_batches_tracked", {}},
      {"encoder.enc1.block.4.weight", {16, 16, 3, 3}},
      {"encoder.enc1.block.4.bias", {16}},
      {"encoder.enc1.block.5.weight", {16}},
      {"encoder.enc1.block.5.bias", {16}},
      {"encoder.enc1.block.5.running_mean", {16}},
      {"encoder.enc1.block.5.running_var", {16}},
      {"encoder.enc1.block.5.num_batches_tracked", {}},
      {"encoder.enc2.block.0.weight", {32, 16, 3, 3}},
      {"encoder.enc2.block.0.bias", {32}},
      {"encoder.enc2.block.1.weight", {32}},
      {"encoder.enc2.block.1.bias", {32}},
      {"encoder.enc2.block.1.running_mean", {32}},
      {"encoder.enc2.block.1.running_var", {32}},
      {"encoder.enc2.block.1.num_batches_tracked", {}},
      {"encoder.enc2.block.4.weight", {32, 32, 3, 3}},
      {"encoder.enc2.block.4.bias", {32}},
      {"encoder.enc2.block.5.weight", {32}},
      {"encoder.enc2.block.5.bias", {32}},
      {"encoder.enc2.block.5.running_mean", {32}},
      {"encoder.enc2.block.5.running_var", {32}},
      {"encoder.enc2.block.5.num_batches_tracked", {}},
      {"encoder.enc3.block.0.weight", {64, 32, 3, 3}},
      {"encoder.enc3.block.0.bias", {64}},
      {"encoder.enc3.block.1.weight", {64}},
      {"encoder.enc3.block.1.bias", {64}},
      {"encoder.enc3.block.1.running_mean", {64}},
      {"encoder.enc3.block.1.running_var", {64}},
      {"encoder.enc3.block.1.num_batches_tracked", {}},
      {"encoder.enc3.block.4.weight", {64, 64, 3, 3}},
      {"encoder.enc3.block.4.bias", {64}},
      {"encoder.enc3.block.5.weight", {64}},
      {"encoder.enc3.block.5.bias", {64}},
      {"encoder.enc3.block.5.running_mean", {64}},
      {"encoder.enc3.block.5.running_var", {64}},
      {"encoder.enc3.block.5.num_batches_tracked", {}},
      {"encoder.enc4.block.0.weight", {128, 64, 3, 3}},
      {"encoder.enc4.block.0.bias", {128}},
      {"encoder.enc4.block.1.weight", {128}},
      {"encoder.enc4.block.1.bias", {128}},
      {"encoder.enc4.block.1.running_mean", {128}},
      {"encoder.enc4.block.1.running_var", {128}},
      {"encoder.enc4.block.1.num_batches_tracked", {}},
      {"encoder.enc4.block.4.weight", {128, 128, 3, 3}},
      {"encoder.enc4.block.4.bias", {128}},
      {"encoder.enc4.block.5.weight", {128}},
      {"encoder.enc4.block.5.bias", {128}},
      {"encoder.enc4.block.5.running_mean", {128}},
      {"encoder.enc4.block.5.running_var", {128}},
      {"encoder.enc4.block.5.num_batches_tracked", {}},
      {"encoder.bottleneck.block.0.weight", {256, 128, 3, 3}},
      {"encoder.bottleneck.block.0.bias", {256}},
      {"encoder.bottleneck.block.1.weight", {256}},
      {"encoder.bottleneck.block.1.bias", {256}},
      {"encoder.bottleneck.block.1.running_mean", {256}},
      {"encoder.bottleneck.block.1.running_var", {256}},
      {"encoder.bottleneck.block.1.num_batches_tracked", {}},
      {"encoder.bottleneck.block.4.weight", {256, 256, 3, 3}},
      {"encoder.bottleneck.block.4.bias", {256}},
      {"encoder.bottleneck.block.5.weight", {256}},
      {"encoder.bottleneck.block.5.bias", {256}},
      {"encoder.bottleneck.block.5.running_mean", {256}},
      {"encoder.bottleneck.block.5.running_var", {256}},
      {"encoder.bottleneck.block.5.num_batches_tracked", {}},
      {"decoder.up4.weight", {256, 128, 2, 2}},
      {"decoder.up4.bias", {128}},
      {"decoder.dec4.block.0.weight", {128, 256, 3, 3}},
      {"decoder.dec4.block.0.bias", {128}},
      {"decoder.dec4.block.1.weight", {128}},
      {"decoder.dec4.block.1.bias", {128}},
      {"decoder.dec4.block.1.running_mean", {128}},
      {"decoder.dec4.block.1.running_var", {128}},
      {"decoder.dec4.block.1.num_batches_tracked", {}},
      {"decoder.dec4.block.4.weight", {128, 128, 3, 3}},
      {"decoder.dec4.block.4.bias", {128}},
      {"decoder.dec4.block.5.weight", {128}},
      {"decoder.dec4.block.5.bias", {128}},
      {"decoder.dec4.block.5.running_mean", {128}},
      {"decoder.dec4.block.5.running_var", {128}},
      {"decoder.dec4.block.5.num_batches_tracked", {}},
      {"decoder.up3.weight", {128, 64, 2, 2}},
      {"decoder.up3.bias", {64}},
      {"decoder.dec3.block.0.weight", {64, 128, 3, 3}},
      {"decoder.dec3.block.0.bias", {64}},
      {"decoder.dec3.block.1.weight", {64}},
      {"decoder.dec3.block.1.bias", {64}},
      {"decoder.dec3.block.1.running_mean", {64}},
      {"decoder.dec3.block.1.running_var", {64}},
      {"decoder.dec3.block.1.num_batches_tracked", {}},
      {"decoder.dec3.block.4.weight", {64, 64, 3, 3}},
      {"decoder.dec3.block.4.bias", {64}},
      {"decoder.dec3.block.5.weight", {64}},
      {"decoder.dec3.block.5.bias", {64}},
      {"decoder.dec3.block.5.running_mean", {64}},
      {"decoder.dec3.block.5.running_var", {64}},
      {"decoder.dec3.block.5.num_batches_tracked", {}},
      {"decoder.up2.weight", {64, 32, 2, 2}},
      {"decoder.up2.bias", {32}},
      {"decoder.dec2.block.0.weight", {32, 64, 3, 3}},
      {"decoder.dec2.block.0.bias", {32}},
      {"decoder.dec2.block.1.weight", {32}},
      {"decoder.dec2.block.1.bias", {32}},
      {"decoder.dec2.block.1.running_mean", {32}},
      {"decoder.dec2.block.1.running_var", {32}},
      {"decoder.dec2.block.1.num_batches_tracked", {}},
      {"decoder.dec2.block.4.weight", {32, 32, 3, 3}},
      {"decoder.dec2.block.4.bias", {32}},
      {"decoder.dec2.block.5.weight", {32}},
      {"decoder.dec2.block.5.bias", {32}},
      {"decoder.dec2.block.5.running_mean", {32}},
      {"decoder.dec2.block.5.running_var", {32}},
      {"decoder.dec2.block.5.num_batches_tracked", {}},
      {"decoder.up1.weight", {32, 16, 2, 2}},
      {"decoder.up1.bias", {16}},
      {"decoder.dec1.block.0.weight", {16, 32, 3, 3}},
      {"decoder.dec1.block.0.bias", {16}},
      {"decoder.dec1.block.1.weight", {16}},
      {"decoder.dec1.block.1.bias", {16}},
      {"decoder.dec1.block.1.running_mean", {16}},
      {"decoder.dec1.block.1.running_var", {16}},
      {"decoder.dec1.block.1.num_batches_tracked", {}},
      {"decoder.dec1.block.4.weight", {16, 16, 3, 3}},
      {"decoder.dec1.block.4.bias", {16}},
      {"decoder.dec1.block.5.weight", {16}},
      {"decoder.dec1.block.5.bias", {16}},
      {"decoder.dec1.block.5.running_mean", {16}},
      {"decoder.dec1.block.5.running_var", {16}},
      {"decoder.dec1.block.5.num_batches_tracked", {}},
      {"decoder.out.weight", {4, 16, 1, 1}},
      {"decoder.out.bias", {4}},
};

TEST_F(CubenetTest, WeightNamesAndShapesAreTheStoredFormat) {
  // The two-argument form relies on the defaults, which the table fixes at 8 filters, 3 spectral
  // blocks and base width 32. Changing a default would make weights stored from a default network
  // unloadable.
  EXPECT_EQ(names_of(*HyperspectralNet(100, 5)), kNames100x5);
  // The positional order is bands, classes, filters, blocks, base width. Filters and blocks are
  // both small integers, so swapping them would compile; the options form below names each value
  // and must lead to the same list.
  EXPECT_EQ(names_of(*HyperspectralNet(30, 4, 4, 2, 16)), kNames30x4);
  EXPECT_EQ(names_of(*HyperspectralNet(HyperspectralNetOptions(30, 4).num_filters(4).num_blocks(2).base_filters(16))),
            kNames30x4);
}

TEST_F(CubenetTest, ComponentsAreSizedFromTheStacksOutChannels) {
  HyperspectralNet net(30, 4, 4, 2, 16);
  // 30 bands times 4 filters: the stack's band and filter axes are folded into one channel axis,
  // and the gate and the encoder must both be built for that product.
  EXPECT_EQ(net->spectral_3d->out_channels, 120);
  EXPECT_EQ(net->se_block->channels, 120);
  EXPECT_EQ(net->encoder->enc1->block[0]->as<torch::nn::Conv2d>()->options.in_channels(), 120);
  // The base width doubles four times on the way down: 16, 32, 64, 128, 256.
  EXPECT_EQ(net->encoder->bottleneck->block[0]->as<torch::nn::Conv2d>()->options.out_channels(), 256);
  EXPECT_EQ(net->spectral_3d->stack->size(), 2u);
}

TEST_F(CubenetTest, StageShapesForTheDefaultNetwork) {
  HyperspectralNet net(100, 5);
  // Evaluation mode makes the stages repeatable: dropout is off and batch normalisation uses its
  // stored statistics, so the modules called by hand and the later forward() see the same network.
  net->eval();
  const torch::Tensor x = torch::randn({2, 100, 32, 32});
  const torch::Tensor removed = net->continuum_removal->forward(x);
  EXPECT_EQ(removed.sizes().vec(), (Shape{2, 100, 32, 32}));
  const torch::Tensor stacked = net->spectral_3d->forward(removed);
  // The 3-D convolutions keep the 100 bands and the 32 × 32 pixels; the 8 filters for each band
  // then become 100 × 8 = 800 channels.
  EXPECT_EQ(stacked.sizes().vec(), (Shape{2, 800, 32, 32}));
  const torch::Tensor excited = net->se_block->forward(stacked);
  EXPECT_EQ(excited.sizes().vec(), (Shape{2, 800, 32, 32}));
  const auto [bottleneck, skips] = net->encoder->forward(excited);
  // Four halvings take 32 to 2, while the width grows from 32 to 512.
  EXPECT_EQ(bottleneck.sizes().vec(), (Shape{2, 512, 2, 2}));
  const torch::Tensor out = net->forward(x);
  EXPECT_EQ(out.sizes().vec(), (Shape{2, 5, 32, 32}));
  // Exact equality, not closeness: a batch of two goes through the modules one after another, so
  // the same operations run on the same values.
  EXPECT_TRUE(torch::equal(out, net->decoder->forward(bottleneck, skips)));
}

TEST_F(CubenetTest, OutputKeepsTheTileSizeForOddSizes) {
  HyperspectralNet net(6, 3, 2, 1, 4);
  // Evaluation mode: in training mode batch normalisation needs more than one value per
  // channel, which a single tile below 32 × 32 cannot give at the 1 × 1 bottleneck.
  net->eval();
  // Halving rounds down, so odd sizes lose pixels on the way: 37 goes to 18, 9, 4 and 2, and plain
  // doubling would only return to 32. The decoder has to come back to each skip's size and finally
  // to the tile's own. 17 and 31 both end at 1, the smallest bottleneck possible.
  for (const auto& [h, w] : std::vector<std::pair<int64_t, int64_t>>{{16, 16}, {20, 20}, {37, 53}, {17, 31}}) {
    EXPECT_EQ(net->forward(torch::randn({1, 6, h, w})).sizes().vec(), (Shape{1, 3, h, w})) << h << "x" << w;
  }
  // 15 goes to 7, 3, 1 and then 0, so 16 is the least height or width that survives four halvings.
  EXPECT_THROW(net->forward(torch::randn({1, 6, 15, 16})), c10::Error);
  EXPECT_THROW(net->forward(torch::randn({1, 7, 16, 16})), c10::Error);  // band count
  // The batch dimension is required; a single image without it is refused and not given one
  // silently.
  EXPECT_THROW(net->forward(torch::randn({6, 16, 16})), c10::Error);
}

TEST_F(CubenetTest, AnyFloatInputReachesContinuumRemovalAsFloat32) {
  HyperspectralNet net(6, 3, 2, 1, 4);
  net->eval();
  const torch::Tensor x = torch::randn({1, 6, 16, 16});
  const torch::Tensor expected = net->forward(x);
  EXPECT_TRUE(torch::allclose(net->forward(x.to(torch::kDouble)), expected, 1e-5, 1e-5));
  // Half precision has already rounded the values, so the reference is the rounded input converted
  // back to float, not the result for x itself.
  EXPECT_TRUE(torch::allclose(net->forward(x.to(torch::kHalf)), net->forward(x.to(torch::kHalf).to(torch::kFloat))));
  // The weights are float, so double input must not carry its type through to the output.
  EXPECT_EQ(net->forward(x.to(torch::kDouble)).scalar_type(), torch::kFloat);
}

TEST_F(CubenetTest, AutocastIsOffInsideTheScopeAndRestoredAfterErrors) {
  // The flag outlives this test, so it is cleared again near the end. Left on, it could change the
  // arithmetic of tests that run later.
  at::autocast::set_enabled(true);
  {
    AutocastOffScope scope;
    EXPECT_FALSE(at::autocast::is_enabled());
  }
  EXPECT_TRUE(at::autocast::is_enabled());
  try {
    // The scope has to restore the flag in its destructor, which also runs while an exception
    // unwinds the stack. A restore placed after the guarded work would be skipped here.
    AutocastOffScope scope;
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(at::autocast::is_enabled());
  HyperspectralNet net(6, 3, 2, 1, 4);
  net->eval();
  const torch::Tensor x = torch::randn({1, 6, 16, 16});
  // Turning autocast off within forward() must be invisible from outside: the flag is still on
  // afterwards, and the result has the same bits as a run without autocast.
  const torch::Tensor with_flag = net->forward(x);
  EXPECT_TRUE(at::autocast::is_enabled());
  at::autocast::set_enabled(false);
  EXPECT_TRUE(torch::equal(with_flag, net->forward(x)));
}

TEST_F(CubenetTest, UseFp16ChangesOnlyContinuumRemoval) {
  HyperspectralNet plain(6, 3, 2, 1, 4, false);
  HyperspectralNet fp16(6, 3, 2, 1, 4, true);
  EXPECT_FALSE(plain->continuum_removal->use_fp16);
  EXPECT_TRUE(fp16->continuum_removal->use_fp16);
  // The switch adds no parameter or buffer, so weights stored with either setting fit the other.
  EXPECT_EQ(names_of(*plain), names_of(*fp16));
}

TEST_F(CubenetTest, WithoutContinuumRemovalTheSpectraGoStraightToTheStack) {
  const auto options = HyperspectralNetOptions(6, 3).num_filters(2).num_blocks(1).base_filters(4);
  HyperspectralNet with(options);
  // Copies the shared options before switching continuum removal off, so that the two networks
  // differ in this one setting.
  HyperspectralNet without(HyperspectralNetOptions(options).continuum_removal(false));
  EXPECT_TRUE(with->removes_continuum());
  EXPECT_FALSE(without->removes_continuum());
  EXPECT_EQ(names_of(*with), names_of(*without)) << "the stored names do not depend on it";
  torch::NoGradGuard no_grad;
  // Only parameters are copied. The normalisation statistics are buffers, and they still agree
  // because neither network has yet run a forward pass in training mode. The in-place copy needs
  // the NoGradGuard above, since autograd refuses to overwrite a leaf that requires gradients.
  for (const auto& p : with->named_parameters()) without->named_parameters()[p.key()].copy_(p.value());
  // Values from -1 to 2 in double: the negative ones show that the plain path neither lifts nor
  // scales the spectra, and the type shows that it still converts them to float.
  const torch::Tensor x = torch::rand({1, 6, 20, 24}, torch::kDouble) * 3.0 - 1.0;
  EXPECT_TRUE(torch::equal(without->spectra(x), x.to(torch::kFloat)));
  EXPECT_TRUE(torch::equal(with->spectra(x), with->continuum_removal->forward(x.to(torch::kFloat))));
  with->eval();
  without->eval();
  // The same weights on the spectra as they are give what the network with continuum
  // removal gives on spectra that are already their own continuum-removed selves.
  const torch::Tensor removed = with->continuum_removal->forward(x.to(torch::kFloat));
  EXPECT_TRUE(torch::allclose(without->forward(removed), with->forward(x), 1e-5, 1e-5));
  // The opposite check: with equal weights the raw spectra must give a clearly different result,
  // otherwise the equality above would also hold if the switch did nothing.
  EXPECT_FALSE(torch::allclose(without->forward(x), with->forward(x), 1e-3, 1e-3));
}

// A whole scene's gate is folded into the encoder's first convolution; the network must
// compute what its modules compute one after another: outputs and every gradient, in
// training (dropout drawn from the same seed) and in evaluation, and for a batch of two
// (which keeps the modules' own path) against the same images one at a time in evaluation.
TEST_F(CubenetTest, TheFoldedGateGivesWhatTheModulesGiveInTurn) {
  HyperspectralNet net(10, 4, 3, 2, 4);
  const torch::Tensor x = torch::rand({1, 10, 33, 35}) + 0.1;
  // The reference path, one module after another without folding. It leaves out the conversion to
  // float, so it must be given float input.
  auto in_turn = [&](const torch::Tensor& input) {
    torch::Tensor y = net->continuum_removal->forward(input);
    y = net->se_block->forward(net->spectral_3d->forward(y));
    auto [bottleneck, skips] = net->encoder->forward(y);
    return net->decoder->forward(bottleneck, skips);
  };
  // Runs backward from the sum of squares and returns the gradients in the order of parameters().
  // They are cleared first because backward() adds to what is there, and cloned so that the next
  // run cannot alter the list already returned.
  auto gradients = [&](const torch::Tensor& out) {
    net->zero_grad();
    (out * out).sum().backward();
    std::vector<torch::Tensor> grads;
    for (const auto& p : net->parameters()) grads.push_back(p.grad().clone());
    return grads;
  };
  net->train();
  // The seed is set directly before each of the two training passes, so both draw the same dropout
  // masks, provided that they ask for random numbers in the same order. The first pass updates the
  // running statistics of the normalisations, but this does not disturb the second, since training
  // mode normalises by the current batch.
  torch::manual_seed(7);
  const torch::Tensor folded = net->forward(x);
  const auto folded_grads = gradients(folded);
  torch::manual_seed(7);
  const torch::Tensor reference = in_turn(x);
  const auto reference_grads = gradients(reference);
  EXPECT_TRUE(torch::allclose(folded, reference, 1e-5, 1e-5)) << (folded - reference).abs().max();
  // Must hold before the loop below, which uses one index for both lists.
  ASSERT_EQ(folded_grads.size(), reference_grads.size());
  // Rounding apart, relative to each gradient's scale and to the network's (the biases
  // before a normalisation have gradients that are rounding alone: zero in exact arithmetic).
  double largest = 0.0;
  for (const auto& g : reference_grads) largest = std::max(largest, g.abs().max().item<double>());
  for (std::size_t i = 0; i < folded_grads.size(); ++i) {
    const double difference = (folded_grads[i] - reference_grads[i]).abs().max().item<double>();
    // The first term allows for rounding in proportion to the parameter's own gradient, the second
    // in proportion to the largest gradient of the network. If that largest value is 10, a
    // gradient that should be zero may still differ by 1e-5; with the first term alone, noise
    // around zero would fail.
    EXPECT_LE(difference, 1e-5 * reference_grads[i].abs().max().item<double>() + 1e-6 * largest)
        << "parameter " << i;
  }
  net->eval();
  torch::NoGradGuard no_grad;
  EXPECT_TRUE(torch::allclose(net->forward(x), in_turn(x), 1e-5, 1e-5));
  // The second image is the first one mirrored left to right, so the two differ and a mix-up
  // between the images of a batch would show in the comparisons below.
  const torch::Tensor pair = torch::cat({x, x.flip(3)});
  const torch::Tensor batched = net->forward(pair);
  EXPECT_TRUE(torch::allclose(batched[0], net->forward(x)[0], 1e-5, 1e-5));
  EXPECT_TRUE(torch::allclose(batched[1], net->forward(x.flip(3))[0], 1e-5, 1e-5));
}

// The gate squeezes each channel by its mean over the pixels: the same bits as the library's
// mean, for the gate and for the gradient it sends back to the features (a batch of two
// images with another gradient reaching the features beside the gate's, as in the network).
TEST_F(CubenetTest, TheGateSqueezesByTheLibrarysMean) {
  SEBlock se(12, 4);
  const torch::Tensor x = torch::randn({2, 12, 9, 13}).requires_grad_(true);
  // Gives each gate value its own gradient. A plain sum would send the same value to all of them
  // and could hide channels that were swapped on the way back.
  const torch::Tensor weight = torch::randn({2, 12});
  const torch::Tensor other = torch::randn({2, 12, 9, 13});
  auto run = [&](bool library_mean) {
    // Both runs share the leaf x, and backward() accumulates into its gradient. Without the reset
    // the second run would return the sum of both.
    x.mutable_grad().reset();
    // Both variants use the same fc layers, so only the way the mean is taken can make a
    // difference.
    const torch::Tensor gate = library_mean ? se->fc->forward(x.mean({2, 3})) : se->gate(x);
    ((gate * weight).sum() + (x * other).sum()).backward();
    return std::make_pair(gate.detach(), x.grad().clone());
  };
  const auto [gate, grad] = run(false);
  const auto [reference_gate, reference_grad] = run(true);
  EXPECT_TRUE(torch::equal(gate, reference_gate));
  EXPECT_TRUE(torch::equal(grad, reference_grad)) << (grad - reference_grad).abs().max();
}

// How far one pixel of the input moves a stage's output (the largest row or column offset of
// an output pixel that changes): the stage run on the scene x with a deep dip in the middle of
// the pixel's spectrum at (row, column) (which its continuum cannot remove), against its
// output `unpoked` for x.
int64_t measured_reach(const std::function<torch::Tensor(const torch::Tensor&)>& stage, const torch::Tensor& x,
                       const torch::Tensor& unpoked, int64_t row, int64_t column) {
  torch::Tensor poked = x.clone();
  // Sets the inner bands of this one pixel to 0.05 and leaves the first and last as they are: with
  // 5 bands, bands 1 to 3 change. The ends still carry the hull, so the dip stays visible after
  // continuum removal.
  poked.index_put_({0, torch::indexing::Slice(1, x.size(1) - 1), row, column}, 0.05);
  // Marks the output values that differ at all, merges the batch and channel axes, and keeps a
  // pixel if any channel moved. nonzero() then lists those pixels as (row, column) pairs. Exact
  // comparison works only if the stage gives the same bits for the same input, so the network must
  // be in evaluation mode.
  const torch::Tensor moved = stage(poked).ne(unpoked).flatten(0, -3).any(0).nonzero();
  // No pixel moved; -1 keeps this apart from a reach of 0, where only the poked pixel itself
  // changes. The maximum below would also fail on an empty list.
  if (moved.size(0) == 0) return -1;
  // The larger of the row and column offsets counts, over all moved pixels. For a poke at (10,
  // 10), a change at (8, 13) has offsets 2 and 3 and so gives a reach of 3.
  return (moved - torch::tensor({row, column}, torch::kLong)).abs().max().item<int64_t>();
}

// The receptive field a network reports is the one its layers have, for other depths than
// the default: the spectral stack and the encoder's first convolution reach exactly as far as
// reported (one pixel a block, and one more), and the whole network, poked at every place on
// its pooling grid, never farther, though within two grid cells (the poolings and
// up-samplings, which reach one side each, are counted on both).
TEST_F(CubenetTest, TheReportedReceptiveFieldIsTheMeasuredOne) {
  struct Case {
    int64_t blocks, filters, base;
    bool continuum_removal;
  };
  // The three cases vary depth, width and continuum removal together. Depth should move the
  // reported field; the widths are kept small because the whole network runs many times on a large
  // scene.
  for (const Case& c : {Case{1, 2, 4, true}, Case{2, 1, 2, false}, Case{5, 2, 2, true}}) {
    SCOPED_TRACE(::testing::Message() << c.blocks << " spectral blocks");
    HyperspectralNet net(HyperspectralNetOptions(5, 3)
                             .num_filters(c.filters)
                             .num_blocks(c.blocks)
                             .base_filters(c.base)
                             .continuum_removal(c.continuum_removal));
    {
      // Biases above zero keep the ReLUs open, so that every path of the field carries.
      torch::NoGradGuard no_grad;
      for (auto& p : net->named_parameters()) {
        // Matches each parameter whose name ends in "bias", those of the normalisations included.
        // The length is tested first because size() - 4 is unsigned and would wrap around for a
        // shorter name.
        if (p.key().size() >= 4 && p.key().compare(p.key().size() - 4, 4, "bias") == 0) p.value().uniform_(0.2, 0.6);
      }
      // The squeeze-and-excitation gate is a mean over the whole scene: weights of 0 into its
      // last layer make it a constant, which leaves the convolutions' reach to measure.
      net->se_block->fc->ptr(2)->as<torch::nn::Linear>()->weight.zero_();
    }
    // Needed for the measurement itself: with batch statistics, one changed pixel would shift the
    // mean of its channel and so move pixels all over the scene, and dropout would change the
    // output without any poke.
    net->eval();
    const ReceptiveField field = net->receptive_field();
    const int64_t grid = net->pooling_grid();
    // Four poolings by two: a shift of the scene by 16 pixels meets the pooling cells in the same
    // position again.
    EXPECT_EQ(grid, 16);
    const auto spectral = [&](const torch::Tensor& x) { return net->spectral_3d->forward(net->spectra(x)); };
    // Each probe starts from the input and includes the stages before it, so a measured reach is
    // counted in input pixels from the beginning of the network.
    const auto first = [&](const torch::Tensor& x) { return net->encoder->enc1->first(spectral(x)); };
    const auto whole = [&](const torch::Tensor& x) { return net->forward(x); };
    // Large enough that the border never cuts the field. With w for field.whole, the size is 2w +
    // 48 and the centre w + 24. The farthest poke lies at w + 39 and the last pixel at 2w + 47,
    // which still leaves w + 8 pixels beyond it, and more on the other side.
    const int64_t size = 2 * field.whole + 3 * grid, centre = size / 2;
    const torch::Tensor x = torch::rand({1, 5, size, size}) + 0.5;
    torch::InferenceMode guard;
    // Each spectral block has a 3 × 3 spatial kernel and so adds one pixel in each direction: 5
    // blocks reach 5 pixels.
    EXPECT_EQ(measured_reach(spectral, x, spectral(x), centre, centre), c.blocks);
    EXPECT_EQ(field.spectral, c.blocks);
    EXPECT_EQ(measured_reach(first, x, first(x), centre, centre), field.first);
    const torch::Tensor unpoked = whole(x);
    int64_t farthest = 0;
    // How far a pixel's influence spreads depends on where it lies within its pooling cell, so all
    // 16 positions are tried. Moving along the diagonal takes rows and columns through them
    // together, and the farthest reach is kept.
    for (int64_t place = 0; place < grid; ++place) {
      farthest = std::max(farthest, measured_reach(whole, x, unpoked, centre + place, centre + place));
    }
    // The reported field is an upper bound, so tiles cut with that much margin would miss nothing.
    // The next check keeps the bound from being needlessly wide: it must lie less than 32 pixels
    // above the measured reach.
    EXPECT_LE(farthest, field.whole);
    EXPECT_GT(farthest, field.whole - 2 * grid);
  }
}

TEST_F(CubenetTest, ATinySceneIsLearnt) {
  // Two classes with different spectra in the left and right halves.
  const int64_t bands = 8;
  // Noise with a standard deviation of 0.1, small beside the spectra added below, whose values
  // reach 1. narrow() returns a view, so the additions write into the cube itself.
  torch::Tensor cube = torch::randn({1, bands, 32, 32}) * 0.1;
  cube.narrow(3, 0, 16) += torch::linspace(-1, 1, bands).view({1, bands, 1, 1});
  // square() applies to the added ramp and not to the cube. The right half therefore gets a
  // valley, from 1 at both ends to about 0.02 in the middle bands, against the left half's
  // straight rise from -1 to 1.
  cube.narrow(3, 16, 16) += torch::linspace(1, -1, bands).view({1, bands, 1, 1}).square();
  torch::Tensor target = torch::ones({1, 32, 32}, torch::kLong);
  target.narrow(2, 16, 16).fill_(2);
  // Must follow the class 2 fill, which would otherwise overwrite the right half of these rows.
  // The criterion skips the 64 pixels of class 0.
  target.narrow(1, 0, 2).fill_(0);  // unlabelled rows
  // Three outputs for two classes, because index 0 is kept for unlabelled pixels. The network
  // stays in training mode; a single 32 × 32 image is just enough for that, since the 2 × 2
  // bottleneck gives the normalisation four values per channel.
  HyperspectralNet net(bands, 3, 2, 1, 4);
  torch::optim::AdamW optimiser(net->parameters(), torch::optim::AdamWOptions(1e-2).weight_decay(1e-4));
  const Criterion criterion = build_criterion("ce");
  std::vector<double> losses;
  for (int step = 0; step < 20; ++step) {
    // Gradients add up across backward() calls, so without clearing them each step would also
    // follow those of the steps before.
    optimiser.zero_grad();
    torch::Tensor loss = criterion(net->forward(cube), target);
    loss.backward();
    optimiser.step();
    losses.push_back(loss.item<double>());
  }
  // The first loss is taken before any update and the last after 19 of them. Halving the loss
  // shows that gradients reach the weights through the whole network, without depending on an
  // exact value.
  EXPECT_LT(losses.back(), 0.5 * losses.front());
}

}  // namespace
