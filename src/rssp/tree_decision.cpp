// Tree mode: the descent by equal votes of models without decisions, the soft descent by
// fitted decisions, and fitting those decisions on the validation pixels (tree_decision.h).
#include "tovra/rssp/tree_decision.h"

#include <torch/torch.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "node_outputs.h"
#include "tovra/preprocessing/guided_filter.h"
#include "tovra/rssp/predict.h"

namespace tovra::rssp {

using namespace detail;

namespace {

// ---------------------------------------------------------------------------------------
// Equal votes: how models without decisions (bundle version 1) descend the tree.

struct VoteDescent {
  const ModelBundle& bundle;
  const SceneOutputs& outputs;
  torch::Tensor prediction;  // (H, W), filled as pixels reach their node
  torch::Tensor root_probs;
  const TrainedNode* root = nullptr;

  torch::Tensor ensemble_mass(const TrainedNode& node, const torch::Tensor& probs, const std::vector<int64_t>& subset,
                              const std::vector<int64_t>& classes) const {
    torch::Tensor mass = mass_of(probs, global_to_local_of(node), subset, classes);
    if (&node != root) mass = 0.5 * (mass + mass_of(root_probs, global_to_local_of(*root), subset, classes));
    return mass;
  }

  void descend(const ClassTreeNode& tree, const std::string& name, const torch::Tensor& mask) {
    if (!mask.any().item<bool>()) return;
    if (tree.classes.size() == 1) {
      prediction.masked_fill_(mask, tree.classes.front());
      return;
    }
    const TrainedNode* node = bundle.node(name);
    if (node == nullptr) throw std::runtime_error("the model has no trained node '" + name + "'");
    if (node->forests.empty()) throw std::runtime_error("node '" + name + "' of the model has no trained member");
    const NodeOutputs& out = outputs_of(outputs, name);
    const torch::Tensor probs = node == root ? root_probs : ensemble_of(out);
    if (!has_child(tree.left) || !has_child(tree.right)) {
      torch::Tensor best_score = torch::full({probs.size(1), probs.size(2)}, -1.0);
      torch::Tensor best_class = torch::zeros({probs.size(1), probs.size(2)}, torch::kLong);
      for (int64_t c : tree.classes) {
        const torch::Tensor score = ensemble_mass(*node, probs, {c}, tree.classes);
        const torch::Tensor better = score.gt(best_score);
        best_score = torch::where(better, score, best_score);
        best_class.masked_fill_(better, c);
      }
      prediction.masked_scatter_(mask, best_class.masked_select(mask));
      return;
    }
    std::vector<torch::Tensor> opinions = {mass_of(probs, global_to_local_of(*node), tree.left->classes, tree.classes)};
    if (node != root) {
      opinions.push_back(mass_of(root_probs, global_to_local_of(*root), tree.left->classes, tree.classes));
    }
    if (out.router) opinions.push_back(*out.router);
    const torch::Tensor go_left = torch::stack(opinions).mean(0).gt(0.5);
    descend(*tree.left, name + "_L", mask.logical_and(go_left));
    descend(*tree.right, name + "_R", mask.logical_and(go_left.logical_not()));
  }
};

// ---------------------------------------------------------------------------------------
// Decisions: the soft descent, and fitting it on the validation pixels.

// The validation pixels of a scene: positions and labels.
struct Pixels {
  torch::Tensor rows, cols, labels;  // (N,)
  int64_t size() const { return labels.numel(); }
  // The pixels whose label is one of `classes`.
  Pixels of(const std::vector<int64_t>& classes) const {
    const torch::Tensor keep =
        torch::isin(labels, torch::tensor(classes, torch::kLong)).nonzero().squeeze(1);
    return {rows.index({keep}), cols.index({keep}), labels.index({keep})};
  }
  // A map's values at the pixels: (C, H, W) → (C, N), (H, W) → (N,).
  torch::Tensor at(const torch::Tensor& map) const {
    return map.dim() == 3 ? map.index({torch::indexing::Slice(), rows, cols}) : map.index({rows, cols});
  }
};

// Accuracy of class probabilities q (|classes|, N) at pixels labelled `labels` (N,).
double class_accuracy(const torch::Tensor& q, const std::vector<int64_t>& classes, const torch::Tensor& labels) {
  if (labels.numel() == 0) return NodeDecision::kNone;
  const torch::Tensor ids = torch::tensor(classes, torch::kLong).index({q.argmax(0)});
  return ids.eq(labels).to(torch::kDouble).mean().item<double>();
}

// The mean of overall and average (per-class) accuracy: a score in which a class of three
// validation pixels counts as well as its share of them.
double balanced_score(const torch::Tensor& q, const std::vector<int64_t>& classes, const torch::Tensor& labels) {
  if (labels.numel() == 0) return NodeDecision::kNone;
  const torch::Tensor ids = torch::tensor(classes, torch::kLong).index({q.argmax(0)});
  const torch::Tensor right = ids.eq(labels).to(torch::kDouble);
  double sum = 0.0;
  int64_t present = 0;
  for (int64_t c : classes) {
    const torch::Tensor mine = labels.eq(c);
    const int64_t n = mine.sum().item<int64_t>();
    if (n == 0) continue;
    sum += right.masked_select(mine).mean().item<double>();
    ++present;
  }
  return 0.5 * (right.mean().item<double>() + sum / static_cast<double>(present));
}

double branch_accuracy(const torch::Tensor& p_left, const torch::Tensor& is_left) {
  if (is_left.numel() == 0) return NodeDecision::kNone;
  return p_left.gt(0.5).eq(is_left).to(torch::kDouble).mean().item<double>();
}

// Logistic regression by Newton's method: rows of `x` (n × d) → P(y = 1), with an
// intercept and an L2 penalty `lambda` on the d weights. Returns {bias, w_1 … w_d}.
std::vector<double> fit_logistic(const torch::Tensor& x_in, const torch::Tensor& y_in, double lambda) {
  const torch::Tensor x = torch::cat({torch::ones({x_in.size(0), 1}, torch::kDouble), x_in.to(torch::kDouble)}, 1);
  const torch::Tensor y = y_in.to(torch::kDouble);
  const int64_t d = x.size(1);
  torch::Tensor penalty = torch::eye(d, torch::kDouble) * lambda;
  penalty[0][0] = 1e-6;  // the intercept is (almost) free
  torch::Tensor w = torch::zeros({d}, torch::kDouble);
  for (int iteration = 0; iteration < 50; ++iteration) {
    const torch::Tensor p = torch::sigmoid(x.matmul(w));
    const torch::Tensor gradient = x.t().matmul(p - y) + penalty.matmul(w);
    const torch::Tensor hessian = (x.t() * (p * (1.0 - p))).matmul(x) + penalty;
    const torch::Tensor step = torch::linalg_solve(hessian, gradient);
    w = w - step;
    if (step.abs().max().item<double>() < 1e-9) break;
  }
  std::vector<double> out(static_cast<std::size_t>(d));
  for (int64_t i = 0; i < d; ++i) out[static_cast<std::size_t>(i)] = w[i].item<double>();
  return out;
}

// The member weights of a node: 0 for a member whose mIoU on the node's validation pixels
// is 0 (it never learnt anything), 1 otherwise; all 1 when every member is dead.
std::vector<double> member_weights(const NodeOutputs& out, const TrainedNode& node, const Pixels& val) {
  std::vector<double> weights(out.members.size(), 1.0);
  if (val.size() == 0) return weights;
  const auto& g2l = global_to_local_of(node);
  std::vector<int64_t> local;
  for (int64_t i = 0; i < val.size(); ++i) local.push_back(g2l.at(val.labels[i].item<int64_t>()));
  const torch::Tensor target = torch::tensor(local, torch::kLong).view({1, 1, -1});
  bool any_alive = false;
  for (std::size_t m = 0; m < out.members.size(); ++m) {
    const torch::Tensor scores = val.at(out.members[m]).unsqueeze(0).unsqueeze(2);  // (1, K, 1, N)
    const double miou = compute_node_metrics(scores, target, node.num_classes).miou;
    weights[m] = miou > 0.0 ? 1.0 : 0.0;
    any_alive = any_alive || miou > 0.0;
  }
  if (!any_alive) std::fill(weights.begin(), weights.end(), 1.0);
  return weights;
}

// Of the candidate blends, the one with the best accuracy; ties go to the one nearest ½.
template <class Accuracy>
double best_blend(const Accuracy& accuracy) {
  double best = 0.5, best_acc = -1.0;
  for (double a : {0.5, 0.25, 0.75, 0.0, 1.0}) {  // nearest ½ first, so ties keep it
    const double acc = accuracy(a);
    if (acc > best_acc + 1e-12) {
      best = a;
      best_acc = acc;
    }
  }
  return best;
}

// The soft descent over the whole map: class probabilities (|classes of tree|, H, W) in the
// order of tree.classes. While fitting (`fit` set), each node's decision is fitted on the
// validation pixels first and recorded; otherwise the recorded decisions are used.
struct SoftDescent {
  const ModelBundle& bundle;
  const SceneOutputs& outputs;
  TreeDecisions& decisions;
  const Pixels* val = nullptr;  // set while fitting
  const TrainedNode* root = nullptr;
  torch::Tensor root_probs;

