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
/// A model.pt loaded and used: its maps predicted on a tiny scene of its bands, in both modes.
void model_predict(const uint8_t* data, std::size_t size);

/// The structure-aware mutation of weights files and bundles (weights_file, bundle_file,
/// model_predict): the archive is taken apart, its pickle or one of its records mutated (or a
/// record dropped, copied, or named by more tensors), and the archive put together again, so
/// that the zip's checksums hold and the mutation reaches what reads the pickle and the
/// tensors. Bytes that are no archive are mutated as bytes. A libFuzzer custom mutator.
std::size_t mutate_archive(uint8_t* data, std::size_t size, std::size_t max_size, unsigned int seed);

/// The mutation of JSON (tree_json, run_manifest): besides libFuzzer's byte mutations, the
/// text is nested one more level (in an array, or as a tree's child), so that inputs reach
/// the nesting bounds (kMaxJsonDepth, kMaxTreeDepth) within the fuzzer's length limit.
std::size_t mutate_nested_json(uint8_t* data, std::size_t size, std::size_t max_size, unsigned int seed);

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
