#include <gtest/gtest.h>

#include <hdf5.h>

#include <chrono>
#include <cstring>
#include <matio.h>
#include <torch/torch.h>
#include <zlib.h>

#include <fstream>

#include "support.h"
#include "tovra/datasets/matfile.h"

namespace {

namespace fs = std::filesystem;
using namespace tovra::datasets;
using tovra::testing::TempDir;

// Writes one variable with matio directly from column-major data, as MATLAB lays it out,
// so that the reader is checked against a layout it did not produce itself.
template <class T>
void write_column_major(const fs::path& path, const char* name, enum matio_classes klass,
                        enum matio_types type, std::vector<size_t> dims, std::vector<T> data,
                        enum mat_ft version = MAT_FT_MAT5, int flags = 0) {
  mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, version);
  ASSERT_NE(mat, nullptr);
  matvar_t* var = Mat_VarCreate(name, klass, type, static_cast<int>(dims.size()), dims.data(),
                                data.data(), flags);
  ASSERT_NE(var, nullptr);
  ASSERT_EQ(Mat_VarWrite(mat, var, MAT_COMPRESSION_NONE), 0);
  Mat_VarFree(var);
  Mat_Close(mat);
}

// MATLAB's element (i, j, k) of a column-major (d0, d1, d2) array.
template <class T>
std::vector<T> column_major_iota(size_t d0, size_t d1, size_t d2, T offset) {
  std::vector<T> data(d0 * d1 * d2);
  for (size_t k = 0; k < d2; ++k)
    for (size_t j = 0; j < d1; ++j)
      for (size_t i = 0; i < d0; ++i)
        data[i + d0 * (j + d1 * k)] = static_cast<T>(offset + static_cast<T>(100 * i + 10 * j + k));
  return data;
}

void expect_row_major_iota(const torch::Tensor& t, double offset) {
  ASSERT_EQ(t.sizes(), (std::vector<int64_t>{2, 3, 4}));
  const torch::Tensor d = t.to(torch::kDouble);
  for (int64_t i = 0; i < 2; ++i)
    for (int64_t j = 0; j < 3; ++j)
      for (int64_t k = 0; k < 4; ++k)
        ASSERT_EQ(d[i][j][k].item<double>(), offset + 100 * i + 10 * j + k) << i << j << k;
}

TEST(MatFile, ColumnMajorBecomesRowMajorForEveryNumericClass) {
  TempDir dir;
  const fs::path p = dir / "a.mat";
  write_column_major(p, "x", MAT_C_DOUBLE, MAT_T_DOUBLE, {2, 3, 4}, column_major_iota<double>(2, 3, 4, 0.5));
  EXPECT_EQ(read_mat_variable(p, "x").scalar_type(), torch::kDouble);
  expect_row_major_iota(read_mat_variable(p, "x"), 0.5);

  write_column_major(p, "x", MAT_C_SINGLE, MAT_T_SINGLE, {2, 3, 4}, column_major_iota<float>(2, 3, 4, 0.25f));
  EXPECT_EQ(read_mat_variable(p, "x").scalar_type(), torch::kFloat);
  expect_row_major_iota(read_mat_variable(p, "x"), 0.25);

  write_column_major(p, "x", MAT_C_INT16, MAT_T_INT16, {2, 3, 4}, column_major_iota<int16_t>(2, 3, 4, -500));
  EXPECT_EQ(read_mat_variable(p, "x").scalar_type(), torch::kShort);
  expect_row_major_iota(read_mat_variable(p, "x"), -500);

  // Unsigned classes LibTorch lacks are widened without wrapping.
  write_column_major(p, "x", MAT_C_UINT16, MAT_T_UINT16, {2, 3, 4}, column_major_iota<uint16_t>(2, 3, 4, 65000));
  EXPECT_EQ(read_mat_variable(p, "x").scalar_type(), torch::kInt);
  expect_row_major_iota(read_mat_variable(p, "x"), 65000);

  write_column_major(p, "x", MAT_C_UINT32, MAT_T_UINT32, {2, 3, 4}, column_major_iota<uint32_t>(2, 3, 4, 4294960000u));
  EXPECT_EQ(read_mat_variable(p, "x").scalar_type(), torch::kLong);
  expect_row_major_iota(read_mat_variable(p, "x"), 4294960000.0);

  write_column_major(p, "x", MAT_C_UINT64, MAT_T_UINT64, {2, 3, 4}, column_major_iota<uint64_t>(2, 3, 4, 7));
  EXPECT_EQ(read_mat_variable(p, "x").scalar_type(), torch::kLong);
  expect_row_major_iota(read_mat_variable(p, "x"), 7);

  write_column_major(p, "x", MAT_C_UINT64, MAT_T_UINT64, {2, 3, 4},
                     column_major_iota<uint64_t>(2, 3, 4, 18446744073709000000ull));
  EXPECT_EQ(read_mat_variable(p, "x").scalar_type(), torch::kDouble);
  EXPECT_GT(read_mat_variable(p, "x").min().item<double>(), 1.8e19);

  write_column_major(p, "x", MAT_C_INT8, MAT_T_INT8, {2, 3, 4}, column_major_iota<int8_t>(2, 3, 4, -120));
  EXPECT_EQ(read_mat_variable(p, "x").scalar_type(), torch::kChar);
}

