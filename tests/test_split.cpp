/*
 * Checks how the labelled pixels of a scene are divided into training, validation and test
 * coordinates: by ratio, by exact counts per class, by whole tiles, or from masks in a MAT file.
 * Two hand-made label maps feed the splitters, and files written into a temporary folder feed the
 * reader, which must also refuse masks that do not fit the scene. The make_split tests compare its
 * result with a direct call of the splitter that the settings select. Coordinates that went
 * through a mask are compared as sets, because a mask records membership but not the order of the
 * draw.
 */
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <array>
#include <map>
#include <set>

#include "support.h"
#include "tovra/datasets/matfile.h"
#include "tovra/datasets/split.h"

namespace {

namespace fs = std::filesystem;
using namespace tovra::datasets;
using tovra::testing::TempDir;

// 40 × 36 map: four classes in irregular patches, some unlabelled pixels.
torch::Tensor labels_map() {
  torch::Tensor l = torch::zeros({40, 36}, torch::kLong);
  for (int64_t r = 0; r < 40; ++r) {
    for (int64_t c = 0; c < 36; ++c) {
      // Leaves about one pixel in eleven at 0, which means unlabelled, scattered through the
      // patches. Row 3, column 4 is one of them: 3·7 + 4·3 = 33 is a multiple of 11.
      if ((r * 7 + c * 3) % 11 == 0) continue;
      // Patches are 9 rows by 7 columns and the class runs from 1 to 4: row 20, column 15 gives 1
      // + (2 + 2) % 4 = 1. A class returns in several separate patches, so it spans many tiles in
      // the disjoint test.
      l[r][c] = 1 + ((r / 9) + (c / 7)) % 4;
    }
  }
  return l;
}

// Drops the order of the coordinates. Repeated ones would merge here, so counts have to be checked
// on the tensors themselves.
std::set<std::pair<int64_t, int64_t>> as_set(const torch::Tensor& coords) {
  std::set<std::pair<int64_t, int64_t>> s;
  for (int64_t i = 0; i < coords.size(0); ++i) s.emplace(coords[i][0].item<int64_t>(), coords[i][1].item<int64_t>());
  return s;
}

TEST(SplitFiles, RoundTripKeepsEveryPixelInItsSet) {
  TempDir dir;
  const torch::Tensor labels = labels_map();
  const PixelSplit split = split_labelled_pixels(labels, 0.2, 0.1, 42);
  write_split_file(dir / "split.mat", split, labels);
  const auto names = list_mat_variables(dir / "split.mat");
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].name, "train_mask");
  EXPECT_TRUE(torch::equal(read_mat_variable(dir / "split.mat", "val_mask").to(torch::kLong),
                           coords_to_mask(split.val_coords, labels)));
  // The file already holds a validation mask, so the ratio and seed passed here must not cause a
  // new draw: all three sets come back as they were written.
  const PixelSplit back = read_split_file(dir / "split.mat", labels, 0.1, 42);
  EXPECT_EQ(as_set(back.train_coords), as_set(split.train_coords));
  EXPECT_EQ(as_set(back.val_coords), as_set(split.val_coords));
  EXPECT_EQ(as_set(back.test_coords), as_set(split.test_coords));
}

