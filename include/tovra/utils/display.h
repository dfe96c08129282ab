// Console display kit: style texts, logo and flower art, banners, the epoch bar.
//
// Everything tovra prints goes to standard output, one line per call of `println`.
// Style texts are ANSI escape sequences when standard output is a terminal and the
// environment variable NO_COLOR is unset or empty; FORCE_COLOR (non-empty) switches them
// on even for pipes and files. Otherwise they are empty texts, so logs stay plain.
//
// The epoch bar has two faces. On a terminal it redraws one live line per epoch (a bar,
// epoch/epochs, the loss, the latest validation scores, elapsed time and ETA). When standard
// output is not a terminal it prints one plain line per validated epoch and nothing else, so
// a log of a 300-epoch run holds 15 lines, not 300.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovra::utils {

/// Style prefixes; `RESET` ends a styled text. Empty texts when colour is off.
extern const std::string& BOLD;
extern const std::string& CYAN;
extern const std::string& GRAY;
extern const std::string& GREEN;
extern const std::string& YELLOW;
extern const std::string& RED;
extern const std::string& MAGENTA;
extern const std::string& RESET;

/// The flower art, printed whole as CYAN + TOVRA_FLOWER + RESET.
extern const std::string TOVRA_FLOWER;

/// Whether the style texts hold escape sequences right now.
bool color_enabled();
/// Switches the style texts on or off for the rest of the process (tests, --no-color).
void set_color_enabled(bool enabled);
/// Whether live (redrawn) progress lines are drawn: standard output is a terminal.
bool live_output();
/// Overrides the terminal detection for live progress (tests).
void set_live_output(bool live);

/// Where printed text goes: a function taking whole pieces of text (line ends included).
using TextSink = std::function<void(const std::string& text)>;

/// Sends everything printed (`println`, the epoch bar) to `out` and error texts (`eprint`)
/// to `err` instead of standard output and standard error; an empty function restores the
/// stream. The Python package points them at sys.stdout and sys.stderr.
void set_output_sinks(TextSink out, TextSink err);

/// Writes an error text (whole lines, line ends included) to standard error or its sink,
/// after flushing what was printed before.
void eprint(const std::string& text);

/// Prints one line to standard output. A live epoch bar still on screen is ended first, so
/// the line never lands in the middle of the bar.
void println(const std::string& line = "");

/// Prints the tovra logo (several lines).
void print_logo();

/// The banner that opens the training of one tree node.
/// @param node_classes the node's global class ids
/// @param num_classes  local class count, the node's classes + 1
std::string node_banner(const std::string& node_id, const std::vector<int64_t>& node_classes,
                        int64_t num_classes, int64_t epochs, int64_t actual_forests,
                        const std::string& loss_type, double focal_gamma, int64_t train_pixels,
                        int64_t val_pixels);

/// The banner that opens one ensemble member; `forest_idx` counts from 0.
std::string forest_banner(int64_t forest_idx, int64_t actual_forests, int64_t seed,
                          const std::string& node_id);

/// Keyword values of `epoch_bar`. The validation scores are given on validated epochs only.
struct EpochBarOptions {
  int64_t interval = 1;  ///< validation interval in epochs
  std::optional<double> val_loss;
  std::optional<double> oa;
  std::optional<double> miou;
  std::optional<double> aa;
  std::optional<double> kappa;
};

/// Progress of one epoch of a member's training (see the file comment for its two faces).
/// Epoch 1, or an epoch not after the previous call's, starts a new bar and its clock.
void epoch_bar(int64_t epoch, int64_t epochs, double loss, const EpochBarOptions& options = {});

/// The line that closes one ensemble member; `forest_idx` counts from 0.
std::string forest_done_line(int64_t forest_idx, int64_t actual_forests, double best_val_miou,
                             int64_t best_epoch, double best_oa, double best_aa,
                             double best_kappa, const std::string& elapsed_text);

/// `text` wrapped in `color` and RESET.
std::string _c(const std::string& text, const std::string& color);

/// A duration as "1h 2m 5s", "1m 5s" or "5s": hours and minutes only when non-zero (minutes
/// and seconds are always shown once a larger unit is), whole seconds, no leading zeros.
std::string format_duration(int64_t seconds);

}  // namespace tovra::utils
