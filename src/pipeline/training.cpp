#include "tovra/pipeline/training.h"

#include <torch/torch.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <cmath>
#include <regex>
#include <set>

#include "tovra/classical/classical.h"
#include "tovra/datasets/split.h"
#include "tovra/io/weights.h"
#include "tovra/models/cubenet.h"
#include "tovra/models/losses.h"
#include "tovra/pipeline/parameters.h"
#include "tovra/pipeline/report.h"
#include "tovra/preprocessing/guided_filter.h"
#include "tovra/rssp/bundle.h"
#include "tovra/rssp/predict.h"
#include "tovra/rssp/ssmwarm.h"
#include "tovra/rssp/treebuild.h"
#include "tovra/runtime/cpu_allocator.h"
#include "tovra/runtime/workers.h"
#include "tovra/utils/atomic_file.h"
#include "tovra/utils/interrupt.h"
#include "tree_jobs.h"
#include "tovra/utils/display.h"

namespace tovra::pipeline {
namespace fs = std::filesystem;
using utils::println;

namespace {

// The temporary files of atomic writes that a killed run left (".<name>.tmp-<pid>-<n>"):
// never mistaken for results, and cleared when the run is resumed.
void remove_stale_temporaries(const fs::path& folder) {
  static const std::regex temporary(R"(\..+\.tmp-[0-9]+-[0-9]+)");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_regular_file(ec) && std::regex_match(entry.path().filename().string(), temporary)) {
      fs::remove(entry.path(), ec);
    }
  }
}

fs::path checkpoint_path(const fs::path& out, const std::string& node) {
  return out / "checkpoints" / (node + ".pt");
}

// Nothing a run writes may be one of its inputs: a tree file, a split file or encoder weights
// kept in the run's folder under the name the run writes would be overwritten.
void check_inputs_apart(const TreeTrainOptions& a, const fs::path& out) {
  const std::vector<std::pair<std::string, fs::path>> inputs = {
      {"--data", a.scene.data}, {"--gt", a.scene.gt},          {"--split", a.split.file},
      {"--tree", a.tree_file},  {"--ssm-weights", a.ssm_weights}};
  for (const char* name : {"run.json", "split.mat", "split.json", "tree.json", "ssmwarmed.pt", "model.pt",
                           "metrics.json", rssp::kHistoryFileName}) {
    utils::check_output_apart(std::string("the run's ") + name, out / name, inputs);
  }
  std::error_code ec;
  const fs::path checkpoints = fs::weakly_canonical(fs::absolute(out / "checkpoints"), ec);
  for (const auto& [what, input] : inputs) {
    if (input.empty()) continue;
    const fs::path in = fs::weakly_canonical(fs::absolute(input), ec);
    const auto [end, at] = std::mismatch(checkpoints.begin(), checkpoints.end(), in.begin(), in.end());
    if (end == checkpoints.end()) {
      throw std::invalid_argument(what + " '" + input.string() + "' lies in the run's checkpoints folder, which the "
                                  "run rewrites: copy it elsewhere");
    }
  }
}

rssp::ClassTreeNode read_tree_file(const std::string& path, const std::vector<int64_t>& classes) {
  const nlohmann::json json = read_json(path, "tree file");
  rssp::ClassTreeNode tree = rssp::tree_from_json(json, "tree file '" + path + "'");
  rssp::validate_class_tree(tree, classes, "tree file '" + path + "'");
  return tree;
}

