#include "tovra/utils/interrupt.h"

#include <utility>

namespace tovra::utils {
namespace {

std::function<void()>& installed() {
  static std::function<void()> check;
  return check;
}

}  // namespace

void set_interrupt_check(std::function<void()> check) { installed() = std::move(check); }

void check_interrupt() {
  if (installed()) installed()();
}

}  // namespace tovra::utils
