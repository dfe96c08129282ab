/*
 * Makes small labelled scenes for tests, one as tensors in memory and one as files on disk.
 */
#include "scenes.h"

#include <torch/torch.h>

#include "tovra/data/sample_scene.h"
#include "tovra/datasets/cubeset.h"

namespace tovra::testing {

TinyScene tiny_scene(int64_t height, int64_t width, int64_t bands, int64_t classes, double noise,
                     int64_t seed) {
  // Seeds torch's global generator, which randn draws from below; the split has its own fixed
  // seed, 42.
  torch::manual_seed(seed);
  torch::Tensor labels = torch::zeros({height, width}, torch::kLong);
  // With width 32 and 4 classes a stripe is 31 / 4 = 7 columns: class 1 fills columns 1 to 7 and
  // class 4 columns 22 to 28, while column 0, columns 29 to 31 and row 0 stay 0.
  const int64_t stripe = (width - 1) / classes;
  for (int64_t k = 0; k < classes; ++k) {
    labels.narrow(0, 1, height - 1).narrow(1, 1 + k * stripe, stripe).fill_(k + 1);
  }
  const torch::Tensor t = torch::linspace(0, 1, bands);
  torch::Tensor spectra = torch::zeros({classes + 1, bands});
  for (int64_t k = 1; k <= classes; ++k) {
    spectra[k] = torch::sin(t * 3.14159 * static_cast<double>(k)) + 0.3 * static_cast<double>(k) * t;
  }
  // Picking a spectrum per pixel gives (H * W, bands); the transpose puts bands first before the
  // reshape.
  torch::Tensor cube = spectra.index({labels.view(-1)}).t().reshape({bands, height, width});
  cube = cube + noise * torch::randn({bands, height, width});
  cube = (cube - cube.mean()) / cube.std(false);
  const auto split = datasets::split_labelled_pixels(labels, 0.2, 0.1, 42);
  return {cube.contiguous(), labels, split.train_coords, split.val_coords, split.test_coords, classes + 1};
}

std::pair<std::filesystem::path, std::filesystem::path> write_small_sample_scene(const std::filesystem::path& stem) {
  data::SampleSceneOptions o;
  o.height = 32;
  o.width = 32;
  o.bands = 12;
  o.classes = 4;
  return data::write_sample_scene(stem, o);
}

}  // namespace tovra::testing
