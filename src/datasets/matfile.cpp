#include "tovra/datasets/matfile.h"

#include <matio.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "tovra/datasets/source.h"
#include "tovra/utils/atomic_file.h"

namespace tovra::datasets {
namespace fs = std::filesystem;

namespace {

// matio reports problems through its log, and a file cut short or damaged shows there
// only: a read past the end of the file, or a compressed stream that ends early, logs a
// warning and hands back zeros for what it could not read. So every read watches the log,
// and any error or warning while reading fails the read with matio's first message.
struct MatioLog {
  std::string first_problem;  // the first error, critical or warning message
  std::string last_message;
};
thread_local MatioLog matio_log_state;

void matio_log(int level, char* message) {
  const std::string text = message != nullptr ? message : "";
  matio_log_state.last_message = text;
  const int problems = MATIO_LOG_LEVEL_ERROR | MATIO_LOG_LEVEL_CRITICAL | MATIO_LOG_LEVEL_WARNING;
  if ((level & problems) != 0 && matio_log_state.first_problem.empty()) {
    matio_log_state.first_problem = text.empty() ? "matio reported a problem" : text;
  }
}

void install_matio_log() {
  static std::once_flag once;
  std::call_once(once, [] { Mat_LogInitFunc("tovra", matio_log); });
}

void clear_matio_log() { matio_log_state = MatioLog{}; }

// Fails when matio logged a problem since the last clear_matio_log().
void fail_on_matio_problem(const fs::path& path, const std::string& variable) {
  if (matio_log_state.first_problem.empty()) return;
  throw std::runtime_error("'" + path.string() + "' is damaged or cut short: " +
                           (variable.empty() ? "" : "variable '" + variable + "': ") + matio_log_state.first_problem);
}

struct MatCloser {
  void operator()(mat_t* mat) const {
    if (mat != nullptr) Mat_Close(mat);
  }
};
using MatHandle = std::unique_ptr<mat_t, MatCloser>;

struct VarFreer {
  void operator()(matvar_t* var) const {
    if (var != nullptr) Mat_VarFree(var);
  }
};
using VarHandle = std::unique_ptr<matvar_t, VarFreer>;

// A v4 file is a run of records: a 20-byte header (type, rows, columns, imaginary flag,
// name length), the name, then the data. matio allocates what a header declares before it
// reads, so a damaged header that claims a gigabyte of name costs a gigabyte and seconds
// before the read fails. The headers are checked against the file's size first. Files with
// a v5 or v7.3 header (the 128-byte text header ending in "IM" or "MI") are left to matio.
void check_v4_records(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const auto size = static_cast<uint64_t>(fs::file_size(path));
  std::array<char, 128> head{};
  in.read(head.data(), head.size());
  if (in.gcount() == 128 && ((head[126] == 'I' && head[127] == 'M') || (head[126] == 'M' && head[127] == 'I'))) return;
  in.clear();
  uint64_t at = 0;
  while (at + 20 <= size) {
    std::array<uint32_t, 5> h{};
    in.seekg(static_cast<std::streamoff>(at));
    in.read(reinterpret_cast<char*>(h.data()), 20);
    if (!in) return;
    // The type's value tells the byte order: below 5000 as read, else swapped.
    if (h[0] >= 5000) {
      for (uint32_t& v : h) v = __builtin_bswap32(v);
      if (h[0] >= 5000) return;  // not a v4 header: matio decides
    }
    const uint32_t precision = (h[0] / 10) % 10;
    static constexpr uint64_t kBytes[] = {8, 4, 4, 2, 2, 1};
    if (precision > 5) return;
    const uint64_t values = static_cast<uint64_t>(h[1]) * h[2];  // < 2^64, and then bounded by the size
    const uint64_t need = values > size || h[4] > size
                              ? std::numeric_limits<uint64_t>::max()
                              : 20 + h[4] + values * kBytes[precision] * (h[3] != 0 ? 2 : 1);
    if (need > size - at) {
      const std::string declared = need == std::numeric_limits<uint64_t>::max()
                                       ? std::string("more bytes than any file of this size holds")
                                       : std::to_string(need) + " bytes";
      throw std::runtime_error("'" + path.string() + "' is damaged or cut short: a variable at byte " +
                               std::to_string(at) + " declares " + declared + ", but " + std::to_string(size - at) +
                               " remain");
    }
    at += need;
  }
}

MatHandle open_for_reading(const fs::path& path) {
  install_matio_log();
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    throw std::runtime_error("cannot open '" + path.string() + "': no such file");
  }
  if (fs::is_directory(path, ec)) {
    throw std::runtime_error("cannot open '" + path.string() + "': it is a folder");
  }
  check_v4_records(path);
  clear_matio_log();
  MatHandle mat(Mat_Open(path.c_str(), MAT_ACC_RDONLY));
  if (!mat) {
    throw std::runtime_error("cannot open '" + path.string() +
                             "': not a MAT file (v4, v5 or v7.3) that can be read");
  }
  return mat;
}

// Every variable's header, in file order; walking them all proves that each variable's
// declared size fits in the file (the walk to the next header reads past the end
// otherwise). The file is rewound afterwards.
template <class Visit>
void walk_variables(mat_t* mat, const fs::path& path, const Visit& visit) {
  clear_matio_log();
  std::string previous;
  while (true) {
    VarHandle var(Mat_VarReadNextInfo(mat));
    if (!matio_log_state.first_problem.empty()) {
      throw std::runtime_error("'" + path.string() + "' is damaged or cut short: " +
                               (previous.empty() ? "its first variable" : "the file ends inside or after variable '" +
                                                                              previous + "'") +
                               " (" + matio_log_state.first_problem + ")");
    }
    if (!var) break;
    if (var->name != nullptr) {
      previous = var->name;
      visit(*var);
    }
  }
  Mat_Rewind(mat);
}

// matio inflates a compressed variable only as far as its declared size and never reads
// the stream's end, so a stream damaged in its middle can inflate to wrong numbers without
// a word. A v5 file's compressed elements are therefore inflated here to their end, where
// zlib checks the data against the stream's checksum. (v4 files are never compressed; v7.3
// files are HDF5, whose reads check their own filters.)
void verify_compressed_streams(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char header[128];
  if (!in.read(header, sizeof header)) return;  // matio judged the header already
  const bool swap = header[126] == 'M' && header[127] == 'I';
  auto word = [&](const unsigned char* b) {
    uint32_t v;
    std::memcpy(&v, b, 4);
    return swap ? __builtin_bswap32(v) : v;
  };
  std::vector<unsigned char> input(1 << 16), output(1 << 16);
  while (true) {
    unsigned char tag[8];
    if (!in.read(reinterpret_cast<char*>(tag), 8)) return;  // the end of the file
    const uint32_t type = word(tag);
    const uint64_t nbytes = word(tag + 4);
    if (type != 15 /* miCOMPRESSED */) {
      in.seekg(static_cast<std::streamoff>((nbytes + 7) / 8 * 8), std::ios::cur);
      continue;
    }
    z_stream z{};
    if (inflateInit(&z) != Z_OK) throw std::runtime_error("zlib cannot start inflating '" + path.string() + "'");
    uint64_t left = nbytes;
    int status = Z_OK;
    while (left > 0 && status != Z_STREAM_END) {
      const auto chunk = static_cast<std::streamsize>(std::min<uint64_t>(left, input.size()));
      if (!in.read(reinterpret_cast<char*>(input.data()), chunk)) break;
      left -= static_cast<uint64_t>(chunk);
      z.next_in = input.data();
      z.avail_in = static_cast<uInt>(chunk);
      do {
        z.next_out = output.data();
        z.avail_out = static_cast<uInt>(output.size());
        status = inflate(&z, Z_NO_FLUSH);
      } while (status == Z_OK && z.avail_out == 0);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) break;
    }
    const bool complete = status == Z_STREAM_END;
    const std::string reason = z.msg != nullptr ? z.msg : "the compressed stream ends early";
    inflateEnd(&z);
    if (!complete) throw std::runtime_error("'" + path.string() + "' is damaged or cut short: " + reason);
    in.seekg(static_cast<std::streamoff>(left), std::ios::cur);
  }
}

