// Splits users can keep, share and repeat: split files, spatially disjoint splits.
//
// A split file is a MAT file with three (H, W) masks, "train_mask", "val_mask" and
// "test_mask", holding the global class at the pixels of each set and 0 elsewhere. Reading
// also accepts the common benchmark form: a training mask and a test mask under names such
// as TR/TE or train/test (any case), with class ids or 0/1 membership; validation pixels are
// then drawn from each class's training pixels with the seed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <torch/types.h>

#include "tovra/datasets/cubeset.h"

namespace tovra::datasets {

/// Where a split came from and how it was made.
struct SplitSettings {
  std::string mode = "random";  ///< "random", "disjoint", "per_class" or "file"
  double train_ratio = 0.2;
  double val_ratio = 0.1;
  int64_t seed = 42;
  int64_t block_size = 16;      ///< tiles of the disjoint split
  std::string file;             ///< the split file, for mode "file"
  int64_t train_per_class = 0;  ///< training pixels of each class (mode "per_class"); 0: the ratios
  int64_t val_per_class = 5;    ///< validation pixels of each class (mode "per_class")
};

/// The split `settings` ask for, of the labelled pixels of `labels` (int64 (H, W)): mode
/// "random" is split_labelled_pixels, "disjoint" disjoint_split, "per_class"
/// per_class_split and "file" read_split_file of `settings.file`; a non-empty `file` means
/// "file" and a positive `train_per_class` "per_class" whatever the mode says.
/// std::invalid_argument for another mode, for counts with a file or a disjoint split, for
/// counts below 1, and the errors of the four.
PixelSplit make_split(const torch::Tensor& labels, const SplitSettings& settings);

/// The mode `settings` stand for: "file" when a file is given, "per_class" when
/// `train_per_class` is positive, else `settings.mode`.
std::string effective_mode(const SplitSettings& settings);

/// The few-shot split: for every class present (ascending), its pixels in row-major order
/// are shuffled with the NumPy-compatible generator (seeded once with `seed`; the same draws
/// as split_labelled_pixels, so with the same seed a class's training pixels are the first
/// of the same permutation); the first `train_per_class` go to training, the next
/// `val_per_class` to validation, the rest to test. A class of n <= N + M pixels keeps one
/// pixel for test and splits the other r = n − 1: validation max(1, r·M / (N + M)) (integer
/// division) when r >= 2, else none, and training the rest; a class of one pixel trains on
/// it and has no test pixel. Within each set and class the pixels keep the shuffled order,
/// as split_labelled_pixels does. std::invalid_argument when N < 1 or M < 1.
PixelSplit per_class_split(const torch::Tensor& labels, int64_t train_per_class, int64_t val_per_class,
                           int64_t seed);

/// A class's pixel counts in the three sets.
struct ClassCounts {
  int64_t label = 0, train = 0, val = 0, test = 0;
};

/// Per-class counts of a split (classes present in `labels`, ascending).
std::vector<ClassCounts> split_counts(const PixelSplit& split, const torch::Tensor& labels);

/// A spatially disjoint split: the scene is cut into square tiles of `block_size` pixels;
/// for every class (ascending), the tiles holding its pixels are shuffled with the
/// NumPy-compatible generator (seeded once with `seed`) and whole tiles go to training
/// until the class's training share, max(1, trunc(n × train_ratio)) pixels, is reached,
/// then to validation until max(1, trunc(n × val_ratio)) more are, then the rest to test.
/// So a class's training and test pixels never share a tile. Coordinates are in row-major
/// order within each set and class.
PixelSplit disjoint_split(const torch::Tensor& labels, double train_ratio, double val_ratio,
                          int64_t seed, int64_t block_size);

/// Writes `split` as split.mat-style masks (atomically).
void write_split_file(const std::filesystem::path& path, const PixelSplit& split,
                      const torch::Tensor& labels);

/// Reads a split file for `labels` (see the file comment). The masks must be (H, W) like
/// `labels`, disjoint, and agree with `labels` at every pixel they hold; when there is no
/// validation mask, `val_ratio` of each class's training pixels (at least one when it has
/// two or more) become validation pixels, chosen with `seed`. std::invalid_argument naming
/// the file and what is wrong.
PixelSplit read_split_file(const std::filesystem::path& path, const torch::Tensor& labels,
                           double val_ratio, int64_t seed);

}  // namespace tovra::datasets
