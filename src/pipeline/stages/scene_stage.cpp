// The scene and its split, the class tree, and the folder claimed for the run.
#include <torch/torch.h>

#include <fmt/format.h>

#include <cmath>
#include <fstream>

#include "stages.h"
#include "tovra/pipeline/report.h"
#include "tovra/rssp/treebuild.h"

namespace tovra::pipeline {
namespace {

// The memory available to this process (MemAvailable), or 0 when unknown.
int64_t available_memory_bytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  int64_t value = 0;
  std::string unit;
  while (in >> key >> value >> unit) {
    if (key == "MemAvailable:") return value * 1024;
  }
  return 0;
}

// A whole-scene training step keeps every layer's activations for its backward: about 36
// bytes per filter, band and pixel (measured: 1.5 GB for an Indian Pines-sized epoch with 8
// filters). A scene far beyond the memory would be killed by the system hours later, or
// never start: it is refused at once, with the way to train it.
void check_whole_scene_fits(const Scene& scene, const rssp::NodeSettings& n) {
  if (n.tile_size > 0) return;
  const double pixels = static_cast<double>(scene.labels.numel());
  const double need = 36.0 * static_cast<double>(n.num_filters) * static_cast<double>(scene.num_bands) * pixels;
  const auto available = static_cast<double>(available_memory_bytes());
  if (available <= 0.0 || need <= available) return;
  // Tiles whose reads (with a 32-pixel halo) take about a quarter of what is available.
  const double per_pixel = need / pixels;
  const auto side = static_cast<int64_t>(std::sqrt(available / 4.0 / per_pixel)) - 64;
  const int64_t tile = std::max<int64_t>(32, side / 16 * 16);
  throw std::runtime_error(fmt::format(
      "a whole-scene training step on this {} × {} × {} scene needs about {:.0f} GB and {:.0f} GB are available: "
      "train by tiles, e.g. tile_size {} and tile_halo 32 (--tile-size {} --tile-halo 32)",
      scene.labels.size(0), scene.labels.size(1), scene.num_bands, need / 1e9, available / 1e9, tile, tile));
}

rssp::ClassTreeNode read_tree_file(const std::string& path, const std::vector<int64_t>& classes) {
  const nlohmann::json json = read_json(path, "tree file");
  rssp::ClassTreeNode tree = rssp::tree_from_json(json, "tree file '" + path + "'");
  rssp::validate_class_tree(tree, classes, "tree file '" + path + "'");
  return tree;
}

}  // namespace

SceneStage scene_stage(RunContext& run) {
  const TreeTrainOptions& a = run.options;
  SceneStage stage{load_scene(a.scene, a.split), {}};
  const Scene& scene = stage.scene;
  if (run.networks()) check_whole_scene_fits(scene, a.node);
  if (run.tree && !a.tree_file.empty()) {
    stage.class_tree = read_tree_file(a.tree_file, scene.classes);
  } else if (run.tree) {
    stage.class_tree = rssp::build_class_tree(scene.data, scene.labels, scene.train_coords, scene.classes);
  } else {
    stage.class_tree.classes = scene.classes;
  }
  if (!run.resuming) run.folder.claim(run.command, run.settings);
  run.timings["load"] = seconds_since(run.start);
  // The exact split of this run, for anyone who wants to score on it again.
  datasets::write_split_file(run.folder.split_masks(), {scene.train_coords, scene.val_coords, scene.test_coords},
                             scene.labels);
  write_json(run.folder.split_record(), split_json(scene));
  return stage;
}

}  // namespace tovra::pipeline
