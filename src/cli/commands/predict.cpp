#include <cstdio>

#include "commands.h"

namespace tovra::cli::commands {

int run_predict(const std::vector<std::string>& /*argv*/) {
  std::fprintf(stderr, "tovra predict: error: this command is not built yet\n");
  return 2;
}

}  // namespace tovra::cli::commands
