// The pictures of a run (`tovra visualize`): the prediction and the ground truth as class maps
// with a legend (the colours every tovra picture and GeoTIFF gives each class), the error map
// of the labelled pixels with its OA, a false-colour composite of three bands, and the
// training curves of every node. PNG files, each written to a temporary name and renamed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tovra::pictures {

/// What to draw, and where. Empty paths are left out; at least one input must be given.
struct PictureOptions {
  std::string pred;        ///< prediction written by predict (.mat variable `pred_key`, or a GeoTIFF)
  std::string gt;          ///< label map (MAT file or raster)
  std::string data;        ///< cube (MAT file or raster), for the false-colour composite
  std::string history;     ///< training_history.csv, for the curves
  std::string out_dir;     ///< folder of the pictures (made when missing)
  std::string pred_key;    ///< default "prediction"
  std::string labels_key;  ///< detected when empty
  std::string data_key;    ///< detected when empty
  std::vector<int64_t> bands;   ///< red, green, blue band indices (default 25 %, 13 %, 7 % of the bands)
  std::vector<double> rgb_nm;   ///< or the wavelengths nearest which to take them (rasters that give them)
};

/// Draws prediction.png, ground_truth.png, errors.png (both maps given), false_colour.png and
/// curves_<node>.png into out_dir as the inputs allow, and returns the files written.
/// std::invalid_argument for options that do not fit the inputs (and for a picture that
/// would be drawn over an input), std::runtime_error naming the file that cannot be read or
/// written.
std::vector<std::filesystem::path> draw_pictures(const PictureOptions& options);

}  // namespace tovra::pictures
