/*
 * Builds and prints the console text of a training run: banners, a progress bar and summary lines.
 * Printed lines go through println and the bar through write_raw, which sends them to an installed
 * sink or to stdout; eprint does the same for errors. Colours, live mode, sinks and the bar's
 * state are shared by the whole process, in function-local statics made on first use and without
 * locks. println and epoch_bar share the on_screen flag, which keeps ordinary lines from landing
 * on a drawn bar.
 */
#include "tovra/utils/display.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tovra::utils {
namespace {

struct Styles {
  std::string bold, cyan, gray, green, yellow, red, magenta, reset;
};

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

bool stdout_is_terminal() { return ::isatty(::fileno(stdout)) == 1; }

// FORCE_COLOR is asked first and so beats NO_COLOR. A non-empty value is enough for either, even
// "0"; an empty one counts as unset.
bool detect_color() {
  if (env_set("FORCE_COLOR")) return true;
  if (env_set("NO_COLOR")) return false;
  return stdout_is_terminal();
}

void fill(Styles& s, bool on) {
  s.bold = on ? "\033[1m" : "";
  s.cyan = on ? "\033[36m" : "";
  s.gray = on ? "\033[90m" : "";
  s.green = on ? "\033[32m" : "";
  s.yellow = on ? "\033[33m" : "";
  s.red = on ? "\033[31m" : "";
  s.magenta = on ? "\033[35m" : "";
  s.reset = on ? "\033[0m" : "";
}

Styles& styles() {
  static Styles s = [] {
    Styles init;
    fill(init, detect_color());
    return init;
  }();
  return s;
}

bool& color_flag() {
  static bool on = detect_color();
  return on;
}

// Separate from the colour setting: with FORCE_COLOR set and stdout sent to a log, the text is
// coloured but the bar is not redrawn.
bool& live_flag() {
  static bool live = stdout_is_terminal();
  return live;
}

// State of the epoch bar between calls: one bar at a time, as one member trains at a time.
struct BarState {
  bool on_screen = false;  // a live line is drawn and not yet ended by a newline
  int64_t last_epoch = 0;
  std::chrono::steady_clock::time_point start;
  // Scores of the last validated epoch, kept so that the bar still shows them in the epochs
  // between validations.
  std::optional<double> val_loss, oa, miou, aa, kappa;
};

BarState& bar() {
  static BarState state;
  return state;
}

struct Sinks {
  TextSink out, err;
};

Sinks& sinks() {
  static Sinks s;
  return s;
}

// Flushes after each write because the bar's text has no newline and could otherwise sit in the
// buffer.
void write_raw(const std::string& text) {
  if (sinks().out) {
    sinks().out(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string fmt4(const std::optional<double>& v) { return v ? fmt::format("{:.4f}", *v) : "-"; }

}  // namespace

// These are references into the shared Styles, not copies, so set_color_enabled changes what they
// read as. Text already built with them keeps its old codes.
const std::string& BOLD = styles().bold;
const std::string& CYAN = styles().cyan;
const std::string& GRAY = styles().gray;
const std::string& GREEN = styles().green;
const std::string& YELLOW = styles().yellow;
const std::string& RED = styles().red;
const std::string& MAGENTA = styles().magenta;
const std::string& RESET = styles().reset;

const std::string TOVRA_FLOWER =
    "\n"
    "        .-.   .-.\n"
    "       (   `-'   )\n"
    "    .-. `.  *  .' .-.\n"
    "   (   `-.`-.-'.-'   )\n"
    "    `-.___) | (___.-'\n"
    "            |  _\n"
    "         _  | / )\n"
    "        ( \\ |/_/\n"
    "         \\_\\|\n"
    "   ~~~~~~~~~|~~~~~~~~~\n"
    "    every pixel a class";

bool color_enabled() { return color_flag(); }

// The flag and the strings are separate statics and must change together, or color_enabled would
// disagree with the text.
void set_color_enabled(bool enabled) {
  color_flag() = enabled;
  fill(styles(), enabled);
}

bool live_output() { return live_flag(); }

void set_live_output(bool live) { live_flag() = live; }

// An empty sink sends that output back to stdout or stderr.
void set_output_sinks(TextSink out, TextSink err) {
  sinks().out = std::move(out);
  sinks().err = std::move(err);
}

void eprint(const std::string& text) {
  if (sinks().err) {
    sinks().err(text);
    return;
  }
  // stdout goes first so that earlier output stays ahead of the error when both reach the same
  // terminal.
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Ends a drawn bar with a newline first: with a bar on screen, "x" is written as "\nx\n".
void println(const std::string& line) {
  std::string text;
  if (bar().on_screen) {
    text += '\n';
    bar().on_screen = false;
  }
  text += line;
  text += '\n';
  write_raw(text);
}

void print_logo() {
  const std::string c = BOLD + CYAN;
  println(c + "  _____ _____   _____  ___   " + RESET);
  println(c + " |_   _/ _ \\ \\ / / _ \\/   \\  " + RESET);
  println(c + "   | || (_) \\ V /|   /| - |  " + RESET);
  println(c + "   |_| \\___/ \\_/ |_|_\\|_|_|  " + RESET + GRAY +
          " hyperspectral segmentation" + RESET);
  println();
}

std::string node_banner(const std::string& node_id, const std::vector<int64_t>& node_classes,
                        int64_t num_classes, int64_t epochs, int64_t actual_forests,
                        const std::string& loss_type, double focal_gamma, int64_t train_pixels,
                        int64_t val_pixels) {
  const std::string loss =
      loss_type == "focal" ? fmt::format("focal (gamma {})", focal_gamma) : loss_type;
  return fmt::format(
      "\n{}{}== Node '{}' =={}  classes [{}] ({} outputs)\n"
      "   {} epochs x {} ensembles | loss {} | train {} px | val {} px",
      BOLD, CYAN, node_id, RESET, fmt::join(node_classes, ", "), num_classes, epochs,
      actual_forests, loss, train_pixels, val_pixels);
}

// forest_idx counts from 0 and is shown from 1: index 0 of 5 reads "Ensemble 1/5".
std::string forest_banner(int64_t forest_idx, int64_t actual_forests, int64_t seed,
                          const std::string& node_id) {
  return fmt::format("  {}> Ensemble {}/{}{} {}(node '{}', seed {}){}", BOLD, forest_idx + 1,
                     actual_forests, RESET, GRAY, node_id, seed, RESET);
}

void epoch_bar(int64_t epoch, int64_t epochs, double loss, const EpochBarOptions& options) {
  BarState& state = bar();
  const auto now = std::chrono::steady_clock::now();
  // An epoch number that does not rise means a new run: the clock and the scores start afresh.
  // on_screen is carried over, since a bar left on the terminal still needs its newline.
  if (epoch <= 1 || epoch <= state.last_epoch) {
    state = BarState{state.on_screen, 0, now, {}, {}, {}, {}, {}};
  }
  state.last_epoch = epoch;
  // miou alone marks a validated epoch; the five scores are then replaced together, and one that
  // is absent shows as "-".
  const bool validated = options.miou.has_value();
  if (validated) {
    state.val_loss = options.val_loss;
    state.oa = options.oa;
    state.miou = options.miou;
    state.aa = options.aa;
    state.kappa = options.kappa;
  }
  const double elapsed = std::chrono::duration<double>(now - state.start).count();
  const double per_epoch = epoch > 0 ? elapsed / static_cast<double>(epoch) : 0.0;
  // Assumes the remaining epochs take the average time so far: at epoch 10 of 50 after 30 s that
  // is 3 s each, so 40 more give 120 s and the text "30s < 2m 0s".
  const auto eta = static_cast<int64_t>(per_epoch * static_cast<double>(epochs - epoch));
  const std::string timing =
      fmt::format("{} < {}", format_duration(static_cast<int64_t>(elapsed)), format_duration(eta));
  const std::string scores =
      fmt::format("val {} | OA {} mIoU {} AA {} kappa {}", fmt4(state.val_loss), fmt4(state.oa),
                  fmt4(state.miou), fmt4(state.aa), fmt4(state.kappa));

  if (!live_output()) {
    // Logs get one line per validated epoch and nothing else.
    if (validated) {
      println(fmt::format("    epoch {:>4}/{} | loss {:.4f} | {} | {}", epoch, epochs, loss,
                          scores, timing));
    }
    return;
  }
  constexpr int kWidth = 20;
  // Integer division rounds down: epoch 7 of 30 gives 20 * 7 / 30 = 4 marks. The min keeps the bar
  // at 20 when epoch passes epochs, and zero epochs draw it full.
  const int filled =
      epochs > 0 ? static_cast<int>(kWidth * std::min<int64_t>(epoch, epochs) / epochs) : kWidth;
  std::string drawn;
  for (int i = 0; i < kWidth; ++i) drawn += i < filled ? "#" : ".";
  // The carriage return and erase code redraw the line in place, so a shorter text leaves no tail
  // of the longer one before it.
  write_raw(fmt::format("\r\033[K    {}[{}]{} {:>4}/{} loss {:.4f} | {} | {}", CYAN, drawn, RESET,
                        epoch, epochs, loss, scores, timing));
  state.on_screen = true;
  if (epoch >= epochs) println();
}

std::string forest_done_line(int64_t forest_idx, int64_t actual_forests, double best_val_miou,
                             int64_t best_epoch, double best_oa, double best_aa,
                             double best_kappa, const std::string& elapsed_text) {
  return fmt::format(
      "  {}done{} Ensemble {}/{} | best mIoU {:.4f} at epoch {} | OA {:.4f} AA {:.4f} kappa "
      "{:.4f} | {}{}{}",
      GREEN, RESET, forest_idx + 1, actual_forests, best_val_miou, best_epoch, best_oa, best_aa,
      best_kappa, GRAY, elapsed_text, RESET);
}

std::string _c(const std::string& text, const std::string& color) { return color + text + RESET; }

// Larger units appear only when needed, but those below them stay even at zero: 3725 gives "1h 2m
// 5s" and 3600 gives "1h 0m 0s". A negative time, as when epoch exceeds epochs, becomes "0s".
std::string format_duration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int64_t h = seconds / 3600;
  const int64_t r = seconds % 3600;
  const int64_t m = r / 60;
  const int64_t s = r % 60;
  if (h > 0) return fmt::format("{}h {}m {}s", h, m, s);
  if (m > 0) return fmt::format("{}m {}s", m, s);
  return fmt::format("{}s", s);
}

}  // namespace tovra::utils
