// MATLAB .mat files (v4, v5 compressed or not, v7.3) read and written through matio.
//
// MATLAB stores arrays column-major; tensors here are row-major with the same logical shape,
// so an (H, W, B) cube in MATLAB is an (H, W, B) tensor here and element (i, j, k) is the
// same value on both sides. Shapes are those Python's scipy.io.loadmat reports: numeric and
// logical arrays keep their MATLAB rank, char arrays lose their last axis (a string is one
// element), sparse matrices have no axes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <torch/types.h>

#include "tovra/datasets/source.h"

namespace tovra::datasets {

/// One variable of a MAT file as listed before its data is read.
using MatEntry = SceneVariable;

/// A MAT file opened as a scene source (see source.h), checked whole when opened: a file cut
/// short or damaged in transfer fails here, with "… is damaged or cut short: …". What a
/// header declares is held to the file before it is read: a v4 record's (read as matio reads
/// it) to the file's size, a v7.3 file to the end its HDF5 superblock names and each of its
/// variables to 1,032 times the file's size (deflate's largest ratio); a v7.3 variable that
/// needs more than the memory available is refused when it is read, and only maps and cubes
/// (two or three axes) are read from v7.3 files (see matfile.cpp for why).
std::shared_ptr<SceneSource> open_mat_source(const std::filesystem::path& path);

/// The variables of a MAT file, in file order. std::runtime_error naming the file when it
/// does not exist or is not a MAT file matio can read.
std::vector<MatEntry> list_mat_variables(const std::filesystem::path& path);

/// Reads one numeric or logical variable as a row-major tensor of its shape.
/// Element types: double → kDouble, single → kFloat, int8 → kChar, uint8 → kByte,
/// int16 → kShort, int32 → kInt, int64 → kLong, logical → kBool; LibTorch lacks the wider
/// unsigned types, so uint16 widens to kInt, uint32 to kLong, and uint64 to kLong when every
/// value fits, else kDouble. A missing variable is std::out_of_range; a char, struct, cell,
/// sparse or complex variable is std::invalid_argument naming it and the file.
torch::Tensor read_mat_variable(const std::filesystem::path& path, const std::string& name);

enum class MatFormat { v4, v5, v73 };

struct MatWriteOptions {
  MatFormat format = MatFormat::v5;
  bool compress = true;  ///< zlib compression (v5 and v7.3)
};

/// Writes tensors as MAT variables, in the order given; written to a temporary name and
/// renamed into place. bool tensors become logical arrays; 0-D and 1-D tensors become 1 × 1
/// and 1 × N matrices, as scipy.io.savemat writes them. std::runtime_error naming the file
/// when it cannot be written.
void write_mat_file(const std::filesystem::path& path,
                    const std::vector<std::pair<std::string, torch::Tensor>>& variables,
                    MatWriteOptions options = {});

}  // namespace tovra::datasets
