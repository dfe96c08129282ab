#include "tovra/datasets/matfile.h"

#include <matio.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "tovra/datasets/source.h"
#include "tovra/utils/atomic_file.h"
#include "tovra/utils/file_error.h"
#include "tovra/utils/child_check.h"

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
// before the read fails. The headers are checked against the file's size first, read as
// matio reads them (Mat_VarReadNextInfo4): each record's type word is taken as it lies and
// byte-swapped only when it is negative or above 4052; its thousands digit then names the
// byte order of the rest of that record (0 little-endian, 1 big-endian), whatever the type
// word's own order was. matio stops listing at the first record it cannot read, and so does
// this walk. Files with a v5 or v7.3 header (the 128-byte text header ending in "IM" or
// "MI") are left to matio.
void check_v4_records(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const auto size = static_cast<uint64_t>(fs::file_size(path));
  std::array<char, 128> head{};
  in.read(head.data(), head.size());
  if (in.gcount() == 128 && ((head[126] == 'I' && head[127] == 'M') || (head[126] == 'M' && head[127] == 'I'))) return;
  in.clear();
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the v4 reading below models matio on a little-endian host");
  auto damaged = [&](uint64_t at, const std::string& what) {
    return std::runtime_error("'" + path.string() + "' is damaged or cut short: a variable at byte " +
                              std::to_string(at) + " " + what + ", but " + std::to_string(size - at) + " remain");
  };
  static constexpr uint64_t kBytes[] = {8, 4, 4, 2, 2, 1};
  uint64_t at = 0;
  while (at + 20 <= size) {
    std::array<uint32_t, 5> h{};
    in.seekg(static_cast<std::streamoff>(at));
    in.read(reinterpret_cast<char*>(h.data()), 20);
    if (!in) return;
    auto type = static_cast<int32_t>(h[0]);
    if (type < 0 || type > 4052) type = static_cast<int32_t>(__builtin_bswap32(h[0]));
    if (type < 0 || type > 4052) return;  // matio stops here
    const int32_t order = type / 1000, zero = type % 1000 / 100, precision = type % 100 / 10, kind = type % 10;
    if (order > 1 || zero != 0 || precision > 5 || kind > 2) return;
    const bool swap = order == 1;
    const auto word = [&](std::size_t i) { return static_cast<int32_t>(swap ? __builtin_bswap32(h[i]) : h[i]); };
    const int32_t rows = word(1), columns = word(2), name_length = word(4);
    const bool complex = h[3] != 0;  // matio reads the flag as it lies
    if ((complex && kind == 1) || name_length < 1) return;
    if (static_cast<uint64_t>(name_length) > size - at - 20) {
      throw damaged(at, "declares a name of " + std::to_string(name_length) + " bytes");
    }
    if (rows < 0 || columns < 0) {
      throw damaged(at, "declares " + std::to_string(rows) + " × " + std::to_string(columns) + " values");
    }
    const uint64_t values = static_cast<uint64_t>(rows) * static_cast<uint64_t>(columns);  // < 2^62
    const uint64_t need = values > size ? std::numeric_limits<uint64_t>::max()
                                        : 20 + static_cast<uint64_t>(name_length) +
                                              values * kBytes[precision] * (complex ? 2 : 1);
    if (need > size - at) {
      throw damaged(at, "declares " + (need == std::numeric_limits<uint64_t>::max()
                                           ? std::string("more bytes than any file of this size holds")
                                           : std::to_string(need) + " bytes"));
    }
    at += need;
  }
}

