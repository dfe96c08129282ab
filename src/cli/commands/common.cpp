/*
 * Gives the command runners their option spellings, their scene-input validator and the one place
 * where exceptions become exit statuses. A runner registers its options on a CLI::App and then
 * calls run_command, which parses first and starts the body only when parsing succeeded, so the
 * body can rely on the bound fields being filled in.
 */
#include "common.h"

#include <torch/torch.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "tovra/pipeline/parameters.h"
#include "tovra/pipeline/run_folder.h"
#include "tovra/utils/display.h"
#include "tovra/utils/interrupt.h"

namespace tovra::cli::commands {

// Swaps each separator in a copy: "min_epochs" gives "--min_epochs,--min-epochs", while "gt" has
// none and gives only "--gt".
std::string option_names(const std::string& name) {
  std::string names = "--" + name;
  std::string other = name;
  bool separated = false;
  for (char& c : other) {
    if (c == '_') {
      c = '-';
      separated = true;
    } else if (c == '-') {
      c = '_';
      separated = true;
    }
  }
  return separated ? names + ",--" + other : names;
}

int run_command(const std::string& command, CLI::App& app, const std::vector<std::string>& argv,
                const std::function<int()>& body) {
  std::vector<const char*> raw;
  // The pointers borrow from argv, whose strings must stay unchanged until the parse is over.
  for (const auto& a : argv) raw.push_back(a.c_str());
  const std::string prefix = "tovra " + command + ": error: ";
  try {
    app.parse(static_cast<int>(raw.size()), raw.data());
  } catch (const CLI::CallForHelp&) {
    // CallForHelp is itself a ParseError, so it has to be caught first or --help would end with
    // status 2.
    utils::println(app.help());
    return 0;
  } catch (const CLI::ParseError& e) {
    utils::eprint(prefix + e.what() + "\nRun 'tovra " + command + " --help' for the options.\n");
    return 2;
  }
  try {
    return body();
  } catch (const utils::Interrupted&) {
    throw;  // the host stops the way it stops on Ctrl-C
  } catch (const pipeline::RunFolderError& e) {
    // The library names the run's parameters as its callers do; the command, by its options.
    utils::eprint(prefix + e.message([](const std::string& name) { return "--" + pipeline::parameter(name).option; }) +
                  "\n");
  } catch (const c10::Error& e) {
    // c10::Error derives from std::exception, so its handler must come before the general one to
    // leave out the backtrace.
    const std::string message = e.what_without_backtrace();
    utils::eprint(prefix + message.substr(0, message.find('\n')) + "\n");
  } catch (const std::exception& e) {
    std::string message = e.what();
    std::replace(message.begin(), message.end(), '\n', ' ');
    utils::eprint(prefix + message + "\n");
  }
  return 1;
}

const CLI::Validator SceneInput(
    [](const std::string& name) -> std::string {
      // An empty result means accepted. These names need not be plain paths on disk, so an
      // existence test could refuse valid ones.
      if (name.rfind("/vsi", 0) == 0 || name.find(':') != std::string::npos) return {};
      return CLI::ExistingFile(name);
    },
    "FILE");

}  // namespace tovra::cli::commands
