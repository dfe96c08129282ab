#include "training.h"

#include <torch/torch.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

#include "tovra/datasets/split.h"
#include "tovra/io/weights.h"
#include "tovra/models/losses.h"
#include "tovra/rssp/bundle.h"
#include "tovra/rssp/predict.h"
#include "tovra/rssp/ssmwarm.h"
#include "tovra/rssp/treebuild.h"
#include "tovra/rssp/treefit.h"
#include "tovra/runtime/cpu_allocator.h"
#include "tovra/utils/atomic_file.h"
#include "tovra/utils/display.h"

namespace tovra::cli::commands {
namespace fs = std::filesystem;
using utils::println;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Nodes that tree training will train: the root and every child with two or more classes.
int64_t count_trained_nodes(const rssp::ClassTreeNode& node, bool is_root = true) {
  if (!is_root && node.classes.size() < 2) return 0;
  int64_t n = 1;
  for (const auto* child : {&node.left, &node.right}) {
    if (rssp::has_child(*child)) n += count_trained_nodes(**child, false);
  }
  return n;
}

fs::path checkpoint_path(const fs::path& out, const std::string& node) {
  return out / "checkpoints" / (node + ".pt");
}

// Keeps the history rows of the nodes in `finished` (and the header): the rows of a node
// that was interrupted are written again when it is trained again.
void keep_history_of(const fs::path& path, const std::set<std::string>& finished) {
  if (!fs::exists(path)) return;
  const std::string text = utils::read_text_file(path);
  std::string kept;
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    end = end == std::string::npos ? text.size() : end + 2;
    const std::string line = text.substr(start, end - start);
    std::string node = line.substr(0, line.find(','));
    if (!node.empty() && node.front() == '"') node = node.substr(1, node.size() - 2);  // names of ours hold no comma
    if (first || finished.count(node) != 0) kept += line;
    first = false;
    start = end;
  }
  utils::write_text_atomically(path, kept);
}

rssp::ClassTreeNode read_tree_file(const std::string& path, const std::vector<int64_t>& classes) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(utils::read_text_file(path));
  } catch (const nlohmann::json::parse_error& e) {
    throw std::invalid_argument("tree file '" + path + "' is not valid JSON: " + e.what());
  }
  rssp::ClassTreeNode tree = rssp::tree_from_json(json, "tree file '" + path + "'");
  rssp::validate_class_tree(tree, classes, "tree file '" + path + "'");
  return tree;
}

}  // namespace

void add_training_options(CLI::App& app, TrainingArgs& a, bool tree) {
  add_scene_options(app, a.scene);
  add(app, "loss", a.loss, "loss: ce, squared_ce, focal or dice")->check(CLI::IsMember(models::criterion_names()));
  add(app, "focal-gamma", a.focal_gamma, "focusing exponent of the focal loss")->check(CLI::NonNegativeNumber);
  add(app, "epochs", a.epochs, "epoch budget of a node holding every class")->check(CLI::Range(int64_t{1}, int64_t{1000000}));
  add(app, "lr", a.lr, "learning rate")->check(CLI::PositiveNumber);
  add(app, "warmup-epochs", a.warmup_epochs, "linear learning-rate warm-up")->check(CLI::NonNegativeNumber);
  add(app, "val-interval", a.val_interval, "validate every this many epochs")->check(CLI::Range(int64_t{1}, int64_t{1000000}));
  add(app, "patience", a.patience, "epochs without improvement that end a member")->check(CLI::NonNegativeNumber);
  add(app, "min_epochs", a.min_epochs, "no early stop before this epoch")->check(CLI::NonNegativeNumber);
  add(app, "ensembles", a.ensembles, "ensemble members per node")->check(CLI::Range(int64_t{1}, int64_t{100}));
  add(app, "base_filters", a.base_filters, "channels of the first encoder stage")->check(CLI::Range(int64_t{1}, int64_t{4096}));
  add(app, "num_filters", a.num_filters, "filters per 3D block")->check(CLI::Range(int64_t{1}, int64_t{1024}));
  add(app, "num_blocks", a.num_blocks, "3D blocks")->check(CLI::Range(int64_t{1}, int64_t{64}));
  add(app, "device", a.device, "auto, cpu, cuda or cuda:N");
  add(app, "threads", a.threads, "compute threads")->check(CLI::Range(1, 1024));
  app.add_option(option_names("out-dir"), a.out_dir, "folder for the model, history, tree and metrics")->required();
  add(app, "runs", a.runs, "complete runs with seeds seed, seed + 1, … into run_1/ … run_N/, and a summary")
      ->check(CLI::Range(int64_t{1}, int64_t{1000}));
  if (tree) {
    add(app, "leaf_ensembles", a.leaf_ensembles, "ensemble cap of a node with two classes")->check(CLI::Range(int64_t{1}, int64_t{100}));
    add(app, "ssm-d-model", a.ssm_d_model, "fingerprint width of the spectral encoder")->check(CLI::Range(int64_t{1}, int64_t{4096}));
    add(app, "ssm-d-state", a.ssm_d_state, "states of the spectral encoder")->check(CLI::Range(int64_t{1}, int64_t{1024}));
    add(app, "ssm-epochs", a.ssm_epochs, "pre-training epochs of the spectral encoder")->check(CLI::NonNegativeNumber);
    add(app, "ssm-weights", a.ssm_weights, "pre-trained encoder weights (skips pre-training)")->check(CLI::ExistingFile);
    add(app, "tree", a.tree, "class tree as JSON {\"classes\", \"left\", \"right\"} (built when unset)")->check(CLI::ExistingFile);
    app.add_flag(option_names("no-router"), a.no_router, "train no routing heads (no spectral encoder)");
    app.add_flag("--resume", a.resume, "continue an interrupted run in --out-dir");
  }
}

