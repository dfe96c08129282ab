/*
 * Builds a synthetic hyperspectral scene with labels from a seed and writes it as MAT files or
 * GeoTIFFs. Random class spectra come first, then a map of regions, and each pixel is then mixed
 * from the spectra of its two nearest regions, lit, made noisy and stored as a scaled integer. All
 * randomness comes from one generator in sequence, so adding, removing or moving a draw changes
 * everything after it for the same seed.
 */
#include "tovra/data/sample_scene.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include <torch/torch.h>

#include "tovra/datasets/matfile.h"
#include "tovra/datasets/geotiff.h"
#include "tovra/datasets/nprandom.h"
#include "tovra/datasets/source.h"

namespace tovra::data {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A private generator: the scene must not depend on, or disturb, the process-wide one.
struct Draws {
  explicit Draws(int64_t seed) : rng(seed) {}
  double uniform(double lo, double hi) { return lo + (hi - lo) * rng.random_sample(); }
  double normal() {
    // random_sample lies in [0, 1), so this lies in (0, 1] and the logarithm below never sees
    // zero.
    const double u1 = 1.0 - rng.random_sample();
    const double u2 = rng.random_sample();
    // The Box-Muller transform; its second value is not kept, so each normal costs two uniform
    // draws.
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
  }
  datasets::NumpyRandomState rng;
};

struct Feature {
  double centre, width, depth;
};

// Reflectance of a sloped continuum with Gaussian absorption features, at position t ∈ [0, 1].
double reflectance(double level, double slope, const std::vector<Feature>& features, double t) {
  // Level is the value at mid-spectrum, t = 0.5, and slope the total change from the first band to
  // the last.
  double value = level + slope * (t - 0.5);
  for (const Feature& f : features) {
    value -= f.depth * std::exp(-0.5 * std::pow((t - f.centre) / f.width, 2));
  }
  return value;
}

}  // namespace

