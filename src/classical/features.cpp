/*
 * Turns a (B, H, W) scene into rows of features, one row a pixel: the bands, their means over a
 * square window, or both. feature_image builds an (F, H, W) image; features_at and
 * features_of_window take (N, F) rows from such an image, at listed pixels or over a rectangle.
 * fit_scaling derives a mean and a scale for each column of such rows, and standardise applies
 * them.
 */
#include "tovra/classical/features.h"

#include <torch/torch.h>

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace tovra::classical {

const std::vector<std::string>& feature_names() {
  static const std::vector<std::string> names = {"stacked", "mean"};
  return names;
}

void check_window(int64_t spatial, const char* what) {
  // An odd size has a centre pixel with spatial / 2 pixels on either side (5 has 2), which the
  // padding and margins below rely on.
  if (spatial < 1 || spatial % 2 == 0 || spatial > 4095) {
    throw std::invalid_argument(fmt::format("{} must be an odd window size of 1 to 4095 pixels, got {}", what, spatial));
  }
}

void check_feature(const std::string& feature) {
  if (std::find(feature_names().begin(), feature_names().end(), feature) == feature_names().end()) {
    throw std::invalid_argument("feature must be 'stacked' or 'mean', got '" + feature + "'");
  }
}

torch::Tensor window_mean(const torch::Tensor& data, int64_t spatial) {
  TORCH_CHECK(data.dim() == 3, "window_mean: data must be (B, H, W), got ", data.sizes());
  check_window(spatial);
  const torch::Tensor x = data.to(torch::kFloat);
  // A one-pixel window is its own mean. If data is already float, `to` makes no copy and the
  // result shares its memory.
  if (spatial == 1) return x;
  torch::NoGradGuard no_grad;
  // Padding left out of the count: a border pixel's mean is over the window's pixels inside
  // the scene. Each output sums its own window in a fixed order, so a window read of the
  // scene gives the same values as the whole scene.
  const int64_t h = spatial / 2;
  // Padding by h keeps the size: with spatial 5, H + 2·2 − 5 + 1 = H.
  return torch::avg_pool2d(x.unsqueeze(0), {spatial, spatial}, {1, 1}, {h, h}, /*ceil_mode=*/false,
                           /*count_include_pad=*/false)
      .squeeze(0);
}

torch::Tensor feature_image(const torch::Tensor& data, int64_t spatial, const std::string& feature) {
  check_feature(feature);
  const torch::Tensor mean = window_mean(data, spatial);
  // At size 1 the mean equals the bands, so stacking would only repeat them. Otherwise 'stacked'
  // gives 2B features, bands first.
  if (spatial == 1 || feature == "mean") return mean;
  return torch::cat({data.to(torch::kFloat), mean}, 0);
}

torch::Tensor features_at(const torch::Tensor& image, const torch::Tensor& coords) {
  TORCH_CHECK(image.dim() == 3 && coords.dim() == 2 && coords.size(1) == 2,
              "features_at: image must be (F, H, W) and coords (N, 2), got ", image.sizes(), " and ", coords.sizes());
  if (coords.size(0) == 0) return torch::empty({0, image.size(0)}, torch::kFloat);
  const torch::Tensor c = coords.to(torch::kLong);
  // Each coordinate is (row, column). Indexing gives (F, N), hence the transpose.
  return image.index({torch::indexing::Slice(), c.select(1, 0), c.select(1, 1)}).t().contiguous();
}

torch::Tensor features_of_window(const WindowReader& read, int64_t height, int64_t width, int64_t top, int64_t bottom,
                                 int64_t left, int64_t right, int64_t spatial, const std::string& feature) {
  check_window(spatial);
  TORCH_CHECK(0 <= top && top < bottom && bottom <= height && 0 <= left && left < right && right <= width,
              "features_of_window: window [", top, ", ", bottom, ") × [", left, ", ", right,
              ") outside the scene of ", height, " × ", width, " pixels");
  const int64_t h = spatial / 2;
  // Reads a margin of h pixels, clipped to the scene, so border means see their full window: with
  // h = 2, rows [1, 20) are read as [0, 22).
  const int64_t t = std::max<int64_t>(0, top - h), b = std::min(height, bottom + h);
  const int64_t l = std::max<int64_t>(0, left - h), r = std::min(width, right + h);
  const torch::Tensor image = feature_image(read(t, b, l, r), spatial, feature);
  using torch::indexing::Slice;
  // Cuts the margin off again, in the read's own coordinates: in that example rows [1, 20). The
  // result is in row-major pixel order.
  const torch::Tensor centre = image.index({Slice(), Slice(top - t, bottom - t), Slice(left - l, right - l)});
  return centre.reshape({centre.size(0), -1}).t().contiguous();
}

FeatureScaling fit_scaling(const torch::Tensor& x) {
  TORCH_CHECK(x.dim() == 2 && x.size(0) > 0, "fit_scaling: x must be (N, d) with N > 0, got ", x.sizes());
  // Two passes over blocks of rows in double precision: no double copy of a whole scene.
  constexpr int64_t kBlock = 65536;
  const int64_t n = x.size(0);
  torch::Tensor sum = torch::zeros({x.size(1)}, torch::kDouble);
  for (int64_t i = 0; i < n; i += kBlock) sum += x.slice(0, i, std::min(n, i + kBlock)).to(torch::kDouble).sum(0);
  const torch::Tensor mean = sum / static_cast<double>(n);
  torch::Tensor squares = torch::zeros({x.size(1)}, torch::kDouble);
  for (int64_t i = 0; i < n; i += kBlock) {
    squares += (x.slice(0, i, std::min(n, i + kBlock)).to(torch::kDouble) - mean).pow(2).sum(0);
  }
  torch::Tensor scale = (squares / static_cast<double>(n)).sqrt().to(torch::kFloat);
  // A constant column has deviation 0; dividing by 1 instead makes it 0 rather than 0 / 0. The
  // test follows the conversion to float, so it also catches deviations that round to 0 there.
  scale = torch::where(scale > 0, scale, torch::ones_like(scale));
  return {mean.to(torch::kFloat), scale};
}

torch::Tensor standardise(const torch::Tensor& x, const FeatureScaling& scaling) {
  TORCH_CHECK(x.dim() == 2 && x.size(1) == scaling.mean.numel(), "standardise: x must be (N, ",
              scaling.mean.numel(), "), got ", x.sizes());
  return ((x.to(torch::kFloat) - scaling.mean) / scaling.scale).contiguous();
}

}  // namespace tovra::classical
