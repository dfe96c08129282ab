#include "tovra/datasets/source.h"

#include "gdal_common.h"
#include "tovra/datasets/matfile.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal_priv.h>
#include <torch/torch.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "tovra/utils/atomic_file.h"
#include "tovra/utils/file_error.h"
#include "tovra/utils/child_check.h"

namespace tovra::datasets {
namespace fs = std::filesystem;
using namespace detail;

namespace {


std::string class_of(GDALDataType type) {
  switch (type) {
    case GDT_Byte: return "uint8";
    case GDT_UInt16: return "uint16";
    case GDT_Int16: return "int16";
    case GDT_UInt32: return "uint32";
    case GDT_Int32: return "int32";
    case GDT_Float32: return "single";
    case GDT_Float64: return "double";
    default: return "unknown";
  }
}

// The integer type a band's values fit in without loss, or float32/64 for real bands.
std::pair<GDALDataType, torch::ScalarType> read_types(GDALDataType type) {
  switch (type) {
    case GDT_Byte: return {GDT_Byte, torch::kByte};
    case GDT_Int16: return {GDT_Int16, torch::kShort};
    case GDT_UInt16: return {GDT_Int32, torch::kInt};
    case GDT_Int32: return {GDT_Int32, torch::kInt};
    case GDT_UInt32: return {GDT_Float64, torch::kDouble};
    case GDT_Float64: return {GDT_Float64, torch::kDouble};
    default: return {GDT_Float32, torch::kFloat};
  }
}

// Wavelengths from the places GDAL puts them: a band's "wavelength" item (with
// "wavelength_units"), the ENVI header's list in the "ENVI" domain, or a band description
// such as "Band 7 (512.3 nm)". Micrometres become nanometres.
std::vector<double> find_wavelengths(GDALDataset& d) {
  const int bands = d.GetRasterCount();
  auto to_nm = [](double v, const std::string& units) {
    std::string u;
    for (char c : units) u += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (u.find("micro") != std::string::npos || u == "um" || u == "µm") return v * 1000.0;
    if (u.empty() && v < 30.0) return v * 1000.0;  // micrometres without a unit
    return v;
  };
  std::vector<double> out;
  for (int b = 1; b <= bands; ++b) {
    GDALRasterBand* band = d.GetRasterBand(b);
    const char* w = band->GetMetadataItem("wavelength");
    if (w == nullptr) w = band->GetMetadataItem("WAVELENGTH");
    if (w == nullptr) break;
    const char* units = band->GetMetadataItem("wavelength_units");
    out.push_back(to_nm(CPLAtof(w), units != nullptr ? units : ""));
  }
  if (static_cast<int>(out.size()) == bands) return out;
  out.clear();
  if (const char* list = d.GetMetadataItem("wavelength", "ENVI")) {
    std::string text(list);
    for (char& c : text) {
      if (c == '{' || c == '}' || c == ',') c = ' ';
    }
    std::istringstream in(text);
    double v = 0;
    while (in >> v) out.push_back(v);
    const char* units = d.GetMetadataItem("wavelength_units", "ENVI");
    for (double& x : out) x = to_nm(x, units != nullptr ? units : "");
    if (static_cast<int>(out.size()) == bands) return out;
  }
  out.clear();
  // A number needs a digit: "(. nm)" describes no wavelength.
  static const std::regex in_description(R"(\(([0-9]+(?:\.[0-9]*)?|\.[0-9]+)\s*(nm|um|µm|micrometers?|nanometers?)\))",
                                         std::regex::icase);
  for (int b = 1; b <= bands; ++b) {
    std::smatch m;
    const std::string description = d.GetRasterBand(b)->GetDescription();
    if (!std::regex_search(description, m, in_description)) return {};
    const std::string number = m[1].str();
    char* end = nullptr;
    const double v = std::strtod(number.c_str(), &end);
    if (end != number.c_str() + number.size() || !std::isfinite(v)) return {};
    out.push_back(to_nm(v, m[2].str()));
  }
  return out;
}

// GDAL opens an ENVI file by its data file; users often name the header. The data file
// lies next to it with the same stem and no extension or one of ENVI's usual ones.
fs::path envi_data_file(const fs::path& header) {
  if (lower_extension(header) != ".hdr") return header;
  fs::path stem = header;
  stem.replace_extension();
  for (const char* candidate : {"", ".img", ".dat", ".raw", ".bsq", ".bil", ".bip", ".envi", ".IMG", ".DAT", ".RAW",
                                ".BSQ", ".BIL", ".BIP"}) {
    fs::path data = stem;
    data += candidate;
    std::error_code ec;
    if (fs::is_regular_file(data, ec)) return data;
  }
  throw std::runtime_error("cannot open '" + header.string() + "': no ENVI data file next to the header (looked for '" +
                           stem.string() + "' with no extension and .img, .dat, .raw, .bsq, .bil, .bip, .envi)");
}

// HDF5 inside (HDF5 and netCDF-4 files, and subdatasets named HDF5:"…" or NETCDF:"…"):
// Debian's libhdf5 1.10 crashes in its own parser on some damaged files, so such a raster is
// read once in a child process before it is opened here (see utils/child_check.h). The HDF5
// signature lies at byte 0, 512, 1024, 2048, … of the file.
bool holds_hdf5(const fs::path& name) {
  const std::string text = name.string();
  for (const char* prefix : {"HDF5:", "HDF5_IMAGE:", "NETCDF:"}) {
    if (text.rfind(prefix, 0) == 0) return true;
  }
  std::ifstream in(name, std::ios::binary);
  if (!in) return false;
  static constexpr char kSignature[8] = {'\x89', 'H', 'D', 'F', '\r', '\n', '\x1a', '\n'};
  for (std::streamoff at = 0;; at = at == 0 ? 512 : at * 2) {
    char head[8] = {};
    in.seekg(at);
    if (!in.read(head, 8)) return false;
    if (std::equal(head, head + 8, kSignature)) return true;
  }
}

constexpr int kChildProblem = 3;
constexpr int kChildTooLarge = 4;  // declares more than the file can hold: not read

// A raw raster (ENVI, and every format whose bands lie uncompressed in a file: GDAL says where)
// must hold every value its header describes. GDAL's raw drivers refuse a file far too short,
// but one cut short by less than half (or whose header offset moves the data past its end)
// they read with the missing part as zeros: a run trained on them with status 0. The sizes
// are compared first.
void check_raw_size(GDALDataset& d, const fs::path& path, const fs::path& data_file) {
  GDALDataset::RawBinaryLayout layout;
  if (!d.GetRawBinaryLayout(layout)) return;
  // Some drivers leave the raw file's name out: it is then the file GDAL opened.
  if (layout.osRawFilename.empty()) layout.osRawFilename = data_file.string();
  VSIStatBufL stat;
  if (VSIStatL(layout.osRawFilename.c_str(), &stat) != 0) return;
  const int64_t element = GDALGetDataTypeSizeBytes(layout.eDataType);
  const int64_t counts[3] = {d.GetRasterXSize(), d.GetRasterYSize(), d.GetRasterCount()};
  const int64_t steps[3] = {layout.nPixelOffset, layout.nLineOffset, layout.nBandOffset};
  // The first and one past the last byte any value occupies (in double: exact to 2^53 bytes,
  // and beyond that far past any file).
  double low = static_cast<double>(layout.nImageOffset), high = low + static_cast<double>(element);
  for (int i = 0; i < 3; ++i) {
    const double span = static_cast<double>(std::max<int64_t>(counts[i] - 1, 0)) * static_cast<double>(steps[i]);
    (span < 0 ? low : high) += span;
  }
  const auto size = static_cast<double>(stat.st_size);
  if (low >= 0 && high <= size) return;
  const auto text = [](double v) { return fmt::format("{:.0f}", v); };
  throw std::runtime_error("'" + path.string() + "' is damaged or cut short: its header describes " +
                           std::to_string(counts[1]) + " × " + std::to_string(counts[0]) + " pixels × " +
                           std::to_string(counts[2]) + " bands of " + std::to_string(element) + " bytes" +
                           (layout.nImageOffset > 0 ? " from byte " + std::to_string(layout.nImageOffset) : "") +
                           ", up to byte " + text(high) + ", but '" + layout.osRawFilename + "' holds " +
                           text(size) + " bytes");
}

// The file an HDF5 or netCDF subdataset name refers to (HDF5:"flight.h5"://reflectance), or
// the name itself.
fs::path file_of(const fs::path& name) {
  const std::string text = name.string();
  const std::size_t open = text.find(":\"");
  if (open == std::string::npos) return name;
  const std::size_t close = text.find('"', open + 2);
  return close == std::string::npos ? name : fs::path(text.substr(open + 2, close - open - 2));
}

// What a raster of HDF5 inside may declare: deflate, the filter HDF5 writers use, packs at
// most 1,032 bytes into one, so a dataset that declares more than that over the file's size
// is not data but a header that asks for it (a 1.4 KB file declared 60,000² × 8 bands).
constexpr int64_t kMostInflation = 1032;

// Why a raster declares more than its file can hold, or an empty text.
std::string declared_beyond_file(GDALDataset& d, const fs::path& name) {
  std::error_code ec;
  const auto file_size = static_cast<double>(fs::file_size(file_of(name), ec));
  if (ec) return {};
  const double element = GDALGetDataTypeSizeBytes(d.GetRasterCount() > 0 ? d.GetRasterBand(1)->GetRasterDataType() : GDT_Byte);
  const double declared = static_cast<double>(d.GetRasterXSize()) * d.GetRasterYSize() * d.GetRasterCount() * element;
  if (declared <= static_cast<double>(kMostInflation) * file_size + (1 << 20)) return {};
  return fmt::format("it declares {} × {} pixels × {} bands ({:.3g} GB) in a file of {} bytes", d.GetRasterYSize(),
                     d.GetRasterXSize(), d.GetRasterCount(), declared / 1e9, static_cast<int64_t>(file_size));
}

// The child's reading: everything GdalSource may later ask of the file, rows by blocks.
int read_raster_in_child(const fs::path& name) {
  DatasetHandle d(static_cast<GDALDataset*>(
      GDALOpenEx(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr)));
  if (!d) return kChildProblem;
  if (!declared_beyond_file(*d, name).empty()) return kChildTooLarge;  // the parent says why
  const int width = d->GetRasterXSize(), height = d->GetRasterYSize();
  std::vector<double> row(static_cast<std::size_t>(std::max(width, 0)));
  for (int b = 1; b <= d->GetRasterCount(); ++b) {
    GDALRasterBand* band = d->GetRasterBand(b);
    for (GDALRasterBand* which : {band, band->GetMaskBand()}) {
      if (which == nullptr) continue;
      for (int y = 0; y < height; ++y) {
        if (which->RasterIO(GF_Read, 0, y, width, 1, row.data(), width, 1, GDT_Float64, 0, 0) != CE_None) {
          return kChildProblem;
        }
      }
    }
  }
  return 0;
}

// A raster opened with GDAL: one array (H, W, B).
class GdalSource final : public SceneSource {
 public:
  explicit GdalSource(const fs::path& path) : SceneSource(path) {
    init_gdal();
    last_gdal_error.clear();
    const fs::path data_file = envi_data_file(path);
    const bool hdf5 = holds_hdf5(data_file);
    if (hdf5) {
      if (const auto crash = utils::crash_in_child([&] { return read_raster_in_child(data_file); }, kChildProblem,
                                                   {kChildTooLarge})) {
        throw std::runtime_error("'" + path.string() + "' is damaged: the HDF5 library crashed reading it (" + *crash +
                                 "), so it is not read");
      }
    }
    dataset_.reset(static_cast<GDALDataset*>(GDALOpenEx(data_file.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr,
                                                         nullptr, nullptr)));
    if (!dataset_) {
      throw std::runtime_error("cannot open '" + path.string() + "': neither a MAT file nor a raster GDAL can read" +
                               gdal_reason());
    }
    GDALDataset& d = *dataset_;
    if (hdf5) {
      if (const std::string beyond = declared_beyond_file(d, data_file); !beyond.empty()) {
        throw std::runtime_error("'" + path.string() + "' is damaged: " + beyond);
      }
    }
    height_ = d.GetRasterYSize();
    width_ = d.GetRasterXSize();
    bands_ = d.GetRasterCount();
    if (bands_ < 1) {
      const char* sub = d.GetMetadataItem("SUBDATASET_1_NAME", "SUBDATASETS");
      throw std::runtime_error("'" + path.string() + "' holds no raster bands" +
                               (sub != nullptr ? std::string("; it has subdatasets, such as ") + sub +
                                                     " — name one instead of the file"
                                               : std::string()));
    }
    // GDAL reads and decodes whole blocks. A file may declare blocks far larger than its
    // image (a fuzzed 229-byte GeoTIFF of 4 × 8 pixels declared tiles of 64,511 × 256 and
    // 65,535 bands, and took a minute to read): such a layout is refused, not worked through.
    constexpr int64_t kBlockFloor = int64_t{1} << 20;  // pixels; real tiles and strips stay under
    for (int b = 1; b <= bands_; ++b) {
      int block_x = 0, block_y = 0;
      d.GetRasterBand(b)->GetBlockSize(&block_x, &block_y);
      const int64_t block = static_cast<int64_t>(block_x) * block_y;
      if (block > kBlockFloor && block > 4 * static_cast<int64_t>(width_) * height_) {
        throw std::runtime_error("'" + path.string() + "' is damaged: band " + std::to_string(b) +
                                 " declares blocks of " + std::to_string(block_x) + " × " + std::to_string(block_y) +
                                 " pixels for an image of " + std::to_string(width_) + " × " +
                                 std::to_string(height_));
      }
    }
    check_raw_size(d, path, data_file);
    const GDALDataType type = d.GetRasterBand(1)->GetRasterDataType();
    if (GDALDataTypeIsComplex(type)) {
      throw std::invalid_argument("'" + path.string() + "' holds complex values; only real rasters can be used");
    }
    variables_.push_back(SceneVariable{path.stem().string(), {height_, width_, bands_}, class_of(type)});
    GeoReference geo;
    double transform[6];
    if (d.GetGeoTransform(transform) == CE_None) {
      geo.transform = std::array<double, 6>{transform[0], transform[1], transform[2],
                                            transform[3], transform[4], transform[5]};
    }
    if (const char* wkt = d.GetProjectionRef(); wkt != nullptr) geo.projection_wkt = wkt;
    if (geo.transform || !geo.projection_wkt.empty()) geo_ = geo;
    wavelengths_nm_ = find_wavelengths(d);
  }

