/*
 * Exercises the pieces that train one tree node: relabelling a node's classes into a mask, scoring
 * predictions, progress text and epoch budgets, early stopping, and the CSV training history.
 * Small builders turn plain lists into the tensors, metrics and rows under test, so that the
 * expected values can be worked out by hand. The tracker tests depend on call order: observe()
 * records a validation, then early_stop_line() judges the state it left. The history tests pass
 * one header flag from append to append and work in a temporary folder of their own.
 */
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <fstream>

#include "support.h"
#include "tovra/rssp/treefit.h"
#include "tovra/utils/atomic_file.h"
#include "tovra/utils/display.h"

namespace {

namespace fs = std::filesystem;
using namespace tovra::rssp;
using tovra::testing::TempDir;

// Builds an (n, 2) kLong tensor of (row, column) pairs, the shape in which NodeDataset takes its
// split.
torch::Tensor coords_of(const std::vector<std::pair<int64_t, int64_t>>& pairs) {
  torch::Tensor t = torch::empty({static_cast<int64_t>(pairs.size()), 2}, torch::kLong);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    t[i][0] = pairs[i].first;
    t[i][1] = pairs[i].second;
  }
  return t;
}

// ---------------------------------------------------------------------------------------

TEST(NodeDataset, RelabelsTheNodesClassesInAscendingOrder) {
  // Local labels follow the sorted class ids and start at 1, as 0 means "not this node's". With
  // classes {12, 3, 7}, pixel (0, 2) holds 12 and becomes 3, while (0, 3) holds 5 and becomes 0.
  // Four split pixels end up nonzero, which is num_pixels; num_classes is the three classes plus
  // the 0.
  const torch::Tensor labels = torch::tensor({{3, 7, 12, 5}, {0, 12, 7, 3}}, torch::kLong);
  const torch::Tensor data = torch::randn({2, 2, 4});
  const torch::Tensor split = coords_of({{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 2}});
  const NodeDataset ds(data, labels, {12, 3, 7}, split);
  EXPECT_EQ(ds.global_to_local, (std::map<int64_t, int64_t>{{3, 1}, {7, 2}, {12, 3}}));
  EXPECT_EQ(ds.local_to_global, (std::map<int64_t, int64_t>{{1, 3}, {2, 7}, {3, 12}}));
  EXPECT_EQ(ds.num_classes, 4);
  // Class 5 is outside the node, (1, 1) and (1, 3) are outside the split.
  EXPECT_TRUE(torch::equal(ds.split_mask, torch::tensor({{1, 2, 3, 0}, {0, 0, 2, 0}}, torch::kLong)));
  EXPECT_EQ(ds.num_pixels, 4);
  // The image is shared with the dataset, not copied: both handles refer to the same tensor.
  EXPECT_TRUE(ds.data.is_same(data));
  // The order in which the caller lists the classes must not change the labels.
  const NodeDataset sorted(data, labels, {3, 7, 12}, split);
  EXPECT_TRUE(torch::equal(sorted.split_mask, ds.split_mask));
  // ds is const, so get() is called on a mutable copy. The index makes no difference to the
  // target: the whole image is one sample, hence size 1.
  NodeDataset copy = ds;
  EXPECT_TRUE(copy.get(0).target.is_same(copy.get(3).target));
  EXPECT_EQ(*copy.size(), 1u);
}

TEST(NodeDataset, EdgeCases) {
  const torch::Tensor labels = torch::tensor({{1, 2}, {2, 1}}, torch::kLong);
  const torch::Tensor data = torch::randn({3, 2, 2});
  // A node of one class still has two outputs, 0 and 1. Of the three split pixels, (0, 1) and (1,
  // 0) hold class 2, so two are counted.
  const NodeDataset one(data, labels, {2}, coords_of({{0, 0}, {0, 1}, {1, 0}}));
  EXPECT_EQ(one.num_classes, 2);
  EXPECT_EQ(one.global_to_local, (std::map<int64_t, int64_t>{{2, 1}}));
  EXPECT_EQ(one.num_pixels, 2);
  // A class that occurs nowhere in the labels is accepted and gives an all-zero mask.
  const NodeDataset absent(data, labels, {9}, coords_of({{0, 0}}));
  EXPECT_EQ(absent.num_pixels, 0);
  EXPECT_EQ(absent.split_mask.sum().item<int64_t>(), 0);
  // An empty split keeps its two columns; only the row count is zero.
  const NodeDataset empty_split(data, labels, {1, 2}, torch::zeros({0, 2}, torch::kLong));
  EXPECT_EQ(empty_split.num_pixels, 0);
  // A repeated class id is refused as a bad argument, since one id cannot have two local labels.
  // Labels without two axes and a split row beyond the image surface as LibTorch errors.
  EXPECT_THROW(NodeDataset(data, labels, {1, 1}, coords_of({{0, 0}})), std::invalid_argument);
  EXPECT_THROW(NodeDataset(data, labels.view(-1), {1}, coords_of({{0, 0}})), c10::Error);
  EXPECT_THROW(NodeDataset(data, labels, {1}, coords_of({{5, 0}})), c10::Error);
}

