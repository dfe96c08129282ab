// What the runners share: option parsing with both spellings and error handling at the top.
// The runners themselves are thin: they bind their options to a library options struct and
// call one library function (tovra/pipeline).
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>


namespace tovra::cli::commands {

/// "--base_filters,--base-filters" for "base_filters", "--out-dir,--out_dir" for "out-dir":
/// every option with a word separator takes both spellings.
std::string option_names(const std::string& name);

/// Adds an option under both spellings.
template <class T>
CLI::Option* add(CLI::App& app, const std::string& name, T& value, const std::string& help) {
  return app.add_option(option_names(name), value, help)->capture_default_str();
}

/// Parses `argv` (program name first) into `app` and runs `body` if parsing succeeds.
/// Returns 0 after --help, 2 for a usage error ("tovra <command>: error: …" and a hint on
/// the error stream), 1 when `body` throws (one line "tovra <command>: error: <what>"), and
/// `body`'s status otherwise. Nothing escapes.
int run_command(const std::string& command, CLI::App& app, const std::vector<std::string>& argv,
                const std::function<int()>& body);

/// Checks a scene input: an existing file, or a name GDAL resolves itself (a subdataset
/// such as HDF5:"scene.h5"://radiance, or a /vsi… path).
extern const CLI::Validator SceneInput;

}  // namespace tovra::cli::commands