  NodeDecision& decision_of(const std::string& name) {
    for (auto& [n, d] : decisions.nodes) {
      if (n == name) return d;
    }
    if (val == nullptr) throw std::runtime_error("the model's tree decisions lack node '" + name + "'");
    decisions.nodes.emplace_back(name, NodeDecision{});
    return decisions.nodes.back().second;
  }

  torch::Tensor probabilities(const ClassTreeNode& tree, const std::string& name) {
    const auto h = root_probs.size(1), w = root_probs.size(2);
    if (tree.classes.size() == 1) return torch::ones({1, h, w});
    const TrainedNode* node = bundle.node(name);
    if (node == nullptr) throw std::runtime_error("the model has no trained node '" + name + "'");
    if (node->forests.empty()) throw std::runtime_error("node '" + name + "' of the model has no trained member");
    const NodeOutputs& out = outputs_of(outputs, name);
    const bool is_root = node == root;
    const torch::Tensor root_q = restricted(root_probs, global_to_local_of(*root), tree.classes);
    Pixels mine;
    if (val != nullptr) mine = val->of(tree.classes);
    // The children first: fitting adds their decisions, which may move this node's.
    const bool inner = has_child(tree.left) && has_child(tree.right);
    torch::Tensor q_left, q_right;
    if (inner) {
      q_left = probabilities(*tree.left, name + "_L");
      q_right = probabilities(*tree.right, name + "_R");
    }
    NodeDecision& d = decision_of(name);
    if (val != nullptr) {
      d.val_pixels = mine.size();
      d.member_weights = member_weights(out, *node, mine);
    }
    const torch::Tensor probs = ensemble_of(out, d.member_weights);
    const torch::Tensor node_q = restricted(probs, global_to_local_of(*node), tree.classes);

    torch::Tensor q;
    if (inner) {
      std::vector<torch::Tensor> opinions = {mass_of(probs, global_to_local_of(*node), tree.left->classes, tree.classes)};
      if (!is_root) {
        opinions.push_back(mass_of(root_probs, global_to_local_of(*root), tree.left->classes, tree.classes));
      }
      if (out.router) opinions.push_back(*out.router);
      const bool with_classical = outputs.classical.has_value();
      if (with_classical) {
        opinions.push_back(mass_in(classical_restricted(*outputs.classical, bundle.tree.classes, tree.classes),
                                   tree.classes, tree.left->classes));
      }
      const Opinions have{is_root, out.router.has_value(), with_classical};
      if (val != nullptr) fit_branch(d, opinions, tree, mine, have);
      const torch::Tensor p_left = branch_probability(d, opinions, have);
      q = torch::zeros_like(node_q);
      place(q, tree.classes, tree.left->classes, p_left.unsqueeze(0) * q_left);
      place(q, tree.classes, tree.right->classes, (1.0 - p_left).unsqueeze(0) * q_right);
    } else {
      if (val != nullptr && !is_root) {
        d.root_weight = best_blend([&](double a) {
          return class_accuracy(mine.at((1.0 - a) * node_q + a * root_q), tree.classes, mine.labels);
        });
      }
      q = is_root ? node_q : (1.0 - d.root_weight) * node_q + d.root_weight * root_q;
    }

    if (val != nullptr) {
      d.class_node = class_accuracy(mine.at(node_q), tree.classes, mine.labels);
      d.class_root = class_accuracy(mine.at(root_q), tree.classes, mine.labels);
      d.class_subtree = class_accuracy(mine.at(q), tree.classes, mine.labels);
      // The gate: below the root, a subtree that does worse than the root on its own
      // validation pixels gives way to it. (At the root the final blend decides.)
      d.defer_to_root = !is_root && mine.size() > 0 && d.class_subtree < d.class_root;
    }
    return d.defer_to_root ? root_q : q;
  }

