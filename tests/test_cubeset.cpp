/*
 * Checks how a data cube and its label map, read from MAT files, become a normalised, bands-first
 * tensor with training, validation and test pixels, and how bands are averaged into bins. Most
 * dataset tests write small synthetic scenes to a temporary directory, construct the dataset
 * inside a capture of its output, and compare tensors, printed lines or exception texts with fixed
 * expectations. The fixture shares one valid scene, while the key and error tests build their own
 * files. Detection of variable names and spectral binning are also called directly, without files,
 * and one test pins results for the Salinas A scene.
 */
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "support.h"
#include "tovra/datasets/cubeset.h"

namespace {

namespace fs = std::filesystem;
using namespace tovra::datasets;
using tovra::testing::capture;
using tovra::testing::TempDir;

using Coords = std::vector<std::pair<int64_t, int64_t>>;

// A 6 × 9 label map with classes of 1, 2, 3, 12 and 20 pixels and an absent class 4;
// the expected splits below were computed once with NumPy (np.argwhere, np.random.seed,
// np.random.shuffle per class, np.concatenate).
const std::vector<std::vector<int64_t>> kLabels = {
    {5, 7, 0, 7, 7, 5, 7, 7, 5}, {0, 5, 5, 5, 3, 7, 7, 7, 0}, {5, 0, 7, 5, 0, 3, 7, 0, 2},
    {7, 0, 7, 7, 7, 0, 0, 0, 7}, {7, 1, 0, 2, 7, 0, 0, 0, 3}, {0, 7, 0, 5, 5, 7, 5, 7, 5}};

// Builds a new tensor on each call, so a test may overwrite single pixels of its copy without
// changing what other tests see.
torch::Tensor label_tensor() {
  torch::Tensor t = torch::zeros({6, 9}, torch::kLong);
  for (int64_t r = 0; r < 6; ++r)
    for (int64_t c = 0; c < 9; ++c) t[r][c] = kLabels[r][c];
  return t;
}

// Cube (H, W, B) = (6, 9, 5) with values that identify row, column and band.
torch::Tensor cube_tensor() {
  // The three views broadcast to (6, 9, 5), giving 100 * row + 10 * column + band: row 4, column
  // 7, band 2 holds 472. Column and band together add at most 84, so no two cells share a value
  // and a swapped axis shows up as a wrong number.
  return (torch::arange(6).view({6, 1, 1}) * 100 + torch::arange(9).view({1, 9, 1}) * 10 +
          torch::arange(5).view({1, 1, 5}))
      .to(torch::kDouble);
}

// Turns an (N, 2) tensor of row and column indices into pairs, keeping their order, so that
// comparing two results also compares the shuffle and not just the set of pixels. A tensor with no
// rows gives an empty list, which the case with an empty test split relies on.
Coords to_pairs(const torch::Tensor& coords) {
  Coords out;
  for (int64_t i = 0; i < coords.size(0); ++i) {
    out.emplace_back(coords[i][0].item<int64_t>(), coords[i][1].item<int64_t>());
  }
  return out;
}

// GoogleTest creates a new fixture object for each test, so each one gets its own directory and
// files. The tests use load() to vary the options over the same scene.
class CubesetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_mat_file(data_path(), {{"cube", cube_tensor()}});
    // Stored as bytes although the dataset is expected to expose 64-bit labels, so loading has to
    // widen the element type.
    write_mat_file(gt_path(), {{"gt", label_tensor().to(torch::kByte)}});
  }
  fs::path data_path() const { return dir_ / "scene.mat"; }
  fs::path gt_path() const { return dir_ / "scene_gt.mat"; }
  // Constructs the dataset with detected keys unless the options name them, and keeps the printed
  // text for the test to read. An exception from the constructor passes through to the caller,
  // which the test of an invalid split name needs; last_output_ is then left as it was.
  HyperspectralDataset load(HyperspectralDatasetOptions options = {}) {
    std::unique_ptr<HyperspectralDataset> ds;
    last_output_ = capture([&] {
                     ds = std::make_unique<HyperspectralDataset>(data_path(), gt_path(), options);
                   }).out;
    // Copying the dataset copies tensor handles, not their storage, so is_same() comparisons
    // between members still hold on the returned object.
    return *ds;
  }
  TempDir dir_;
  std::string last_output_;
};

