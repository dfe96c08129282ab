/*
 * Turns a hyperspectral scene, stored in MAT files or rasters, into a normalised (B, H, W) float32
 * cube, an (H, W) int64 label map and a seeded train/val/test split of the labelled pixels. MAT
 * cubes are read whole and go through normalise_cube, while raster cubes are read through
 * cube_windows, which gathers the statistics strip by strip and then serves normalised windows.
 * Labels come before normalisation when a raster is involved, because no-data pixels of both files
 * decide which pixels count in the statistics. HyperspectralDataset runs the whole path in its
 * constructor: load, shuffle per class, cut into splits, build the mask. Label 0 means unlabelled
 * throughout, and bad input is reported by throwing.
 */
#include "tovra/datasets/cubeset.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tovra/datasets/nprandom.h"
#include "tovra/datasets/source.h"
#include "tovra/utils/display.h"

namespace tovra::datasets {
namespace fs = std::filesystem;

namespace {

// Writes a shape the way Python prints a tuple, so one axis keeps its trailing comma: {5} gives
// "(5,)" and {145, 145} gives "(145, 145)".
std::string shape_text(const std::vector<int64_t>& shape) {
  return "(" + fmt::format("{}", fmt::join(shape, ", ")) + (shape.size() == 1 ? ",)" : ")");
}

// The returned reference points into `entries`, so that vector must outlive its use. With
// duplicate names the first entry wins. A missing name throws std::out_of_range, unlike the shape
// and value checks here, which throw std::invalid_argument.
const SceneVariable& entry_named(const std::vector<SceneVariable>& entries, const std::string& name,
                            const fs::path& path, const char* role) {
  for (const SceneVariable& e : entries) {
    if (e.name == name) return e;
  }
  throw std::out_of_range(std::string(role) + " file '" + path.string() + "' has no variable '" +
                          name + "'");
}

// The data file's entries, then the ground-truth file's; a name in both keeps the data
// file's position and takes the ground-truth file's array.
std::vector<SceneVariable> merge_entries(const std::vector<SceneVariable>& data_entries,
                                    const std::vector<SceneVariable>& gt_entries) {
  // Order matters to the caller, since _find_keys takes the last match. Data entries {a, b} merged
  // with ground-truth entries {b, c} give a, b (from the ground truth), c, so a label map found
  // only in the ground-truth file comes after the data file's own two-dimensional variables.
  std::vector<SceneVariable> merged = data_entries;
  for (const SceneVariable& e : gt_entries) {
    bool replaced = false;
    for (SceneVariable& m : merged) {
      if (m.name == e.name) {
        m = e;
        replaced = true;
        break;
      }
    }
    if (!replaced) merged.push_back(e);
  }
  return merged;
}

// Integer and boolean tensors cannot hold NaN or infinity, so they return at once without a scan.
// For floating types the full count of bad values goes into the message.
void check_finite(const torch::Tensor& values, const std::string& what) {
  if (!values.is_floating_point()) return;
  const int64_t bad = torch::isfinite(values).logical_not().sum().item<int64_t>();
  if (bad > 0) {
    throw std::invalid_argument(what + " holds " + std::to_string(bad) + " NaN or infinite values");
  }
}

torch::Tensor read_labels(const SceneSource& source, const std::string& key) {
  const fs::path& path = source.path();
  const torch::Tensor values = source.read(key);
  const std::string what = "label map '" + key + "' of '" + path.string() + "'";
  check_finite(values, what);
  // The values are checked before the conversion to int64, which would silently turn 2.7 into 2.
  // MAT files carry no validity mask here, so std::nullopt makes the check cover the whole map.
  if (values.dim() == 2) check_label_values(values, std::nullopt, what);
  return values.to(torch::kLong).contiguous();
}

// What a variable is, for messages: "'cube' (145 × 145 × 200 double)", "'gt' (sparse)".
std::string entry_text(const SceneVariable& e) {
  std::string shape;
  for (std::size_t i = 0; i < e.shape.size(); ++i) shape += (i > 0 ? " × " : "") + std::to_string(e.shape[i]);
  return "'" + e.name + "' (" + (shape.empty() ? e.matlab_class : shape + " " + e.matlab_class) + ")";
}

// Fails in one line, naming the files and what they hold, where _find_keys would fail.
void explain_undetectable_keys(const std::vector<SceneVariable>& merged, const fs::path& data_path,
                               const fs::path& gt_path) {
  // Throws only when one of the two kinds is absent among the names that do not start with "__".
  // When both are present it returns quietly and leaves the choice to _find_keys, which skips the
  // same names and tests the same axis counts; the two must stay in step.
  bool cube = false, map = false;
  std::string held;
  for (const SceneVariable& e : merged) {
    if (e.name.rfind("__", 0) == 0) continue;
    cube = cube || e.shape.size() == 3;
    map = map || e.shape.size() == 2;
    held += (held.empty() ? "" : ", ") + entry_text(e);
  }
  if (cube && map) return;
  const std::string files = data_path.lexically_normal() == gt_path.lexically_normal()
                                ? "'" + data_path.string() + "' holds"
                                : "'" + data_path.string() + "' and '" + gt_path.string() + "' hold";
  throw std::invalid_argument(
      std::string("cannot tell the cube and the label map apart: ") + files + " no " +
      (!cube ? "three-dimensional variable (the cube, H × W × B)" : "two-dimensional variable (the label map, H × W)") +
      (held.empty() ? ", no variable at all" : "; variables: " + held) + "; name them with --data-key and --labels-key");
}

// The last entry with `axes` axes, or nullopt.
std::optional<std::string> last_with_axes(const std::vector<SceneVariable>& entries, std::size_t axes) {
  // The search runs to the end instead of stopping at the first match, so a later variable
  // replaces an earlier one, as in _find_keys. Names starting with "__" are passed over.
  std::optional<std::string> found;
  for (const SceneVariable& e : entries) {
    if (e.name.rfind("__", 0) != 0 && e.shape.size() == axes) found = e.name;
  }
  return found;
}

// The class map of a label raster: its first band, (H, W) int64, real values truncated;
// pixels its mask marks as no-data are unlabelled.
torch::Tensor raster_labels(const SceneSource& source, const std::optional<std::string>& key) {
  // A raster has a single entry, so a key is accepted only if it repeats that entry's own name;
  // anything else is taken as a MAT key given by mistake.
  if (key && *key != source.variables().front().name) {
    throw std::invalid_argument("'" + source.path().string() + "' is a raster: a variable name (--labels-key '" +
                                *key + "') applies to MAT files only");
  }
  const torch::Tensor band = source.read_band(1);
  const std::string what = "label raster '" + source.path().string() + "'";
  const std::optional<torch::Tensor> valid = source.valid_pixels();
  // The raster's no-data pixels may hold anything (often a negative fill value).
  check_finite(valid ? band.masked_fill(valid->logical_not(), 0) : band, what);
  // Passing the mask exempts no-data pixels from the whole-number and range rules. They are set to
  // 0 further down, after the conversion, so whatever they held does not survive as a class id.
  check_label_values(band, valid, what);
  torch::Tensor labels = band.to(torch::kLong).contiguous();
  if (valid) labels.masked_fill_(valid->logical_not(), 0);
  return labels;
}

// A MAT variable as the cube, float32, checked to be finite.
torch::Tensor source_cube(const SceneSource& source, const std::string& name) {
  const SceneVariable& entry = entry_named(source.variables(), name, source.path(), "data");
  // The shape comes from the variable list, so a wrong variable is refused before its values are
  // read.
  if (entry.shape.size() != 3) {
    throw std::invalid_argument("data variable '" + name + "' of '" + source.path().string() +
                                "' must be three-dimensional (H, W, B), got shape " + shape_text(entry.shape));
  }
  torch::Tensor cube = source.read(name).to(torch::kFloat);
  check_finite(cube, "data variable '" + name + "' of '" + source.path().string() + "'");
  return cube;
}

// What the rasters of a scene add: georeferencing, wavelengths and no-data pixels of both
// files together. Georeferenced cube and labels must lie on the same grid.
RasterInfo raster_info(const SceneSource& data, const SceneSource& gt) {
  RasterInfo info;
  // The cube's georeferencing takes precedence and the label file's serves only as a fallback, for
  // example for a MAT cube with a raster label map. Wavelengths come from the cube's file alone.
  info.geo = data.geo() ? data.geo() : gt.geo();
  info.wavelengths_nm = data.wavelengths_nm();
  check_same_grid(data, gt);
  // This is the cube file's mask only. load_labelled_scene combines it with the label raster's
  // mask afterwards, and raster_cube_windows, which passes the same source twice, needs nothing
  // more.
  info.valid = data.valid_pixels();
  return info;
}

}  // namespace

void check_label_values(const torch::Tensor& values, const std::optional<torch::Tensor>& valid,
                        const std::string& what) {
  TORCH_CHECK(values.dim() == 2, "check_label_values: expected a map (H, W), got ", values.sizes());
  torch::Tensor bad;
  if (values.is_floating_point()) {
    // Comparing in double keeps the limit exact, where a float32 comparison could round it. A
    // value is bad when it is negative, above kMaxLabel or has a fractional part; an infinity
    // falls under one of the two range tests.
    const torch::Tensor v = values.to(torch::kDouble);
    bad = v.lt(0).logical_or(v.gt(static_cast<double>(kMaxLabel))).logical_or(v.ne(v.trunc()));
    bad.logical_or_(v.isnan());
  } else if (values.scalar_type() == torch::kBool) {
    // A boolean map can hold only 0 and 1, both of them legal labels, so there is nothing to test.
    return;
  } else {
    const torch::Tensor v = values.to(torch::kLong);
    bad = v.lt(0).logical_or(v.gt(kMaxLabel));
  }
  // Pixels outside the mask are struck from the bad set, so a negative fill value such as -9999
  // passes where the raster declares it no-data and fails elsewhere.
  if (valid) bad.logical_and_(*valid);
  if (!bad.any().item<bool>()) return;
  // Only the first offender in row-major order is reported. Its flat index is split by the width:
  // in a map 145 columns wide, index 300 is row 2, column 10.
  const int64_t at = bad.reshape({-1}).nonzero()[0][0].item<int64_t>();
  const int64_t row = at / values.size(1), column = at % values.size(1);
  const torch::Tensor value = values.reshape({-1})[at];
  const std::string text = values.is_floating_point() ? fmt::format("{}", value.item<double>())
                                                      : std::to_string(value.item<int64_t>());
  throw std::invalid_argument(fmt::format("{}: pixel (row {}, column {}) holds {}; labels must be whole numbers "
                                          "from 0 (unlabelled) to {}",
                                          what, row, column, text, kMaxLabel));
}

void check_same_grid(const SceneSource& data, const SceneSource& gt) {
  // Grids are compared only when both sources have a geotransform. A MAT file paired with a
  // raster, or a raster without one, passes here and relies on the height and width check of
  // load_label_map.
  if (data.geo() && gt.geo() && data.geo()->transform && gt.geo()->transform) {
    const auto& a = *data.geo()->transform;
    const auto& b = *gt.geo()->transform;
    for (std::size_t i = 0; i < 6; ++i) {
      // The tolerance is relative with a floor of 1: an origin near 500000 may differ by about
      // 0.0005, while a rotation term of 0 may differ by 1e-9. This absorbs rounding in stored
      // coefficients but not a shift of a visible part of a pixel.
      if (std::abs(a[i] - b[i]) > 1e-9 * std::max({1.0, std::abs(a[i]), std::abs(b[i])})) {
        throw std::invalid_argument("label raster '" + gt.path().string() + "' lies on another grid than the cube '" +
                                    data.path().string() + "' (their geotransforms differ)");
      }
    }
  }
}

// With `use_fp16` the cube is scaled by minimum and maximum into 0 to 1, otherwise to zero mean
// and unit standard deviation; the result is float32 either way. cube_windows repeats this
// arithmetic for rasters, so a change to one must be made in the other or the same scene will
// normalise differently by file type.
torch::Tensor normalise_cube(const torch::Tensor& cube_hwb, bool use_fp16, const std::optional<torch::Tensor>& valid) {
  TORCH_CHECK(cube_hwb.dim() == 3, "normalise_cube: expected (H, W, B), got ", cube_hwb.sizes());
  torch::Tensor cube = cube_hwb.to(torch::kFloat);
  // The statistics come from the valid pixels only; no-data pixels then take the mean (or
  // the minimum), so that their fill value does not reach the network.
  torch::Tensor values = cube;
  if (valid) {
    TORCH_CHECK(valid->sizes() == cube.sizes().slice(0, 2), "normalise_cube: the valid mask must be (H, W)");
    // Boolean indexing copies the valid pixels out, so the fill written into `cube` later cannot
    // alter the values the statistics came from. The empty case is refused here because min, max
    // and mean have no usable result on zero values.
    values = cube.index({*valid});  // (N, B)
    if (values.numel() == 0) throw std::invalid_argument("every pixel of the cube is marked no-data");
  }
  // One set of statistics over every value of the cube, as float32 values; sums run in
  // double so that large scenes do not lose precision.
  if (use_fp16) {
    const float lo = values.min().item<float>();
    const float hi = values.max().item<float>();
    if (valid) cube.index_put_({valid->logical_not()}, lo);
    // The small term keeps a constant cube from dividing zero by zero: with lo = hi the result is
    // 0 everywhere. With an ordinary range it disappears in the float32 rounding. For lo = 100 and
    // hi = 500, a value of 300 becomes 0.5.
    cube = (cube - lo) / static_cast<float>(static_cast<double>(hi - lo) + 1e-8);
  } else {
    const torch::Tensor as_double = values.to(torch::kDouble);
    const double mean = as_double.mean().item<double>();
    // This is the population standard deviation, dividing by the number of values and not by one
    // less. The values 1 and 3 have mean 2 and deviation 1, so they become -1 and 1.
    const double std = (as_double - mean).square().mean().sqrt().item<double>();
    const auto mean_f = static_cast<float>(mean);
    const auto std_f = static_cast<float>(std);
    if (valid) cube.index_put_({valid->logical_not()}, mean_f);
    cube = (cube - mean_f) / static_cast<float>(static_cast<double>(std_f) + 1e-8);
  }
  return cube.permute({2, 0, 1}).contiguous();
}

namespace {

// The windows of a raster's cube (the caller knows it is one), its statistics taken over
// `valid` pixels (all when unset).
CubeWindows cube_windows(const std::shared_ptr<const SceneSource>& source, const std::optional<std::string>& key,
                         bool use_fp16, const std::optional<torch::Tensor>& valid_pixels) {
  const SceneVariable& entry = source->variables().front();
  if (key && *key != entry.name) {
    throw std::invalid_argument("'" + source->path().string() + "' is a raster: a variable name (--data-key '" + *key +
                                "') applies to MAT files only");
  }
  if (entry.shape[2] < 2) {
    throw std::invalid_argument("'" + source->path().string() +
                                "' has one band: a hyperspectral cube needs its bands as the raster's bands");
  }
  CubeWindows out;
  out.name = entry.name;
  out.height = entry.shape[0];
  out.width = entry.shape[1];
  out.bands = entry.shape[2];
  const std::optional<torch::Tensor> valid = valid_pixels;
  const std::string what = "raster '" + source->path().string() + "'";
  // Strips of about 64 MB; the statistics as normalise_cube takes them (valid pixels only,
  // float32 values summed in double), in two passes for the standard deviation.
  const int64_t strip = rows_per_strip(out.width, out.bands, 4);
  bool first_pass = true;
  // Hands the raster to `use` in strips, the last one possibly shorter. The finite check runs on
  // the first traversal only, since a second one sees the same values. It looks at the rows before
  // the mask is applied, so a NaN returned for a no-data pixel counts as bad too.
  const auto for_strips = [&](const std::function<void(const torch::Tensor&)>& use) {
    int64_t bad = 0;
    for (int64_t r = 0; r < out.height; r += strip) {
      const int64_t n = std::min(strip, out.height - r);
      torch::Tensor rows = source->read_rows(r, n);
      if (first_pass) bad += torch::isfinite(rows).logical_not().sum().item<int64_t>();
      // Once a bad value turns up the statistics are worthless, so later strips are only counted;
      // the exception after the loop then discards whatever `use` has gathered.
      if (bad > 0) continue;  // counted to the end, for the message
      if (valid) rows = rows.index({valid->narrow(0, r, n)});  // (N, B)
      use(rows);
    }
    if (bad > 0) throw std::invalid_argument(what + " holds " + std::to_string(bad) + " NaN or infinite values");
    first_pass = false;
  };
  float shift = 0.0F, scale = 1.0F;
  if (use_fp16) {
    float lo = std::numeric_limits<float>::infinity(), hi = -lo;
    for_strips([&](const torch::Tensor& v) {
      // A strip may lie wholly in no-data, and min() throws on an empty tensor. If all strips are
      // like that, lo stays at plus infinity and hi at minus infinity, which the test after the
      // loop detects.
      if (v.numel() == 0) return;
      lo = std::min(lo, v.min().item<float>());
      hi = std::max(hi, v.max().item<float>());
    });
    if (!(lo <= hi)) throw std::invalid_argument("every pixel of the cube is marked no-data");
    shift = lo;
    scale = static_cast<float>(static_cast<double>(hi - lo) + 1e-8);
  } else {
    double sum = 0.0;
    int64_t count = 0;
    for_strips([&](const torch::Tensor& v) {
      sum += v.sum(torch::kDouble).item<double>();
      count += v.numel();
    });
    if (count == 0) throw std::invalid_argument("every pixel of the cube is marked no-data");
    const double mean = sum / static_cast<double>(count);
    double squares = 0.0;
    // The mean must be complete before deviations can be summed, hence the second traversal. It
    // uses the double mean, as normalise_cube does, and not the float32 `shift`.
    for_strips([&](const torch::Tensor& v) { squares += (v.to(torch::kDouble) - mean).square().sum().item<double>(); });
    shift = static_cast<float>(mean);
    // The deviation is narrowed to float32 before the small term is added and narrowed again
    // after, repeating the steps of normalise_cube so that both paths round alike.
    scale = static_cast<float>(static_cast<double>(static_cast<float>(std::sqrt(squares / static_cast<double>(count)))) + 1e-8);
  }
  // Bounds are half-open, and the result is (1, B, bottom - top, right - left), with a leading
  // batch axis. The captures are copies, so the function stays usable after cube_windows returns
  // and shares ownership of the source, except when the pointer came from shared_source.
  out.read = [source, valid, shift, scale, what](int64_t top, int64_t bottom, int64_t left, int64_t right) {
    torch::Tensor cube = source->read_window(top, bottom - top, left, right - left);
    check_finite(cube, what);
    if (valid) {
      const torch::Tensor window = valid->index({torch::indexing::Slice(top, bottom), torch::indexing::Slice(left, right)});
      // No-data pixels receive the shift itself, so after the next step they are exactly 0: the
      // mean of the standardised cube, or the minimum of the scaled one.
      cube.index_put_({window.logical_not()}, shift);
    }
    cube = (cube - shift) / scale;
    return cube.permute({2, 0, 1}).unsqueeze(0).contiguous();
  };
  return out;
}

// A source the caller keeps alive, as the shared pointer windows hold (owning nothing).
std::shared_ptr<const SceneSource> shared_source(const SceneSource& source) {
  // The aliasing constructor with an empty owner gives a pointer that neither counts nor deletes.
  // Windows built on it must not outlive `source`; load_scene_cube respects this by reading the
  // whole cube before it returns.
  return std::shared_ptr<const SceneSource>(std::shared_ptr<const SceneSource>(), &source);
}

// The whole normalised cube (B, H, W), filled strip by strip from its windows: the raster's
// values never exist in memory twice (nor in double).
torch::Tensor read_whole(const CubeWindows& windows) {
  torch::Tensor out = torch::empty({windows.bands, windows.height, windows.width}, torch::kFloat);
  const int64_t strip = rows_per_strip(windows.width, windows.bands, 4);
  for (int64_t r = 0; r < windows.height; r += strip) {
    const int64_t n = std::min(strip, windows.height - r);
    // Axis 1 of the output is the height, so each strip lands in its own rows across all bands.
    // The [0] drops the batch axis that `read` adds.
    out.narrow(1, r, n).copy_(windows.read(r, r + n, 0, windows.width)[0]);
  }
  return out;
}

}  // namespace

// The statistics use the raster's own mask only. For a cube with a label raster beside it,
// load_labelled_scene calls cube_windows directly with the combined mask, so the normalised values
// can differ between the two.
CubeWindows raster_cube_windows(const std::shared_ptr<const SceneSource>& source, const std::optional<std::string>& key,
                                bool use_fp16) {
  if (!source->is_raster()) {
    throw std::invalid_argument("'" + source->path().string() + "' is a MAT file: it is read whole, not by windows");
  }
  const RasterInfo raster = raster_info(*source, *source);
  CubeWindows out = cube_windows(source, key, use_fp16, raster.valid);
  out.raster = raster;
  return out;
}

SceneCube load_scene_cube(const SceneSource& source, const std::optional<std::string>& key, bool use_fp16) {
  const fs::path& path = source.path();
  SceneCube out;
  if (source.is_raster()) {
    CubeWindows windows = raster_cube_windows(shared_source(source), key, use_fp16);
    out.name = windows.name;
    out.raster = windows.raster;
    out.data = read_whole(windows);
    return out;
  }
  const std::vector<SceneVariable>& entries = source.variables();
  // A given key is used as it stands; otherwise the last three-axis variable is taken. Unlike
  // load_labelled_scene, this needs no label map to settle on the cube.
  const std::optional<std::string> name = key ? key : last_with_axes(entries, 3);
  if (!name) {
    throw std::invalid_argument("'" + path.string() + "' holds no three-dimensional variable (H, W, B); "
                                "name the cube with --data-key");
  }
  const SceneVariable& entry = entry_named(entries, *name, path, "data");
  if (entry.shape.size() != 3) {
    throw std::invalid_argument("data variable '" + *name + "' of '" + path.string() +
                                "' must be three-dimensional (H, W, B), got shape " + shape_text(entry.shape));
  }
  const torch::Tensor cube = source.read(*name).to(torch::kFloat);
  check_finite(cube, "data variable '" + *name + "' of '" + path.string() + "'");
  out.data = normalise_cube(cube, use_fp16);
  out.name = *name;
  return out;
}

std::pair<torch::Tensor, std::string> load_cube(const fs::path& path, const std::optional<std::string>& key,
                                                bool use_fp16) {
  // The opened source lives until the end of this statement, which is long enough: the returned
  // cube holds its own values and the windows over the source are gone by then.
  SceneCube cube = load_scene_cube(*SceneSource::open(path), key, use_fp16);
  return {cube.data, cube.name};
}

// `height` and `width` must be those of the cube, and the map has to match them exactly: it is not
// resampled, cropped or transposed. For a MAT file the test uses the listed shape before reading;
// for a raster it uses the labels once read.
std::pair<torch::Tensor, std::string> load_label_map(const SceneSource& source, const std::optional<std::string>& key,
                                                     int64_t height, int64_t width) {
  const fs::path& path = source.path();
  if (source.is_raster()) {
    const torch::Tensor labels = raster_labels(source, key);
    if (labels.size(0) != height || labels.size(1) != width) {
      throw std::invalid_argument("label raster '" + path.string() + "' has " + std::to_string(labels.size(0)) +
                                  " × " + std::to_string(labels.size(1)) + " pixels, but the cube has " +
                                  std::to_string(height) + " × " + std::to_string(width));
    }
    return {labels, source.variables().front().name};
  }
  const std::vector<SceneVariable>& entries = source.variables();
  const std::optional<std::string> name = key ? key : last_with_axes(entries, 2);
  if (!name) {
    throw std::invalid_argument("'" + path.string() + "' holds no two-dimensional variable (H, W); "
                                "name the label map with --labels-key");
  }
  const SceneVariable& entry = entry_named(entries, *name, path, "ground-truth");
  if (entry.shape.size() != 2 || entry.shape[0] != height || entry.shape[1] != width) {
    throw std::invalid_argument("label map '" + *name + "' of '" + path.string() + "' has shape " +
                                shape_text(entry.shape) + ", but the cube has " + std::to_string(height) +
                                " × " + std::to_string(width) + " pixels");
  }
  return {read_labels(source, *name), *name};
}

std::pair<torch::Tensor, std::string> load_label_map(const fs::path& path, const std::optional<std::string>& key,
                                                     int64_t height, int64_t width) {
  return load_label_map(*SceneSource::open(path), key, height, width);
}

std::pair<std::string, std::string> _find_keys(const std::vector<SceneVariable>& mat) {
  std::vector<std::string> candidates;
  std::optional<std::string> data_key;
  std::optional<std::string> labels_key;
  for (const SceneVariable& entry : mat) {
    if (entry.name.rfind("__", 0) == 0) continue;
    candidates.push_back(entry.name);
    // No break here: of several three-axis variables the last one wins, and likewise for two axes.
    // With a (3 axes), b (3 axes) and gt (2 axes) the result is b and gt.
    if (entry.shape.size() == 3) data_key = entry.name;
    if (entry.shape.size() == 2) labels_key = entry.name;
  }
  if (!data_key || !labels_key) {
    std::string listed = "[";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (i > 0) listed += ", ";
      listed += "'" + candidates[i] + "'";
    }
    listed += "]";
    throw std::invalid_argument(
        "Could not auto-detect keys.\nAvailable: " + listed +
        "\nPass manually: HyperspectralDataset(..., data_key='...', labels_key='...')");
  }
  return {*data_key, *labels_key};
}

