// The runners the dispatcher starts (also reached from Python as tovra.train.main and the
// like). Each takes the rewritten argument list (program name followed by everything after
// the command word) and returns the exit status: 0 on success, 1 for a failed run, 2 for a
// usage error.
#pragma once

#include <string>
#include <vector>

namespace tovra::cli::commands {

int run_train(const std::vector<std::string>& argv);
int run_train_rssp(const std::vector<std::string>& argv);
int run_predict(const std::vector<std::string>& argv);
int run_visualize(const std::vector<std::string>& argv);

/// The reference of train's and train_spt's options in Markdown, from the parameter table
/// (tovra/pipeline/parameters.h): docs/cli.md, which tovra-cli-docs writes.
std::string training_options_markdown();

}  // namespace tovra::cli::commands
