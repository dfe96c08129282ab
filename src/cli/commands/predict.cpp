// tovra predict: a whole classification map from a model bundle.
#include <torch/torch.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands.h"
#include "common.h"
#include "tovra/datasets/cubeset.h"
#include "tovra/datasets/matfile.h"
#include "tovra/datasets/split.h"
#include "tovra/models/spectral_ssm.h"
#include "tovra/rssp/bundle.h"
#include "tovra/rssp/predict.h"
#include "tovra/rssp/ssmwarm.h"
#include "tovra/runtime/cpu_allocator.h"
#include "tovra/utils/display.h"

namespace tovra::cli::commands {
namespace fs = std::filesystem;
using utils::println;

namespace {

struct PredictArgs {
  std::string model;
  std::string data;
  std::string gt;
  std::string mode = "tree";
  std::string out;
  std::string split;
  std::string data_key;
  std::string labels_key;
  std::string device = "auto";
  int threads = default_threads();
};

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

int predict(const PredictArgs& a) {
  const torch::Device device = resolve_device(a.device);
  runtime::set_compute_threads(a.threads);
  const fs::path out(a.out);
  if (!a.split.empty() && a.gt.empty()) throw std::invalid_argument("--split needs --gt, the label map to score against");
  if (out.extension() != ".mat") throw std::invalid_argument("--out must name a .mat file, got '" + a.out + "'");
  const fs::path out_dir = out.parent_path().empty() ? fs::path(".") : out.parent_path();
  if (!fs::is_directory(out_dir)) {
    throw std::runtime_error("the folder of --out '" + out_dir.string() + "' does not exist");
  }

  const rssp::ModelBundle bundle = rssp::load_bundle(a.model);
  println(fmt::format("Model: {} ({} trained node(s), {} bands, classes {})", a.model, bundle.nodes.size(),
                      bundle.scene.num_bands, fmt::join(bundle.scene.classes, ", ")));
  const auto [data, data_key] = datasets::load_cube(a.data, key_for(a.data_key, bundle.scene.data_key, a.data),
                                                    bundle.scene.normalisation == "minmax");
  if (data.size(0) != bundle.scene.num_bands) {
    throw std::invalid_argument(fmt::format("the model was trained on {} bands, but '{}' in '{}' has {}",
                                            bundle.scene.num_bands, data_key, a.data, data.size(0)));
  }
  println(fmt::format("Scene: {} × {} pixels, {} bands ('{}')", data.size(1), data.size(2), data.size(0), data_key));

  torch::Tensor prediction;
  const bool tree_mode = a.mode == "tree" && bundle.kind == "train_spt";
  if (tree_mode) {
    std::optional<torch::Tensor> fp_map;
    if (bundle.encoder) {
      models::SpectralSSMEncoder encoder(bundle.encoder->d_model, bundle.encoder->d_state);
      io::load_state_dict(*encoder, bundle.encoder->state_dict, "the model's spectral encoder");
      encoder->to(device);
      fp_map = rssp::fingerprint_map(encoder, data, device);
    }
    prediction = rssp::predict_tree(bundle, data, fp_map, device);
  } else {
    prediction = rssp::predict_root(bundle, data, device);
  }
  datasets::write_mat_file(out, {{"prediction", prediction.to(torch::kInt)}});
  println(fmt::format("Prediction ({} mode) written to {} (variable 'prediction')", tree_mode ? "tree" : "root", out.string()));

  if (!a.gt.empty()) {
    const auto [labels, labels_key] =
        datasets::load_label_map(a.gt, key_for(a.labels_key, bundle.scene.labels_key, a.gt), data.size(1), data.size(2));
    std::vector<std::pair<std::string, rssp::SceneScores>> columns;
    nlohmann::json results = nlohmann::json::object();
    const nlohmann::json& s = bundle.options;
    if (!a.split.empty()) {
      // Only the test pixels of the given split.
      const auto split = datasets::read_split_file(a.split, labels, 0.1, 42);
      const rssp::SceneScores test = rssp::score_prediction(prediction, labels, split.test_coords, bundle.scene.classes);
      columns.emplace_back("the test pixels of " + a.split, test);
      results["split_test"] = scores_json(test);
      results["split_file"] = fs::absolute(a.split).string();
    } else {
      const torch::Tensor labelled = torch::nonzero(labels.gt(0));
      const rssp::SceneScores all = rssp::score_prediction(prediction, labels, labelled, bundle.scene.classes);
      columns.emplace_back("all labelled pixels", all);
      results["all_labelled"] = scores_json(all);
    }
    // The test split of the model's own run (a random one), when this is its scene.
    if (a.split.empty() && s.value("split_mode", std::string("random")) == "random" && s.contains("train_ratio") &&
        s.contains("val_ratio") && s.contains("seed")) {
      const auto split = datasets::split_labelled_pixels(labels, s["train_ratio"].get<double>(),
                                                         s["val_ratio"].get<double>(), s["seed"].get<int64_t>());
      const rssp::SceneScores test = rssp::score_prediction(prediction, labels, split.test_coords, bundle.scene.classes);
      columns.emplace_back("the model's test split", test);
      results["test_split"] = scores_json(test);
    }
    for (const auto& [name, scores] : columns) print_report(fmt::format("Scores on {}", name), {{a.mode, scores}});
    const fs::path metrics = out_dir / (out.stem().string() + "_metrics.json");
    write_json(metrics, {{"model", a.model}, {"data", a.data}, {"gt", a.gt}, {"mode", tree_mode ? "tree" : "root"},
                         {"results", results}, {"versions", versions_json()}});
    println("Scores written to " + metrics.string());
  }
  return 0;
}

}  // namespace

int run_predict(const std::vector<std::string>& argv) {
  PredictArgs args;
  CLI::App app{"Predicts the class of every pixel of a scene with a trained model.", "tovra predict"};
  app.add_option("--model", args.model, "model.pt written by train or train_spt")->required()->check(CLI::ExistingFile);
  app.add_option("--data", args.data, "MAT file with the cube (H, W, B)")->required()->check(CLI::ExistingFile);
  app.add_option("--gt", args.gt, "MAT file with the label map, to score the prediction")->check(CLI::ExistingFile);
  add(app, "mode", args.mode, "tree (descend the class tree) or root (the root's ensemble)")
      ->check(CLI::IsMember({"tree", "root"}));
  add(app, "split", args.split, "score only the test pixels of this split file (needs --gt)")->check(CLI::ExistingFile);
  app.add_option("--out", args.out, "output .mat file (variable 'prediction', global class ids)")->required();
  add(app, "data-key", args.data_key, "variable of the cube (the model's, else detected)");
  add(app, "labels-key", args.labels_key, "variable of the label map (the model's, else detected)");
  add(app, "device", args.device, "auto, cpu, cuda or cuda:N");
  add(app, "threads", args.threads, "compute threads")->check(CLI::Range(1, 1024));
  return run_command("predict", app, argv, [&] { return predict(args); });
}

}  // namespace tovra::cli::commands
