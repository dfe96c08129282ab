/*
 * Runs a reader in a forked child, so that a crash on a bad file ends the child and not the
 * caller. The child's exit status or fatal signal comes back through waitpid and becomes either
 * nullopt, for an accepted ending, or a short text naming the signal or status.
 */
#include "tovra/utils/child_check.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

// Set by AddressSanitizer builds only (the fuzzers): the child turns it off so that a crash
// there is the child's alone and leaves no crash report of the fuzzer's behind.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace tovra::utils {

std::optional<std::string> crash_in_child(const std::function<int()>& read, int problem_status,
                                          const std::vector<int>& also_fine) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("cannot start a process to check the file in: ") + std::strerror(errno));
  if (pid == 0) {
    // Handlers inherited from the parent could catch the crash; with the defaults the signal kills
    // the child and WIFSIGNALED sees it.
    for (const int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(signal_number, SIG_DFL);
    if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(nullptr);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    int status = 125;
    try {
      status = read();
    } catch (...) {
      // An exception counts as a problem the reader reported, not as a crash, so the parent
      // returns nullopt for it.
      status = problem_status;
    }
    ::_exit(status);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::string("lost the process that checked the file: ") + std::strerror(errno));
  }
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (code == 0 || code == problem_status) return std::nullopt;
    for (const int fine : also_fine) {
      if (code == fine) return std::nullopt;
    }
  }
  if (WIFSIGNALED(status)) return std::string("signal ") + ::strsignal(WTERMSIG(status));
  return "status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace tovra::utils
