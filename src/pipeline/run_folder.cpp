/*
 * Maps the root folder of a run to the paths of its files, and decides whether a run may start or
 * continue there. RunFolder holds nothing but the root path and asks the disk again on each query,
 * so its answers follow what is in the folder at that moment. claim stores the command and
 * settings in run.json; for a later resume, read_manifest fetches them and check_run_manifest
 * compares them with the new ones. record_split and recorded_split are the two directions of
 * storing the pixel split in those settings. Refusals are thrown as RunFolderError, whose text can
 * be rebuilt with other parameter spellings.
 */
#include "tovra/pipeline/run_folder.h"

#include <algorithm>
#include <regex>

#include "tovra/pipeline/parameters.h"
#include "tovra/pipeline/report.h"
#include "tovra/rssp/history.h"
#include "tovra/utils/atomic_file.h"

namespace tovra::pipeline {
namespace fs = std::filesystem;

namespace {

// What a run folder refuses, with the parameters `resume` and `out_dir` spelled by `name`.
std::string run_folder_text(RunFolderError::Reason reason, const std::string& folder, const std::string& detail,
                            const std::function<std::string(const std::string&)>& name) {
  const std::string quoted = "'" + folder + "'";
  switch (reason) {
    case RunFolderError::Reason::holds_run:
      return quoted + " already holds a run; continue it with " + name("resume") + " or choose another " +
             name("out_dir");
    case RunFolderError::Reason::in_use:
      return quoted + " is in use by another tovra run; wait for it or choose another " + name("out_dir");
    case RunFolderError::Reason::other_settings:
      return name("resume") + ": the run in " + quoted + " was started with other settings (" + detail + ")";
  }
  // Reached only if the reason is none of the enumerators handled above.
  return quoted;
}

// The spelling used for what(): "resume" is shown as a keyword argument with its value, other
// parameters by their plain name.
std::string library_name(const std::string& parameter) {
  return parameter == "resume" ? std::string("resume=True") : parameter;
}

}  // namespace

// The base class is initialised before the members, so the text is built from folder and detail
// while they are still intact; only then are they moved into the fields.
RunFolderError::RunFolderError(Reason reason, std::string folder, std::string detail)
    : std::runtime_error(run_folder_text(reason, folder, detail, library_name)),
      reason_(reason),
      folder_(std::move(folder)),
      detail_(std::move(detail)) {}

// Builds the text afresh from the stored parts, so a caller with another way of writing
// parameters, such as command-line flags, can supply its own spelling.
std::string RunFolderError::message(const std::function<std::string(const std::string& parameter)>& name) const {
  return run_folder_text(reason_, folder_, detail_, name);
}

RunFolder::RunFolder(fs::path root) : root_(std::move(root)) {}

fs::path RunFolder::manifest() const { return root_ / "run.json"; }
fs::path RunFolder::split_masks() const { return root_ / "split.mat"; }
fs::path RunFolder::split_record() const { return root_ / "split.json"; }
fs::path RunFolder::tree() const { return root_ / "tree.json"; }
fs::path RunFolder::encoder() const { return root_ / "ssmwarmed.pt"; }
fs::path RunFolder::model() const { return root_ / "model.pt"; }
fs::path RunFolder::metrics() const { return root_ / "metrics.json"; }
fs::path RunFolder::history() const { return root_ / rssp::kHistoryFileName; }
fs::path RunFolder::summary() const { return root_ / "summary.json"; }
fs::path RunFolder::checkpoints() const { return root_ / "checkpoints"; }
// A subfolder of its own keeps member files out of finished_nodes, which lists the checkpoints
// folder without descending.
fs::path RunFolder::members() const { return checkpoints() / "members"; }

fs::path RunFolder::node_checkpoint(const std::string& node) const { return checkpoints() / (node + ".pt"); }

fs::path RunFolder::member_checkpoint(const std::string& node, int64_t member) const {
  return members() / (part_name(node, member) + ".pt");
}

// k counts from 0 while the folder names count from 1: run(0) is run_1.
RunFolder RunFolder::run(int64_t k) const { return RunFolder(root_ / ("run_" + std::to_string(k + 1))); }

// kRouterPart is a reserved member number that is written as a word: node "a" gives "a-2" for
// member 2 and "a-router" for that value.
std::string RunFolder::part_name(const std::string& node, int64_t member) {
  return node + "-" + (member == kRouterPart ? std::string("router") : std::to_string(member));
}

// Refuses inputs that the run would overwrite, in two steps: first against single output files,
// then against the whole checkpoints folder, whose file names are not known in advance.
void RunFolder::check_inputs_apart(const std::vector<std::pair<std::string, fs::path>>& inputs) const {
  for (const fs::path& file : {manifest(), split_masks(), split_record(), tree(), encoder(), model(), metrics(),
                               history()}) {
    utils::check_output_apart("the run's " + file.filename().string(), file, inputs);
  }
  std::error_code ec;
  // weakly_canonical resolves links and ".." for the part of the path that exists and accepts a
  // missing rest, so this also works before the checkpoints folder is created. Both sides need the
  // same treatment, or two spellings of one place would not match.
  const fs::path folder = fs::weakly_canonical(fs::absolute(checkpoints()), ec);
  for (const auto& [what, input] : inputs) {
    // An empty path names no file, so there is nothing to compare.
    if (input.empty()) continue;
    const fs::path in = fs::weakly_canonical(fs::absolute(input), ec);
    // Compares whole path components, not characters. For the folder /r/checkpoints, the input
    // /r/checkpoints/a.pt matches to the folder's end and is refused, while
    // /r/checkpoints-old/a.pt stops at the second name and passes.
    const auto [end, at] = std::mismatch(folder.begin(), folder.end(), in.begin(), in.end());
    if (end == folder.end()) {
      throw std::invalid_argument(what + " '" + input.string() + "' lies in the run's checkpoints folder, which the "
                                  "run rewrites: copy it elsewhere");
    }
  }
}

// The caller owns the returned lock and has to keep it for as long as it works in the folder;
// RunFolder itself retains no reference to it.
std::unique_ptr<utils::FolderLock> RunFolder::lock() const {
  std::unique_ptr<utils::FolderLock> held = utils::FolderLock::try_lock(root_);
  if (!held) throw RunFolderError(RunFolderError::Reason::in_use, root_.string());
  return held;
}

// Only run.json counts: a folder with other files but no manifest does not hold a run.
bool RunFolder::holds_run() const { return fs::exists(manifest()); }

nlohmann::json RunFolder::read_manifest() const { return read_json(manifest(), "run manifest"); }

void RunFolder::claim(const std::string& command, const nlohmann::json& settings) const {
  const std::string text =
      nlohmann::json{{"command", command}, {"settings", settings}, {"versions", versions_json()}}.dump(2) + "\n";
  // Creating the manifest is itself the claim: a false result is reported as a run already being
  // there, so the outcome does not depend on an earlier holds_run. The versions are stored for
  // information; check_run_manifest does not compare them.
  if (!utils::create_text_file(manifest(), text)) {
    throw RunFolderError(RunFolderError::Reason::holds_run, root_.string());
  }
}

// Deletes by name alone, without knowing who made a file. Call it while holding lock(), or it
// could remove a file that another run is still writing.
void RunFolder::remove_stale_temporaries() const {
  // The whole name must match: ".model.pt.tmp-123-4" does, "model.pt" does not. Being static, the
  // expression is compiled once.
  static const std::regex temporary(R"(\..+\.tmp-[0-9]+-[0-9]+)");
  for (const fs::path& folder : {root_, checkpoints()}) {
    std::error_code ec;
    // With an error code, a folder that does not exist yields an empty range instead of an
    // exception, so a new run passes through here unharmed.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (entry.is_regular_file(ec) && std::regex_match(entry.path().filename().string(), temporary)) {
        fs::remove(entry.path(), ec);
      }
    }
  }
}

