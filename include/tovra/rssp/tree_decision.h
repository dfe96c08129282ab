// How tree-mode prediction weighs its opinions: the decisions fitted on a run's validation
// pixels after training, and kept in the model bundle.
//
// Tree mode gives every pixel a probability for each class: the product of the branch
// probabilities along the class's path from the root, blended at the end with the root
// ensemble's own probability for it. At a node with two children the branch probability is
//   p_left = σ(bias + w_node · logit(node) + w_root · logit(root) + w_router · logit(router))
// where "node" is the node ensemble's probability mass on the left child's classes (among
// the node's classes), "root" the same mass from the root ensemble (below the root), and
// "router" the node's router; the weights come from a logistic regression on the node's
// validation pixels (L2-regularised, so separable evidence stays finite). With too little
// evidence (fewer than 10 validation pixels, or fewer than 2 on a side) the opinions count
// the same: p_left is their mean. A trained node without two children blends its ensemble's
// and the root's class probabilities with the weight that does best on its validation
// pixels. A member whose validation mIoU on its node's pixels is 0 carries no weight.
//
// The gate: where the subtree's decision does worse on a node's validation pixels than the
// root ensemble restricted to that node's classes, the node defers to the root there. And
// the final blend with the root's own probabilities is the one of {0, ¼, ½, ¾, 1} that does
// best on all validation pixels (ties: the one nearest ½). So on its validation pixels the
// tree never does worse than the root. Test pixels are never looked at.
//
// Last, the delivered probabilities may pass the guided filter (preprocessing/guided_filter.h)
// of the run's radius and ε, guided by the scene's principal components: kept unless it
// scores worse on the validation pixels than the map unfiltered (then the radius is 0).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tovra::rssp {

/// The decision of one trained node, and the validation evidence it rests on.
struct NodeDecision {
  std::vector<double> member_weights;  ///< per ensemble member: 1, or 0 for a dead member
  /// A node with two children: the branch logistic regression (fitted), or equal votes.
  bool fitted = false;
  double bias = 0.0, w_node = 0.0, w_root = 0.0, w_router = 0.0, w_classical = 0.0;
  /// A trained node without two children: the weight of the root's class probabilities.
  double root_weight = 0.0;
  /// The subtree did worse than the root restricted to the node's classes: use the root.
  bool defer_to_root = false;

  int64_t val_pixels = 0;  ///< validation pixels of the node's classes
  static constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  /// Accuracy of the left/right decision on those pixels (a node with two children).
  double branch_node = kNone, branch_root = kNone, branch_router = kNone, branch_classical = kNone,
         branch_combined = kNone;
  /// Accuracy among the node's classes: its ensemble alone, the root restricted to them,
  /// and the subtree's decision before the gate.
  double class_node = kNone, class_root = kNone, class_subtree = kNone;
};

/// The largest radius of the map filter: windows of 65 × 65 pixels, far past any field's
/// edge; a bound on what a damaged model file can make prediction compute.
inline constexpr int64_t kMaxMapFilterRadius = 32;

/// The guided filter of tree mode's map: the window's radius (0: none) and its ridge ε.
struct MapFilter {
  int64_t radius = 0;
  double eps = 0.01;
};

/// Every trained node's decision, in training order, and the final blend.
struct TreeDecisions {
  std::vector<std::pair<std::string, NodeDecision>> nodes;
  double root_blend = 0.5;  ///< weight of the root ensemble's own class probabilities
  /// Weight of the classical model's class probabilities in the delivered map (0 without one).
  double classical_blend = 0.0;
  double val_accuracy_tree = NodeDecision::kNone;       ///< all validation pixels, the blend
  double val_accuracy_root = NodeDecision::kNone;       ///< the same pixels, root mode
  double val_accuracy_classical = NodeDecision::kNone;  ///< the same pixels, the classical model
  MapFilter map_filter;                                 ///< the delivered map's filter
  double val_accuracy_unfiltered = NodeDecision::kNone;  ///< the blend before the filter (when one was tried)

  /// The decision of that node, or nullptr.
  const NodeDecision* node(const std::string& name) const {
    for (const auto& [n, d] : nodes) {
      if (n == name) return &d;
    }
    return nullptr;
  }
};

}  // namespace tovra::rssp
