// One way in for scene files: a file is opened once, its variables or bands are listed
// once, and what is asked is read from the open file.
//
// A `.mat` file goes through matio (v4, v5 and v7.3; see matfile.h): it holds variables by
// name. Anything else goes through GDAL: an ENVI file (its .hdr or its data file), a
// GeoTIFF, an HDF5 or netCDF subdataset name, a VRT, or any raster GDAL opens. A raster is
// one array (H, W, B) whose bands are the spectral bands; a label raster's first band is
// its class map. Rasters carry what MAT files lack: the georeferencing (geotransform and
// projection), the pixels marked no-data (the bands' no-data value or mask), and the
// bands' wavelengths (ENVI headers, GDAL band metadata).
//
// Rasters are read by blocks of rows straight into the tensor (GDAL's windowed reads), so
// reading never holds a second copy; read_rows() reads a window for work that goes by tiles.
//
// Before anything is read: a raw raster (ENVI, EHdr, … : every layout GDAL reports as raw)
// must hold every value its header describes from its header offset on, since GDAL reads a
// file cut short as zeros; a raster with HDF5 inside may declare at most 1,032 times its file's
// size (deflate's largest ratio) before it is read in a child process; blocks far larger than
// the image are refused; FIFOs and devices are refused as scene files.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <torch/types.h>

namespace tovra::datasets {

/// One variable of a scene file as listed before its data is read: a MAT file's variable, or
/// a raster's one array.
struct SceneVariable {
  std::string name;
  std::vector<int64_t> shape;  ///< as scipy.io.loadmat reports it (see matfile.h)
  std::string matlab_class;    ///< "double", "single", "int16", "logical", "char", "struct", ...
};

/// Where a raster lies on the earth: GDAL's affine geotransform (x0, dx, rx, y0, ry, dy) and
/// the projection as WKT (either may be missing).
struct GeoReference {
  std::optional<std::array<double, 6>> transform;
  std::string projection_wkt;
};

class SceneSource {
 public:
  /// Opens `path`: a .mat file with matio (checked whole, see matfile.h), anything else with
  /// GDAL. std::runtime_error naming the file when neither can read it.
  static std::shared_ptr<SceneSource> open(const std::filesystem::path& path);

  virtual ~SceneSource() = default;
  SceneSource(const SceneSource&) = delete;
  SceneSource& operator=(const SceneSource&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// True for a GDAL raster, false for a MAT file.
  virtual bool is_raster() const = 0;

  /// The variables in file order. A raster lists one, named after its file, of shape
  /// (H, W, B) and the class of its first band's data type ("uint16", "single", …).
  const std::vector<SceneVariable>& variables() const { return variables_; }

  /// A variable as a row-major tensor of its shape (element types as read_mat_variable
  /// gives them). A raster has only its one array: (H, W, B), float32 for floating-point
  /// rasters and the widened integer type otherwise. std::out_of_range for an unknown name.
  virtual torch::Tensor read(const std::string& name) const = 0;

  /// Raster only: rows [row, row + rows) of every band as (rows, W, B) float32.
  virtual torch::Tensor read_rows(int64_t row, int64_t rows) const;

  /// Raster only: rows [row, row + rows) and columns [col, col + cols) of every band as
  /// (rows, cols, B) float32.
  virtual torch::Tensor read_window(int64_t row, int64_t rows, int64_t col, int64_t cols) const;

  /// Raster only: one band (numbered from 1) as (H, W), of its own type (widened).
  virtual torch::Tensor read_band(int64_t band) const;

  /// Georeferencing, for rasters that have it.
  const std::optional<GeoReference>& geo() const { return geo_; }

  /// False at the pixels a raster marks as no-data in any band (its no-data value or its
  /// mask band); none when every pixel is valid (and for MAT files).
  virtual std::optional<torch::Tensor> valid_pixels() const { return std::nullopt; }

  /// The bands' centre wavelengths in nanometres, when the raster says (empty otherwise).
  const std::vector<double>& wavelengths_nm() const { return wavelengths_nm_; }

 protected:
  explicit SceneSource(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
  std::vector<SceneVariable> variables_;
  std::optional<GeoReference> geo_;
  std::vector<double> wavelengths_nm_;
};

/// Rows of a (rows, width, bands) strip of `element_bytes` values that make about 64 MB (at
/// least one): the unit in which rasters are read, written and normalised.
int64_t rows_per_strip(int64_t width, int64_t bands, int64_t element_bytes);

/// A path's extension in lower case (".mat", ".tif", … or empty).
std::string lower_extension(const std::filesystem::path& path);

/// Whether a path names a MAT file: by its extension (any case), or by the header a v5 or
/// v7.3 MAT file holds whatever it is named.
bool is_mat_path(const std::filesystem::path& path);

}  // namespace tovra::datasets
