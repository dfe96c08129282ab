// Prediction by tiles: the same classes as the whole scene at once, from reads bounded by
// the tile and its halo.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "tovra/io/weights.h"
#include "tovra/models/cubenet.h"
#include "tovra/models/tiling.h"
#include "tovra/rssp/predict.h"

namespace {

// Random weights let most ReLUs sit at zero, which hides how far a network sees; biases
// above zero open them, as training does, so that the whole receptive field counts.
void open_the_relus(tovra::models::HyperspectralNet& net) {
  torch::NoGradGuard no_grad;
  for (auto& p : net->named_parameters()) {
    if (p.key().size() >= 4 && p.key().compare(p.key().size() - 4, 4, "bias") == 0) p.value().uniform_(0.2, 0.6);
  }
}

// The network's probabilities for a scene held in memory, whole (tile 0) or by tiles.
torch::Tensor probabilities(tovra::models::HyperspectralNet& net, const torch::Tensor& x, int64_t tile) {
  return tovra::models::scene_probabilities(*net, tovra::models::windows_of(x), tile);
}

// A scene with structure at every scale, so that every pixel's neighbourhood matters.
torch::Tensor smooth_scene(int64_t bands, int64_t height, int64_t width) {
  torch::Tensor x = torch::randn({1, bands, height / 8 + 1, width / 8 + 1});
  x = torch::nn::functional::interpolate(
      x, torch::nn::functional::InterpolateFuncOptions().size(std::vector<int64_t>{height, width}).mode(torch::kBilinear).align_corners(false));
  return x + 0.3 * torch::randn({1, bands, height, width});
}

TEST(TiledPrediction, TilesGiveTheWholeScenesClassesAndItsProbabilitiesToRounding) {
  struct Case {
    int64_t height, width, tile, blocks;
    bool continuum_removal = true;
  };
  // Scenes larger than a tile and its halo, odd sizes, tiles off the pooling grid, tiles
  // larger than the scene (one whole read), and a network without continuum removal.
  for (const Case& c : {Case{352, 330, 48, 1}, Case{301, 347, 100, 2}, Case{70, 90, 128, 1},
                        Case{160, 170, 64, 1, false}}) {
    SCOPED_TRACE(::testing::Message() << c.height << " × " << c.width << " by tiles of " << c.tile
                                      << (c.continuum_removal ? "" : ", no continuum removal"));
    torch::manual_seed(7);
    tovra::models::HyperspectralNet net(tovra::models::HyperspectralNetOptions(5, 4)
                                            .num_filters(2)
                                            .num_blocks(c.blocks)
                                            .base_filters(4)
                                            .continuum_removal(c.continuum_removal));
    // Batch-norm statistics away from the identity, as after training.
    for (auto& buffer : net->named_buffers()) {
      if (buffer.key().find("running_mean") != std::string::npos) buffer.value().uniform_(-0.2, 0.2);
      if (buffer.key().find("running_var") != std::string::npos) buffer.value().uniform_(0.5, 2.0);
    }
    open_the_relus(net);
    net->eval();
    const torch::Tensor x = smooth_scene(5, c.height, c.width);
    const torch::Tensor whole = probabilities(net, x, 0);
    const torch::Tensor tiled = probabilities(net, x, c.tile);
    ASSERT_EQ(tiled.sizes(), whole.sizes());
    const double largest = (tiled - whole).abs().max().item<double>();
    // Float rounding only (about 1e-7 here); a halo short of the field or a read off the
    // pooling grid shows as 1e-6 and more near the seams.
    EXPECT_LT(largest, 1e-6);
    const int64_t differ = tiled.argmax(0).ne(whole.argmax(0)).sum().item<int64_t>();
    // A pixel whose two best classes tie to rounding may flip; none other.
    const torch::Tensor top2 = std::get<0>(whole.topk(2, 0));
    const int64_t near_ties = (top2[0] - top2[1]).lt(2 * largest).sum().item<int64_t>();
    EXPECT_LE(differ, near_ties) << "largest probability difference " << largest;
  }
}

TEST(TiledPrediction, TheHaloCoversTheEncoderDecodersReceptiveField) {
  // The halo is the network's receptive field (137 + one pixel a spectral block) on its grid.
  for (const auto& [blocks, halo] : {std::pair<int64_t, int64_t>{1, 144}, {7, 144}, {8, 160}}) {
    tovra::models::HyperspectralNet net(
        tovra::models::HyperspectralNetOptions(5, 4).num_filters(2).num_blocks(blocks).base_filters(4));
    EXPECT_EQ(tovra::models::tile_halo(*net), halo) << blocks << " spectral blocks";
  }
  // A single strong pixel in the middle of a flat plane moves the encoder–decoder's output
  // only within its receptive field: measure how far, and that the halo's 137 covers it.
  torch::manual_seed(3);
  tovra::models::HyperspectralNet net(
      tovra::models::HyperspectralNetOptions(5, 4).num_filters(2).num_blocks(1).base_filters(4));
  open_the_relus(net);
  net->eval();
  torch::InferenceMode guard;
  const int64_t size = 400, centre = 200;
  const int64_t channels = net->spectral_3d->out_channels;
  const auto run = [&](const torch::Tensor& plane) {
    auto [bottleneck, skips] = net->encoder->forward(plane);
    return net->decoder->forward(bottleneck, skips)[0];
  };
  const torch::Tensor flat = torch::zeros({1, channels, size, size});
  torch::Tensor poked = flat.clone();
  poked.index_put_({0, torch::indexing::Slice(), centre, centre}, 1000.0 * torch::randn({channels}));
  const torch::Tensor moved = run(poked).ne(run(flat)).any(0).nonzero();
  ASSERT_GT(moved.size(0), 0);
  const int64_t reach = (moved - centre).abs().max().item<int64_t>();
  EXPECT_LE(reach, 137);
  EXPECT_GE(reach, 60) << "the field is far smaller than the halo assumes";
}

// The members of a model share the whole scene's spectra (continuum removal runs once for
// all that remove it): each member's map is still exactly the one it makes alone, members
// with and without continuum removal mixed, and by tiles as well.
TEST(TiledPrediction, MembersSharingTheScenesSpectraMapAsEachAlone) {
  torch::manual_seed(11);
  const int64_t bands = 5;
  tovra::rssp::ModelBundle bundle;
  bundle.tree.classes = {1, 2, 3};
  std::map<std::string, std::vector<tovra::models::HyperspectralNet>> nets;
  for (const auto& [name, classes, removals] :
       std::vector<std::tuple<std::string, std::vector<int64_t>, std::vector<bool>>>{
           {"root", {1, 2, 3}, {true, false, true}}, {"root_R", {2, 3}, {true}}}) {
    tovra::rssp::TrainedNode node;
    node.node_classes = classes;
    node.num_classes = static_cast<int64_t>(classes.size()) + 1;
    node.num_bands = bands;
    node.num_filters = 2;
    node.num_blocks = 1;
    node.base_filters = 4;
    for (const bool removes : removals) {
      tovra::models::HyperspectralNet net(tovra::models::HyperspectralNetOptions(bands, node.num_classes)
                                              .num_filters(2)
                                              .num_blocks(1)
                                              .base_filters(4)
                                              .continuum_removal(removes));
      open_the_relus(net);
      net->eval();
      tovra::rssp::ForestEntry member;
      member.state_dict = tovra::io::cpu_state_dict(*net);
      member.num_classes = node.num_classes;
      member.num_bands = bands;
      member.num_filters = 2;
      member.num_blocks = 1;
      member.base_filters = 4;
      member.continuum_removal = removes;
      node.forests.push_back(member);
      nets[name].push_back(net);
    }
    bundle.nodes.emplace_back(name, node);
  }
  const torch::Tensor x = smooth_scene(bands, 40, 44);
  for (const int64_t tile : {0, 16}) {
    SCOPED_TRACE(tile == 0 ? "whole scene" : "by tiles");
    const tovra::rssp::SceneOutputs outputs =
        tovra::rssp::scene_outputs(bundle, x[0], std::nullopt, torch::kCPU, /*root_only=*/false, tile, false);
    for (auto& [name, members] : nets) {
      ASSERT_EQ(outputs.at(name).members.size(), members.size()) << name;
      for (std::size_t m = 0; m < members.size(); ++m) {
        EXPECT_TRUE(torch::equal(outputs.at(name).members[m], probabilities(members[m], x, tile)))
            << name << " member " << m;
      }
    }
  }
}

}  // namespace
