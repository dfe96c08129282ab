// The tile plan: every pixel kept by exactly one tile, and every tile's window as its reads ask.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "tovra/models/cubenet.h"
#include "tovra/models/tiling.h"

namespace {

using tovra::models::Tile;
using tovra::models::TileReads;

TEST(TilePlan, TilesCoverTheSceneOnceAndTheirWindowsHoldHaloGridAndLeastRead) {
  struct Case {
    int64_t height, width, tile;
    TileReads reads;
  };
  // Uneven edges, a halo of 0 where only the least read widens a window (at the bottom and
  // right edges it must grow up and left), a halo wider than the scene, no grid, and one
  // tile larger than the scene.
  for (const Case& c : {Case{100, 37, 16, {0, 16, 32}}, Case{301, 300, 48, {144, 16, 32}},
                        Case{50, 20, 7, {3, 1, 0}}, Case{70, 90, 25, {5, 16, 32}}, Case{31, 20, 40, {0, 16, 32}}}) {
    SCOPED_TRACE(::testing::Message() << c.height << " × " << c.width << " by tiles of " << c.tile << ", halo "
                                      << c.reads.halo << ", grid " << c.reads.align << ", least read " << c.reads.min_read);
    const std::vector<Tile> tiles = tovra::models::plan_tiles(c.height, c.width, c.tile, c.reads);
    torch::Tensor kept = torch::zeros({c.height, c.width}, torch::kLong);
    for (const Tile& t : tiles) {
      SCOPED_TRACE(::testing::Message() << "tile rows " << t.r0 << "–" << t.r1 << ", columns " << t.c0 << "–" << t.c1);
      kept.index({torch::indexing::Slice(t.r0, t.r1), torch::indexing::Slice(t.c0, t.c1)}) += 1;
      EXPECT_LE(t.r1 - t.r0, c.tile);
      EXPECT_LE(t.c1 - t.c0, c.tile);
      for (const auto& [lo, hi, first, last, size] :
           {std::tuple{t.r0, t.r1, t.top, t.bottom, c.height}, std::tuple{t.c0, t.c1, t.left, t.right, c.width}}) {
        EXPECT_GE(first, 0);
        EXPECT_LE(last, size);
        EXPECT_EQ(first % c.reads.align, 0);
        EXPECT_LE(first, std::max<int64_t>(0, lo - c.reads.halo));
        EXPECT_GE(last, std::min(size, hi + c.reads.halo));
        EXPECT_GE(last - first, std::min(size, c.reads.min_read));
      }
    }
    EXPECT_TRUE(kept.eq(1).all().item<bool>()) << "pixels kept by no tile or by several";
  }
  EXPECT_THROW(tovra::models::plan_tiles(10, 10, 0, {}), c10::ValueError);
  EXPECT_THROW(tovra::models::plan_tiles(10, 10, 4, {-1}), c10::ValueError);
}

TEST(TilePlan, TheHaloIsTheRequestOrTheReceptiveFieldOnThePoolingGrid) {
  tovra::models::HyperspectralNet net(tovra::models::HyperspectralNetOptions(4, 3).num_filters(1).num_blocks(2));
  for (const auto& [requested, halo] :
       {std::pair<int64_t, int64_t>{-1, 144}, {0, 0}, {1, 16}, {16, 16}, {17, 32}, {137, 144}}) {
    EXPECT_EQ(tovra::models::tile_halo(*net, requested), halo) << "requested " << requested;
  }
  EXPECT_THROW(tovra::models::tile_halo(*net, -2), c10::ValueError);
}

}  // namespace