// A v7.3 MAT file is HDF5 inside, and Debian's libhdf5 1.10 crashes in its own parser on
// some damaged files (a SEGV in H5F__accum_read from matio's Mat_Open, on a damaged group
// B-tree: tests/fuzz/mat_file/v73-damaged-btree-crashes-libhdf5). So a v7.3 file is first
// opened and read in a child process (utils/child_check.h): its variables' headers, then the
// data of every variable tovra may read from it (numeric, two or three axes, see below), one
// at a time. If the child dies the file is refused; if it finishes, or matio reports a problem
// (which the reading here then reports in its own words), the file is read here as any other.
// The cost is a second read of a v7.3 file and a child that briefly holds one variable (the
// reading here holds it twice).
//
// Before any of that, what is cheap: the HDF5 superblock says where the file's data ends, so
// a file cut short says so ("… is damaged or cut short: …") instead of reading as a file
// without variables. And a variable may not declare more than its file can hold: HDF5 fills
// unwritten data with a fill value, so a 1.9 KB file can declare 4 GiB, which the child would
// allocate and fill (103 s) before anything is said. MATLAB compresses with deflate, which packs
// at most 1,032 bytes into one: a variable that declares more than that many times the file's
// size is refused unread, and one larger than the memory available is refused when it is read.
bool has_v73_header(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<unsigned char, 128> head{};
  in.read(reinterpret_cast<char*>(head.data()), head.size());
  if (in.gcount() != 128) return false;
  // The version word 0x0200, written in the byte order the last two bytes name.
  const bool little = head[126] == 'I' && head[127] == 'M';
  const bool big = head[126] == 'M' && head[127] == 'I';
  return (little && head[124] == 0x00 && head[125] == 0x02) || (big && head[124] == 0x02 && head[125] == 0x00);
}

constexpr int kChildRead = 0;     // read through to the end
constexpr int kChildProblem = 3;  // matio reported a problem: the reading here reports it
constexpr uint64_t kMostInflation = 1032;  // deflate's largest ratio

// The end of the HDF5 data the superblock declares (its end-of-file address), or 0 when no
// superblock of a known version is found. The signature lies at byte 0, 512,
// 1024, … (a MAT file's 128-byte header sits in a 512-byte user block).
uint64_t hdf5_declared_end(const fs::path& path, uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  static constexpr unsigned char kSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
  for (uint64_t at = 0; at + 64 <= size; at = at == 0 ? 512 : at * 2) {
    unsigned char b[64] = {};
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(b), sizeof b)) return 0;
    if (!std::equal(kSignature, kSignature + 8, b)) continue;
    const int version = b[8];
    std::size_t offsets_size = 0, field = 0;
    if (version == 0 || version == 1) {
      offsets_size = b[13];
      field = version == 0 ? 24 : 28;  // base address, free space, end of file
    } else if (version == 2 || version == 3) {
      offsets_size = b[9];
      field = 12;  // base address, superblock extension, end of file
    } else {
      return 0;
    }
    if (offsets_size != 4 && offsets_size != 8) return 0;
    const auto address = [&](std::size_t i) {
      uint64_t v = 0;
      for (std::size_t k = 0; k < offsets_size; ++k) v |= uint64_t{b[field + i * offsets_size + k]} << (8 * k);
      return v;
    };
    // The end-of-file address counts from the file's start, user block included (a v7.3
    // file of 10,040 bytes, its base address 512, says 10,040).
    const uint64_t eof = address(2);
    if (eof == (offsets_size == 8 ? UINT64_MAX : UINT32_MAX)) return 0;  // "undefined address"
    return eof;
  }
  return 0;
}

void check_hdf5_length(const fs::path& path) {
  const auto size = static_cast<uint64_t>(fs::file_size(path));
  const uint64_t end = hdf5_declared_end(path, size);
  if (end > size) {
    throw std::runtime_error("'" + path.string() + "' is damaged or cut short: its HDF5 data ends at byte " +
                             std::to_string(end) + ", but the file holds " + std::to_string(size) + " bytes");
  }
}

bool is_numeric_class(const matvar_t& var) {
  switch (var.class_type) {
    case MAT_C_DOUBLE: case MAT_C_SINGLE: case MAT_C_INT8: case MAT_C_UINT8: case MAT_C_INT16:
    case MAT_C_UINT16: case MAT_C_INT32: case MAT_C_UINT32: case MAT_C_INT64: case MAT_C_UINT64:
      return true;
    default:
      return false;
  }
}

// The bytes a variable's dimensions declare at its class's size (saturating).
uint64_t declared_bytes(const matvar_t& var) {
  uint64_t bytes = Mat_SizeOfClass(var.class_type);
  for (int i = 0; i < var.rank; ++i) {
    if (__builtin_mul_overflow(bytes, static_cast<uint64_t>(var.dims[i]), &bytes)) return UINT64_MAX;
  }
  return bytes;
}

// What the memory available to this process allows (MemAvailable), or no bound when unknown.
uint64_t available_memory() {
  std::ifstream in("/proc/meminfo");
  std::string key, unit;
  uint64_t value = 0;
  while (in >> key >> value >> unit) {
    if (key == "MemAvailable:") return value * 1024;
  }
  return UINT64_MAX;
}

