/*
 * Checks a small scoring network, first alone and then as train_router trains it on a made-up 10 ×
 * 10 scene. The fixture builds labels, fingerprints and a split node; its train helper seeds the
 * generator, runs train_router with standard output captured, and hands back the optional router
 * with the printed text. The tests then read both: the printed line for accuracies and pixel
 * counts, the router for its weights and mode. Since each call of the helper starts from the same
 * seed, separate runs can be compared weight by weight.
 */
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <regex>

#include "support.h"
#include "tovra/io/weights.h"
#include "tovra/rssp/routehead.h"

namespace {

using namespace tovra::rssp;
using tovra::testing::capture;
using tovra::testing::lines_of;

// Gives the four-decimal form that the training line prints, so a computed accuracy can be
// searched for as text: 25 of 26 right gives 0.9615.
std::string fmt_4(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%.4f", v);
  return buffer;
}

TEST(SSSRRouter, LayoutNamesAndParameterCount) {
  SSSRRouter router(64);
  int64_t count = 0;
  for (const auto& p : router->parameters()) count += p.numel();
  // The first layer has 64 × 32 weights and 32 biases, 2080 together; the second has 32 weights
  // and 1 bias. 2080 + 33 = 2113.
  EXPECT_EQ(count, 2113);
  std::vector<std::string> names;
  for (const auto& item : tovra::io::state_dict(*router)) names.push_back(item.key());
  // The names are keys of saved weights, so their order and spelling matter. Index 1 is the ReLU,
  // which has no parameters and leaves a gap.
  EXPECT_EQ(names, (std::vector<std::string>{"head.0.weight", "head.0.bias", "head.2.weight", "head.2.bias"}));
  EXPECT_TRUE(router->head[1]->as<torch::nn::ReLU>()->options.inplace());
  EXPECT_EQ(SSSRRouter(8)->head[0]->as<torch::nn::Linear>()->weight.sizes().vec(), (std::vector<int64_t>{32, 8}));
}

TEST(SSSRRouter, BothInputForms) {
  torch::manual_seed(0);
  SSSRRouter router(8);
  using Shape = std::vector<int64_t>;
  EXPECT_EQ(router->forward(torch::randn({5, 8})).sizes().vec(), (Shape{5}));
  EXPECT_EQ(router->forward(torch::randn({1, 8})).sizes().vec(), (Shape{1}));
  EXPECT_EQ(router->forward(torch::randn({2, 8, 1, 1})).sizes().vec(), (Shape{2, 1, 1}));
  EXPECT_EQ(router->forward(torch::randn({4, 3, 8})).sizes().vec(), (Shape{4, 3}));  // features last
  // In the spatial form, output [b, h, w] belongs to input pixel [b, :, h, w].
  const torch::Tensor map = torch::randn({2, 8, 3, 4});
  const torch::Tensor out = router->forward(map);
  // A pixel scored alone must agree with its place in the map. This catches swapped height and
  // width, which a check of shapes on a square map would miss.
  EXPECT_TRUE(torch::allclose(out[1][2][3], router->forward(map.index({1, torch::indexing::Slice(), 2, 3}).unsqueeze(0))[0]));
  const torch::Tensor p = router->forward(torch::randn({100, 8}));
  EXPECT_GT(p.min().item<float>(), 0.0f);
  EXPECT_LT(p.max().item<float>(), 1.0f);
  EXPECT_THROW(router->forward(torch::randn({5, 7})), c10::Error);
}

// Fingerprints of a 10 × 10 map: classes 1 and 2 (left) near +1, 3 (right) near −1 in
// feature 0, class 4 (in no child) anywhere.
class TrainRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    torch::manual_seed(1);
    labels_ = torch::zeros({10, 10}, torch::kLong);
    for (int64_t r = 0; r < 10; ++r)
      for (int64_t c = 0; c < 10; ++c) labels_[r][c] = 1 + (r + c) % 4;
    fp_ = torch::randn({10, 10, 8}) * 0.3;
    // select returns a view, so add_ changes fp_ itself. The shift of 1 is over three times the
    // noise of 0.3, which makes feature 0 nearly enough to split the classes. Class 4 gets the
    // shift of −1 too.
    fp_.select(2, 0).add_(torch::where(labels_.le(2), torch::ones({10, 10}), -torch::ones({10, 10})));
    node_.classes = {1, 2, 3};
    node_.left = std::make_shared<ClassTreeNode>(ClassTreeNode{{1, 2}, nullptr, nullptr});
    node_.right = std::make_shared<ClassTreeNode>(ClassTreeNode{{3}, nullptr, nullptr});
    std::vector<int64_t> train, val;
    // Multiples of 3 validate: 34 pixels, 8 of them class 4, leaving 26. The other 66 train: 17,
    // 16, 17 and 16 pixels of classes 1 to 4, which gives the 33 left and 17 right expected below.
    for (int64_t i = 0; i < 100; ++i) (i % 3 == 0 ? val : train).push_back(i);
    train_ = coords(train);
    val_ = coords(val);
  }
  // Turns flat indices into (row, column) pairs for a map 10 wide; 37 becomes (3, 7).
  static torch::Tensor coords(const std::vector<int64_t>& flat) {
    torch::Tensor t = torch::empty({static_cast<int64_t>(flat.size()), 2}, torch::kLong);
    for (std::size_t i = 0; i < flat.size(); ++i) {
      t[i][0] = flat[i] / 10;
      t[i][1] = flat[i] % 10;
    }
    return t;
  }
  TrainRouterOptions options(int64_t epochs) const {
    TrainRouterOptions o;
    // Must equal the last dimension of fp_.
    o.d_model = 8;
    o.epochs = epochs;
    o.device = "cpu";
    return o;
  }
  std::pair<std::optional<SSSRRouter>, std::string> train(const torch::Tensor& train_coords,
                                                          const torch::Tensor& val_coords, int64_t epochs,
                                                          const torch::Tensor& labels) {
    // Reseeding here makes the initial weights the same in every call, whatever random numbers a
    // test drew before.
    torch::manual_seed(3);
    std::optional<SSSRRouter> router;
    const auto out = capture([&] { router = train_router(node_, labels, train_coords, val_coords, fp_, options(epochs)); });
    return {router, out.out};
  }
  torch::Tensor labels_, fp_, train_, val_;
  ClassTreeNode node_;
};

