#include "common.h"

#include <torch/torch.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "tovra/utils/display.h"
#include "tovra/utils/interrupt.h"

namespace tovra::cli::commands {

std::string option_names(const std::string& name) {
  std::string names = "--" + name;
  std::string other = name;
  bool separated = false;
  for (char& c : other) {
    if (c == '_') {
      c = '-';
      separated = true;
    } else if (c == '-') {
      c = '_';
      separated = true;
    }
  }
  return separated ? names + ",--" + other : names;
}

int run_command(const std::string& command, CLI::App& app, const std::vector<std::string>& argv,
                const std::function<int()>& body) {
  std::vector<const char*> raw;
  for (const auto& a : argv) raw.push_back(a.c_str());
  const std::string prefix = "tovra " + command + ": error: ";
  try {
    app.parse(static_cast<int>(raw.size()), raw.data());
  } catch (const CLI::CallForHelp&) {
    utils::println(app.help());
    return 0;
  } catch (const CLI::ParseError& e) {
    utils::eprint(prefix + e.what() + "\nRun 'tovra " + command + " --help' for the options.\n");
    return 2;
  }
  try {
    return body();
  } catch (const utils::Interrupted&) {
    throw;  // the host stops the way it stops on Ctrl-C
  } catch (const c10::Error& e) {
    const std::string message = e.what_without_backtrace();
    utils::eprint(prefix + message.substr(0, message.find('\n')) + "\n");
  } catch (const std::exception& e) {
    std::string message = e.what();
    std::replace(message.begin(), message.end(), '\n', ' ');
    utils::eprint(prefix + message + "\n");
  }
  return 1;
}

const CLI::Validator SceneInput(
    [](const std::string& name) -> std::string {
      if (name.rfind("/vsi", 0) == 0 || name.find(':') != std::string::npos) return {};
      return CLI::ExistingFile(name);
    },
    "FILE");

void add_scene_options(CLI::App& app, pipeline::SceneOptions& scene, datasets::SplitSettings& split) {
  app.add_option("--data", scene.data, "the cube: MAT file (H, W, B) or a raster GDAL reads (ENVI, GeoTIFF, …)")
      ->required()
      ->check(SceneInput);
  app.add_option("--gt", scene.gt, "the label map: MAT file (H, W) or a raster (its first band)")
      ->required()
      ->check(SceneInput);
  add(app, "data-key", scene.data_key, "variable of the cube (detected when unset)");
  add(app, "labels-key", scene.labels_key, "variable of the label map (detected when unset)");
  add(app, "train-ratio", split.train_ratio, "share of each class for training")->check(CLI::Range(0.0, 1.0));
  add(app, "val-ratio", split.val_ratio, "share of each class for validation")->check(CLI::Range(0.0, 1.0));
  add(app, "seed", split.seed, "seed of the split")->check(CLI::Range(int64_t{0}, int64_t{4294967295}));
  app.add_flag("--minmax", scene.minmax, "min-max scaling to [0, 1] instead of standardisation");
  add(app, "split", split.file, "split file (train_mask/val_mask/test_mask, or TR/TE) to use")
      ->check(CLI::ExistingFile);
  add(app, "split-mode", split.mode, "random (per class) or disjoint (whole square tiles per class)")
      ->check(CLI::IsMember({"random", "disjoint"}));
  add(app, "block-size", split.block_size, "tile size in pixels of the disjoint split")
      ->check(CLI::Range(int64_t{1}, int64_t{100000}));
  add(app, "train-per-class", split.train_per_class,
      "split by counts: this many training pixels of each class instead of --train-ratio (0: the ratios)")
      ->check(CLI::Range(int64_t{0}, int64_t{1000000000}));
  add(app, "val-per-class", split.val_per_class, "validation pixels of each class of a split by counts")
      ->check(CLI::Range(int64_t{1}, int64_t{1000000000}));
}

}  // namespace tovra::cli::commands