std::string shape_of(const matvar_t& var) {
  std::string text;
  for (int i = 0; i < var.rank; ++i) text += (i > 0 ? " × " : "") + std::to_string(var.dims[i]);
  return text;
}

// Why a v7.3 variable cannot hold what it declares in a file of `size` bytes, or "".
std::string declared_beyond_file(const matvar_t& var, uint64_t size) {
  if (!is_numeric_class(var)) return {};
  const uint64_t declared = declared_bytes(var);
  if (declared / kMostInflation <= size + (1 << 20)) return {};
  return "variable '" + std::string(var.name != nullptr ? var.name : "") + "' declares " + shape_of(var) +
         " values (" + std::to_string(declared) + " bytes) in a file of " + std::to_string(size) +
         " bytes, more than compressed data can hold";
}

// Whether tovra reads the variable's data from a v7.3 file: a numeric map or cube that fits
// in the file and in memory. The child checks exactly these.
bool readable_from_v73(const matvar_t& var, uint64_t file_size) {
  return var.name != nullptr && is_numeric_class(var) && (var.rank == 2 || var.rank == 3) &&
         declared_beyond_file(var, file_size).empty() && declared_bytes(var) <= available_memory();
}

// What the child does: everything the reading here may later ask of libhdf5.
int read_whole_in_child(const fs::path& path) {
  const auto size = static_cast<uint64_t>(fs::file_size(path));
  clear_matio_log();
  mat_t* mat = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
  if (mat == nullptr) return kChildProblem;
  std::vector<std::string> readable;
  while (matvar_t* var = Mat_VarReadNextInfo(mat)) {
    if (readable_from_v73(*var, size)) readable.emplace_back(var->name);
    Mat_VarFree(var);
    if (!matio_log_state.first_problem.empty()) break;
  }
  for (const std::string& name : readable) {
    if (!matio_log_state.first_problem.empty()) break;
    Mat_Rewind(mat);
    Mat_VarFree(Mat_VarRead(mat, name.c_str()));
  }
  const bool problem = !matio_log_state.first_problem.empty();
  Mat_Close(mat);
  return problem ? kChildProblem : kChildRead;
}

void read_v73_in_child_first(const fs::path& path) {
  if (const auto crash = utils::crash_in_child([&] { return read_whole_in_child(path); }, kChildProblem)) {
    throw std::runtime_error("'" + path.string() + "' is damaged: the HDF5 library crashed reading this v7.3 file (" +
                             *crash + "), so it is not read");
  }
}

// The same for a v5 file's top-level elements, whose tags say how many bytes follow: matio
// allocates an uncompressed variable's declared size before it reads (the fuzzer's 556-byte
// file asked for 640 MB). Each element must fit in what remains of the file.
void check_v5_elements_fit(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char head[128];
  if (!in.read(head, sizeof head)) return;
  const bool little = head[126] == 'I' && head[127] == 'M';
  const bool big = head[126] == 'M' && head[127] == 'I';
  if (!little && !big) return;                    // v4: check_v4_records
  if (head[124] == 0x02 || head[125] == 0x02) return;  // v7.3: HDF5's own layout
  const auto size = static_cast<uint64_t>(fs::file_size(path));
  uint64_t at = 128;
  while (at + 8 <= size) {
    uint32_t tag[2];
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(tag), 8)) return;
    if (big) {
      tag[0] = __builtin_bswap32(tag[0]);
      tag[1] = __builtin_bswap32(tag[1]);
    }
    if ((tag[0] >> 16) != 0) return;  // a packed tag cannot start a variable: matio decides
    const uint64_t need = 8 + uint64_t{tag[1]};
    if (need > size - at) {
      throw std::runtime_error("'" + path.string() + "' is damaged or cut short: a variable at byte " +
                               std::to_string(at) + " declares " + std::to_string(need) + " bytes, but " +
                               std::to_string(size - at) + " remain");
    }
    at += tag[0] == 15 ? need : (need + 7) / 8 * 8;  // compressed elements are not padded
  }
}

