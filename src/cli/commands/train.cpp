/*
 * Runs the train command: the options are bound to a TrainOptions first, then run_command parses
 * into it and starts the library's training with the result.
 */
#include "tovra/cli/runners.h"
#include "common.h"
#include "training.h"

namespace tovra::cli::commands {

int run_train(const std::vector<std::string>& argv) {
  pipeline::TrainOptions options;
  CLI::App app{"Trains one ensemble of HyperspectralNet networks over all classes of a scene, or with --model svm|rf "
               "a classical model on the same split.",
               "tovra train"};
  add_training_options(app, options);
  return run_command("train", app, argv, [&] {
    pipeline::run_training(options);
    return 0;
  });
}

}  // namespace tovra::cli::commands