PixelSplit split_labelled_pixels(const torch::Tensor& labels, double train_ratio,
                                 double val_ratio, int64_t seed) {
  TORCH_CHECK(labels.dim() == 2, "split_labelled_pixels: labels must be (H, W), got ",
              labels.sizes());
  const int64_t width = labels.size(1);
  std::vector<int64_t> train, val, test;
  // Each class is cut separately, so rare classes are represented in training as well. The ranges
  // follow one another in the shuffled list: training first, then validation, and the rest for
  // test.
  for (const auto& [label, pixels] : shuffled_pixels_by_class(labels, seed)) {
    const auto n = static_cast<int64_t>(pixels.size());
    // Truncation with a floor of 1: 25 pixels at ratios 0.1 and 0.1 give 2 for training, 2 for
    // validation and 21 for test. Training is served first, so a class with one pixel appears only
    // there, and one with two pixels leaves none for test.
    const int64_t n_train = std::max<int64_t>(1, static_cast<int64_t>(n * train_ratio));
    const int64_t n_val = std::max<int64_t>(1, static_cast<int64_t>(n * val_ratio));
    for (int64_t i = 0; i < n; ++i) {
      if (i < n_train) {
        train.push_back(pixels[i]);
      } else if (i < n_train + n_val) {
        val.push_back(pixels[i]);
      } else {
        test.push_back(pixels[i]);
      }
    }
  }
  return {coords_from_flat(train, width), coords_from_flat(val, width), coords_from_flat(test, width)};
}

