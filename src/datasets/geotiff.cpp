/*
 * Writes class maps, per-class probabilities and image cubes as GeoTIFFs through GDAL. The three
 * public writers check shape and type, bring the tensor into a packed layout, and hand a fill
 * callback to one shared routine. That routine creates the dataset at a temporary path, runs the
 * callback, then flushes and closes, reading the thread's last GDAL error along the way because
 * some failures surface only there. Inside each callback, georeferencing and band metadata are set
 * before pixels are written.
 */
#include "tovra/datasets/geotiff.h"

#include <gdal_priv.h>
#include <torch/torch.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "gdal_common.h"
#include "tovra/utils/atomic_file.h"
#include "tovra/utils/palette.h"

namespace tovra::datasets {
namespace fs = std::filesystem;
using namespace detail;

namespace {

// The dataset's georeferencing onto a new file.
void set_geo(GDALDataset& d, const std::optional<GeoReference>& geo) {
  if (!geo) return;
  // Transform and projection are independent: a file may get either one alone.
  if (geo->transform) {
    double t[6];
    std::copy(geo->transform->begin(), geo->transform->end(), t);
    d.SetGeoTransform(t);
  }
  if (!geo->projection_wkt.empty()) d.SetProjection(geo->projection_wkt.c_str());
}

// Creates a tiled, DEFLATE-compressed GeoTIFF at `tmp`, calls `fill`, and closes it.
template <class Fill>
void write_geotiff(const fs::path& path, int64_t width, int64_t height, int bands, GDALDataType type,
                   const Fill& fill, bool pixel_interleaved = false) {
  // Must precede the driver lookup, which finds nothing until the drivers are registered.
  init_gdal();
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (driver == nullptr) throw std::runtime_error("GDAL has no GeoTIFF driver");
  utils::write_atomically(path, [&](const fs::path& tmp) {
    char** options = nullptr;
    options = CSLSetNameValue(options, "TILED", "YES");
    options = CSLSetNameValue(options, "COMPRESS", "DEFLATE");
    if (pixel_interleaved) options = CSLSetNameValue(options, "INTERLEAVE", "PIXEL");
    // Classic TIFF offsets are 32-bit, so a file ends at 4 GiB. The compressed size is unknown
    // beforehand, so the raw size decides, with some margin: 20,000 × 20,000 × 3 float32 bands
    // make 4.8e9 bytes and switch to BigTIFF, one band (1.6e9) does not. Doubles keep the product
    // from overflowing.
    if (static_cast<double>(width) * static_cast<double>(height) * bands * GDALGetDataTypeSizeBytes(type) > 3.9e9) {
      options = CSLSetNameValue(options, "BIGTIFF", "YES");
    }
    // Drops an error left by earlier GDAL work on this thread, which would otherwise be blamed on
    // this file.
    last_gdal_error.clear();
    DatasetHandle d(driver->Create(tmp.c_str(), static_cast<int>(width), static_cast<int>(height), bands, type,
                                   options));
    // Freed before the null check, so the throw below does not leak the list.
    CSLDestroy(options);
    if (!d) throw std::runtime_error("cannot write '" + path.string() + "'" + gdal_reason());
    fill(*d);
    d->FlushCache();
    // Blocks written from the cache can fail after the write call that queued them returned, so
    // the handler's message is checked as well as return codes.
    if (!last_gdal_error.empty()) throw std::runtime_error("cannot write '" + path.string() + "'" + gdal_reason());
    last_gdal_error.clear();
    // Released first so the handle does not close it a second time; closed here rather than by the
    // handle so that an error while closing can still be thrown.
    GDALClose(d.release());  // writes what the cache still holds
    if (!last_gdal_error.empty()) throw std::runtime_error("cannot write '" + path.string() + "'" + gdal_reason());
    // What a TIFF cannot hold (the class names) GDAL keeps in a <file>.aux.xml beside it,
    // which QGIS and GDAL read with the file: it follows the file to its name, and an older
    // one of a previous map never stays beside the new one.
    fs::path aux_tmp = tmp, aux = path;
    // += appends to the file name itself (map.tif becomes map.tif.aux.xml), where /= would add a
    // path component.
    aux_tmp += ".aux.xml";
    aux += ".aux.xml";
    std::error_code ec;
    if (fs::exists(aux_tmp, ec)) {
      fs::rename(aux_tmp, aux);
    } else {
      fs::remove(aux, ec);
    }
  });
}

}  // namespace

void write_class_geotiff(const fs::path& path, const torch::Tensor& map_in, const std::vector<int64_t>& classes,
                         const std::optional<GeoReference>& geo) {
  TORCH_CHECK(map_in.dim() == 2, "write_class_geotiff: expected a map (H, W), got ", map_in.sizes());
  const torch::Tensor map = map_in.to(torch::kCPU, torch::kLong);
  // max() and min() throw on an empty tensor, hence the 0.
  const int64_t top = map.numel() > 0 ? map.max().item<int64_t>() : 0;
  const int64_t bottom = map.numel() > 0 ? map.min().item<int64_t>() : 0;
  if (bottom < 0 || top > 65535) {
    throw std::invalid_argument("class ids must lie in 0 … 65535 to be written as a GeoTIFF, got " +
                                std::to_string(bottom) + " … " + std::to_string(top));
  }
  // The largest id picks the band type: 255 still fits a byte, 256 needs UInt16.
  const bool bytes = top <= 255;
  // 16-bit ids travel as int32 and GDAL narrows them in RasterIO; the range check above means no
  // id is clamped. RasterIO reads a raw pointer with default spacing, so the values must be
  // contiguous.
  const torch::Tensor values = map.to(bytes ? torch::kByte : torch::kInt).contiguous();
  write_geotiff(path, map.size(1), map.size(0), 1, bytes ? GDT_Byte : GDT_UInt16, [&](GDALDataset& d) {
    set_geo(d, geo);
    GDALRasterBand* band = d.GetRasterBand(1);
    band->SetNoDataValue(0);
    band->SetDescription("class");
    GDALColorTable colours;
    char** names = nullptr;
    // A byte band gets all 256 entries, a 16-bit one only as many as its ids need: a top id of 300
    // gives 301.
    const int64_t entries = bytes ? 256 : std::min<int64_t>(top + 1, 65536);
    for (int64_t v = 0; v < entries; ++v) {
      // The colour follows the id's position in `classes`, not the id: with classes {3, 7}, id 7
      // takes class_colour(2). Ids not listed become black.
      const auto at = std::find(classes.begin(), classes.end(), v);
      const utils::Rgb c = at == classes.end() ? utils::Rgb{0, 0, 0}
                                               : utils::class_colour(static_cast<std::size_t>(at - classes.begin()) + 1);
      // Alpha 0 makes the no-data value transparent.
      GDALColorEntry e{c[0], c[1], c[2], static_cast<short>(v == 0 ? 0 : 255)};
      colours.SetColorEntry(static_cast<int>(v), &e);
      // Names are looked up by pixel value, so unlisted ids need an empty string to keep later
      // names in place.
      names = CSLAddString(names, v == 0 ? "no data" : (at == classes.end() ? "" : ("class " + std::to_string(v)).c_str()));
    }
    band->SetColorTable(&colours);
    band->SetCategoryNames(names);
    CSLDestroy(names);
    if (band->RasterIO(GF_Write, 0, 0, static_cast<int>(map.size(1)), static_cast<int>(map.size(0)),
                       values.data_ptr(), static_cast<int>(map.size(1)), static_cast<int>(map.size(0)),
                       bytes ? GDT_Byte : GDT_Int32, 0, 0) != CE_None) {
      throw std::runtime_error("cannot write '" + path.string() + "'" + gdal_reason());
    }
  });
}

void write_probability_geotiff(const fs::path& path, const torch::Tensor& probabilities,
                               const std::vector<int64_t>& classes, const std::optional<GeoReference>& geo) {
  // Band k + 1 holds classes[k], so the first axis must match the list in length and order.
  TORCH_CHECK(probabilities.dim() == 3 && probabilities.size(0) == static_cast<int64_t>(classes.size()),
              "write_probability_geotiff: expected (classes, H, W) for ", classes.size(), " classes, got ",
              probabilities.sizes());
  // Contiguous (classes, H, W) makes each p[k] one packed H × W plane, which RasterIO can take
  // with default spacing.
  const torch::Tensor p = probabilities.to(torch::kCPU, torch::kFloat).contiguous();
  const int64_t h = p.size(1), w = p.size(2);
  write_geotiff(path, w, h, static_cast<int>(classes.size()), GDT_Float32, [&](GDALDataset& d) {
    set_geo(d, geo);
    for (std::size_t k = 0; k < classes.size(); ++k) {
      GDALRasterBand* band = d.GetRasterBand(static_cast<int>(k) + 1);
      band->SetDescription(("class " + std::to_string(classes[k])).c_str());
      band->SetNoDataValue(std::numeric_limits<double>::quiet_NaN());  // the cube's no-data pixels
      if (band->RasterIO(GF_Write, 0, 0, static_cast<int>(w), static_cast<int>(h),
                         p[static_cast<int64_t>(k)].data_ptr(), static_cast<int>(w), static_cast<int>(h), GDT_Float32,
                         0, 0) != CE_None) {
        throw std::runtime_error("cannot write '" + path.string() + "'" + gdal_reason());
      }
    }
  });
}

void write_cube_geotiff(const fs::path& path, const torch::Tensor& cube, const std::optional<GeoReference>& geo) {
  TORCH_CHECK(cube.dim() == 3 && (cube.scalar_type() == torch::kShort || cube.scalar_type() == torch::kFloat),
              "write_cube_geotiff: expected (H, W, B) int16 or float32, got ", cube.sizes(), " ", cube.scalar_type());
  // Only the layout is normalised: type and device stay, and GDAL reads this memory directly, so
  // the cube must already be on the CPU.
  const torch::Tensor c = cube.contiguous();
  const int64_t h = c.size(0), w = c.size(1), b = c.size(2);
  const GDALDataType type = c.scalar_type() == torch::kShort ? GDT_Int16 : GDT_Float32;
  const int element = GDALGetDataTypeSizeBytes(type);
  write_geotiff(path, w, h, static_cast<int>(b), type, [&](GDALDataset& d) {
    set_geo(d, geo);
    // By strips of rows, pixel-interleaved as the tensor lies.
    const int64_t strip = rows_per_strip(w, b, element);
    // The last strip may be shorter: 1,000 rows in strips of 300 go as 300, 300, 300 and 100.
    for (int64_t r = 0; r < h; r += strip) {
      const int64_t n = std::min(strip, h - r);
      last_gdal_error.clear();
      // The spacings are in bytes and describe (H, W, B) memory: for int16 with w = 100 and b =
      // 200, the next band is 2 bytes on, the next pixel 400, the next row 40,000. A null band
      // list means bands 1 to b in order.
      if (d.RasterIO(GF_Write, 0, static_cast<int>(r), static_cast<int>(w), static_cast<int>(n),
                     static_cast<char*>(c.data_ptr()) + r * w * b * element, static_cast<int>(w), static_cast<int>(n),
                     type, static_cast<int>(b), nullptr, static_cast<GSpacing>(b) * element,
                     static_cast<GSpacing>(w * b) * element, element, nullptr) != CE_None) {
        throw std::runtime_error("cannot write '" + path.string() + "'" + gdal_reason());
      }
    }
  }, /*pixel_interleaved=*/true);
}

}  // namespace tovra::datasets
