/*
 * Runs the train_spt command: the options are bound to a TreeTrainOptions first, then run_command
 * parses into it and starts the library's tree training.
 */
#include "tovra/cli/runners.h"
#include "common.h"
#include "training.h"

namespace tovra::cli::commands {

int run_train_rssp(const std::vector<std::string>& argv) {
  pipeline::TreeTrainOptions options;
  CLI::App app{"Trains the RSSP class tree: a spectral encoder, an ensemble per node and a router per "
               "inner node.",
               "tovra train_spt"};
  add_tree_training_options(app, options);
  return run_command("train_spt", app, argv, [&] {
    pipeline::run_tree_training(options);
    return 0;
  });
}

}  // namespace tovra::cli::commands
