#include "tovra/cli.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <utility>

#include "tovra/cli/runners.h"
#include "tovra/data/paths.h"
#include "tovra/utils/display.h"
#include "tovra/version.h"

namespace tovra::cli {
namespace {

using utils::BOLD;
using utils::CYAN;
using utils::GRAY;
using utils::println;
using utils::RESET;

constexpr const char* kUsage = "usage: tovra <command> [<args>]";

// The parser's full help, laid out as Python's argparse lays it out on an 80-column terminal.
std::string help_text() {
  return std::string(kUsage) +
         "\n"
         "\n"
         "TOVRA: Tovraline\n"
         "\n"
         "positional arguments:\n"
         "  command        Subcommand: train | train_spt | predict | visualize | demo |\n"
         "                 version | flower\n"
         "\n"
         "options:\n"
         "  -h, --help     show this help message and exit\n"
         "  -v, --version  show program's version number and exit";
}

void print_help() {
  const std::string text = help_text();
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    println(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// argparse's error exit: usage and message on the error stream, status 2.
int parser_error(const std::string& message) {
  utils::eprint(std::string(kUsage) + "\ntovra: error: " + message + "\n");
  return 2;
}

enum class Flag { help, version };

const char* flag_name(Flag flag) { return flag == Flag::help ? "-h/--help" : "-v/--version"; }

std::optional<Flag> short_flag(char c) {
  if (c == 'h') return Flag::help;
  if (c == 'v') return Flag::version;
  return std::nullopt;
}

// What the parser made of the one argument it looks at.
struct Parsed {
  std::optional<std::string> command;  // the positional, when given
  std::optional<Flag> flag;            // the first flag action to run
  std::optional<std::string> error;    // an argparse error message
};

// Parses the slice argv[1:2] like argparse's parse_known_args: unknown options are set
// aside, "-" and negative numbers are positionals, long options may be abbreviated, and
// short flags may be chained ("-hv").
Parsed parse_command_word(const std::vector<std::string>& argv) {
  Parsed parsed;
  if (argv.size() < 2) return parsed;
  const std::string& arg = argv[1];
  static const std::regex negative_number(R"(^-\d+$|^-\d*\.\d+$)");
  if (arg.empty() || arg[0] != '-' || arg == "-" || std::regex_match(arg, negative_number)) {
    parsed.command = arg;
    return parsed;
  }
  if (arg == "--") return parsed;

  if (arg.rfind("--", 0) == 0) {
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    std::optional<Flag> flag;
    if (std::string("--help").rfind(name, 0) == 0) flag = Flag::help;
    if (std::string("--version").rfind(name, 0) == 0) flag = Flag::version;
    if (!flag) return parsed;  // unknown option: set aside
    if (eq != std::string::npos) {
      parsed.error = std::string("argument ") + flag_name(*flag) +
                     ": ignored explicit argument '" + arg.substr(eq + 1) + "'";
      return parsed;
    }
    parsed.flag = flag;
    return parsed;
  }

  // Single dash: "-h", "-v", "-h=x", or chained flags such as "-hv".
  const std::size_t eq = arg.find('=');
  if (eq != std::string::npos) {
    if (eq != 2 || !short_flag(arg[1])) return parsed;
    parsed.error = std::string("argument ") + flag_name(*short_flag(arg[1])) +
                   ": ignored explicit argument '" + arg.substr(eq + 1) + "'";
    return parsed;
  }
  if (!short_flag(arg[1])) return parsed;
  for (std::size_t i = 1; i < arg.size(); ++i) {
    const std::optional<Flag> flag = short_flag(arg[i]);
    if (!flag) {
      parsed.error = std::string("argument ") + flag_name(*short_flag(arg[i - 1])) +
                     ": ignored explicit argument '" + arg.substr(i) + "'";
      return parsed;
    }
    if (!parsed.flag) parsed.flag = flag;
  }
  return parsed;
}

using Runner = int (*)(const std::vector<std::string>&);

// Hands the command line to a runner: the program name, then everything after the command.
int start_runner(Runner runner, const std::vector<std::string>& argv) {
  std::vector<std::string> rewritten{argv[0]};
  rewritten.insert(rewritten.end(), argv.begin() + 2, argv.end());
  return runner(rewritten);
}

void print_demo() {
  const auto [data_path, gt_path] = data::indian_pines_path();
  println(BOLD + "Bundled Indian Pines dataset:" + RESET);
  println("  Data : " + data_path.string());
  println("  GT   : " + gt_path.string());
  println("\n" + BOLD + CYAN + "Run this to start training:" + RESET);
  println("\n  tovra train_spt \\");
  println("    --data  " + data_path.string() + " \\");
  println("    --gt    " + gt_path.string() + " \\");
  println("    --loss dice \\");
  println("    --base_filters 32 --num_filters 8 \\");
  println("    --ensembles 5 --leaf_ensembles 3 \\");
  println("    --epochs 400 --patience 50 --min_epochs 40 \\");
  println("    --out-dir runs/indian_pines");
  // The lines above are the long budget of a GPU; on a CPU the runner's own defaults reach
  // the same accuracy in minutes (see the README's budget table).
  println("\n" + GRAY + "On a CPU, the defaults train in minutes: tovra train_spt --data " + data_path.string() +
          " --gt " + gt_path.string() + " --out-dir runs/indian_pines" + RESET);
  std::error_code ec;
  if (!std::filesystem::exists(data_path, ec) || !std::filesystem::exists(gt_path, ec)) {
    println(GRAY + "(These files are not there: set TOVRA_DATA_DIR to a folder holding indian_pines/" +
            data_path.filename().string() + " and indian_pines/" + gt_path.filename().string() + ".)" + RESET);
  }
}

}  // namespace

int main(const std::vector<std::string>& argv_in) {
  std::vector<std::string> argv = argv_in;
  if (argv.empty()) argv.emplace_back("tovra");

  utils::print_logo();
  const Parsed parsed = parse_command_word(argv);
  if (parsed.error) return parser_error(*parsed.error);
  if (parsed.flag == Flag::help) {
    print_help();
    return 0;
  }
  if (parsed.flag == Flag::version) {
    println(std::string("tovra-hsi ") + kVersion);
    return 0;
  }
  if (!parsed.command) return parser_error("the following arguments are required: command");

  const std::string& command = *parsed.command;
  if (command == "train") return start_runner(commands::run_train, argv);
  if (command == "train_spt" || command == "train_rssp") {
    return start_runner(commands::run_train_rssp, argv);
  }
  if (command == "predict") return start_runner(commands::run_predict, argv);
  if (command == "visualize") return start_runner(commands::run_visualize, argv);
  if (command == "flower") {
    println(CYAN + utils::TOVRA_FLOWER + RESET);
    return 0;
  }
  if (command == "demo") {
    print_demo();
    return 0;
  }
  if (command == "version") {
    println(std::string("tovra-hsi v") + kVersion);
    return 0;
  }
  println(BOLD + "Unrecognized command: '" + command + "'" + RESET);
  println(GRAY + "Available commands: train | train_spt | predict | visualize | demo | version | flower");
  println("Use 'tovra --version' or 'tovra version' to check installed version" + RESET);
  print_help();
  return 1;
}

int main(int argc, char** argv) { return main(std::vector<std::string>(argv, argv + argc)); }

}  // namespace tovra::cli
