// What the runners share: option parsing with both spellings, error handling at the top,
// devices and threads, scene loading, reports and metrics files.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <torch/types.h>

#include "tovra/datasets/split.h"
#include "tovra/rssp/predict.h"

namespace tovra::cli::commands {

/// "--base_filters,--base-filters" for "base_filters", "--out-dir,--out_dir" for "out-dir":
/// every option with a word separator takes both spellings.
std::string option_names(const std::string& name);

/// Adds an option under both spellings.
template <class T>
CLI::Option* add(CLI::App& app, const std::string& name, T& value, const std::string& help) {
  return app.add_option(option_names(name), value, help)->capture_default_str();
}

/// Parses `argv` (program name first) into `app` and runs `body` if parsing succeeds.
/// Returns 0 after --help, 2 for a usage error ("tovra <command>: error: …" and a hint on
/// the error stream), 1 when `body` throws (one line "tovra <command>: error: <what>"), and
/// `body`'s status otherwise. Nothing escapes.
int run_command(const std::string& command, CLI::App& app, const std::vector<std::string>& argv,
                const std::function<int()>& body);

/// "auto" → "cuda" when LibTorch sees a GPU, else "cpu"; "cpu", "cuda", "cuda:N" as given.
/// std::invalid_argument for anything else, or "cuda" without a GPU.
torch::Device resolve_device(const std::string& name);

/// The number of cores, for the --threads default.
int default_threads();

/// Options of a scene on disk.
struct SceneArgs {
  std::string data;
  std::string gt;
  std::string data_key;
  std::string labels_key;
  double train_ratio = 0.2;
  double val_ratio = 0.1;
  int64_t seed = 42;
  bool minmax = false;
  std::string split_file;             ///< a split to use instead of drawing one
  std::string split_mode = "random";  ///< "random" or "disjoint"
  int64_t block_size = 16;            ///< tile size of the disjoint split
};

/// Adds --data, --gt, --data-key, --labels-key, --train-ratio, --val-ratio, --seed, --minmax,
/// --split, --split-mode, --block-size.
void add_scene_options(CLI::App& app, SceneArgs& scene);

/// The settings of the split the scene options ask for.
datasets::SplitSettings split_settings(const SceneArgs& args);

/// A loaded scene with its split.
struct Scene {
  torch::Tensor data;          ///< (B, H, W), normalised
  torch::Tensor labels;        ///< (H, W)
  torch::Tensor train_coords, val_coords, test_coords;
  std::vector<int64_t> classes;  ///< the classes present, ascending
  datasets::SplitSettings split;
  int64_t num_bands = 0;
  int64_t num_classes = 0;       ///< largest label + 1
  std::string data_key, labels_key;
};

/// Loads the scene with the split the options ask for and prints it; std::invalid_argument
/// for scenes too small to train.
Scene load_scene(const SceneArgs& args);

/// The split's settings and per-set pixel counts as JSON (for metrics and split.json).
nlohmann::json split_json(const Scene& scene);

/// Scores as JSON: OA, AA, kappa, mIoU, per-class accuracy and IoU, the confusion matrix.
nlohmann::json scores_json(const rssp::SceneScores& scores);

/// Prints a per-class report with one column per named result (all on the same pixels).
void print_report(const std::string& title,
                  const std::vector<std::pair<std::string, rssp::SceneScores>>& columns);

/// Writes JSON (indented) atomically.
void write_json(const std::filesystem::path& path, const nlohmann::json& json);

/// Creates `dir` (and its parents); std::runtime_error naming it when that fails or it is
/// not writable.
void prepare_output_dir(const std::filesystem::path& dir);

/// Versions of tovra and LibTorch, for metrics files.
nlohmann::json versions_json();

}  // namespace tovra::cli::commands
