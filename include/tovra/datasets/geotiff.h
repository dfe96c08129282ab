// GeoTIFF writers: class maps with tovra's colour table, per-class probabilities and cubes,
// each written to a temporary name and renamed into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <torch/types.h>

#include "tovra/datasets/source.h"

namespace tovra::datasets {

/// Writes a class map (H, W) int64 as a GeoTIFF: tiled, DEFLATE-compressed, Byte or UInt16
/// by the largest class, 0 as no-data, with a colour table of tovra's palette (the colours
/// `visualize` draws `classes` in) and the class names; with `geo`, its geotransform and
/// projection. Written to a temporary name and renamed; std::runtime_error naming the file.
void write_class_geotiff(const std::filesystem::path& path, const torch::Tensor& map,
                         const std::vector<int64_t>& classes, const std::optional<GeoReference>& geo);

/// Writes a cube (H, W, B) int16 or float32 as a B-band GeoTIFF: tiled, pixel-interleaved
/// (a window's every band in one block), DEFLATE-compressed, BigTIFF beyond 4 GB.
void write_cube_geotiff(const std::filesystem::path& path, const torch::Tensor& cube,
                        const std::optional<GeoReference>& geo = std::nullopt);

/// Writes per-class probabilities (C, H, W) float32 as a C-band Float32 GeoTIFF, band k
/// described as "class <classes[k]>", with `geo` as above.
void write_probability_geotiff(const std::filesystem::path& path, const torch::Tensor& probabilities,
                               const std::vector<int64_t>& classes, const std::optional<GeoReference>& geo);

}  // namespace tovra::datasets
