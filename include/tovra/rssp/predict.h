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

#include "tovra/rssp/bundle.h"
#include "tovra/rssp/metrics.h"
#include "tovra/rssp/tree_decision.h"

namespace tovra::models {
class HyperspectralNetImpl;
}

namespace tovra::rssp {

/// A scene read by windows, for scenes larger than memory: read(top, bottom, left, right)
/// gives rows [top, bottom) and columns [left, right) as (1, B, rows, columns) float32.
struct SceneWindows {
  int64_t bands = 0, height = 0, width = 0;
  std::function<torch::Tensor(int64_t top, int64_t bottom, int64_t left, int64_t right)> read;
};

/// The windows of a scene held in memory, x (1, B, H, W) (views, no copies).
SceneWindows windows_of(const torch::Tensor& x);

/// A member's softmax probabilities (C, H, W) on the CPU for a scene x (1, B, H, W), in
/// inference mode. With tile_size 0 the network sees the whole scene at once; otherwise it
/// runs over tiles of tile_size × tile_size pixels, each read with a halo of
/// tile_halo(spectral blocks) pixels around it and its centre kept, so that peak memory is
/// bounded by the tile, not the scene. The halo covers the network's receptive field and
/// every read starts on the 16-pixel grid of its four poolings, so each kept pixel sees
/// what it sees in the whole scene. The one global step, the squeeze-and-excitation gate
/// (a mean over every pixel), is computed first in a pass over the same tiles. The map
/// equals the whole-scene map; probabilities differ by float rounding only.
torch::Tensor member_probabilities(models::HyperspectralNetImpl& net, const torch::Tensor& x,
                                   int64_t tile_size = 0);

/// The same for a scene read by windows: by tiles, only a tile and its halo are read at once.
torch::Tensor member_probabilities(models::HyperspectralNetImpl& net, const SceneWindows& scene,
                                   int64_t tile_size);

/// As member_probabilities, in log-probabilities: scores for a loss (validation by tiles).
torch::Tensor member_log_probabilities(models::HyperspectralNetImpl& net, const torch::Tensor& x,
                                       int64_t tile_size = 0);

/// The halo of tiled prediction, a multiple of 16: the encoder–decoder's receptive field
/// (137 pixels each side) plus one pixel per spectral 3D block.
int64_t tile_halo(int64_t spectral_blocks);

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
/// with `tile_size`, by tiles (see member_probabilities); with `bfloat16`, the members under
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