TEST(MatFile, StoredTypeNarrowerThanTheClassIsWidenedToTheClass) {
  // MATLAB writes double arrays of small integers as int16 on disk (Salinas does).
  TempDir dir;
  const fs::path p = dir / "a.mat";
  mat_t* mat = Mat_CreateVer(p.c_str(), nullptr, MAT_FT_MAT5);
  size_t dims[2] = {2, 3};
  std::vector<double> values = {1, 2, 3, 4, 5, 6};
  matvar_t* var = Mat_VarCreate("g", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, values.data(), 0);
  Mat_VarWrite(mat, var, MAT_COMPRESSION_ZLIB);
  Mat_VarFree(var);
  Mat_Close(mat);
  const torch::Tensor g = read_mat_variable(p, "g");
  EXPECT_TRUE(torch::equal(g, torch::tensor({{1.0, 3.0, 5.0}, {2.0, 4.0, 6.0}}, torch::kDouble)));
}

TEST(MatFile, WritesAndReadsBackEveryFormatAndType) {
  TempDir dir;
  const torch::Tensor base = torch::arange(24).reshape({2, 3, 4});
  const std::vector<torch::ScalarType> types = {torch::kDouble, torch::kFloat, torch::kChar,
                                                torch::kByte,   torch::kShort, torch::kInt,
                                                torch::kLong,   torch::kBool};
  const std::vector<std::pair<std::string, MatWriteOptions>> formats = {
      {"v5 compressed", {MatFormat::v5, true}},
      {"v5", {MatFormat::v5, false}},
      {"v7.3", {MatFormat::v73, true}}};
  for (const auto& [format_name, options] : formats) {
    for (const auto type : types) {
      const torch::Tensor t = type == torch::kBool ? base.remainder(3).eq(0) : base.to(type);
      const fs::path p = dir / "rt.mat";
      write_mat_file(p, {{"cube", t}, {"map", t.select(2, 1)}}, options);
      const auto entries = list_mat_variables(p);
      ASSERT_EQ(entries.size(), 2u) << format_name;
      EXPECT_EQ(entries[0].name, "cube");
      EXPECT_EQ(entries[0].shape, (std::vector<int64_t>{2, 3, 4})) << format_name;
      EXPECT_EQ(entries[1].shape, (std::vector<int64_t>{2, 3})) << format_name;
      const torch::Tensor back = read_mat_variable(p, "cube");
      EXPECT_EQ(back.scalar_type(), t.scalar_type()) << format_name << " " << t.scalar_type();
      EXPECT_TRUE(torch::equal(back, t)) << format_name << " " << t.scalar_type();
      EXPECT_TRUE(torch::equal(read_mat_variable(p, "map"), t.select(2, 1).contiguous()));
    }
  }
}

TEST(MatFile, ReadsVersion4Files) {
  TempDir dir;
  const fs::path p = dir / "v4.mat";
  const torch::Tensor t = torch::arange(6, torch::kDouble).reshape({2, 3});
  write_mat_file(p, {{"m", t}}, {MatFormat::v4, false});
  EXPECT_TRUE(torch::equal(read_mat_variable(p, "m"), t));
  EXPECT_EQ(list_mat_variables(p).at(0).shape, (std::vector<int64_t>{2, 3}));
}

TEST(MatFile, VectorsAndScalarsBecomeMatlabMatrices) {
  TempDir dir;
  const fs::path p = dir / "v.mat";
  write_mat_file(p, {{"v", torch::arange(5)}, {"s", torch::tensor(3.5)}});
  const auto entries = list_mat_variables(p);
  EXPECT_EQ(entries[0].shape, (std::vector<int64_t>{1, 5}));
  EXPECT_EQ(entries[1].shape, (std::vector<int64_t>{1, 1}));
}

