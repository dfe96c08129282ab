// The `tovra` command: `tovra <command> [<args>]`.
//
// The dispatcher prints the logo, parses only the command word (in the manner of Python's
// argparse, with -h/--help and -v/--version), and hands everything after the command word to
// the runner that owns it, with the program name in front. Its own commands are demo,
// version and flower.
#pragma once

#include <string>
#include <vector>

namespace tovra::cli {

/// Runs the command line `argv` (program name first) and returns the process exit status:
/// 0 on success and for -h/--help and -v/--version, 2 for a missing command word (or an
/// unknown option before it), 1 for an unrecognised command word; a runner's own status
/// otherwise.
int main(const std::vector<std::string>& argv);

/// Same, from main()'s arguments.
int main(int argc, char** argv);

}  // namespace tovra::cli
