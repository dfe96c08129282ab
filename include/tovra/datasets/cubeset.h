// One labelled hyperspectral scene from two MATLAB files: a normalised cube with the bands
// first, the global label map, and a seeded per-class split of the labelled pixels.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <torch/data/datasets/base.h>
#include <torch/types.h>

#include "tovra/datasets/matfile.h"
#include "tovra/datasets/source.h"

namespace tovra::datasets {

/// The largest class id a label map may hold. A network, its optimiser and the encoder's
/// pre-training head are sized by the largest label (the class count is largest + 1), so a
/// single stray pixel of 2^25 would ask for gigabytes: label values must be whole numbers
/// from 0 (unlabelled) to this bound, and a map that holds another value is refused with the
/// value and its pixel. Negative and fractional values are refused too, not truncated or
/// made unlabelled.
inline constexpr int64_t kMaxLabel = 65535;

/// std::invalid_argument "<what>: pixel (row r, column c) holds v; labels must be whole
/// numbers from 0 (unlabelled) to 65535" for the first such pixel of `values` (H, W) in
/// row-major order, of any element type; pixels where `valid` (H, W) is false are skipped.
void check_label_values(const torch::Tensor& values, const std::optional<torch::Tensor>& valid,
                        const std::string& what);

/// Keyword values of HyperspectralDataset.
struct HyperspectralDatasetOptions {
  std::string split = "train";  ///< "train", "val" or "test": the set this instance exposes
  double train_ratio = 0.2;     ///< share of each class's pixels given to training
  double val_ratio = 0.1;       ///< share of each class's pixels given to validation
  std::optional<std::string> data_key;    ///< cube variable; detected when either key is unset
  std::optional<std::string> labels_key;  ///< label-map variable
  int64_t seed = 42;            ///< seed of the process-wide NumPy-compatible generator
  bool use_fp16 = false;        ///< min-max scaling to [0, 1] instead of standardisation
  bool print_split_line = true; ///< print "<split>: <n> pixels across <K> classes"
};

/// The scene as one sample: `get(i)` is (cube (B, H, W), split mask (H, W)) for every i.
///
/// Construction reads the cube (H, W, B) and the label map (H, W), normalises the cube with
/// one global minimum/maximum or mean/standard deviation (float32), permutes it to (B, H, W),
/// and splits the labelled pixels (label > 0) class by class: for each class id ascending,
/// its pixels in row-major order are shuffled with the process-wide generator seeded once
/// with `seed` (NumPy's legacy np.random.seed + np.random.shuffle, pixel for pixel), and the
/// first max(1, trunc(n × train_ratio)) go to training, the next max(1, trunc(n × val_ratio))
/// to validation, the rest to test. Prints "<split>: <n> pixels across <K> classes".
///
/// Errors: undetectable keys and bad arguments are std::invalid_argument; a variable missing
/// from its file is std::out_of_range; unreadable files are std::runtime_error. A cube that is
/// not three-dimensional, a label map whose size differs from the cube's rows and columns, a
/// cube with NaN or infinite values, and a label map without any labelled pixel are
/// std::invalid_argument naming the file and what is wrong, and so is a label map holding a
/// value other than a whole number from 0 to kMaxLabel (see check_label_values).
class HyperspectralDataset : public torch::data::datasets::Dataset<HyperspectralDataset> {
 public:
  HyperspectralDataset(const std::filesystem::path& data_path,
                       const std::filesystem::path& gt_path,
                       const HyperspectralDatasetOptions& options = {});

  /// (data, split_mask), whatever `index` is.
  torch::data::Example<> get(size_t index) override;
  /// Always 1: the scene is one sample.
  torch::optional<size_t> size() const override { return 1; }