TEST(MatFile, NonNumericVariablesAreListedButNotRead) {
  TempDir dir;
  const fs::path p = dir / "c.mat";
  mat_t* mat = Mat_CreateVer(p.c_str(), nullptr, MAT_FT_MAT5);
  size_t dims[2] = {1, 5};
  char text[] = "hello";
  matvar_t* var = Mat_VarCreate("note", MAT_C_CHAR, MAT_T_UINT8, 2, dims, text, 0);
  Mat_VarWrite(mat, var, MAT_COMPRESSION_NONE);
  Mat_VarFree(var);
  Mat_Close(mat);
  const auto entries = list_mat_variables(p);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].matlab_class, "char");
  EXPECT_EQ(entries[0].shape, std::vector<int64_t>{1});  // a string, as loadmat gives it
  EXPECT_THROW(read_mat_variable(p, "note"), std::invalid_argument);
}

TEST(MatFile, ErrorsNameTheFileAndVariable) {
  TempDir dir;
  const fs::path missing = dir / "missing.mat";
  try {
    list_mat_variables(missing);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("missing.mat"), std::string::npos);
  }
  const fs::path junk = dir / "junk.mat";
  std::ofstream(junk) << "this is not a MAT file at all, just some text that is long enough "
                         "to fill a header of one hundred and twenty-eight bytes, or more.....";
  EXPECT_THROW(list_mat_variables(junk), std::runtime_error);
  const fs::path ok = dir / "ok.mat";
  write_mat_file(ok, {{"a", torch::ones({2, 2})}});
  try {
    read_mat_variable(ok, "b");
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_NE(std::string(e.what()).find("'b'"), std::string::npos);
  }
}

TEST(MatFile, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path p = dir / "keep.mat";
  write_mat_file(p, {{"a", torch::ones({2, 2})}});
  EXPECT_THROW(write_mat_file(p, {{"a", torch::ones({2, 2}, torch::kHalf)}}), std::invalid_argument);
  EXPECT_TRUE(torch::equal(read_mat_variable(p, "a"), torch::ones({2, 2})));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_THROW(write_mat_file(dir / "no" / "such" / "x.mat", {{"a", torch::ones({1})}}),
               std::runtime_error);
}

