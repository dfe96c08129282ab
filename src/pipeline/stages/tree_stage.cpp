// The class tree's training: its plan made before the encoder (so that workers train members
// meanwhile), its nodes trained (or restored from their checkpoints) after it, by the one
// schedule of every run (tree_jobs.h).
#include <torch/torch.h>

#include <fmt/format.h>

#include <set>

#include "../tree_jobs.h"
#include "stages.h"
#include "tovra/pipeline/report.h"
#include "tovra/rssp/bundle.h"
#include "tovra/rssp/treebuild.h"
#include "tovra/utils/display.h"

namespace tovra::pipeline {
namespace fs = std::filesystem;
using utils::println;

class TreeStage {
 public:
  TreeStage(RunContext& run, const SceneStage& scene)
      : scene_(scene.scene),
        inputs_{scene_, run.routers(), [this]() -> const torch::Tensor& { return *fingerprints_; }, run.options.node,
                rank_settings(run.options, run.tree)} {}

  const Scene& scene_;
  const torch::Tensor* fingerprints_ = nullptr;
  TreeJobInputs inputs_;
  TreePlanPtr plan_;
};

void TreeStageDeleter::operator()(TreeStage* stage) const { delete stage; }

TreeStagePtr begin_tree_stage(RunContext& run, const SceneStage& scene) {
  println("");
  println(utils::BOLD + (run.tree ? "Class tree:" : "Classes:") + utils::RESET);
  for (const auto& line : rssp::describe_class_tree(scene.class_tree)) println("  " + line);
  write_json(run.folder.tree(), rssp::tree_to_json(scene.class_tree));

  TreeStagePtr stage(new TreeStage(run, scene));
  rssp::NodeOptions& o = stage->inputs_.options;
  o.device = run.device.str();
  o.node_id = "root";
  o.global_start = run.start_wall;
  o.router_seed = scene.scene.split.seed;
  std::set<std::string> finished;
  if (run.resuming) {
    run.folder.remove_stale_temporaries();
    finished = run.folder.finished_nodes();
    // The rows of a node that was interrupted are written again when it is trained again.
    rssp::keep_history_of(run.folder.history(), finished);
  }
  fs::create_directories(run.folder.checkpoints());
  runtime::WorkerGroup* group = run.group.get();
  if (group) {
    // Jobs survive a lost worker (its jobs go to the others); tiled steps need every rank.
    group->survive_losses(!run.tiles_shared());
    if (run.tiles_shared()) o.tile_share = tile_share_of(run.group);
  }
  // Published before the encoder is pre-trained: workers train members meanwhile.
  stage->plan_ = plan_tree_jobs(group, run.run_key, scene.class_tree, stage->inputs_, run.folder, finished);
  return stage;
}

rssp::TrainedMap finish_tree_stage(RunContext& run, TreeStage& stage, const EncoderStage& encoder) {
  if (encoder.fingerprints) stage.fingerprints_ = &*encoder.fingerprints;
  const auto train_start = std::chrono::steady_clock::now();
  rssp::TrainedMap trained = train_tree_jobs(run.group.get(), run.run_key, *stage.plan_, stage.inputs_, run.folder);
  run.timings["training"] = seconds_since(train_start);
  return trained;
}

}  // namespace tovra::pipeline
