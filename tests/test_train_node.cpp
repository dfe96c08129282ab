/*
 * Trains very small networks on a synthetic 32 × 32 scene and checks what node training returns,
 * prints and writes to disk. The fixture rebuilds scene, fingerprints and temporary folder for
 * each test; its train helper runs one node under output capture and hands back the trained record
 * with the console text. Whole-tree tests call train_tree directly and look at the names and order
 * of its results. The history file is appended to, so a test that trains twice and then compares
 * or counts rows must delete it in between.
 */
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <regex>

#include "scenes.h"
#include "support.h"
#include "tovra/io/weights.h"
#include "tovra/models/cubenet.h"
#include "tovra/rssp/treefit.h"
#include "tovra/utils/atomic_file.h"

namespace {

namespace fs = std::filesystem;
using namespace tovra::rssp;
using tovra::testing::capture;
using tovra::testing::lines_of;
using tovra::testing::TempDir;

std::shared_ptr<ClassTreeNode> leaf(std::vector<int64_t> classes) {
  return std::make_shared<ClassTreeNode>(ClassTreeNode{std::move(classes), nullptr, nullptr});
}

class TrainNodeTest : public ::testing::Test {
 protected:
  // The seed is set after the scene is built and just before the fingerprints are drawn, so the
  // noise is the same in each test whatever tiny_scene consumed.
  void SetUp() override {
    scene_ = tovra::testing::tiny_scene(32, 32, 6, 4, 0.05);
    torch::manual_seed(9);
    // The last dimension, 8, matches ssm_d_model in options(). Channel 0 is then shifted by +2 or
    // −2 on top of unit-variance noise, which puts the two sides 4 standard deviations apart,
    // enough for a router to learn in a few epochs.
    fp_ = torch::randn({32, 32, 8});
    // Fingerprints that tell classes 1, 2 from 3, 4.
    fp_.select(2, 0).add_(torch::where(scene_.labels.le(2), torch::full({32, 32}, 2.0), torch::full({32, 32}, -2.0)));
  }
  // Keeps runs short and predictable. With val_interval 2, a budget of 6 epochs validates at 2, 4
  // and 6. min_epochs lies far above the budgets used here, so early stopping does not cut a run
  // short and row counts can be worked out beforehand.
  NodeOptions options(int64_t epochs) const {
    NodeOptions o;
    o.ssm_d_model = 8;
    o.base_epochs = epochs;
    o.num_forests = 2;
    o.leaf_forests = 1;
    o.base_filters = 4;
    o.num_filters = 2;
    o.num_blocks = 1;
    o.lr = 0.01;
    o.device = "cpu";
    o.val_interval = 2;
    o.min_epochs = 100;
    o.out_dir = dir_.path().string();
    return o;
  }
  // The children matter here only as the two sides the router separates: train_node trains this
  // one node and does not descend into them.
  ClassTreeNode root() const { return {{1, 2, 3, 4}, leaf({1, 2}), leaf({3, 4})}; }
  // The result goes through an optional because it is assigned inside the captured lambda. Tests
  // that expect a throw rely on the exception leaving capture, so the dereference below is not
  // reached.
  std::pair<TrainedNode, std::string> train(const ClassTreeNode& node, const NodeOptions& o,
                                            const std::optional<torch::Tensor>& fp) {
    std::optional<TrainedNode> trained;
    const auto out = capture([&] {
      trained = train_node(node, scene_.data, scene_.labels, 4, scene_.train_coords, scene_.val_coords, fp, o);
    });
    return {std::move(*trained), out.out};
  }
  std::string history() const { return tovra::utils::read_text_file(dir_ / kHistoryFileName); }