std::map<int64_t, std::vector<int64_t>> shuffled_pixels_by_class(const torch::Tensor& labels, int64_t seed) {
  const torch::Tensor flat = labels.to(torch::kLong).contiguous().view(-1);
  const int64_t* values = flat.data_ptr<int64_t>();
  // An ordered map is needed, not just convenient: classes draw from one generator in turn, so the
  // ascending order of ids decides which random numbers each class gets. Another container order
  // would change the split for the same seed.
  std::map<int64_t, std::vector<int64_t>> by_class;
  for (int64_t i = 0; i < flat.numel(); ++i) {
    if (values[i] > 0) by_class[values[i]].push_back(i);
  }
  if (by_class.empty()) throw std::invalid_argument("the label map has no labelled pixel (no label above 0)");
  // Class ids without pixels draw nothing from the generator, so visiting only the classes
  // present gives the same partition as visiting every id from 1 to the largest.
  NumpyRandomState& rng = numpy_global_random();
  // Seeding on each call makes the result depend on the labels and the seed alone. It also resets
  // the shared generator, so other code drawing from it continues from the state this function
  // leaves behind.
  rng.seed(seed);
  for (auto& [label, pixels] : by_class) rng.shuffle(pixels);
  return by_class;
}

torch::Tensor coords_from_flat(const std::vector<int64_t>& flat, int64_t width) {
  torch::Tensor coords = torch::empty({static_cast<int64_t>(flat.size()), 2}, torch::kLong);
  int64_t* out = coords.data_ptr<int64_t>();
  for (std::size_t i = 0; i < flat.size(); ++i) {
    // Inverts the row-major flattening: with width 4, index 11 becomes (2, 3). `width` must be
    // that of the map the indices came from. An empty list gives a tensor of shape (0, 2), which
    // coords_to_mask accepts.
    out[2 * i] = flat[i] / width;
    out[2 * i + 1] = flat[i] % width;
  }
  return coords;
}

