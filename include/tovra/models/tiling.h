// HyperspectralNet by tiles: the tile plan, the halo, the forward pass over a scene and the
// training step, so that memory follows a tile instead of the scene.
//
// A tile's read reaches `halo` pixels past it on every side the scene allows; for the
// encoder–decoder the read also starts on the network's pooling grid (so its pixels are
// pooled as in the scene) and spans at least two grid cells a side where the scene has them
// (batch normalisation at the bottleneck needs more than one value per channel in
// training). With a halo of the receptive field, every kept pixel sees what it sees in the
// whole scene.
//
// Which tiles a process runs is given as rank and world (tiles i with i % world == rank);
// summing the gradients over the processes is the caller's, who holds the collectives
// (rssp::TileShare): the network knows nothing of workers.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <torch/types.h>

#include "tovra/models/losses.h"

namespace tovra::models {

class HyperspectralNetImpl;

/// A scene read by windows, for scenes larger than memory: read(top, bottom, left, right)
/// gives rows [top, bottom) and columns [left, right) as (1, B, rows, columns) float32.
struct SceneWindows {
  int64_t bands = 0, height = 0, width = 0;
  std::function<torch::Tensor(int64_t top, int64_t bottom, int64_t left, int64_t right)> read;
};

/// The windows of a scene held in memory, x (1, B, H, W) (views, no copies).
SceneWindows windows_of(const torch::Tensor& x);

/// One tile: the pixels it keeps, rows [r0, r1) and columns [c0, c1), and the window read
/// for them, rows [top, bottom) and columns [left, right), which holds them.
struct Tile {
  int64_t r0 = 0, r1 = 0, c0 = 0, c1 = 0;
  int64_t top = 0, bottom = 0, left = 0, right = 0;
};

/// How a tile's window is laid around it: `halo` pixels each side (clipped to the scene), the
/// first row and column rounded down to a multiple of `align`, and at least `min_read` rows
/// and columns where the scene has them.
struct TileReads {
  int64_t halo = 0;
  int64_t align = 1;
  int64_t min_read = 0;
};

/// The reads the encoder–decoder of `net` needs: `halo`, on its pooling grid, two grid cells
/// at least.
TileReads network_reads(const HyperspectralNetImpl& net, int64_t halo);

/// Whether a pass with `tile_size` sees a height × width scene whole: tile_size 0, or a tile
/// that covers the scene.
bool covers_scene(int64_t tile_size, int64_t height, int64_t width);

/// The tiles of tile_size × tile_size pixels (smaller at the bottom and right edges) over a
/// height × width scene, row by row from the top left, with their windows.
/// c10::ValueError for a tile_size below 1, a negative halo or least read, or an alignment
/// below 1.
std::vector<Tile> plan_tiles(int64_t height, int64_t width, int64_t tile_size, const TileReads& reads);

/// The halo of a tiled pass, in pixels: `requested` (-1: the network's whole receptive
/// field) rounded up to the network's pooling grid: 144 with up to seven spectral blocks.
/// c10::ValueError for `requested` below -1.
int64_t tile_halo(const HyperspectralNetImpl& net, int64_t requested = -1);

/// The network's softmax (or, with `log`, log-softmax) probabilities (C, H, W) float32 on
/// the CPU for a scene, in inference mode. Where covers_scene(tile_size, H, W), the network
/// sees the whole scene at once (from `spectra`, net.spectra() of the whole scene, when
/// given). Otherwise by tiles of tile_size pixels a side, each read with tile_halo(net)
/// pixels around it and its centre kept: the spectral stack, the heavy part, sees only a few
/// neighbours, so the scene's spectral features run by tiles with that small halo, first
/// summed for the squeeze-and-excitation gate (the network's one mean over every pixel),
/// then gated and kept for the whole scene only as the encoder's first convolution (a few
/// channels); the rest of the encoder–decoder runs by tiles with the wide halo on the
/// pooling grid. Peak memory follows the tile; the map equals the whole-scene map, the
/// probabilities differ by float rounding only. c10::ValueError for a negative tile_size.
torch::Tensor scene_probabilities(HyperspectralNetImpl& net, const SceneWindows& scene, int64_t tile_size,
                                  bool log = false, const torch::Tensor* spectra = nullptr);

/// One training step's loss and gradients by tiles (the network in training mode, gradients
/// accumulated into its parameters; the caller zeroes them before and steps after). The
/// scene x (1, B, H, W) is cut into tiles of tile_size pixels a side; the tiles holding
/// pixels of `target` (1, H, W) above 0 are numbered in plan order and those with
/// i % world == rank run one by one, each read by network_reads(net, halo), and the loss of
/// a tile's own pixels, weighted by its share of the scene's scored pixels, is
/// back-propagated at once, so that memory holds one tile's activations. The summed loss of
/// the tiles run is returned. For the losses that are means over pixels ("ce",
/// "squared_ce", "focal") and a halo of the receptive field, the steps of all ranks together
/// equal the whole-scene step except that batch normalisation and the squeeze-and-excitation
/// gate see one tile's statistics; "dice" is averaged over tiles. With `bfloat16`, each
/// tile's forward pass runs under CpuBfloat16Scope. c10::ValueError for a tile_size below 1,
/// a negative halo or a rank outside [0, world); c10::Error for shapes other than these.
double tiled_training_step(HyperspectralNetImpl& net, const torch::Tensor& x, const torch::Tensor& target,
                           const Criterion& criterion, int64_t tile_size, int64_t halo, bool bfloat16,
                           int64_t rank = 0, int64_t world = 1);

}  // namespace tovra::models
