/*
 * Loads a labelled image cube, reduces its bands by averaging neighbours, divides the labelled
 * pixels into training, validation and test sets, and reports the result on the console.
 * load_scene does all of this and returns a filled Scene; split_json later describes the split of
 * that Scene as JSON. Binning comes before the band count is taken, and the split mode is resolved
 * before the split is made, because the later steps and split_json rely on the resolved values.
 */
#include "tovra/pipeline/scene.h"

#include <torch/torch.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "tovra/datasets/cubeset.h"
#include "tovra/utils/display.h"

namespace tovra::pipeline {

// Integer division rounds down: 200 bands give groups of 4, 95 bands give 1, and fewer than 48
// would give 0, which the maximum raises to 1. From 48 bands up, this leaves about 48 to 95.
int64_t auto_spectral_binning(int64_t bands) { return std::max<int64_t>(1, bands / 48); }

Scene load_scene(const SceneOptions& options, const datasets::SplitSettings& split_settings) {
  // An empty key is passed on as nullopt, which leaves the choice of the variable to the loader.
  datasets::LabelledScene loaded = datasets::load_labelled_scene(
      options.data, options.gt, options.data_key.empty() ? std::nullopt : std::optional<std::string>(options.data_key),
      options.labels_key.empty() ? std::nullopt : std::optional<std::string>(options.labels_key), options.minmax,
      /*one_line_key_errors=*/true);
  Scene scene;
  scene.split = split_settings;
  // The resolved mode replaces the configured one, because the branches below and split_json
  // compare this string.
  scene.split.mode = datasets::effective_mode(split_settings);
  // Made absolute so that the path recorded by split_json does not depend on the working
  // directory.
  if (!scene.split.file.empty()) scene.split.file = std::filesystem::absolute(scene.split.file).string();
  // Zero or a negative value selects the automatic group size, computed from the band count before
  // binning.
  scene.spectral_binning =
      options.spectral_binning > 0 ? options.spectral_binning : auto_spectral_binning(loaded.num_bands);
  scene.data = datasets::bin_bands(loaded.data, scene.spectral_binning);
  scene.labels = std::move(loaded.labels);
  // num_bands counts the bands after binning, source_bands those in the loaded data.
  scene.num_bands = scene.data.size(0);
  scene.source_bands = loaded.num_bands;
  scene.num_classes = loaded.num_classes;
  scene.data_key = loaded.data_key;
  scene.labels_key = loaded.labels_key;
  scene.raster = loaded.raster;
  // Uses the same group size as the data, so that the wavelengths stay in step with the binned
  // bands.
  scene.raster.wavelengths_nm = datasets::bin_wavelengths(scene.raster.wavelengths_nm, scene.spectral_binning);
  if (scene.spectral_binning > 1) {
    utils::println(fmt::format("Spectral binning: {} bands averaged in groups of {} into {}", scene.source_bands,
                               scene.spectral_binning, scene.num_bands));
  }

  const datasets::PixelSplit split = datasets::make_split(scene.labels, scene.split);
  scene.train_coords = split.train_coords;
  scene.val_coords = split.val_coords;
  scene.test_coords = split.test_coords;
  if (scene.split.mode == "random") {
    // Label 0 is not a class to learn, hence one less than num_classes; it is also left out of
    // scene.classes below.
    utils::println(fmt::format("train: {} pixels across {} classes", scene.train_coords.size(0), scene.num_classes - 1));
  } else {
    const int64_t wanted_train = scene.split.train_per_class, wanted_val = scene.split.val_per_class;
    utils::println(scene.split.mode == "file"        ? "Split from " + split_settings.file + ":"
                   : scene.split.mode == "per_class" ? fmt::format("Split by counts ({} training and {} validation "
                                                                   "pixels per class, seed {}):",
                                                                   wanted_train, wanted_val, scene.split.seed)
                                                     : fmt::format("Disjoint split ({} × {} pixel tiles):",
                                                                   scene.split.block_size, scene.split.block_size));
    utils::println(fmt::format("  {:>8} {:>8} {:>8} {:>8}", "class", "train", "val", "test"));
    for (const auto& c : datasets::split_counts(split, scene.labels)) {
      utils::println(fmt::format("  {:>8} {:>8} {:>8} {:>8}", c.label, c.train, c.val, c.test));
      // Counts below the request are only warned about, and the run goes on. This branch comes
      // first because its message already gives all three counts; a class that received its full
      // counts can still reach the next branch if no test pixel remains.
      if (scene.split.mode == "per_class" && (c.train < wanted_train || c.val < wanted_val)) {
        utils::println(utils::YELLOW +
                       fmt::format("  warning: class {} has {} pixels, too few for {} training, {} validation and "
                                   "1 test pixel: {} for training, {} for validation, {} for test",
                                   c.label, c.train + c.val + c.test, wanted_train, wanted_val, c.train, c.val,
                                   c.test) +
                       utils::RESET);
      } else if (c.train == 0 || c.test == 0) {
        // If training and test pixels are both missing, only the training set is named.
        utils::println(utils::YELLOW +
                       fmt::format("  warning: class {} has no {} pixel", c.label, c.train == 0 ? "training" : "test") +
                       utils::RESET);
      }
    }
  }
  utils::println(fmt::format("train: {} pixels, val: {} pixels, test: {} pixels", scene.train_coords.size(0),
                             scene.val_coords.size(0), scene.test_coords.size(0)));
  // Collects the labels above 0 that occur in the scene, sorted ascending. Classes without a pixel
  // are absent, so the list can be shorter than num_classes - 1.
  const torch::Tensor present = std::get<0>(torch::_unique(scene.labels.masked_select(scene.labels.gt(0)), true));
  for (int64_t i = 0; i < present.numel(); ++i) scene.classes.push_back(present[i].item<int64_t>());
  const int64_t h = scene.data.size(1), w = scene.data.size(2);
  // Batch normalisation needs more than one value per channel at the 1/16 bottleneck.
  if (h < 16 || w < 16 || (h / 16) * (w / 16) < 2) {
    throw std::invalid_argument(fmt::format(
        "the scene has {} × {} pixels; training needs at least 16 in each direction and 32 in one", h, w));
  }
  return scene;
}

// Needs a Scene filled by load_scene. The counts per class are recomputed from the stored
// coordinates and labels with the same function as the console table, so the two agree.
nlohmann::json split_json(const Scene& scene) {
  nlohmann::json per_class = nlohmann::json::array();
  const datasets::PixelSplit split{scene.train_coords, scene.val_coords, scene.test_coords};
  for (const auto& c : datasets::split_counts(split, scene.labels)) {
    per_class.push_back({{"class", c.label}, {"train", c.train}, {"val", c.val}, {"test", c.test}});
  }
  nlohmann::json j = {{"mode", scene.split.mode}, {"seed", scene.split.seed}};
  // The requested counts stand in for the ratios here, since a split by counts does not use
  // ratios.
  if (scene.split.mode == "per_class") {
    j["train_per_class"] = scene.split.train_per_class;
    j["val_per_class"] = scene.split.val_per_class;
  } else {
    j["train_ratio"] = scene.split.train_ratio;
    j["val_ratio"] = scene.split.val_ratio;
  }
  j["train_pixels"] = scene.train_coords.size(0);
  j["val_pixels"] = scene.val_coords.size(0);
  j["test_pixels"] = scene.test_coords.size(0);
  j["per_class"] = per_class;
  if (scene.split.mode == "disjoint") j["block_size"] = scene.split.block_size;
  // The key appears only if the raster carries a validity mask; without it the number of pixels
  // lacking data is unknown, which is different from 0.
  if (scene.raster.valid) j["no_data_pixels"] = scene.raster.valid->logical_not().sum().item<int64_t>();
  if (scene.split.mode == "file") j["file"] = scene.split.file;
  return j;
}

}  // namespace tovra::pipeline
