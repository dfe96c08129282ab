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
  std::string mode = "random";  ///< "random", "disjoint" or "file"
  double train_ratio = 0.2;
  double val_ratio = 0.1;
  int64_t seed = 42;
  int64_t block_size = 16;      ///< tiles of the disjoint split
  std::string file;             ///< the split file, for mode "file"
};

/// The split `settings` ask for, of the labelled pixels of `labels` (int64 (H, W)): mode
/// "random" is split_labelled_pixels, "disjoint" disjoint_split and "file" read_split_file
/// of `settings.file`; a non-empty `file` means "file" whatever the mode says.
/// std::invalid_argument for another mode, and the errors of the three.
PixelSplit make_split(const torch::Tensor& labels, const SplitSettings& settings);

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