// ---------------------------------------------------------------------------------------

// Scores (1, K, 1, n) that predict `predicted` at each pixel.
torch::Tensor scores_for(const std::vector<int64_t>& predicted, int64_t k) {
  // One-hot: the predicted class scores 1 and the others 0, so the argmax is unambiguous. Each
  // predicted value must be below k, or the indexing throws.
  torch::Tensor scores = torch::zeros({1, k, 1, static_cast<int64_t>(predicted.size())});
  for (std::size_t i = 0; i < predicted.size(); ++i) scores[0][predicted[i]][0][static_cast<int64_t>(i)] = 1.0;
  return scores;
}

torch::Tensor target_of(const std::vector<int64_t>& t) {
  return torch::tensor(t, torch::kLong).view({1, 1, static_cast<int64_t>(t.size())});
}

// The expected values stand in the order of as_array(): OA, mIoU, Dice, precision, recall, AA,
// kappa.
struct MetricCase {
  const char* name;
  torch::Tensor pred;
  torch::Tensor target;
  int64_t num_classes;
  std::array<double, 7> expected;
};

TEST(NodeMetrics, HandWorkedCases) {
  // The small term in the Dice, precision and recall denominators. It has to be written out here:
  // 8 / (8 + 1e-8) is about 1.25e-9 below 1, more than the 1e-12 tolerance allows.
  const double e8 = 1e-8;
  torch::Tensor tied = torch::zeros({1, 3, 1, 2});
  tied[0][1][0][0] = 2.0;
  tied[0][2][0][0] = 2.0;  // pixel 0: classes 1 and 2 tie → 1
  tied[0][2][0][1] = 1.0;
  // Worked through for "predicted but absent class": three of four pixels are right, so OA is
  // 0.75. The IoUs are 1/2, 2/2 and 0 for class 3, mean 0.5. Chance agreement is (1 × 2 + 2 × 2) /
  // 16 = 0.375, which gives kappa 0.375 / 0.625. With num_classes 1 there is no class above 0 to
  // average, so the means are 0 while OA is still 2/3.
  const std::vector<MetricCase> cases = {
      {"all-zero target", scores_for({1, 2, 1}, 3), target_of({0, 0, 0}), 3, {0, 0, 0, 0, 0, 0, 0}},
      {"perfect single class", scores_for({1, 1, 1, 1}, 2), target_of({1, 1, 1, 1}), 2,
       {1.0, 1.0, 8.0 / (8.0 + e8), 4.0 / (4.0 + e8), 4.0 / (4.0 + e8), 1.0, 0.0}},
      {"num_classes 1", scores_for({1, 0, 1}, 2), target_of({1, 1, 1}), 1,
       {2.0 / 3.0, 0, 0, 0, 0, 0, (2.0 / 3.0) / (1.0 + 1e-10)}},
      {"everything predicted 0", scores_for({0, 0, 0, 0}, 3), target_of({1, 2, 2, 1}), 3, {0, 0, 0, 0, 0, 0, 0}},
      {"predicted but absent class", scores_for({1, 3, 2, 2}, 4), target_of({1, 1, 2, 2}), 4,
       {0.75, 0.5, (2.0 / (3.0 + e8) + 4.0 / (4.0 + e8)) / 3.0, (1.0 / (1.0 + e8) + 2.0 / (2.0 + e8)) / 3.0,
        (1.0 / (2.0 + e8) + 2.0 / (2.0 + e8)) / 3.0, 0.75, (0.75 - 0.375) / (0.625 + 1e-10)}},
      {"ties go to the lower index", tied, target_of({1, 2}), 3,
       {1.0, 1.0, (2.0 / (2.0 + e8) * 2) / 2, 1.0 / (1.0 + e8), 1.0 / (1.0 + e8), 1.0, (1.0 - 0.5) / (0.5 + 1e-10)}},
  };
  for (const MetricCase& c : cases) {
    const auto got = compute_node_metrics(c.pred, c.target, c.num_classes).as_array();
    for (int i = 0; i < 7; ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-12) << c.name << " #" << i;
  }
  // A predicted-but-absent class lowers the four means and leaves AA alone.
  const auto without = compute_node_metrics(scores_for({1, 1, 2, 2}, 4), target_of({1, 1, 2, 2}), 4);
  // One pixel of class 1 is now predicted as class 3, which the target lacks. AA averages over the
  // classes in the target, (1/2 + 2/2) / 2 = 0.75, whereas the other means also divide by class 3
  // and its zero.
  const auto with = compute_node_metrics(scores_for({1, 3, 2, 2}, 4), target_of({1, 1, 2, 2}), 4);
  EXPECT_LT(with.miou, without.miou);
  EXPECT_EQ(without.aa, 1.0);
  EXPECT_EQ(with.aa, 0.75);
}