// A file cut short or damaged in transfer must never read as data: every cut of every
// format, and a damaged compressed stream, fail naming the file (a cut inside the header
// is "not a MAT file"; the rest "damaged or cut short").
TEST(MatFile, CutOrDamagedFilesNeverReadAsData) {
  TempDir dir;
  const torch::Tensor cube = torch::rand({20, 16, 12});
  const torch::Tensor map = torch::randint(0, 5, {20, 16}, torch::kLong);
  const std::vector<std::pair<std::string, MatWriteOptions>> formats = {
      {"v5 compressed", {MatFormat::v5, true}}, {"v5", {MatFormat::v5, false}}, {"v7.3", {MatFormat::v73, true}}};
  for (const auto& [format_name, options] : formats) {
    const fs::path whole = dir / "whole.mat";
    write_mat_file(whole, {{"cube", cube}, {"map", map}}, options);
    const std::string bytes = tovra::testing::read_bytes(whole);
    for (double fraction : {0.05, 0.3, 0.5, 0.8, 0.95, 0.999}) {
      const auto n = static_cast<std::size_t>(static_cast<double>(bytes.size()) * fraction);
      const fs::path cut = dir / "cut.mat";
      std::ofstream(cut, std::ios::binary) << bytes.substr(0, n);
      const std::string where = format_name + " cut at " + std::to_string(n) + " of " + std::to_string(bytes.size());
      for (const char* name : {"cube", "map"}) {
        try {
          const torch::Tensor read = read_mat_variable(cut, name);
          ADD_FAILURE() << where << ": '" << name << "' was read";
        } catch (const std::runtime_error& e) {
          const std::string message = e.what();
          EXPECT_NE(message.find("cut.mat"), std::string::npos) << where << ": " << message;
          EXPECT_TRUE(message.find("damaged or cut short") != std::string::npos ||
                      message.find("not a MAT file") != std::string::npos)
              << where << ": " << message;
        } catch (const std::out_of_range&) {
          // The cut fell before the variable: it is not there at all.
        }
      }
    }
  }
  // A v4 header that declares far more than the file holds (a name of 976 MB, found by the
  // fuzzer) is refused before anything that size is allocated.
  {
    const fs::path v4 = dir / "v4.mat";
    write_mat_file(v4, {{"map", map.to(torch::kDouble)}}, {MatFormat::v4, false});
    std::string damaged = tovra::testing::read_bytes(v4);
    const uint32_t huge_name = 0x3a3a3a3a;
    std::memcpy(damaged.data() + 16, &huge_name, 4);
    std::ofstream(dir / "v4_damaged.mat", std::ios::binary) << damaged;
    try {
      read_mat_variable(dir / "v4_damaged.mat", "map");
      ADD_FAILURE() << "a v4 header claiming 976 MB was read";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("'" + (dir / "v4_damaged.mat").string() + "' is damaged or cut short: a variable at byte 0 declares"),
                std::string::npos)
          << e.what();
    }
    EXPECT_TRUE(torch::equal(read_mat_variable(v4, "map"), map.to(torch::kDouble)));
  }
  // A v7.3 file whose HDF5 group B-tree is damaged (found by the fuzzer) crashes libhdf5
  // inside matio's Mat_Open; it is opened in a child process first, so the crash is refused
  // in one line and this process goes on.
  {
    const fs::path crasher =
        fs::path(TOVRA_SOURCE_DIR) / "tests" / "fuzz" / "mat_file" / "v73-damaged-btree-crashes-libhdf5";
    try {
      read_mat_variable(crasher, "cube");
      ADD_FAILURE() << "the damaged v7.3 file was read";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("'" + crasher.string() +
                                           "' is damaged: the HDF5 library crashed reading this v7.3 file (signal "),
                std::string::npos)
          << e.what();
    }
  }
  // A numeric variable whose dimensions declare far more values than its data holds (the
  // fuzzer's 456-byte file asked for 2.4 GB), stored plain or compressed, is refused before
  // matio allocates what the dimensions declare.
  {
    const fs::path plain = dir / "plain.mat";
    write_mat_file(plain, {{"cube", cube}}, {MatFormat::v5, false});
    std::string element = tovra::testing::read_bytes(plain);
    const std::string header = element.substr(0, 128);
    element = element.substr(128);
    // The element: tag (8), array flags (16), dimensions' tag (8) and three int32 dims.
    const uint32_t huge = 0x03000000;
    std::memcpy(element.data() + 8 + 16 + 8 + 8, &huge, 4);
    std::vector<unsigned char> packed(compressBound(element.size()));
    uLongf packed_size = packed.size();
    ASSERT_EQ(compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(element.data()), element.size(), 6),
              Z_OK);
    std::string compressed = header;
    const uint32_t compressed_tag[2] = {15, static_cast<uint32_t>(packed_size)};
    compressed.append(reinterpret_cast<const char*>(compressed_tag), 8);
    compressed.append(reinterpret_cast<const char*>(packed.data()), packed_size);
    std::ofstream(dir / "huge_plain.mat", std::ios::binary) << header + element;
    // Data of a type no MAT file knows, which matio reads as nothing.
    std::string unknown = element;
    const uint32_t unknown_type = 0x7607;
    std::memcpy(unknown.data() + 8 + 16 + 24 + 8, &unknown_type, 4);
    std::ofstream(dir / "unknown_type.mat", std::ios::binary) << header + unknown;
    try {
      read_mat_variable(dir / "unknown_type.mat", "cube");
      ADD_FAILURE() << "data of an unknown type was read";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("variable 'cube' holds numbers of no type a MAT file knows (30215)"),
                std::string::npos)
          << e.what();
    }
    std::ofstream(dir / "huge_compressed.mat", std::ios::binary) << compressed;
    for (const char* name : {"huge_plain.mat", "huge_compressed.mat"}) {
      try {
        read_mat_variable(dir / name, "cube");
        ADD_FAILURE() << name << " was read";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(name + std::string("' is damaged or cut short: variable 'cube' declares "
                                                                "20 × 16 × 50331648 values but its data holds 15360 bytes")),
                  std::string::npos)
            << e.what();
      }
    }
  }
  // A compressed stream with bytes flipped in its middle.
  const fs::path whole = dir / "whole.mat";
  write_mat_file(whole, {{"cube", cube}}, {MatFormat::v5, true});
  std::string bytes = tovra::testing::read_bytes(whole);
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
  std::ofstream(dir / "flipped.mat", std::ios::binary) << bytes;
  EXPECT_THROW(read_mat_variable(dir / "flipped.mat", "cube"), std::runtime_error);
}

