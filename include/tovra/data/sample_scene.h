// A small synthetic hyperspectral scene of tovra's own, for the README's main command and
// for end-to-end tests where no public scene is present.
//
// The scene is deterministic (the same options give the same files on every machine) and
// made to look like a real one at small scale: classes occupy spatially coherent regions
// (Voronoi cells of a jittered grid), every class has a smooth spectrum of a few absorption
// features on a sloped continuum, some classes come in look-alike pairs that differ in one
// feature, pixels near region borders mix the neighbouring spectra, illumination varies
// smoothly over the scene, there is sensor noise, and a thin unlabelled seam separates the
// regions as in hand-labelled ground truth. Values are stored as int16 reflectance × 10000,
// like AVIRIS scenes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>

#include <torch/types.h>

namespace tovra::data {

struct SampleSceneOptions {
  int64_t height = 64;
  int64_t width = 64;
  int64_t bands = 48;
  int64_t classes = 8;
  int64_t seed = 7;
  double noise = 0.01;  ///< standard deviation of the sensor noise, in reflectance
};

struct SampleScene {
  torch::Tensor cube;    ///< int16 (H, W, B), reflectance × 10000
  torch::Tensor labels;  ///< uint8 (H, W), 0 = unlabelled, classes 1 … classes
};

/// Builds the scene in memory.
SampleScene make_sample_scene(const SampleSceneOptions& options = {});

/// Writes the scene as two MAT v5 files in `folder` (created when missing):
/// sample_scene.mat (variable "sample_scene") and sample_scene_gt.mat ("sample_scene_gt").
/// Returns the two paths (cube, ground truth).
std::pair<std::filesystem::path, std::filesystem::path> write_sample_scene(
    const std::filesystem::path& folder, const SampleSceneOptions& options = {});

/// The same as two GeoTIFFs (sample_scene.tif, Int16 with the bands pixel-interleaved, and
/// sample_scene_gt.tif), for scenes too large for a MAT v5 variable (2 GB) and for reading by
/// windows.
std::pair<std::filesystem::path, std::filesystem::path> write_sample_scene_geotiff(
    const std::filesystem::path& folder, const SampleSceneOptions& options = {});

}  // namespace tovra::data
