// The run folder: where every file of a training run goes, written down once, with run.json
// (the manifest) and its reader, the node and member checkpoints, the temporaries a killed run
// leaves, and the split a run records in its settings (which prediction reads back).
//
//   <out_dir>/run.json                      the command, settings and versions; creating it claims the folder
//   <out_dir>/split.mat, split.json         the split the run used
//   <out_dir>/tree.json                     the class tree
//   <out_dir>/ssmwarmed.pt                  the spectral encoder
//   <out_dir>/checkpoints/<node>.pt         every finished node
//   <out_dir>/checkpoints/members/<node>-<member>.pt, <node>-router.pt
//                                           parts of unfinished nodes (runs with workers)
//   <out_dir>/training_history.csv          the rows of every node's members
//   <out_dir>/model.pt, metrics.json        the bundle and the test split's scores
//   <out_dir>/run_1/ … run_N/, summary.json several runs
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovra/datasets/split.h"

namespace tovra::utils {
class FolderLock;
}

namespace tovra::pipeline {

/// A run folder that cannot take the run asked for. what() names the run's parameters as the
/// library's callers know them ("resume=True", "out_dir"); a command line says them in its own
/// spellings through message().
class RunFolderError : public std::runtime_error {
 public:
  enum class Reason {
    holds_run,       ///< the folder holds a run and the run asked for is a new one
    in_use,          ///< another process is writing a run into it
    other_settings,  ///< the run to resume was started with other settings (`detail` names them)
  };
  RunFolderError(Reason reason, std::string folder, std::string detail = "");

  Reason reason() const { return reason_; }
  /// The message with the parameters `resume` and `out_dir` spelled by `name` (for example
  /// "--resume" and "--out-dir"); what() is message() with the library's names.
  std::string message(const std::function<std::string(const std::string& parameter)>& name) const;

 private:
  Reason reason_;
  std::string folder_, detail_;
};

/// The paths of one run folder (see the file comment). Nothing is created by constructing it.
class RunFolder {
 public:
  explicit RunFolder(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path manifest() const;        ///< run.json
  std::filesystem::path split_masks() const;     ///< split.mat
  std::filesystem::path split_record() const;    ///< split.json
  std::filesystem::path tree() const;            ///< tree.json
  std::filesystem::path encoder() const;         ///< ssmwarmed.pt
  std::filesystem::path model() const;           ///< model.pt
  std::filesystem::path metrics() const;         ///< metrics.json
  std::filesystem::path history() const;         ///< training_history.csv
  std::filesystem::path summary() const;         ///< summary.json of several runs
  std::filesystem::path checkpoints() const;     ///< checkpoints/
  std::filesystem::path members() const;         ///< checkpoints/members/
  /// checkpoints/<node>.pt, a finished node.
  std::filesystem::path node_checkpoint(const std::string& node) const;
  /// checkpoints/members/<node>-<member>.pt, or <node>-router.pt for `member` kRouterPart.
  std::filesystem::path member_checkpoint(const std::string& node, int64_t member) const;
  /// run_<k + 1>/, the folder of run k (from 0) of several.
  RunFolder run(int64_t k) const;

  /// The names a run's parts carry in texts and member files: "<node>-<member>", "<node>-router".
  static std::string part_name(const std::string& node, int64_t member);
  /// The member index of a node's router in member_checkpoint and part_name.
  static constexpr int64_t kRouterPart = -1;

  /// Nothing a run writes may be one of its inputs (given as (option, path), empty paths
  /// skipped): std::invalid_argument for an input that is a file of the run, or lies in its
  /// checkpoints folder, which the run rewrites.
  void check_inputs_apart(const std::vector<std::pair<std::string, std::filesystem::path>>& inputs) const;

  /// The folder's lock for the run's life (see utils::FolderLock); RunFolderError (in_use)
  /// when another run holds it.
  std::unique_ptr<utils::FolderLock> lock() const;

  /// Whether the folder holds a run (its run.json exists).
  bool holds_run() const;
  /// The manifest, as any JSON value (it comes from disk); std::runtime_error naming the
  /// file when it cannot be read as JSON.
  nlohmann::json read_manifest() const;
  /// Claims the folder for a new run: creates run.json (the command, settings and versions)
  /// exclusively. RunFolderError (holds_run) when another run created it first.
  void claim(const std::string& command, const nlohmann::json& settings) const;

  /// Removes the temporary files of atomic writes that a killed run left
  /// (".<name>.tmp-<pid>-<n>") in the folder and its checkpoints folder.
  void remove_stale_temporaries() const;
  /// The nodes whose checkpoints are in the folder.
  std::set<std::string> finished_nodes() const;
  /// Whether parts of unfinished nodes are in the folder (a run with workers was stopped).
  bool has_member_checkpoints() const;

 private:
  std::filesystem::path root_;
};

/// Checks a run folder's run.json (any JSON value: it comes from disk) against the run about
/// to resume: the same command and the same settings. RunFolderError (other_settings) naming
/// the folder and the settings that differ otherwise.
void check_run_manifest(const nlohmann::json& manifest, const std::string& command, const nlohmann::json& settings,
                        const std::string& folder);

/// Records how `split` was made in a run's settings: "split_mode" (the effective mode),
/// "split_file" (absolute, or empty) and, for a split by counts, "train_per_class" and
/// "val_per_class". (The ratios, seed and tile size are parameters the table records.)
void record_split(const datasets::SplitSettings& split, nlohmann::json& settings);

/// The split a run recorded in `settings` (run.json's settings, a bundle's options), when it
/// can be drawn again from the label map alone: by ratios ("random", also where older runs
/// recorded no mode) or by counts ("per_class"), with its seed. nullopt for a disjoint split,
/// a split file, or settings that do not record one (a bundle made from records in Python).
std::optional<datasets::SplitSettings> recorded_split(const nlohmann::json& settings);

}  // namespace tovra::pipeline
