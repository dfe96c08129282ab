// The colours classes are drawn in, the same in pictures and in GeoTIFF colour tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tovra::utils {

using Rgb = std::array<uint8_t, 3>;

/// A fixed palette: the class at position `index` (from 1) of a scene's ascending classes
/// always gets the same colour (20 distinct colours, then they repeat); index 0, for
/// unlabelled pixels, is black.
inline Rgb class_colour(std::size_t index) {
  static const std::array<Rgb, 20> palette = {{
      {31, 119, 180}, {255, 127, 14}, {44, 160, 44},  {214, 39, 40},   {148, 103, 189},
      {140, 86, 75},  {227, 119, 194}, {188, 189, 34}, {23, 190, 207},  {174, 199, 232},
      {255, 187, 120}, {152, 223, 138}, {255, 152, 150}, {197, 176, 213}, {196, 156, 148},
      {247, 182, 210}, {219, 219, 141}, {158, 218, 229}, {127, 127, 127}, {57, 59, 121}}};
  if (index == 0) return {0, 0, 0};
  return palette[(index - 1) % palette.size()];
}

}  // namespace tovra::utils