MatHandle open_for_reading(const fs::path& path) {
  install_matio_log();
  utils::check_readable(path);  // missing, a folder, not readable: one line each
  check_v4_records(path);
  check_v5_elements_fit(path);
  if (has_v73_header(path)) {
    check_hdf5_length(path);
    read_v73_in_child_first(path);
  }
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

// A numeric variable's header must not declare more values than its data element holds:
// matio allocates what the dimensions declare and fills what the data element gives, so a
// 456-byte file declaring 4 × 4 × 50,331,648 values (found by the fuzzer) cost 2.4 GB
// before anything could be said. `element` is a whole miMATRIX element (its tag first),
// or at least its start: the array flags, dimensions, name and the real part's tag.
// Returns what is wrong, or an empty string.
std::string check_matrix_header(const unsigned char* element, std::size_t size, bool swap) {
  auto word = [&](std::size_t at) {
    uint32_t v;
    std::memcpy(&v, element + at, 4);
    return swap ? __builtin_bswap32(v) : v;
  };
  // One sub-element's tag at `at`: its type, byte count and where its data starts; the small
  // form packs up to 4 bytes of data into the tag.
  struct Tag {
    uint32_t type = 0;
    uint64_t bytes = 0;
    std::size_t data = 0, next = 0;
  };
  auto tag_at = [&](std::size_t at, Tag& tag) {
    if (at + 8 > size) return false;
    const uint32_t first = word(at);
    if ((first >> 16) != 0) {
      tag = {first & 0xFFFF, first >> 16, at + 4, at + 8};
    } else {
      tag.type = first;
      tag.bytes = word(at + 4);
      tag.data = at + 8;
      tag.next = at + 8 + (tag.bytes + 7) / 8 * 8;
    }
    return true;
  };
  Tag flags, dims, name, real;
  if (!tag_at(8, flags) || flags.data + 4 > size) return {};
  const uint32_t klass = word(flags.data) & 0xFF;
  flags.next = flags.data + 8;  // as matio reads it: two words of flags, whatever the tag says
  // matio allocates the dimensions and the name as their tags declare: they must fit in the
  // element (the fuzzer's 556-byte file declared a name of 640 MB).
  const uint64_t element_bytes = 8 + uint64_t{word(4)};
  if (!tag_at(flags.next, dims)) return {};
  const bool name_read = tag_at(dims.next, name);
  for (const Tag* part : {&dims, &name}) {
    if (part == &name && !name_read) break;
    if (part->data + part->bytes > element_bytes) {
      return std::string("a variable's ") + (part == &dims ? "dimensions declare " : "name declares ") +
             std::to_string(part->bytes) + " bytes, but its element holds " + std::to_string(element_bytes);
    }
  }
  if (klass < 6 || klass > 15) return {};  // not a numeric array: matio and the readers judge it
  if (dims.bytes < 4 || dims.data + dims.bytes > size) return {};
  if (!name_read || !tag_at(name.next, real)) return {};
  const std::string variable(reinterpret_cast<const char*>(element) + std::min(name.data, size),
                             std::min<uint64_t>(name.bytes, size - std::min(name.data, size)));
  // matio reads data of a type it does not know as nothing and says nothing.
  static constexpr uint64_t kSize[] = {0, 1, 1, 2, 2, 4, 4, 4, 0, 8, 0, 0, 8, 8};  // by miTYPE
  if (real.type >= std::size(kSize) || kSize[real.type] == 0) {
    return "variable '" + variable + "' holds numbers of no type a MAT file knows (" + std::to_string(real.type) + ")";
  }
  std::string shape;
  uint64_t values = 1;  // saturates: more than any file holds either way
  for (std::size_t at = dims.data; at + 4 <= dims.data + dims.bytes; at += 4) {
    const uint32_t d = word(at);
    if (__builtin_mul_overflow(values, uint64_t{d}, &values)) values = std::numeric_limits<uint64_t>::max();
    shape += (shape.empty() ? "" : " × ") + std::to_string(d);
  }
  uint64_t need = 0;
  if (__builtin_mul_overflow(values, kSize[real.type], &need)) need = std::numeric_limits<uint64_t>::max();
  if (need <= real.bytes) return {};
  return "variable '" + variable + "' declares " + shape + " values but its data holds " + std::to_string(real.bytes) +
         " bytes";
}

// matio inflates a compressed variable only as far as its declared size and never reads
// the stream's end, so a stream damaged in its middle can inflate to wrong numbers without
// a word. A v5 file's compressed elements are therefore inflated here to their end, where
// zlib checks the data against the stream's checksum. (v4 files are never compressed; v7.3
// files are HDF5, whose reads check their own filters.) Every numeric variable's header,
// compressed or not, is held against what its data element holds (check_matrix_header).
void verify_v5_elements(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char header[128];
  if (!in.read(header, sizeof header)) return;  // matio judged the header already
  const bool swap = header[126] == 'M' && header[127] == 'I';
  auto word = [&](const unsigned char* b) {
    uint32_t v;
    std::memcpy(&v, b, 4);
    return swap ? __builtin_bswap32(v) : v;
  };
  auto damaged = [&](const std::string& reason) {
    return std::runtime_error("'" + path.string() + "' is damaged or cut short: " + reason);
  };
  // The start of each element: enough for the array flags, the dimensions of any scene and
  // a name, and the real part's tag.
  constexpr std::size_t kHead = 4096;
  std::vector<unsigned char> input(1 << 16), output(1 << 16), head;
  while (true) {
    unsigned char tag[8];
    if (!in.read(reinterpret_cast<char*>(tag), 8)) return;  // the end of the file
    const uint32_t type = word(tag);
    const uint64_t nbytes = word(tag + 4);
    if (type != 15 /* miCOMPRESSED */) {
      if (type == 14 /* miMATRIX */) {
        head.assign(tag, tag + 8);
        head.resize(8 + std::min<uint64_t>(nbytes, kHead));
        in.read(reinterpret_cast<char*>(head.data() + 8), static_cast<std::streamsize>(head.size() - 8));
        head.resize(8 + static_cast<std::size_t>(in.gcount()));
        in.clear();
        if (const std::string wrong = check_matrix_header(head.data(), head.size(), swap); !wrong.empty()) {
          throw damaged(wrong);
        }
        in.seekg(static_cast<std::streamoff>((nbytes + 7) / 8 * 8 - (head.size() - 8)), std::ios::cur);
      } else {
        in.seekg(static_cast<std::streamoff>((nbytes + 7) / 8 * 8), std::ios::cur);
      }
      continue;
    }
    z_stream z{};
    if (inflateInit(&z) != Z_OK) throw std::runtime_error("zlib cannot start inflating '" + path.string() + "'");
    head.clear();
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
        const std::size_t produced = output.size() - z.avail_out;
        if (head.size() < kHead) {
          head.insert(head.end(), output.begin(), output.begin() + static_cast<std::ptrdiff_t>(std::min(produced, kHead - head.size())));
        }
      } while (status == Z_OK && z.avail_out == 0);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) break;
    }
    const bool complete = status == Z_STREAM_END;
    const std::string reason = z.msg != nullptr ? z.msg : "the compressed stream ends early";
    inflateEnd(&z);
    if (!complete) throw damaged(reason);
    if (head.size() >= 8 && word(head.data()) == 14) {
      if (const std::string wrong = check_matrix_header(head.data(), head.size(), swap); !wrong.empty()) {
        throw damaged(wrong);
      }
    }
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
    // The elements are checked before matio walks them: it allocates what their headers say.
    if (Mat_GetVersion(mat_.get()) == MAT_FT_MAT5) verify_v5_elements(path);
    v73_ = Mat_GetVersion(mat_.get()) == MAT_FT_MAT73;
    file_size_ = static_cast<uint64_t>(fs::file_size(path));
    walk_variables(mat_.get(), path, [&](const matvar_t& var) {
      if (v73_) {
        if (const std::string beyond = declared_beyond_file(var, file_size_); !beyond.empty()) {
          throw std::runtime_error("'" + path.string() + "' is damaged: " + beyond);
        }
      }
      variables_.push_back(MatEntry{var.name, loadmat_shape(var), class_name(var)});
    });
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
    // Only what the child read first (see has_v73_header) is read from a v7.3 file here.
    if (v73_ && !readable_from_v73(*info, file_size_)) {
      if (info->rank != 2 && info->rank != 3) {
        throw std::invalid_argument("variable '" + name + "' of '" + path_.string() + "' has " +
                                    std::to_string(info->rank) + " axes: a scene's maps (H × W) and cubes "
                                    "(H × W × B) are read from v7.3 files, nothing else");
      }
      throw std::runtime_error("variable '" + name + "' of '" + path_.string() + "' (" + shape_of(*info) +
                               " values) needs " + std::to_string(declared_bytes(*info) >> 20) +
                               " MiB, more than the memory available");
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
  bool v73_ = false;
  uint64_t file_size_ = 0;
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
