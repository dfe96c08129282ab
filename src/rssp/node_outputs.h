// What prediction and tree mode's decisions share inside tovra_rssp: a node's outputs read as
// class probabilities (ensembles, local and global classes, masses of class subsets), and the
// two descents of tree mode (tree_decision.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <torch/types.h>

#include "tovra/rssp/bundle.h"
#include "tovra/rssp/predict.h"

namespace tovra::rssp::detail {

/// The local ↔ global class numbering of a node (its first member's); std::runtime_error for
/// a node without members.
const std::map<int64_t, int64_t>& local_to_global_of(const TrainedNode& node);
const std::map<int64_t, int64_t>& global_to_local_of(const TrainedNode& node);

/// The outputs of the node `name`; std::runtime_error when there are none.
const NodeOutputs& outputs_of(const SceneOutputs& outputs, const std::string& name);

/// Weighted mean of the members' probabilities; equal weights when none are given or all
/// are zero.
torch::Tensor ensemble_of(const NodeOutputs& out, const std::vector<double>& weights = {});

/// Probabilities (k + 1, H, W) → global class of the arg-max over local classes 1 … k.
torch::Tensor local_argmax_to_global(const torch::Tensor& probs, const std::map<int64_t, int64_t>& local_to_global);

/// The probabilities of `classes` (in their order) among themselves: (|classes|, H, W), from
/// local-class probabilities (k + 1, H, W). Classes the node does not know get 0.
torch::Tensor restricted(const torch::Tensor& probs, const std::map<int64_t, int64_t>& global_to_local,
                         const std::vector<int64_t>& classes);

/// The mass of `subset` among `all`, from local-class probabilities (k + 1, H, W).
torch::Tensor mass_of(const torch::Tensor& probs, const std::map<int64_t, int64_t>& global_to_local,
                      const std::vector<int64_t>& subset, const std::vector<int64_t>& all);

/// The classical model's probabilities (rows in the order of `all_classes`) restricted to
/// `classes`, renormalised: (|classes|, H, W).
torch::Tensor classical_restricted(const torch::Tensor& probs, const std::vector<int64_t>& all_classes,
                                   const std::vector<int64_t>& classes);

/// The mass of `subset` in probabilities q over `classes` (rows in that order).
torch::Tensor mass_in(const torch::Tensor& q, const std::vector<int64_t>& classes, const std::vector<int64_t>& subset);

torch::Tensor log_odds(const torch::Tensor& p);

/// Tree mode by equal votes (models without fitted decisions): the global class map (h, w).
torch::Tensor vote_descent(const ModelBundle& bundle, const SceneOutputs& outputs, const torch::Tensor& root_probs,
                           const TrainedNode& root, int64_t h, int64_t w);

/// Tree mode's delivered class probabilities (|tree classes|, H, W) by the bundle's decisions:
/// the soft descent blended with the root's `q_root` and the classical model's, filtered when
/// the decisions say so.
torch::Tensor tree_probabilities(const ModelBundle& bundle, const SceneOutputs& outputs,
                                 const torch::Tensor& root_probs, const torch::Tensor& q_root);

}  // namespace tovra::rssp::detail