  bool is_raster() const override { return true; }

  torch::Tensor read(const std::string& name) const override {
    if (name != variables_.front().name) {
      throw std::out_of_range("'" + path_.string() + "' is a raster: its one array is named '" +
                              variables_.front().name + "', not '" + name + "'");
    }
    const auto [gdal_type, torch_type] = read_types(dataset_->GetRasterBand(1)->GetRasterDataType());
    torch::Tensor out = torch::empty({height_, width_, bands_}, torch_type);
    read_into(out, 0, height_, gdal_type);
    return out;
  }

  torch::Tensor read_rows(int64_t row, int64_t rows) const override { return read_window(row, rows, 0, width_); }

  torch::Tensor read_window(int64_t row, int64_t rows, int64_t col, int64_t cols) const override {
    TORCH_CHECK(row >= 0 && rows >= 0 && row + rows <= height_ && col >= 0 && cols >= 0 && col + cols <= width_,
                "read_window: rows ", row, " + ", rows, ", columns ", col, " + ", cols, " outside the raster's ",
                height_, " × ", width_);
    torch::Tensor out = torch::empty({rows, cols, bands_}, torch::kFloat);
    read_into(out, row, rows, GDT_Float32, col, cols);
    return out;
  }

  torch::Tensor read_band(int64_t band) const override {
    if (band < 1 || band > bands_) {
      throw std::out_of_range("'" + path_.string() + "' has no band " + std::to_string(band));
    }
    GDALRasterBand* b = dataset_->GetRasterBand(static_cast<int>(band));
    const auto [gdal_type, torch_type] = read_types(b->GetRasterDataType());
    torch::Tensor out = torch::empty({height_, width_}, torch_type);
    last_gdal_error.clear();
    if (b->RasterIO(GF_Read, 0, 0, static_cast<int>(width_), static_cast<int>(height_), out.data_ptr(),
                    static_cast<int>(width_), static_cast<int>(height_), gdal_type, 0, 0) != CE_None) {
      throw std::runtime_error("cannot read band " + std::to_string(band) + " of '" + path_.string() + "'" +
                               gdal_reason());
    }
    return out;
  }

