// The schedule of every tree run: after the encoder, every (node, member) of the tree and
// every router is a job of its own, seeded the same wherever and whenever it is trained. One
// process is a group of one: it trains the jobs itself, one node after another in the tree's
// order, as the commit below needs them.
//
// With workers, rank 0 publishes the jobs, longest first (a member's length is its node's epoch budget;
// routers are short and go last; with warm starts the root's members come before the members
// below it, which start from them); every rank, rank 0 included, claims jobs by setting each
// job's claim once in the workers' store (a counter hands them out in order). A worker puts
// its result (the member's state, best scores and history rows, in PyTorch's format) under the
// job's and its rank's key; a receiving thread of rank 0 takes each off the store as it comes,
// whatever rank 0 itself is doing, checks it against the run (see "What peers send" in
// tree_jobs.cpp), saves it as a member checkpoint ("checkpoints/members/<node>-<member>.pt",
// or "-router") and frees it. Rank 0 commits nodes in tree order: their history rows, their
// node checkpoint, then the member checkpoints go. So model.pt, training_history.csv and the
// checkpoints hold what one process writes, whatever the number of workers and whoever trained
// what. A resumed run (with any number of workers) restores whole nodes and single members
// from their checkpoints.
//
// Rank 0 never waits without an end: it waits for a job only while the rank that claimed it is
// in the run. The job of a rank that is lost (its process ended, its connection closed, its
// heartbeat stopped for --worker-timeout) or left without its result goes back to the others,
// said in one line, and whoever is free takes it, rank 0 too (down to rank 0 alone); a job that
// nobody claimed (a counter moved from outside) is taken the same way. Workers stay until
// rank 0 says the run's jobs are done, to take jobs given back.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>
#include <torch/types.h>

#include "tovra/pipeline/run_folder.h"
#include "tovra/pipeline/scene.h"
#include "tovra/rssp/treefit.h"
#include "tovra/runtime/workers.h"

namespace tovra::pipeline {

/// What every rank trains from: the scene, whether nodes have routers, the fingerprints
/// (asked for by the first router job: members need none, so workers train members while
/// rank 0 pre-trains the encoder) and the node options (device, global_start, router_seed and,
/// for a tiled run with workers, tile_share set by the run).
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

/// Rank 0: publishes what every rank must share (TreeJobInputs::settings of the run's first
/// seed) as soon as the group is formed.
void publish_rank_settings(runtime::WorkerGroup& group, const nlohmann::json& settings);

/// Any other rank: std::runtime_error naming the settings that differ from rank 0's (the
/// option names of run.json), before this rank loads or trains anything.
void check_rank_settings(runtime::WorkerGroup& group, const nlohmann::json& settings);

/// How the ranks of a run share its tree: one process trains every job itself, in the tree's
/// order (a group of one); workers claim jobs (longest first); or every rank takes part in
/// every member's tiled steps, in the tree's order (see below).
enum class TreeSharing { alone, jobs, tiles };

/// Rank 0's plan of a tree run: its jobs, published to the workers as soon as it is made,
/// and the members a resumed run found.
struct TreePlan;
struct TreePlanDeleter {
  void operator()(TreePlan* plan) const;
};
using TreePlanPtr = std::unique_ptr<TreePlan, TreePlanDeleter>;

/// Rank 0: plans `tree`'s jobs (see the file comment) and publishes them; `finished` names
/// the nodes whose checkpoints a resumed run found. Without a group, this process trains
/// every job itself (TreeSharing::alone); with one, inputs.options.tile_size > 0 shares every
/// member's tiles (TreeSharing::tiles, inputs.options.tile_share set), else the ranks claim
/// jobs.
TreePlanPtr plan_tree_jobs(runtime::WorkerGroup* group, const std::string& run_key, const rssp::ClassTreeNode& tree,
                           const TreeJobInputs& inputs, const RunFolder& folder,
                           const std::set<std::string>& finished);

/// Rank 0: trains the plan (with every rank of `group`) into `folder`, and commits its nodes
/// in tree order, each as soon as its parts are in: the node's history rows (those of a member
/// trained in its turn are written as it validates them), its summary, its checkpoint.
rssp::TrainedMap train_tree_jobs(runtime::WorkerGroup* group, const std::string& run_key, TreePlan& plan,
                                 const TreeJobInputs& inputs, const RunFolder& folder);

/// Any other rank: the run's jobs until none is left. std::runtime_error when this rank's
/// scene is not rank 0's (another file or split on this machine).
void serve_tree_jobs(runtime::WorkerGroup& group, const std::string& run_key, const TreeJobInputs& inputs);

// A tiled run (--tile-size) shared by workers is data parallel instead: the ranks train every
// member together, one node after another as one process trains them, each rank a share of
// every step's tiles, their gradients summed over the ranks (rssp::TileShare). Rank 0
// publishes the jobs in the tree's order and says when it starts each member (a collective
// would not wait through the encoder's pre-training or a router), trains the routers alone
// and writes every file; the others need no encoder.

/// The TileShare of `group`'s ranks.
std::shared_ptr<const rssp::TileShare> tile_share_of(const std::shared_ptr<runtime::WorkerGroup>& group);

/// Any other rank: trains its share of every member of rank 0's tiled run. std::runtime_error
/// when this rank's scene or settings are not rank 0's.
void serve_tiled_run(const std::shared_ptr<runtime::WorkerGroup>& group, const std::string& run_key,
                     const Scene& scene, rssp::NodeOptions options, const nlohmann::json& settings);

}  // namespace tovra::pipeline