std::set<std::string> RunFolder::finished_nodes() const {
  std::set<std::string> finished;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(checkpoints(), ec)) {
    // Undoes node_checkpoint: "a.pt" gives node "a". The members subfolder is skipped because its
    // name has no .pt extension.
    if (entry.path().extension() == ".pt") finished.insert(entry.path().stem().string());
  }
  return finished;
}

bool RunFolder::has_member_checkpoints() const {
  std::error_code ec;
  // The existence test has to come first: is_empty returns false on a missing folder, and the
  // negation would then claim that there are checkpoints.
  return fs::exists(members(), ec) && !fs::is_empty(members(), ec);
}

// Returns quietly when command and settings both equal the recorded ones, and throws
// other_settings otherwise.
void check_run_manifest(const nlohmann::json& manifest, const std::string& command, const nlohmann::json& settings,
                        const std::string& folder) {
  // A manifest that is not an object, or lacks the key, counts as having empty settings, so it
  // ends in the mismatch error and not in a JSON type error.
  const nlohmann::json old = manifest.is_object() && manifest.contains("settings") ? manifest["settings"]
                                                                                   : nlohmann::json::object();
  const std::string old_command = manifest.is_object() && manifest.contains("command") && manifest["command"].is_string()
                                      ? manifest["command"].get<std::string>()
                                      : "";
  if (old_command == command && old == settings) return;
  std::string differing;
  for (const auto& item : settings.items()) {
    // A setting is named if the old run lacks it or has another value; several are joined, as in
    // "seed, val_ratio".
    if (!old.is_object() || !old.contains(item.key()) || old[item.key()] != item.value()) {
      differing += (differing.empty() ? "" : ", ") + item.key();
    }
  }
  throw RunFolderError(RunFolderError::Reason::other_settings, folder, differing.empty() ? "command" : differing);
}

