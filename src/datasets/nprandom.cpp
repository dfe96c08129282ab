/*
 * Turns 32-bit generator words into bounded integers and doubles; draws advance one sequence per
 * state, so call order decides the results.
 */
#include "tovra/datasets/nprandom.h"

#include <stdexcept>
#include <string>

namespace tovra::datasets {

void NumpyRandomState::seed(int64_t seed) {
  if (seed < 0 || seed > 0xffffffffLL) {
    throw std::invalid_argument("Seed must be between 0 and 2**32 - 1, got " +
                                std::to_string(seed));
  }
  mt_.seed(static_cast<std::mt19937::result_type>(seed));
}

uint64_t NumpyRandomState::random_interval(uint64_t max) {
  if (max == 0) return 0;
  uint64_t mask = max;
  // Smears the top set bit downwards: max 5 (101) gives mask 7 (111).
  mask |= mask >> 1;
  mask |= mask >> 2;
  mask |= mask >> 4;
  mask |= mask >> 8;
  mask |= mask >> 16;
  mask |= mask >> 32;
  uint64_t value = 0;
  if (max <= 0xffffffffULL) {
    // Redrawing avoids a remainder's bias: for max 5, masked 6 and 7 are rejected.
    while ((value = (next_uint32() & mask)) > max) {
    }
  } else {
    while ((value = (((static_cast<uint64_t>(next_uint32()) << 32) | next_uint32()) & mask)) >
           max) {
    }
  }
  return value;
}

double NumpyRandomState::random_sample() {
  const uint32_t a = next_uint32() >> 5;
  const uint32_t b = next_uint32() >> 6;
  // 27 high and 26 low bits form a 53-bit integer, so the quotient stays below 1.
  return (a * 67108864.0 + b) / 9007199254740992.0;
}

NumpyRandomState& numpy_global_random() {
  // Built on the first call, then shared by later callers.
  static NumpyRandomState state(0);
  return state;
}

}  // namespace tovra::datasets