nlohmann::json training_settings(const TrainingArgs& a, bool tree) {
  nlohmann::json j = {
      {"data", fs::absolute(a.scene.data).string()}, {"gt", fs::absolute(a.scene.gt).string()},
      {"data_key", a.scene.data_key}, {"labels_key", a.scene.labels_key},
      {"train_ratio", a.scene.train_ratio}, {"val_ratio", a.scene.val_ratio}, {"seed", a.scene.seed},
      {"minmax", a.scene.minmax}, {"split_mode", split_settings(a.scene).mode},
      {"block_size", a.scene.block_size}, {"split_file", split_settings(a.scene).file}, {"loss", a.loss}, {"focal_gamma", a.focal_gamma}, {"epochs", a.epochs},
      {"lr", a.lr}, {"warmup_epochs", a.warmup_epochs}, {"val_interval", a.val_interval},
      {"patience", a.patience}, {"min_epochs", a.min_epochs}, {"ensembles", a.ensembles},
      {"base_filters", a.base_filters}, {"num_filters", a.num_filters}, {"num_blocks", a.num_blocks}};
  if (tree) {
    j["leaf_ensembles"] = a.leaf_ensembles;
    j["ssm_d_model"] = a.ssm_d_model;
    j["ssm_d_state"] = a.ssm_d_state;
    j["ssm_epochs"] = a.ssm_epochs;
    j["ssm_weights"] = a.ssm_weights.empty() ? "" : fs::absolute(a.ssm_weights).string();
    j["tree"] = a.tree.empty() ? "" : fs::absolute(a.tree).string();
    j["no_router"] = a.no_router;
  }
  return j;
}

