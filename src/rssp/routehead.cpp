/*
 * Defines and trains a small two-layer classifier that gives, for a pixel's fingerprint, the
 * probability that the pixel belongs to the left child of a tree node. Training picks the node's
 * labelled pixels, weights the two sides to equal influence, and runs full-batch epochs while
 * keeping the weights with the best validation accuracy. The trained router comes back on the CPU
 * in evaluation mode, or not at all when the node has too few training pixels.
 */
#include "tovra/rssp/routehead.h"

#include <torch/torch.h>

#include <fmt/format.h>

#include <set>
#include <stdexcept>

#include "tovra/io/weights.h"
#include "tovra/runtime/device.h"
#include "tovra/utils/display.h"
#include "tovra/utils/interrupt.h"

namespace tovra::rssp {
namespace {

// Row i of both tensors describes the same pixel; the two must be filtered and moved together.
struct RouterSplit {
  torch::Tensor fingerprints;  // (n, d_model)
  torch::Tensor targets;       // (n,) float32: 1 left, 0 right
};

// The node's pixels of one coordinate list, in list order; nullopt below two pixels.
std::optional<RouterSplit> prepare_split(const torch::Tensor& coords, const torch::Tensor& labels,
                                         const torch::Tensor& fp_map,
                                         const std::set<int64_t>& node_classes,
                                         const std::set<int64_t>& left) {
  if (coords.size(0) == 0) return std::nullopt;
  const torch::Tensor rows = coords.select(1, 0).to(torch::kCPU, torch::kLong);
  const torch::Tensor cols = coords.select(1, 1).to(torch::kCPU, torch::kLong);
  // Contiguous int64 storage on the CPU is what allows the raw pointer walk below. This tensor
  // must stay alive as long as the pointer is used.
  const torch::Tensor at = labels.index({rows, cols}).to(torch::kLong).contiguous();
  const int64_t* values = at.data_ptr<int64_t>();
  std::vector<int64_t> kept;
  std::vector<float> targets;
  for (int64_t i = 0; i < at.numel(); ++i) {
    // Pixels whose label belongs to neither child are dropped. With left {1, 3} and right {2}, the
    // labels 3, 0, 2, 1 keep positions 0, 2, 3 and give the targets 1, 0, 1.
    if (node_classes.count(values[i]) != 0) {
      kept.push_back(i);
      targets.push_back(left.count(values[i]) != 0 ? 1.0f : 0.0f);
    }
  }
  if (kept.size() < 2) return std::nullopt;
  const torch::Tensor index = torch::tensor(kept, torch::kLong);
  // The coordinates go to the map's device for the lookup, so the fingerprints stay there while
  // the targets are created on the CPU. train_router later brings both to the training device.
  const torch::Tensor r = rows.index_select(0, index).to(fp_map.device());
  const torch::Tensor c = cols.index_select(0, index).to(fp_map.device());
  return RouterSplit{fp_map.index({r, c}), torch::tensor(targets, torch::kFloat)};
}

// A probability of exactly 0.5 counts as right, since the comparison is strict. The caller sets
// evaluation mode and turns gradients off.
double accuracy(SSSRRouter& router, const RouterSplit& split) {
  const torch::Tensor predicted = router->forward(split.fingerprints).gt(0.5).to(torch::kFloat);
  return predicted.eq(split.targets).to(torch::kDouble).mean().item<double>();
}

}  // namespace

SSSRRouterImpl::SSSRRouterImpl(int64_t d_model_in) : d_model(d_model_in) {
  TORCH_CHECK_VALUE(d_model > 0, "SSSRRouter: d_model must be positive, got ", d_model);
  namespace nn = torch::nn;
  // One statement per random layer, in order: function arguments are evaluated in an order
  // the compiler chooses, and only this one gives Python's start for the same seed.
  nn::Linear hidden(d_model, 32);
  nn::Linear score(32, 1);
  head = register_module("head", nn::Sequential(hidden, nn::ReLU(nn::ReLUOptions().inplace(true)), score));
}

// Accepts two layouts: a 4-D input is always read as (b, d, h, w) and gives (b, h, w); any other
// rank has its features on the last axis, which disappears from the result.
torch::Tensor SSSRRouterImpl::forward(const torch::Tensor& fingerprints) {
  if (fingerprints.dim() == 4) {
    const int64_t b = fingerprints.size(0), d = fingerprints.size(1), h = fingerprints.size(2),
                  w = fingerprints.size(3);
    TORCH_CHECK(d == d_model, "SSSRRouter: expected ", d_model, " features on axis 1, got ",
                fingerprints.sizes());
    // Features must move to the last axis before flattening; reshaping directly would mix values
    // of different pixels into one row.
    const torch::Tensor rows = fingerprints.permute({0, 2, 3, 1}).reshape({b * h * w, d});
    return torch::sigmoid(head->forward(rows)).reshape({b, h, w});
  }
  TORCH_CHECK(fingerprints.dim() >= 1 && fingerprints.size(-1) == d_model, "SSSRRouter: expected ",
              d_model, " features on the last axis, got ", fingerprints.sizes());
  return torch::sigmoid(head->forward(fingerprints)).squeeze(-1);
}

// Returns nullopt when fewer than four training pixels fall in the node. A validation list with
// fewer than two usable pixels is treated as having no validation, and training goes ahead.
std::optional<SSSRRouter> train_router(const ClassTreeNode& node, const torch::Tensor& labels,
                                       const torch::Tensor& train_coords,
                                       const torch::Tensor& val_coords, const torch::Tensor& fp_map,
                                       const TrainRouterOptions& options) {
  if (!node.left || !node.right) {
    throw std::out_of_range(std::string("train_router: the node has no ") +
                            (!node.left ? "left" : "right") + " child");
  }
  if (options.epochs < 1) {
    throw std::invalid_argument("train_router: epochs must be at least 1, got " +
                                std::to_string(options.epochs));
  }
  TORCH_CHECK(labels.dim() == 2, "train_router: labels must be (H, W), got ", labels.sizes());
  TORCH_CHECK(fp_map.dim() == 3, "train_router: fp_map must be (H, W, d_model), got ", fp_map.sizes());
  const std::set<int64_t> left(node.left->classes.begin(), node.left->classes.end());
  std::set<int64_t> node_classes = left;
  node_classes.insert(node.right->classes.begin(), node.right->classes.end());
  const torch::Tensor host_labels = labels.to(torch::kCPU);

  const auto train = prepare_split(train_coords, host_labels, fp_map, node_classes, left);
  if (!train || train->targets.size(0) < 4) return std::nullopt;
  const auto val = prepare_split(val_coords, host_labels, fp_map, node_classes, left);

  const int64_t n_left = train->targets.eq(1.0).sum().item<int64_t>();
  const int64_t n_right = train->targets.eq(0.0).sum().item<int64_t>();
  const double total = static_cast<double>(n_left + n_right);
  torch::Tensor weights = torch::ones_like(train->targets);
  // Each side ends up with half of the total weight, and the mean weight stays 1. With 30 left and
  // 10 right pixels, the weights are 40/60 = 0.667 and 40/20 = 2, so each side sums to 20. If one
  // side is empty, all weights stay 1, which also avoids dividing by zero.
  if (n_left > 0 && n_right > 0) {
    const double w_left = total / (2.0 * static_cast<double>(n_left));
    const double w_right = total / (2.0 * static_cast<double>(n_right));
    weights = torch::where(train->targets.eq(1.0), torch::full_like(weights, w_left),
                           torch::full_like(weights, w_right));
  }
  const torch::Device device = runtime::library_device(options.device);
  weights = weights.to(device);
  const RouterSplit train_dev{train->fingerprints.to(device), train->targets.to(device)};
  const bool validate = val.has_value();
  const std::optional<RouterSplit> val_dev =
      validate ? std::optional<RouterSplit>(RouterSplit{val->fingerprints.to(device), val->targets.to(device)})
               : std::nullopt;

  SSSRRouter router(options.d_model);
  router->to(device);
  torch::optim::AdamW optimizer(router->parameters(),
                                torch::optim::AdamWOptions(options.lr).weight_decay(1e-4));
  namespace F = torch::nn::functional;

  double best_val = 0.0;
  double train_acc = 0.0;
  std::optional<io::StateDict> best_state;
  for (int64_t epoch = 1; epoch <= options.epochs; ++epoch) {
    utils::check_interrupt();
    router->train();
    const torch::Tensor out = router->forward(train_dev.fingerprints);
    // The loss is left unreduced so that each pixel's term can be multiplied by its weight before
    // the mean.
    const torch::Tensor loss =
        (F::binary_cross_entropy(out, train_dev.targets, F::BinaryCrossEntropyFuncOptions().reduction(torch::kNone)) *
         weights)
            .mean();
    optimizer.zero_grad();
    loss.backward();
    optimizer.step();

    // With validation and 120 epochs, the checks fall at 50, 100 and 120. Without validation only
    // the last epoch is measured, for the report. The next epoch switches back to training mode at
    // its start.
    if (epoch == options.epochs || (validate && epoch % 50 == 0)) {
      router->eval();
      torch::NoGradGuard no_grad;
      train_acc = accuracy(router, train_dev);
      if (validate) {
        const double val_acc = accuracy(router, *val_dev);
        // Strict, so among equal scores the earliest weights stay. A score of 0 is never stored.
        if (val_acc > best_val) {
          best_val = val_acc;
          best_state = io::cpu_state_dict(*router);
        }
      }
    }
  }
  if (validate) {
    // The training accuracy is that of the last epoch and the validation accuracy the best one, so
    // the two can come from different epochs.
    utils::println(fmt::format("    Router: train_acc={:.4f} | val_acc={:.4f} | left={} right={}",
                               train_acc, best_val, n_left, n_right));
  } else {
    utils::println(fmt::format("    Router: train_acc={:.4f} | no val | left={} right={}", train_acc,
                               n_left, n_right));
    best_state = io::cpu_state_dict(*router);
  }
  // Reached with nothing stored when every validation scored 0; the last weights are then used.
  if (!best_state) best_state = io::cpu_state_dict(*router);
  // Moved before the weights are loaded, so the returned router is on the CPU whatever device
  // trained it.
  router->to(torch::kCPU);
  io::load_state_dict(*router, *best_state, "SSSRRouter");
  router->eval();
  return router;
}

}  // namespace tovra::rssp