std::string class_name(const matvar_t& var) {
  if (var.isLogical) return "logical";
  switch (var.class_type) {
    case MAT_C_CELL: return "cell";
    case MAT_C_STRUCT: return "struct";
    case MAT_C_OBJECT: return "object";
    case MAT_C_CHAR: return "char";
    case MAT_C_SPARSE: return "sparse";
    case MAT_C_DOUBLE: return "double";
    case MAT_C_SINGLE: return "single";
    case MAT_C_INT8: return "int8";
    case MAT_C_UINT8: return "uint8";
    case MAT_C_INT16: return "int16";
    case MAT_C_UINT16: return "uint16";
    case MAT_C_INT32: return "int32";
    case MAT_C_UINT32: return "uint32";
    case MAT_C_INT64: return "int64";
    case MAT_C_UINT64: return "uint64";
    case MAT_C_FUNCTION: return "function";
    default: return "unknown";
  }
}

std::vector<int64_t> loadmat_shape(const matvar_t& var) {
  if (var.class_type == MAT_C_SPARSE) return {};
  std::vector<int64_t> shape(var.dims, var.dims + var.rank);
  if (var.class_type == MAT_C_CHAR && !shape.empty()) shape.pop_back();
  return shape;
}

// Element type that LibTorch holds the MATLAB class in (see the header).
torch::ScalarType storage_type(const matvar_t& var) {
  if (var.isLogical) return torch::kBool;
  switch (var.class_type) {
    case MAT_C_DOUBLE: return torch::kDouble;
    case MAT_C_SINGLE: return torch::kFloat;
    case MAT_C_INT8: return torch::kChar;
    case MAT_C_UINT8: return torch::kByte;
    case MAT_C_INT16: return torch::kShort;
    case MAT_C_UINT16: return torch::kInt;
    case MAT_C_INT32: return torch::kInt;
    case MAT_C_UINT32: return torch::kLong;
    case MAT_C_INT64: return torch::kLong;
    case MAT_C_UINT64: return torch::kLong;
    default: return torch::kDouble;
  }
}