nlohmann::json run_once(const TrainingArgs& a, bool tree) {
  const auto start = std::chrono::steady_clock::now();
  const double start_wall = rssp::wall_seconds();
  const std::string command = tree ? "train_spt" : "train";
  const torch::Device device = resolve_device(a.device);
  runtime::set_compute_threads(a.threads);
  const fs::path out(a.out_dir);
  prepare_output_dir(out);

  // A run folder holds one run: a new run never mixes with an old one, and --resume
  // continues only the run that was started with the same settings.
  const nlohmann::json settings = training_settings(a, tree);
  const fs::path manifest = out / "run.json";
  bool resuming = false;
  if (fs::exists(manifest)) {
    if (!a.resume) {
      throw std::runtime_error("'" + out.string() + "' already holds a run; continue it with --resume or choose another --out-dir");
    }
    const nlohmann::json before = nlohmann::json::parse(utils::read_text_file(manifest));
    if (before.value("command", "") != command || before.value("settings", nlohmann::json()) != settings) {
      std::string differing;
      const nlohmann::json old = before.value("settings", nlohmann::json::object());
      for (const auto& item : settings.items()) {
        if (!old.contains(item.key()) || old[item.key()] != item.value()) differing += (differing.empty() ? "" : ", ") + item.key();
      }
      throw std::runtime_error("--resume: the run in '" + out.string() + "' was started with other settings (" +
                               (differing.empty() ? "command" : differing) + ")");
    }
    resuming = true;
  } else {
    write_json(manifest, {{"command", command}, {"settings", settings}, {"versions", versions_json()}});
  }
  println(fmt::format("{}: device {}, {} thread(s), output in {}{}", command, device.str(), a.threads, out.string(),
                      resuming ? " (resuming)" : ""));

  const Scene scene = load_scene(a.scene);
  const double t_load = seconds_since(start);
  // The exact split of this run, for anyone who wants to score on it again.
  datasets::write_split_file(out / "split.mat", {scene.train_coords, scene.val_coords, scene.test_coords},
                             scene.labels);
  write_json(out / "split.json", split_json(scene));
  const auto total_classes = static_cast<int64_t>(scene.classes.size());

  // The spectral encoder and the fingerprint map.
  std::optional<models::SpectralSSMEncoder> encoder;
  std::optional<torch::Tensor> fp_map;
  double t_ssm = 0.0, t_fp = 0.0;
  if (tree && !a.no_router) {
    const auto ssm_start = std::chrono::steady_clock::now();
    const fs::path warmed = out / "ssmwarmed.pt";
    if (!a.ssm_weights.empty() || (resuming && fs::exists(warmed))) {
      const std::string from = a.ssm_weights.empty() ? warmed.string() : a.ssm_weights;
      encoder = models::SpectralSSMEncoder(a.ssm_d_model, a.ssm_d_state);
      io::load_state_dict(**encoder, io::load_state_dict_file(from),
                          "spectral encoder weights '" + from + "' (d_model " + std::to_string(a.ssm_d_model) +
                              ", d_state " + std::to_string(a.ssm_d_state) + ")");
      (*encoder)->to(device);
      println("Spectral encoder loaded from " + from);
      if (!a.ssm_weights.empty()) io::save_state_dict(io::state_dict(**encoder), warmed);
    } else {
      torch::manual_seed(static_cast<uint64_t>(a.scene.seed));
      rssp::PretrainSSMOptions o;
      o.d_model = a.ssm_d_model;
      o.d_state = a.ssm_d_state;
      o.epochs = a.ssm_epochs;
      o.device = device.str();
      o.save_path = warmed.string();
      encoder = rssp::pretrain_ssm(scene.data, scene.labels, scene.train_coords, scene.val_coords, o);
    }
    t_ssm = seconds_since(ssm_start);
    const auto fp_start = std::chrono::steady_clock::now();
    fp_map = rssp::fingerprint_map(*encoder, scene.data, device);
    t_fp = seconds_since(fp_start);
    println(fmt::format("Fingerprint map: {} × {} × {} in {}", fp_map->size(0), fp_map->size(1), fp_map->size(2),
                        utils::format_duration(static_cast<int64_t>(t_fp))));
  }

  // The class tree.
  rssp::ClassTreeNode class_tree;
  if (!a.tree.empty()) {
    class_tree = read_tree_file(a.tree, scene.classes);
  } else if (tree) {
    class_tree = rssp::build_class_tree(scene.data, scene.labels, scene.train_coords, scene.classes);
  } else {
    class_tree.classes = scene.classes;
  }
  println("");
  println(utils::BOLD + (tree ? "Class tree:" : "Classes:") + utils::RESET);
  for (const auto& line : rssp::describe_class_tree(class_tree)) println("  " + line);
  write_json(out / "tree.json", rssp::tree_to_json(class_tree));

  // Training, node by node, each saved as soon as it is trained.
  rssp::NodeOptions o;
  o.ssm_d_model = a.ssm_d_model;
  o.base_epochs = a.epochs;
  o.num_forests = a.ensembles;
  o.base_filters = a.base_filters;
  o.num_filters = a.num_filters;
  o.num_blocks = a.num_blocks;
  o.lr = a.lr;
  o.device = device.str();
  o.loss_type = a.loss;
  o.focal_gamma = a.focal_gamma;
  o.patience = a.patience;
  o.min_epochs = a.min_epochs;
  o.leaf_forests = a.leaf_ensembles;
  o.warmup_epochs = a.warmup_epochs;
  o.val_interval = a.val_interval;
  o.out_dir = out.string();
  o.global_start = start_wall;

  const int64_t node_count = count_trained_nodes(class_tree);
  int64_t node_number = 0;
  std::set<std::string> finished;
  if (resuming) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(out / "checkpoints", ec)) {
      if (entry.path().extension() == ".pt") finished.insert(entry.path().stem().string());
    }
    keep_history_of(out / rssp::kHistoryFileName, finished);
  }
  fs::create_directories(out / "checkpoints");
  const auto train_start = std::chrono::steady_clock::now();
  rssp::TreeHooks hooks;
  hooks.restore = [&](const std::string& name) -> std::optional<rssp::TrainedNode> {
    ++node_number;
    if (finished.count(name) != 0) {
      println(fmt::format("\n[node {}/{}] '{}' restored from its checkpoint", node_number, node_count, name));
      return rssp::trained_node_from_ivalue(io::load_ivalue(checkpoint_path(out, name)),
                                            "checkpoint of node '" + name + "'");
    }
    println(utils::BOLD + fmt::format("\n[node {}/{}] '{}', {} into the run", node_number, node_count, name,
                                      utils::format_duration(static_cast<int64_t>(seconds_since(start)))) +
            utils::RESET);
    // Routers draw from LibTorch's generator: a fixed seed per node makes a resumed run
    // train exactly what an uninterrupted one does.
    torch::manual_seed(static_cast<uint64_t>(a.scene.seed));
    return std::nullopt;
  };
  hooks.on_trained = [&](const std::string& name, const rssp::TrainedNode& node) {
    io::save_ivalue(rssp::to_ivalue(node), checkpoint_path(out, name));
  };
  rssp::TrainedMap trained = rssp::train_tree(class_tree, scene.data, scene.labels, total_classes,
                                              scene.train_coords, scene.val_coords, fp_map, o, hooks);
  const double t_train = seconds_since(train_start);

  rssp::ModelBundle bundle;
  bundle.kind = command;
  bundle.tree = class_tree;
  bundle.nodes = std::move(trained);
  if (encoder) bundle.encoder = rssp::EncoderInfo{a.ssm_d_model, a.ssm_d_state, io::cpu_state_dict(**encoder)};
  bundle.scene = {scene.num_bands, scene.num_classes, scene.classes, a.scene.minmax ? "minmax" : "standard",
                  scene.data_key, scene.labels_key};
  bundle.options = settings;
  rssp::save_bundle(bundle, out / "model.pt");

  // Evaluation on the test split.
  const auto eval_start = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, rssp::SceneScores>> columns;
  const torch::Tensor root_map = rssp::predict_root(bundle, scene.data, device);
  columns.emplace_back(tree ? "root-only" : "ensemble",
                       rssp::score_prediction(root_map, scene.labels, scene.test_coords, scene.classes));
  if (tree) {
    const torch::Tensor tree_map = rssp::predict_tree(bundle, scene.data, fp_map, device);
    columns.emplace_back("tree", rssp::score_prediction(tree_map, scene.labels, scene.test_coords, scene.classes));
  }
  const double t_eval = seconds_since(eval_start);
  print_report("Test split", columns);

  nlohmann::json results = nlohmann::json::object();
  for (const auto& [name, scores] : columns) results[name == "ensemble" ? "root" : (name == "root-only" ? "root" : name)] = scores_json(scores);
  const nlohmann::json metrics = {
      {"command", command},
      {"scored_on", "the test pixels of split.mat"},
      {"split", split_json(scene)},
      {"results", results},
      {"settings", settings},
      {"seed", a.scene.seed},
      {"device", device.str()},
      {"threads", a.threads},
      {"versions", versions_json()},
      {"timings_seconds",
       {{"load", t_load}, {"ssm", t_ssm}, {"fingerprints", t_fp}, {"training", t_train}, {"evaluation", t_eval},
        {"total", seconds_since(start)}}}};
  write_json(out / "metrics.json", metrics);
  println("");
  println(fmt::format("Done in {}. Written to {}: model.pt, training_history.csv, tree.json, metrics.json, split.mat{}",
                      utils::format_duration(static_cast<int64_t>(seconds_since(start))), out.string(),
                      encoder ? ", ssmwarmed.pt" : ""));
  return metrics;
}