torch::Tensor coords_to_mask(const torch::Tensor& coords, const torch::Tensor& labels) {
  torch::Tensor mask = torch::zeros(labels.sizes(), torch::kLong);
  if (coords.size(0) == 0) return mask;
  const torch::Tensor rows = coords.select(1, 0);
  const torch::Tensor cols = coords.select(1, 1);
  // The two index tensors are paired element by element, so (rows[i], cols[i]) is one pixel and
  // not a block of rows and columns. The remaining pixels stay 0 and read as unlabelled, which
  // keeps the other splits out of this mask.
  mask.index_put_({rows, cols}, labels.index({rows, cols}).to(torch::kLong));
  return mask;
}

LabelledScene load_labelled_scene(const fs::path& data_path, const fs::path& gt_path,
                                  const std::optional<std::string>& data_key_in,
                                  const std::optional<std::string>& labels_key_in, bool use_fp16,
                                  bool one_line_key_errors) {
  // Each file is opened once (and once only when both are the same file).
  const std::shared_ptr<SceneSource> data_source = SceneSource::open(data_path);
  const std::shared_ptr<SceneSource> gt_source =
      fs::path(gt_path).lexically_normal() == fs::path(data_path).lexically_normal() ? data_source
                                                                                      : SceneSource::open(gt_path);
  LabelledScene scene;
  if (data_source->is_raster() || gt_source->is_raster()) {
    // Rasters hold one array each: no keys to detect across files.
    const SceneCube cube_part = [&] {
      // For a raster only the name is filled in and `data` stays an undefined tensor. The code
      // below therefore asks is_raster() again before touching `cube`, and takes the shape from
      // the variable list instead.
      if (data_source->is_raster()) {
        SceneCube c;
        c.name = data_source->variables().front().name;  // read by strips below
        return c;
      }
      SceneCube c;
      const std::optional<std::string> name = data_key_in ? data_key_in : last_with_axes(data_source->variables(), 3);
      if (!name) {
        throw std::invalid_argument("'" + data_path.string() + "' holds no three-dimensional variable (H, W, B); "
                                    "name the cube with --data-key");
      }
      c.name = *name;
      c.data = source_cube(*data_source, *name);
      return c;
    }();
    const torch::Tensor& cube = cube_part.data;
    const std::vector<int64_t> shape =
        data_source->is_raster() ? data_source->variables().front().shape
                                 : std::vector<int64_t>{cube.size(0), cube.size(1), cube.size(2)};
    std::tie(scene.labels, scene.labels_key) = load_label_map(*gt_source, labels_key_in, shape[0], shape[1]);
    scene.data_key = cube_part.name;
    scene.raster = raster_info(*data_source, *gt_source);
    if (const auto label_valid = gt_source->is_raster() ? gt_source->valid_pixels() : std::nullopt) {
      // A pixel counts only if both files call it valid. When just one file has a mask, that mask
      // is used alone, and with none the optional stays empty and the whole scene counts.
      scene.raster.valid = scene.raster.valid ? scene.raster.valid->logical_and(*label_valid) : *label_valid;
    }
    // Labels on pixels without cube data are cleared before the class count and the split, so such
    // pixels cannot be drawn for training or evaluation.
    if (scene.raster.valid) scene.labels.masked_fill_(scene.raster.valid->logical_not(), 0);
    if (!scene.labels.gt(0).any().item<bool>()) {
      throw std::invalid_argument("label map '" + scene.labels_key + "' of '" + gt_path.string() +
                                  "': the label map has no labelled pixel (no label above 0)");
    }
    scene.num_bands = shape[2];
    // Class 0 is included and gaps are kept: labels 1, 2 and 5 give 6 classes, so a label can
    // serve directly as an index.
    scene.num_classes = scene.labels.max().item<int64_t>() + 1;
    // Normalisation comes last because it needs the combined mask. For a raster this is also where
    // `data_key_in` is checked against the raster's name.
    scene.data = data_source->is_raster()
                     ? read_whole(cube_windows(data_source, data_key_in, use_fp16, scene.raster.valid))
                     : normalise_cube(cube, use_fp16, scene.raster.valid);
    return scene;
  }

  const std::vector<SceneVariable>& data_entries = data_source->variables();
  const std::vector<SceneVariable>& gt_entries = gt_source->variables();
  std::string data_key;
  std::string labels_key;
  if (!data_key_in || !labels_key_in) {
    const std::vector<SceneVariable> merged = merge_entries(data_entries, gt_entries);
    // Must run before _find_keys, which would otherwise throw its own multi-line message for the
    // same condition.
    if (one_line_key_errors) explain_undetectable_keys(merged, data_path, gt_path);
    std::tie(data_key, labels_key) = _find_keys(merged);
    // One key alone does not count: both are detected. Say so, so that a typo in the one
    // given does not pass unnoticed.
    if (data_key_in || labels_key_in) {
      utils::println(fmt::format("{} '{}' was given without {}: both keys were detected instead, data '{}' and "
                                 "labels '{}'",
                                 data_key_in ? "data_key" : "labels_key", data_key_in ? *data_key_in : *labels_key_in,
                                 data_key_in ? "labels_key" : "data_key", data_key, labels_key));
    }
  } else {
    data_key = *data_key_in;
    labels_key = *labels_key_in;
  }

  scene.data_key = data_key;
  scene.labels_key = labels_key;
  // Detection works on the merged list, but each key is then looked up in its own file. A cube
  // present only in the ground-truth file is thus detected and still ends in std::out_of_range
  // here.
  const SceneVariable& cube_entry = entry_named(data_entries, data_key, data_path, "data");
  const SceneVariable& labels_entry = entry_named(gt_entries, labels_key, gt_path, "ground-truth");
  if (cube_entry.shape.size() != 3) {
    throw std::invalid_argument("data variable '" + data_key + "' of '" + data_path.string() +
                                "' must be three-dimensional (H, W, B), got shape " +
                                shape_text(cube_entry.shape));
  }
  if (labels_entry.shape.size() != 2 || labels_entry.shape[0] != cube_entry.shape[0] ||
      labels_entry.shape[1] != cube_entry.shape[1]) {
    throw std::invalid_argument("label map '" + labels_key + "' of '" + gt_path.string() +
                                "' has shape " + shape_text(labels_entry.shape) +
                                ", but the cube '" + data_key + "' of '" + data_path.string() +
                                "' has shape " + shape_text(cube_entry.shape) +
                                "; the label map must be (H, W) of the cube's (H, W, B)");
  }

  const torch::Tensor cube = source_cube(*data_source, data_key);
  scene.labels = read_labels(*gt_source, labels_key);
  if (!scene.labels.gt(0).any().item<bool>()) {
    throw std::invalid_argument("label map '" + labels_key + "' of '" + gt_path.string() +
                                "': the label map has no labelled pixel (no label above 0)");
  }
  scene.num_bands = cube.size(2);
  scene.num_classes = scene.labels.numel() > 0 ? scene.labels.max().item<int64_t>() + 1 : 1;
  scene.data = normalise_cube(cube, use_fp16);
  return scene;
}