// The settings of a run as the options say, with `tree` telling train_spt from train: the
// parameters of the table that decide its result (see ParameterPart and ParameterRecord),
// then the rules of their own.
nlohmann::json settings_of(const TreeTrainOptions& a, bool tree) {
  TreeTrainOptions options = a;
  const bool networks = tree || a.model == "net";
  nlohmann::json j = nlohmann::json::object();
  for (const Parameter& p : parameters()) {
    if (!p.in(tree) || p.record != ParameterRecord::always) continue;
    if (p.part == ParameterPart::run || p.part == ParameterPart::classical) continue;
    if (p.part == ParameterPart::network && !networks) continue;
    const ParameterValue value = value_of(field_of(p, options));
    if (p.omitted && value == *p.omitted) continue;
    j[p.setting_key()] = value_json(value);
  }
  auto absolute = [](const std::string& path) { return path.empty() ? "" : fs::absolute(path).string(); };
  datasets::SplitSettings split = a.split;
  split.mode = datasets::effective_mode(split);
  j["data"] = fs::absolute(a.scene.data).string();
  j["gt"] = fs::absolute(a.scene.gt).string();
  j["split_mode"] = split.mode;
  j["split_file"] = absolute(split.file);
  // A classical model in the networks' place: its own settings, none of the networks'. (The
  // one beside a tree is trained at the end of every run, resumed or not, so it is not part
  // of what a resume must share.)
  if (!networks) {
    j["model"] = a.model;
    j["spatial"] = a.classical.spatial;
    if (a.classical.spatial > 1) j["feature"] = a.classical.feature;
    if (a.model == "rf") j["trees"] = a.classical.trees;
    return j;
  }
  if (tree) {
    j["ssm_weights"] = absolute(a.ssm_weights);
    j["tree"] = absolute(a.tree_file);
  }
  // Only for a split by counts: runs split by ratios keep the settings they always had.
  if (split.mode == "per_class") {
    j["train_per_class"] = split.train_per_class;
    j["val_per_class"] = split.val_per_class;
  }
  if (a.node.tile_size > 0) {
    j["tile_size"] = a.node.tile_size;
    j["tile_halo"] = a.node.tile_halo;
  }
  return j;
}

// What every rank of a run must share (see TreeJobInputs::settings): the settings without the
// files' paths, and the number of runs.
nlohmann::json rank_settings(const TreeTrainOptions& a, bool tree) {
  nlohmann::json j = settings_of(a, tree);
  for (const char* path : {"data", "gt", "split_file", "ssm_weights", "tree"}) j.erase(path);
  j["command"] = tree ? "train_spt" : "train";
  j["runs"] = a.runs;
  return j;
}

// Checks what the type system cannot, before anything is loaded or written: every row's range
// and choices, then the rules between parameters.
void check_options(const TreeTrainOptions& a, bool tree) {
  auto require = [](bool ok, const std::string& what) {
    if (!ok) throw std::invalid_argument(what);
  };
  TreeTrainOptions options = a;
  require(!a.out_dir.empty(), "out_dir: an output folder is needed");
  require(!a.scene.data.empty() && !a.scene.gt.empty(), "data and gt: both scene files are needed");
  for (const Parameter& p : parameters()) {
    if (!p.in(tree)) continue;
    const std::string wrong = check_value(p, value_of(field_of(p, options)));
    require(wrong.empty(), wrong);
  }
  const rssp::NodeSettings& n = a.node;
  require(a.split.mode != "file" || !a.split.file.empty(), "split mode 'file' needs a split file");
  if (a.split.train_per_class != 0 || a.split.mode == "per_class") {
    require(a.split.train_per_class >= 1,
            fmt::format("train_per_class must be at least 1, got {}", a.split.train_per_class));
    require(a.split.file.empty(), "train_per_class draws a split; it cannot be combined with a split file");
    require(a.split.mode != "disjoint",
            "train_per_class draws pixels, not tiles; it cannot be combined with the disjoint split mode");
  }
  require(n.crop_size == 0 || n.crop_size >= 32,
          fmt::format("crop_size must be 0 (the whole scene) or at least 32, got {}", n.crop_size));
  if (tree) {
    require(a.model == "net", "train_spt trains networks: its classical model is classical.model, not model");
  } else {
    require(a.model == "net" || a.workers == 1, "workers share networks' training: a classical model trains in one process");
  }
  classical::check_window(a.classical.spatial);
}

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
      "train by tiles, e.g. --tile-size {} --tile-halo 32",
      scene.labels.size(0), scene.labels.size(1), scene.num_bands, need / 1e9, available / 1e9, tile));
}

// A scored prediction: its column in the printed report, its key in metrics.json.
struct Scored {
  std::string column, key;
  rssp::SceneScores scores;
};

void report_columns(const std::vector<Scored>& columns) {
  std::vector<std::pair<std::string, rssp::SceneScores>> printed;
  for (const Scored& c : columns) printed.emplace_back(c.column, c.scores);
  print_report("Test split", printed);
}

// What every run's metrics.json records besides its scores.
struct RunRecord {
  std::string command;
  const Scene& scene;
  const nlohmann::json& settings;
  std::string device;
  int threads = 1;
  int workers = 1;
};

