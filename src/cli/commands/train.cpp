#include "commands.h"
#include "training.h"

namespace tovra::cli::commands {

int run_train(const std::vector<std::string>& argv) {
  TrainingArgs args;
  CLI::App app{"Trains one ensemble of HyperspectralNet networks over all classes of a scene.",
               "tovra train"};
  add_training_options(app, args, /*tree=*/false);
  return run_command("train", app, argv, [&] { return run_training(args, /*tree=*/false); });
}

}  // namespace tovra::cli::commands