  tovra::testing::TinyScene scene_;
  torch::Tensor fp_;
  TempDir dir_;
};

TEST_F(TrainNodeTest, TrainsTheEnsembleAndTheRouterAndPrintsInOrder) {
  const auto [node, out] = train(root(), options(6), fp_);
  // The record.
  ASSERT_EQ(node.forests.size(), 2u);
  EXPECT_EQ(node.node_classes, (std::vector<int64_t>{1, 2, 3, 4}));
  // Four classes plus slot 0, which is not a class of the node; local class numbers therefore
  // start at 1.
  EXPECT_EQ(node.num_classes, 5);
  EXPECT_EQ(node.num_bands, 6);
  EXPECT_EQ(node.num_filters, 2);
  EXPECT_EQ(node.num_blocks, 1);
  EXPECT_EQ(node.base_filters, 4);
  EXPECT_EQ(node.d_model, 8);
  ASSERT_TRUE(node.router_state);
  EXPECT_EQ(node.router_state->size(), 4u);
  for (const ForestEntry& f : node.forests) {
    EXPECT_EQ(f.global_to_local, (std::map<int64_t, int64_t>{{1, 1}, {2, 2}, {3, 3}, {4, 4}}));
    EXPECT_EQ(f.num_classes, 5);
    for (const auto& item : f.state_dict) EXPECT_TRUE(item.value().device().is_cpu());
    // A network rebuilt from the five numbers takes the state.
    tovra::models::HyperspectralNet net(f.num_bands, f.num_classes, f.num_filters, f.num_blocks, f.base_filters);
    EXPECT_NO_THROW(tovra::io::load_state_dict(*net, f.state_dict));
  }
  // Members must end with different weights, otherwise the ensemble would be one network counted
  // twice.
  EXPECT_FALSE(torch::equal(node.forests[0].state_dict["decoder.out.weight"], node.forests[1].state_dict["decoder.out.weight"]));

  // The console, in order: banner, per member its banner, three validated epochs and its
  // done line, the summary between empty lines, the router.
  const auto lines = lines_of(out);
  // Each recognised line is reduced to a tag and the first match wins. Other lines are dropped, so
  // extra text does not break the test, but empty lines are kept and their positions count.
  std::vector<std::string> shape;
  for (const auto& line : lines) {
    if (line.find("== Node 'root' ==") != std::string::npos) shape.push_back("banner");
    else if (line.find("> Ensemble") != std::string::npos) shape.push_back("member");
    else if (line.find("    epoch ") == 0) shape.push_back("epoch");
    else if (line.find("done Ensemble") != std::string::npos) shape.push_back("done");
    else if (line.find("  Node 'root' — 2 ensembles trained in ") == 0) shape.push_back("summary1");
    else if (line.find("  mIoU  ") == 0) shape.push_back("summary2");
    else if (line.find("  Best: Ensemble ") == 0) shape.push_back("summary3");
    else if (line == "  Training SSSR router for node 'root' ...") shape.push_back("router");
    else if (line.find("    Router: train_acc=") == 0) shape.push_back("router line");
    else if (line == "  Router trained.") shape.push_back("router trained");
    else if (line.empty()) shape.push_back("");
  }
  const std::vector<std::string> expected = {
      "", "banner", "member", "epoch", "epoch", "epoch", "done", "member", "epoch", "epoch", "epoch", "done",
      "", "summary1", "summary2", "summary3", "", "", "router", "router line", "router trained"};
  EXPECT_EQ(shape, expected) << out;
  std::smatch m;
  // The line is copied into a named string because the match results hold iterators into it.
  const std::string summary2 = *std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("  mIoU  ") == 0; });
  // One score for each of the two members, then their mean and spread, all with four decimals.
  EXPECT_TRUE(std::regex_match(summary2, m, std::regex(R"(  mIoU  (\d\.\d{4})  (\d\.\d{4})   mean (\d\.\d{4}) ± (\d\.\d{4}))")))
      << summary2;
  const std::string summary3 = *std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("  Best: ") == 0; });
  EXPECT_TRUE(std::regex_match(summary3, std::regex(R"(  Best: Ensemble [12] \(\d\.\d{4}\)  Worst: Ensemble [12] \(\d\.\d{4}\)  Early stops: 0/2)")))
      << summary3;

  // The history: a header and one row per validated epoch of every member.
  const auto rows = lines_of(history());
  // One header plus 2 members × 3 validated epochs.
  ASSERT_EQ(rows.size(), 7u);
  // The carriage return stays because rows end in CR LF and the split is made at the line feed.
  EXPECT_EQ(rows[0], "node_id,forest_idx,epoch,loss,val_loss,OA,mIoU,Dice,Precision,Recall,AA,kappa\r");
  // rfind with position 0 is a starts-with test. Member numbers in the file count from 1, and the
  // first validated epoch is 2.
  EXPECT_EQ(rows[1].rfind("root,1,2,", 0), 0u);
  EXPECT_EQ(rows[3].rfind("root,1,6,", 0), 0u);
  EXPECT_EQ(rows[6].rfind("root,2,6,", 0), 0u);
}

