// The routing head of an inner tree node, and its training.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <torch/nn/module.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/pimpl.h>

#include "tovra/rssp/class_tree.h"

namespace tovra::rssp {

/// Selective Spectral State Router.
/// Per-node routing head: SSM fingerprint → p_left ∈ (0, 1).
///
/// The SSM encoder that makes the fingerprints is shared by every node and frozen; only this
/// tiny head is node-specific. It takes a (B, d_model, H, W) spatial fingerprint map or an
/// (N, d_model) pixel batch (any tensor with the features last) and returns the per-pixel
/// probability of routing toward the left child, (B, H, W) or (N,). `head` is
/// Linear(d_model, 32) → ReLU (in place) → Linear(32, 1), 32 · d_model + 65 parameters,
/// stored as head.0.weight, head.0.bias, head.2.weight, head.2.bias.
class SSSRRouterImpl : public torch::nn::Module {
 public:
  explicit SSSRRouterImpl(int64_t d_model = 64);
  torch::Tensor forward(const torch::Tensor& fingerprints);

  torch::nn::Sequential head{nullptr};
  int64_t d_model;
};
TORCH_MODULE(SSSRRouter);

/// Keyword values of train_router.
struct TrainRouterOptions {
  int64_t d_model = 64;  ///< fingerprint width
  int64_t epochs = 200;  ///< full-batch epochs, at least 1
  double lr = 0.001;
  std::string device = "auto";  ///< "auto": CUDA when LibTorch sees a GPU, else the CPU
};

/// Trains the router of `node`: the node's training pixels (those whose class is one of its
/// children's) are labelled 1 for a left class and 0 for a right one (a class on both sides
/// counts as left) and fitted with class-balanced binary cross-entropy on their fingerprints
/// (fp_map (H, W, d_model), features last), one full batch per epoch, AdamW with weight
/// decay 1e-4. With two or more validation pixels it is evaluated every 50 epochs and at the
/// last, keeping the strictly best validation accuracy's state; otherwise it keeps the final
/// state. Prints one summary line. Returns the router on the CPU in inference mode, or
/// nullopt (printing nothing) when fewer than 4 training pixels belong to the node.
/// std::out_of_range when the node lacks a child; std::invalid_argument for epochs < 1.
std::optional<SSSRRouter> train_router(const ClassTreeNode& node, const torch::Tensor& labels,
                                       const torch::Tensor& train_coords,
                                       const torch::Tensor& val_coords, const torch::Tensor& fp_map,
                                       const TrainRouterOptions& options = {});

}  // namespace tovra::rssp
