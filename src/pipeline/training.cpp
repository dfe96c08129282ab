#include "tovra/pipeline/training.h"

#include <torch/torch.h>

#include <fmt/format.h>

#include "stages/stages.h"
#include "tovra/classical/classical.h"
#include "tovra/pipeline/parameters.h"
#include "tovra/pipeline/report.h"
#include "tovra/pipeline/run_folder.h"
#include "tovra/runtime/workers.h"
#include "tovra/utils/atomic_file.h"
#include "tovra/utils/display.h"
#include "tovra/utils/interrupt.h"
#include "tree_jobs.h"

namespace tovra::pipeline {
namespace fs = std::filesystem;
using utils::println;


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
  j["data"] = fs::absolute(a.scene.data).string();
  j["gt"] = fs::absolute(a.scene.gt).string();
  record_split(a.split, j);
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

std::vector<std::pair<std::string, fs::path>> run_inputs(const TreeTrainOptions& a) {
  return {{"data", a.scene.data}, {"gt", a.scene.gt}, {"split", a.split.file}, {"tree", a.tree_file},
          {"ssm_weights", a.ssm_weights}};
}

namespace {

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

// One complete run into a.out_dir; returns its metrics.json. With workers, `group` is rank
// 0's and `run_key` names this run's keys in their store.
nlohmann::json run_once(const TreeTrainOptions& a, bool tree, const std::shared_ptr<runtime::WorkerGroup>& group,
                        const std::string& run_key) {
  RunContext run = open_run(a, tree, group, run_key);
  const SceneStage scene = scene_stage(run);
  if (!run.networks()) return classical_run(run, scene.scene);
  const TreeStagePtr tree_stage = begin_tree_stage(run, scene);
  const EncoderStage encoder = encoder_stage(run, scene.scene);
  rssp::TrainedMap trained = finish_tree_stage(run, *tree_stage, encoder);
  rssp::ModelBundle bundle = bundle_stage(run, scene, std::move(trained), encoder);
  return evaluation_stage(run, scene.scene, bundle, encoder);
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
  const RunFolder out(a.out_dir);
  prepare_output_dir(out.root());
  utils::check_output_apart("the runs' " + out.summary().filename().string(), out.summary(), run_inputs(a));
  std::vector<nlohmann::json> metrics;
  for (int64_t k = 0; k < a.runs; ++k) {
    TreeTrainOptions one = a;
    one.split.seed = a.split.seed + k;
    one.out_dir = out.run(k).root().string();
    println(utils::BOLD + fmt::format("\n=== Run {}/{} (seed {}) ===", k + 1, a.runs, one.split.seed) + utils::RESET);
    metrics.push_back(run_once(one, tree, group, fmt::format("run{}", k)));
  }
  if (group) group->wait_for_goodbyes();
  const nlohmann::json summary = summarise_runs(metrics);
  write_json(out.summary(), summary);
  print_runs_summary(summary, a.runs, a.split.seed);
  println("Summary written to " + out.summary().string());
  return summary;
}

TreeTrainOptions as_tree_options(const TrainOptions& options) {
  TreeTrainOptions t;
  static_cast<TrainOptions&>(t) = options;
  return t;
}

}  // namespace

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
