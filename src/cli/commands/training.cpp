/*
 * Turns the library's parameter table into command-line options and into a Markdown reference, so
 * both follow the same rows. For the command line, the budget defaults are applied first, then
 * each row that belongs to the run is bound to its field with a matching check, and last a
 * callback divides the threads among workers. The Markdown side walks the same table section by
 * section and writes one line per row.
 */
#include "training.h"

#include <cmath>
#include <functional>
#include <type_traits>

#include "common.h"
#include "tovra/cli/runners.h"
#include "tovra/pipeline/parameters.h"

namespace tovra::cli::commands {

namespace {

// A window of the classical model's features: odd and at least 1.
const CLI::Validator OddWindow(
    [](const std::string& text) -> std::string {
      try {
        std::size_t used = 0;
        const long long n = std::stoll(text, &used);
        // The count of characters used must match the whole text, so "5x" is refused although
        // stoll reads a 5 from it. Text that is no number or overflows throws, and ends at the
        // same message below.
        if (used == text.size() && n >= 1 && n % 2 == 1 && n <= 4095) return {};
      } catch (const std::exception&) {
      }
      return "must be an odd window size of 1 to 4095 pixels, got " + text;
    },
    "ODD");

// The row's range and choices, checked on the text as the library checks the value. A text
// that is no number is left to CLI11's conversion, which says so.
CLI::Validator checked(const pipeline::Parameter& p, bool integral) {
  // The validator keeps a reference to the row, so the row has to outlive the parse, not just the
  // registration.
  return CLI::Validator(
      [&p, integral](const std::string& text) -> std::string {
        // Starts as the plain text and stays so for a row that is neither integral nor bounded,
        // which lets its choices be compared as strings.
        pipeline::ParameterValue value = text;
        try {
          std::size_t used = 0;
          if (integral) {
            value = static_cast<int64_t>(std::stoll(text, &used));
          } else if (p.min || p.max) {
            value = std::stod(text, &used);
          }
          // Trailing characters, as in "12abc", mean the text is no clean number: an empty result
          // passes it on to the conversion. A value still held as text never went through a number
          // parser, so its count of 0 must not trigger this.
          if (used != text.size() && !std::holds_alternative<std::string>(value)) return {};
        } catch (const std::exception&) {
          return {};
        }
        // An empty string means accepted; other text becomes the usage error.
        return pipeline::check_value(p, value);
      },
      "");
}

// "--no-x,--no_x" as CLI11's negated flag names "!--no-x,!--no_x".
std::string negated(const std::string& spelling) {
  std::string names = option_names(spelling);
  std::string out;
  std::size_t start = 0;
  while (start <= names.size()) {
    const std::size_t comma = names.find(',', start);
    // On the last name comma is npos, and the oversized length makes substr run to the end of the
    // string.
    out += (out.empty() ? "!" : ",!") + names.substr(start, comma - start);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Adds the option of row `p`, bound to `field`.
void add_parameter(CLI::App& app, const pipeline::Parameter& p, const pipeline::ParameterField& field) {
  const std::string names = option_names(p.option);
  bool integral = false;
  // The type behind the field pointer picks the kind of option. The visitor also sets integral,
  // which is therefore meaningful only after the visit and is read by the range check below.
  CLI::Option* option = std::visit(
      [&](auto* f) -> CLI::Option* {
        using T = std::remove_pointer_t<decltype(f)>;
        integral = std::is_same_v<T, int64_t> || std::is_same_v<T, int>;
        if constexpr (std::is_same_v<T, bool>) {
          // Both directions share one flag: the plain names set the field to true, the names
          // marked with "!" set it to false.
          return app.add_flag(p.negation.empty() ? names : names + "," + negated(p.negation), *f, p.help);
        } else if constexpr (std::is_same_v<T, std::optional<double>>) {
          // No default is captured here, as an optional number may hold none to show.
          return app.add_option(names, *f, p.help);
        } else {
          return app.add_option(names, *f, p.help)->capture_default_str();
        }
      },
      field);
  if (p.required) option->required();
  switch (p.input) {
    case pipeline::ParameterInput::scene_input: option->check(SceneInput); break;
    case pipeline::ParameterInput::existing_file: option->check(CLI::ExistingFile); break;
    case pipeline::ParameterInput::odd_window: option->check(OddWindow); break;
    default:
      // Reached only when the row names no special input kind, so a scene, file or odd-window row
      // gets its own validator instead of this one.
      if (p.min || p.max || !p.choices.empty()) option->check(checked(p, integral));
  }
}

// With --workers N and no --threads, each process takes its share of the cores.
template <class Options>
void share_threads(CLI::App& app, Options& a) {
  // Runs after the options are read, when the worker count is known. The app and the options are
  // held by reference and must still exist then.
  app.parse_complete_callback([&app, &a] {
    // Integer division, never below one: 8 default threads over 3 workers give 2 each, and 2 over
    // 4 would give 0 but become 1. An explicit --threads is left alone.
    if (a.workers > 1 && app.count("--threads") == 0) a.threads = std::max(1, runtime::default_threads() / a.workers);
  });
}

}  // namespace

void add_training_options(CLI::App& app, pipeline::TrainOptions& a) {
  // Has to come before the loop, because add_parameter captures the current field values as the
  // defaults shown in the help.
  pipeline::use_cpu_budget(a);  // the command starts from the budget column of the table
  for (const pipeline::Parameter& p : pipeline::parameters()) {
    // The options point straight into a, so the caller's struct must stay in place until parsing
    // is done.
    if (p.in(false)) add_parameter(app, p, pipeline::field_of(p, a));
  }
  share_threads(app, a);
}

void add_tree_training_options(CLI::App& app, pipeline::TreeTrainOptions& a) {
  // As in the plain run, the budget goes in before registration; the loop then selects the rows
  // with the tree flag set.
  pipeline::use_cpu_budget(a);
  for (const pipeline::Parameter& p : pipeline::parameters()) {
    if (p.in(true)) add_parameter(app, p, pipeline::field_of(p, a));
  }
  share_threads(app, a);
}

}  // namespace tovra::cli::commands

namespace tovra::cli::commands {

namespace {

// Builds the Check column for one row. Choices take precedence over a range, and an odd window
// puts its word in front: limits of 1 and 9 would read "odd, [1, 9]".
std::string check_text(const pipeline::Parameter& p) {
  using pipeline::value_text;
  // Whole limits are printed as integers, so 1.0 appears as 1 while 0.5 stays a fraction.
  const auto number = [](double v) { return value_text(std::floor(v) == v ? pipeline::ParameterValue{int64_t(v)} : v); };
  std::string text;
  if (p.input == pipeline::ParameterInput::scene_input) text = "a file, or a name GDAL resolves";
  if (p.input == pipeline::ParameterInput::existing_file) text = "an existing file";
  if (p.input == pipeline::ParameterInput::odd_window) text = "odd, ";
  if (!p.choices.empty()) {
    for (const std::string& c : p.choices) text += (text.empty() ? "" : ", ") + ("`" + c + "`");
  } else if (p.min && p.max) {
    text += "[" + number(*p.min) + ", " + number(*p.max) + "]";
  } else if (p.min) {
    text += (p.above_min ? "> " : "≥ ") + number(*p.min);
  }
  return text;
}

// Escapes pipes, which would otherwise end the table cell. The search resumes two characters on,
// past the backslash and the pipe just written; one less would find the same pipe forever.
std::string cell(std::string text) {
  for (std::size_t at = text.find('|'); at != std::string::npos; at = text.find('|', at + 2)) text.replace(at, 1, "\\|");
  return text;
}

// An empty string would leave a pair of backticks around nothing, so it is written as a word.
std::string shown(const pipeline::ParameterValue& v) {
  if (const auto* s = std::get_if<std::string>(&v); s != nullptr && s->empty()) return "unset";
  return "`" + pipeline::value_text(v) + "`";
}

}  // namespace

std::string training_options_markdown() {
  using pipeline::Parameter;
  // Each section is a title and a test on the row. Rows keep the table's order within a section,
  // and a row whose test fails is skipped there.
  const std::vector<std::pair<std::string, std::function<bool(const Parameter&)>>> sections = {
      {"The scene and its split", [](const Parameter& p) { return p.part == pipeline::ParameterPart::scene; }},
      {"The networks and their schedule",
       [](const Parameter& p) {
         return p.part == pipeline::ParameterPart::network && p.runs == pipeline::ParameterRuns::both;
       }},
      {"The tree (train_spt alone)",
       [](const Parameter& p) {
         return p.part == pipeline::ParameterPart::network && p.runs == pipeline::ParameterRuns::tree;
       }},
      {"The classical model", [](const Parameter& p) { return p.part == pipeline::ParameterPart::classical; }},
      {"The run: folder, device, threads, workers",
       [](const Parameter& p) { return p.part == pipeline::ParameterPart::run; }},
  };
  std::string md =
      "# The training commands' options\n\n"
      "<!-- Generated from the parameter table (include/tovra/pipeline/parameters.h) by scripts/cli-docs; a test\n"
      "     fails when it is stale. Edit the table, not this file. -->\n\n"
      "`tovra train` and `tovra train_spt` take the options below; every option whose name has a separator is\n"
      "accepted with `-` and with `_` (`--min-epochs` and `--min_epochs`). Python's `tovra.pipeline.train()` and\n"
      "`train_spt()` take the same parameters as keywords with underscores (the *Python* column), `data`, `gt` and\n"
      "`out_dir` by position.\n\n"
      "*Library default* is the value of the library and of Python; the command starts from the *command's\n"
      "budget* where one is given (Python: `budget=\"cpu\"`), a budget measured for the best test accuracy per\n"
      "CPU-minute on two cores. A value outside *Check* is refused before anything is read or written.\n";
  for (const auto& [title, member] : sections) {
    md += "\n## " + title + "\n\n| Command | Python | Runs | Library default | Command's budget | Check | What it does |\n"
          "|---|---|---|---|---|---|---|\n";
    for (const Parameter& p : pipeline::parameters()) {
      if (!member(p)) continue;
      std::string spellings;
      const std::string names = option_names(p.option) + (p.negation.empty() ? "" : "," + option_names(p.negation));
      for (std::size_t start = 0; start < names.size();) {
        // Taking the smaller of npos and the length makes the last spelling end at the end of the
        // string, after which start passes the length and the loop stops.
        const std::size_t comma = std::min(names.find(',', start), names.size());
        spellings += (spellings.empty() ? "`" : ", `") + names.substr(start, comma - start) + "`";
        start = comma + 1;
      }
      const char* runs = p.runs == pipeline::ParameterRuns::both ? "both" : p.runs == pipeline::ParameterRuns::train ? "train" : "train_spt";
      std::string fallback;
      if (!p.default_text.empty()) {
        // A text given by the row wins over the computed default. Otherwise a row shared by both
        // commands shows two values, but only when they differ.
        fallback = p.default_text;
      } else if (p.runs == pipeline::ParameterRuns::both && pipeline::default_of(p, false) != pipeline::default_of(p, true)) {
        fallback = shown(pipeline::default_of(p, false)) + " (train), " + shown(pipeline::default_of(p, true)) + " (train_spt)";
      } else {
        fallback = shown(pipeline::default_of(p, p.runs == pipeline::ParameterRuns::tree));
      }
      std::string budget;
      // Without a budget the cell stays empty, which tells the reader that the command uses the
      // library default.
      if (p.budget) budget = shown(*p.budget);
      std::string help = p.help;
      if (p.required) help += " (required)";
      if (!p.python) help += " (command only)";
      md += "| " + spellings + " | " + (p.python ? "`" + p.name + "`" : std::string("—")) + " | " + runs + " | " +
            cell(fallback) + " | " + cell(budget) + " | " + cell(check_text(p)) + " | " + cell(help) + " |\n";
    }
  }
  return md;
}

}  // namespace tovra::cli::commands
