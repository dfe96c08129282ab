// Training on a real scene, Salinas-A: slow tests (label "slow"), skipped without the data.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <regex>

#include "support.h"
#include "tovra/datasets/cubeset.h"
#include "tovra/rssp/ssmwarm.h"
#include "tovra/rssp/treefit.h"

namespace {

using tovra::testing::capture;
using tovra::testing::TempDir;

// Trains on Salinas-A with small CPU budgets and takes the score from the text that training
// prints. Both tests load the scene through this helper, run training under capture, then pick the
// best validation figure out of the log with a regex. The wording and four-decimal format of those
// printed lines are therefore part of what the tests rely on.
std::unique_ptr<tovra::datasets::HyperspectralDataset> salinas_a(const std::filesystem::path& cube,
                                                                  const std::filesystem::path& gt) {
  std::unique_ptr<tovra::datasets::HyperspectralDataset> ds;
  // The pointer lives outside the lambda so the dataset outlasts the capture.
  capture([&] { ds = std::make_unique<tovra::datasets::HyperspectralDataset>(cube, gt); });
  return ds;
}

TEST(SlowSalinasA, SsmPretrainingBeatsChanceByFar) {
  TOVRA_REQUIRE_DATA(cube, "salinas_a/SalinasA_corrected.mat");
  TOVRA_REQUIRE_DATA(gt, "salinas_a/SalinasA_gt.mat");
  const auto ds = salinas_a(cube, gt);
  TempDir dir;
  tovra::rssp::PretrainSSMOptions o;
  o.epochs = 30;
  o.device = "cpu";
  o.save_path = (dir / "ssm.pt").string();
  // Seeded right before training, so that torch's random draws start from the same state on each
  // run.
  torch::manual_seed(42);
  const auto out = capture([&] { tovra::rssp::pretrain_ssm(ds->data, ds->labels, ds->train_coords, ds->val_coords, o); });
  std::smatch m;
  // The match keeps iterators into out.out, so that string must outlive m; "Best Val Acc: 0.9312"
  // would give m[1] as 0.9312.
  ASSERT_TRUE(std::regex_search(out.out, m, std::regex(R"(Best Val Acc: (\d\.\d{4}))"))) << out.out;
  // Six classes: chance is about 0.17 (0.29 for the largest class).
  EXPECT_GT(std::stod(m[1]), 0.7) << out.out;
}

TEST(SlowSalinasA, ARootNodeWithASmallBudgetReachesAHighMiou) {
  TOVRA_REQUIRE_DATA(cube, "salinas_a/SalinasA_corrected.mat");
  TOVRA_REQUIRE_DATA(gt, "salinas_a/SalinasA_gt.mat");
  const auto ds = salinas_a(cube, gt);
  tovra::rssp::NodeOptions o;
  o.base_epochs = 100;
  o.num_forests = 1;
  o.base_filters = 16;
  o.num_filters = 4;
  o.num_blocks = 2;
  o.lr = 0.001;
  o.device = "cpu";
  o.val_interval = 10;
  // Six labels and no children; the count matches the 6 passed to train_node.
  const tovra::rssp::ClassTreeNode root{{1, 10, 11, 12, 13, 14}, nullptr, nullptr};
  std::optional<tovra::rssp::TrainedNode> node;
  const auto out = capture([&] {
    node = tovra::rssp::train_node(root, ds->data, ds->labels, 6, ds->train_coords, ds->val_coords, std::nullopt, o);
  });
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out.out, m, std::regex(R"(best mIoU (\d\.\d{4}))"))) << out.out;
  EXPECT_GT(std::stod(m[1]), 0.8) << out.out;
}

}  // namespace
