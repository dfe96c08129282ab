/*
 * Splits a scene into disjoint tiles, each with a wider read window, so a network can run on
 * scenes too large for a single pass. plan_tiles fixes both rectangles, the network then runs on
 * the window, and centre_of keeps the tile's own pixels. scene_probabilities does this in three
 * passes for inference, since the gate needs a mean over the whole scene before later layers can
 * run. tiled_training_step accumulates gradients tile by tile; clearing them and stepping the
 * optimiser are left to the caller.
 */
#include "tovra/models/tiling.h"

#include <torch/torch.h>

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "tovra/models/cubenet.h"
#include "tovra/utils/interrupt.h"

namespace tovra::models {

using torch::indexing::Slice;

namespace {

// The window of a tile, rows and columns alike: [first, last) around the tile's [lo, hi) in
// an axis of `size` pixels.
std::pair<int64_t, int64_t> read_span(int64_t lo, int64_t hi, int64_t size, const TileReads& reads) {
  // The halo is cut off at the scene's edge, so border tiles get less context on that side.
  int64_t last = std::min(size, hi + reads.halo);
  // Starting from last - min_read widens short windows backwards, and rounding down to align can
  // only widen them further. With size 100, tile [96, 100), halo 0, align 8 and min_read 16,
  // min(96, 84) = 84 rounds to 80, giving [80, 100).
  const int64_t first = std::max<int64_t>(0, std::min(lo - reads.halo, last - reads.min_read)) / reads.align * reads.align;
  // Near the start there is no room to widen backwards, so the end moves instead: tile [0, 4) with
  // min_read 16 becomes [0, 16). An axis shorter than min_read is read whole.
  last = std::max(last, std::min(size, first + reads.min_read));
  return {first, last};
}

// The rows and columns of a tile's own pixels within a tensor (…, rows, columns) of its window.
torch::Tensor centre_of(const torch::Tensor& window, const Tile& t) {
  // Window offsets are scene coordinates less the window's origin: tile rows [64, 96) in a window
  // from 48 are rows 16 to 48. This holds only if the tensor keeps the window's height and width.
  return window.index({"...", Slice(t.r0 - t.top, t.r1 - t.top), Slice(t.c0 - t.left, t.c1 - t.left)});
}

}  // namespace

SceneWindows windows_of(const torch::Tensor& x) {
  TORCH_CHECK(x.dim() == 4 && x.size(0) == 1, "scene windows: expected a scene (1, B, H, W), got ", x.sizes());
  SceneWindows scene;
  scene.bands = x.size(1);
  scene.height = x.size(2);
  scene.width = x.size(3);
  // Capturing x by value keeps the tensor's storage alive as long as the reader; each read is a
  // view of it, not a copy.
  scene.read = [x](int64_t top, int64_t bottom, int64_t left, int64_t right) {
    return x.index({Slice(), Slice(), Slice(top, bottom), Slice(left, right)});
  };
  return scene;
}

// Windows starting on a multiple of the pooling grid have the same pooling cells as the whole
// scene; otherwise results would shift with the tiling.
TileReads network_reads(const HyperspectralNetImpl& net, int64_t halo) {
  const int64_t grid = net.pooling_grid();
  return TileReads{halo, grid, 2 * grid};
}

bool covers_scene(int64_t tile_size, int64_t height, int64_t width) {
  return tile_size == 0 || (tile_size >= height && tile_size >= width);
}

// Tiles come in row-major order and partition the scene, the last ones being cut short: height 100
// with tile_size 64 gives rows [0, 64) and [64, 100). Callers rely on this to count and write each
// pixel exactly once.
std::vector<Tile> plan_tiles(int64_t height, int64_t width, int64_t tile_size, const TileReads& reads) {
  TORCH_CHECK_VALUE(tile_size > 0 && reads.halo >= 0 && reads.align > 0 && reads.min_read >= 0,
                    "tiles: tile_size must be positive, the halo and the least read 0 or more and the alignment "
                    "positive, got ",
                    tile_size, ", ", reads.halo, ", ", reads.min_read, " and ", reads.align);
  std::vector<Tile> tiles;
  for (int64_t r0 = 0; r0 < height; r0 += tile_size) {
    for (int64_t c0 = 0; c0 < width; c0 += tile_size) {
      Tile t;
      t.r0 = r0, t.c0 = c0;
      t.r1 = std::min(height, r0 + tile_size), t.c1 = std::min(width, c0 + tile_size);
      std::tie(t.top, t.bottom) = read_span(t.r0, t.r1, height, reads);
      std::tie(t.left, t.right) = read_span(t.c0, t.c1, width, reads);
      tiles.push_back(t);
    }
  }
  return tiles;
}

int64_t tile_halo(const HyperspectralNetImpl& net, int64_t requested) {
  TORCH_CHECK_VALUE(requested >= -1, "tile halo: expected -1 (the receptive field) or 0 or more pixels, got ",
                    requested);
  const int64_t halo = requested < 0 ? net.receptive_field().whole : requested;
  const int64_t grid = net.pooling_grid();
  // Rounds up to whole grid cells: with a grid of 8, a halo of 13 becomes 16 and 16 stays 16.
  return (halo + grid - 1) / grid * grid;
}

torch::Tensor scene_probabilities(HyperspectralNetImpl& net, const SceneWindows& scene, int64_t tile_size, bool log,
                                  const torch::Tensor* spectra) {
  TORCH_CHECK_VALUE(tile_size >= 0, "scene probabilities: tile_size must be 0 (whole scene) or positive, got ",
                    tile_size);
  torch::InferenceMode guard;
  const auto normalise = [log](const torch::Tensor& scores) {
    return log ? torch::log_softmax(scores.to(torch::kFloat), 1) : torch::softmax(scores.to(torch::kFloat), 1);
  };
  const int64_t height = scene.height, width = scene.width;
  if (covers_scene(tile_size, height, width)) {
    // Precomputed spectra replace the scene read on this branch only; the tiled passes below
    // always read their windows from scene.
    const torch::Tensor scores =
        spectra != nullptr ? net.forward_spectra(*spectra) : net.forward(scene.read(0, height, 0, width));
    return normalise(scores)[0].to(torch::kCPU);
  }
  const auto spectral = [&](const Tile& t) {
    return net.spectral_3d->forward(net.spectra(scene.read(t.top, t.bottom, t.left, t.right)));
  };
  const ReceptiveField field = net.receptive_field();
  // Pass 1: the gate's mean of the spectral features over every pixel, summed by tiles.
  torch::Tensor sum;
  for (const Tile& t : plan_tiles(height, width, tile_size, TileReads{field.spectral})) {
    utils::check_interrupt();
    // Cropping before summing keeps halo pixels, which neighbouring tiles share, from counting
    // twice. Double precision limits rounding error over many pixels.
    const torch::Tensor part = centre_of(spectral(t), t).sum({2, 3}, false, torch::kDouble);
    sum = sum.defined() ? sum + part : part;
  }
  const torch::Tensor mean = (sum / static_cast<double>(height * width)).to(torch::kFloat);
  // One gate serves every tile; a mean taken per window would scale the same pixel differently
  // from tile to tile.
  const torch::Tensor gate = net.se_block->fc->forward(mean).view({1, -1, 1, 1});
  // Pass 2: the encoder's first convolution of the gated features, for the whole scene.
  torch::Tensor first;
  for (const Tile& t : plan_tiles(height, width, tile_size, TileReads{field.first})) {
    utils::check_interrupt();
    // The spectral features are computed again rather than kept from pass 1, so they are never
    // held for the whole scene at once.
    const torch::Tensor z = net.encoder->enc1->first(spectral(t) * gate);
    // Allocated at the first tile, when the channel count, type and device are known.
    // Uninitialised memory is fine because the tiles' centres fill it completely.
    if (!first.defined()) first = torch::empty({1, z.size(1), height, width}, z.options());
    first.index_put_({Slice(), Slice(), Slice(t.r0, t.r1), Slice(t.c0, t.c1)}, centre_of(z, t));
  }
  // Pass 3: the rest of the encoder–decoder by tiles with the receptive field's halo, read
  // from the pooling grid; each tile's centre kept.
  torch::Tensor out;
  for (const Tile& t : plan_tiles(height, width, tile_size, network_reads(net, tile_halo(net)))) {
    utils::check_interrupt();
    auto [bottleneck, skips] =
        net.encoder->forward_after_first(first.index({Slice(), Slice(), Slice(t.top, t.bottom), Slice(t.left, t.right)}));
    const torch::Tensor p = normalise(net.decoder->forward(bottleneck, skips))[0];
    if (!out.defined()) out = torch::empty({p.size(0), height, width}, torch::kFloat);
    out.index_put_({Slice(), Slice(t.r0, t.r1), Slice(t.c0, t.c1)}, centre_of(p, t).to(torch::kCPU));
  }
  return out;
}

double tiled_training_step(HyperspectralNetImpl& net, const torch::Tensor& x, const torch::Tensor& target,
                           const Criterion& criterion, int64_t tile_size, int64_t halo, bool bfloat16, int64_t rank,
                           int64_t world) {
  TORCH_CHECK(x.dim() == 4 && x.size(0) == 1 && target.dim() == 3 && target.size(1) == x.size(2) &&
                  target.size(2) == x.size(3),
              "tiled_training_step: expected x (1, B, H, W) and target (1, H, W), got ", x.sizes(), " and ",
              target.sizes());
  TORCH_CHECK_VALUE(tile_size > 0 && halo >= 0, "tiled_training_step: tile_size must be positive and halo 0 or more, got ",
                    tile_size, " and ", halo);
  // Every rank must be given the same scene, target and tile size, since each derives the tile
  // list on its own and takes its share by index.
  TORCH_CHECK_VALUE(world > 0 && rank >= 0 && rank < world, "tiled_training_step: rank must lie in [0, ", world,
                    "), got ", rank);
  const int64_t height = x.size(2), width = x.size(3);
  // The tiles with scored pixels, counted from a per-tile sum of the mask.
  const torch::Tensor scored = target[0].gt(0).to(torch::kCPU);
  std::vector<std::pair<Tile, int64_t>> tiles;
  int64_t total = 0;
  for (const Tile& t : plan_tiles(height, width, tile_size, network_reads(net, halo))) {
    const int64_t pixels = scored.index({Slice(t.r0, t.r1), Slice(t.c0, t.c1)}).sum().item<int64_t>();
    // A tile without labels would have weight 0, and a criterion that averages over scored pixels
    // would divide by zero on it.
    if (pixels == 0) continue;
    tiles.emplace_back(t, pixels);
    total += pixels;
  }
  double loss_sum = 0.0;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    // Dealing round-robin over the kept tiles only spreads the scored ones evenly: of 5 tiles and
    // 2 ranks, rank 0 takes 0, 2 and 4. A rank left without tiles runs no backward pass and
    // returns 0.
    if (static_cast<int64_t>(i) % world != rank) continue;
    utils::check_interrupt();
    const auto& [t, pixels] = tiles[i];
    torch::Tensor scores;
    {
      // The scope closes before the criterion, which sees float32 scores.
      const CpuBfloat16Scope precision(bfloat16);
      scores = net.forward(x.index({Slice(), Slice(), Slice(t.top, t.bottom), Slice(t.left, t.right)})).to(torch::kFloat);
    }
    // Weights use the total over all ranks' tiles. If the criterion averages over scored pixels,
    // tiles with 30 and 10 of them weigh 0.75 and 0.25, so the weighted losses add up to the
    // scene's mean.
    const torch::Tensor loss = criterion(centre_of(scores, t), target.index({Slice(), Slice(t.r0, t.r1), Slice(t.c0, t.c1)})) *
                               (static_cast<double>(pixels) / static_cast<double>(total));
    // Running backward inside the loop frees each tile's graph before the next forward, while
    // gradients add up in the parameters.
    loss.backward();
    loss_sum += loss.item<double>();
  }
  // This is the rank's share only; the scene's loss is the sum over ranks, not their average.
  return loss_sum;
}

}  // namespace tovra::models
