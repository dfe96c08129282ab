// What a run reports: scores as JSON and as a table, and the files that hold them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovra/rssp/metrics.h"

namespace tovra::pipeline {

/// Scores as JSON: OA, AA, kappa, mIoU, per-class accuracy and IoU, the confusion matrix.
nlohmann::json scores_json(const rssp::SceneScores& scores);

/// Prints a per-class report with one column per named result (all on the same pixels).
void print_report(const std::string& title,
                  const std::vector<std::pair<std::string, rssp::SceneScores>>& columns);

/// The summary of several runs' metrics: mean and population standard deviation of OA, AA,
/// kappa and mIoU, and mean per-class accuracy, for every prediction mode.
nlohmann::json summarise_runs(const std::vector<nlohmann::json>& metrics);

/// Prints summarise_runs' `summary` of `runs` runs with seeds first_seed, first_seed + 1, …:
/// mean ± std of OA, AA, kappa and mIoU and the mean per-class accuracy, one column a mode.
void print_runs_summary(const nlohmann::json& summary, int64_t runs, int64_t first_seed);

/// Writes JSON (indented) atomically.
void write_json(const std::filesystem::path& path, const nlohmann::json& json);

/// JSON that tovra reads nests at most this deep (its own files nest below ten levels, a
/// class tree one level a node): the parser stops there, so that nothing that walks the value
/// afterwards (and recurses) meets a deeper one.
inline constexpr int kMaxJsonDepth = 512;

/// Parses JSON text; std::invalid_argument naming `what` when it is not JSON or nests deeper
/// than kMaxJsonDepth.
nlohmann::json parse_json(const std::string& text, const std::string& what);

/// Reads a JSON file (a regular file only); std::invalid_argument naming `what` and the file
/// when it is not JSON or nests deeper than kMaxJsonDepth, std::runtime_error when it cannot
/// be read.
nlohmann::json read_json(const std::filesystem::path& path, const std::string& what);

/// Creates `dir` (and its parents); std::runtime_error naming it when that fails or it is
/// not writable.
void prepare_output_dir(const std::filesystem::path& dir);

/// Versions of tovra and LibTorch, for metrics files.
nlohmann::json versions_json();

/// Seconds of the steady clock since `start`, for the timings a run reports.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tovra::pipeline