nlohmann::json run_metrics(const RunRecord& r, const std::vector<Scored>& columns, const nlohmann::json& decisions,
                           const nlohmann::json& timings) {
  nlohmann::json results = nlohmann::json::object();
  for (const Scored& c : columns) results[c.key] = scores_json(c.scores);
  const Scene& scene = r.scene;
  return {{"command", r.command},
          {"scored_on", "the test pixels of split.mat"},
          {"split", split_json(scene)},
          {"scene", {{"bands", scene.num_bands},
                     {"height", scene.labels.size(0)},
                     {"width", scene.labels.size(1)},
                     {"wavelengths_nm", scene.raster.wavelengths_nm},
                     {"georeferenced", scene.raster.geo.has_value()}}},
          {"results", results},
          {"tree_decisions", decisions},
          {"settings", r.settings},
          {"seed", scene.split.seed},
          {"device", r.device},
          {"threads", r.threads},
          {"workers", r.workers},
          {"versions", versions_json()},
          {"timings_seconds", timings}};
}

// A bundle of `kind` for the scene, before its model is put in.
rssp::ModelBundle bundle_for(const Scene& scene, const TreeTrainOptions& a, const std::string& kind,
                             const nlohmann::json& settings) {
  rssp::ModelBundle bundle;
  bundle.kind = kind;
  bundle.tree.classes = scene.classes;
  bundle.scene = {scene.num_bands,   scene.num_classes, scene.classes,        a.scene.minmax ? "minmax" : "standard",
                  scene.data_key,    scene.labels_key,  scene.raster.wavelengths_nm, scene.spectral_binning,
                  scene.source_bands};
  bundle.options = settings;
  return bundle;
}

// The run's classical model on its split, said in one line.
classical::ClassicalModel fit_run_classical(const Scene& scene, classical::ClassicalOptions options) {
  options.seed = scene.split.seed;
  println("");
  println(utils::BOLD + fmt::format("Classical model: {}", classical::describe(options)) + utils::RESET);
  const auto fit_start = std::chrono::steady_clock::now();
  classical::ClassicalModel model =
      classical::fit_classical(scene.data, scene.labels, scene.train_coords, scene.val_coords, options);
  println(fmt::format("  {}, in {:.1f} s", classical::describe(model), seconds_since(fit_start)));
  return model;
}

// The classical model's map scored on the test pixels, as the report's column "svm" or "rf".
Scored score_classical(const classical::ClassicalModel& model, const Scene& scene) {
  const torch::Tensor map = classical::classical_predict(model, scene.data);
  return {model.kind, "classical", rssp::score_prediction(map, scene.labels, scene.test_coords, scene.classes)};
}

// A classical model in the networks' place (`train` with model "svm" or "rf").
nlohmann::json run_classical(const TreeTrainOptions& a, const Scene& scene, const nlohmann::json& settings,
                             const fs::path& out, std::chrono::steady_clock::time_point start, double t_load) {
  classical::ClassicalOptions options = a.classical;
  options.model = a.model;
  rssp::ModelBundle bundle = bundle_for(scene, a, a.model, settings);
  const auto fit_start = std::chrono::steady_clock::now();
  bundle.classical = fit_run_classical(scene, options);
  const double t_fit = seconds_since(fit_start);
  rssp::save_bundle(bundle, out / "model.pt");
  const auto eval_start = std::chrono::steady_clock::now();
  const std::vector<Scored> columns = {score_classical(*bundle.classical, scene)};
  const double t_eval = seconds_since(eval_start);
  report_columns(columns);
  RunRecord record{"train", scene, settings, "cpu", a.threads, 1};
  nlohmann::json metrics = run_metrics(record, columns, nullptr,
                                       {{"load", t_load}, {"training", t_fit}, {"evaluation", t_eval},
                                        {"total", seconds_since(start)}});
  metrics["classical"] = classical::classical_json(*bundle.classical);
  write_json(out / "metrics.json", metrics);
  println("");
  println(fmt::format("Done in {}. Written to {}: model.pt, metrics.json, split.mat",
                      utils::format_duration(static_cast<int64_t>(seconds_since(start))), out.string()));
  return metrics;
}

