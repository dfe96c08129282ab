// The readers of outside bytes, each as one entry point that the fuzzers and the
// regression tests feed: bytes in, any error the reader reports is a normal outcome, and
// only a crash, a sanitizer report or a hang is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

struct NamedTarget {
  const char* name;
  Target target;
};

/// Every target by name (the names of the fuzzers and of their corpus folders).
const std::vector<NamedTarget>& all_targets();

/// Writes small valid inputs of every target into folder/<name>/, the fuzzers' seeds.
void write_seeds(const std::string& folder);

}  // namespace tovra::fuzz