TEST_F(TrainNodeTest, TrainingIsReproducible) {
  const auto [a, out_a] = train(root(), options(4), std::nullopt);
  const std::string history_a = history();
  // Without this the second run would append to the first one's rows and the comparison below
  // would fail.
  fs::remove(dir_ / kHistoryFileName);
  const auto [b, out_b] = train(root(), options(4), std::nullopt);
  EXPECT_EQ(history(), history_a);
  for (std::size_t f = 0; f < a.forests.size(); ++f) {
    for (const auto& item : a.forests[f].state_dict) {
      // Exact equality without a tolerance: a single differing bit of arithmetic or one extra
      // random draw shows up here.
      EXPECT_TRUE(torch::equal(item.value(), b.forests[f].state_dict[item.key()])) << item.key();
    }
  }
}

TEST_F(TrainNodeTest, StepsThatSeeMoreThanOneSceneAreReproducibleToo) {
  // Every option of what a step sees at once: the draws come from each member's own
  // generator, so a second run, or the member trained alone (as a worker trains it), takes
  // the same steps; the plain step learns something else.
  NodeOptions o = options(6);
  o.class_weighting = "balanced";
  o.sample_per_class = 3;
  o.augment = true;
  // As large as the scene's side, so the crop covers the whole scene.
  o.crop_size = 32;
  o.lr_schedule = "cosine";
  o.continuum_removal = false;
  const auto [a, out_a] = train(root(), o, std::nullopt);
  const auto [b, out_b] = train(root(), o, std::nullopt);
  std::optional<MemberResult> alone;
  capture([&] {
    // The member index counts from 0, so 1 is the second member and is compared with forests[1]
    // below.
    alone = train_member(root(), scene_.data, scene_.labels, 4, scene_.train_coords, scene_.val_coords, 1, o);
  });
  // Same number of epochs as the runs above, so a difference in weights comes from the step
  // options and not from the length of training.
  const auto [plain, out_plain] = train(root(), options(6), std::nullopt);
  ASSERT_EQ(a.forests.size(), 2u);
  EXPECT_FALSE(a.forests[0].continuum_removal);
  EXPECT_TRUE(plain.forests[0].continuum_removal);
  // The second member is the telling one: if members shared a generator, the first one's draws
  // would shift its steps and the member trained alone would differ.
  for (const auto& item : a.forests[1].state_dict) {
    EXPECT_TRUE(torch::equal(item.value(), b.forests[1].state_dict[item.key()])) << item.key();
    EXPECT_TRUE(torch::equal(item.value(), alone->forest.state_dict[item.key()])) << item.key();
  }
  EXPECT_FALSE(torch::equal(a.forests[0].state_dict["decoder.out.weight"],
                            plain.forests[0].state_dict["decoder.out.weight"]));
  // A crop below the network's smallest trainable size is refused before training.
  o.crop_size = 16;
  EXPECT_THROW(train(root(), o, std::nullopt), std::invalid_argument);
}