TEST(SplitFiles, BenchmarkMasksDrawValidationFromTraining) {
  TempDir dir;
  const torch::Tensor labels = labels_map();
  // TR holds every fourth labelled pixel as a 0/1 mask, TE the rest with class ids.
  torch::Tensor tr = torch::zeros_like(labels);
  // Starts as the full ground truth and loses each TR pixel in the loop below. The two masks must
  // not share a pixel, since the reader refuses overlapping masks.
  torch::Tensor te = labels.clone();
  const torch::Tensor labelled = torch::nonzero(labels.gt(0));
  for (int64_t i = 0; i < labelled.size(0); i += 4) {
    const int64_t r = labelled[i][0].item<int64_t>(), c = labelled[i][1].item<int64_t>();
    tr[r][c] = 1;
    te[r][c] = 0;
  }
  write_mat_file(dir / "bench.mat", {{"TR", tr.to(torch::kByte)}, {"TE", te.to(torch::kByte)}});
  const PixelSplit split = read_split_file(dir / "bench.mat", labels, 0.25, 7);
  const int64_t n_tr = tr.sum().item<int64_t>();
  EXPECT_EQ(split.train_coords.size(0) + split.val_coords.size(0), n_tr);
  EXPECT_EQ(split.test_coords.size(0), te.gt(0).sum().item<int64_t>());
  // Every class keeps training pixels and gives a quarter of them (rounded down) to validation.
  for (const auto& c : split_counts(split, labels)) {
    const int64_t in_tr = (labels.eq(c.label).logical_and(tr.gt(0))).sum().item<int64_t>();
    // The integer division is the rounded-down share of 0.25: a class with 70 pixels in TR gives
    // 17 to validation and keeps 53. The lower bound of 1 matters for a class with fewer than
    // four.
    EXPECT_EQ(c.val, std::max<int64_t>(1, in_tr / 4)) << c.label;
    EXPECT_GT(c.train, 0) << c.label;
  }
  // The same seed draws the same validation pixels.
  EXPECT_EQ(as_set(read_split_file(dir / "bench.mat", labels, 0.25, 7).val_coords), as_set(split.val_coords));
}

TEST(SplitFiles, ForeignSplitsAreRejectedWithAReason) {
  TempDir dir;
  const torch::Tensor labels = labels_map();
  write_mat_file(dir / "small.mat", {{"TR", torch::zeros({10, 10}, torch::kByte)}, {"TE", torch::zeros({10, 10}, torch::kByte)}});
  torch::Tensor wrong = labels.clone();
  // This pixel is unlabelled, so the value becomes 0 % 4 + 1 = 1 and the mask claims a class where
  // the ground truth has none. The formula would also change a labelled pixel: 1 becomes 2, and 4
  // becomes 1.
  wrong[3][4] = labels[3][4].item<int64_t>() % 4 + 1;
  write_mat_file(dir / "wrong.mat", {{"train_mask", wrong}, {"test_mask", torch::zeros_like(labels)}});
  // Each mask agrees with the ground truth on its own, so the overlap is the only thing left to
  // object to.
  write_mat_file(dir / "overlap.mat", {{"train_mask", labels}, {"test_mask", labels}});
  write_mat_file(dir / "none.mat", {{"masks", labels}});
  // Fragments of the expected messages. The loop also looks for the file name in each message, so
  // that a user can tell which file was refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"small.mat", "has shape (10, 10), but the scene has 40 × 36 pixels"},
      {"wrong.mat", "disagrees with the ground truth at 1 pixels (first at row 3, column 4"},
      {"overlap.mat", "are in both the training and test masks"},
      {"none.mat", "needs a training and a test mask"}};
  for (const auto& [file, message] : cases) {
    try {
      read_split_file(dir / file, labels, 0.1, 42);
      // Reached only when the file was accepted. It records the failure without leaving the test,
      // so the remaining files are still tried.
      ADD_FAILURE() << file;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
    }
  }
}

