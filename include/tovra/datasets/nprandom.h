// A generator that reproduces NumPy's legacy global generator (np.random.seed / shuffle).
//
// Splits must equal the ones a NumPy user gets from the same seed, pixel for pixel, so this
// is NumPy's RandomState, not just "a Mersenne Twister": MT19937 seeded like std::mt19937
// (NumPy's legacy integer seeding), shuffles that swap row i with a draw from [0, i] going
// from the last row down, and bounded draws by NumPy's masked rejection sampling.
#pragma once

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace tovra::datasets {

class NumpyRandomState {
 public:
  /// Seeded like `np.random.RandomState(seed)`; `seed` must lie in [0, 2**32 - 1].
  explicit NumpyRandomState(int64_t seed = 0) { this->seed(seed); }

  /// `np.random.seed(seed)`; std::invalid_argument when `seed` is outside [0, 2**32 - 1].
  void seed(int64_t seed);

  /// The next raw 32-bit output of MT19937.
  uint32_t next_uint32() { return static_cast<uint32_t>(mt_()); }

  /// A uniform draw from [0, max], the way NumPy's legacy `random_interval` makes it.
  uint64_t random_interval(uint64_t max);

  /// A double in [0, 1) with 53 random bits, as `np.random.random_sample()`.
  double random_sample();

  /// `np.random.shuffle(rows)`: permutes the elements in place, last position first.
  template <class T>
  void shuffle(std::vector<T>& rows) {
    for (std::size_t i = rows.size(); i > 1; --i) {
      const std::size_t j = static_cast<std::size_t>(random_interval(i - 1));
      std::swap(rows[i - 1], rows[j]);
    }
  }

 private:
  std::mt19937 mt_;
};

/// The process-wide generator, like NumPy's `np.random` module state. Not thread-safe:
/// like its NumPy counterpart it is shared state, used from one thread at a time.
NumpyRandomState& numpy_global_random();

}  // namespace tovra::datasets