// Rank 0's encoder weights, as the workers read them (see serve_run): through the store, as
// a small value, so that no collective ties the ranks together and a lost rank stops no one.
void share_encoder(runtime::WorkerGroup& group, const std::string& run_key, models::SpectralSSMEncoder& encoder) {
  group.set(run_key + "/encoder", io::ivalue_bytes(io::to_ivalue(io::cpu_state_dict(*encoder))));
}

// A rank other than 0: reads the scene, takes rank 0's encoder, computes the fingerprints
// and trains the jobs it claims; writes no file.
void serve_run(const TreeTrainOptions& a, bool tree, const std::shared_ptr<runtime::WorkerGroup>& shared_group,
               const std::string& run_key) {
  runtime::WorkerGroup& group = *shared_group;
  const torch::Device device = runtime::resolve_device(a.device);
  runtime::set_compute_threads(a.threads);
  println(fmt::format("{}: worker rank {} of {}, device {}, {} thread(s)", tree ? "train_spt" : "train", group.rank(),
                      group.size(), device.str(), a.threads));
  const Scene scene = load_scene(a.scene, a.split);
  rssp::NodeOptions o = a.node;
  o.device = device.str();
  o.global_start = rssp::wall_seconds();
  o.router_seed = scene.split.seed;
  if (a.node.tile_size > 0) {
    // A tiled run: this rank trains a share of every member's tiles, and needs no encoder
    // (an error reaches rank 0 through run()'s report).
    serve_tiled_run(shared_group, run_key, scene, o, rank_settings(a, tree));
    return;
  }
  // Members need no encoder: this rank trains them while rank 0 pre-trains it; the first
  // router job waits for rank 0's weights.
  const bool routers = tree && !a.no_router;
  std::optional<torch::Tensor> fp_map;
  const auto fingerprints = [&]() -> const torch::Tensor& {
    if (!fp_map) {
      if (!routers) throw std::runtime_error("rank 0 gave a router job to a rank started with --no-router");
      group.wait_for(run_key + "/encoder");
      const std::string what = "the spectral encoder from rank 0";
      const c10::IValue weights = io::ivalue_from_bytes(group.get(run_key + "/encoder"), what);
      models::SpectralSSMEncoder encoder(a.node.ssm_d_model, a.ssm_d_state);
      io::load_state_dict(*encoder, io::state_dict_from_ivalue(weights, what), what);
      encoder->to(device);
      fp_map = rssp::fingerprint_map(encoder, scene.data, device);
    }
    return *fp_map;
  };
  try {
    serve_tree_jobs(group, run_key, TreeJobInputs{scene, routers, fingerprints, o, rank_settings(a, tree)});
  } catch (const std::exception& error) {
    group.report_failure(error.what());
    throw;
  }
}