// ---------------------------------------------------------------------------------------

TEST(Progress, ElapsedText) {
  // Seconds are cut, not rounded: 59.9 gives "59s". The extra 0.05 keeps floating-point error in
  // the subtraction from dropping a value below its whole second, and the time that passes between
  // the two clock readings must stay under the 0.1 s left in 5.9 and 59.9.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.4, "0s"}, {5.9, "5s"}, {59.9, "59s"}, {60.05, "1m 0s"}, {65.05, "1m 5s"}, {3599.05, "59m 59s"},
      {3600.05, "1h 0m 0s"}, {3725.05, "1h 2m 5s"}};
  for (const auto& [ago, text] : cases) EXPECT_EQ(_elapsed_str(wall_seconds() - ago), text) << ago;
}

TEST(Progress, ColouredMetrics) {
  tovra::utils::set_color_enabled(true);
  const std::string green = "\033[32m", yellow = "\033[33m", red = "\033[31m", reset = "\033[0m";
  // The colour is chosen from the unrounded value: 0.89996 prints as 0.9000 but stays yellow. Both
  // limits, 0.9 and 0.7, belong to the better colour, and NaN falls through to red.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.9, green + "mIoU 0.9000" + reset},   {0.91234, green + "mIoU 0.9123" + reset},
      {0.7, yellow + "mIoU 0.7000" + reset},  {0.6999, red + "mIoU 0.6999" + reset},
      {1.0, green + "mIoU 1.0000" + reset},   {0.89996, yellow + "mIoU 0.9000" + reset},
      {std::nan(""), red + "mIoU nan" + reset}};
  for (const auto& [value, text] : cases) EXPECT_EQ(_colorize_metric("mIoU", value), text) << value;
  // The colour switch is shared state outside this test, so it is left off for whatever runs next.
  tovra::utils::set_color_enabled(false);
  EXPECT_EQ(_colorize_metric("mIoU", 0.91234), "mIoU 0.9123");
}

