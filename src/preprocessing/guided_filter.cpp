#include "tovra/preprocessing/guided_filter.h"

#include <torch/torch.h>

#include <algorithm>
#include <cmath>

namespace tovra::preprocessing {
namespace {

// The mean of every (2r + 1)² window of x (N, H, W), windows cut at the border: summed
// directly (no running sums, whose differences lose the small variances in float32).
torch::Tensor box_mean(const torch::Tensor& x, int64_t radius) {
  const int64_t k = 2 * radius + 1;
  return torch::avg_pool2d(x.unsqueeze(0), {k, k}, {1, 1}, {radius, radius}, /*ceil_mode=*/false,
                           /*count_include_pad=*/false)
      .squeeze(0);
}

}  // namespace

torch::Tensor principal_guide(const RowReader& read, int64_t bands, int64_t height, int64_t width,
                              int64_t strip_rows, int64_t components) {
  TORCH_CHECK_VALUE(bands > 0 && height > 0 && width > 0, "principal_guide: the scene is empty (", bands, " bands, ",
                    height, " × ", width, " pixels)");
  TORCH_CHECK_VALUE(components > 0, "principal_guide: components must be positive, got ", components);
  TORCH_CHECK_VALUE(strip_rows > 0, "principal_guide: strip_rows must be positive, got ", strip_rows);
  torch::NoGradGuard no_grad;
  const auto strip = [&](int64_t top) {
    const int64_t bottom = std::min(height, top + strip_rows);
    const torch::Tensor x = read(top, bottom);
    TORCH_CHECK_VALUE(x.dim() == 3 && x.size(0) == bands && x.size(1) == bottom - top && x.size(2) == width,
                      "principal_guide: rows ", top, "–", bottom, " came as ", x.sizes(), ", expected (", bands, ", ",
                      bottom - top, ", ", width, ")");
    return x.reshape({bands, -1}).to(torch::kCPU, torch::kDouble);
  };
  // First pass: the bands' means and covariance, in double precision.
  torch::Tensor sum = torch::zeros({bands}, torch::kDouble);
  torch::Tensor gram = torch::zeros({bands, bands}, torch::kDouble);
  for (int64_t top = 0; top < height; top += strip_rows) {
    const torch::Tensor x = strip(top);
    sum += x.sum(1);
    gram += torch::mm(x, x.t());
  }
  const double n = static_cast<double>(height * width);
  const torch::Tensor mean = sum / n;
  const torch::Tensor cov = gram / n - torch::outer(mean, mean);
  // Standardised bands: the correlation matrix. A band without variance (relative to the
  // largest) is left out rather than divided by zero.
  const torch::Tensor variance = cov.diagonal().clamp_min(0.0);
  const double largest = variance.max().item<double>();
  const torch::Tensor inv_std =
      torch::where(variance > largest * 1e-12 + 1e-300, variance.rsqrt(), torch::zeros_like(variance));
  const torch::Tensor corr = cov * torch::outer(inv_std, inv_std);
  const int64_t kept = std::min(components, bands);
  // eigh lists eigenvalues in ascending order: the last `kept` vectors, largest first.
  const torch::Tensor vectors = std::get<1>(torch::linalg_eigh(corr)).narrow(1, bands - kept, kept).flip({1});
  const torch::Tensor projection = inv_std.unsqueeze(1) * vectors;  // (B, kept): raw band → component
  const torch::Tensor offset = -torch::mv(projection.t(), mean);    // (kept)
  // Second pass: the components of every pixel.
  torch::Tensor guide = torch::empty({kept, height, width}, torch::kFloat);
  for (int64_t top = 0; top < height; top += strip_rows) {
    const int64_t rows = std::min(strip_rows, height - top);
    const torch::Tensor z = torch::mm(projection.t(), strip(top)) + offset.unsqueeze(1);
    guide.narrow(1, top, rows).copy_(z.view({kept, rows, width}));
  }
  // Each component scaled to [0, 1], so that ε means the same on every scene.
  const torch::Tensor flat = guide.view({kept, -1});
  const torch::Tensor low = std::get<0>(flat.min(1)).unsqueeze(1);
  const torch::Tensor range = std::get<0>(flat.max(1)).unsqueeze(1) - low;
  flat.sub_(low).mul_(torch::where(range > 0, range.reciprocal(), torch::zeros_like(range)));
  return guide;
}

torch::Tensor principal_guide(const torch::Tensor& cube, int64_t components) {
  TORCH_CHECK_VALUE(cube.dim() == 3, "principal_guide: the cube must be (B, H, W), got ", cube.sizes());
  const int64_t bands = cube.size(0), height = cube.size(1), width = cube.size(2);
  // Strips of about 64 MB in double precision.
  const int64_t strip_rows = std::max<int64_t>(1, (int64_t{8} << 20) / std::max<int64_t>(1, bands * width));
  return principal_guide([&cube](int64_t top, int64_t bottom) { return cube.slice(1, top, bottom); }, bands, height,
                         width, strip_rows, components);
}

torch::Tensor guided_filter(const torch::Tensor& guide, const torch::Tensor& probabilities, int64_t radius,
                            double eps) {
  TORCH_CHECK_VALUE(guide.dim() == 3 && probabilities.dim() == 3 && guide.size(1) == probabilities.size(1) &&
                        guide.size(2) == probabilities.size(2),
                    "guided_filter: expected a guide (C, H, W) and probabilities (K, H, W) of the same pixels, got ",
                    guide.sizes(), " and ", probabilities.sizes());
  TORCH_CHECK_VALUE(radius >= 0, "guided_filter: radius must be 0 or positive, got ", radius);
  TORCH_CHECK_VALUE(std::isfinite(eps) && eps > 0.0, "guided_filter: eps must be positive, got ", eps);
  if (radius == 0) return probabilities;
  torch::NoGradGuard no_grad;
  const torch::Tensor I = guide.to(torch::kCPU, torch::kFloat).contiguous();
  const torch::Tensor p = probabilities.to(torch::kCPU, torch::kFloat).contiguous();
  const int64_t c = I.size(0), height = I.size(1), width = I.size(2);
  const torch::Tensor mean_I = box_mean(I, radius);
  // The guide's covariance in every window, ridged, and its inverse: (H·W, C, C).
  const torch::Tensor products =
      box_mean((I.unsqueeze(0) * I.unsqueeze(1)).view({c * c, height, width}), radius).view({c, c, height, width});
  const torch::Tensor sigma = products - mean_I.unsqueeze(0) * mean_I.unsqueeze(1) +
                              eps * torch::eye(c, torch::kFloat).view({c, c, 1, 1});
  const torch::Tensor inverse =
      torch::linalg_inv(sigma.permute({2, 3, 0, 1}).contiguous()).permute({2, 3, 0, 1});  // (C, C, H, W)
  torch::Tensor q = torch::empty_like(p);
  for (int64_t k = 0; k < p.size(0); ++k) {
    const torch::Tensor pk = p.narrow(0, k, 1);
    const torch::Tensor mean_p = box_mean(pk, radius);
    const torch::Tensor cov_Ip = box_mean(I * pk, radius) - mean_I * mean_p;  // (C, H, W)
    const torch::Tensor a = (inverse * cov_Ip.unsqueeze(0)).sum(1);          // (C, H, W)
    const torch::Tensor b = mean_p - (a * mean_I).sum(0, /*keepdim=*/true);  // (1, H, W)
    q.narrow(0, k, 1).copy_((box_mean(a, radius) * I).sum(0, /*keepdim=*/true) + box_mean(b, radius));
  }
  q.clamp_(0.0, 1.0);
  q.div_(q.sum(0, /*keepdim=*/true).clamp_min(1e-12));
  return q;
}

}  // namespace tovra::preprocessing
