// The `tovra` command.
#include "tovra/cli.h"
#include "tovra/runtime/cpu_allocator.h"
#include "tovra/runtime/workers.h"
#include "tovra/utils/atomic_file.h"

int main(int argc, char** argv) {
  tovra::runtime::install_caching_cpu_allocator();
  // Ctrl-C or a kill's SIGTERM mid-write leaves no temporary file behind.
  tovra::utils::remove_temporaries_on_signals();
  // `--workers N` starts N − 1 more processes of this very command.
  tovra::runtime::set_worker_command(std::vector<std::string>(argv, argv + argc));
  return tovra::cli::main(argc, argv);
}