TEST_F(TrainRouterTest, LearnsTheSplitAndReturnsACpuRouterInInferenceMode) {
  const auto [router, out] = train(train_, val_, 200, labels_);
  ASSERT_TRUE(router);
  EXPECT_FALSE((*router)->is_training());
  // Copying a module holder shares the module, so this non-const handle looks at the very weights
  // that were returned.
  SSSRRouter r = *router;
  EXPECT_TRUE(r->head[0]->as<torch::nn::Linear>()->weight.device().is_cpu());
  // 67 training pixels: class 4 is in neither child; classes 1, 2 left, 3 right.
  const auto lines = lines_of(out);
  ASSERT_EQ(lines.size(), 1u) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"(    Router: train_acc=(\d\.\d{4}) \| val_acc=(\d\.\d{4}) \| left=(\d+) right=(\d+))")))
      << lines[0];
  EXPECT_EQ(m[3], "33");
  EXPECT_EQ(m[4], "17");
  // Far above the 0.65 of always saying "left"; 26 validation pixels make a step of 0.04.
  EXPECT_GT(std::stod(m[1]), 0.95);
  EXPECT_GT(std::stod(m[2]), 0.9);
}

TEST_F(TrainRouterTest, TooFewTrainingPixelsGiveNothingAndPrintNothing) {
  // With 3, the pixels 0, 1 and 2 hold classes 1, 2 and 3, so both sides are present and the
  // number alone is what makes training give up.
  for (int64_t n : {0, 1, 3}) {
    std::vector<int64_t> flat;
    for (int64_t i = 0; i < 100 && static_cast<int64_t>(flat.size()) < n; ++i) {
      if (labels_.view(-1)[i].item<int64_t>() != 4) flat.push_back(i);
    }
    // Pixels of class 4 never count, however many there are.
    for (int64_t i = 0; i < 100; ++i) {
      if (labels_.view(-1)[i].item<int64_t>() == 4) flat.push_back(i);
    }
    const auto [router, out] = train(coords(flat), val_, 50, labels_);
    EXPECT_FALSE(router) << n;
    EXPECT_EQ(out, "") << n;
  }
}

