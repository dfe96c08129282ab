// tovra-fuzz-seeds FOLDER: writes the fuzzers' seed inputs into FOLDER/<target>/.
#include <cstdio>

#include "targets.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tovra-fuzz-seeds FOLDER\n");
    return 2;
  }
  tovra::fuzz::write_seeds(argv[1]);
  return 0;
}