// One set of options with the coordinates expected for it. The lists are ordered: classes
// ascending, and within a class the shuffled order.
struct SplitCase {
  int64_t seed;
  double train_ratio, val_ratio;
  Coords train, val, test;
};

// Pins the counts as well as the order. Each class is cut separately, with ratios times class size
// rounded down: class 5 has 12 pixels, so 0.2 and 0.1 give 2 for training and 1 for validation,
// leaving 9 for testing. A small class still gives one pixel to each of the first two sets while
// it has any: class 2 sends its two pixels to training and validation, and the single pixel of
// class 1 goes to training.
TEST_F(CubesetTest, SplitEqualsNumpysPixelForPixel) {
  const std::vector<SplitCase> cases = {
      {42, 0.2, 0.1,
       {{4, 1}, {4, 3}, {2, 5}, {5, 4}, {5, 8}, {4, 0}, {5, 7}, {1, 6}, {5, 5}},
       {{2, 8}, {4, 8}, {0, 0}, {2, 2}, {3, 0}},
       {{1, 4}, {1, 1}, {1, 3}, {5, 3}, {0, 8}, {0, 5}, {2, 0}, {1, 2}, {2, 3}, {5, 6}, {0, 6}, {3, 3},
        {3, 8}, {2, 6}, {0, 1}, {0, 7}, {4, 4}, {5, 1}, {1, 5}, {3, 4}, {3, 2}, {0, 3}, {0, 4}, {1, 7}}},
      {7, 0.5, 0.25,
       {{4, 1}, {2, 8}, {4, 8}, {5, 4}, {5, 8}, {0, 8}, {1, 3}, {0, 0}, {0, 5}, {0, 4}, {5, 7}, {0, 3},
        {2, 6}, {3, 4}, {1, 5}, {3, 0}, {4, 4}, {0, 6}, {5, 1}},
       {{4, 3}, {2, 5}, {1, 2}, {5, 3}, {2, 3}, {3, 8}, {3, 2}, {4, 0}, {3, 3}, {5, 5}},
       {{1, 4}, {5, 6}, {1, 1}, {2, 0}, {0, 1}, {0, 7}, {1, 6}, {1, 7}, {2, 2}}},
      // Ratios above 1 together: validation takes what training leaves, test is empty.
      {0, 0.7, 0.6,
       {{4, 1}, {4, 3}, {4, 8}, {1, 4}, {0, 5}, {2, 0}, {5, 3}, {5, 4}, {0, 0}, {1, 2}, {0, 8}, {1, 3}, {5, 5},
        {4, 4}, {3, 0}, {0, 4}, {5, 1}, {3, 4}, {3, 2}, {0, 1}, {0, 6}, {0, 7}, {3, 3}, {4, 0}, {2, 6}, {1, 5}},
       {{2, 8}, {2, 5}, {5, 6}, {2, 3}, {5, 8}, {1, 1}, {5, 7}, {2, 2}, {3, 8}, {1, 7}, {1, 6}, {0, 3}},
       {}},
  };
  for (const SplitCase& sc : cases) {
    HyperspectralDatasetOptions options;
    options.seed = sc.seed;
    options.train_ratio = sc.train_ratio;
    options.val_ratio = sc.val_ratio;
    const HyperspectralDataset ds = load(options);
    EXPECT_EQ(to_pairs(ds.train_coords), sc.train) << "seed " << sc.seed;
    EXPECT_EQ(to_pairs(ds.val_coords), sc.val) << "seed " << sc.seed;
    EXPECT_EQ(to_pairs(ds.test_coords), sc.test) << "seed " << sc.seed;
    EXPECT_EQ(ds.train_coords.scalar_type(), torch::kLong);
  }
}

