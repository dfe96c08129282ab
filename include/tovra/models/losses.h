// The criterion factory of node training.
//
// build_criterion(loss_type, focal_gamma, ignore_index) returns a criterion(scores, target):
// scores (B, K, H, W) logits, target (B, H, W) int64 labels; a 0-dimensional tensor that can
// be backpropagated. Pixels whose target is ignore_index never count, in the value or in the
// gradient. Every loss below is an average over the counted pixels; when no pixel counts,
// the loss is 0 (with a zero gradient) instead of PyTorch's 0 / 0.
//
//   "ce"          cross-entropy −log p_t, p_t the softmax probability of the true class;
//   "squared_ce"  the per-pixel cross-entropy squared, (−log p_t)²: confidently wrong pixels
//                 weigh quadratically more, well-classified ones almost nothing;
//   "focal"       focal loss (Lin et al., "Focal Loss for Dense Object Detection", ICCV
//                 2017) without class weights: −(1 − p_t)^focal_gamma · log p_t;
//   "dice"        cross-entropy + Dice: 0.5 × "ce" + 0.5 × tovra::DiceLoss (smooth 1,
//                 the same ignore_index), the Dice term over classes 1 … K − 1.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <torch/types.h>

namespace tovra::models {

using Criterion = std::function<torch::Tensor(const torch::Tensor& scores, const torch::Tensor& target)>;

/// The loss names build_criterion knows, in the order of its error message.
const std::vector<std::string>& criterion_names();

/// std::invalid_argument for an unknown loss_type (the message lists the valid ones) or a
/// negative focal_gamma. `class_weights` (one per class, K entries; empty: none) turn each
/// average into a weighted one, Σ w_t · loss / Σ w_t over the counted pixels, as PyTorch's
/// weighted cross-entropy does ("dice": its cross-entropy half).
Criterion build_criterion(const std::string& loss_type = "ce", double focal_gamma = 2.0,
                          int64_t ignore_index = 0, const std::vector<double>& class_weights = {});

}  // namespace tovra::models
