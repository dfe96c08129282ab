/*
 * Builds the training criterion that a loss name selects and returns it as a callable on scores
 * and targets. build_criterion fixes the ignored label, the class weights and the focal exponent
 * once, and the returned closure holds its own copies of them. On each call the closure gets
 * per-pixel cross-entropies and a pixel count from pixel_ce, reshapes the losses if its name asks
 * for that, and reduces them to a scalar through PixelMean. The dice variant averages that scalar
 * with a DiceLoss computed from the same scores and targets.
 */
#include "tovra/models/losses.h"

#include <torch/torch.h>

#include <stdexcept>

#include "tovra/losses.h"

namespace tovra::models {
namespace {

namespace F = torch::nn::functional;

// Per-pixel cross-entropy with ignored pixels at 0, and the number of counted pixels.
std::pair<torch::Tensor, torch::Tensor> pixel_ce(const torch::Tensor& scores,
                                                 const torch::Tensor& target,
                                                 int64_t ignore_index) {
  TORCH_CHECK(scores.dim() == 4 && target.dim() == 3,
              "criterion: expected (B, K, H, W) scores and (B, H, W) targets, got ",
              scores.sizes(), " and ", target.sizes());
  // Without a reduction the result keeps the (B, H, W) shape, so the callers can square or
  // reweight each pixel before averaging.
  const torch::Tensor ce = F::cross_entropy(
      scores, target,
      F::CrossEntropyFuncOptions().ignore_index(ignore_index).reduction(torch::kNone));
  const torch::Tensor counted = target.ne(ignore_index);
  return {ce, counted.sum()};
}

// Ignored pixels add 0 to the sum and are left out of the count. If every pixel is ignored, the
// clamp makes this 0 / 1 = 0 rather than 0 / 0 = NaN.
torch::Tensor masked_mean(const torch::Tensor& per_pixel, const torch::Tensor& count) {
  return per_pixel.sum() / count.clamp_min(1).to(per_pixel.scalar_type());
}

// The per-pixel losses' mean, weighted by their classes' weights (PyTorch's rule for a
// weighted cross-entropy: the sum of w_t · loss over the sum of w_t); unweighted without them.
struct PixelMean {
  torch::Tensor weights;  // (K) or undefined
  int64_t ignore_index;

  torch::Tensor operator()(const torch::Tensor& per_pixel, const torch::Tensor& target, const torch::Tensor& count) const {
    if (!weights.defined()) return masked_mean(per_pixel, count);
    // An ignored label may lie outside the classes, so it is clamped to a valid index first and
    // its weight zeroed after. With K = 3 and label 255, the lookup reads index 2 and the mask
    // then sets 0.
    const torch::Tensor w =
        weights.to(per_pixel.device(), per_pixel.scalar_type())
            .index({target.clamp(0, weights.size(0) - 1)})
            .masked_fill(target.eq(ignore_index), 0.0);
    return (w * per_pixel).sum() / w.sum().clamp_min(1e-12);
  }
};

}  // namespace

const std::vector<std::string>& criterion_names() {
  static const std::vector<std::string> names = {"ce", "squared_ce", "focal", "dice"};
  return names;
}

Criterion build_criterion(const std::string& loss_type, double focal_gamma, int64_t ignore_index,
                          const std::vector<double>& class_weights) {
  PixelMean mean{class_weights.empty() ? torch::Tensor()
                                       : torch::tensor(class_weights, torch::kDouble),
                 ignore_index};
  if (loss_type == "ce") {
    return [ignore_index, mean](const torch::Tensor& scores, const torch::Tensor& target) {
      auto [ce, count] = pixel_ce(scores, target, ignore_index);
      return mean(ce, target, count);
    };
  }
  if (loss_type == "squared_ce") {
    return [ignore_index, mean](const torch::Tensor& scores, const torch::Tensor& target) {
      auto [ce, count] = pixel_ce(scores, target, ignore_index);
      return mean(ce.square(), target, count);
    };
  }
  if (loss_type == "focal") {
    // Written as a negated comparison so that a NaN exponent is rejected too.
    if (!(focal_gamma >= 0.0)) {
      throw std::invalid_argument("build_criterion: focal_gamma must be 0 or more, got " +
                                  std::to_string(focal_gamma));
    }
    return [ignore_index, focal_gamma, mean](const torch::Tensor& scores, const torch::Tensor& target) {
      auto [ce, count] = pixel_ce(scores, target, ignore_index);
      // p_t = exp(−ce). Ignored pixels have ce = 0 and contribute 0; the floor keeps the
      // derivative of (1 − p_t)^gamma finite there when gamma < 1.
      const torch::Tensor weight = (1.0 - torch::exp(-ce)).clamp_min(1e-12).pow(focal_gamma);
      return mean(weight * ce, target, count);
    };
  }
  if (loss_type == "dice") {
    auto dice = std::make_shared<DiceLoss>(1.0, ignore_index);
    return [ignore_index, dice, mean](const torch::Tensor& scores, const torch::Tensor& target) {
      auto [ce, count] = pixel_ce(scores, target, ignore_index);
      // Class weights reach the cross-entropy half only; the dice half is built without them.
      return 0.5 * mean(ce, target, count) + 0.5 * (*dice)->forward(scores, target);
    };
  }
  std::string valid;
  for (const auto& name : criterion_names()) valid += (valid.empty() ? "" : ", ") + name;
  throw std::invalid_argument("build_criterion: unknown loss_type '" + loss_type +
                              "'; valid: " + valid);
}

}  // namespace tovra::models