  std::optional<torch::Tensor> valid_pixels() const override {
    torch::Tensor valid;
    for (int b = 1; b <= bands_; ++b) {
      GDALRasterBand* band = dataset_->GetRasterBand(b);
      const int flags = band->GetMaskFlags();
      if ((flags & GMF_ALL_VALID) != 0) continue;
      torch::Tensor mask = torch::empty({height_, width_}, torch::kByte);
      last_gdal_error.clear();
      if (band->GetMaskBand()->RasterIO(GF_Read, 0, 0, static_cast<int>(width_), static_cast<int>(height_),
                                        mask.data_ptr(), static_cast<int>(width_), static_cast<int>(height_),
                                        GDT_Byte, 0, 0) != CE_None) {
        throw std::runtime_error("cannot read the no-data mask of '" + path_.string() + "'" + gdal_reason());
      }
      const torch::Tensor ok = mask.ne(0);
      valid = valid.defined() ? valid.logical_and(ok) : ok;
      // A per-dataset mask is the same for every band.
      if ((flags & GMF_PER_DATASET) != 0) break;
    }
    if (!valid.defined() || valid.all().item<bool>()) return std::nullopt;
    return valid;
  }

 private:
  // Rows [row, row + rows) of all bands into `out` (rows, W, B), pixel-interleaved, by
  // blocks of rows so that GDAL reads in windows.
  // Columns [col, col + cols) (all by default) likewise.
  void read_into(torch::Tensor& out, int64_t row, int64_t rows, GDALDataType type, int64_t col = 0,
                 int64_t cols = -1) const {
    if (cols < 0) cols = width_;
    const int element = GDALGetDataTypeSizeBytes(type);
    const int64_t block = rows_per_strip(cols, bands_, element);
    auto* base = static_cast<char*>(out.data_ptr());
    for (int64_t r = 0; r < rows; r += block) {
      const int64_t n = std::min(block, rows - r);
      last_gdal_error.clear();
      const CPLErr err = dataset_->RasterIO(
          GF_Read, static_cast<int>(col), static_cast<int>(row + r), static_cast<int>(cols), static_cast<int>(n),
          base + r * cols * bands_ * element, static_cast<int>(cols), static_cast<int>(n), type,
          static_cast<int>(bands_), nullptr, static_cast<GSpacing>(bands_) * element,
          static_cast<GSpacing>(cols * bands_) * element, element, nullptr);
      if (err != CE_None) {
        throw std::runtime_error("'" + path_.string() + "' is damaged or cut short: rows " +
                                 std::to_string(row + r) + "–" + std::to_string(row + r + n - 1) +
                                 " cannot be read" + gdal_reason());
      }
    }
  }