TEST_F(TrainNodeTest, LeafNodesTrainFewerMembersAndNoRouter) {
  NodeOptions o = options(1);
  // Without an output folder no history file is written.
  o.out_dir.reset();
  // Fingerprints are passed on purpose, so the missing router is due to the missing children.
  const auto [node, out] = train(ClassTreeNode{{1, 2}, nullptr, nullptr}, o, fp_);
  EXPECT_EQ(node.forests.size(), 1u);  // min(num_forests, leaf_forests)
  EXPECT_FALSE(node.router_state);
  EXPECT_EQ(out.find("Router"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / kHistoryFileName));
  EXPECT_EQ(node.forests[0].local_to_global, (std::map<int64_t, int64_t>{{1, 1}, {2, 2}}));
}

TEST_F(TrainNodeTest, NoMembersStillTrainsTheRouter) {
  NodeOptions o = options(2);
  // The router learns from fingerprints and labels, not from the ensemble, so it must still be
  // trained with no members.
  o.num_forests = 0;
  const auto [node, out] = train(root(), o, fp_);
  EXPECT_TRUE(node.forests.empty());
  EXPECT_TRUE(node.router_state);
  EXPECT_EQ(out.find("Ensemble"), std::string::npos);
  EXPECT_EQ(out.find("mIoU  "), std::string::npos);
  EXPECT_NE(out.find("  Router trained."), std::string::npos);
}

TEST_F(TrainNodeTest, OnlyTheFinalEpochIsValidatedWhenTheIntervalExceedsTheBudget) {
  // No epoch reaches a multiple of 20, yet the last one is validated, which leaves the header and
  // one row. The comma after the epoch number keeps 1 from matching 10.
  for (int64_t epochs : {1, 3}) {
    fs::remove(dir_ / kHistoryFileName);
    NodeOptions o = options(epochs);
    o.val_interval = 20;
    o.num_forests = 1;
    train(root(), o, std::nullopt);
    const auto rows = lines_of(history());
    ASSERT_EQ(rows.size(), 2u) << epochs;
    EXPECT_EQ(rows[1].rfind("root,1," + std::to_string(epochs) + ",", 0), 0u);
  }
}

TEST_F(TrainNodeTest, RouterSkippedForTooFewPixelsAndGivenStartTimesAreUsed) {
  NodeOptions o = options(1);
  o.num_forests = 1;
  // Places the start an hour and half a second in the past; a run timed from its own start would
  // print seconds instead.
  o.global_start = wall_seconds() - 3600.5;
  // Two classes absent from the scene on each side: no pixel to route.
  const ClassTreeNode node{{7, 8, 9}, leaf({7}), leaf({8, 9})};
  const auto [trained, out] = train(node, o, fp_);
  EXPECT_NE(out.find("  Router skipped (too few pixels)."), std::string::npos);
  // Both children and the fingerprints are present, so only the lack of pixels can explain the
  // empty router.
  EXPECT_FALSE(trained.router_state);
  EXPECT_NE(out.find("1h 0m 0s"), std::string::npos) << out;
}

TEST_F(TrainNodeTest, ValIntervalBelowOneIsRejectedBeforeTraining) {
  NodeOptions o = options(1);
  o.val_interval = 0;
  // The capture wraps the throw check itself, since the train helper would lose the text on an
  // exception. Empty output shows that the interval is checked before even the banner is printed.
  const auto out = capture([&] {
    EXPECT_THROW(train_node(root(), scene_.data, scene_.labels, 4, scene_.train_coords, scene_.val_coords,
                            std::nullopt, o),
                 std::invalid_argument);
  });
  EXPECT_EQ(out.out, "");
}

