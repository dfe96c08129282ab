// The run parameters' table: the settings a run records (old runs' settings stay as they were,
// so that they resume), the checks' messages, and fields that match their rows.
#include <gtest/gtest.h>

#include <set>

#include "tovra/pipeline/parameters.h"

namespace {

using tovra::pipeline::ParameterValue;

// Returns only the top-level names, so the comparisons below ignore order and say nothing about
// the recorded values.
std::set<std::string> keys(const nlohmann::json& j) {
  std::set<std::string> out;
  for (const auto& [key, value] : j.items()) out.insert(key);
  return out;
}

// Sets just the two input paths and the output folder; everything else keeps the struct's default,
// which is what makes these options a baseline for the recorded settings.
tovra::pipeline::TreeTrainOptions tree_options() {
  tovra::pipeline::TreeTrainOptions o;
  o.scene.data = "cube.mat";
  o.scene.gt = "gt.mat";
  o.out_dir = "run";
  return o;
}

// The keys runs have always recorded: a run with the defaults must record exactly these, or
// the runs in existing folders would no longer resume.
const std::set<std::string> kScene = {"data", "gt", "data_key", "labels_key", "train_ratio", "val_ratio", "seed",
                                      "minmax", "split_mode", "block_size", "split_file"};
// Expected for tree runs and for the default model of a plain training run, but not for the "rf"
// and "svm" models.
const std::set<std::string> kNetworks = {"loss", "focal_gamma", "epochs", "lr", "warmup_epochs", "val_interval",
                                         "patience", "min_epochs", "ensembles", "base_filters", "num_filters",
                                         "num_blocks"};
const std::set<std::string> kTree = {"leaf_ensembles", "ssm_d_model", "ssm_d_state", "ssm_epochs", "ssm_weights",
                                     "tree", "no_router"};

// Builds the union of the groups. Comparing it with EXPECT_EQ catches an extra key as well as a
// missing one.
std::set<std::string> joined(std::initializer_list<std::set<std::string>> parts) {
  std::set<std::string> out;
  for (const auto& part : parts) out.insert(part.begin(), part.end());
  return out;
}

TEST(Parameters, RunsWithTheDefaultsRecordWhatTheyAlwaysRecorded) {
  auto tree = tree_options();
  EXPECT_EQ(keys(tovra::pipeline::training_settings(tree)), joined({kScene, kNetworks, kTree}));
  // The command's budget records what it turns on: bf16 and the steps for few labels.
  tovra::pipeline::use_cpu_budget(tree);
  // use_cpu_budget changed the options in place, so the default settings had to be checked before
  // that call.
  EXPECT_EQ(keys(tovra::pipeline::training_settings(tree)),
            joined({kScene, kNetworks, kTree,
                    {"precision", "spectral_binning", "class_weights", "sample_per_class", "augment",
                     "continuum_removal", "dropout", "lr_schedule", "map_filter"}}));

  tovra::pipeline::TrainOptions train;
  train.scene = tree_options().scene;
  train.out_dir = tree.out_dir;
  // The default model adds no "model" key of its own; the key appears only once another model is
  // chosen, as below.
  EXPECT_EQ(keys(tovra::pipeline::training_settings(train)), joined({kScene, kNetworks}));
  train.model = "rf";
  // Choosing a classical model replaces the whole network group rather than adding to it, and the
  // last key depends on the model: "trees" for rf, "feature" for svm.
  EXPECT_EQ(keys(tovra::pipeline::training_settings(train)), joined({kScene, {"model", "spatial", "trees"}}));
  train.model = "svm";
  train.classical.spatial = 3;
  EXPECT_EQ(keys(tovra::pipeline::training_settings(train)), joined({kScene, {"model", "spatial", "feature"}}));
}

// Every parameter recorded only away from its old value appears, under its own name, once set.
TEST(Parameters, ANewerParameterIsRecordedOnceItLeavesItsOldValue) {
  // Each value must differ from the one at which its row is left out, or no key would appear. That
  // is why false for continuum_removal and 0.0 for weight_decay count as changes here.
  const std::vector<std::pair<std::string, ParameterValue>> cases = {
      {"spectral_binning", int64_t{2}}, {"class_weights", std::string("balanced")}, {"sample_per_class", int64_t{8}},
      {"augment", true}, {"continuum_removal", false}, {"dropout", 0.1}, {"input_noise", 0.5},
      {"crop_size", int64_t{32}}, {"lr_schedule", std::string("cosine")}, {"weight_decay", 0.0},
      {"precision", std::string("bf16")}, {"warm_start_epochs", int64_t{10}}, {"ssm_lr", 0.01}};
  const auto base = keys(tovra::pipeline::training_settings(tree_options()));
  for (const auto& [name, value] : cases) {
    auto o = tree_options();
    const auto& p = tovra::pipeline::parameter(name);
    // A row without an omitted value is recorded every time, so it could not show the change this
    // loop looks for.
    ASSERT_TRUE(p.omitted.has_value()) << name;
    // field_of gives access to the member inside o, and set_value writes through it, so the
    // options themselves change.
    tovra::pipeline::set_value(tovra::pipeline::field_of(p, o), value, name);
    const nlohmann::json settings = tovra::pipeline::training_settings(o);
    // The baseline plus exactly one name also proves that setting this parameter brings no other
    // key along.
    auto expected = base;
    expected.insert(name);
    EXPECT_EQ(keys(settings), expected) << name;
    EXPECT_EQ(settings[name], tovra::pipeline::value_json(value)) << name;
  }
  // Tiles and counts go in with their companions.
  auto o = tree_options();
  // Only one setting of each pair is changed here, yet tile_halo and val_per_class must be
  // recorded too.
  o.node.tile_size = 64;
  o.split.train_per_class = 10;
  auto expected = base;
  expected.insert({"tile_size", "tile_halo", "train_per_class", "val_per_class"});
  EXPECT_EQ(keys(tovra::pipeline::training_settings(o)), expected);
}

TEST(Parameters, ChecksSayTheParameterTheRuleAndTheValue) {
  struct Case {
    const char* name;
    ParameterValue value;
    const char* message;
  };
  // The wording depends on which side of the range is broken: 0 epochs names only the minimum,
  // while 2000000 quotes the full range. An empty ParameterValue passes for dropout.
  const std::vector<Case> cases = {
      {"epochs", int64_t{0}, "epochs must be at least 1, got 0"},
      {"epochs", int64_t{2000000}, "epochs must lie in [1, 1000000], got 2000000"},
      {"lr", 0.0, "lr must be positive, got 0"},
      {"tile_size", int64_t{-1}, "tile_size must be 0 or positive, got -1"},
      {"train_ratio", 1.5, "train_ratio must lie in [0, 1], got 1.5"},
      {"precision", std::string("fp8"), "precision must be 'float32' or 'bf16', got 'fp8'"},
      {"loss", std::string("hinge"), "loss must be one of 'ce', 'squared_ce', 'focal' or 'dice', got 'hinge'"},
      {"dropout", ParameterValue{}, ""},
      {"epochs", int64_t{1}, ""},
  };
  for (const Case& c : cases) {
    // check_value reports a broken rule by returning its message, and an empty string means the
    // value is accepted.
    EXPECT_EQ(tovra::pipeline::check_value(tovra::pipeline::parameter(c.name), c.value), c.message) << c.name;
  }
  // Names must match exactly: "epoch" does not find "epochs", and the lookup throws instead of
  // returning an empty row.
  EXPECT_THROW((void)tovra::pipeline::parameter("epoch"), std::out_of_range);
}

TEST(Parameters, ValuesOfTheWrongTypeAreRefusedAndIntegersTakenForReals) {
  tovra::pipeline::TreeTrainOptions o;
  const auto& lr = tovra::pipeline::parameter("lr");
  // An integer is widened for a real-valued field, so 1 is stored as 1.0.
  tovra::pipeline::set_value(tovra::pipeline::field_of(lr, o), int64_t{1}, "lr");
  EXPECT_EQ(o.node.lr, 1.0);
  // Text is not parsed into a number, even when it spells one.
  EXPECT_THROW(tovra::pipeline::set_value(tovra::pipeline::field_of(lr, o), std::string("1"), "lr"),
               std::invalid_argument);
  const auto& threads = tovra::pipeline::parameter("threads");
  // 2^40 is 1099511627776, beyond the range of a 32-bit integer; it must be refused rather than
  // cut down to fit.
  EXPECT_THROW(tovra::pipeline::set_value(tovra::pipeline::field_of(threads, o), int64_t{1} << 40, "threads"),
               std::invalid_argument);
  tovra::pipeline::TrainOptions train;
  // The row exists, but ssm_d_state is a setting of tree runs, so field_of has no member of
  // TrainOptions to give and throws.
  EXPECT_THROW((void)tovra::pipeline::field_of(tovra::pipeline::parameter("ssm_d_state"), train), std::logic_error);
}

}  // namespace