  DatasetHandle dataset_;
  int64_t height_ = 0, width_ = 0, bands_ = 0;
};

}  // namespace

int64_t rows_per_strip(int64_t width, int64_t bands, int64_t element_bytes) {
  return std::max<int64_t>(1, (int64_t{64} << 20) / std::max<int64_t>(1, width * bands * element_bytes));
}

torch::Tensor SceneSource::read_window(int64_t, int64_t, int64_t, int64_t) const {
  throw std::invalid_argument("'" + path_.string() + "' is a MAT file: windows are read from rasters only");
}

torch::Tensor SceneSource::read_rows(int64_t, int64_t) const {
  throw std::invalid_argument("'" + path_.string() + "' is a MAT file: it has no raster rows to read");
}

torch::Tensor SceneSource::read_band(int64_t) const {
  throw std::invalid_argument("'" + path_.string() + "' is a MAT file: it has variables, not bands");
}

std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

bool is_mat_path(const fs::path& path) {
  if (lower_extension(path) == ".mat") return true;
  // A v5 or v7.3 MAT file keeps its header whatever it is named: text from "MATLAB", and the
  // byte-order mark "IM" or "MI" at bytes 126–127. (GDAL cannot read MAT files; HDF5 inside a
  // v7.3 file would otherwise reach GDAL's HDF5 driver.)
  std::ifstream in(path, std::ios::binary);
  char head[128] = {};
  if (!in.read(head, sizeof head)) return false;
  return std::string_view(head, 6) == "MATLAB" &&
         ((head[126] == 'I' && head[127] == 'M') || (head[126] == 'M' && head[127] == 'I'));
}

std::shared_ptr<SceneSource> SceneSource::open(const fs::path& path) {
  // A path that names no file is refused here, unless GDAL may read it as a dataset name of
  // its own (HDF5:"flight.h5"://reflectance and the like hold a colon).
  std::error_code ec;
  if (fs::exists(path, ec) || path.string().find(':') == std::string::npos) utils::check_readable(path);
  // A FIFO or a device (what exists and is no file); names GDAL resolves itself exist nowhere.
  utils::check_regular_file(path, "the scene file");
  if (is_mat_path(path)) return open_mat_source(path);
  return std::make_shared<GdalSource>(path);
}

}  // namespace tovra::datasets