TEST_F(CubesetTest, SplitsOfOneSceneAreDisjointAndCoverEveryLabelledPixel) {
  // Accumulates the masks of the three splits. A mask holds the class id at its own pixels and 0
  // elsewhere, so the sum equals the label map exactly when no labelled pixel is missed or counted
  // twice.
  torch::Tensor union_mask = torch::zeros({6, 9}, torch::kLong);
  for (const char* split : {"train", "val", "test"}) {
    HyperspectralDatasetOptions options;
    options.split = split;
    const HyperspectralDataset ds = load(options);
    // Must run before the mask is added, or the split would be compared with itself.
    EXPECT_EQ(ds.split_mask.gt(0).logical_and(union_mask.gt(0)).sum().item<int64_t>(), 0) << split;
    union_mask += ds.split_mask;
    EXPECT_TRUE(ds.coords.is_same(std::string(split) == "train" ? ds.train_coords
                                  : std::string(split) == "val" ? ds.val_coords
                                                                : ds.test_coords));
  }
  EXPECT_TRUE(torch::equal(union_mask, label_tensor()));
}

TEST_F(CubesetTest, ScenePropertiesAndPrintedLine) {
  HyperspectralDatasetOptions options;
  options.split = "val";
  HyperspectralDataset ds = load(options);
  // Class 4 never occurs but counts, like every id up to the largest label.
  EXPECT_EQ(last_output_, "val: 5 pixels across 7 classes\n");
  EXPECT_EQ(ds.num_bands, 5);
  // One more than the largest label, 7, because index 0 for unlabelled pixels is counted too; the
  // printed line leaves it out and says 7.
  EXPECT_EQ(ds.num_classes, 8);
  EXPECT_EQ(ds.data.sizes(), (std::vector<int64_t>{5, 6, 9}));
  EXPECT_EQ(ds.data.scalar_type(), torch::kFloat);
  EXPECT_EQ(ds.labels.scalar_type(), torch::kLong);
  EXPECT_TRUE(torch::equal(ds.labels, label_tensor()));
  // The whole scene is a single sample, so the index passed to get() does not matter: 0 and 5
  // return the same tensors, not equal copies.
  EXPECT_EQ(*ds.size(), 1u);
  const auto a = ds.get(0);
  const auto b = ds.get(5);
  EXPECT_TRUE(a.data.is_same(b.data));
  EXPECT_TRUE(a.target.is_same(b.target));
  EXPECT_TRUE(a.target.is_same(ds.split_mask));
}

TEST_F(CubesetTest, StandardisesWithGlobalStatisticsAndPutsBandsFirst) {
  const HyperspectralDataset ds = load();
  const torch::Tensor raw = cube_tensor().to(torch::kFloat);
  const float mean = raw.mean().item<float>();
  // The population form divides by all 270 values, as NumPy does by default; the sample form would
  // divide by 269 and shift the results.
  const float std = raw.std(/*unbiased=*/false).item<float>();
  // Indices are band, row, column, while the raw cube is read as row, column, band. The points
  // include the smallest value, 0, and the largest, 584 at row 5, column 8, band 4.
  for (const auto& [b, h, w] : std::vector<std::tuple<int, int, int>>{{0, 0, 0}, {4, 5, 8}, {2, 3, 1}}) {
    EXPECT_NEAR(ds.data[b][h][w].item<float>(), (raw[h][w][b].item<float>() - mean) / std, 1e-5);
  }
  EXPECT_NEAR(ds.data.mean().item<double>(), 0.0, 1e-5);
  EXPECT_NEAR(ds.data.std(/*unbiased=*/false).item<double>(), 1.0, 1e-5);
}