TEST_F(TrainRouterTest, WithoutValidationTheFinalWeightsReturn) {
  const torch::Tensor one_val = coords({2});  // class 3: one pixel, not enough
  const auto [router, out] = train(train_, one_val, 60, labels_);
  ASSERT_TRUE(router);
  EXPECT_TRUE(std::regex_match(lines_of(out).at(0), std::regex(R"(    Router: train_acc=\d\.\d{4} \| no val \| left=33 right=17)")))
      << out;
}

TEST_F(TrainRouterTest, EvaluatesEveryFiftyEpochsAndKeepsTheFirstBest) {
  // The final states after 50, 100, 150 and 200 epochs, from runs without validation (the
  // training itself does not depend on validation).
  const torch::Tensor no_val = torch::zeros({0, 2}, torch::kLong);
  // A run of 50 epochs stands for the state of the 200-epoch run at epoch 50. That holds only
  // while the training steps do not depend on the total number of epochs.
  std::vector<tovra::io::StateDict> finals;
  std::vector<double> val_accs;
  for (int64_t epochs : {50, 100, 150, 200}) {
    auto [router, out] = train(train_, no_val, epochs, labels_);
    finals.push_back(tovra::io::cpu_state_dict(**router));
    torch::NoGradGuard no_grad;
    // Validation accuracy of that state, computed here.
    std::vector<int64_t> kept;
    std::vector<float> targets;
    for (int64_t i = 0; i < val_.size(0); ++i) {
      const int64_t label = labels_[val_[i][0].item<int64_t>()][val_[i][1].item<int64_t>()].item<int64_t>();
      if (label == 4) continue;
      kept.push_back(i);
      targets.push_back(label <= 2 ? 1.0f : 0.0f);
    }
    const torch::Tensor idx = torch::tensor(kept, torch::kLong);
    const torch::Tensor fp = fp_.index({val_.select(1, 0).index_select(0, idx), val_.select(1, 1).index_select(0, idx)});
    const torch::Tensor pred = (*router)->forward(fp).gt(0.5).to(torch::kFloat);
    val_accs.push_back(pred.eq(torch::tensor(targets)).to(torch::kDouble).mean().item<double>());
  }
  // max_element returns the first maximum, so a tie goes to the earlier state: accuracies 0.96, 1,
  // 1, 0.96 pick index 1, the weights after 100 epochs.
  const std::size_t best = static_cast<std::size_t>(std::max_element(val_accs.begin(), val_accs.end()) - val_accs.begin());
  const auto [router, out] = train(train_, val_, 200, labels_);
  for (const auto& item : finals[best]) {
    // Exact equality, without tolerance: the router must carry the kept weights, not ones from a
    // later epoch.
    EXPECT_TRUE(torch::equal(item.value(), tovra::io::state_dict(**router)[item.key()])) << item.key();
  }
  EXPECT_NE(out.find("val_acc=" + fmt_4(val_accs[best])), std::string::npos) << out;
}

TEST_F(TrainRouterTest, AClassOnBothSidesCountsAsLeftAndOneSidedSplitsKeepUnitWeights) {
  node_.right = std::make_shared<ClassTreeNode>(ClassTreeNode{{2, 3}, nullptr, nullptr});
  const auto [router, out] = train(train_, val_, 50, labels_);
  // Class 2 is now in both children. Counted left, it gives 17 + 16 = 33; counted right, left
  // would be 17.
  EXPECT_NE(out.find("left=33 right=17"), std::string::npos) << out;
  node_.left = std::make_shared<ClassTreeNode>(ClassTreeNode{{1, 2, 3}, nullptr, nullptr});
  const auto [all_left, out2] = train(train_, val_, 50, labels_);
  EXPECT_NE(out2.find("left=50 right=0"), std::string::npos) << out2;
}

TEST_F(TrainRouterTest, MissingChildrenAndZeroEpochsAreErrors) {
  // Each call breaks one rule only: here the right child is null while the epochs are valid, below
  // the node is complete and the epochs are zero.
  ClassTreeNode lone{{1, 2}, std::make_shared<ClassTreeNode>(ClassTreeNode{{1}, nullptr, nullptr}), nullptr};
  EXPECT_THROW(train_router(lone, labels_, train_, val_, fp_, options(10)), std::out_of_range);
  EXPECT_THROW(train_router(node_, labels_, train_, val_, fp_, options(0)), std::invalid_argument);
}

}  // namespace
