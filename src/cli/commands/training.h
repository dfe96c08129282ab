// The options of the training runners, bound straight to the library's run options.
#pragma once

#include <CLI/CLI.hpp>

#include "tovra/pipeline/training.h"

namespace tovra::cli::commands {

/// Registers the options of `train`.
void add_training_options(CLI::App& app, pipeline::TrainOptions& options);

/// Registers the options of `train_spt`: those of `train` and the tree's own.
void add_tree_training_options(CLI::App& app, pipeline::TreeTrainOptions& options);

}  // namespace tovra::cli::commands