TEST_F(CubesetTest, MinMaxScalingWithUseFp16) {
  HyperspectralDatasetOptions options;
  options.use_fp16 = true;
  const HyperspectralDataset ds = load(options);
  EXPECT_GE(ds.data.min().item<float>(), 0.0f);
  EXPECT_LE(ds.data.max().item<float>(), 1.0f);
  EXPECT_NEAR(ds.data.max().item<float>(), 1.0f, 1e-6);
  // The option changes the scaling to the range 0 to 1, but the stored tensor stays single
  // precision.
  EXPECT_EQ(ds.data.scalar_type(), torch::kFloat);
}

TEST_F(CubesetTest, InvalidSplitNameFailsAfterLoading) {
  HyperspectralDatasetOptions options;
  // Differs from a valid name only in its capital letter, so matching must be case-sensitive, and
  // the message must repeat the name as given.
  options.split = "Train";
  try {
    load(options);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "split must be 'train', 'val', or 'test'. Got: 'Train'");
  }
}

TEST(FindKeys, LastThreeAndTwoDimensionalEntriesWin) {
  const std::vector<MatEntry> entries = {{"__header__", {1, 2, 3}, "double"}, {"a", {2, 3, 4}, "double"},
                                         {"m", {2, 3}, "double"},             {"v", {5}, "double"},
                                         {"b", {4, 4, 4}, "single"},          {"n", {4, 4}, "uint8"},
                                         {"big", {1, 2, 3, 4}, "double"}};
  // Of the three-dimensional entries "b" comes after "a", and of the two-dimensional ones "n"
  // comes after "m". The one-dimensional "v" and the four-dimensional "big" fit neither role, even
  // though "big" is last.
  EXPECT_EQ(_find_keys(entries), std::make_pair(std::string("b"), std::string("n")));
}

TEST(FindKeys, FailureListsTheCandidates) {
  // In the first case "x" could serve as labels but nothing is three-dimensional, so detection
  // fails as a whole. The "__globals__" entry is left out of the list, while "s" is named although
  // its shape fits neither role. With no entries the list is still printed, as empty brackets.
  const std::vector<std::pair<std::vector<MatEntry>, std::string>> cases = {
      {{{"__globals__", {1, 1}, "double"}, {"x", {3, 3}, "double"}, {"s", {1}, "char"}}, "['x', 's']"},
      {{}, "[]"}};
  for (const auto& [entries, listed] : cases) {
    try {
      _find_keys(entries);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "Could not auto-detect keys.\nAvailable: " + listed +
                    "\nPass manually: HyperspectralDataset(..., data_key='...', labels_key='...')");
    }
  }
}

TEST(CubesetKeys, OneFileHoldingBothArraysWorks) {
  TempDir dir;
  const fs::path both = dir / "both.mat";
  write_mat_file(both, {{"cube", cube_tensor()}, {"gt", label_tensor()}});
  std::unique_ptr<HyperspectralDataset> ds;
  capture([&] { ds = std::make_unique<HyperspectralDataset>(both, both); });
  EXPECT_EQ(ds->num_bands, 5);
}

TEST(CubesetKeys, OneGivenKeyStillDetectsBoth) {
  TempDir dir;
  // "alt" keeps the first 3 of the 5 bands and is written last, so the band count reveals which
  // cube was chosen: 3 for the detected one, 5 for the named one.
  write_mat_file(dir / "d.mat", {{"cube", cube_tensor()}, {"alt", cube_tensor().narrow(2, 0, 3)}});
  write_mat_file(dir / "g.mat", {{"gt", label_tensor()}});
  HyperspectralDatasetOptions options;
  options.data_key = "cube";  // dropped: the labels key is missing, so both are detected
  std::unique_ptr<HyperspectralDataset> ds;
  const auto c = capture([&] { ds = std::make_unique<HyperspectralDataset>(dir / "d.mat", dir / "g.mat", options); });
  EXPECT_EQ(ds->num_bands, 3);
  // The dropped key does not pass unnoticed.
  EXPECT_EQ(tovra::testing::lines_of(c.out).front(),
            "data_key 'cube' was given without labels_key: both keys were detected instead, data 'alt' and labels "
            "'gt'");
}

