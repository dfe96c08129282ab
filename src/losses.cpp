/*
 * Computes a soft Dice loss from per-pixel class scores, and a weighted sum of it with
 * cross-entropy. The combined loss hands one ignore index to both of its terms.
 */
#include "tovra/losses.h"

#include <torch/torch.h>

namespace tovra {

torch::Tensor DiceLossImpl::forward(const torch::Tensor& logits, const torch::Tensor& targets) {
  TORCH_CHECK(logits.dim() == 4, "DiceLoss: expected (B, K, H, W) scores, got ", logits.sizes());
  TORCH_CHECK(targets.dim() == 3, "DiceLoss: expected (B, H, W) targets, got ", targets.sizes());
  const int64_t k = logits.size(1);
  const torch::Tensor probs_all = torch::softmax(logits, 1);
  // one_hot throws on negative labels, so a label such as -100 is clamped to class 0 first; the
  // mask then zeroes the pixels that hold the ignore index.
  const torch::Tensor onehot_all =
      torch::one_hot(targets.clamp_min(0), k).permute({0, 3, 1, 2}).to(torch::kFloat);
  const torch::Tensor mask = targets.ne(ignore_index).to(torch::kFloat).unsqueeze(1);
  const torch::Tensor probs = probs_all * mask;
  const torch::Tensor onehot = onehot_all * mask;
  // Summing over batch and space leaves one value per class for the whole batch.
  const torch::Tensor intersection = (probs * onehot).sum({0, 2, 3});
  const torch::Tensor cardinality = probs.sum({0, 2, 3}) + onehot.sum({0, 2, 3});
  const torch::Tensor dice = (2.0 * intersection + smooth) / (cardinality + smooth);
  // The mean skips class 0.
  return 1.0 - dice.slice(0, 1).mean();
}

CEDiceLossImpl::CEDiceLossImpl(double ce_weight, double dice_weight, int64_t ignore_index)
    : ce_weight(ce_weight), dice_weight(dice_weight) {
  ce = register_module(
      "ce", torch::nn::CrossEntropyLoss(torch::nn::CrossEntropyLossOptions().ignore_index(ignore_index)));
  dice = register_module("dice", DiceLoss(1.0, ignore_index));
}

torch::Tensor CEDiceLossImpl::forward(const torch::Tensor& logits, const torch::Tensor& targets) {
  return ce_weight * ce->forward(logits, targets) + dice_weight * dice->forward(logits, targets);
}

}  // namespace tovra