// The tensor view of matio's buffer, element type as matio holds it.
torch::Tensor raw_view(const matvar_t& var, const std::vector<int64_t>& column_major_dims) {
  torch::ScalarType raw;
  switch (var.class_type) {
    case MAT_C_DOUBLE: raw = torch::kDouble; break;
    case MAT_C_SINGLE: raw = torch::kFloat; break;
    case MAT_C_INT8: raw = torch::kChar; break;
    case MAT_C_UINT8: raw = torch::kByte; break;
    case MAT_C_INT16: raw = torch::kShort; break;
    case MAT_C_INT32: raw = torch::kInt; break;
    case MAT_C_INT64: raw = torch::kLong; break;
    // LibTorch has no wider unsigned types: the same bits, read with the signed type and
    // fixed up by the caller.
    case MAT_C_UINT16: raw = torch::kShort; break;
    case MAT_C_UINT32: raw = torch::kInt; break;
    case MAT_C_UINT64: raw = torch::kLong; break;
    default: throw std::logic_error("raw_view: not a numeric class");
  }
  return torch::from_blob(var.data, column_major_dims, torch::TensorOptions().dtype(raw));
}

torch::Tensor to_row_major(const matvar_t& var, const fs::path& path) {
  std::vector<int64_t> dims(var.dims, var.dims + var.rank);
  int64_t count = 1;
  for (int64_t d : dims) count *= d;
  // Column-major (d0, d1, …) holds the same bytes as row-major (…, d1, d0).
  std::vector<int64_t> reversed(dims.rbegin(), dims.rend());
  std::vector<int64_t> back(dims.size());
  for (std::size_t i = 0; i < dims.size(); ++i) back[i] = static_cast<int64_t>(dims.size() - 1 - i);

  if (count == 0) return torch::empty(dims, torch::TensorOptions().dtype(storage_type(var)));
  if (var.data == nullptr) {
    throw std::runtime_error("cannot read variable '" + std::string(var.name) + "' of '" +
                             path.string() + "': " +
                             (matio_log_state.last_message.empty() ? "no data" : matio_log_state.last_message));
  }
  const std::size_t element = Mat_SizeOfClass(var.class_type);
  if (element == 0 || var.nbytes < static_cast<std::size_t>(count) * element) {
    throw std::runtime_error("cannot read variable '" + std::string(var.name) + "' of '" +
                             path.string() + "': data is shorter than its shape");
  }
  torch::Tensor raw = raw_view(var, reversed);
  torch::Tensor values;
  switch (var.class_type) {
    case MAT_C_UINT16: values = raw.to(torch::kInt).bitwise_and(0xFFFF); break;
    case MAT_C_UINT32: values = raw.to(torch::kLong).bitwise_and(static_cast<int64_t>(0xFFFFFFFFLL)); break;
    case MAT_C_UINT64: {
      // Values above the int64 range read as negative with the signed type.
      if (raw.lt(0).any().item<bool>()) {
        const auto* p = static_cast<const uint64_t*>(var.data);
        values = torch::empty(reversed, torch::kDouble);
        double* out = values.data_ptr<double>();
        for (int64_t i = 0; i < count; ++i) out[i] = static_cast<double>(p[i]);
      } else {
        values = raw.clone();
      }
      break;
    }
    default: values = raw.clone();
  }
  if (var.isLogical) values = values.ne(0);
  return values.permute(back).contiguous();
}