TEST(DisjointSplit, AClassNeverHasTrainingAndTestPixelsInOneTile) {
  const torch::Tensor labels = labels_map();
  for (int64_t block : {4, 8, 16}) {
    const PixelSplit split = disjoint_split(labels, 0.3, 0.1, 5, block);
    // Every labelled pixel exactly once.
    EXPECT_EQ(split.train_coords.size(0) + split.val_coords.size(0) + split.test_coords.size(0),
              labels.gt(0).sum().item<int64_t>());
    std::map<std::pair<int64_t, int64_t>, int> tile_set;  // (class, tile) → set
    const std::array<const torch::Tensor*, 3> sets = {&split.train_coords, &split.val_coords, &split.test_coords};
    for (int s = 0; s < 3; ++s) {
      for (int64_t i = 0; i < sets[s]->size(0); ++i) {
        const int64_t r = (*sets[s])[i][0].item<int64_t>(), c = (*sets[s])[i][1].item<int64_t>();
        // Packs the tile's row and column into one number: with blocks of 8, pixel (17, 10) lies
        // in tile 2·1000 + 1 = 2001. The map is 36 columns wide, so the tile column stays far
        // below 1000 and two tiles cannot share a number.
        const auto key = std::make_pair(labels[r][c].item<int64_t>(), (r / block) * 1000 + c / block);
        // emplace keeps an existing entry, so the first pixel of a class in a tile fixes the set,
        // and a later pixel from another set shows up as a mismatch. Different classes may still
        // put the same tile into different sets.
        const auto [it, inserted] = tile_set.emplace(key, s);
        EXPECT_EQ(it->second, s) << "block " << block << ": class " << key.first << " split across sets in one tile";
      }
    }
    // The training share is reached within one tile's worth of pixels.
    for (const auto& c : split_counts(split, labels)) {
      const int64_t n = c.train + c.val + c.test;
      // The share is rounded down but is at least one pixel: 333 pixels give 99. Training grows by
      // whole tiles, so the last one may carry it past the target, by at most 15 pixels with
      // blocks of 4.
      const auto target = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(n) * 0.3));
      EXPECT_GE(c.train, target) << block << " class " << c.label;
      EXPECT_LT(c.train - target, block * block) << block << " class " << c.label;
    }
  }
  // Same seed, same split.
  EXPECT_TRUE(torch::equal(disjoint_split(labels, 0.3, 0.1, 5, 8).test_coords, disjoint_split(labels, 0.3, 0.1, 5, 8).test_coords));
}

// A 6 × 9 map with classes of 1, 2, 3, 12 and 20 pixels (and none of 4 and 6).
torch::Tensor small_classes_map() {
  const std::vector<std::vector<int64_t>> rows = {
      {5, 7, 0, 7, 7, 5, 7, 7, 5}, {0, 5, 5, 5, 3, 7, 7, 7, 0}, {5, 0, 7, 5, 0, 3, 7, 0, 2},
      {7, 0, 7, 7, 7, 0, 0, 0, 7}, {7, 1, 0, 2, 7, 0, 0, 0, 3}, {0, 7, 0, 5, 5, 7, 5, 7, 5}};
  torch::Tensor t = torch::zeros({6, 9}, torch::kLong);
  for (int64_t r = 0; r < 6; ++r)
    for (int64_t c = 0; c < 9; ++c) t[r][c] = rows[r][c];
  return t;
}

using Coords = std::vector<std::pair<int64_t, int64_t>>;

// Keeps the order, unlike as_set, because the order of the shuffle is part of what is compared.
Coords to_pairs(const torch::Tensor& coords) {
  Coords out;
  for (int64_t i = 0; i < coords.size(0); ++i) out.emplace_back(coords[i][0].item<int64_t>(), coords[i][1].item<int64_t>());
  return out;
}

