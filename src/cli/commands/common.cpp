#include "common.h"

#include <torch/cuda.h>
#include <torch/torch.h>
#include <torch/version.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <regex>
#include <thread>

#include "tovra/datasets/cubeset.h"
#include "tovra/utils/atomic_file.h"
#include "tovra/utils/display.h"
#include "tovra/version.h"

namespace tovra::cli::commands {
namespace fs = std::filesystem;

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
    std::fflush(stdout);
    utils::println(app.help());
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s%s\nRun 'tovra %s --help' for the options.\n", prefix.c_str(), e.what(),
                 command.c_str());
    return 2;
  }
  try {
    return body();
  } catch (const c10::Error& e) {
    const std::string message = e.what_without_backtrace();
    std::fflush(stdout);
    std::fprintf(stderr, "%s%s\n", prefix.c_str(), message.substr(0, message.find('\n')).c_str());
  } catch (const std::exception& e) {
    std::string message = e.what();
    std::replace(message.begin(), message.end(), '\n', ' ');
    std::fflush(stdout);
    std::fprintf(stderr, "%s%s\n", prefix.c_str(), message.c_str());
  }
  return 1;
}

torch::Device resolve_device(const std::string& name) {
  if (name == "auto") return torch::cuda::is_available() ? torch::Device("cuda") : torch::Device("cpu");
  static const std::regex valid(R"(cpu|cuda(:\d+)?)");
  if (!std::regex_match(name, valid)) {
    throw std::invalid_argument("--device must be auto, cpu, cuda or cuda:N, got '" + name + "'");
  }
  const torch::Device device(name);
  if (device.is_cuda() && !torch::cuda::is_available()) {
    throw std::invalid_argument("--device " + name + ": LibTorch sees no CUDA GPU on this machine");
  }
  return device;
}

int default_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

void add_scene_options(CLI::App& app, SceneArgs& scene) {
  app.add_option("--data", scene.data, "MAT file with the cube (H, W, B)")->required()->check(CLI::ExistingFile);
  app.add_option("--gt", scene.gt, "MAT file with the label map (H, W)")->required()->check(CLI::ExistingFile);
  add(app, "data-key", scene.data_key, "variable of the cube (detected when unset)");
  add(app, "labels-key", scene.labels_key, "variable of the label map (detected when unset)");
  add(app, "train-ratio", scene.train_ratio, "share of each class for training")->check(CLI::Range(0.0, 1.0));
  add(app, "val-ratio", scene.val_ratio, "share of each class for validation")->check(CLI::Range(0.0, 1.0));
  add(app, "seed", scene.seed, "seed of the split")->check(CLI::Range(int64_t{0}, int64_t{4294967295}));
  app.add_flag("--minmax", scene.minmax, "min-max scaling to [0, 1] instead of standardisation");
  add(app, "split", scene.split_file, "split file (train_mask/val_mask/test_mask, or TR/TE) to use")
      ->check(CLI::ExistingFile);
  add(app, "split-mode", scene.split_mode, "random (per class) or disjoint (whole square tiles per class)")
      ->check(CLI::IsMember({"random", "disjoint"}));
  add(app, "block-size", scene.block_size, "tile size in pixels of the disjoint split")->check(CLI::Range(int64_t{1}, int64_t{100000}));
}

datasets::SplitSettings split_settings(const SceneArgs& args) {
  datasets::SplitSettings s;
  s.mode = args.split_file.empty() ? args.split_mode : "file";
  s.train_ratio = args.train_ratio;
  s.val_ratio = args.val_ratio;
  s.seed = args.seed;
  s.block_size = args.block_size;
  s.file = args.split_file.empty() ? "" : fs::absolute(args.split_file).string();
  return s;
}

nlohmann::json split_json(const Scene& scene) {
  nlohmann::json per_class = nlohmann::json::array();
  const datasets::PixelSplit split{scene.train_coords, scene.val_coords, scene.test_coords};
  for (const auto& c : datasets::split_counts(split, scene.labels)) {
    per_class.push_back({{"class", c.label}, {"train", c.train}, {"val", c.val}, {"test", c.test}});
  }
  nlohmann::json j = {{"mode", scene.split.mode},
                      {"train_ratio", scene.split.train_ratio},
                      {"val_ratio", scene.split.val_ratio},
                      {"seed", scene.split.seed},
                      {"train_pixels", scene.train_coords.size(0)},
                      {"val_pixels", scene.val_coords.size(0)},
                      {"test_pixels", scene.test_coords.size(0)},
                      {"per_class", per_class}};
  if (scene.split.mode == "disjoint") j["block_size"] = scene.split.block_size;
  if (scene.split.mode == "file") j["file"] = scene.split.file;
  return j;
}

