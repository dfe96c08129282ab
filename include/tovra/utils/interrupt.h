// Stopping long work on the user's request.
//
// Training, pre-training and prediction loops call check_interrupt() between their steps
// (epochs, batches). By default it does nothing: the command line stops on Ctrl-C the
// usual way. A host that keeps running after Ctrl-C (the Python package) installs a check
// that throws when the user asked to stop; the exception then travels up through the
// library, which catches nothing, and work already saved (finished checkpoints) stays.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace tovra::utils {

/// What an installed check throws when the user asked to stop. The runners let it pass
/// (they turn every other error into one line and a status).
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

/// Installs `check`, called by every check_interrupt(); an empty function removes it.
void set_interrupt_check(std::function<void()> check);

/// Calls the installed check, if any (it may throw), after throwing std::runtime_error with
/// the reason given to stop_work, if any.
void check_interrupt();

/// Asks the work of this process to stop at its next check_interrupt() with `reason` (thread
/// safe: a watcher thread, such as the one that watches a run's workers, calls it). The first
/// reason stays; clear_stop_request() forgets it.
void stop_work(const std::string& reason);
void clear_stop_request();

}  // namespace tovra::utils
