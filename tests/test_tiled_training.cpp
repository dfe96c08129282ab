// Training by tiles: a step's gradient accumulated over tiles with the receptive field's halo
// is the whole-scene step's gradient, and a run by tiles trains, evaluates and resumes.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "tovra/models/cubenet.h"
#include "tovra/models/losses.h"
#include "tovra/models/tiling.h"

namespace {

using tovra::models::HyperspectralNet;

// Random biases above zero open the ReLUs, so that the whole receptive field counts.
void open_the_relus(HyperspectralNet& net) {
  torch::NoGradGuard no_grad;
  for (auto& p : net->named_parameters()) {
    if (p.key().size() >= 4 && p.key().compare(p.key().size() - 4, 4, "bias") == 0) p.value().uniform_(0.2, 0.6);
  }
}

torch::Tensor smooth_scene(int64_t bands, int64_t height, int64_t width) {
  torch::Tensor x = torch::randn({1, bands, height / 8 + 1, width / 8 + 1});
  x = torch::nn::functional::interpolate(x, torch::nn::functional::InterpolateFuncOptions()
                                                .size(std::vector<int64_t>{height, width})
                                                .mode(torch::kBilinear)
                                                .align_corners(false));
  return x + 0.3 * torch::randn({1, bands, height, width});
}

// Every parameter's gradient (but the gate's, see below), flattened into one vector.
torch::Tensor gradients(HyperspectralNet& net) {
  std::vector<torch::Tensor> parts;
  for (const auto& p : net->named_parameters()) {
    if (p.key().rfind("se_block.", 0) == 0) continue;
    parts.push_back(p.value().grad().reshape({-1}).clone());
  }
  return torch::cat(parts);
}

TEST(TiledTraining, AStepsGradientOverTilesIsTheWholeScenesGradient) {
  struct Case {
    int64_t height, width, tile;
    const char* loss;
  };
  // Tiles off the pooling grid and of uneven edges; scored pixels in some tiles only.
  for (const Case& c : {Case{200, 170, 48, "ce"}, Case{161, 190, 64, "focal"}, Case{120, 100, 40, "squared_ce"}}) {
    SCOPED_TRACE(::testing::Message() << c.height << " × " << c.width << " by tiles of " << c.tile << ", " << c.loss);
    torch::manual_seed(11);
    HyperspectralNet net(tovra::models::HyperspectralNetOptions(5, 4).num_filters(2).num_blocks(1).base_filters(4));
    open_the_relus(net);
    // Batch normalisation and the squeeze-and-excitation gate are the step's per-tile
    // statistics: fixed statistics (evaluation mode) and a gate that does not depend on its
    // mean (excitation weights 0) leave everything else to compare.
    net->eval();
    {
      torch::NoGradGuard no_grad;
      for (auto& p : net->se_block->named_parameters()) {
        if (p.key() == "fc.2.weight") p.value().zero_();
      }
    }
    const torch::Tensor x = smooth_scene(5, c.height, c.width);
    torch::Tensor target = torch::randint(1, 4, {1, c.height, c.width}, torch::kLong);
    target.masked_fill_(torch::rand({1, c.height, c.width}).gt(0.05), 0);          // 5 % scored
    target.index_put_({0, torch::indexing::Slice(0, c.height / 2), torch::indexing::Slice(0, c.width / 2)}, 0);
    const auto criterion = tovra::models::build_criterion(c.loss, 2.0, 0);

    net->zero_grad();
    const torch::Tensor whole_loss = criterion(net->forward(x), target);
    whole_loss.backward();
    const torch::Tensor whole = gradients(net);

    net->zero_grad();
    const double tiled_loss = tovra::models::tiled_training_step(*net, x, target, criterion, c.tile,
                                                               tovra::models::tile_halo(*net), false);
    const torch::Tensor tiled = gradients(net);
    EXPECT_NEAR(tiled_loss, whole_loss.item<double>(), 1e-5 * std::abs(whole_loss.item<double>()));
    const double scale = whole.abs().max().item<double>();
    ASSERT_GT(scale, 0.0);
    EXPECT_LT((tiled - whole).abs().max().item<double>(), 1e-4 * scale);

    // Without the halo the tiles miss their context: the comparison above can tell.
    net->zero_grad();
    tovra::models::tiled_training_step(*net, x, target, criterion, c.tile, 0, false);
    EXPECT_GT((gradients(net) - whole).abs().max().item<double>(), 1e-3 * scale);
  }
}

TEST(TiledTraining, TilesWithoutScoredPixelsAreSkippedAndBadSizesRefused) {
  torch::manual_seed(5);
  HyperspectralNet net(tovra::models::HyperspectralNetOptions(3, 3).num_filters(1).num_blocks(1).base_filters(4));
  const torch::Tensor x = torch::randn({1, 3, 64, 64});
  const auto criterion = tovra::models::build_criterion("ce", 2.0, 0);
  // Nothing scored: no tile runs, no loss, no gradient.
  net->zero_grad();
  EXPECT_EQ(tovra::models::tiled_training_step(*net, x, torch::zeros({1, 64, 64}, torch::kLong), criterion, 16, 16, false),
            0.0);
  for (const auto& p : net->parameters()) EXPECT_TRUE(!p.grad().defined() || p.grad().abs().sum().item<double>() == 0.0);
  EXPECT_THROW(tovra::models::tiled_training_step(*net, x, torch::zeros({1, 64, 64}, torch::kLong), criterion, 0, 16, false),
               c10::ValueError);
  EXPECT_THROW(tovra::models::tiled_training_step(*net, x, torch::zeros({1, 32, 64}, torch::kLong), criterion, 16, 16, false),
               c10::Error);
  EXPECT_THROW(tovra::models::tiled_training_step(*net, x, torch::ones({1, 64, 64}, torch::kLong), criterion, 16, 16, false,
                                                  2, 2),
               c10::ValueError);
}

// Ranks share a step's tiles: each runs some, and their losses and gradients add up to the
// step of one process (the sum over ranks is the caller's all-reduce).
TEST(TiledTraining, RanksTilesAddUpToTheWholeStep) {
  torch::manual_seed(9);
  HyperspectralNet net(tovra::models::HyperspectralNetOptions(3, 3).num_filters(1).num_blocks(1).base_filters(4));
  open_the_relus(net);
  net->eval();
  const torch::Tensor x = smooth_scene(3, 70, 50);
  torch::Tensor target = torch::randint(1, 3, {1, 70, 50}, torch::kLong);
  target.masked_fill_(torch::rand({1, 70, 50}).gt(0.1), 0);
  const auto criterion = tovra::models::build_criterion("ce", 2.0, 0);
  const auto step = [&](int64_t rank, int64_t world) {
    net->zero_grad();
    const double loss = tovra::models::tiled_training_step(*net, x, target, criterion, 16, 32, false, rank, world);
    return std::make_pair(loss, gradients(net));
  };
  const auto [one_loss, one] = step(0, 1);
  const auto [loss0, grad0] = step(0, 2);
  const auto [loss1, grad1] = step(1, 2);
  EXPECT_GT(loss0, 0.0);
  EXPECT_GT(loss1, 0.0);
  EXPECT_NEAR(loss0 + loss1, one_loss, 1e-6 * one_loss);
  EXPECT_LT((grad0 + grad1 - one).abs().max().item<double>(), 1e-5 * one.abs().max().item<double>());
}

}  // namespace
