#include "tovra/rssp/predict.h"

#include <torch/torch.h>

#include <algorithm>
#include <stdexcept>

#include "tovra/models/cubenet.h"
#include "tovra/rssp/routehead.h"
#include "tovra/utils/interrupt.h"

namespace tovra::rssp {
namespace {

// Probabilities (k + 1, H, W) → global class of the arg-max over local classes 1 … k.
torch::Tensor local_argmax_to_global(const torch::Tensor& probs, const std::map<int64_t, int64_t>& local_to_global) {
  const torch::Tensor local = probs.narrow(0, 1, probs.size(0) - 1).argmax(0) + 1;
  torch::Tensor lut = torch::zeros({probs.size(0)}, torch::kLong);
  for (const auto& [l, g] : local_to_global) {
    if (l >= 0 && l < probs.size(0)) lut[l] = g;
  }
  return lut.index({local});
}

const std::map<int64_t, int64_t>& local_to_global_of(const TrainedNode& node) {
  if (node.forests.empty()) throw std::runtime_error("cannot predict with a node that has no trained member");
  return node.forests.front().local_to_global;
}

// The mass of `subset` among `all`, from local-class probabilities (k + 1, H, W).
torch::Tensor mass_of(const torch::Tensor& probs, const std::map<int64_t, int64_t>& global_to_local,
                      const std::vector<int64_t>& subset, const std::vector<int64_t>& all) {
  torch::Tensor part = torch::zeros({probs.size(1), probs.size(2)});
  torch::Tensor whole = torch::zeros({probs.size(1), probs.size(2)});
  for (int64_t c : all) {
    const auto it = global_to_local.find(c);
    if (it == global_to_local.end()) continue;
    whole += probs[it->second];
    if (std::find(subset.begin(), subset.end(), c) != subset.end()) part += probs[it->second];
  }
  return part / whole.clamp_min(1e-12);
}

struct TreeRouter {
  const ModelBundle& bundle;
  const torch::Tensor& data;
  const std::optional<torch::Tensor>& fp_map;
  const torch::Device& device;
  torch::Tensor prediction;   // (H, W), filled as pixels reach their node
  torch::Tensor root_probs;   // the root ensemble's probabilities
  const TrainedNode* root = nullptr;

  // The opinions on `subset` among `classes` at a node: its own ensemble's and, below the
  // root, the root ensemble's (trained on every class with the full budget), averaged.
  torch::Tensor ensemble_mass(const TrainedNode& node, const torch::Tensor& probs, const std::vector<int64_t>& subset,
                              const std::vector<int64_t>& classes) const {
    torch::Tensor mass = mass_of(probs, node.forests.front().global_to_local, subset, classes);
    if (&node != root) {
      mass = 0.5 * (mass + mass_of(root_probs, root->forests.front().global_to_local, subset, classes));
    }
    return mass;
  }

  // Sends the pixels of `mask` through the subtree of `tree` named `name`.
  void descend(const ClassTreeNode& tree, const std::string& name, const torch::Tensor& mask) {
    if (!mask.any().item<bool>()) return;
    if (tree.classes.size() == 1) {
      prediction.masked_fill_(mask, tree.classes.front());
      return;
    }
    const TrainedNode* node = bundle.node(name);
    if (node == nullptr) throw std::runtime_error("the model has no trained node '" + name + "'");
    if (node->forests.empty()) throw std::runtime_error("node '" + name + "' of the model has no trained member");
    const torch::Tensor probs = node == root ? root_probs : ensemble_probabilities(*node, data, device);
    if (!has_child(tree.left) || !has_child(tree.right)) {
      // A terminal node: the class of largest (averaged) mass among its classes.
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
    // Every opinion on "left" counts the same: the node's ensemble, the root's ensemble
    // (below the root) and the node's router.
    std::vector<torch::Tensor> opinions = {
        mass_of(probs, node->forests.front().global_to_local, tree.left->classes, tree.classes)};
    if (node != root) {
      opinions.push_back(mass_of(root_probs, root->forests.front().global_to_local, tree.left->classes, tree.classes));
    }
    if (node->router_state && fp_map) {
      SSSRRouter router(node->d_model);
      io::load_state_dict(*router, *node->router_state, "router of node '" + name + "'");
      router->eval();
      torch::InferenceMode guard;
      opinions.push_back(router->forward(fp_map->to(torch::kCPU, torch::kFloat)));
    }
    const torch::Tensor p_left = torch::stack(opinions).mean(0);
    const torch::Tensor go_left = p_left.gt(0.5);
    descend(*tree.left, name + "_L", mask.logical_and(go_left));
    descend(*tree.right, name + "_R", mask.logical_and(go_left.logical_not()));
  }
};

}  // namespace

torch::Tensor ensemble_probabilities(const TrainedNode& node, const torch::Tensor& data,
                                     const torch::Device& device) {
  TORCH_CHECK(data.dim() == 3, "ensemble_probabilities: data must be (B, H, W), got ", data.sizes());
  if (node.forests.empty()) throw std::runtime_error("cannot predict with a node that has no trained member");
  if (data.size(0) != node.num_bands) {
    throw std::invalid_argument("the model was trained on " + std::to_string(node.num_bands) +
                                " bands, the cube has " + std::to_string(data.size(0)));
  }
  torch::InferenceMode guard;
  const torch::Tensor x = data.unsqueeze(0).to(device, torch::kFloat);
  torch::Tensor sum;
  for (const ForestEntry& f : node.forests) {
    utils::check_interrupt();
    models::HyperspectralNet net(models::HyperspectralNetOptions(f.num_bands, f.num_classes)
                                     .num_filters(f.num_filters)
                                     .num_blocks(f.num_blocks)
                                     .base_filters(f.base_filters));
    io::load_state_dict(*net, f.state_dict, "ensemble member");
    net->to(device);
    net->eval();
    const torch::Tensor probs = torch::softmax(net->forward(x), 1)[0].to(torch::kCPU);
    sum = sum.defined() ? sum + probs : probs;
  }
  return sum / static_cast<double>(node.forests.size());
}

torch::Tensor predict_root(const ModelBundle& bundle, const torch::Tensor& data, const torch::Device& device) {
  if (bundle.nodes.empty()) throw std::runtime_error("the model holds no trained node");
  const TrainedNode& root = bundle.nodes.front().second;
  return local_argmax_to_global(ensemble_probabilities(root, data, device), local_to_global_of(root));
}

torch::Tensor predict_tree(const ModelBundle& bundle, const torch::Tensor& data,
                           const std::optional<torch::Tensor>& fp_map, const torch::Device& device) {
  if (bundle.nodes.empty()) throw std::runtime_error("the model holds no trained node");
  const TrainedNode& root = bundle.nodes.front().second;
  TreeRouter router{bundle, data, fp_map, device, torch::zeros({data.size(1), data.size(2)}, torch::kLong),
                    ensemble_probabilities(root, data, device), &root};
  router.descend(bundle.tree, bundle.nodes.front().first, torch::ones({data.size(1), data.size(2)}, torch::kBool));
  return router.prediction;
}

}  // namespace tovra::rssp