TEST_F(TrainNodeTest, AMissingHistoryFolderFailsTheFirstValidatedEpoch) {
  NodeOptions o = options(1);
  // The folder is never created, neither here nor by training, so the first attempt to write a
  // history row fails. With one epoch that is the final, validated one.
  o.out_dir = (dir_ / "missing").string();
  EXPECT_THROW(train(root(), o, std::nullopt), std::runtime_error);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// ---------------------------------------------------------------------------------------

TEST_F(TrainNodeTest, TreeNamesNodesByTheirPathAndSkipsSingleClassChildren) {
  // root {1,2,3,4} → L {1,2,3} → (L {1,2} → (1, 2), R {3}); R {4} skipped.
  auto l_l = std::make_shared<ClassTreeNode>(ClassTreeNode{{1, 2}, leaf({1}), leaf({2})});
  auto l = std::make_shared<ClassTreeNode>(ClassTreeNode{{1, 2, 3}, l_l, leaf({3})});
  const ClassTreeNode tree{{1, 2, 3, 4}, l, leaf({4})};
  NodeOptions o = options(4);  // budgets 4, 3 and 2 epochs
  o.num_forests = 1;
  o.node_id = "top";
  std::optional<TrainedMap> trained;
  capture([&] {
    trained = train_tree(tree, scene_.data, scene_.labels, 4, scene_.train_coords, scene_.val_coords, fp_, o);
  });
  std::vector<std::string> names;
  for (const auto& [name, node] : *trained) names.push_back(name);
  // Parents come before their children, and each step down appends its side to the parent's name.
  // {3} and {4} have nothing to tell apart and get no entry.
  EXPECT_EQ(names, (std::vector<std::string>{"top", "top_L", "top_L_L"}));
  // The walk every tree run follows (a run's checkpoints and jobs) is the order trained here.
  std::vector<std::string> walked;
  for (const auto& [name, node] : trained_nodes(tree, "top")) walked.push_back(name);
  EXPECT_EQ(walked, names);
  EXPECT_TRUE((*trained)[0].second.router_state);   // root: two children, fingerprints
  EXPECT_TRUE((*trained)[1].second.router_state);
  // Both children here are single classes: they are skipped as nodes of their own but still serve
  // as the router's two sides.
  EXPECT_TRUE((*trained)[2].second.router_state);
  // Classes 1, 2 and 3 plus slot 0.
  EXPECT_EQ((*trained)[1].second.num_classes, 4);
  // Every node appended to one history file.
  const std::string h = history();
  // The leading line break and trailing comma pin the whole first field, so "top" is not found
  // inside "top_L". The header line guarantees a line break before the first row.
  for (const char* name : {"\ntop,", "\ntop_L,", "\ntop_L_L,"}) EXPECT_NE(h.find(name), std::string::npos) << name;
}

TEST_F(TrainNodeTest, TreeEdgeCases) {
  NodeOptions o = options(1);
  o.num_forests = 1;
  o.out_dir.reset();
  // Returns the names in training order together with the full result, so a case can check either.
  auto run = [&](const ClassTreeNode& tree) {
    std::optional<TrainedMap> trained;
    capture([&] {
      trained = train_tree(tree, scene_.data, scene_.labels, 4, scene_.train_coords, scene_.val_coords, fp_, o);
    });
    std::vector<std::string> names;
    for (const auto& [name, node] : *trained) names.push_back(name);
    return std::make_pair(names, *trained);
  };
  // A root without children, and a single-class root, are trained alone.
  EXPECT_EQ(run(ClassTreeNode{{1, 2, 3, 4}, nullptr, nullptr}).first, std::vector<std::string>{"root"});
  const auto single = run(ClassTreeNode{{2}, nullptr, nullptr});
  // One class plus slot 0. A single-class node is skipped as a child but not as the root, where
  // nothing else would be trained.
  EXPECT_EQ(single.second[0].second.num_classes, 2);
  // An empty child is skipped like an absent one, and a node with only a left child gets
  // no router while its child's subtree is trained.
  const auto one_sided = run(ClassTreeNode{{1, 2, 3}, std::make_shared<ClassTreeNode>(ClassTreeNode{{1, 2}, leaf({1}), leaf({2})}),
                                           std::make_shared<ClassTreeNode>()});
  EXPECT_EQ(one_sided.first, (std::vector<std::string>{"root", "root_L"}));
  // A router needs two sides to choose between, and the empty right child offers none.
  EXPECT_FALSE(one_sided.second[0].second.router_state);
  EXPECT_TRUE(one_sided.second[1].second.router_state);
}

}  // namespace