Scene load_scene(const SceneArgs& args) {
  datasets::HyperspectralDatasetOptions options;
  options.train_ratio = args.train_ratio;
  options.val_ratio = args.val_ratio;
  options.seed = args.seed;
  options.use_fp16 = args.minmax;
  if (!args.data_key.empty()) options.data_key = args.data_key;
  if (!args.labels_key.empty()) options.labels_key = args.labels_key;
  const datasets::SplitSettings settings = split_settings(args);
  options.print_split_line = settings.mode == "random";
  const datasets::HyperspectralDataset ds(args.data, args.gt, options);
  Scene scene;
  scene.split = settings;
  scene.data = ds.data;
  scene.labels = ds.labels;
  scene.train_coords = ds.train_coords;
  scene.val_coords = ds.val_coords;
  scene.test_coords = ds.test_coords;
  if (settings.mode != "random") {
    const datasets::PixelSplit split =
        settings.mode == "file"
            ? datasets::read_split_file(args.split_file, ds.labels, args.val_ratio, args.seed)
            : datasets::disjoint_split(ds.labels, args.train_ratio, args.val_ratio, args.seed, args.block_size);
    scene.train_coords = split.train_coords;
    scene.val_coords = split.val_coords;
    scene.test_coords = split.test_coords;
    utils::println(settings.mode == "file" ? "Split from " + args.split_file + ":"
                                           : fmt::format("Disjoint split ({} × {} pixel tiles):", args.block_size,
                                                         args.block_size));
    utils::println(fmt::format("  {:>8} {:>8} {:>8} {:>8}", "class", "train", "val", "test"));
    for (const auto& c : datasets::split_counts(split, ds.labels)) {
      utils::println(fmt::format("  {:>8} {:>8} {:>8} {:>8}", c.label, c.train, c.val, c.test));
      if (c.train == 0 || c.test == 0) {
        utils::println(utils::YELLOW + fmt::format("  warning: class {} has no {} pixel", c.label,
                                                   c.train == 0 ? "training" : "test") +
                       utils::RESET);
      }
    }
  }
  utils::println(fmt::format("train: {} pixels, val: {} pixels, test: {} pixels", scene.train_coords.size(0),
                             scene.val_coords.size(0), scene.test_coords.size(0)));
  scene.num_bands = ds.num_bands;
  scene.num_classes = ds.num_classes;
  scene.data_key = ds.data_key;
  scene.labels_key = ds.labels_key;
  const torch::Tensor present = std::get<0>(torch::_unique(ds.labels.masked_select(ds.labels.gt(0)), true));
  for (int64_t i = 0; i < present.numel(); ++i) scene.classes.push_back(present[i].item<int64_t>());
  const int64_t h = scene.data.size(1), w = scene.data.size(2);
  // Batch normalisation needs more than one value per channel at the 1/16 bottleneck.
  if (h < 16 || w < 16 || (h / 16) * (w / 16) < 2) {
    throw std::invalid_argument(fmt::format(
        "the scene has {} × {} pixels; training needs at least 16 in each direction and 32 in one", h, w));
  }
  return scene;
}

nlohmann::json scores_json(const rssp::SceneScores& s) {
  nlohmann::json j;
  j["pixels"] = s.pixels;
  j["OA"] = s.oa;
  j["AA"] = s.aa;
  j["kappa"] = s.kappa;
  j["mIoU"] = s.miou;
  nlohmann::json accuracy = nlohmann::json::object();
  nlohmann::json iou = nlohmann::json::object();
  for (const auto& [c, v] : s.class_accuracy) accuracy[std::to_string(c)] = v;
  for (const auto& [c, v] : s.class_iou) iou[std::to_string(c)] = v;
  j["per_class_accuracy"] = accuracy;
  j["per_class_iou"] = iou;
  j["confusion_matrix"] = {{"classes", s.classes}, {"rows_true_columns_predicted", s.confusion}};
  return j;
}

void print_report(const std::string& title,
                  const std::vector<std::pair<std::string, rssp::SceneScores>>& columns) {
  if (columns.empty()) return;
  using utils::BOLD;
  using utils::RESET;
  const rssp::SceneScores& first = columns.front().second;
  utils::println("");
  utils::println(BOLD + fmt::format("{}: {} pixels, {} classes", title, first.pixels, first.classes.size()) + RESET);
  std::string header = fmt::format("  {:<10}", "");
  for (const auto& [name, scores] : columns) header += fmt::format("{:>12}", name);
  utils::println(header);
  auto row = [&](const std::string& label, const std::function<double(const rssp::SceneScores&)>& value) {
    std::string line = fmt::format("  {:<10}", label);
    for (const auto& [name, scores] : columns) line += fmt::format("{:>12.4f}", value(scores));
    utils::println(line);
  };
  row("OA", [](const rssp::SceneScores& s) { return s.oa; });
  row("AA", [](const rssp::SceneScores& s) { return s.aa; });
  row("kappa", [](const rssp::SceneScores& s) { return s.kappa; });
  row("mIoU", [](const rssp::SceneScores& s) { return s.miou; });
  for (int64_t c : first.classes) {
    row(fmt::format("class {}", c), [c](const rssp::SceneScores& s) {
      const auto it = s.class_accuracy.find(c);
      return it == s.class_accuracy.end() ? 0.0 : it->second;
    });
  }
}

void write_json(const fs::path& path, const nlohmann::json& json) {
  utils::write_text_atomically(path, json.dump(2) + "\n");
}

void prepare_output_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    throw std::runtime_error("cannot create the output folder '" + dir.string() + "'" +
                             (ec ? ": " + ec.message() : ""));
  }
  if (::access(dir.c_str(), W_OK) != 0) {
    throw std::runtime_error("the output folder '" + dir.string() + "' is not writable");
  }
}

nlohmann::json versions_json() {
  return {{"tovra", kVersion},
          {"libtorch", fmt::format("{}.{}.{}", TORCH_VERSION_MAJOR, TORCH_VERSION_MINOR, TORCH_VERSION_PATCH)}};
}

}  // namespace tovra::cli::commands
