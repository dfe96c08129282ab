// The `tovra` command.
#include "tovra/cli.h"
#include "tovra/runtime/cpu_allocator.h"

int main(int argc, char** argv) {
  tovra::runtime::install_caching_cpu_allocator();
  return tovra::cli::main(argc, argv);
}
