/*
 * Locates the Indian Pines cube and label map under TOVRA_DATA_DIR, or under the install folder
 * when that variable is unset or empty, without checking that they exist.
 */
#include "tovra/data/paths.h"

#include <cstdlib>

namespace tovra::data {

std::filesystem::path data_dir() {
  const char* env = std::getenv("TOVRA_DATA_DIR");
  if (env != nullptr && env[0] != '\0') return std::filesystem::path(env);
  return std::filesystem::path(TOVRA_INSTALL_DATADIR);
}

std::pair<std::filesystem::path, std::filesystem::path> indian_pines_path() {
  const std::filesystem::path folder = data_dir() / "indian_pines";
  return {folder / "Indian_pines_corrected.mat", folder / "Indian_pines_gt.mat"};
}

}  // namespace tovra::data