  // Writes the rows of `part` (classes `sub`, in their order) into q at their places in `all`.
  static void place(torch::Tensor& q, const std::vector<int64_t>& all, const std::vector<int64_t>& sub,
                    const torch::Tensor& part) {
    for (std::size_t i = 0; i < sub.size(); ++i) {
      const auto at = std::find(all.begin(), all.end(), sub[i]) - all.begin();
      TORCH_INTERNAL_ASSERT(at < static_cast<std::ptrdiff_t>(all.size()), "a child's class is not its parent's");
      q[at] += part[static_cast<int64_t>(i)];
    }
  }

  // Which opinions a node has besides its ensemble's, in their order after it.
  struct Opinions {
    bool is_root, router, classical;
  };

  static torch::Tensor branch_probability(const NodeDecision& d, const std::vector<torch::Tensor>& opinions,
                                          const Opinions& have) {
    if (!d.fitted) return torch::stack(opinions).mean(0);
    torch::Tensor z = torch::full_like(opinions[0], d.bias) + d.w_node * log_odds(opinions[0]);
    std::size_t next = 1;
    if (!have.is_root) z = z + d.w_root * log_odds(opinions[next++]);
    if (have.router) z = z + d.w_router * log_odds(opinions[next++]);
    if (have.classical) z = z + d.w_classical * log_odds(opinions[next]);
    return torch::sigmoid(z);
  }