HyperspectralDataset::HyperspectralDataset(const fs::path& data_path, const fs::path& gt_path,
                                           const HyperspectralDatasetOptions& options) {
  LabelledScene scene =
      load_labelled_scene(data_path, gt_path, options.data_key, options.labels_key, options.use_fp16);
  data = std::move(scene.data);
  labels = std::move(scene.labels);
  num_bands = scene.num_bands;
  num_classes = scene.num_classes;
  data_key = std::move(scene.data_key);
  labels_key = std::move(scene.labels_key);

  // Uses the label map as loaded, after any no-data pixels were cleared. All three coordinate sets
  // are kept whichever split is selected, and datasets built with the same files, ratios and seed
  // therefore agree on the partition.
  const PixelSplit split = split_labelled_pixels(labels, options.train_ratio, options.val_ratio, options.seed);
  train_coords = split.train_coords;
  val_coords = split.val_coords;
  test_coords = split.test_coords;

  if (options.split == "train") {
    coords = train_coords;
  } else if (options.split == "val") {
    coords = val_coords;
  } else if (options.split == "test") {
    coords = test_coords;
  } else {
    throw std::invalid_argument("split must be 'train', 'val', or 'test'. Got: '" +
                                options.split + "'");
  }
  split_mask = coords_to_mask(coords, labels);
  if (options.print_split_line) {
    // One is subtracted to leave out class 0, so the number shown is the largest label, even if
    // some ids below it have no pixels.
    utils::println(fmt::format("{}: {} pixels across {} classes", options.split, coords.size(0), num_classes - 1));
  }
}

