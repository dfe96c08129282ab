// The `tovra` command.
#include "tovra/cli.h"
#include "tovra/runtime/cpu_allocator.h"
#include "tovra/runtime/workers.h"

int main(int argc, char** argv) {
  tovra::runtime::install_caching_cpu_allocator();
  // `--workers N` starts N − 1 more processes of this very command.
  tovra::runtime::set_worker_command(std::vector<std::string>(argv, argv + argc));
  return tovra::cli::main(argc, argv);
}
