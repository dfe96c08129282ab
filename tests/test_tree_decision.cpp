// Tree-mode decisions fitted on validation pixels, on hand-made node outputs: a wrong router
// is outweighed, node ensembles that know better than the root are used, a dead member
// carries no weight, and the decisions survive the bundle file.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "support.h"
#include "tovra/io/weights.h"
#include "tovra/models/cubenet.h"
#include "tovra/rssp/bundle.h"
#include "tovra/rssp/predict.h"

namespace {

using namespace tovra::rssp;
using tovra::testing::capture;

constexpr int64_t kH = 16, kW = 16;

// Four classes in four vertical bands of four columns: 1, 2, 3, 4.
torch::Tensor band_labels() {
  torch::Tensor labels = torch::zeros({kH, kW}, torch::kLong);
  for (int64_t c = 0; c < kW; ++c) labels.select(1, c).fill_(1 + c / 4);
  return labels;
}

// Every other row is validation, the rest test.
std::pair<torch::Tensor, torch::Tensor> val_and_test() {
  std::vector<int64_t> val, test;
  for (int64_t r = 0; r < kH; ++r) {
    for (int64_t c = 0; c < kW; ++c) {
      auto& set = r % 2 == 0 ? val : test;
      set.push_back(r);
      set.push_back(c);
    }
  }
  auto coords = [](const std::vector<int64_t>& v) {
    return torch::tensor(v, torch::kLong).view({-1, 2});
  };
  return {coords(val), coords(test)};
}

ClassTreeNode leaf(int64_t c) { return ClassTreeNode{{c}, nullptr, nullptr}; }

ClassTreeNode pair_node(int64_t a, int64_t b) {
  return ClassTreeNode{{a, b}, std::make_shared<ClassTreeNode>(leaf(a)), std::make_shared<ClassTreeNode>(leaf(b))};
}

// A trained node over `classes` with `members` members (the smallest networks: the outputs
// are given).
TrainedNode node_over(const std::vector<int64_t>& classes, int64_t members) {
  TrainedNode n;
  n.node_classes = classes;
  n.num_classes = static_cast<int64_t>(classes.size()) + 1;
  n.num_bands = 3;
  n.num_filters = n.num_blocks = n.base_filters = 1;
  for (int64_t m = 0; m < members; ++m) {
    ForestEntry f;
    f.state_dict = tovra::io::cpu_state_dict(*tovra::models::HyperspectralNet(3, n.num_classes, 1, 1, 1));
    f.num_filters = f.num_blocks = f.base_filters = 1;
    for (std::size_t i = 0; i < classes.size(); ++i) {
      f.global_to_local[classes[i]] = static_cast<int64_t>(i) + 1;
      f.local_to_global[static_cast<int64_t>(i) + 1] = classes[i];
    }
    f.num_classes = n.num_classes;
    f.num_bands = 3;
    n.forests.push_back(f);
  }
  return n;
}

ModelBundle four_class_tree() {
  ModelBundle b;
  b.tree = ClassTreeNode{{1, 2, 3, 4}, std::make_shared<ClassTreeNode>(pair_node(1, 2)),
                         std::make_shared<ClassTreeNode>(pair_node(3, 4))};
  b.nodes = {{"root", node_over({1, 2, 3, 4}, 1)}, {"root_L", node_over({1, 2}, 2)}, {"root_R", node_over({3, 4}, 1)}};
  b.scene.classes = {1, 2, 3, 4};
  b.scene.num_bands = 3;
  return b;
}

// Probabilities (k + 1, H, W) over a node's local classes: `confidence` on the local class
// `say(label)` at every pixel, the rest spread over the others.
torch::Tensor probabilities(const torch::Tensor& labels, int64_t k, double confidence,
                            const std::function<int64_t(int64_t)>& say) {
  torch::Tensor p = torch::full({k + 1, kH, kW}, (1.0 - confidence) / static_cast<double>(k));
  for (int64_t r = 0; r < kH; ++r) {
    for (int64_t c = 0; c < kW; ++c) p[say(labels[r][c].item<int64_t>())][r][c] = confidence;
  }
  return p;
}

// Outputs in which every ensemble is right with 0.8 and every router too.
SceneOutputs honest_outputs(const torch::Tensor& labels) {
  SceneOutputs out;
  out["root"].members = {probabilities(labels, 4, 0.8, [](int64_t g) { return g; })};
  out["root_L"].members = {probabilities(labels, 2, 0.8, [](int64_t g) { return g <= 2 ? g : 1; }),
                           probabilities(labels, 2, 0.8, [](int64_t g) { return g <= 2 ? g : 1; })};
  out["root_R"].members = {probabilities(labels, 2, 0.8, [](int64_t g) { return g >= 3 ? g - 2 : 1; })};
  out["root"].router = labels.le(2).to(torch::kFloat) * 0.8 + 0.1;
  return out;
}

double accuracy(const torch::Tensor& prediction, const torch::Tensor& labels, const torch::Tensor& coords) {
  return score_prediction(prediction, labels, coords, {1, 2, 3, 4}).oa;
}

TEST(TreeDecisions, AWrongRouterIsOutweighedWhereEqualVotesFollowIt) {
  const torch::Tensor labels = band_labels();
  const auto split = val_and_test();
  const torch::Tensor val = split.first, test = split.second;
  ModelBundle bundle = four_class_tree();
  SceneOutputs out = honest_outputs(labels);
  // The root's router is confidently wrong everywhere, and the root ensemble only mildly
  // sure of its side: equal votes follow the router.
  out["root"].router = labels.le(2).to(torch::kFloat) * -0.9 + 0.95;
  out["root"].members = {probabilities(labels, 4, 0.4, [](int64_t g) { return g; })};

  const torch::Tensor root = predict_root(bundle, out);
  ASSERT_EQ(accuracy(root, labels, test), 1.0);
  const auto votes = capture([&] { return accuracy(predict_tree(bundle, out), labels, test) == 0.0 ? 0 : 1; });
  EXPECT_EQ(votes.status, 0) << "equal votes should follow the wrong router";
  EXPECT_NE(votes.out.find("Tree mode by equal votes"), std::string::npos);

  bundle.decisions = fit_tree_decisions(bundle, out, labels, val);
  const NodeDecision& d = *bundle.decisions->node("root");
  EXPECT_TRUE(d.fitted);
  EXPECT_EQ(d.branch_router, 0.0);
  EXPECT_EQ(d.branch_node, 1.0);
  EXPECT_LT(d.w_router, 0.0);  // the router's evidence counts against it
  EXPECT_TRUE(torch::equal(predict_tree(bundle, out), root));
  EXPECT_GE(bundle.decisions->val_accuracy_tree, bundle.decisions->val_accuracy_root);
}

TEST(TreeDecisions, NodeEnsemblesThatKnowBetterThanTheRootAreUsed) {
  const torch::Tensor labels = band_labels();
  const auto split = val_and_test();
  const torch::Tensor val = split.first, test = split.second;
  ModelBundle bundle = four_class_tree();
  SceneOutputs out = honest_outputs(labels);
  // The root takes class 1 for class 2 (its sides are right); root_L tells them apart, and
  // its second member learnt nothing (it says "not scored" everywhere).
  out["root"].members = {probabilities(labels, 4, 0.7, [](int64_t g) { return g == 1 ? 2 : g; })};
  out["root_L"].members[1] = probabilities(labels, 2, 0.9, [](int64_t) { return 0; });
  const torch::Tensor root = predict_root(bundle, out);
  ASSERT_NEAR(accuracy(root, labels, test), 0.75, 1e-9);

  bundle.decisions = fit_tree_decisions(bundle, out, labels, val);
  const NodeDecision& left = *bundle.decisions->node("root_L");
  EXPECT_EQ(left.member_weights, (std::vector<double>{1.0, 0.0}));
  EXPECT_FALSE(left.defer_to_root);
  EXPECT_EQ(left.class_root, 0.5);
  EXPECT_EQ(left.class_subtree, 1.0);
  EXPECT_LT(bundle.decisions->root_blend, 1.0);
  EXPECT_EQ(accuracy(predict_tree(bundle, out), labels, test), 1.0);
}

TEST(TreeDecisions, ASubtreeThatDoesWorseThanTheRootDefersToIt) {
  const torch::Tensor labels = band_labels();
  const auto split = val_and_test();
  torch::Tensor val = split.first;
  const torch::Tensor test = split.second;
  ModelBundle bundle = four_class_tree();
  SceneOutputs out = honest_outputs(labels);
  // root_R swaps its two classes; the root knows them. With plenty of evidence the branch
  // regression learns to trust the root's opinion over the node's ...
  out["root_R"].members = {probabilities(labels, 2, 0.9, [](int64_t g) { return g == 3 ? 2 : 1; })};
  bundle.decisions = fit_tree_decisions(bundle, out, labels, val);
  const NodeDecision& fitted = *bundle.decisions->node("root_R");
  EXPECT_TRUE(fitted.fitted);
  EXPECT_LT(fitted.w_node, 0.0);
  EXPECT_EQ(fitted.branch_combined, 1.0);
  EXPECT_EQ(accuracy(predict_tree(bundle, out), labels, test), 1.0);

  // ... with four validation pixels of classes 3 and 4 it cannot fit one, the equal votes
  // go wrong, and the gate hands the node's pixels to the root.
  const torch::Tensor on_left = val.select(1, 1).lt(8).nonzero().squeeze(1);
  const torch::Tensor on_right = val.select(1, 1).ge(8).nonzero().squeeze(1).narrow(0, 0, 4);
  val = torch::cat({val.index({on_left}), val.index({on_right})});
  bundle.decisions = fit_tree_decisions(bundle, out, labels, val);
  const NodeDecision& gated = *bundle.decisions->node("root_R");
  EXPECT_FALSE(gated.fitted);
  EXPECT_EQ(gated.val_pixels, 4);
  EXPECT_LT(gated.class_subtree, gated.class_root);
  EXPECT_TRUE(gated.defer_to_root);
  EXPECT_FALSE(bundle.decisions->node("root_L")->defer_to_root);
  EXPECT_EQ(accuracy(predict_tree(bundle, out), labels, test), 1.0);
}

// Class probabilities (4, H, W) over classes 1 … 4 that are right at pixels where `right`
// holds and say class 1 elsewhere, with `confidence`.
torch::Tensor classical_probabilities(const torch::Tensor& labels, double confidence, const torch::Tensor& right) {
  torch::Tensor p = torch::full({4, kH, kW}, (1.0 - confidence) / 3.0);
  for (int64_t r = 0; r < kH; ++r) {
    for (int64_t c = 0; c < kW; ++c) {
      const int64_t say = right[r][c].item<bool>() ? labels[r][c].item<int64_t>() : 1;
      p[say - 1][r][c] = confidence;
    }
  }
  return p;
}

TEST(TreeDecisions, TheClassicalModelIsOneMoreOpinionWhereItKnowsBetter) {
  const torch::Tensor labels = band_labels();
  const auto split = val_and_test();
  const torch::Tensor val = split.first, test = split.second;
  const torch::Tensor everywhere = torch::ones({kH, kW}, torch::kBool);
  ModelBundle bundle = four_class_tree();
  SceneOutputs out = honest_outputs(labels);
  // Every network takes class 2 for class 1 (the sides stay right); the classical model is
  // right everywhere. root_L's branch regression follows the classical opinion.
  out["root"].members = {probabilities(labels, 4, 0.7, [](int64_t g) { return g == 1 ? 2 : g; })};
  const auto wrong_left = [](int64_t g) -> int64_t { return g == 1 ? 2 : (g <= 2 ? g : 1); };
  out["root_L"].members = {probabilities(labels, 2, 0.8, wrong_left), probabilities(labels, 2, 0.8, wrong_left)};
  out.classical = classical_probabilities(labels, 0.6, everywhere);
  bundle.decisions = fit_tree_decisions(bundle, out, labels, val);
  const NodeDecision& left = *bundle.decisions->node("root_L");
  EXPECT_EQ(left.branch_node, 0.5);
  EXPECT_EQ(left.branch_classical, 1.0);
  EXPECT_GT(left.w_classical, 0.0);
  EXPECT_EQ(bundle.decisions->val_accuracy_classical, 1.0);
  EXPECT_EQ(bundle.decisions->val_accuracy_tree, 1.0);
  EXPECT_EQ(accuracy(predict_tree(bundle, out), labels, test), 1.0);
  EXPECT_EQ(decisions_json(*bundle.decisions)["nodes"]["root_L"]["weights"]["classical"], left.w_classical);

  // A flat model (one node over every class, so no branch to fix): the delivered map blends
  // in the classical model's probabilities.
  ModelBundle flat;
  flat.tree = ClassTreeNode{{1, 2, 3, 4}, nullptr, nullptr};
  flat.nodes = {{"root", node_over({1, 2, 3, 4}, 1)}};
  flat.scene.classes = {1, 2, 3, 4};
  SceneOutputs flat_out;
  flat_out["root"].members = out["root"].members;
  flat_out.classical = out.classical;
  flat.decisions = fit_tree_decisions(flat, flat_out, labels, val);
  EXPECT_GT(flat.decisions->classical_blend, 0.0);
  EXPECT_EQ(accuracy(predict_tree(flat, flat_out), labels, test), 1.0);
  EXPECT_EQ(decisions_json(*flat.decisions)["classical_blend"], flat.decisions->classical_blend);

  // A classical model that is wrong on half of every class but the first never takes over
  // from honest networks: validation cannot tell the even blend from the networks alone (it
  // keeps their map), so the even blend stays, and leaning further to the classical model
  // would cost validation pixels.
  SceneOutputs honest = honest_outputs(labels);
  honest.classical = classical_probabilities(labels, 0.9, torch::arange(kW).remainder(2).eq(0).expand({kH, kW}));
  bundle.decisions = fit_tree_decisions(bundle, honest, labels, val);
  EXPECT_EQ(bundle.decisions->classical_blend, 0.5);
  EXPECT_EQ(accuracy(predict_tree(bundle, honest), labels, test), 1.0);
}

TEST(TreeDecisions, TheDecisionsTravelInTheBundle) {
  tovra::testing::TempDir dir;
  const torch::Tensor labels = band_labels();
  const auto split = val_and_test();
  const torch::Tensor val = split.first, test = split.second;
  ModelBundle bundle = four_class_tree();
  bundle.nodes[2].second.forests[0].continuum_removal = false;
  const SceneOutputs out = honest_outputs(labels);
  bundle.decisions = fit_tree_decisions(bundle, out, labels, val);
  save_bundle(bundle, dir / "model.pt");
  const ModelBundle back = load_bundle(dir / "model.pt");
  EXPECT_TRUE(back.nodes[1].second.forests[0].continuum_removal);
  EXPECT_FALSE(back.nodes[2].second.forests[0].continuum_removal);
  EXPECT_EQ(back.version, kBundleVersion);
  ASSERT_TRUE(back.decisions);
  ASSERT_EQ(back.decisions->nodes.size(), 3u);
  const NodeDecision& a = *bundle.decisions->node("root_L");
  const NodeDecision& b = *back.decisions->node("root_L");
  EXPECT_EQ(a.member_weights, b.member_weights);
  EXPECT_EQ(a.w_node, b.w_node);
  EXPECT_EQ(a.bias, b.bias);
  EXPECT_EQ(back.decisions->root_blend, bundle.decisions->root_blend);
  EXPECT_EQ(back.decisions->classical_blend, bundle.decisions->classical_blend);
  EXPECT_TRUE(torch::equal(predict_tree(back, out), predict_tree(bundle, out)));
  const nlohmann::json j = decisions_json(*bundle.decisions);
  EXPECT_TRUE(j["nodes"]["root"].contains("branch_accuracy"));
  EXPECT_EQ(j["nodes"]["root_L"]["member_weights"].size(), 2u);
}

// The map filter: with a guide that shows the four bands it takes out single wrong pixels, is
// kept and travels in the file; with a guide that shows nothing it is a plain window mean,
// which wipes out fields one pixel wide; the validation pixels see that, and it is dropped.
TEST(TreeDecisions, TheMapFilterIsKeptWhereValidationAllowsItAndTravelsInTheFile) {
  tovra::testing::TempDir dir;
  const torch::Tensor labels = band_labels();
  const auto [val, test] = val_and_test();
  ModelBundle bundle = four_class_tree();
  SceneOutputs out = honest_outputs(labels);
  // The root is wrong, and sure, at scattered pixels of validation and test rows alike.
  for (const auto& [r, c] : std::vector<std::pair<int64_t, int64_t>>{{2, 1}, {5, 6}, {8, 13}, {11, 9}, {14, 2}}) {
    const int64_t wrong = labels[r][c].item<int64_t>() % 4 + 1;
    out["root"].members[0].select(1, r).select(1, c).fill_(0.0);
    out["root"].members[0][wrong][r][c] = 1.0;
  }
  const MapFilter filter{2, 0.01};
  EXPECT_THROW(fit_tree_decisions(bundle, out, labels, val, filter), std::invalid_argument);  // no guide
  torch::manual_seed(9);
  const torch::Tensor levels = torch::tensor({{0.0, 0.1, 0.9, 0.5, 0.3}, {0.0, 0.2, 0.3, 0.9, 0.7},
                                              {0.0, 0.8, 0.4, 0.1, 0.6}});  // (C, label)
  out.guide = levels.index({torch::indexing::Slice(), labels}) + 0.01 * torch::randn({3, kH, kW});

  bundle.decisions = fit_tree_decisions(bundle, out, labels, val);
  const double unfiltered = accuracy(predict_tree(bundle, out), labels, test);
  bundle.decisions = fit_tree_decisions(bundle, out, labels, val, filter);
  EXPECT_EQ(bundle.decisions->map_filter.radius, 2);
  const double filtered = accuracy(predict_tree(bundle, out), labels, test);
  EXPECT_LT(unfiltered, 1.0);
  EXPECT_EQ(filtered, 1.0);
  save_bundle(bundle, dir / "model.pt");
  const ModelBundle back = load_bundle(dir / "model.pt");
  ASSERT_TRUE(back.decisions);
  EXPECT_EQ(back.decisions->map_filter.radius, 2);
  EXPECT_EQ(back.decisions->map_filter.eps, 0.01);
  EXPECT_TRUE(torch::equal(predict_tree(back, out), predict_tree(bundle, out)));
  EXPECT_EQ(decisions_json(*back.decisions)["map_filter"]["radius"], 2);
  // Without the guide a filtered model cannot deliver its map, and says so.
  SceneOutputs unguided = out;
  unguided.guide.reset();
  EXPECT_THROW(predict_tree(back, unguided), std::logic_error);

  // Stripes one pixel wide under a flat guide: validation drops the filter.
  const torch::Tensor stripes = torch::arange(kW).remainder(4).add(1).expand({kH, kW}).contiguous();
  SceneOutputs flat = honest_outputs(stripes);
  flat.guide = torch::full({3, kH, kW}, 0.5);
  EXPECT_EQ(fit_tree_decisions(bundle, flat, stripes, val, filter).map_filter.radius, 0);
}

TEST(TreeDecisions, BundlesWrittenBeforeTheClassicalOpinionStillLoad) {
  tovra::testing::TempDir dir;
  const torch::Tensor labels = band_labels();
  ModelBundle bundle = four_class_tree();
  const SceneOutputs out = honest_outputs(labels);
  bundle.decisions = fit_tree_decisions(bundle, out, labels, val_and_test().first);
  save_bundle(bundle, dir / "model.pt");
  // The same file as tovra wrote it before: no classical fields, no binning.
  c10::Dict<c10::IValue, c10::IValue> d = tovra::io::load_ivalue(dir / "model.pt").toGenericDict();
  auto decisions = d.at("decisions").toGenericDict();
  decisions.erase("classical_blend");
  decisions.erase("val_accuracy_classical");
  for (const char* key : {"map_filter_radius", "map_filter_eps", "val_accuracy_unfiltered"}) decisions.erase(key);
  for (auto& node : decisions.at("nodes").toGenericDict()) {
    auto fields = node.value().toGenericDict();
    fields.erase("w_classical");
    fields.erase("branch_classical");
  }
  auto scene = d.at("scene").toGenericDict();
  scene.erase("spectral_binning");
  scene.erase("source_bands");
  tovra::io::save_ivalue(d, dir / "old.pt");
  const ModelBundle old = load_bundle(dir / "old.pt");
  ASSERT_TRUE(old.decisions);
  EXPECT_EQ(old.decisions->classical_blend, 0.0);
  EXPECT_EQ(old.scene.spectral_binning, 1);
  EXPECT_TRUE(torch::equal(predict_tree(old, out), predict_tree(bundle, out)));
}

}  // namespace
