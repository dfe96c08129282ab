/*
 * Provides the parts of a training step that do not depend on a particular network: class weights,
 * pixel sampling, symmetries, crops, batch-norm statistics and learning-rate schedules. Label 0
 * stands apart in them: it gets no weight, is not sampled as a class and does not steer a crop.
 * The random helpers draw from the generator passed to them, such as one made by member_generator,
 * so the order in which they are called decides what each one gets.
 */
#include "tovra/rssp/training_step.h"

#include <ATen/CPUGeneratorImpl.h>
#include <torch/torch.h>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>
#include <stdexcept>

namespace tovra::rssp {
namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

const std::vector<std::string>& class_weighting_names() {
  static const std::vector<std::string> names = {"none", "balanced", "effective"};
  return names;
}

const std::vector<std::string>& lr_schedule_names() {
  static const std::vector<std::string> names = {"plateau", "cosine"};
  return names;
}

// Returns one weight per class, scaled so that the mean over the labelled pixels is 1 and the loss
// keeps its scale. With "balanced", 30 pixels of class 1 and 10 of class 2 start at 1/30 and 1/10;
// the factor 40/2 = 20 makes them 0.667 and 2. Mode "none" gives an empty vector.
std::vector<double> class_weights(const torch::Tensor& target, int64_t num_classes, const std::string& mode) {
  if (mode == "none") return {};
  if (mode != "balanced" && mode != "effective") {
    throw std::invalid_argument("class weighting must be one of " + joined(class_weighting_names()) + ", got '" +
                                mode + "'");
  }
  TORCH_CHECK(num_classes >= 1, "class_weights: num_classes must be positive, got ", num_classes);
  const torch::Tensor counts =
      torch::bincount(target.reshape({-1}).to(torch::kCPU, torch::kLong).clamp(0, num_classes - 1), {}, num_classes)
          .to(torch::kDouble);
  const auto n = counts.accessor<double, 1>();
  std::vector<double> w(static_cast<std::size_t>(num_classes), 0.0);
  double pixels = 0.0, weighted = 0.0;
  for (int64_t c = 1; c < num_classes; ++c) {
    // Absent classes keep weight 0, which also avoids a division by zero.
    if (n[c] <= 0.0) continue;
    constexpr double beta = 0.999;
    // The "effective" weight falls from 1 for a single pixel towards 0.001 for large counts, so
    // very frequent classes end up nearly equal, while "balanced" keeps falling as 1/n.
    w[c] = mode == "balanced" ? 1.0 / n[c] : (1.0 - beta) / (1.0 - std::pow(beta, n[c]));
    pixels += n[c];
    weighted += n[c] * w[c];
  }
  if (weighted > 0.0) {
    for (double& v : w) v *= pixels / weighted;
  }
  return w;
}

// Keeps at most per_class random pixels of each class and sets the others to 0; the input is not
// modified. A per_class of 0 turns sampling off and returns the target itself.
torch::Tensor sample_per_class(const torch::Tensor& target, int64_t per_class, at::Generator& generator) {
  TORCH_CHECK(target.dim() == 3 && target.size(0) == 1, "sample_per_class: expected a target (1, H, W), got ",
              target.sizes());
  TORCH_CHECK_VALUE(per_class >= 0, "sample_per_class: per_class must be 0 or more, got ", per_class);
  if (per_class == 0) return target;
  const torch::Tensor flat = target.reshape({-1}).to(torch::kCPU, torch::kLong);
  torch::Tensor out = torch::zeros_like(flat);
  const int64_t max_class = flat.numel() == 0 ? 0 : flat.max().item<int64_t>();
  for (int64_t c = 1; c <= max_class; ++c) {
    const torch::Tensor where = flat.eq(c).nonzero().reshape({-1});
    const int64_t n = where.numel();
    if (n == 0) continue;
    torch::Tensor kept = where;
    // The head of a random permutation picks distinct pixels. Classes within the limit are kept
    // whole and draw nothing from the generator.
    if (n > per_class) kept = where.index({torch::randperm(n, generator, torch::kLong).narrow(0, 0, per_class)});
    out.index_fill_(0, kept, c);
  }
  return out.view(target.sizes()).to(target.device());
}

// Covers the eight symmetries of a square: k 0 to 3 are quarter turns, and 4 to 7 flip the width
// first, so k = 6 is a flip and then a half turn. Odd k swaps height and width when the two
// differ.
std::pair<torch::Tensor, torch::Tensor> dihedral(const torch::Tensor& x, const torch::Tensor& target, int64_t k) {
  TORCH_CHECK(x.dim() == 4 && target.dim() == 3, "dihedral: expected x (1, B, H, W) and target (1, H, W), got ",
              x.sizes(), " and ", target.sizes());
  TORCH_CHECK_VALUE(k >= 0 && k < 8, "dihedral: k must lie in 0 … 7, got ", k);
  if (k == 0) return {x, target};
  torch::Tensor a = x, b = target;
  if (k >= 4) {
    // The target has no band axis, so its spatial axes are one lower than those of x. Both must
    // get the same operation, or labels and pixels no longer match.
    a = a.flip({3});
    b = b.flip({2});
  }
  if (k % 4 != 0) {
    a = a.rot90(k % 4, {2, 3});
    b = b.rot90(k % 4, {1, 2});
  }
  return {a.contiguous(), b.contiguous()};
}

// Draws a class first and then one of its pixels, each uniformly, so a rare class steers the crop
// as often as a frequent one. A scene smaller than size along an axis is taken whole along that
// axis.
std::pair<torch::Tensor, torch::Tensor> class_balanced_crop(const torch::Tensor& x, const torch::Tensor& target,
                                                            int64_t size, at::Generator& generator) {
  TORCH_CHECK(x.dim() == 4 && target.dim() == 3 && target.size(1) == x.size(2) && target.size(2) == x.size(3),
              "class_balanced_crop: expected x (1, B, H, W) and target (1, H, W), got ", x.sizes(), " and ",
              target.sizes());
  TORCH_CHECK_VALUE(size >= 1, "class_balanced_crop: size must be positive, got ", size);
  using torch::indexing::Slice;
  const int64_t height = x.size(2), width = x.size(3);
  const int64_t rows = std::min(size, height), cols = std::min(size, width);
  const auto draw = [&generator](int64_t n) {
    // Returns a value from 0 to n - 1; with a single choice it leaves the generator untouched.
    return n <= 1 ? int64_t{0} : torch::randint(n, {1}, generator, torch::kLong).item<int64_t>();
  };
  const torch::Tensor flat = target[0].reshape({-1}).to(torch::kCPU, torch::kLong);
  // Sorted, so that the same draw picks the same class every time.
  const torch::Tensor present = std::get<0>(torch::_unique(flat.masked_select(flat.gt(0)), true));
  // Without any labelled pixel the crop stays in the top left corner.
  int64_t top = 0, left = 0;
  if (present.numel() > 0) {
    const int64_t c = present[draw(present.numel())].item<int64_t>();
    const torch::Tensor where = flat.eq(c).nonzero().reshape({-1});
    const int64_t at = where[draw(where.numel())].item<int64_t>();
    // Undoes the row-major flattening: at width 10, position 37 is row 3, column 7.
    const int64_t r = at / width, col = at % width;
    // The draw places the chosen pixel at a random offset inside the crop, and the clamp keeps the
    // crop within the scene without losing the pixel. With height 100, 32 rows, r = 95 and a draw
    // of 3, top goes from 92 to 68, and rows 68 to 99 still include 95.
    top = std::clamp<int64_t>(r - draw(rows), 0, height - rows);
    left = std::clamp<int64_t>(col - draw(cols), 0, width - cols);
  }
  return {x.index({Slice(), Slice(), Slice(top, top + rows), Slice(left, left + cols)}).contiguous(),
          target.index({Slice(), Slice(top, top + rows), Slice(left, left + cols)}).contiguous()};
}

// Replaces the batch-norm running statistics with those of the caller's forward pass, leaving the
// learned weights to the caller. Momentum and mode are put back afterwards, even when the pass
// throws.
void recompute_batch_norm_statistics(torch::nn::Module& net, const std::function<void()>& forward) {
  // c10::optional in LibTorch 1.13, std::optional later.
  using Momentum = std::decay_t<decltype(std::declval<torch::nn::BatchNormOptions&>().momentum())>;
  struct Saved {
    torch::nn::BatchNormOptions* options;
    Momentum momentum;
  };
  std::vector<Saved> saved;
  const bool was_training = net.is_training();
  net.train();
  for (const auto& m : net.modules(/*include_self=*/false)) {
    torch::nn::BatchNormOptions* options = nullptr;
    if (auto* bn = m->as<torch::nn::BatchNorm2d>()) options = &bn->options;
    if (auto* bn = m->as<torch::nn::BatchNorm3d>()) options = &bn->options;
    if (options != nullptr) {
      saved.push_back({options, options->momentum()});
      // At momentum 1 the old running values count for nothing, so if forward runs several batches
      // the last one decides.
      options->momentum(1.0);
    }
    // Must come after net.train(), which would switch dropout on again and disturb the statistics.
    if (m->as<torch::nn::Dropout2d>() || m->as<torch::nn::Dropout>() || m->as<torch::nn::Dropout3d>()) m->eval();
  }
  const auto restore = [&] {
    for (auto& s : saved) s.options->momentum(s.momentum);
    // Sets one mode for the whole network, so a submodule that had a mode of its own before the
    // call does not get it back.
    net.train(was_training);
  };
  try {
    torch::NoGradGuard no_grad;
    forward();
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

// Epochs count from 1. With 110 epochs and 10 of warm-up, "cosine" climbs linearly to lr at epoch
// 10, is still at lr at epoch 11 (t = 0) and ends at 0.01 lr at epoch 110 (t = 1). "plateau"
// returns lr unchanged, with no warm-up.
double scheduled_lr(const std::string& schedule, double lr, int64_t epoch, int64_t epochs, int64_t warmup_epochs) {
  if (schedule == "plateau") return lr;
  if (schedule != "cosine") {
    throw std::invalid_argument("lr schedule must be one of " + joined(lr_schedule_names()) + ", got '" + schedule +
                                "'");
  }
  if (warmup_epochs > 0 && epoch <= warmup_epochs) return lr * static_cast<double>(epoch) / static_cast<double>(warmup_epochs);
  const int64_t span = epochs - warmup_epochs;
  // With one epoch or less after the warm-up there is no curve to follow, and span - 1 would
  // divide by zero.
  if (span <= 1) return lr;
  const double t = static_cast<double>(epoch - warmup_epochs - 1) / static_cast<double>(span - 1);
  constexpr double floor = 0.01;
  constexpr double pi = 3.14159265358979323846;
  return lr * (floor + (1.0 - floor) * 0.5 * (1.0 + std::cos(pi * t)));
}

// The unsigned arithmetic wraps on overflow, and because the multiplier is odd, different seeds
// always give different generator seeds. Seed 0 becomes 1.
at::Generator member_generator(int64_t seed) {
  // Apart from the member's seed of LibTorch's global generator, so the two sequences differ.
  return at::make_generator<at::CPUGeneratorImpl>(static_cast<uint64_t>(seed) * 0x9E3779B97F4A7C15ULL + 1ULL);
}

}  // namespace tovra::rssp
