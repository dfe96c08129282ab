// The whole chain on tovra's sample scene: train_spt, predict, visualize (label "slow").
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support.h"
#include "tovra/cli.h"
#include "tovra/data/sample_scene.h"
#include "tovra/utils/atomic_file.h"

namespace {

namespace fs = std::filesystem;

// Drives the command line inside the test process, three commands in a fixed order over one
// temporary directory. Training writes into the run directory, predict loads model.pt from there
// and saves prediction.mat, and visualize draws from that prediction and the training history. The
// helper puts the program name first, as argv would have it, and shows captured output when a
// command fails.
int tovra_cli(std::vector<std::string> args) {
  args.insert(args.begin(), "tovra");
  const auto c = tovra::testing::capture([&] { return tovra::cli::main(args); });
  // A fatal ASSERT needs a void function, so this records a non-fatal failure and the caller's
  // ASSERT_EQ on the status stops the test.
  if (c.status != 0) ADD_FAILURE() << c.out << c.err;
  return c.status;
}

TEST(SlowChain, SampleSceneFromFilesToPictures) {
  tovra::testing::TempDir dir;
  const auto [cube, gt] = tovra::data::write_sample_scene(dir / "scene");
  const fs::path run = dir / "run";
  ASSERT_EQ(tovra_cli({"train_spt", "--data", cube.string(), "--gt", gt.string(), "--epochs", "60", "--val-interval",
                       "10", "--lr", "1e-3", "--ensembles", "2", "--leaf_ensembles", "1", "--base_filters", "16",
                       "--num_filters", "4", "--num_blocks", "2", "--ssm-epochs", "40", "--ssm-d-model", "32",
                       "--ssm-d-state", "8", "--out-dir", run.string()}),
            0);
  const auto metrics = nlohmann::json::parse(tovra::utils::read_text_file(run / "metrics.json"));
  // Eight classes in look-alike pairs: far above chance with this small budget.
  EXPECT_GT(metrics["results"]["root"]["OA"].get<double>(), 0.8) << metrics["results"].dump();
  // The root and tree results are checked separately, so a good root cannot hide a poor tree.
  EXPECT_GT(metrics["results"]["tree"]["OA"].get<double>(), 0.8) << metrics["results"].dump();
  ASSERT_EQ(tovra_cli({"predict", "--model", (run / "model.pt").string(), "--data", cube.string(), "--gt", gt.string(),
                       "--out", (run / "prediction.mat").string()}),
            0);
  ASSERT_EQ(tovra_cli({"visualize", "--pred", (run / "prediction.mat").string(), "--gt", gt.string(), "--data",
                       cube.string(), "--history", (run / "training_history.csv").string(), "--out-dir",
                       (run / "pictures").string()}),
            0);
  // Exit status 0 alone would not prove that pictures were written.
  EXPECT_TRUE(fs::exists(run / "pictures" / "errors.png"));
  EXPECT_TRUE(fs::exists(run / "pictures" / "curves_root.png"));
}

}  // namespace