enum matio_classes class_for(torch::ScalarType type) {
  switch (type) {
    case torch::kDouble: return MAT_C_DOUBLE;
    case torch::kFloat: return MAT_C_SINGLE;
    case torch::kChar: return MAT_C_INT8;
    case torch::kByte: return MAT_C_UINT8;
    case torch::kBool: return MAT_C_UINT8;
    case torch::kShort: return MAT_C_INT16;
    case torch::kInt: return MAT_C_INT32;
    case torch::kLong: return MAT_C_INT64;
    default: throw std::invalid_argument("cannot store a tensor of this element type in a MAT file");
  }
}

enum matio_types type_for(torch::ScalarType type) {
  switch (type) {
    case torch::kDouble: return MAT_T_DOUBLE;
    case torch::kFloat: return MAT_T_SINGLE;
    case torch::kChar: return MAT_T_INT8;
    case torch::kByte: return MAT_T_UINT8;
    case torch::kBool: return MAT_T_UINT8;
    case torch::kShort: return MAT_T_INT16;
    case torch::kInt: return MAT_T_INT32;
    case torch::kLong: return MAT_T_INT64;
    default: throw std::invalid_argument("cannot store a tensor of this element type in a MAT file");
  }
}

}  // namespace

namespace {

// A MAT file held open: checked whole and listed once when opened, then read as asked.
class MatSource final : public SceneSource {
 public:
  explicit MatSource(const fs::path& path) : SceneSource(path), mat_(open_for_reading(path)) {
    walk_variables(mat_.get(), path, [&](const matvar_t& var) {
      variables_.push_back(MatEntry{var.name, loadmat_shape(var), class_name(var)});
    });
    if (Mat_GetVersion(mat_.get()) == MAT_FT_MAT5) verify_compressed_streams(path);
  }

  bool is_raster() const override { return false; }

