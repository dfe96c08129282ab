// The model bundle, model.pt: everything prediction needs, in one PyTorch-format file.
//
// `torch.load("model.pt")` in Python gives a dict:
//   "format"   "tovra-model"
//   "version"  the bundle layout's version (3)
//   "tovra"    the tovra version that wrote it
//   "kind"     "train" (one ensemble over all classes), "train_spt" (the class tree), or
//              "svm" or "rf" (a classical model alone: no nodes, the tree one leaf of every class)
//   "tree"     {"classes": [...], "left": {...} or None, "right": {...} or None}
//   "order"    node names in training order
//   "nodes"    node name → {"forests": [{"state_dict": {name: tensor}, "global_to_local":
//              {int: int}, "local_to_global": {int: int}, "num_classes", "num_bands",
//              "num_filters", "num_blocks", "base_filters"}, …], "router_state": {name:
//              tensor} or None, "node_classes", "num_classes", "num_bands", "num_filters",
//              "num_blocks", "base_filters", "d_model"}
//   "encoder"  {"d_model", "d_state", "state_dict"} or None
//   "scene"    {"num_bands", "num_classes", "classes", "normalisation" ("standard" or
//              "minmax"), "data_key", "labels_key", "wavelengths_nm" (a list, maybe empty),
//              "spectral_binning", "source_bands" (bundles without them: 1 and num_bands)}
//   "options"  the run's options, as a dict
//   "decisions" (version 2) tree mode's decisions: {"root_blend", "val_accuracy_tree",
//              "val_accuracy_root", "nodes": {name: {"member_weights", "fitted", "bias",
//              "w_node", "w_root", "w_router", "root_weight", "defer_to_root", "val_pixels",
//              and the validation accuracies "branch_*" and "class_*"}}} or None
//   "classical" (version 3) the classical model: kind "svm" or "rf" holds its only model
//              here, train_spt the one trained beside the tree on the same split, or None
//              (the layout in tovra/classical/classical.h)
// The record keys are those of TrainedNode and ForestEntry, in their order, so a member's
// network is rebuilt in Python from its five numbers and loaded from its "state_dict".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <ATen/core/ivalue.h>
#include <nlohmann/json.hpp>

#include "tovra/classical/classical.h"
#include "tovra/io/weights.h"
#include "tovra/rssp/class_tree.h"
#include "tovra/rssp/records.h"
#include "tovra/rssp/tree_decision.h"

namespace tovra::rssp {

inline constexpr const char* kBundleFormat = "tovra-model";
/// 2: "decisions" holds the tree-mode decisions fitted on the validation pixels; version 1
/// bundles have none and predict tree mode by equal votes. 3: "classical" holds a classical
/// model (kinds "svm" and "rf", and beside a tree).
inline constexpr int64_t kBundleVersion = 3;

/// Whether a bundle kind is a classical model alone ("svm" or "rf").
bool is_classical_kind(const std::string& kind);

/// What prediction needs to know of the scene a model was trained on.
struct SceneInfo {
  int64_t num_bands = 0;
  int64_t num_classes = 0;       ///< largest label + 1
  std::vector<int64_t> classes;  ///< the classes present, ascending
  std::string normalisation = "standard";  ///< "standard" or "minmax"
  std::string data_key;
  std::string labels_key;
  std::vector<double> wavelengths_nm;  ///< the bands' wavelengths, when the scene's raster said
  /// Adjacent bands of the file averaged into one before the networks (datasets::bin_bands):
  /// num_bands is the count after binning, source_bands the file's.
  int64_t spectral_binning = 1;
  int64_t source_bands = 0;
};

/// The frozen spectral encoder of a tree model.
struct EncoderInfo {
  int64_t d_model = 64;
  int64_t d_state = 16;
  io::StateDict state_dict;
};

struct ModelBundle {
  std::string kind = "train_spt";
  ClassTreeNode tree;
  TrainedMap nodes;
  std::optional<EncoderInfo> encoder;
  SceneInfo scene;
  nlohmann::json options = nlohmann::json::object();
  std::optional<TreeDecisions> decisions;  ///< tree mode's weights; none in version 1 bundles
  /// The classical model: the whole model of kinds "svm" and "rf"; beside the tree, trained on
  /// the same split (train_spt), one more opinion for tree mode.
  std::optional<classical::ClassicalModel> classical;
  int64_t version = kBundleVersion;        ///< the layout version it was read from

  /// The trained node of that name, or nullptr.
  const TrainedNode* node(const std::string& name) const;
};

/// Writes the bundle atomically.
void save_bundle(const ModelBundle& bundle, const std::filesystem::path& path);

/// Reads a bundle; std::runtime_error naming the file when it is missing, not a PyTorch
/// file, or not a tovra model (wrong "format", newer "version", missing or ill-typed keys).
ModelBundle load_bundle(const std::filesystem::path& path);

/// The record as a value of nested dicts (the layout in the file comment), and back.
c10::IValue to_ivalue(const TrainedNode& node);
TrainedNode trained_node_from_ivalue(const c10::IValue& value, const std::string& what);

/// The tree as nested {"classes", "left", "right"} values, and back. Reading refuses a tree
/// deeper than kMaxTreeDepth (std::invalid_argument naming `what`).
c10::IValue tree_to_ivalue(const ClassTreeNode& tree);
ClassTreeNode tree_from_ivalue(const c10::IValue& value, const std::string& what);

/// The tree as JSON, and back. Reading checks the shape only: "classes" a list of
/// integers, "left"/"right" absent, null or a node, at most kMaxTreeDepth levels.
/// std::invalid_argument naming `what`.
nlohmann::json tree_to_json(const ClassTreeNode& tree);
ClassTreeNode tree_from_json(const nlohmann::json& json, const std::string& what);

/// JSON values as PyTorch values (objects → dicts, arrays → lists), and back.
c10::IValue json_to_ivalue(const nlohmann::json& json);
nlohmann::json ivalue_to_json(const c10::IValue& value);

}  // namespace tovra::rssp
