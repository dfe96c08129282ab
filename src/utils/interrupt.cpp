/*
 * Lets long work be stopped from outside: it calls check_interrupt at intervals, which throws once
 * stop_work has stored a reason.
 */
#include "tovra/utils/interrupt.h"

#include <mutex>
#include <optional>
#include <utility>

namespace tovra::utils {
namespace {

std::function<void()>& installed() {
  static std::function<void()> check;
  return check;
}

std::mutex stop_mutex;
std::optional<std::string> stop_reason;

}  // namespace

void set_interrupt_check(std::function<void()> check) { installed() = std::move(check); }

void check_interrupt() {
  {
    std::lock_guard<std::mutex> lock(stop_mutex);
    if (stop_reason) throw std::runtime_error(*stop_reason);
  }
  // Runs after the mutex is released, so the installed check may itself call stop_work without
  // deadlocking.
  if (installed()) installed()();
}

}  // namespace tovra::utils

namespace tovra::utils {

void stop_work(const std::string& reason) {
  std::lock_guard<std::mutex> lock(stop_mutex);
  // The first reason is kept until clear_stop_request; later ones are dropped.
  if (!stop_reason) stop_reason = reason;
}

void clear_stop_request() {
  std::lock_guard<std::mutex> lock(stop_mutex);
  stop_reason.reset();
}

}  // namespace tovra::utils
