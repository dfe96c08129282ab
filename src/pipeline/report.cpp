/*
 * Turns classification scores into JSON and console tables, averages them over several runs, and
 * reads and writes the JSON files of a run. The functions share a layout instead of state:
 * summarise_runs looks up the same score names that scores_json writes, under a "results" object
 * keyed by mode, and print_runs_summary prints what summarise_runs returns. Reading goes through
 * parse_json, which turns malformed or too deeply nested text into std::invalid_argument. The
 * remaining helpers prepare the output folder and record library versions.
 */
#include "tovra/pipeline/report.h"

#include <torch/version.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cmath>
#include <functional>

#include "tovra/utils/atomic_file.h"
#include "tovra/utils/display.h"
#include "tovra/version.h"

namespace tovra::pipeline {
namespace fs = std::filesystem;

nlohmann::json scores_json(const rssp::SceneScores& s) {
  nlohmann::json j;
  j["pixels"] = s.pixels;
  j["OA"] = s.oa;
  j["AA"] = s.aa;
  j["kappa"] = s.kappa;
  j["mIoU"] = s.miou;
  // Starting from an explicit object makes a scene without classes serialise as {} and not as
  // null. Class ids become strings because JSON object keys must be strings.
  nlohmann::json accuracy = nlohmann::json::object();
  nlohmann::json iou = nlohmann::json::object();
  for (const auto& [c, v] : s.class_accuracy) accuracy[std::to_string(c)] = v;
  for (const auto& [c, v] : s.class_iou) iou[std::to_string(c)] = v;
  j["per_class_accuracy"] = accuracy;
  j["per_class_iou"] = iou;
  j["confusion_matrix"] = {{"classes", s.classes}, {"rows_true_columns_predicted", s.confusion}};
  return j;
}

// Prints one column per named score set and one row per measure. The pixel count and the class
// rows come from the first column alone, so the columns should describe the same pixels and
// classes.
void print_report(const std::string& title,
                  const std::vector<std::pair<std::string, rssp::SceneScores>>& columns) {
  if (columns.empty()) return;
  using utils::BOLD;
  using utils::RESET;
  const rssp::SceneScores& first = columns.front().second;
  utils::println("");
  utils::println(BOLD + fmt::format("{}: {} pixels, {} classes", title, first.pixels, first.classes.size()) + RESET);
  std::string header = fmt::format("  {:<10}", "");
  for (const auto& [name, scores] : columns) header += fmt::format("{:>12}", name);
  utils::println(header);
  auto row = [&](const std::string& label, const std::function<double(const rssp::SceneScores&)>& value) {
    std::string line = fmt::format("  {:<10}", label);
    for (const auto& [name, scores] : columns) line += fmt::format("{:>12.4f}", value(scores));
    utils::println(line);
  };
  row("OA", [](const rssp::SceneScores& s) { return s.oa; });
  row("AA", [](const rssp::SceneScores& s) { return s.aa; });
  row("kappa", [](const rssp::SceneScores& s) { return s.kappa; });
  row("mIoU", [](const rssp::SceneScores& s) { return s.miou; });
  for (int64_t c : first.classes) {
    row(fmt::format("class {}", c), [c](const rssp::SceneScores& s) {
      // A class of the first column that another column lacks prints as 0.0000, which keeps the
      // table aligned.
      const auto it = s.class_accuracy.find(c);
      return it == s.class_accuracy.end() ? 0.0 : it->second;
    });
  }
}

// Every element needs a "seed" and, under "results", each mode found in the first element, because
// the first one decides which modes and classes are summarised.
nlohmann::json summarise_runs(const std::vector<nlohmann::json>& metrics) {
  nlohmann::json summary = {{"runs", metrics.size()}, {"seeds", nlohmann::json::array()}, {"results", nlohmann::json::object()}};
  for (const auto& m : metrics) summary["seeds"].push_back(m["seed"]);
  // With no runs there is no first element to take modes from, so the summary keeps 0 runs and
  // empty seeds and results.
  if (metrics.empty()) return summary;
  for (const auto& mode : metrics.front()["results"].items()) {
    nlohmann::json out = nlohmann::json::object();
    for (const char* key : {"OA", "AA", "kappa", "mIoU"}) {
      std::vector<double> values;
      for (const auto& m : metrics) values.push_back(m["results"][mode.key()][key].get<double>());
      double mean = 0.0;
      for (double v : values) mean += v;
      mean /= static_cast<double>(values.size());
      double var = 0.0;
      for (double v : values) var += (v - mean) * (v - mean);
      // The deviation divides by n, not n - 1. Values 0.8 and 0.9 give mean 0.85, squared
      // deviations summing to 0.005, and a std of sqrt(0.0025) = 0.05. A single run gives 0, not a
      // division by zero.
      out[key] = {{"mean", mean}, {"std", std::sqrt(var / static_cast<double>(values.size()))}, {"values", values}};
    }
    nlohmann::json per_class = nlohmann::json::object();
    for (const auto& c : mode.value()["per_class_accuracy"].items()) {
      double sum = 0.0;
      // A run without this class adds 0 but still counts in the divisor: 0.9 in one of two runs
      // averages to 0.45.
      for (const auto& m : metrics) sum += m["results"][mode.key()]["per_class_accuracy"].value(c.key(), 0.0);
      per_class[c.key()] = sum / static_cast<double>(metrics.size());
    }
    out["per_class_accuracy_mean"] = per_class;
    summary["results"][mode.key()] = out;
  }
  return summary;
}

// Needs at least one mode in the summary's results, since the class rows are taken from the first
// mode.
void print_runs_summary(const nlohmann::json& summary, int64_t runs, int64_t first_seed) {
  using utils::println;
  println("");
  // The last seed is computed on the assumption that seeds are consecutive: 3 runs from seed 5
  // print as 5 … 7.
  println(utils::BOLD + fmt::format("Summary over {} runs (seeds {} … {}), test split, mean ± std:", runs, first_seed,
                                    first_seed + runs - 1) + utils::RESET);
  std::string header = fmt::format("  {:<10}", "");
  for (const auto& mode : summary["results"].items()) header += fmt::format("{:>20}", mode.key());
  println(header);
  for (const char* key : {"OA", "AA", "kappa", "mIoU"}) {
    std::string line = fmt::format("  {:<10}", key);
    for (const auto& mode : summary["results"].items()) {
      // The inner format joins mean and deviation into one text, so that the outer one can pad the
      // pair as a single 20-wide cell.
      line += fmt::format("{:>20}", fmt::format("{:.4f} ± {:.4f}", mode.value()[key]["mean"].get<double>(),
                                                mode.value()[key]["std"].get<double>()));
    }
    println(line);
  }
  const auto& first = summary["results"].begin().value()["per_class_accuracy_mean"];
  for (const auto& c : first.items()) {
    std::string line = fmt::format("  {:<10}", "class " + c.key());
    for (const auto& mode : summary["results"].items()) {
      line += fmt::format("{:>20.4f}", mode.value()["per_class_accuracy_mean"].value(c.key(), 0.0));
    }
    println(line);
  }
}

void write_json(const fs::path& path, const nlohmann::json& json) {
  utils::write_text_atomically(path, json.dump(2) + "\n");
}

namespace {

// Unrelated to the JSON library's exceptions, so parse_json can tell its own depth limit from a
// syntax error.
struct TooDeep {};

}  // namespace

nlohmann::json parse_json(const std::string& text, const std::string& what) {
  // The parser itself keeps its nesting on a heap stack; the callback stops it at the bound.
  const nlohmann::json::parser_callback_t bounded = [](int depth, nlohmann::json::parse_event_t event,
                                                       nlohmann::json&) {
    // The outermost object or array arrives with depth 0, so kMaxJsonDepth nested levels are
    // accepted and opening one more throws.
    if ((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      throw TooDeep{};
    }
    // Returning true keeps the value; false would silently drop it from the result.
    return true;
  };
  try {
    return nlohmann::json::parse(text, bounded);
  } catch (const TooDeep&) {
    throw std::invalid_argument(what + " nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(what + " is not valid JSON: " + e.what());
  }
}

// The file is read before parse_json is entered, so a read error passes through as it is and is
// not reported as invalid JSON.
nlohmann::json read_json(const fs::path& path, const std::string& what) {
  return parse_json(utils::read_text_file(path), what + " '" + path.string() + "'");
}

void prepare_output_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // An already existing folder is not an error for create_directories.
  if (ec || !fs::is_directory(dir)) {
    throw std::runtime_error("cannot create the output folder '" + dir.string() + "'" +
                             (ec ? ": " + ec.message() : ""));
  }
  // A folder that existed before may still refuse writes, which the creation step does not reveal.
  // Asking here stops the run before it has results to save.
  if (::access(dir.c_str(), W_OK) != 0) {
    throw std::runtime_error("the output folder '" + dir.string() + "' is not writable");
  }
}

nlohmann::json versions_json() {
  // The libtorch numbers are macros from the headers, so they name the version compiled against,
  // not one queried at run time.
  return {{"tovra", kVersion},
          {"libtorch", fmt::format("{}.{}.{}", TORCH_VERSION_MAJOR, TORCH_VERSION_MINOR, TORCH_VERSION_PATCH)}};
}

}  // namespace tovra::pipeline
