// Whole-scene prediction with a trained model.
//
// Members of a node are combined by the mean of their softmax probabilities (weighted by
// the node's member weights in tree mode, see tree_decision.h). A node's local class 0
// marks unscored pixels during training, so a node's class is the arg-max over its local
// classes 1 … k only, mapped back through local_to_global.
//
// Root mode uses the root's ensemble alone. Tree mode follows the decisions fitted on the
// validation pixels (tree_decision.h). A model without them (bundle version 1) descends the
// tree by equal votes, as models were then predicted: at a node with two children a pixel
// goes left when the mean of the opinions on "left" (the node ensemble's mass on the left
// child's classes, below the root the root ensemble's, and the router's) is above ½; a
// pixel that reaches a single-class child takes that class, one that reaches a trained node
// without two children the class of largest mass there (node and root ensembles averaged).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <torch/types.h>

#include "tovra/models/tiling.h"
#include "tovra/rssp/bundle.h"
#include "tovra/rssp/metrics.h"
#include "tovra/rssp/tree_decision.h"

namespace tovra::rssp {

/// A scene read by windows, and the windows of one held in memory (models/tiling.h).
using models::SceneWindows;
using models::windows_of;

/// What one trained node says about every pixel of a scene.
struct NodeOutputs {
  std::vector<torch::Tensor> members;  ///< each member's softmax probabilities (k + 1, H, W), CPU
  std::optional<torch::Tensor> router; ///< the router's p_left (H, W), with a router and fingerprints
};

/// Every trained node's outputs, by name, and the classical model's class probabilities
/// (C, H, W) on the CPU in the order of the bundle's tree.classes, where the model has one
/// (classical_outputs). A map underneath, so that a node's outputs are outputs[name].
struct SceneOutputs : std::map<std::string, NodeOutputs> {
  std::optional<torch::Tensor> classical;
  /// The scene's guide for tree mode's map filter (preprocessing::principal_guide), (C, H, W):
  /// needed when the decisions filter the map, or their fit tries a filter.
  std::optional<torch::Tensor> guide;
};

/// Runs every member of every trained node (and the routers, when `fp_map` (H, W, d) is
/// given) over the scene (B, H, W) once, in inference mode. With `root_only`, the root alone;
/// with `tile_size`, by tiles (see models::scene_probabilities); with `bfloat16`, the members under
/// CPU bfloat16 autocast (models::CpuBfloat16Scope; the probabilities are float32).
SceneOutputs scene_outputs(const ModelBundle& bundle, const torch::Tensor& data,
                           const std::optional<torch::Tensor>& fp_map, const torch::Device& device,
                           bool root_only = false, int64_t tile_size = 0, bool bfloat16 = false);

/// The fingerprints (h, W, d) of a strip of the scene (B, h, W) (fingerprint_map with the
/// model's encoder).
using Fingerprints = std::function<torch::Tensor(const torch::Tensor& strip)>;

/// The same for a scene read by windows: the members by tiles of `tile_size` (the whole
/// scene in one read with 0), and the routers' p_left from `fingerprints` computed strip by
/// strip of rows (the fingerprint map is never held whole). Without fingerprints, no router
/// outputs.
SceneOutputs scene_outputs(const ModelBundle& bundle, const SceneWindows& scene, const Fingerprints& fingerprints,
                           const torch::Device& device, bool root_only, int64_t tile_size, bool bfloat16);

/// Mean softmax probabilities of the node's members on the scene (B, H, W):
/// (num_classes, H, W) on the CPU, channel = local class. Runs in inference mode.
torch::Tensor ensemble_probabilities(const TrainedNode& node, const torch::Tensor& data,
                                     const torch::Device& device);

/// The global class of every pixel (H, W) int64 from the root's ensemble alone.
torch::Tensor predict_root(const ModelBundle& bundle, const SceneOutputs& outputs);
torch::Tensor predict_root(const ModelBundle& bundle, const torch::Tensor& data,
                           const torch::Device& device);

/// The global class of every pixel (H, W) int64 in tree mode: by the bundle's decisions,
/// or, for a model without them, by equal votes (saying so in one printed line).
torch::Tensor predict_tree(const ModelBundle& bundle, const SceneOutputs& outputs);
torch::Tensor predict_tree(const ModelBundle& bundle, const torch::Tensor& data,
                           const std::optional<torch::Tensor>& fp_map, const torch::Device& device);

/// Every pixel's probability of each class of the model (C, H, W) float32, channels in the
/// order of bundle.tree.classes: the root ensemble's ("root"), or tree mode's blend of path
/// and root probabilities whose arg-max predict_tree takes ("tree"). std::invalid_argument
/// for another mode, and in tree mode for a model without fitted decisions (it votes).
torch::Tensor class_probabilities(const ModelBundle& bundle, const SceneOutputs& outputs,
                                  const std::string& mode);

/// Fits the tree-mode decisions (tree_decision.h) on the validation pixels `val_coords`
/// (N, 2) of `labels` (H, W) from the outputs of every node. A `map_filter` of positive
/// radius is tried last (outputs.guide must then be set) and kept unless validation scores
/// it worse.
TreeDecisions fit_tree_decisions(const ModelBundle& bundle, const SceneOutputs& outputs,
                                 const torch::Tensor& labels, const torch::Tensor& val_coords,
                                 const MapFilter& map_filter = {});

/// The decisions and their evidence as JSON, for metrics.json.
nlohmann::json decisions_json(const TreeDecisions& decisions);

}  // namespace tovra::rssp