TEST(PerClassSplit, EqualsNumpysPixelForPixel) {
  // Computed once with NumPy: np.random.seed(seed); per class ascending, np.random.shuffle
  // of its row-major flat indices; N, M, the rest; short classes as per_class_split says.
  struct Case {
    int64_t n, m, seed;
    Coords train, val, test;
  };
  // Each list runs through the classes in ascending order, and within a class in shuffled order.
  // With N = 3 and M = 2, class 2 has only (4, 3) and (2, 8), which go to training and test; the
  // three pixels of class 3 go one to each set.
  const std::vector<Case> cases = {
      {3, 2, 42,
       {{4, 1}, {4, 3}, {2, 5}, {5, 4}, {5, 8}, {0, 0}, {4, 0}, {5, 7}, {1, 6}},
       {{4, 8}, {1, 1}, {1, 3}, {5, 5}, {2, 2}},
       {{2, 8}, {1, 4}, {5, 3}, {0, 8}, {0, 5}, {2, 0}, {1, 2}, {2, 3}, {5, 6}, {3, 0}, {0, 6}, {3, 3},
        {3, 8}, {2, 6}, {0, 1}, {0, 7}, {4, 4}, {5, 1}, {1, 5}, {3, 4}, {3, 2}, {0, 3}, {0, 4}, {1, 7}}},
      {4, 1, 7,
       {{4, 1}, {2, 8}, {4, 8}, {5, 4}, {5, 8}, {0, 8}, {1, 3}, {0, 4}, {5, 7}, {0, 3}, {2, 6}},
       {{2, 5}, {0, 0}, {3, 4}},
       {{4, 3}, {1, 4}, {0, 5}, {1, 2}, {5, 3}, {2, 3}, {5, 6}, {1, 1}, {2, 0}, {1, 5}, {3, 0}, {4, 4},
        {0, 6}, {5, 1}, {3, 8}, {3, 2}, {4, 0}, {3, 3}, {5, 5}, {0, 1}, {0, 7}, {1, 6}, {1, 7}, {2, 2}}}};
  const torch::Tensor labels = small_classes_map();
  for (const Case& c : cases) {
    const PixelSplit split = per_class_split(labels, c.n, c.m, c.seed);
    EXPECT_EQ(to_pairs(split.train_coords), c.train) << c.seed;
    EXPECT_EQ(to_pairs(split.val_coords), c.val) << c.seed;
    EXPECT_EQ(to_pairs(split.test_coords), c.test) << c.seed;
  }
  // The same draws as the random split: with one seed, a class's training pixels are the
  // first of the same permutation.
  const PixelSplit random = split_labelled_pixels(labels, 0.2, 0.1, 42);
  EXPECT_EQ(to_pairs(random.train_coords).front(), (std::pair<int64_t, int64_t>{4, 1}));
}

TEST(PerClassSplit, ExactCountsAndOneTestPixelForAClassTooSmall) {
  // Large classes get exactly N and M.
  const torch::Tensor big = labels_map();
  for (const auto& c : split_counts(per_class_split(big, 10, 4, 3), big)) {
    EXPECT_EQ(c.train, 10) << c.label;
    EXPECT_EQ(c.val, 4) << c.label;
    // The 14 is N + M = 10 + 4; whatever a class has beyond that is tested.
    EXPECT_EQ(c.test, big.eq(c.label).sum().item<int64_t>() - 14) << c.label;
  }
  // Small classes: class (train, val, test) for N = 8, M = 4 on classes of 1, 2, 3, 12, 20.
  const torch::Tensor small = small_classes_map();
  const std::map<int64_t, std::array<int64_t, 3>> expected = {
      {1, {1, 0, 0}},  // one pixel: it trains
      {2, {1, 0, 1}},  // one left after the test pixel: training
      {3, {1, 1, 1}},  // r = 2: max(1, 2·4/12) = 1 for validation
      {5, {8, 3, 1}},  // 12 = N + M: r = 11, 11·4/12 = 3 for validation
      {7, {8, 4, 8}}};
  for (const auto& c : split_counts(per_class_split(small, 8, 4, 42), small)) {
    // at() throws for a class that the table does not list, so a label that should not exist fails
    // the test as well.
    EXPECT_EQ((std::array<int64_t, 3>{c.train, c.val, c.test}), expected.at(c.label)) << "class " << c.label;
  }
}