nlohmann::json summarise_runs(const std::vector<nlohmann::json>& metrics) {
  nlohmann::json summary = {{"runs", metrics.size()}, {"seeds", nlohmann::json::array()}, {"results", nlohmann::json::object()}};
  for (const auto& m : metrics) summary["seeds"].push_back(m["seed"]);
  if (metrics.empty()) return summary;
  for (const auto& mode : metrics.front()["results"].items()) {
    nlohmann::json out = nlohmann::json::object();
    for (const char* key : {"OA", "AA", "kappa", "mIoU"}) {
      std::vector<double> values;
      for (const auto& m : metrics) values.push_back(m["results"][mode.key()][key].get<double>());
      double mean = 0.0;
      for (double v : values) mean += v;
      mean /= static_cast<double>(values.size());
      double var = 0.0;
      for (double v : values) var += (v - mean) * (v - mean);
      out[key] = {{"mean", mean}, {"std", std::sqrt(var / static_cast<double>(values.size()))}, {"values", values}};
    }
    nlohmann::json per_class = nlohmann::json::object();
    for (const auto& c : mode.value()["per_class_accuracy"].items()) {
      double sum = 0.0;
      for (const auto& m : metrics) sum += m["results"][mode.key()]["per_class_accuracy"].value(c.key(), 0.0);
      per_class[c.key()] = sum / static_cast<double>(metrics.size());
    }
    out["per_class_accuracy_mean"] = per_class;
    summary["results"][mode.key()] = out;
  }
  return summary;
}

