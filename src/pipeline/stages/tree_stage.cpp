// The class tree's training: its plan made before the encoder (so that workers train members
// meanwhile), its nodes trained (or restored from their checkpoints) after it.
#include <torch/torch.h>

#include <fmt/format.h>

#include <set>

#include "../tree_jobs.h"
#include "stages.h"
#include "tovra/io/weights.h"
#include "tovra/pipeline/report.h"
#include "tovra/rssp/bundle.h"
#include "tovra/rssp/treebuild.h"
#include "tovra/runtime/cpu_allocator.h"
#include "tovra/utils/display.h"

namespace tovra::pipeline {
namespace fs = std::filesystem;
using utils::println;

class TreeStage {
 public:
  TreeStage(RunContext& run, const SceneStage& scene)
      : scene_(scene.scene),
        class_tree_(scene.class_tree),
        inputs_{scene_, run.routers(), [this]() -> const torch::Tensor& { return *fingerprints_; }, run.options.node,
                rank_settings(run.options, run.tree)} {}

  const Scene& scene_;
  const rssp::ClassTreeNode& class_tree_;
  const torch::Tensor* fingerprints_ = nullptr;
  TreeJobInputs inputs_;
  std::set<std::string> finished_;
  TreePlanPtr plan_;
};

void TreeStageDeleter::operator()(TreeStage* stage) const { delete stage; }

TreeStagePtr begin_tree_stage(RunContext& run, const SceneStage& scene) {
  const TreeTrainOptions& a = run.options;
  println("");
  println(utils::BOLD + (run.tree ? "Class tree:" : "Classes:") + utils::RESET);
  for (const auto& line : rssp::describe_class_tree(scene.class_tree)) println("  " + line);
  write_json(run.folder.tree(), rssp::tree_to_json(scene.class_tree));

  TreeStagePtr stage(new TreeStage(run, scene));
  // Training, node by node, each saved as soon as it is trained.
  rssp::NodeOptions& o = stage->inputs_.options;
  o.device = run.device.str();
  o.node_id = "root";
  o.out_dir = run.folder.root().string();
  o.global_start = run.start_wall;
  o.router_seed = scene.scene.split.seed;
  if (run.resuming) {
    run.folder.remove_stale_temporaries();
    stage->finished_ = run.folder.finished_nodes();
    // The rows of a node that was interrupted are written again when it is trained again.
    rssp::keep_history_of(run.folder.history(), stage->finished_);
  }
  fs::create_directories(run.folder.checkpoints());
  // Members trained apart (by workers, or a run with workers that is resumed) go through the
  // jobs, published before the encoder is pre-trained; one process alone trains node after node.
  const bool member_checkpoints = run.resuming && run.folder.has_member_checkpoints();
  runtime::WorkerGroup* group = run.group.get();
  // Jobs survive a lost worker (its jobs go to the others); tiled steps need every rank.
  if (group) group->survive_losses(!run.tiles_shared());
  if (run.tiles_shared()) {
    o.tile_share = tile_share_of(run.group);
    publish_tiled_run(*group, run.run_key, scene.class_tree, scene.scene, rank_settings(a, run.tree));
  } else if (group || member_checkpoints) {
    stage->plan_ = plan_tree_jobs(group, run.run_key, scene.class_tree, stage->inputs_, run.folder, stage->finished_);
  }
  return stage;
}

rssp::TrainedMap finish_tree_stage(RunContext& run, TreeStage& stage, const EncoderStage& encoder) {
  if (encoder.fingerprints) stage.fingerprints_ = &*encoder.fingerprints;
  const Scene& scene = stage.scene_;
  const rssp::NodeOptions& o = stage.inputs_.options;
  const auto train_start = std::chrono::steady_clock::now();
  const auto node_count = rssp::trained_nodes(stage.class_tree_).size();
  int64_t node_number = 0;
  const std::set<std::string>& finished = stage.finished_;
  runtime::WorkerGroup* group = run.group.get();
  rssp::TreeHooks hooks;
  hooks.restore = [&](const std::string& name) -> std::optional<rssp::TrainedNode> {
    // Blocks cached for the last node's (or the encoder's) tensor sizes would mostly not fit
    // this node's: without this, a run's memory grows node by node to the cache's cap.
    runtime::release_cached_cpu_memory();
    ++node_number;
    if (run.tiles_shared()) announce_tiled_node(*group, run.run_key, name, finished.count(name) != 0);
    if (finished.count(name) != 0) {
      println(fmt::format("\n[node {}/{}] '{}' restored from its checkpoint", node_number, node_count, name));
      return rssp::trained_node_from_ivalue(io::load_ivalue(run.folder.node_checkpoint(name)),
                                            "checkpoint of node '" + name + "'");
    }
    println(utils::BOLD + fmt::format("\n[node {}/{}] '{}', {} into the run", node_number, node_count, name,
                                      utils::format_duration(static_cast<int64_t>(seconds_since(run.start)))) +
            utils::RESET);
    // Routers draw from LibTorch's generator: a fixed seed per node makes a resumed run
    // train exactly what an uninterrupted one does.
    torch::manual_seed(static_cast<uint64_t>(scene.split.seed));
    return std::nullopt;
  };
  hooks.on_trained = [&](const std::string& name, const rssp::TrainedNode& node) {
    io::save_ivalue(rssp::to_ivalue(node), run.folder.node_checkpoint(name));
  };
  const auto total_classes = static_cast<int64_t>(scene.classes.size());
  rssp::TrainedMap trained =
      stage.plan_ ? train_tree_with_workers(group, run.run_key, *stage.plan_, stage.inputs_, run.folder)
                  : rssp::train_tree(stage.class_tree_, scene.data, scene.labels, total_classes, scene.train_coords,
                                     scene.val_coords, encoder.fingerprints, o, hooks);
  run.timings["training"] = seconds_since(train_start);
  return trained;
}

}  // namespace tovra::pipeline