TEST(Progress, NodeEpochBudgets) {
  struct Case {
    int64_t base, k, total, expected;
  };
  // The budget is base × k / total, rounded down, but at least half the base. 300 × 15 / 16 =
  // 281.25 gives 281; 400 × 5 / 16 = 125 is raised to 200. The half is rounded down too: 401 gives
  // 200, and a base of 1 can end at 0.
  const std::vector<Case> cases = {{400, 16, 16, 400}, {400, 12, 16, 300}, {400, 8, 16, 200}, {400, 5, 16, 200},
                                   {400, 2, 16, 200},  {401, 2, 16, 200},  {401, 16, 16, 401}, {300, 15, 16, 281},
                                   {1, 1, 2, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(get_node_epochs(c.base, std::vector<int64_t>(static_cast<std::size_t>(c.k), 1), c.total), c.expected)
        << c.base << " " << c.k << "/" << c.total;
  }
}

TEST(Progress, WarmupRisesLinearlyToThePeak) {
  // Epochs count from 1 and the rate is peak × epoch / 5, so the first epoch already trains at a
  // fifth of the peak and the fifth reaches it.
  const std::vector<double> expected = {0.00002, 0.00004, 0.00006, 0.00008, 0.0001};
  for (int64_t epoch = 1; epoch <= 5; ++epoch) EXPECT_NEAR(warmup_lr(0.0001, epoch, 5), expected[epoch - 1], 1e-18);
}

// ---------------------------------------------------------------------------------------

NodeMetrics with_miou(double miou) {
  NodeMetrics m;
  m.miou = miou;
  // OA differs from mIoU so that a tracker storing the wrong one of the two would be noticed.
  m.oa = miou + 0.1;
  return m;
}

TEST(MemberTracker, StopsAfterPatienceCountedInValidationSteps) {
  // Validation every 20 epochs, patience 50, and 40 epochs before a high mIoU may stop training.
  MemberTracker tracker{20, 50, 40};
  EXPECT_TRUE(tracker.observe(20, with_miou(0.5)));
  EXPECT_FALSE(tracker.early_stop_line(20, 0.5));
  // Each validation without a gain adds the interval of 20, so the count runs 20, 40, 60. Patience
  // 50 is first reached at 60, at epoch 80; the message names the patience, not the 60 counted.
  const std::vector<std::pair<int64_t, int64_t>> steps = {{40, 20}, {60, 40}, {80, 60}};
  for (const auto& [epoch, without] : steps) {
    EXPECT_FALSE(tracker.observe(epoch, with_miou(0.4)));
    EXPECT_EQ(tracker.epochs_without_improvement, without);
    if (epoch < 80) {
      EXPECT_FALSE(tracker.early_stop_line(epoch, 0.4));
    }
  }
  EXPECT_EQ(tracker.early_stop_line(80, 0.4).value_or(""), "  ⚡ Early stop: no improvement for 50 epochs at epoch 80");
  EXPECT_EQ(tracker.best_epoch, 20);
  // The OA kept is the one seen at the best epoch, 0.5 + 0.1, not the highest or the latest.
  EXPECT_DOUBLE_EQ(tracker.best_oa, 0.6);
}

TEST(MemberTracker, HighMiouStopsOnlyFromMinEpochsAndEqualScoresKeepTheEarlierEpoch) {
  MemberTracker tracker{20, 50, 40};
  EXPECT_TRUE(tracker.observe(20, with_miou(0.995)));
  EXPECT_FALSE(tracker.early_stop_line(20, 0.995));
  EXPECT_FALSE(tracker.observe(40, with_miou(0.995)));  // equal: not better
  EXPECT_EQ(tracker.best_epoch, 20);
  EXPECT_EQ(tracker.epochs_without_improvement, 20);
  EXPECT_FALSE(tracker.early_stop_line(40, 0.98));  // the test uses this epoch's mIoU
  EXPECT_EQ(tracker.early_stop_line(40, 0.995).value_or(""), "  ⚡ Early stop: mIoU ≥ 0.99 at epoch 40");
  // A final validation soon after the previous one still adds a whole interval.
  EXPECT_FALSE(tracker.observe(45, with_miou(0.1)));
  EXPECT_EQ(tracker.epochs_without_improvement, 40);
}

// ---------------------------------------------------------------------------------------

HistoryRow row(const std::string& node, int64_t member, int64_t epoch) {
  NodeMetrics m{0.5, 0.25, 0.125, 1.0, 0.0, 0.75, 0.1234567};
  return {node, member, epoch, 0.5, 1.25, m};
}

TEST(History, HeaderOnceForANewFileThenRowsWithCrLf) {
  TempDir dir;
  const fs::path path = dir / kHistoryFileName;
  bool header = false;
  // The flag is passed by reference: creating the file writes the header and sets it, and the next
  // append sees it set. A name with a comma or quotes is quoted, with its inner quotes doubled.
  append_history_row(path, header, row("root", 0, 20));
  EXPECT_TRUE(header);
  append_history_row(path, header, row("root, \"left\"", 1, 40));
  EXPECT_EQ(tovra::utils::read_text_file(path),
            "node_id,forest_idx,epoch,loss,val_loss,OA,mIoU,Dice,Precision,Recall,AA,kappa\r\n"
            "root,1,20,0.500000,1.250000,0.500000,0.250000,0.125000,1.000000,0.000000,0.750000,0.123457\r\n"
            "\"root, \"\"left\"\"\",2,40,0.500000,1.250000,0.500000,0.250000,0.125000,1.000000,0.000000,0.750000,"
            "0.123457\r\n");
}

TEST(History, AnExistingFileGetsRowsOnlyAndAFileRemovedMidNodeGetsNoHeader) {
  TempDir dir;
  const fs::path path = dir / kHistoryFileName;
  // Binary mode keeps the line ending as written on every platform, and the temporary stream
  // closes at the end of the statement, so the text is on disk before the append.
  std::ofstream(path, std::ios::binary) << "old row\r\n";
  bool header = false;
  append_history_row(path, header, row("root", 0, 1));
  // The flag stays false because no header was written for a file that already existed.
  EXPECT_FALSE(header);
  // rfind with position 0 matches only at the start of the text, so this is a prefix test.
  EXPECT_EQ(tovra::utils::read_text_file(path).rfind("old row\r\nroot,1,1,", 0), 0u);
  bool written = true;  // this node wrote its header already
  fs::remove(path);
  append_history_row(path, written, row("root", 0, 2));
  EXPECT_EQ(tovra::utils::read_text_file(path).rfind("root,1,2,", 0), 0u);
}

TEST(History, TheFolderIsNeverCreated) {
  TempDir dir;
  bool header = false;
  // A missing folder is an error for the caller and is not created on the way.
  EXPECT_THROW(append_history_row(dir / "missing" / kHistoryFileName, header, row("root", 0, 1)), std::runtime_error);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(History, ReadsBackEveryRowItWroteQuotedNamesIncluded) {
  TempDir dir;
  const fs::path path = dir / kHistoryFileName;
  bool header = false;
  // The names cover what makes a CSV hard to split: a comma, quotes, and a line break inside a
  // quoted field.
  const std::vector<HistoryRow> written = {row("root", 0, 20), row("root, \"left\"", 1, 40), row("two\r\nlines", 2, 7)};
  for (const HistoryRow& r : written) append_history_row(path, header, r);
  const std::vector<HistoryRow> back = read_history(path);
  ASSERT_EQ(back.size(), written.size());
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].node_id, written[i].node_id);
    EXPECT_EQ(back[i].forest_idx, written[i].forest_idx);
    EXPECT_EQ(back[i].epoch, written[i].epoch);
    // Rows are compared in written form, because the file holds six decimals and a kappa of
    // 0.1234567 cannot come back exactly.
    EXPECT_EQ(format_history_row(back[i]), format_history_row(written[i]));
  }
}