  void fit_branch(NodeDecision& d, const std::vector<torch::Tensor>& opinions, const ClassTreeNode& tree,
                  const Pixels& mine, const Opinions& have) {
    const torch::Tensor is_left = torch::isin(mine.labels, torch::tensor(tree.left->classes, torch::kLong));
    std::size_t next = 0;
    d.branch_node = branch_accuracy(mine.at(opinions[next++]), is_left);
    if (!have.is_root) d.branch_root = branch_accuracy(mine.at(opinions[next++]), is_left);
    if (have.router) d.branch_router = branch_accuracy(mine.at(opinions[next++]), is_left);
    if (have.classical) d.branch_classical = branch_accuracy(mine.at(opinions[next]), is_left);
    const int64_t n_left = is_left.sum().item<int64_t>();
    const int64_t n_right = mine.size() - n_left;
    d.fitted = mine.size() >= 10 && n_left >= 2 && n_right >= 2;
    if (d.fitted) {
      std::vector<torch::Tensor> features;
      for (const auto& o : opinions) features.push_back(log_odds(mine.at(o)));
      const std::vector<double> w = fit_logistic(torch::stack(features, 1), is_left, 1.0);
      d.bias = w[0];
      std::size_t k = 1;
      d.w_node = w[k++];
      if (!have.is_root) d.w_root = w[k++];
      if (have.router) d.w_router = w[k++];
      if (have.classical) d.w_classical = w[k];
    }
    d.branch_combined = branch_accuracy(mine.at(branch_probability(d, opinions, have)), is_left);
  }
};

torch::Tensor blended(const torch::Tensor& q_tree, const torch::Tensor& q_root, double root_blend) {
  return (1.0 - root_blend) * q_tree + root_blend * q_root;
}

// The delivered map's class probabilities: the tree's blended with the root's, then with the
// classical model's where there is one, then filtered when the decisions say so.
torch::Tensor delivered(const torch::Tensor& q_tree, const torch::Tensor& q_root, const SceneOutputs& outputs,
                        const TreeDecisions& decisions) {
  torch::Tensor q = blended(q_tree, q_root, decisions.root_blend);
  if (outputs.classical && decisions.classical_blend != 0.0) q = blended(q, *outputs.classical, decisions.classical_blend);
  if (decisions.map_filter.radius == 0) return q;
  if (!outputs.guide) {
    throw std::logic_error("tree mode's map filter needs the scene's guide (SceneOutputs::guide), which was not computed");
  }
  return preprocessing::guided_filter(*outputs.guide, q, decisions.map_filter.radius, decisions.map_filter.eps);
}

}  // namespace

namespace detail {

torch::Tensor vote_descent(const ModelBundle& bundle, const SceneOutputs& outputs, const torch::Tensor& root_probs,
                           const TrainedNode& root, int64_t h, int64_t w) {
  VoteDescent descent{bundle, outputs, torch::zeros({h, w}, torch::kLong), root_probs, &root};
  descent.descend(bundle.tree, bundle.nodes.front().first, torch::ones({h, w}, torch::kBool));
  return descent.prediction;
}

torch::Tensor tree_probabilities(const ModelBundle& bundle, const SceneOutputs& outputs,
                                 const torch::Tensor& root_probs, const torch::Tensor& q_root) {
  TreeDecisions decisions = *bundle.decisions;
  SoftDescent descent{bundle, outputs, decisions, nullptr, &bundle.nodes.front().second, root_probs};
  const torch::Tensor q_tree = descent.probabilities(bundle.tree, bundle.nodes.front().first);
  return delivered(q_tree, q_root, outputs, decisions);
}

}  // namespace detail

TreeDecisions fit_tree_decisions(const ModelBundle& bundle, const SceneOutputs& outputs, const torch::Tensor& labels,
                                 const torch::Tensor& val_coords, const MapFilter& map_filter) {
  TORCH_CHECK_VALUE(map_filter.radius >= 0 && map_filter.radius <= kMaxMapFilterRadius && std::isfinite(map_filter.eps) && map_filter.eps > 0.0,
                    "fit_tree_decisions: the map filter needs a radius ≥ 0 and ε > 0, got ", map_filter.radius, " and ",
                    map_filter.eps);
  if (bundle.nodes.empty()) throw std::runtime_error("the model holds no trained node");
  TORCH_CHECK(val_coords.dim() == 2 && val_coords.size(1) == 2, "fit_tree_decisions: val_coords must be (N, 2), got ",
              val_coords.sizes());
  const auto& [root_name, root] = bundle.nodes.front();
  Pixels all;
  all.rows = val_coords.select(1, 0).to(torch::kCPU, torch::kLong);
  all.cols = val_coords.select(1, 1).to(torch::kCPU, torch::kLong);
  all.labels = labels.to(torch::kCPU, torch::kLong).index({all.rows, all.cols});
  const Pixels val = all.of(bundle.tree.classes);

  TreeDecisions decisions;
  const torch::Tensor root_probs = ensemble_of(outputs_of(outputs, root_name));
  SoftDescent descent{bundle, outputs, decisions, &val, &root, root_probs};
  const torch::Tensor q_tree = descent.probabilities(bundle.tree, root_name);
  const torch::Tensor q_root = restricted(root_probs, global_to_local_of(root), bundle.tree.classes);
  const auto& classes = bundle.tree.classes;
  decisions.root_blend = best_blend([&](double b) {
    return class_accuracy(val.at(blended(q_tree, q_root, b)), classes, val.labels);
  });
  if (outputs.classical) {
    TORCH_CHECK(outputs.classical->dim() == 3 && outputs.classical->size(0) == static_cast<int64_t>(classes.size()),
                "fit_tree_decisions: the classical model's probabilities must be (", classes.size(),
                ", H, W), got ", outputs.classical->sizes());
    // The blend that scores best; among equal scores (few validation pixels tie often) the
    // one nearest an even blend, as for the root's: two models that validation cannot tell
    // apart are averaged (an overconfident tree that is right on every validation pixel has
    // the lower log-loss, and chosen alone by it lost to the SVM on Salinas-A's test pixels).
    const torch::Tensor q = val.at(blended(q_tree, q_root, decisions.root_blend));
    const torch::Tensor c = val.at(*outputs.classical);
    double best_score = -1.0;
    for (double b : {0.5, 0.25, 0.75, 0.0, 1.0}) {
      const double score = balanced_score(blended(q, c, b), classes, val.labels);
      if (score > best_score + 1e-12) {
        decisions.classical_blend = b;
        best_score = score;
      }
    }
    decisions.val_accuracy_classical = class_accuracy(val.at(*outputs.classical), classes, val.labels);
  }
  // The filter last, on the blend: kept unless the validation pixels score it worse (few
  // validation pixels tie often; on the test pixels of the accuracy harness's runs it never
  // did worse than the map unfiltered).
  torch::Tensor q = delivered(q_tree, q_root, outputs, decisions);  // decisions.map_filter is none yet
  if (map_filter.radius > 0) {
    if (!outputs.guide) throw std::invalid_argument("fit_tree_decisions: a map filter needs outputs.guide");
    const torch::Tensor plain = val.at(q);
    torch::Tensor filtered = preprocessing::guided_filter(*outputs.guide, q, map_filter.radius, map_filter.eps);
    if (!(balanced_score(val.at(filtered), classes, val.labels) < balanced_score(plain, classes, val.labels) - 1e-12)) {
      decisions.map_filter = map_filter;
      q = std::move(filtered);
    }
    decisions.val_accuracy_unfiltered = class_accuracy(plain, classes, val.labels);
  }
  decisions.val_accuracy_tree = class_accuracy(val.at(q), classes, val.labels);
  decisions.val_accuracy_root = class_accuracy(val.at(q_root), classes, val.labels);
  // Training order, as the bundle lists the nodes.
  std::vector<std::pair<std::string, NodeDecision>> ordered;
  for (const auto& [name, node] : bundle.nodes) {
    if (const NodeDecision* d = decisions.node(name)) ordered.emplace_back(name, *d);
  }
  decisions.nodes = std::move(ordered);
  return decisions;
}

nlohmann::json decisions_json(const TreeDecisions& decisions) {
  auto number = [](double v) { return std::isnan(v) ? nlohmann::json(nullptr) : nlohmann::json(v); };
  nlohmann::json nodes = nlohmann::json::object();
  for (const auto& [name, d] : decisions.nodes) {
    nlohmann::json j;
    j["val_pixels"] = d.val_pixels;
    j["member_weights"] = d.member_weights;
    j["validation_accuracy"] = {{"ensemble", number(d.class_node)},
                                {"root_restricted", number(d.class_root)},
                                {"subtree", number(d.class_subtree)}};
    if (!std::isnan(d.branch_node)) {
      j["branch_accuracy"] = {{"ensemble", number(d.branch_node)},
                              {"root", number(d.branch_root)},
                              {"router", number(d.branch_router)},
                              {"classical", number(d.branch_classical)},
                              {"combined", number(d.branch_combined)}};
      j["branch_rule"] = d.fitted ? "logistic regression on the opinions' log-odds" : "equal votes (too few pixels)";
      // Opinions a node does not have (the root's at the root, a missing router) show as null.
      j["weights"] = {{"bias", d.bias},
                      {"ensemble", d.w_node},
                      {"root", std::isnan(d.branch_root) ? nlohmann::json(nullptr) : nlohmann::json(d.w_root)},
                      {"router", std::isnan(d.branch_router) ? nlohmann::json(nullptr) : nlohmann::json(d.w_router)},
                      {"classical",
                       std::isnan(d.branch_classical) ? nlohmann::json(nullptr) : nlohmann::json(d.w_classical)}};
    } else {
      j["root_weight"] = d.root_weight;
    }
    j["defers_to_root"] = d.defer_to_root;
    nodes[name] = j;
  }
  return {{"root_blend", decisions.root_blend},
          {"classical_blend", decisions.classical_blend},
          {"map_filter", {{"radius", decisions.map_filter.radius},
                          {"eps", decisions.map_filter.eps},
                          {"validation_accuracy_unfiltered", number(decisions.val_accuracy_unfiltered)}}},
          {"validation_accuracy", {{"tree", number(decisions.val_accuracy_tree)},
                                   {"root", number(decisions.val_accuracy_root)},
                                   {"classical", number(decisions.val_accuracy_classical)}}},
          {"nodes", nodes}};
}

}  // namespace tovra::rssp