// One complete run into a.out_dir; returns its metrics.json. With workers, `group` is rank
// 0's and `run_key` names this run's keys in their store.
nlohmann::json run_once(const TreeTrainOptions& a, bool tree, const std::shared_ptr<runtime::WorkerGroup>& shared_group,
                        const std::string& run_key) {
  runtime::WorkerGroup* group = shared_group.get();
  // With tiles, workers share each member's steps (data parallel) instead of taking jobs.
  const bool tiles_shared = group && a.node.tile_size > 0;
  const auto start = std::chrono::steady_clock::now();
  const double start_wall = rssp::wall_seconds();
  const std::string command = tree ? "train_spt" : "train";
  const torch::Device device = runtime::resolve_device(a.device);
  runtime::set_compute_threads(a.threads);
  const fs::path out(a.out_dir);
  prepare_output_dir(out);
  check_inputs_apart(a, out);

  // A run folder holds one run: a new run never mixes with an old one, and --resume
  // continues only the run that was started with the same settings. The folder is locked
  // for the run's life, so that two runs started at once into it cannot both go on; a new
  // run claims it by creating run.json (exclusively) once its scene and tree are known good.
  const std::unique_ptr<utils::FolderLock> lock = utils::FolderLock::try_lock(out);
  if (!lock) {
    throw std::runtime_error("'" + out.string() + "' is in use by another tovra run; wait for it or choose another --out-dir");
  }
  const nlohmann::json settings = settings_of(a, tree);
  const fs::path manifest = out / "run.json";
  bool resuming = false;
  if (fs::exists(manifest)) {
    if (!a.resume) {
      throw std::runtime_error("'" + out.string() + "' already holds a run; continue it with --resume or choose another --out-dir");
    }
    check_run_manifest(read_json(manifest, "run manifest"), command, settings, out.string());
    resuming = true;
  }
  println(fmt::format("{}: device {}, {} thread(s), output in {}{}", command, device.str(), a.threads, out.string(),
                      resuming ? " (resuming)" : ""));
  if (a.node.precision == "bf16" && (tree || a.model == "net")) {
    println(models::use_bfloat16("bf16", device.is_cpu())
                ? "precision: bfloat16 autocast for the networks (weights stay float32)"
                : "precision: bf16, but this device has no CPU bfloat16 instructions: float32");
  }

  // The scene and the class tree come before the folder is claimed: a damaged file, a bad
  // label or a tree that does not fit the scene leaves no run behind.
  const Scene scene = load_scene(a.scene, a.split);
  if (tree || a.model == "net") check_whole_scene_fits(scene, a.node);  // the networks' memory
  const auto total_classes = static_cast<int64_t>(scene.classes.size());
  const int64_t seed = scene.split.seed;
  rssp::ClassTreeNode class_tree;
  if (tree && !a.tree_file.empty()) {
    class_tree = read_tree_file(a.tree_file, scene.classes);
  } else if (tree) {
    class_tree = rssp::build_class_tree(scene.data, scene.labels, scene.train_coords, scene.classes);
  } else {
    class_tree.classes = scene.classes;
  }
  if (!resuming) {
    const std::string text =
        nlohmann::json{{"command", command}, {"settings", settings}, {"versions", versions_json()}}.dump(2) + "\n";
    if (!utils::create_text_file(manifest, text)) {
      throw std::runtime_error("'" + out.string() + "' already holds a run; continue it with --resume or choose another --out-dir");
    }
  }
  const double t_load = seconds_since(start);
  // The exact split of this run, for anyone who wants to score on it again.
  datasets::write_split_file(out / "split.mat", {scene.train_coords, scene.val_coords, scene.test_coords},
                             scene.labels);
  write_json(out / "split.json", split_json(scene));
  if (!tree && a.model != "net") return run_classical(a, scene, settings, out, start, t_load);

  println("");
  println(utils::BOLD + (tree ? "Class tree:" : "Classes:") + utils::RESET);
  for (const auto& line : rssp::describe_class_tree(class_tree)) println("  " + line);
  write_json(out / "tree.json", rssp::tree_to_json(class_tree));

  // Training, node by node, each saved as soon as it is trained.
  rssp::NodeOptions o = a.node;
  o.device = device.str();
  o.node_id = "root";
  o.out_dir = out.string();
  o.global_start = start_wall;
  o.router_seed = seed;

  const auto node_count = rssp::trained_nodes(class_tree).size();
  int64_t node_number = 0;
  std::set<std::string> finished;
  if (resuming) {
    std::error_code ec;
    remove_stale_temporaries(out);
    remove_stale_temporaries(out / "checkpoints");
    for (const auto& entry : fs::directory_iterator(out / "checkpoints", ec)) {
      if (entry.path().extension() == ".pt") finished.insert(entry.path().stem().string());
    }
    // The rows of a node that was interrupted are written again when it is trained again.
    rssp::keep_history_of(out / rssp::kHistoryFileName, finished);
  }
  fs::create_directories(out / "checkpoints");
  // Members trained apart (by workers, or a run with workers that is resumed) go through the
  // jobs, published before the encoder is pre-trained; one process alone trains node after node.
  std::error_code ec;
  const bool member_checkpoints = resuming && fs::exists(member_checkpoint_folder(out), ec) &&
                                  !fs::is_empty(member_checkpoint_folder(out), ec);
  std::optional<torch::Tensor> fp_map;
  TreeJobInputs job_inputs{scene, tree && !a.no_router, [&fp_map]() -> const torch::Tensor& { return *fp_map; }, o,
                           rank_settings(a, tree)};
  TreePlanPtr plan;
  // Jobs survive a lost worker (its jobs go to the others); tiled steps need every rank.
  if (group) group->survive_losses(!tiles_shared);
  if (tiles_shared) {
    o.tile_share = tile_share_of(shared_group);
    publish_tiled_run(*group, run_key, class_tree, scene, rank_settings(a, tree));
  } else if (group || member_checkpoints) {
    plan = plan_tree_jobs(group, run_key, class_tree, job_inputs, out, finished);
  }

  // The spectral encoder and the fingerprint map (with workers, they train members meanwhile).
  std::optional<models::SpectralSSMEncoder> encoder;
  double t_ssm = 0.0, t_fp = 0.0;
  const int64_t d_model = a.node.ssm_d_model;
  if (tree && !a.no_router) {
    const auto ssm_start = std::chrono::steady_clock::now();
    const fs::path warmed = out / "ssmwarmed.pt";
    if (!a.ssm_weights.empty() || (resuming && fs::exists(warmed))) {
      const std::string from = a.ssm_weights.empty() ? warmed.string() : a.ssm_weights;
      encoder = models::SpectralSSMEncoder(d_model, a.ssm_d_state);
      io::load_state_dict(**encoder, io::load_state_dict_file(from),
                          "spectral encoder weights '" + from + "' (d_model " + std::to_string(d_model) +
                              ", d_state " + std::to_string(a.ssm_d_state) + ")");
      (*encoder)->to(device);
      println("Spectral encoder loaded from " + from);
      if (!a.ssm_weights.empty()) io::save_state_dict(io::state_dict(**encoder), warmed);
    } else {
      torch::manual_seed(static_cast<uint64_t>(seed));
      rssp::PretrainSSMOptions p;
      p.d_model = d_model;
      p.d_state = a.ssm_d_state;
      p.epochs = a.ssm_epochs;
      p.lr = a.ssm_lr;
      p.device = device.str();
      p.save_path = warmed.string();
      encoder = rssp::pretrain_ssm(scene.data, scene.labels, scene.train_coords, scene.val_coords, p);
    }
    if (group && !tiles_shared) share_encoder(*group, run_key, *encoder);
    t_ssm = seconds_since(ssm_start);
    const auto fp_start = std::chrono::steady_clock::now();
    fp_map = rssp::fingerprint_map(*encoder, scene.data, device);
    t_fp = seconds_since(fp_start);
    println(fmt::format("Fingerprint map: {} × {} × {} in {}", fp_map->size(0), fp_map->size(1), fp_map->size(2),
                        utils::format_duration(static_cast<int64_t>(t_fp))));
  }

  const auto train_start = std::chrono::steady_clock::now();
  rssp::TreeHooks hooks;
  hooks.restore = [&](const std::string& name) -> std::optional<rssp::TrainedNode> {
    // Blocks cached for the last node's (or the encoder's) tensor sizes would mostly not fit
    // this node's: without this, a run's memory grows node by node to the cache's cap.
    runtime::release_cached_cpu_memory();
    ++node_number;
    if (tiles_shared) announce_tiled_node(*group, run_key, name, finished.count(name) != 0);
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
    torch::manual_seed(static_cast<uint64_t>(seed));
    return std::nullopt;
  };
  hooks.on_trained = [&](const std::string& name, const rssp::TrainedNode& node) {
    io::save_ivalue(rssp::to_ivalue(node), checkpoint_path(out, name));
  };
  rssp::TrainedMap trained =
      plan ? train_tree_with_workers(group, run_key, *plan, job_inputs, out)
          : rssp::train_tree(class_tree, scene.data, scene.labels, total_classes, scene.train_coords,
                             scene.val_coords, fp_map, o, hooks);
  const double t_train = seconds_since(train_start);

  rssp::ModelBundle bundle = bundle_for(scene, a, command, settings);
  bundle.tree = class_tree;
  bundle.nodes = std::move(trained);
  if (encoder) bundle.encoder = rssp::EncoderInfo{d_model, a.ssm_d_state, io::cpu_state_dict(**encoder)};
  // The classical model beside the tree, on the same split: trained before tree mode's
  // decisions are fitted, so that they can weigh it as one more opinion.
  double t_classical = 0.0;
  if (tree && a.classical.model != "none") {
    const auto classical_start = std::chrono::steady_clock::now();
    bundle.classical = fit_run_classical(scene, a.classical);
    t_classical = seconds_since(classical_start);
  }
  // Every node's outputs on the scene, once: tree mode's decisions are fitted on the
  // validation pixels, then both modes are scored on the test pixels.
  runtime::release_cached_cpu_memory();
  const auto eval_start = std::chrono::steady_clock::now();
  rssp::SceneOutputs outputs =
      rssp::scene_outputs(bundle, scene.data, fp_map, device, /*root_only=*/!tree, o.tile_size,
                          models::use_bfloat16(o.precision, device.is_cpu()));
  // The classical model is one more opinion of tree mode (see tree_decision.h).
  if (tree && bundle.classical) {
    outputs.classical = classical::probabilities_over(
        *bundle.classical, classical::classical_probabilities(*bundle.classical, scene.data), bundle.tree.classes);
  }
  // Tree mode's map filter is guided by the scene's principal components.
  const rssp::MapFilter map_filter{tree ? a.map_filter : 0, a.map_filter_eps};
  if (map_filter.radius > 0) outputs.guide = preprocessing::principal_guide(scene.data);
  const double t_outputs = seconds_since(eval_start);
  const auto decisions_start = std::chrono::steady_clock::now();
  if (tree) bundle.decisions = rssp::fit_tree_decisions(bundle, outputs, scene.labels, scene.val_coords, map_filter);
  const double t_decisions = seconds_since(decisions_start);
  const auto writing_start = std::chrono::steady_clock::now();
  rssp::save_bundle(bundle, out / "model.pt");
  const double t_writing = seconds_since(writing_start);

  std::vector<Scored> columns;
  columns.push_back({tree ? "root-only" : "ensemble", "root",
                     rssp::score_prediction(rssp::predict_root(bundle, outputs), scene.labels, scene.test_coords,
                                            scene.classes)});
  if (tree) {
    columns.push_back({"tree", "tree", rssp::score_prediction(rssp::predict_tree(bundle, outputs), scene.labels,
                                                              scene.test_coords, scene.classes)});
  }
  if (bundle.classical) columns.push_back(score_classical(*bundle.classical, scene));
  const double t_eval = seconds_since(eval_start);
  report_columns(columns);

  RunRecord record{command, scene, settings, device.str(), a.threads, group ? group->size() : 1};
  nlohmann::json metrics = run_metrics(
      record, columns, bundle.decisions ? rssp::decisions_json(*bundle.decisions) : nlohmann::json(nullptr),
      {{"load", t_load}, {"ssm", t_ssm}, {"fingerprints", t_fp}, {"training", t_train}, {"classical", t_classical},
       {"evaluation", t_eval}, {"total", seconds_since(start)},
       // The evaluation's parts: every node's outputs on the whole scene (and the classical
       // model's), tree mode's decisions, model.pt, and the scores of the test pixels.
       {"evaluation_parts",
        {{"outputs", t_outputs},
         {"decisions", t_decisions},
         {"writing", t_writing},
         {"scoring", t_eval - t_outputs - t_decisions - t_writing}}}});
  if (bundle.classical) metrics["classical"] = classical::classical_json(*bundle.classical);
  write_json(out / "metrics.json", metrics);
  println("");
  println(fmt::format("Done in {}. Written to {}: model.pt, training_history.csv, tree.json, metrics.json, split.mat{}",
                      utils::format_duration(static_cast<int64_t>(seconds_since(start))), out.string(),
                      encoder ? ", ssmwarmed.pt" : ""));
  return metrics;
}

