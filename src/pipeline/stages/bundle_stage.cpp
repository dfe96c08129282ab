// The run's bundle: the tree and its nodes, the encoder, and the classical model beside them.
#include <torch/torch.h>

#include <fmt/format.h>

#include "stages.h"
#include "tovra/io/weights.h"
#include "tovra/pipeline/report.h"
#include "tovra/utils/display.h"

namespace tovra::pipeline {
using utils::println;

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

rssp::ModelBundle bundle_stage(RunContext& run, const SceneStage& scene, rssp::TrainedMap trained,
                               const EncoderStage& encoder) {
  const TreeTrainOptions& a = run.options;
  rssp::ModelBundle bundle = bundle_for(scene.scene, a, run.command, run.settings);
  bundle.tree = scene.class_tree;
  bundle.nodes = std::move(trained);
  if (encoder.encoder) {
    bundle.encoder = rssp::EncoderInfo{a.node.ssm_d_model, a.ssm_d_state, io::cpu_state_dict(**encoder.encoder)};
  }
  // The classical model beside the tree, on the same split: trained before tree mode's
  // decisions are fitted, so that they can weigh it as one more opinion.
  run.timings["classical"] = 0.0;
  if (run.tree && a.classical.model != "none") {
    const auto classical_start = std::chrono::steady_clock::now();
    bundle.classical = fit_run_classical(scene.scene, a.classical);
    run.timings["classical"] = seconds_since(classical_start);
  }
  return bundle;
}

}  // namespace tovra::pipeline
