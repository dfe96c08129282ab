// Writes docs/cli.md, the reference of the training commands' options, from the parameter
// table: `tovra-cli-docs` prints it, `tovra-cli-docs --check FILE` fails when FILE differs.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tovra/cli/runners.h"

int main(int argc, char** argv) {
  const std::string md = tovra::cli::commands::training_options_markdown();
  if (argc == 1) {
    std::cout << md;
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--check") {
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (in && text.str() == md) return 0;
    std::cerr << "tovra-cli-docs: " << argv[2] << " is stale (or missing): run scripts/cli-docs to write it again\n";
    return 1;
  }
  std::cerr << "usage: tovra-cli-docs [--check FILE]\n";
  return 2;
}
