// The evaluation: every node's outputs on the scene, tree mode's decisions fitted on the
// validation pixels, model.pt written, both modes (and the classical model) scored on the test
// pixels, the report printed and metrics.json written.
#include <torch/torch.h>

#include <fmt/format.h>

#include "stages.h"
#include "tovra/models/cubenet.h"
#include "tovra/pipeline/report.h"
#include "tovra/preprocessing/guided_filter.h"
#include "tovra/rssp/predict.h"
#include "tovra/runtime/cpu_allocator.h"
#include "tovra/utils/display.h"

namespace tovra::pipeline {
using utils::println;

namespace {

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
nlohmann::json run_metrics(const RunContext& run, const Scene& scene, const std::vector<Scored>& columns,
                           const nlohmann::json& decisions, const std::string& device, int workers) {
  nlohmann::json results = nlohmann::json::object();
  for (const Scored& c : columns) results[c.key] = scores_json(c.scores);
  return {{"command", run.command},
          {"scored_on", "the test pixels of " + run.folder.split_masks().filename().string()},
          {"split", split_json(scene)},
          {"scene", {{"bands", scene.num_bands},
                     {"height", scene.labels.size(0)},
                     {"width", scene.labels.size(1)},
                     {"wavelengths_nm", scene.raster.wavelengths_nm},
                     {"georeferenced", scene.raster.geo.has_value()}}},
          {"results", results},
          {"tree_decisions", decisions},
          {"settings", run.settings},
          {"seed", scene.split.seed},
          {"device", device},
          {"threads", run.options.threads},
          {"workers", workers},
          {"versions", versions_json()},
          {"timings_seconds", run.timings}};
}

// The classical model's map scored on the test pixels, as the report's column "svm" or "rf".
Scored score_classical(const classical::ClassicalModel& model, const Scene& scene) {
  const torch::Tensor map = classical::classical_predict(model, scene.data);
  return {model.kind, "classical", rssp::score_prediction(map, scene.labels, scene.test_coords, scene.classes)};
}

// The run's last line: how long it took and what it wrote.
void print_done(const RunContext& run, const std::vector<std::filesystem::path>& files) {
  std::string names;
  for (const auto& file : files) names += (names.empty() ? "" : ", ") + file.filename().string();
  println("");
  println(fmt::format("Done in {}. Written to {}: {}",
                      utils::format_duration(static_cast<int64_t>(seconds_since(run.start))),
                      run.folder.root().string(), names));
}

}  // namespace

nlohmann::json classical_run(RunContext& run, const Scene& scene) {
  const TreeTrainOptions& a = run.options;
  classical::ClassicalOptions options = a.classical;
  options.model = a.model;
  rssp::ModelBundle bundle = bundle_for(scene, a, a.model, run.settings);
  const auto fit_start = std::chrono::steady_clock::now();
  bundle.classical = fit_run_classical(scene, options);
  run.timings["training"] = seconds_since(fit_start);
  rssp::save_bundle(bundle, run.folder.model());
  const auto eval_start = std::chrono::steady_clock::now();
  const std::vector<Scored> columns = {score_classical(*bundle.classical, scene)};
  run.timings["evaluation"] = seconds_since(eval_start);
  report_columns(columns);
  run.timings["total"] = seconds_since(run.start);
  nlohmann::json metrics = run_metrics(run, scene, columns, nullptr, "cpu", 1);
  metrics["classical"] = classical::classical_json(*bundle.classical);
  write_json(run.folder.metrics(), metrics);
  print_done(run, {run.folder.model(), run.folder.metrics(), run.folder.split_masks()});
  return metrics;
}

nlohmann::json evaluation_stage(RunContext& run, const Scene& scene, rssp::ModelBundle& bundle,
                                const EncoderStage& encoder) {
  const TreeTrainOptions& a = run.options;
  const bool tree = run.tree;
  // Every node's outputs on the scene, once: tree mode's decisions are fitted on the
  // validation pixels, then both modes are scored on the test pixels.
  runtime::release_cached_cpu_memory();
  const auto eval_start = std::chrono::steady_clock::now();
  rssp::SceneOutputs outputs =
      rssp::scene_outputs(bundle, scene.data, encoder.fingerprints, run.device, /*root_only=*/!tree, a.node.tile_size,
                          models::use_bfloat16(a.node.precision, run.device.is_cpu()));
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
  rssp::save_bundle(bundle, run.folder.model());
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

  run.timings["evaluation"] = t_eval;
  run.timings["total"] = seconds_since(run.start);
  // The evaluation's parts: every node's outputs on the whole scene (and the classical
  // model's), tree mode's decisions, model.pt, and the scores of the test pixels.
  run.timings["evaluation_parts"] = {{"outputs", t_outputs},
                                     {"decisions", t_decisions},
                                     {"writing", t_writing},
                                     {"scoring", t_eval - t_outputs - t_decisions - t_writing}};
  nlohmann::json metrics =
      run_metrics(run, scene, columns, bundle.decisions ? rssp::decisions_json(*bundle.decisions) : nlohmann::json(nullptr),
                  run.device.str(), run.group ? run.group->size() : 1);
  if (bundle.classical) metrics["classical"] = classical::classical_json(*bundle.classical);
  write_json(run.folder.metrics(), metrics);
  std::vector<std::filesystem::path> written = {run.folder.model(), run.folder.history(), run.folder.tree(),
                                                run.folder.metrics(), run.folder.split_masks()};
  if (encoder.encoder) written.push_back(run.folder.encoder());
  print_done(run, written);
  return metrics;
}

}  // namespace tovra::pipeline
