// The readers of outside bytes, each as one entry point that the fuzzers and the
// regression tests feed: bytes in, any error the reader reports is a normal outcome, and
// only a crash, a sanitizer report or a hang is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovra::fuzz {

using Target = void (*)(const uint8_t* data, std::size_t size);

void mat_file(const uint8_t* data, std::size_t size);      ///< cube, labels and split files
void weights_file(const uint8_t* data, std::size_t size);  ///< ssmwarmed.pt and state dicts
void bundle_file(const uint8_t* data, std::size_t size);   ///< model.pt and node checkpoints
void tree_json(const uint8_t* data, std::size_t size);     ///< --tree files
void run_manifest(const uint8_t* data, std::size_t size);  ///< run.json of --resume
void history_file(const uint8_t* data, std::size_t size);  ///< training_history.csv of --resume
void raster_file(const uint8_t* data, std::size_t size);   ///< --data/--gt rasters through GDAL
/// The pickle inside weights and bundles: the bytes are data.pkl of an archive whose storages
/// "0" to "7" hold 64 bytes each, so that mutations reach the pickle past the zip's checksums.
void torch_pickle(const uint8_t* data, std::size_t size);

struct NamedTarget {
  const char* name;
  Target target;
};

/// A torch.save archive of `pickle` (its data.pkl) and `records` (name → bytes under data/).
std::vector<char> torch_archive(std::string_view pickle,
                                const std::vector<std::pair<std::string, std::string>>& records);

/// Every target by name (the names of the fuzzers and of their corpus folders).
const std::vector<NamedTarget>& all_targets();

/// Writes small valid inputs of every target into folder/<name>/, the fuzzers' seeds.
void write_seeds(const std::string& folder);

}  // namespace tovra::fuzz