// The workers of a run: ranks started by hand (the launcher's variables), or a.workers
// processes started here; none for one process.
std::shared_ptr<runtime::WorkerGroup> start_workers(const TreeTrainOptions& a) {
  const std::chrono::seconds timeout(a.worker_timeout);
  if (const auto env = runtime::worker_environment(); env && env->world_size > 1) {
    return runtime::WorkerGroup::join(*env, timeout);
  }
  if (a.workers > 1) return runtime::WorkerGroup::start_local(a.workers, timeout);
  return nullptr;
}

nlohmann::json run(const TreeTrainOptions& a, bool tree) {
  check_options(a, tree);
  utils::clear_stop_request();
  if (!tree && a.model != "net") {
    // Ranks started by hand would each train and write the same run.
    if (const auto env = runtime::worker_environment(); env && env->world_size > 1) {
      throw std::invalid_argument(fmt::format(
          "a classical model trains in one process, but WORLD_SIZE says {} ranks", env->world_size));
    }
  }
  const std::shared_ptr<runtime::WorkerGroup> group = start_workers(a);
  // What must match on every rank is compared before anything is loaded: one line naming the
  // options that differ, on both sides.
  if (group && group->rank() == 0) publish_rank_settings(*group, rank_settings(a, tree));
  if (group && group->rank() != 0) {
    try {
      check_rank_settings(*group, rank_settings(a, tree));
      for (int64_t k = 0; k < a.runs; ++k) {
        TreeTrainOptions one = a;
        one.split.seed = a.split.seed + k;
        serve_run(one, tree, group, fmt::format("run{}", k));
      }
      group->say_goodbye();
    } catch (const std::exception& error) {
      try {
        group->report_failure(error.what());
      } catch (...) {
      }
      throw;
    }
    return nlohmann::json::object();
  }
  if (a.runs <= 1) {
    nlohmann::json metrics = run_once(a, tree, group, "run0");
    if (group) group->wait_for_goodbyes();
    return metrics;
  }
  const fs::path out(a.out_dir);
  prepare_output_dir(out);
  utils::check_output_apart("the runs' summary.json", out / "summary.json",
                            {{"--data", a.scene.data}, {"--gt", a.scene.gt}, {"--split", a.split.file},
                             {"--tree", a.tree_file}, {"--ssm-weights", a.ssm_weights}});
  std::vector<nlohmann::json> metrics;
  for (int64_t k = 0; k < a.runs; ++k) {
    TreeTrainOptions one = a;
    one.split.seed = a.split.seed + k;
    one.out_dir = (out / ("run_" + std::to_string(k + 1))).string();
    println(utils::BOLD + fmt::format("\n=== Run {}/{} (seed {}) ===", k + 1, a.runs, one.split.seed) + utils::RESET);
    metrics.push_back(run_once(one, tree, group, fmt::format("run{}", k)));
  }
  if (group) group->wait_for_goodbyes();
  const nlohmann::json summary = summarise_runs(metrics);
  write_json(out / "summary.json", summary);
  println("");
  println(utils::BOLD + fmt::format("Summary over {} runs (seeds {} … {}), test split, mean ± std:", a.runs,
                                    a.split.seed, a.split.seed + a.runs - 1) + utils::RESET);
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
  return summary;
}