TEST(PerClassSplit, BadCountsAndCombinationsAreRefused) {
  const torch::Tensor labels = labels_map();
  TempDir dir;
  // A real, readable file, so that with_file is refused for the combination and not because the
  // file is missing.
  write_split_file(dir / "kept.mat", split_labelled_pixels(labels, 0.2, 0.1, 7), labels);
  // Sets only the counts. The mode keeps its default, and the counts alone are enough to select
  // the per-class split, as the effective_mode check at the end shows.
  auto settings = [](int64_t n, int64_t m) {
    SplitSettings s;
    s.train_per_class = n;
    s.val_per_class = m;
    return s;
  };
  SplitSettings with_file = settings(5, 2), disjoint = settings(5, 2), mode_only;
  with_file.file = (dir / "kept.mat").string();
  disjoint.mode = "disjoint";
  // Asks for the mode without giving counts, so the default of 0 is what the message must report.
  mode_only.mode = "per_class";
  const std::vector<std::pair<SplitSettings, std::string>> cases = {
      {settings(-3, 2), "--train-per-class must be at least 1, got -3"},
      {settings(5, 0), "--val-per-class must be at least 1"},
      {mode_only, "--train-per-class must be at least 1, got 0"},
      {with_file, "cannot be combined with a split file"},
      {disjoint, "cannot be combined with --split-mode disjoint"}};
  for (const auto& [s, message] : cases) {
    try {
      make_split(labels, s);
      ADD_FAILURE() << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(effective_mode(settings(5, 2)), "per_class");
  // effective_mode only names the mode that would apply: it answers for this combination, although
  // make_split refuses it.
  EXPECT_EQ(effective_mode(with_file), "file");
  EXPECT_EQ(effective_mode(SplitSettings{}), "random");
}

TEST(MakeSplit, OnePolicyPicksRandomDisjointOrFile) {
  TempDir dir;
  const torch::Tensor labels = labels_map();
  const PixelSplit drawn = split_labelled_pixels(labels, 0.2, 0.1, 7);
  write_split_file(dir / "kept.mat", drawn, labels);

  SplitSettings random;
  // Nothing but the seed is set, so the result equals the direct call only while the default
  // ratios are 0.2 and 0.1.
  random.seed = 7;
  const PixelSplit r = make_split(labels, random);
  EXPECT_TRUE(torch::equal(r.train_coords, drawn.train_coords));
  EXPECT_TRUE(torch::equal(r.test_coords, drawn.test_coords));

  SplitSettings disjoint = random;
  disjoint.mode = "disjoint";
  disjoint.block_size = 8;
  const PixelSplit d = make_split(labels, disjoint);
  EXPECT_TRUE(torch::equal(d.train_coords, disjoint_split(labels, 0.2, 0.1, 7, 8).train_coords));

  // Copied from the random settings and not from the disjoint ones, because counts together with
  // the disjoint mode are refused.
  SplitSettings counts = random;
  counts.train_per_class = 6;
  counts.val_per_class = 2;
  EXPECT_TRUE(torch::equal(make_split(labels, counts).val_coords, per_class_split(labels, 6, 2, 7).val_coords));

  // A file wins whatever the mode says; its pixels come back as written.
  SplitSettings file = disjoint;
  // The copied mode is still "disjoint", which is what makes this a test of precedence.
  file.file = (dir / "kept.mat").string();
  const PixelSplit f = make_split(labels, file);
  EXPECT_EQ(as_set(f.train_coords), as_set(drawn.train_coords));
  EXPECT_EQ(as_set(f.test_coords), as_set(drawn.test_coords));

  SplitSettings unknown;
  unknown.mode = "blocks";
  try {
    make_split(labels, unknown);
    FAIL() << "an unknown mode was accepted";
  } catch (const std::invalid_argument& e) {
    // The message must quote the rejected value, so that a mistyped mode can be recognised.
    EXPECT_NE(std::string(e.what()).find("'blocks'"), std::string::npos) << e.what();
  }
  SplitSettings no_file;
  no_file.mode = "file";
  EXPECT_THROW(make_split(labels, no_file), std::invalid_argument);
}

}  // namespace
