#include "node_outputs.h"

#include <torch/torch.h>

#include <algorithm>
#include <stdexcept>

namespace tovra::rssp::detail {

const std::map<int64_t, int64_t>& local_to_global_of(const TrainedNode& node) {
  if (node.forests.empty()) throw std::runtime_error("cannot predict with a node that has no trained member");
  return node.forests.front().local_to_global;
}

const std::map<int64_t, int64_t>& global_to_local_of(const TrainedNode& node) {
  if (node.forests.empty()) throw std::runtime_error("cannot predict with a node that has no trained member");
  return node.forests.front().global_to_local;
}

const NodeOutputs& outputs_of(const SceneOutputs& outputs, const std::string& name) {
  const auto it = outputs.find(name);
  if (it == outputs.end()) throw std::runtime_error("no outputs of the model's node '" + name + "'");
  return it->second;
}

// Weighted mean of the members' probabilities; equal weights when none are given or all
// are zero.
torch::Tensor ensemble_of(const NodeOutputs& out, const std::vector<double>& weights) {
  TORCH_INTERNAL_ASSERT(!out.members.empty(), "a node without members has no ensemble");
  double total = 0.0;
  for (double w : weights) total += w;
  const bool weighted = weights.size() == out.members.size() && total > 0.0;
  torch::Tensor sum;
  for (std::size_t m = 0; m < out.members.size(); ++m) {
    const double w = weighted ? weights[m] / total : 1.0 / static_cast<double>(out.members.size());
    if (w == 0.0) continue;
    sum = sum.defined() ? sum + w * out.members[m] : w * out.members[m];
  }
  return sum;
}

// Probabilities (k + 1, H, W) → global class of the arg-max over local classes 1 … k.
torch::Tensor local_argmax_to_global(const torch::Tensor& probs, const std::map<int64_t, int64_t>& local_to_global) {
  const torch::Tensor local = probs.narrow(0, 1, probs.size(0) - 1).argmax(0) + 1;
  torch::Tensor lut = torch::zeros({probs.size(0)}, torch::kLong);
  for (const auto& [l, g] : local_to_global) {
    if (l >= 0 && l < probs.size(0)) lut[l] = g;
  }
  return lut.index({local});
}

// The probabilities of `classes` (in their order) among themselves: (|classes|, H, W),
// from local-class probabilities (k + 1, H, W). Classes the node does not know get 0.
torch::Tensor restricted(const torch::Tensor& probs, const std::map<int64_t, int64_t>& global_to_local,
                         const std::vector<int64_t>& classes) {
  std::vector<torch::Tensor> rows;
  for (int64_t c : classes) {
    const auto it = global_to_local.find(c);
    rows.push_back(it == global_to_local.end() ? torch::zeros({probs.size(1), probs.size(2)}) : probs[it->second]);
  }
  const torch::Tensor q = torch::stack(rows);
  return q / q.sum(0, true).clamp_min(1e-12);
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

// The classical model's probabilities (rows in the order of `all_classes`) restricted to
// `classes`, renormalised: (|classes|, H, W).
torch::Tensor classical_restricted(const torch::Tensor& probs, const std::vector<int64_t>& all_classes,
                                   const std::vector<int64_t>& classes) {
  std::vector<int64_t> rows;
  for (int64_t c : classes) {
    const auto at = std::find(all_classes.begin(), all_classes.end(), c) - all_classes.begin();
    TORCH_INTERNAL_ASSERT(at < static_cast<std::ptrdiff_t>(all_classes.size()), "a node's class is not the tree's");
    rows.push_back(at);
  }
  const torch::Tensor q = probs.index({torch::tensor(rows, torch::kLong)});
  return q / q.sum(0, true).clamp_min(1e-12);
}

// The mass of `subset` in probabilities q over `classes` (rows in that order).
torch::Tensor mass_in(const torch::Tensor& q, const std::vector<int64_t>& classes, const std::vector<int64_t>& subset) {
  torch::Tensor part = torch::zeros({q.size(1), q.size(2)});
  for (std::size_t i = 0; i < classes.size(); ++i) {
    if (std::find(subset.begin(), subset.end(), classes[i]) != subset.end()) part += q[static_cast<int64_t>(i)];
  }
  return part;
}

torch::Tensor log_odds(const torch::Tensor& p) {
  const torch::Tensor q = p.clamp(1e-4, 1.0 - 1e-4);
  return torch::log(q / (1.0 - q));
}

}  // namespace tovra::rssp::detail