TEST(CubesetKeys, ASharedNameTakesTheGroundTruthFilesArray) {
  TempDir dir;
  write_mat_file(dir / "d.mat", {{"x", cube_tensor()}});
  // When the files are merged by name, this two-dimensional "x" replaces the cube "x". No
  // three-dimensional entry remains, so detection fails and the list shows "x" once.
  write_mat_file(dir / "g.mat", {{"x", label_tensor()}, {"y", label_tensor()}});
  try {
    capture([&] { HyperspectralDataset(dir / "d.mat", dir / "g.mat"); });
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("Available: ['x', 'y']"), std::string::npos) << e.what();
  }
}

TEST(CubesetErrors, BadScenesGetClearErrors) {
  TempDir dir;
  const fs::path cube = dir / "cube.mat";
  const fs::path gt = dir / "gt.mat";
  write_mat_file(cube, {{"cube", cube_tensor()}, {"flat", label_tensor()}});
  write_mat_file(gt, {{"gt", label_tensor()}, {"small", label_tensor().narrow(0, 0, 5)},
                      {"empty", torch::zeros({6, 9})}});
  torch::Tensor with_nan = cube_tensor();
  // One NaN and one infinity, in different pixels, so the expected count of 2 shows that both
  // kinds are counted.
  with_nan[0][0][0] = std::numeric_limits<double>::quiet_NaN();
  with_nan[1][2][3] = std::numeric_limits<double>::infinity();
  write_mat_file(dir / "nan.mat", {{"cube", with_nan}});

  struct Case {
    fs::path data;
    std::string data_key, labels_key, expected;
  };
  const std::vector<Case> cases = {
      {cube, "flat", "gt", "data variable 'flat' of '" + cube.string() +
                                "' must be three-dimensional (H, W, B), got shape (6, 9)"},
      {cube, "cube", "small", "has shape (5, 9), but the cube 'cube'"},
      {dir / "nan.mat", "cube", "gt", "holds 2 NaN or infinite values"},
      {cube, "cube", "empty", "has no labelled pixel"},
  };
  for (const Case& c : cases) {
    // Both keys are given, which bypasses detection and lets each case reach the check it is meant
    // for.
    HyperspectralDatasetOptions options;
    options.data_key = c.data_key;
    options.labels_key = c.labels_key;
    try {
      capture([&] { HyperspectralDataset(c.data, gt, options); });
      ADD_FAILURE() << "no error for " << c.expected;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
  // A key that exists only in the other file is a missing key.
  HyperspectralDatasetOptions options;
  // "gt" is valid for the labels but absent from the cube's file. Explicit keys are looked up in
  // their own file, unlike detection, which considers both files together.
  options.data_key = "gt";
  options.labels_key = "gt";
  EXPECT_THROW(capture([&] { HyperspectralDataset(cube, gt, options); }), std::out_of_range);
}

// One stray value used to size the networks (2^25 was killed at 17.5 GB, 2^31 failed naming no
// file) or passed silently (-1 unlabelled, 1.5 truncated): every value outside whole numbers
// 0 … 65535 is refused with its pixel, in the element types label maps come in.
TEST(CubesetErrors, LabelValuesOutsideTheBoundAreRefusedWithTheirPixel) {
  TempDir dir;
  const fs::path cube = dir / "cube.mat";
  write_mat_file(cube, {{"cube", cube_tensor()}});
  struct Case {
    const char* name;
    torch::Tensor value;  // put at row 4, column 7 of an otherwise valid map
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"2^25 as int32", torch::tensor(33554432, torch::kInt), "33554432"},
      {"2^31 as int64", torch::tensor(int64_t{2147483648}, torch::kLong), "2147483648"},
      {"65536 as double", torch::tensor(65536.0, torch::kDouble), "65536"},
      {"-1 as int16", torch::tensor(-1, torch::kShort), "-1"},
      {"1.5 as single", torch::tensor(1.5F, torch::kFloat), "1.5"},
      {"1e300 as double", torch::tensor(1e300, torch::kDouble), "1e+300"},
      {"2^64 - 1 as double", torch::tensor(18446744073709551615.0, torch::kDouble), "1.8446744073709552e+19"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The map takes the element type of the bad value first, because assigning into a tensor
    // converts to the tensor's type: 1.5 put into an integer map would become 1 and the case would
    // test nothing.
    torch::Tensor labels = label_tensor().to(c.value.scalar_type());
    labels[4][7] = c.value;
    const fs::path gt = dir / "gt.mat";
    write_mat_file(gt, {{"gt", labels}});
    try {
      capture([&] { HyperspectralDataset(cube, gt); });
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "label map 'gt' of '" + gt.string() + "': pixel (row 4, column 7) holds " +
                                           c.shown + "; labels must be whole numbers from 0 (unlabelled) to 65535");
    }
  }
  // The bound itself, and whole numbers stored as reals, are labels.
  torch::Tensor edge = label_tensor().to(torch::kDouble);
  // Row 0, column 2 is unlabelled in the base map, so no existing label is lost. The class count
  // follows the largest id, 65535 + 1 = 65536, however few ids occur.
  edge[0][2] = 65535.0;
  write_mat_file(dir / "edge.mat", {{"gt", edge}});
  std::unique_ptr<HyperspectralDataset> ds;
  capture([&] { ds = std::make_unique<HyperspectralDataset>(cube, dir / "edge.mat"); });
  EXPECT_EQ(ds->num_classes, 65536);
}

TEST(CubesetRealData, SalinasALoadsWithDetectedKeys) {
  TOVRA_REQUIRE_DATA(cube, "salinas_a/SalinasA_corrected.mat");
  TOVRA_REQUIRE_DATA(gt, "salinas_a/SalinasA_gt.mat");
  const torch::Tensor raw = read_mat_variable(cube, "salinasA_corrected");
  ASSERT_EQ(raw.sizes(), (std::vector<int64_t>{83, 86, 204}));
  EXPECT_TRUE(torch::equal(raw[0][0].narrow(0, 0, 5).to(torch::kLong), torch::tensor({376, 481, 665, 1086, 1378})));
  EXPECT_TRUE(torch::equal(raw[82][85].narrow(0, 0, 5).to(torch::kLong), torch::tensor({365, 474, 728, 1256, 1608})));
  // This odd total is beyond what single precision can represent exactly, so equality also
  // requires a sum in a wider type.
  EXPECT_EQ(raw.sum().item<double>(), 1833060091.0);

  std::unique_ptr<HyperspectralDataset> ds;
  const auto out = capture([&] { ds = std::make_unique<HyperspectralDataset>(cube, gt); }).out;
  EXPECT_EQ(out, "train: 1067 pixels across 14 classes\n");
  EXPECT_EQ(ds->data.sizes(), (std::vector<int64_t>{204, 83, 86}));
  EXPECT_EQ(ds->num_classes, 15);
  EXPECT_EQ(ds->labels.gt(0).sum().item<int64_t>(), 5348);
  EXPECT_NEAR(ds->data[0][0][0].item<float>(), -0.8006782f, 1e-5);
  EXPECT_NEAR(ds->data[2][82][85].item<float>(), -0.48143658f, 1e-5);

  // Per-class sizes of NumPy's split with seed 42.
  const std::map<int64_t, std::array<int64_t, 3>> sizes = {
      {1, {78, 39, 274}},     {10, {268, 134, 941}}, {11, {123, 61, 432}},
      {12, {305, 152, 1068}}, {13, {134, 67, 473}},  {14, {159, 79, 561}}};
  const std::array<torch::Tensor, 3> sets = {ds->train_coords, ds->val_coords, ds->test_coords};
  for (const auto& [label, expected] : sizes) {
    for (int s = 0; s < 3; ++s) {
      // Indexing with a row tensor and a column tensor pairs them element by element, giving one
      // label per coordinate rather than a grid.
      const torch::Tensor at = ds->labels.index({sets[s].select(1, 0), sets[s].select(1, 1)});
      EXPECT_EQ(at.eq(label).sum().item<int64_t>(), expected[s]) << "class " << label << " set " << s;
    }
  }
  // The first and last coordinates pin the class order and the shuffle, which the sizes above
  // cannot detect.
  EXPECT_EQ(to_pairs(ds->train_coords.narrow(0, 0, 3)), (Coords{{0, 9}, {1, 10}, {1, 1}}));
  EXPECT_EQ(to_pairs(ds->test_coords.narrow(0, ds->test_coords.size(0) - 2, 2)), (Coords{{59, 35}, {46, 56}}));
}

TEST(SpectralBinning, AdjacentBandsAveragedTheLastGroupHoldingTheRest) {
  // Band b holds the value b everywhere, so a bin's value is its bands' mean index.
  const torch::Tensor cube = torch::arange(5, torch::kFloat).view({5, 1, 1}).expand({5, 2, 3}).contiguous();
  struct Case {
    int64_t group;
    std::vector<float> expected;
  };
  // With groups of 2, bands 0 to 4 give (0 + 1) / 2 = 0.5, (2 + 3) / 2 = 2.5 and 4 alone: a short
  // last group is averaged over the bands it has. A group larger than the band count, as with 8,
  // gives one bin over all bands. These means are exact in floating point, so eq() is enough.
  for (const Case& c : {Case{1, {0, 1, 2, 3, 4}}, Case{2, {0.5f, 2.5f, 4}}, Case{3, {1, 3.5f}}, Case{5, {2}},
                        Case{8, {2}}}) {
    const torch::Tensor binned = tovra::datasets::bin_bands(cube, c.group);
    ASSERT_EQ(binned.sizes(), (std::vector<int64_t>{static_cast<int64_t>(c.expected.size()), 2, 3})) << c.group;
    EXPECT_EQ(tovra::datasets::binned_band_count(5, c.group), binned.size(0));
    for (std::size_t b = 0; b < c.expected.size(); ++b) {
      EXPECT_TRUE(binned[static_cast<int64_t>(b)].eq(c.expected[b]).all().item<bool>()) << c.group << " bin " << b;
    }
  }
  // The same along the bands of a batch of windows (1, B, h, w), pixel by pixel.
  const torch::Tensor windows = torch::randn({1, 7, 4, 6});
  // The last argument selects the band dimension. Seven bands in groups of 3 give bins over bands
  // 0 to 2, 3 to 5, and 6 alone.
  const torch::Tensor binned = tovra::datasets::bin_bands(windows, 3, 1);
  ASSERT_EQ(binned.sizes(), (std::vector<int64_t>{1, 3, 4, 6}));
  EXPECT_TRUE(torch::allclose(binned[0][1], windows[0].narrow(0, 3, 3).mean(0)));
  EXPECT_TRUE(torch::allclose(binned[0][2], windows[0][6]));
  // Wavelengths must be grouped like the bands so that they stay aligned: 405 and 425 are pair
  // means, and 440 remains by itself.
  EXPECT_EQ(tovra::datasets::bin_wavelengths({400, 410, 420, 430, 440}, 2), (std::vector<double>{405, 425, 440}));
  EXPECT_TRUE(tovra::datasets::bin_wavelengths({}, 4).empty());
  EXPECT_THROW(tovra::datasets::bin_bands(cube, 0), std::invalid_argument);
}

}  // namespace
