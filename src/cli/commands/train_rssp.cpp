#include "commands.h"
#include "training.h"

namespace tovra::cli::commands {

int run_train_rssp(const std::vector<std::string>& argv) {
  TrainingArgs args;
  CLI::App app{"Trains the RSSP class tree: a spectral encoder, an ensemble per node and a router per "
               "inner node.",
               "tovra train_spt"};
  add_training_options(app, args, /*tree=*/true);
  return run_command("train_spt", app, argv, [&] { return run_training(args, /*tree=*/true); });
}

}  // namespace tovra::cli::commands
