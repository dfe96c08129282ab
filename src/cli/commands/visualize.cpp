#include <cstdio>

#include "commands.h"

namespace tovra::cli::commands {

int run_visualize(const std::vector<std::string>& /*argv*/) {
  std::fprintf(stderr, "tovra visualize: error: this command is not built yet\n");
  return 2;
}

}  // namespace tovra::cli::commands
