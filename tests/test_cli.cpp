/*
 * Drives the command line in process: run_cli hands a word list to the entry point and captures
 * status, output and error text, and after_logo cuts off the banner so that the rest can be
 * compared exactly. The colour switch and the TOVRA_DATA_DIR variable belong to the whole process,
 * so the tests that set them switch colour off and unset the variable again right after the
 * captured run. When TOVRA_BIN is defined, a last test starts the real executable through a shell,
 * which also covers the choice of colour.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <cstdlib>

#include "support.h"
#include "tovra/cli.h"
#include "tovra/utils/display.h"
#include "tovra/version.h"

namespace {

using tovra::testing::capture;
using tovra::testing::Captured;
using tovra::testing::lines_of;

// Callers pass only the words after the program name. The list is taken by value because the name
// is inserted in front: {"-h"} reaches main as {"tovra", "-h"}.
Captured run_cli(std::vector<std::string> args) {
  args.insert(args.begin(), "tovra");
  return capture([&] { return tovra::cli::main(args); });
}

// The lines printed after the logo (the logo ends with an empty line).
std::vector<std::string> after_logo(const std::string& out) {
  const auto lines = lines_of(out);
  auto it = std::find(lines.begin(), lines.end(), "");
  // Only the first empty line is a separator, so later ones, as in the help text, are kept.
  // Without any empty line the result is empty; stepping one past end() would be undefined.
  return std::vector<std::string>(it == lines.end() ? lines.end() : it + 1, lines.end());
}

// Compared character for character, both alone and after the message for an unrecognised command.
// A new subcommand must be added here and in the two lists spelt out in the tests below.
const std::string kHelp =
    "usage: tovra <command> [<args>]\n"
    "\n"
    "TOVRA: Tovraline\n"
    "\n"
    "positional arguments:\n"
    "  command        Subcommand: train | train_spt | predict | visualize | demo |\n"
    "                 version | flower\n"
    "\n"
    "options:\n"
    "  -h, --help     show this help message and exit\n"
    "  -v, --version  show program's version number and exit\n";

// Expected on the error stream with status 2, while nothing but the logo goes to standard output.
const std::string kMissing =
    "usage: tovra <command> [<args>]\n"
    "tovra: error: the following arguments are required: command\n";

TEST(Cli, LogoComesFirstForEveryCommandLine) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-v"}, {"demo"}, {"nope"}}) {
    const Captured c = run_cli(args);
    // rfind with position 0 can only match at the very start, so a result of 0 means that the
    // output begins with the logo.
    EXPECT_EQ(c.out.rfind("  _____", 0), 0u) << c.out;
  }
}

// One command line, without the program name, and all that it must produce.
struct ParserCase {
  std::vector<std::string> args;
  int status;
  std::string out_after_logo;
  std::string err;
};

// Unique prefixes such as --he count as the full option, and in a cluster the first flag acts: -hv
// prints help, -vh the version. In -vx the x is no flag, so it is refused as a value given to -v.
// The words after --epochs are not searched for a command, hence the missing-command error
// although train follows.
TEST(Cli, ParsesOnlyTheCommandWordLikeArgparse) {
  const std::string version = std::string("tovra-hsi ") + tovra::kVersion + "\n";
  const std::vector<ParserCase> cases = {
      {{}, 2, "", kMissing},
      {{"-h"}, 0, kHelp, ""},
      {{"--help"}, 0, kHelp, ""},
      {{"--he"}, 0, kHelp, ""},
      {{"-hv"}, 0, kHelp, ""},
      {{"-v"}, 0, version, ""},
      {{"--version"}, 0, version, ""},
      {{"--vers"}, 0, version, ""},
      {{"-vh"}, 0, version, ""},
      {{"--epochs", "5", "train"}, 2, "", kMissing},
      {{"-x"}, 2, "", kMissing},
      {{"--"}, 2, "", kMissing},
      {{"--version=3"}, 2, "",
       "usage: tovra <command> [<args>]\n"
       "tovra: error: argument -v/--version: ignored explicit argument '3'\n"},
      {{"-vx"}, 2, "",
       "usage: tovra <command> [<args>]\n"
       "tovra: error: argument -v/--version: ignored explicit argument 'x'\n"},
      {{"-h=1"}, 2, "",
       "usage: tovra <command> [<args>]\n"
       "tovra: error: argument -h/--help: ignored explicit argument '1'\n"},
  };
  for (const ParserCase& pc : cases) {
    const std::string name = pc.args.empty() ? "(none)" : pc.args[0];
    const Captured c = run_cli(pc.args);
    EXPECT_EQ(c.status, pc.status) << name;
    std::string out;
    // Splitting into lines dropped the newlines, so each is put back to match the literals.
    for (const auto& line : after_logo(c.out)) out += line + "\n";
    EXPECT_EQ(out, pc.out_after_logo) << name;
    EXPECT_EQ(c.err, pc.err) << name;
  }
}

TEST(Cli, VersionCommandPutsAVBeforeTheNumber) {
  const Captured c = run_cli({"version"});
  EXPECT_EQ(c.status, 0);
  // The --version flag prints the same line without the v.
  EXPECT_EQ(after_logo(c.out), std::vector<std::string>{std::string("tovra-hsi v") + tovra::kVersion});
}

TEST(Cli, UnrecognisedCommandsAreCaseSensitiveAndEndWithStatusOne) {
  // A lone dash and a negative number count as command words, not as options, so they end with
  // status 1 instead of the parser's 2.
  for (const char* word : {"Train", "TRAIN", "-", "-5", "fly"}) {
    const Captured c = run_cli({word});
    EXPECT_EQ(c.status, 1) << word;
    std::string out;
    for (const auto& line : after_logo(c.out)) out += line + "\n";
    EXPECT_EQ(out, std::string("Unrecognized command: '") + word + "'\n" +
                       "Available commands: train | train_spt | predict | visualize | demo | "
                       "version | flower\n"
                       "Use 'tovra --version' or 'tovra version' to check installed version\n" +
                       kHelp)
        << word;
  }
}

TEST(Cli, UnrecognisedCommandTextIsStyledAsOneGrayBlock) {
  tovra::utils::set_color_enabled(true);
  const Captured c = run_cli({"nope"});
  tovra::utils::set_color_enabled(false);
  const auto lines = after_logo(c.out);
  // Stops the test here if lines are missing, since the checks below index the first three.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "\033[1mUnrecognized command: 'nope'\033[0m");
  // Gray opens on this line and is reset only at the end of the next, so neither line is complete
  // by itself.
  EXPECT_EQ(lines[1], "\033[90mAvailable commands: train | train_spt | predict | visualize | "
                      "demo | version | flower");
  EXPECT_EQ(lines[2], "Use 'tovra --version' or 'tovra version' to check installed version\033[0m");
}

TEST(Cli, FlowerIgnoresExtraArguments) {
  const Captured c = run_cli({"flower", "x", "y"});
  EXPECT_EQ(c.status, 0);
  EXPECT_NE(c.out.find(tovra::utils::TOVRA_FLOWER), std::string::npos);
}

TEST(Cli, DemoPrintsThePathsFromTheDataFolder) {
  ::setenv("TOVRA_DATA_DIR", "/scenes", 1);
  const Captured c = run_cli({"demo"});
  ::unsetenv("TOVRA_DATA_DIR");
  EXPECT_EQ(c.status, 0);
  // The closing note in parentheses belongs to the expected text because /scenes is taken not to
  // exist on the machine.
  const std::vector<std::string> expected = {
      "Bundled Indian Pines dataset:",
      "  Data : /scenes/indian_pines/Indian_pines_corrected.mat",
      "  GT   : /scenes/indian_pines/Indian_pines_gt.mat",
      "",
      "Run this to start training:",
      "",
      "  tovra train_spt \\",
      "    --data  /scenes/indian_pines/Indian_pines_corrected.mat \\",
      "    --gt    /scenes/indian_pines/Indian_pines_gt.mat \\",
      "    --loss dice \\",
      "    --base_filters 32 --num_filters 8 \\",
      "    --ensembles 5 --leaf_ensembles 3 \\",
      "    --epochs 400 --patience 50 --min_epochs 40 \\",
      "    --out-dir runs/indian_pines",
      "",
      "On a CPU, the defaults train in minutes: tovra train_spt --data /scenes/indian_pines/Indian_pines_corrected.mat "
      "--gt /scenes/indian_pines/Indian_pines_gt.mat --out-dir runs/indian_pines",
      "(These files are not there: set TOVRA_DATA_DIR to a folder holding indian_pines/Indian_pines_corrected.mat "
      "and indian_pines/Indian_pines_gt.mat.)"};
  EXPECT_EQ(after_logo(c.out), expected);

  // Where the files are, the command is all there is.
  tovra::testing::TempDir dir;
  std::filesystem::create_directories(dir / "indian_pines");
  for (const char* name : {"Indian_pines_corrected.mat", "Indian_pines_gt.mat"}) {
    // One byte is enough content for the note to go away. The temporary stream closes at the end
    // of the statement, so the file is on disk before the command runs.
    std::ofstream(dir / "indian_pines" / name) << "x";
  }
  ::setenv("TOVRA_DATA_DIR", dir.path().c_str(), 1);
  const Captured present = run_cli({"demo"});
  ::unsetenv("TOVRA_DATA_DIR");
  // Only the note disappears: 17 lines become 16.
  EXPECT_EQ(after_logo(present.out).size(), expected.size() - 1);
}

#ifdef TOVRA_BIN
// The real process: exit statuses, and colours only where they belong.
TEST(CliProcess, ExitStatusesAndColourDetection) {
  const std::string bin = TOVRA_BIN;
  EXPECT_EQ(tovra::testing::run_shell(bin).status, 2);
  EXPECT_EQ(tovra::testing::run_shell(bin + " --version").status, 0);
  EXPECT_EQ(tovra::testing::run_shell(bin + " TRAIN").status, 1);
  // FORCE_COLOR is removed so that the caller's environment cannot decide the result; the pipe
  // into cat means that standard output is no terminal.
  const auto piped = tovra::testing::run_shell("env -u FORCE_COLOR " + bin + " version | cat");
  EXPECT_EQ(piped.out.find('\033'), std::string::npos);
  const auto forced = tovra::testing::run_shell("env -u NO_COLOR FORCE_COLOR=1 " + bin + " version");
  EXPECT_NE(forced.out.find('\033'), std::string::npos);
}
#endif

}  // namespace
