// Tiny synthetic scenes for the trainer tests: a few classes with distinct spectra.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>

#include <torch/types.h>

namespace tovra::testing {

struct TinyScene {
  torch::Tensor data;          ///< float32 (B, H, W), standardised
  torch::Tensor labels;        ///< int64 (H, W), classes 1 … classes in vertical stripes
  torch::Tensor train_coords;  ///< int64 (N, 2)
  torch::Tensor val_coords;
  torch::Tensor test_coords;
  int64_t num_classes;         ///< classes + 1
};

/// `classes` classes in vertical stripes (a border row and column unlabelled), spectra that
/// differ in shape, a little noise; the split is the dataset's (seed 42, 0.2 / 0.1).
TinyScene tiny_scene(int64_t height = 32, int64_t width = 32, int64_t bands = 6, int64_t classes = 4,
                     double noise = 0.05, int64_t seed = 0);

/// The runner tests' scene on disk: tovra's sample scene at 32 × 32 pixels, 12 bands and 4
/// classes, written as <stem>.mat and <stem>_gt.mat. Returns (cube file, label file).
std::pair<std::filesystem::path, std::filesystem::path> write_small_sample_scene(const std::filesystem::path& stem);

}  // namespace tovra::testing