// A v7.3 MAT file (HDF5 after a 512-byte user block holding MATLAB's header) with one double
// variable `name` of MATLAB dimensions `dims`, its data never written: HDF5 keeps the fill
// value, so the file stays a few KB whatever the dimensions declare.
void write_v73_declaring(const fs::path& path, const char* name, const std::vector<hsize_t>& dims) {
  const hid_t create = H5Pcreate(H5P_FILE_CREATE);
  H5Pset_userblock(create, 512);
  const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, create, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  const std::vector<hsize_t> reversed(dims.rbegin(), dims.rend());  // HDF5 is row-major
  const hid_t space = H5Screate_simple(static_cast<int>(reversed.size()), reversed.data(), nullptr);
  const hid_t set = H5Dcreate2(file, name, H5T_IEEE_F64LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  const hid_t text = H5Tcopy(H5T_C_S1);
  H5Tset_size(text, 6);
  const hid_t scalar = H5Screate(H5S_SCALAR);
  const hid_t attribute = H5Acreate2(set, "MATLAB_class", text, scalar, H5P_DEFAULT, H5P_DEFAULT);
  H5Awrite(attribute, text, "double");
  for (const hid_t h : {attribute}) H5Aclose(h);
  H5Sclose(scalar);
  H5Tclose(text);
  H5Dclose(set);
  H5Sclose(space);
  H5Fclose(file);
  H5Pclose(create);
  std::string header(128, ' ');
  const std::string banner = "MATLAB 7.3 MAT-file, written by a tovra test";
  header.replace(0, banner.size(), banner);
  header[124] = 0x00;
  header[125] = 0x02;
  header[126] = 'I';
  header[127] = 'M';
  std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
  out.write(header.data(), 128);
}

// What costs little is checked before what costs much. An 80-byte v4 file whose type word
// (1000: "big-endian") matio takes for the byte order of the rest of its header, where the
// check before read the header little-endian: matio allocated the 872 MB name it then
// declares (found by the MAT fuzzer). A 2 KB v7.3 file declaring 4 GiB of fill, which the
// child process read whole (103 s, 4.2 GB) before the shape was looked at.
TEST(MatFile, WhatAHeaderDeclaresIsCheckedBeforeItIsRead) {
  TempDir dir;
  {
    std::string v4;
    for (const uint32_t word : {1000u, 1u, 1u, 0u, 52u}) v4.append(reinterpret_cast<const char*>(&word), 4);
    v4 += std::string(51, 'x') + '\0' + std::string(8, '\0');
    ASSERT_EQ(v4.size(), 80u);
    std::ofstream(dir / "v4_order.mat", std::ios::binary) << v4;
    try {
      list_mat_variables(dir / "v4_order.mat");
      ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("is damaged or cut short: a variable at byte 0 declares a name of 872415232 "
                                           "bytes, but 80 remain"),
                std::string::npos)
          << e.what();
    }
    // The same record read in the order its type says: a big-endian file, as MATLAB writes one.
    std::string big;
    for (const uint32_t word : {1000u, 1u, 1u, 0u, 2u}) {
      const uint32_t swapped = __builtin_bswap32(word);
      big.append(reinterpret_cast<const char*>(&swapped), 4);
    }
    const double one = 1.0;
    uint64_t bits = 0;
    std::memcpy(&bits, &one, 8);
    bits = __builtin_bswap64(bits);
    big += std::string("x\0", 2) + std::string(reinterpret_cast<const char*>(&bits), 8);
    std::ofstream(dir / "v4_big.mat", std::ios::binary) << big;
    EXPECT_EQ(read_mat_variable(dir / "v4_big.mat", "x").item<double>(), 1.0);
  }
  {
    const fs::path fill = dir / "fill.mat";
    write_v73_declaring(fill, "cube", {1024, 1024, 512});
    ASSERT_LT(fs::file_size(fill), 16u << 10);
    const auto started = std::chrono::steady_clock::now();
    try {
      list_mat_variables(fill);
      ADD_FAILURE() << "listed";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("'" + fill.string() + "' is damaged: variable 'cube' declares 1024 × 1024 × "
                                           "512 values (4294967296 bytes) in a file of"),
                std::string::npos)
          << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // Fill a small variable declares is data like any other.
    write_v73_declaring(dir / "small.mat", "gt", {4, 3});
    EXPECT_EQ(read_mat_variable(dir / "small.mat", "gt").sizes(), (std::vector<int64_t>{4, 3}));
  }
}

}  // namespace
