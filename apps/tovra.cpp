// The `tovra` command.
#include "tovra/cli.h"

int main(int argc, char** argv) { return tovra::cli::main(argc, argv); }