// The whole scene is a single example: the full cube with a mask that is nonzero at the chosen
// split's pixels. The index makes no difference, and the tensors returned share storage with the
// members.
torch::data::Example<> HyperspectralDataset::get(size_t /*index*/) { return {data, split_mask}; }

int64_t binned_band_count(int64_t bands, int64_t group) {
  if (group < 1) throw std::invalid_argument("spectral binning must group 1 or more bands, got " + std::to_string(group));
  // Rounds up, so a short last group still counts as a band: 200 bands in groups of 3 give 202 / 3
  // = 67.
  return (bands + group - 1) / group;
}

// Averages neighbouring bands along `band_dim`, which must count from the front because it also
// indexes the shape vector. A group of 1 returns the input tensor itself, not a copy.
torch::Tensor bin_bands(const torch::Tensor& cube, int64_t group, int64_t band_dim) {
  const int64_t bands = cube.size(band_dim);
  const int64_t out = binned_band_count(bands, group);
  if (group == 1) return cube;
  const int64_t whole = bands / group;
  std::vector<torch::Tensor> parts;
  if (whole > 0) {
    std::vector<int64_t> shape = cube.sizes().vec();
    shape[static_cast<std::size_t>(band_dim)] = whole;
    shape.insert(shape.begin() + band_dim + 1, group);
    // Splitting the band axis into (whole, group) lets one mean handle all full groups. With 200
    // bands and a group of 3, the first 198 become (66, 3) and average to 66 bands.
    parts.push_back(cube.narrow(band_dim, 0, whole * group).reshape(shape).mean(band_dim + 1));
  }
  // The leftover bands are averaged over their own number, so the last band is not dimmed: 2 bands
  // in the example of 200 by 3. Keeping the axis lets the result be joined to the rest. If the
  // group exceeds the band count, this is the only part.
  if (out > whole) parts.push_back(cube.narrow(band_dim, whole * group, bands - whole * group).mean(band_dim, true));
  return parts.size() == 1 ? parts.front().contiguous() : torch::cat(parts, band_dim).contiguous();
}

std::vector<double> bin_wavelengths(const std::vector<double>& nm, int64_t group) {
  if (nm.empty() || group == 1) return nm;
  std::vector<double> out;
  for (std::size_t i = 0; i < nm.size(); i += static_cast<std::size_t>(group)) {
    // Groups are cut as in bin_bands, short tail included, so the centres stay aligned with the
    // binned bands: 400, 410 and 420 in pairs give 405 and 420. An empty list, meaning no
    // wavelengths, stays empty.
    const std::size_t end = std::min(nm.size(), i + static_cast<std::size_t>(group));
    double sum = 0.0;
    for (std::size_t j = i; j < end; ++j) sum += nm[j];
    out.push_back(sum / static_cast<double>(end - i));
  }
  return out;
}

}  // namespace tovra::datasets