TreeTrainOptions as_tree_options(const TrainOptions& options) {
  TreeTrainOptions t;
  static_cast<TrainOptions&>(t) = options;
  return t;
}

}  // namespace

void check_run_manifest(const nlohmann::json& manifest, const std::string& command, const nlohmann::json& settings,
                        const std::string& folder) {
  const nlohmann::json old = manifest.is_object() && manifest.contains("settings") ? manifest["settings"]
                                                                                   : nlohmann::json::object();
  const std::string old_command = manifest.is_object() && manifest.contains("command") && manifest["command"].is_string()
                                      ? manifest["command"].get<std::string>()
                                      : "";
  if (old_command == command && old == settings) return;
  std::string differing;
  for (const auto& item : settings.items()) {
    if (!old.is_object() || !old.contains(item.key()) || old[item.key()] != item.value()) {
      differing += (differing.empty() ? "" : ", ") + item.key();
    }
  }
  throw std::runtime_error("--resume: the run in '" + folder + "' was started with other settings (" +
                           (differing.empty() ? "command" : differing) + ")");
}

void use_cpu_budget(TrainOptions& options) {
  for (const Parameter& p : parameters()) {
    if (p.in(false) && p.budget) set_value(field_of(p, options), *p.budget, p.name);
  }
}

void use_cpu_budget(TreeTrainOptions& options) {
  for (const Parameter& p : parameters()) {
    if (p.in(true) && p.budget) set_value(field_of(p, options), *p.budget, p.name);
  }
}

nlohmann::json training_settings(const TrainOptions& options) { return settings_of(as_tree_options(options), false); }

nlohmann::json training_settings(const TreeTrainOptions& options) { return settings_of(options, true); }

nlohmann::json run_training(const TrainOptions& options) { return run(as_tree_options(options), false); }

nlohmann::json run_tree_training(const TreeTrainOptions& options) { return run(options, true); }

}  // namespace tovra::pipeline
