#include "tovra/pipeline/prediction.h"

#include <torch/torch.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tovra/datasets/cubeset.h"
#include "tovra/datasets/matfile.h"
#include "tovra/datasets/split.h"
#include "tovra/io/weights.h"
#include "tovra/models/spectral_ssm.h"
#include "tovra/pipeline/report.h"
#include "tovra/rssp/predict.h"
#include "tovra/rssp/ssmwarm.h"
#include "tovra/runtime/cpu_allocator.h"
#include "tovra/utils/display.h"

namespace tovra::pipeline {
namespace fs = std::filesystem;
using utils::println;

namespace {

// The variable to read: the one given, else the model's when the file has it, else none
// (the loader then detects it).
std::optional<std::string> key_for(const std::string& given, const std::string& from_model, const fs::path& path) {
  if (!given.empty()) return given;
  if (from_model.empty()) return std::nullopt;
  for (const auto& entry : datasets::list_mat_variables(path)) {
    if (entry.name == from_model) return from_model;
  }
  return std::nullopt;
}

}  // namespace

std::pair<torch::Tensor, std::string> load_cube_for(const rssp::ModelBundle& bundle, const fs::path& path,
                                                    const std::string& data_key) {
  auto [data, key] = datasets::load_cube(path, key_for(data_key, bundle.scene.data_key, path),
                                         bundle.scene.normalisation == "minmax");
  if (data.size(0) != bundle.scene.num_bands) {
    throw std::invalid_argument(fmt::format("the model was trained on {} bands, but '{}' in '{}' has {}",
                                            bundle.scene.num_bands, key, path.string(), data.size(0)));
  }
  return {data, key};
}

std::string effective_mode(const rssp::ModelBundle& bundle, const std::string& mode) {
  if (mode != "tree" && mode != "root") {
    throw std::invalid_argument("mode must be 'tree' or 'root', got '" + mode + "'");
  }
  return mode == "tree" && bundle.kind == "train_spt" ? "tree" : "root";
}

torch::Tensor predict_map(const rssp::ModelBundle& bundle, const torch::Tensor& data, const std::string& mode,
                          const torch::Device& device) {
  if (effective_mode(bundle, mode) == "root") return rssp::predict_root(bundle, data, device);
  std::optional<torch::Tensor> fp_map;
  if (bundle.encoder) {
    models::SpectralSSMEncoder encoder(bundle.encoder->d_model, bundle.encoder->d_state);
    io::load_state_dict(*encoder, bundle.encoder->state_dict, "the model's spectral encoder");
    encoder->to(device);
    fp_map = rssp::fingerprint_map(encoder, data, device);
  }
  return rssp::predict_tree(bundle, data, fp_map, device);
}

PredictResult run_prediction(const PredictOptions& a) {
  const torch::Device device = runtime::resolve_device(a.device);
  if (a.threads < 1) throw std::invalid_argument(fmt::format("threads must be at least 1, got {}", a.threads));
  runtime::set_compute_threads(a.threads);
  const fs::path out(a.out);
  if (!a.split.empty() && a.gt.empty()) throw std::invalid_argument("--split needs --gt, the label map to score against");
  if (!a.out.empty() && out.extension() != ".mat") {
    throw std::invalid_argument("the output '" + a.out + "' must be a .mat file");
  }
  const fs::path out_dir = out.parent_path().empty() ? fs::path(".") : out.parent_path();
  if (!a.out.empty() && !fs::is_directory(out_dir)) {
    throw std::runtime_error("the folder of --out '" + out_dir.string() + "' does not exist");
  }

  const rssp::ModelBundle bundle = rssp::load_bundle(a.model);
  println(fmt::format("Model: {} ({} trained node(s), {} bands, classes {})", a.model, bundle.nodes.size(),
                      bundle.scene.num_bands, fmt::join(bundle.scene.classes, ", ")));
  const auto [data, data_key] = load_cube_for(bundle, a.data, a.data_key);
  println(fmt::format("Scene: {} × {} pixels, {} bands ('{}')", data.size(1), data.size(2), data.size(0), data_key));

  PredictResult result;
  result.mode = effective_mode(bundle, a.mode);
  result.prediction = predict_map(bundle, data, a.mode, device);
  if (!a.out.empty()) {
    datasets::write_mat_file(out, {{"prediction", result.prediction.to(torch::kInt)}});
    println(fmt::format("Prediction ({} mode) written to {} (variable 'prediction')", result.mode, out.string()));
  }

  if (!a.gt.empty()) {
    const auto [labels, labels_key] = datasets::load_label_map(
        a.gt, key_for(a.labels_key, bundle.scene.labels_key, a.gt), data.size(1), data.size(2));
    std::vector<std::pair<std::string, rssp::SceneScores>> columns;
    nlohmann::json results = nlohmann::json::object();
    const nlohmann::json& s = bundle.options;
    if (!a.split.empty()) {
      // Only the test pixels of the given split.
      const auto split = datasets::read_split_file(a.split, labels, 0.1, 42);
      const rssp::SceneScores test =
          rssp::score_prediction(result.prediction, labels, split.test_coords, bundle.scene.classes);
      columns.emplace_back("the test pixels of " + a.split, test);
      results["split_test"] = scores_json(test);
      results["split_file"] = fs::absolute(a.split).string();
    } else {
      const torch::Tensor labelled = torch::nonzero(labels.gt(0));
      const rssp::SceneScores all = rssp::score_prediction(result.prediction, labels, labelled, bundle.scene.classes);
      columns.emplace_back("all labelled pixels", all);
      results["all_labelled"] = scores_json(all);
    }
    // The test split of the model's own run (a random one), when this is its scene.
    if (a.split.empty() && s.value("split_mode", std::string("random")) == "random" && s.contains("train_ratio") &&
        s.contains("val_ratio") && s.contains("seed")) {
      const auto split = datasets::split_labelled_pixels(labels, s["train_ratio"].get<double>(),
                                                         s["val_ratio"].get<double>(), s["seed"].get<int64_t>());
      const rssp::SceneScores test =
          rssp::score_prediction(result.prediction, labels, split.test_coords, bundle.scene.classes);
      columns.emplace_back("the model's test split", test);
      results["test_split"] = scores_json(test);
    }
    for (const auto& [name, scores] : columns) print_report(fmt::format("Scores on {}", name), {{a.mode, scores}});
    result.metrics = {{"model", a.model}, {"data", a.data},  {"gt", a.gt}, {"mode", result.mode},
                      {"results", results}, {"versions", versions_json()}};
    if (!a.out.empty()) {
      const fs::path metrics = out_dir / (out.stem().string() + "_metrics.json");
      write_json(metrics, result.metrics);
      println("Scores written to " + metrics.string());
    }
  }
  return result;
}

}  // namespace tovra::pipeline