  torch::Tensor data;          ///< float32 (B, H, W), normalised
  torch::Tensor labels;        ///< int64 (H, W), 0 = unlabelled
  int64_t num_bands = 0;       ///< B
  int64_t num_classes = 0;     ///< largest label + 1
  torch::Tensor train_coords;  ///< int64 (N, 2), (row, column) rows
  torch::Tensor val_coords;
  torch::Tensor test_coords;
  torch::Tensor coords;        ///< the set chosen by `split` (shares storage with it)
  torch::Tensor split_mask;    ///< int64 (H, W): the label at `coords`, 0 elsewhere
  std::string data_key;        ///< the cube's variable name, given or detected
  std::string labels_key;      ///< the label map's variable name
};

/// What a raster adds to a scene (empty for MAT files).
struct RasterInfo {
  std::optional<GeoReference> geo;     ///< the cube's georeferencing (else the labels')
  std::vector<double> wavelengths_nm;  ///< the bands' wavelengths, when the raster says
  std::optional<torch::Tensor> valid;  ///< (H, W) bool: false at no-data pixels
};

/// A labelled scene as read from its two files, before any split.
struct LabelledScene {
  torch::Tensor data;      ///< float32 (B, H, W), normalised
  torch::Tensor labels;    ///< int64 (H, W), 0 = unlabelled
  int64_t num_bands = 0;   ///< B
  int64_t num_classes = 0; ///< largest label + 1
  std::string data_key;    ///< the cube's variable name, given or detected
  std::string labels_key;  ///< the label map's variable name
  RasterInfo raster;       ///< georeferencing, wavelengths, no-data (rasters only)
};

/// Reads, checks and normalises a scene the way HyperspectralDataset does, without
/// splitting it: keys detected with _find_keys on the merged variable lists unless both are
/// given; the cube (H, W, B) and the label map (H, W) checked for rank, size, finite values
/// and at least one labelled pixel. Errors as HyperspectralDataset's.
///
/// Either file may be a raster GDAL reads (see source.h): the cube's bands are then the
/// raster's bands (two at least), the labels the first band of the label raster, which must
/// lie on the cube's grid. Pixels either raster marks as no-data are unlabelled, and the
/// cube's statistics leave them out (they take the mean, or the minimum with use_fp16).
/// With `one_line_key_errors`, keys that cannot be detected fail in one line naming both
/// files and what they hold (the runs' wording) instead of _find_keys's message.
LabelledScene load_labelled_scene(const std::filesystem::path& data_path,
                                  const std::filesystem::path& gt_path,
                                  const std::optional<std::string>& data_key,
                                  const std::optional<std::string>& labels_key, bool use_fp16,
                                  bool one_line_key_errors = false);

/// Picks the cube and label-map variables among a file's entries: the last entry with three
/// axes is the cube, the last with two axes the label map; names starting with "__" are
/// skipped. Returns (data key, labels key); std::invalid_argument when either is missing.
std::pair<std::string, std::string> _find_keys(const std::vector<MatEntry>& mat);

/// The three sets of a per-class split of the labelled pixels of `labels` (int64 (H, W)),
/// as HyperspectralDataset makes it; seeds the process-wide generator with `seed`.
struct PixelSplit {
  torch::Tensor train_coords, val_coords, test_coords;
};
PixelSplit split_labelled_pixels(const torch::Tensor& labels, double train_ratio,
                                 double val_ratio, int64_t seed);

/// The draws of the per-class splits: the row-major flat indices of the labelled pixels of
/// `labels` (an (H, W) map), grouped by class, after seeding the process-wide NumPy-compatible
/// generator with `seed` and shuffling each group (classes ascending, each in row-major order
/// before its shuffle), as np.random.seed and np.random.shuffle do. std::invalid_argument
/// when no pixel is labelled.
std::map<int64_t, std::vector<int64_t>> shuffled_pixels_by_class(const torch::Tensor& labels, int64_t seed);

/// (N, 2) int64 (row, column) coordinates of row-major flat pixel indices of a map `width`
/// pixels wide, in the order given.
torch::Tensor coords_from_flat(const std::vector<int64_t>& flat, int64_t width);

/// An (H, W) int64 map holding `labels` at the pixels of `coords` and 0 elsewhere.
torch::Tensor coords_to_mask(const torch::Tensor& coords, const torch::Tensor& labels);

/// Normalises a float32 (H, W, B) cube with one set of global statistics, in float32:
/// min-max to [0, 1] when `use_fp16`, else (value − mean) / (population std + 1e-8).
/// With `valid` (H, W), the statistics come from the valid pixels and the others take the
/// mean (or the minimum). Returns the cube as (B, H, W).
torch::Tensor normalise_cube(const torch::Tensor& cube_hwb, bool use_fp16,
                             const std::optional<torch::Tensor>& valid = std::nullopt);

/// std::invalid_argument naming both files when two georeferenced rasters lie on different
/// grids (their geotransforms differ).
void check_same_grid(const SceneSource& data, const SceneSource& gt);

/// Spectral binning: every `group` adjacent bands of `cube` (bands along `band_dim`) averaged
/// into one, the last group holding the bands left over, so ceil(B / group) bands. group 1
/// returns the cube itself. Neighbouring bands of a finely sampled spectrum (AVIRIS: 10 nm)
/// are strongly correlated: their mean keeps the spectrum's shape, divides independent
/// sensor noise by √group and every layer that runs per band (the spectral 3D stack, the
/// spectral encoder) costs about 1 / group as much.
torch::Tensor bin_bands(const torch::Tensor& cube, int64_t group, int64_t band_dim = 0);

/// Bands after binning `bands` by `group`: ceil(bands / group).
int64_t binned_band_count(int64_t bands, int64_t group);

/// The mean wavelength of each group of bands (empty stays empty).
std::vector<double> bin_wavelengths(const std::vector<double>& nm, int64_t group);

/// A scene cube for prediction, with what its raster says about it.
struct SceneCube {
  torch::Tensor data;  ///< (B, H, W), normalised
  std::string name;    ///< the variable (MAT) or the raster's name
  RasterInfo raster;
};

/// The cube of an open scene file: variable `key` of a MAT file (else its last
/// three-dimensional one), or a raster's bands; checked and normalised as the dataset does.
SceneCube load_scene_cube(const SceneSource& source, const std::optional<std::string>& key, bool use_fp16);

/// A raster scene read by windows, for scenes larger than memory: what load_scene_cube gives,
/// without holding the cube. The normalisation's statistics come from two passes over the
/// raster's rows; a window is then normalised as the whole cube would be (equal to rounding
/// in the statistics' last bits).
struct CubeWindows {
  std::string name;
  int64_t bands = 0, height = 0, width = 0;
  RasterInfo raster;
  /// Rows [top, bottom) and columns [left, right) as (1, B, bottom − top, right − left)
  /// float32, normalised (no-data pixels as the whole cube fills them).
  std::function<torch::Tensor(int64_t top, int64_t bottom, int64_t left, int64_t right)> read;
};

/// The windows of a raster's cube (see CubeWindows); checked as load_scene_cube checks it.
/// std::invalid_argument for a MAT file.
CubeWindows raster_cube_windows(const std::shared_ptr<const SceneSource>& source, const std::optional<std::string>& key,
                                bool use_fp16);

/// A scene cube for prediction: variable `key` of the file, or its last three-dimensional
/// variable; checked (three axes, finite values) and normalised as the dataset does.
/// Returns (data (B, H, W), the variable's name).
std::pair<torch::Tensor, std::string> load_cube(const std::filesystem::path& path,
                                                const std::optional<std::string>& key,
                                                bool use_fp16);

/// A label map: variable `key` of the file, or its last two-dimensional variable (a
/// raster's first band, no-data pixels unlabelled); int64; checked to be (height, width) and
/// to hold whole numbers from 0 to kMaxLabel (check_label_values).
std::pair<torch::Tensor, std::string> load_label_map(const SceneSource& source,
                                                     const std::optional<std::string>& key,
                                                     int64_t height, int64_t width);
std::pair<torch::Tensor, std::string> load_label_map(const std::filesystem::path& path,
                                                     const std::optional<std::string>& key,
                                                     int64_t height, int64_t width);

}  // namespace tovra::datasets
