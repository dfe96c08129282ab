// Whole-scene prediction with a trained model, and its scores.
//
// Members of a node are combined by the mean of their softmax probabilities. A node's
// local class 0 marks unscored pixels during training, so a prediction is the arg-max over
// the local classes 1 … k only, mapped back through local_to_global.
//
// Root-only prediction uses the root's ensemble alone. Tree prediction sends every pixel
// down the class tree: at a node with two children it goes left when the mean of the
// opinions on "left" is above ½. The opinions are the node ensemble's probability mass on
// the left child's classes (among the node's classes), below the root the same mass from
// the root ensemble (which saw every class with the full budget), and the node's router
// when it has one; each counts the same, so one confidently wrong opinion is outvoted. A
// pixel that reaches a single-class child takes that class; one that reaches a trained node
// without two children takes the class of largest mass there (node and root ensembles
// averaged).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <torch/types.h>

#include "tovra/rssp/bundle.h"
#include "tovra/rssp/metrics.h"

namespace tovra::rssp {

/// Mean softmax probabilities of the node's members on the scene (B, H, W):
/// (num_classes, H, W) on the CPU, channel = local class. Runs in inference mode.
torch::Tensor ensemble_probabilities(const TrainedNode& node, const torch::Tensor& data,
                                     const torch::Device& device);

/// The global class of every pixel (H, W) int64 from the root's ensemble alone.
torch::Tensor predict_root(const ModelBundle& bundle, const torch::Tensor& data,
                           const torch::Device& device);

/// The global class of every pixel (H, W) int64 by descending the tree (see the file
/// comment); `fp_map` (H, W, d) feeds the routers and may be nullopt (ensembles only).
torch::Tensor predict_tree(const ModelBundle& bundle, const torch::Tensor& data,
                           const std::optional<torch::Tensor>& fp_map, const torch::Device& device);

}  // namespace tovra::rssp
