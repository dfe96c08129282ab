// Where the public scenes live.
//
// The data folder is the environment variable TOVRA_DATA_DIR when it is set and not empty,
// else the installed share folder (<prefix>/share/tovra). Scenes sit in sub-folders named
// after them, as in the project's data folder: indian_pines/, salinas_a/, pavia_university/.
#pragma once

#include <filesystem>
#include <utility>

namespace tovra::data {

/// The data folder (see the file comment).
std::filesystem::path data_dir();

/// The Indian Pines cube and ground-truth files inside the data folder:
/// indian_pines/Indian_pines_corrected.mat and indian_pines/Indian_pines_gt.mat.
/// The files need not exist; callers report a missing file when they open it.
std::pair<std::filesystem::path, std::filesystem::path> indian_pines_path();

}  // namespace tovra::data