TEST(History, KeepingSomeNodesRewritesTheirRowsExactly) {
  TempDir dir;
  const fs::path path = dir / kHistoryFileName;
  bool header = false;
  for (const char* node : {"root", "root_L", "root_R"}) append_history_row(path, header, row(node, 0, 20));
  const std::string before = tovra::utils::read_text_file(path);
  keep_history_of(path, {"root", "root_L"});
  // root_R was appended last, so the expected text is everything before its row: header and kept
  // rows, byte for byte and in the same order.
  EXPECT_EQ(tovra::utils::read_text_file(path), before.substr(0, before.find("root_R,")));
  keep_history_of(dir / "absent.csv", {"root"});  // nothing to keep, nothing written
  EXPECT_FALSE(fs::exists(dir / "absent.csv"));
}

TEST(History, DamagedFilesAreRefusedNamingTheLine) {
  TempDir dir;
  const std::string header = "node_id,forest_idx,epoch,loss,val_loss,OA,mIoU,Dice,Precision,Recall,AA,kappa\r\n";
  const std::string good = "root,1,20,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5\r\n";
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"empty", "", "is empty"},
      {"another header", "a,b,c\r\n" + good, "not a tovra training history"},
      {"a field short", header + "root,1,20,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5\r\n", "line 2: expected 12 fields"},
      {"not a number", header + good + "root,1,40,x,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5\r\n", "line 3: column loss"},
      {"member 0", header + "root,0,20,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5\r\n", "line 2: forest_idx"},
      {"negative epoch", header + "root,1,-2,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5\r\n", "column epoch"},
      {"open quote", header + "\"root,1,20\r\n", "not closed"},
      {"bare carriage return", header + "root,1,20,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5\rx", "carriage return"},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / (std::string(c.name) + ".csv");
    std::ofstream(path, std::ios::binary) << c.text;
    // Caught by hand rather than with EXPECT_THROW, since the message must also be checked.
    // Returning normally is recorded as a failure, and the loop goes on to the next case.
    try {
      read_history(path);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

}  // namespace