  torch::Tensor read(const std::string& name) const override {
    const auto it = std::find_if(variables_.begin(), variables_.end(), [&](const MatEntry& e) { return e.name == name; });
    if (it == variables_.end()) throw std::out_of_range("'" + path_.string() + "' has no variable '" + name + "'");
    const std::string& klass = it->matlab_class;
    if (klass == "cell" || klass == "struct" || klass == "object" || klass == "char" || klass == "sparse" ||
        klass == "function" || klass == "unknown") {
      throw std::invalid_argument("variable '" + name + "' of '" + path_.string() + "' is a " + klass +
                                  " array, not a numeric array");
    }
    Mat_Rewind(mat_.get());
    VarHandle info(Mat_VarReadInfo(mat_.get(), name.c_str()));
    if (!info) throw std::out_of_range("'" + path_.string() + "' has no variable '" + name + "'");
    if (info->isComplex) {
      throw std::invalid_argument("variable '" + name + "' of '" + path_.string() +
                                  "' is complex; only real arrays can be used");
    }
    info.reset();
    Mat_Rewind(mat_.get());
    clear_matio_log();
    VarHandle var(Mat_VarRead(mat_.get(), name.c_str()));
    fail_on_matio_problem(path_, name);
    if (!var) {
      throw std::runtime_error("cannot read variable '" + name + "' of '" + path_.string() + "'" +
                               (matio_log_state.last_message.empty() ? "" : ": " + matio_log_state.last_message));
    }
    return to_row_major(*var, path_);
  }

 private:
  MatHandle mat_;
};

}  // namespace

std::shared_ptr<SceneSource> open_mat_source(const fs::path& path) { return std::make_shared<MatSource>(path); }

std::vector<MatEntry> list_mat_variables(const fs::path& path) { return MatSource(path).variables(); }

torch::Tensor read_mat_variable(const fs::path& path, const std::string& name) { return MatSource(path).read(name); }

void write_mat_file(const fs::path& path,
                    const std::vector<std::pair<std::string, torch::Tensor>>& variables,
                    MatWriteOptions options) {
  install_matio_log();
  enum mat_ft version = MAT_FT_MAT5;
  if (options.format == MatFormat::v4) version = MAT_FT_MAT4;
  if (options.format == MatFormat::v73) version = MAT_FT_MAT73;
  const enum matio_compression compression =
      options.compress && options.format != MatFormat::v4 ? MAT_COMPRESSION_ZLIB
                                                          : MAT_COMPRESSION_NONE;
  utils::write_atomically(path, [&](const fs::path& tmp) {
    clear_matio_log();
    MatHandle mat(Mat_CreateVer(tmp.c_str(), nullptr, version));
    if (!mat) {
      throw std::runtime_error("cannot write '" + path.string() + "'" +
                               (matio_log_state.last_message.empty() ? "" : ": " + matio_log_state.last_message));
    }
    for (const auto& [name, tensor_in] : variables) {
      torch::Tensor tensor = tensor_in.detach().to(torch::kCPU);
      if (tensor.dim() == 0) tensor = tensor.reshape({1, 1});
      if (tensor.dim() == 1) tensor = tensor.reshape({1, tensor.size(0)});
      const bool logical = tensor.scalar_type() == torch::kBool;
      if (logical) tensor = tensor.to(torch::kByte);
      std::vector<int64_t> back(static_cast<std::size_t>(tensor.dim()));
      for (int64_t i = 0; i < tensor.dim(); ++i) back[i] = tensor.dim() - 1 - i;
      torch::Tensor column_major = tensor.permute(back).contiguous();
      std::vector<size_t> dims(tensor.sizes().begin(), tensor.sizes().end());
      VarHandle var(Mat_VarCreate(name.c_str(), class_for(tensor.scalar_type()),
                                  type_for(tensor.scalar_type()), static_cast<int>(dims.size()),
                                  dims.data(), column_major.data_ptr(),
                                  MAT_F_DONT_COPY_DATA | (logical ? MAT_F_LOGICAL : 0)));
      if (!var || Mat_VarWrite(mat.get(), var.get(), compression) != 0) {
        throw std::runtime_error("cannot write variable '" + name + "' to '" + path.string() +
                                 "'" +
                                 (matio_log_state.last_message.empty() ? "" : ": " + matio_log_state.last_message));
      }
    }
    if (Mat_Close(mat.release()) != 0) {
      throw std::runtime_error("cannot write '" + path.string() + "': closing failed");
    }
  });
}

}  // namespace tovra::datasets
