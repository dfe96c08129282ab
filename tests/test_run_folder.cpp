// The run folder: the split a run records and reads back, what the folder refuses and how it
// says so to a library caller and to the command line, the leftovers of a killed run.
#include <gtest/gtest.h>

#include <fstream>

#include "support.h"
#include "tovra/pipeline/parameters.h"
#include "tovra/pipeline/run_folder.h"
#include "tovra/pipeline/training.h"

namespace {

namespace fs = std::filesystem;
using tovra::datasets::SplitSettings;
using tovra::pipeline::RunFolder;
using tovra::pipeline::RunFolderError;
using tovra::testing::TempDir;

// What a run's settings record of its split (through the run's own settings, as run.json and
// model.pt hold them) is what prediction draws again; splits it cannot draw give nothing.
TEST(RunFolderTest, RecordedSplitIsTheRunsOwn) {
  struct Case {
    const char* name;
    SplitSettings split;
    bool drawable;
  };
  SplitSettings ratios;
  ratios.train_ratio = 0.3;
  ratios.val_ratio = 0.05;
  ratios.seed = 7;
  SplitSettings counts;
  counts.mode = "random";  // counts stand for the mode whatever it says
  counts.train_per_class = 9;
  counts.val_per_class = 2;
  counts.seed = 11;
  SplitSettings disjoint;
  disjoint.mode = "disjoint";
  SplitSettings file;
  file.file = "/somewhere/split.mat";
  const std::vector<Case> cases = {
      {"ratios", ratios, true}, {"counts", counts, true}, {"disjoint", disjoint, false}, {"file", file, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tovra::pipeline::TreeTrainOptions options;
    options.scene.data = "cube.mat";
    options.scene.gt = "gt.mat";
    options.split = c.split;
    const nlohmann::json settings = tovra::pipeline::training_settings(options);
    const auto recorded = tovra::pipeline::recorded_split(settings);
    ASSERT_EQ(recorded.has_value(), c.drawable) << settings.dump();
    if (!recorded) continue;
    EXPECT_EQ(recorded->mode, tovra::datasets::effective_mode(c.split));
    EXPECT_EQ(recorded->seed, c.split.seed);
    EXPECT_DOUBLE_EQ(recorded->train_ratio, c.split.train_ratio);
    EXPECT_DOUBLE_EQ(recorded->val_ratio, c.split.val_ratio);
    EXPECT_EQ(recorded->train_per_class, c.split.train_per_class);
    if (c.split.train_per_class > 0) {
      EXPECT_EQ(recorded->val_per_class, c.split.val_per_class);
    }
  }
}

// Settings from older runs (no split mode: ratios) and settings that say too little or say it
// in the wrong type: read as far as they go, never a crash.
TEST(RunFolderTest, RecordedSplitOfOlderOrDamagedSettings) {
  const auto older = tovra::pipeline::recorded_split({{"train_ratio", 0.2}, {"val_ratio", 0.1}, {"seed", 3}});
  ASSERT_TRUE(older);
  EXPECT_EQ(older->mode, "random");
  EXPECT_EQ(older->seed, 3);
  for (const nlohmann::json& settings :
       {nlohmann::json(nullptr), nlohmann::json::array(), nlohmann::json::object(),
        nlohmann::json{{"train_ratio", 0.2}, {"val_ratio", 0.1}},                          // no seed
        nlohmann::json{{"train_ratio", "0.2"}, {"val_ratio", 0.1}, {"seed", 3}},           // a text
        nlohmann::json{{"split_mode", 4}, {"train_ratio", 0.2}, {"val_ratio", 0.1}, {"seed", 3}},
        nlohmann::json{{"split_mode", "per_class"}, {"train_per_class", 5}, {"seed", 3}},  // no val count
        nlohmann::json{{"split_mode", "per_class"}, {"train_per_class", 5.5}, {"val_per_class", 2}, {"seed", 3}}}) {
    EXPECT_FALSE(tovra::pipeline::recorded_split(settings)) << settings.dump();
  }
}

// A folder refuses a second run in the library's words, and in the command's when it asks.
TEST(RunFolderTest, RefusalsNameTheParametersAsTheCallerKnowsThem) {
  const auto option = [](const std::string& name) { return "--" + tovra::pipeline::parameter(name).option; };
  struct Case {
    RunFolderError::Reason reason;
    std::string library, command;
  };
  const std::vector<Case> cases = {
      {RunFolderError::Reason::holds_run,
       "'out' already holds a run; continue it with resume=True or choose another out_dir",
       "'out' already holds a run; continue it with --resume or choose another --out-dir"},
      {RunFolderError::Reason::in_use, "'out' is in use by another tovra run; wait for it or choose another out_dir",
       "'out' is in use by another tovra run; wait for it or choose another --out-dir"},
      {RunFolderError::Reason::other_settings,
       "resume=True: the run in 'out' was started with other settings (epochs, lr)",
       "--resume: the run in 'out' was started with other settings (epochs, lr)"},
  };
  for (const Case& c : cases) {
    const RunFolderError error(c.reason, "out", "epochs, lr");
    EXPECT_EQ(error.what(), c.library);
    EXPECT_EQ(error.message(option), c.command);
  }
}

TEST(RunFolderTest, ClaimIsExclusiveAndResumeChecksTheSettings) {
  TempDir dir;
  const RunFolder folder(dir.path());
  EXPECT_FALSE(folder.holds_run());
  const nlohmann::json settings = {{"epochs", 4}, {"lr", 0.1}};
  folder.claim("train_spt", settings);
  EXPECT_TRUE(folder.holds_run());
  try {
    folder.claim("train_spt", settings);
    ADD_FAILURE() << "a second claim was taken";
  } catch (const RunFolderError& e) {
    EXPECT_EQ(e.reason(), RunFolderError::Reason::holds_run);
  }
  const nlohmann::json manifest = folder.read_manifest();
  EXPECT_NO_THROW(tovra::pipeline::check_run_manifest(manifest, "train_spt", settings, "out"));
  const auto differing = [&](const std::string& command, const nlohmann::json& other) -> std::string {
    try {
      tovra::pipeline::check_run_manifest(manifest, command, other, "out");
    } catch (const RunFolderError& e) {
      EXPECT_EQ(e.reason(), RunFolderError::Reason::other_settings);
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(differing("train", settings), "resume=True: the run in 'out' was started with other settings (command)");
  EXPECT_EQ(differing("train_spt", {{"epochs", 5}, {"lr", 0.1}}),
            "resume=True: the run in 'out' was started with other settings (epochs)");
}

// What a killed run leaves: the temporaries of its writes go on resume, results stay; the
// nodes whose checkpoints are there are the finished ones.
TEST(RunFolderTest, LeftoversOfAKilledRun) {
  TempDir dir;
  const RunFolder folder(dir.path());
  fs::create_directories(folder.members());
  const auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };
  const std::vector<fs::path> temporaries = {dir / ".model.pt.tmp-123-0", folder.checkpoints() / ".root.pt.tmp-9-2"};
  const std::vector<fs::path> kept = {folder.node_checkpoint("root"), folder.node_checkpoint("root_L"),
                                      folder.member_checkpoint("root_R", 0),
                                      folder.member_checkpoint("root_R", RunFolder::kRouterPart), folder.history(),
                                      dir / ".model.pt.tmp-x-0", dir / "model.pt.tmp-1-0"};
  for (const auto& p : temporaries) touch(p);
  for (const auto& p : kept) touch(p);
  folder.remove_stale_temporaries();
  for (const auto& p : temporaries) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(folder.finished_nodes(), (std::set<std::string>{"root", "root_L"}));
  EXPECT_TRUE(folder.has_member_checkpoints());
  EXPECT_EQ(folder.member_checkpoint("root_R", RunFolder::kRouterPart).filename(), "root_R-router.pt");
  EXPECT_EQ(folder.member_checkpoint("root_R", 0).filename(), "root_R-0.pt");
  EXPECT_EQ(folder.run(1).root(), dir / "run_2");
}

// An input inside the folder is refused where the run would overwrite it.
TEST(RunFolderTest, InputsStayApartFromTheRunsFiles) {
  TempDir dir;
  const RunFolder folder(dir.path());
  fs::create_directories(folder.checkpoints());
  EXPECT_NO_THROW(folder.check_inputs_apart({{"gt", dir / "gt.mat"}, {"tree", ""}}));
  for (const fs::path& input : {folder.tree(), folder.encoder(), folder.split_masks(), folder.checkpoints() / "x.json"}) {
    EXPECT_THROW(folder.check_inputs_apart({{"tree", input}}), std::invalid_argument) << input;
  }
}

}  // namespace
