// A tree run shared by workers: after the encoder, every (node, member) of the tree and
// every router is a job of its own, seeded as when one process trains them in turn.
//
// Rank 0 publishes the jobs, longest first (a member's length is its node's epoch budget;
// routers are short and go last), under the run's key in the workers' store; every rank,
// rank 0 included, claims the next one with the store's atomic counter until none is left.
// A worker puts each result (the member's state, best scores and history rows, in PyTorch's
// format) under the job's key; rank 0 collects them between its own jobs, saves each as a
// member checkpoint at once ("checkpoints/members/<node>-<member>.pt", or "-router"), and
// commits nodes in tree order: their history rows, their node checkpoint, then the member
// checkpoints go. So model.pt, training_history.csv and the checkpoints hold what one process
// writes, whatever the number of workers and whoever trained what. A resumed run (with any
// number of workers) restores whole nodes and single members from their checkpoints.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <torch/types.h>

#include "tovra/pipeline/scene.h"
#include "tovra/rssp/treefit.h"
#include "tovra/runtime/workers.h"

namespace tovra::pipeline {

/// What every rank trains from: the scene, the fingerprints (or none) and the node options
/// (device, out_dir, global_start and router_seed set by the run).
struct TreeJobInputs {
  const Scene& scene;
  const std::optional<torch::Tensor>& fp_map;
  rssp::NodeOptions options;
};

/// Rank 0: trains `tree` with every rank of `group` (see the file comment) into `out`;
/// `finished` names the nodes whose checkpoints a resumed run found. Without a group, this
/// process trains every job itself (a run with workers, resumed by one process).
rssp::TrainedMap train_tree_with_workers(runtime::WorkerGroup* group, const std::string& run_key,
                                         const rssp::ClassTreeNode& tree, const TreeJobInputs& inputs,
                                         const std::filesystem::path& out, const std::set<std::string>& finished);

/// Any other rank: the run's jobs until none is left. std::runtime_error when this rank's
/// scene is not rank 0's (another file or split on this machine).
void serve_tree_jobs(runtime::WorkerGroup& group, const std::string& run_key, const TreeJobInputs& inputs);

/// The member checkpoints of a run folder.
std::filesystem::path member_checkpoint_folder(const std::filesystem::path& out);

}  // namespace tovra::pipeline
