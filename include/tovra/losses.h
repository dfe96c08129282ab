// Dice and cross-entropy + Dice criteria for per-pixel class scores.
//
// Scores are (B, K, H, W) logits, targets (B, H, W) int64 labels below K; class 0 is the
// background. Both criteria return a 0-dimensional tensor through which gradients reach the
// scores.
#pragma once

#include <cstdint>

#include <torch/nn/module.h>
#include <torch/nn/modules/loss.h>
#include <torch/nn/pimpl.h>

namespace tovra {

/// Per-class Dice loss, ignoring background (class 0).
///
/// probs = softmax over classes; onehot = one-hot of the targets clamped at 0; both are
/// zeroed where target == ignore_index (compared before clamping). For each class k, over the
/// whole batch and both spatial axes: dice_k = (2 Σ probs·onehot + smooth) /
/// (Σ probs + Σ onehot + smooth). The loss is 1 − mean(dice_1 … dice_{K−1}): class 0 is
/// always dropped, and absent classes still count. With K = 1 there is nothing to average
/// and the result is NaN.
class DiceLossImpl : public torch::nn::Module {
 public:
  explicit DiceLossImpl(double smooth = 1.0, int64_t ignore_index = 0)
      : smooth(smooth), ignore_index(ignore_index) {}
  torch::Tensor forward(const torch::Tensor& logits, const torch::Tensor& targets);

  double smooth;
  int64_t ignore_index;
};
TORCH_MODULE(DiceLoss);

/// Combined CrossEntropy + Dice loss.
///
/// ce_weight × CrossEntropyLoss(ignore_index) + dice_weight × DiceLoss(smooth 1, ignore_index).
/// The cross-entropy is PyTorch's: the mean over pixels whose target is not ignore_index.
class CEDiceLossImpl : public torch::nn::Module {
 public:
  explicit CEDiceLossImpl(double ce_weight = 0.5, double dice_weight = 0.5,
                          int64_t ignore_index = 0);
  torch::Tensor forward(const torch::Tensor& logits, const torch::Tensor& targets);

  torch::nn::CrossEntropyLoss ce{nullptr};
  DiceLoss dice{nullptr};
  double ce_weight;
  double dice_weight;
};
TORCH_MODULE(CEDiceLoss);

}  // namespace tovra