SampleScene make_sample_scene(const SampleSceneOptions& o) {
  // Labels are bytes with 0 kept for unlabelled pixels, which leaves 255 classes. The minimum of 4
  // bands also keeps the division by B - 1 below away from zero.
  if (o.height < 16 || o.width < 16 || o.bands < 4 || o.classes < 2 || o.classes > 255) {
    throw std::invalid_argument(
        "sample scene: needs at least 16 × 16 pixels, 4 bands and 2 to 255 classes");
  }
  Draws draws(o.seed);
  const int64_t H = o.height;
  const int64_t W = o.width;
  const int64_t B = o.bands;
  const int64_t K = o.classes;

  // Class spectra; classes 2k and 2k + 1 share their continuum and all features but one.
  std::vector<std::vector<double>> spectra(static_cast<std::size_t>(K), std::vector<double>(B));
  // Rounds up, so 5 classes give 3 pairs, and the inner loop's bound leaves the last pair with a
  // single member.
  for (int64_t pair = 0; pair < (K + 1) / 2; ++pair) {
    const double level = draws.uniform(0.25, 0.6);
    const double slope = draws.uniform(-0.2, 0.3);
    std::vector<Feature> shared;
    for (int i = 0; i < 3; ++i) {
      // A braced list is evaluated from left to right, so centre, width and depth are drawn in
      // that order.
      shared.push_back({draws.uniform(0.05, 0.95), draws.uniform(0.03, 0.12), draws.uniform(0.03, 0.12)});
    }
    for (int64_t member = 0; member < 2 && 2 * pair + member < K; ++member) {
      std::vector<Feature> features = shared;
      features.push_back({draws.uniform(0.1, 0.9), draws.uniform(0.02, 0.06), draws.uniform(0.04, 0.1)});
      const double own_level = level + draws.uniform(-0.03, 0.03);
      for (int64_t b = 0; b < B; ++b) {
        spectra[2 * pair + member][b] =
            reflectance(own_level, slope, features, static_cast<double>(b) / static_cast<double>(B - 1));
      }
    }
  }

  // Regions: Voronoi cells of a jittered grid of sites, classes dealt round-robin after a
  // shuffle so that every class gets at least one region.
  const int64_t grid = std::max<int64_t>(3, static_cast<int64_t>(std::ceil(std::sqrt(2.0 * K))));
  std::vector<std::pair<double, double>> sites;
  for (int64_t gy = 0; gy < grid; ++gy) {
    for (int64_t gx = 0; gx < grid; ++gx) {
      // The jitter keeps each site inside its own grid cell, in pixel units: with 60 rows and a
      // grid of 3, the first row of sites lies between rows 3 and 17.
      sites.emplace_back((gy + draws.uniform(0.15, 0.85)) * H / grid, (gx + draws.uniform(0.15, 0.85)) * W / grid);
    }
  }
  std::vector<int64_t> site_class(sites.size());
  for (std::size_t i = 0; i < sites.size(); ++i) site_class[i] = static_cast<int64_t>(i) % K;
  draws.rng.shuffle(site_class);

  // Smooth illumination over the scene.
  const double ix = draws.uniform(0.5, 2.0), iy = draws.uniform(0.5, 2.0), iphase = draws.uniform(0, 2 * kPi);

  torch::Tensor cube = torch::empty({H, W, B}, torch::kShort);
  // Zeroed because seam pixels are never written; the cube can start uninitialised since the loop
  // fills each of its bands.
  torch::Tensor labels = torch::zeros({H, W}, torch::kByte);
  auto cube_a = cube.accessor<int16_t, 3>();
  auto label_a = labels.accessor<uint8_t, 2>();
  for (int64_t r = 0; r < H; ++r) {
    for (int64_t c = 0; c < W; ++c) {
      // Nearest and second-nearest sites decide the class and the border mixing.
      double d1 = 1e300, d2 = 1e300;
      std::size_t s1 = 0, s2 = 0;
      for (std::size_t s = 0; s < sites.size(); ++s) {
        const double d = std::hypot(r + 0.5 - sites[s].first, c + 0.5 - sites[s].second);
        if (d < d1) {
          // The old nearest site must move to second place before it is overwritten.
          d2 = d1, s2 = s1, d1 = d, s1 = s;
        } else if (d < d2) {
          d2 = d, s2 = s;
        }
      }
      const int64_t k1 = site_class[s1];
      const int64_t k2 = site_class[s2];
      const double margin = (d2 - d1) / 2.0;  // distance to the cell border
      // Mixing is strongest on the border, where both spectra count half, and fades inward: 1.5
      // pixels away the neighbour's share is about 0.18.
      const double mix = k1 == k2 ? 0.0 : 0.5 * std::exp(-margin / 1.5);
      const double light = 1.0 + 0.12 * std::sin(ix * 2 * kPi * r / H + iy * 2 * kPi * c / W + iphase);
      for (int64_t b = 0; b < B; ++b) {
        const double value = light * ((1.0 - mix) * spectra[k1][b] + mix * spectra[k2][b]) + o.noise * draws.normal();
        // The clamp keeps the scaled value between -1000 and 30000, inside the range of int16_t.
        cube_a[r][c][b] = static_cast<int16_t>(std::lround(std::clamp(value, -0.1, 3.0) * 10000.0));
      }
      // Only the label is skipped; the cube already holds this pixel's mixed spectrum.
      if (k1 != k2 && margin < 0.9) continue;  // the unlabelled seam between regions
      // Shifts classes to start at 1, as 0 marks an unlabelled pixel.
      label_a[r][c] = static_cast<uint8_t>(k1 + 1);
    }
  }
  return {cube, labels};
}

std::pair<std::filesystem::path, std::filesystem::path> write_sample_scene(
    const std::filesystem::path& folder, const SampleSceneOptions& options) {
  std::filesystem::create_directories(folder);
  const SampleScene scene = make_sample_scene(options);
  const auto cube_path = folder / "sample_scene.mat";
  const auto gt_path = folder / "sample_scene_gt.mat";
  datasets::write_mat_file(cube_path, {{"sample_scene", scene.cube}});
  datasets::write_mat_file(gt_path, {{"sample_scene_gt", scene.labels}});
  return {cube_path, gt_path};
}

std::pair<std::filesystem::path, std::filesystem::path> write_sample_scene_geotiff(
    const std::filesystem::path& folder, const SampleSceneOptions& options) {
  std::filesystem::create_directories(folder);
  SampleScene scene = make_sample_scene(options);
  const auto cube_path = folder / "sample_scene.tif";
  const auto gt_path = folder / "sample_scene_gt.tif";
  datasets::write_cube_geotiff(cube_path, scene.cube);
  // Drops this function's hold on the cube once it is on disk, before the label map is converted
  // to 64-bit.
  scene.cube = torch::Tensor();
  // The ids run from 1 to the highest label present in the map, which is not necessarily the
  // requested number of classes.
  const int64_t classes = scene.labels.max().item<int64_t>();
  std::vector<int64_t> ids;
  for (int64_t k = 1; k <= classes; ++k) ids.push_back(k);
  datasets::write_class_geotiff(gt_path, scene.labels.to(torch::kLong), ids, std::nullopt);
  return {cube_path, gt_path};
}

}  // namespace tovra::data
