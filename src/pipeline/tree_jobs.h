// A tree run shared by workers: after the encoder, every (node, member) of the tree and
// every router is a job of its own, seeded as when one process trains them in turn.
//
// Rank 0 publishes the jobs, longest first (a member's length is its node's epoch budget;
// routers are short and go last), under the run's key in the workers' store; every rank,
// rank 0 included, claims the next one with the store's atomic counter until none is left.
// A worker marks each job it claims, then puts its result (the member's state, best scores and
// history rows, in PyTorch's format) under the job's key; rank 0 collects them between its own
// jobs, checks each against the run (see "What peers send" in tree_jobs.cpp), saves each as a
// member checkpoint at once ("checkpoints/members/<node>-<member>.pt", or "-router"), and
// commits nodes in tree order: their history rows, their node checkpoint, then the member
// checkpoints go. So model.pt, training_history.csv and the checkpoints hold what one process
// writes, whatever the number of workers and whoever trained what. A resumed run (with any
// number of workers) restores whole nodes and single members from their checkpoints. Rank 0
// never waits without an end: a job that no rank claimed once every worker left the run's jobs
// (a counter moved from outside) it trains itself, and a worker that leaves without a result it
// claimed ends the run in one line.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>
#include <torch/types.h>

#include "tovra/pipeline/scene.h"
#include "tovra/rssp/treefit.h"
#include "tovra/runtime/workers.h"

namespace tovra::pipeline {

/// What every rank trains from: the scene, whether nodes have routers, the fingerprints
/// (asked for by the first router job: members need none, so workers train members while
/// rank 0 pre-trains the encoder) and the node options (device, out_dir, global_start and
/// router_seed set by the run).
struct TreeJobInputs {
  const Scene& scene;
  bool routers = false;
  std::function<const torch::Tensor&()> fingerprints;
  rssp::NodeOptions options;
  /// What every rank of the run must share: the run's settings without the files' paths
  /// (each machine has its own) and with the number of runs. Rank 0 publishes its own; a rank
  /// whose settings differ refuses to serve, and a result trained with other settings is
  /// refused.
  nlohmann::json settings = nlohmann::json::object();
};

/// Rank 0's plan of a tree run: its jobs, published to the workers as soon as it is made,
/// and the members a resumed run found.
struct TreePlan;
struct TreePlanDeleter {
  void operator()(TreePlan* plan) const;
};
using TreePlanPtr = std::unique_ptr<TreePlan, TreePlanDeleter>;

/// Rank 0: plans `tree`'s jobs (see the file comment) and publishes them; `finished` names
/// the nodes whose checkpoints a resumed run found. Without a group, this process will train
/// every job itself (a run with workers, resumed by one process).
TreePlanPtr plan_tree_jobs(runtime::WorkerGroup* group, const std::string& run_key, const rssp::ClassTreeNode& tree,
                           const TreeJobInputs& inputs, const std::filesystem::path& out,
                           const std::set<std::string>& finished);

/// Rank 0: trains the plan with every rank of `group` into `out`, in tree order.
rssp::TrainedMap train_tree_with_workers(runtime::WorkerGroup* group, const std::string& run_key, TreePlan& plan,
                                         const TreeJobInputs& inputs, const std::filesystem::path& out);

/// Any other rank: the run's jobs until none is left. std::runtime_error when this rank's
/// scene is not rank 0's (another file or split on this machine).
void serve_tree_jobs(runtime::WorkerGroup& group, const std::string& run_key, const TreeJobInputs& inputs);

// A tiled run (--tile-size) shared by workers is data parallel instead: the ranks train every
// member together, in the order one process trains them, each rank a share of every step's
// tiles, their gradients summed over the ranks (rssp::TileShare). Rank 0 announces each node
// as it starts it (a collective would not wait through the encoder's pre-training or a
// router), trains the routers alone and writes every file; the others need no encoder.

/// The TileShare of `group`'s ranks.
std::shared_ptr<const rssp::TileShare> tile_share_of(const std::shared_ptr<runtime::WorkerGroup>& group);

/// Rank 0: publishes a tiled run's tree, scene check and settings.
void publish_tiled_run(runtime::WorkerGroup& group, const std::string& run_key, const rssp::ClassTreeNode& tree,
                       const Scene& scene, const nlohmann::json& settings);

/// Rank 0: tells the workers that `node` starts now (or was restored from its checkpoint).
void announce_tiled_node(runtime::WorkerGroup& group, const std::string& run_key, const std::string& node,
                         bool restored);

/// Any other rank: trains its share of every member of rank 0's tiled run. std::runtime_error
/// when this rank's scene or settings are not rank 0's.
void serve_tiled_run(const std::shared_ptr<runtime::WorkerGroup>& group, const std::string& run_key,
                     const Scene& scene, rssp::NodeOptions options, const nlohmann::json& settings);

/// The member checkpoints of a run folder.
std::filesystem::path member_checkpoint_folder(const std::filesystem::path& out);

}  // namespace tovra::pipeline
