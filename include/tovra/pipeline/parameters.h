// The run's parameters in one table: for each its Python keyword, its command spelling, the
// field of the run options it sets, the command's CPU budget, its check, how a run records it
// and its help. The command line, the Python bindings and signatures, the run's settings and
// checks, and docs/cli.md all read this table, so that a parameter is added in one row.
//
// The library's defaults stay the initialisers of the options structs (NodeOptions,
// TrainOptions, TreeTrainOptions, …), which callers of those structs rely on; the table
// reads them from default-constructed options, so they are written once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovra/pipeline/training.h"

namespace tovra::pipeline {

/// The commands a parameter belongs to: both, or only `train` or `train_spt`.
enum class ParameterRuns { both, train, tree };

/// What part of a run a parameter decides, which says when its settings record it: scene
/// (every run), network (runs that train networks), classical (the classical model; its own
/// rule) and run (how a run is carried out, not what it gives: never recorded).
enum class ParameterPart { scene, network, classical, run };

/// How a run's settings (run.json, the bundle's options, metrics.json) record a parameter of
/// its part: always (but see Parameter::omitted), or by a rule of settings_of's own (paths
/// made absolute, the split's mode and counts, the tiles, the classical model).
enum class ParameterRecord { always, own_rule };

/// What the command checks of a file or window argument before the run (the library leaves
/// these to the reader that opens the file).
enum class ParameterInput { none, scene_input, existing_file, odd_window, output_folder };

/// Whether a parameter names a file or folder (Python takes os.PathLike for it).
inline bool is_path(ParameterInput input) { return input != ParameterInput::none && input != ParameterInput::odd_window; }

/// A parameter's value: unset (an optional left empty), a flag, an integer, a real or a text.
using ParameterValue = std::variant<std::monostate, bool, int64_t, double, std::string>;

/// Where a parameter lives in the run options.
using ParameterField = std::variant<int64_t*, int*, double*, std::string*, bool*, std::optional<double>*>;

/// One run parameter.
struct Parameter {
  std::string name;    ///< Python keyword; the settings' key unless `setting` says another
  std::string option;  ///< command spelling without "--"; the other separator is accepted too
  ParameterRuns runs = ParameterRuns::both;
  ParameterPart part = ParameterPart::network;
  ParameterRecord record = ParameterRecord::always;
  std::string help;
  /// The command's CPU budget (use_cpu_budget): the value the command, and Python's
  /// budget="cpu", start from instead of the library's default.
  std::optional<ParameterValue> budget;
  /// The settings leave the parameter out while it holds this value: the value every run had
  /// before the parameter existed, so that those runs keep their settings and resume. It is
  /// fixed, not the current default: were the default changed, a run of the old value must
  /// still be told from one of the new.
  std::optional<ParameterValue> omitted;
  /// Numeric range, both ends included unless `above_min` (then the value must exceed `min`).
  std::optional<double> min, max;
  bool above_min = false;
  std::vector<std::string> choices;  ///< the texts allowed; empty: any
  ParameterInput input = ParameterInput::none;
  bool required = false;         ///< the command requires it (Python takes it by position)
  std::string negation;          ///< a flag's spelling that clears it ("no-continuum-removal")
  std::string setting;           ///< key in the run's settings when it is not `name`
  std::string default_text;      ///< the default as the docs say it, where it depends on the machine
  bool python = true;            ///< Python's train() and train_spt() take it (see the row where not)
  /// The field in a run's options: `tree` is the same object seen as tree options, or null
  /// for a `train` run (rows of ParameterRuns::tree need it).
  ParameterField (*field)(TrainOptions& options, TreeTrainOptions* tree) = nullptr;

  /// The settings' key: `setting`, or `name`.
  const std::string& setting_key() const { return setting.empty() ? name : setting; }
  /// Whether the command `tree` (train_spt) or not (train) has it.
  bool in(bool tree) const { return runs == ParameterRuns::both || (runs == ParameterRuns::tree) == tree; }
};

/// Every run parameter, in the order the command's help and docs/cli.md list them.
const std::vector<Parameter>& parameters();

/// The row named `name` (Python keyword); std::out_of_range naming it when there is none.
const Parameter& parameter(const std::string& name);

/// The field of `p` in `options` (of a `train` run); std::logic_error for a train_spt-only row.
ParameterField field_of(const Parameter& p, TrainOptions& options);
/// The field of `p` in `options` (of a `train_spt` run).
ParameterField field_of(const Parameter& p, TreeTrainOptions& options);

/// The value held by `field` (int fields as int64_t).
ParameterValue value_of(const ParameterField& field);

/// Sets `field` to `value`; std::invalid_argument naming `name` when the value's type does not
/// fit the field (an integer is taken for a real, nothing else is converted).
void set_value(const ParameterField& field, const ParameterValue& value, const std::string& name);

/// The library's default of `p` for `train_spt` (`tree`) or `train`, read from default-
/// constructed options.
ParameterValue default_of(const Parameter& p, bool tree);

/// What is wrong with `value` for `p` ("epochs must be at least 1, got 0"), or "" when it
/// passes the row's range and choices.
std::string check_value(const Parameter& p, const ParameterValue& value);

/// `value` as JSON (unset: null).
nlohmann::json value_json(const ParameterValue& value);

/// `value` as the docs write it ("100", "0.001", "bf16", "unset").
std::string value_text(const ParameterValue& value);

}  // namespace tovra::pipeline
