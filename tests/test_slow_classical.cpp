// The classical models on a real scene, Salinas-A, at the splits: slow tests (label
// "slow", a few seconds each but on the public data), skipped without it.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "support.h"
#include "tovra/pipeline/training.h"

namespace {

using tovra::testing::capture;
using tovra::testing::TempDir;

struct SalinasCase {
  std::string model;
  int64_t spatial;
  double train_ratio, val_ratio;
  int64_t seed;
  double at_least;  ///< scikit-learn's SVC or RandomForestClassifier(300) on that split (README), to 3 places
};

TEST(SlowClassicalSalinasA, ScoreAtLeastAsScikitLearnDoes) {
  TOVRA_REQUIRE_DATA(cube, "salinas_a/SalinasA_corrected.mat");
  TOVRA_REQUIRE_DATA(gt, "salinas_a/SalinasA_gt.mat");
  const std::vector<SalinasCase> cases = {
      {"svm", 1, 0.01, 0.01, 11, 0.976}, {"svm", 5, 0.01, 0.01, 11, 0.992}, {"svm", 1, 0.2, 0.1, 42, 0.995},
      {"svm", 5, 0.2, 0.1, 42, 0.999},   {"rf", 1, 0.2, 0.1, 42, 0.988},
  };
  for (const SalinasCase& c : cases) {
    SCOPED_TRACE(c.model + " " + std::to_string(c.spatial) + " " + std::to_string(c.seed));
    TempDir dir;
    tovra::pipeline::TrainOptions o;
    o.scene.data = cube.string();
    o.scene.gt = gt.string();
    o.split.train_ratio = c.train_ratio;
    o.split.val_ratio = c.val_ratio;
    o.split.seed = c.seed;
    o.model = c.model;
    o.classical.spatial = c.spatial;
    o.threads = 2;
    o.out_dir = (dir / "run").string();
    nlohmann::json metrics;
    capture([&] { metrics = tovra::pipeline::run_training(o); });
    EXPECT_GE(metrics["results"]["classical"]["OA"].get<double>(), c.at_least);
  }
}

}  // namespace
