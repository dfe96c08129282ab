// A labelled scene for a run: its two files, how to read them, and the split of its pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <torch/types.h>

#include "tovra/datasets/cubeset.h"
#include "tovra/datasets/split.h"

namespace tovra::pipeline {

/// A scene on disk.
struct SceneOptions {
  std::string data;        ///< MAT file with the cube (H, W, B), or a raster GDAL reads
  std::string gt;          ///< MAT file with the label map (H, W), or a label raster
  std::string data_key;    ///< the cube's variable; detected when empty
  std::string labels_key;  ///< the label map's variable; detected when empty
  bool minmax = false;     ///< min-max scaling to [0, 1] instead of standardisation
  /// Adjacent bands averaged into one after normalisation (datasets::bin_bands); 1: none;
  /// 0: auto_spectral_binning of the file's band count.
  int64_t spectral_binning = 1;
};

/// The binning "auto" (spectral_binning 0) chooses for a file of `bands` bands: groups of
/// bands / 48 (at least 1), so that 48 to 95 bands remain; the networks' spectral part
/// costs in proportion to the bands, and neighbouring bands of a hyperspectral sensor are
/// nearly alike (Indian Pines' and Salinas' 200–204 bands: 4; Pavia's 103: 2).
int64_t auto_spectral_binning(int64_t bands);

/// A loaded scene with its split.
struct Scene {
  torch::Tensor data;    ///< (B, H, W), normalised
  torch::Tensor labels;  ///< (H, W)
  torch::Tensor train_coords, val_coords, test_coords;
  std::vector<int64_t> classes;  ///< the classes present, ascending
  datasets::SplitSettings split;
  int64_t num_bands = 0;    ///< bands of `data`, after binning
  int64_t source_bands = 0; ///< bands of the file
  int64_t spectral_binning = 1;  ///< the bands averaged into one (resolved when asked for "auto")
  int64_t num_classes = 0;  ///< largest label + 1
  std::string data_key, labels_key;
  datasets::RasterInfo raster;  ///< georeferencing, wavelengths, no-data (raster scenes)
};

/// Reads the scene and splits it once, as `split` asks (datasets::make_split), and prints
/// the split: per class for a disjoint or file split, with a warning for a class left
/// without training or test pixels. std::invalid_argument for scenes too small to train
/// (batch normalisation needs at least 16 pixels in each direction and 32 in one).
Scene load_scene(const SceneOptions& scene, const datasets::SplitSettings& split);

/// The split's settings and per-set pixel counts as JSON (for metrics.json and split.json).
nlohmann::json split_json(const Scene& scene);

}  // namespace tovra::pipeline