// The split's own keys; the ratios and the seed are the table's (parameters.cpp).
namespace {
constexpr const char* kSplitMode = "split_mode";
constexpr const char* kSplitFile = "split_file";
constexpr const char* kTrainPerClass = "train_per_class";
constexpr const char* kValPerClass = "val_per_class";
}  // namespace

void record_split(const datasets::SplitSettings& split, nlohmann::json& settings) {
  const std::string mode = datasets::effective_mode(split);
  settings[kSplitMode] = mode;
  // Stored as an absolute path, so resuming from another working directory still compares equal.
  // An unset file stays an empty string.
  settings[kSplitFile] = split.file.empty() ? "" : fs::absolute(split.file).string();
  // Only for a split by counts: runs split by ratios keep the settings they always had.
  if (mode == "per_class") {
    settings[kTrainPerClass] = split.train_per_class;
    settings[kValPerClass] = split.val_per_class;
  }
}

// Rebuilds the split settings from a manifest, or returns nullopt as soon as something needed is
// missing or has the wrong type, so callers never get a half-filled split.
std::optional<datasets::SplitSettings> recorded_split(const nlohmann::json& settings) {
  if (!settings.is_object()) return std::nullopt;
  datasets::SplitSettings split;
  // Settings without a mode fall back to the default mode of SplitSettings.
  const nlohmann::json mode = settings.value(kSplitMode, nlohmann::json(split.mode));
  if (!mode.is_string()) return std::nullopt;
  split.mode = mode.get<std::string>();
  const std::string& seed = parameter("seed").setting_key();
  // Ratios accept any JSON number, so a ratio written as 0 or 1 is still read; the seed and the
  // counts must be integers, and 2.5 is refused.
  const auto number = [&](const std::string& key) { return settings.contains(key) && settings[key].is_number(); };
  const auto integer = [&](const std::string& key) {
    return settings.contains(key) && settings[key].is_number_integer();
  };
  if (!integer(seed)) return std::nullopt;
  split.seed = settings[seed].get<int64_t>();
  if (split.mode == "random") {
    const std::string& train = parameter("train_ratio").setting_key();
    const std::string& val = parameter("val_ratio").setting_key();
    if (!number(train) || !number(val)) return std::nullopt;
    split.train_ratio = settings[train].get<double>();
    split.val_ratio = settings[val].get<double>();
    return split;
  }
  if (split.mode == "per_class") {
    if (!integer(kTrainPerClass) || !integer(kValPerClass)) return std::nullopt;
    split.train_per_class = settings[kTrainPerClass].get<int64_t>();
    split.val_per_class = settings[kValPerClass].get<int64_t>();
    return split;
  }
  // Other modes, such as "file" or "disjoint", are not rebuilt from the settings.
  return std::nullopt;
}

}  // namespace tovra::pipeline