int run_training(const TrainingArgs& a, bool tree) {
  if (a.runs <= 1) {
    run_once(a, tree);
    return 0;
  }
  const fs::path out(a.out_dir);
  prepare_output_dir(out);
  std::vector<nlohmann::json> metrics;
  for (int64_t k = 0; k < a.runs; ++k) {
    TrainingArgs run = a;
    run.scene.seed = a.scene.seed + k;
    run.out_dir = (out / ("run_" + std::to_string(k + 1))).string();
    println(utils::BOLD + fmt::format("\n=== Run {}/{} (seed {}) ===", k + 1, a.runs, run.scene.seed) + utils::RESET);
    metrics.push_back(run_once(run, tree));
  }
  const nlohmann::json summary = summarise_runs(metrics);
  write_json(out / "summary.json", summary);
  println("");
  println(utils::BOLD + fmt::format("Summary over {} runs (seeds {} … {}), test split, mean ± std:", a.runs,
                                    a.scene.seed, a.scene.seed + a.runs - 1) + utils::RESET);
  std::string header = fmt::format("  {:<10}", "");
  for (const auto& mode : summary["results"].items()) header += fmt::format("{:>20}", mode.key());
  println(header);
  for (const char* key : {"OA", "AA", "kappa", "mIoU"}) {
    std::string line = fmt::format("  {:<10}", key);
    for (const auto& mode : summary["results"].items()) {
      line += fmt::format("{:>20}", fmt::format("{:.4f} ± {:.4f}", mode.value()[key]["mean"].get<double>(),
                                                mode.value()[key]["std"].get<double>()));
    }
    println(line);
  }
  const auto& first = summary["results"].begin().value()["per_class_accuracy_mean"];
  for (const auto& c : first.items()) {
    std::string line = fmt::format("  {:<10}", "class " + c.key());
    for (const auto& mode : summary["results"].items()) {
      line += fmt::format("{:>20.4f}", mode.value()["per_class_accuracy_mean"].value(c.key(), 0.0));
    }
    println(line);
  }
  println("Summary written to " + (out / "summary.json").string());
  return 0;
}

}  // namespace tovra::cli::commands
