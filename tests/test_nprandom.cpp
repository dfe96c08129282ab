/*
 * Checks the C++ generator against recorded NumPy output for fixed seeds: raw 32-bit words,
 * doubles in [0, 1) and a shuffled list. The other tests need no recorded values and cover draws
 * that must consume nothing, the bounds of interval sampling and the accepted seed range. Most
 * tests build their own generator, while the shuffle test reseeds the shared global one before
 * using it.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "tovra/datasets/nprandom.h"

namespace {

using tovra::datasets::NumpyRandomState;

// Expected values were produced once with NumPy's legacy generator (np.random.RandomState).
TEST(NumpyRandomState, RawOutputMatchesNumpy) {
  NumpyRandomState rng(5);
  // np.random.RandomState(5).randint(0, 2**32, size=3, dtype=np.uint64) draws one 32-bit
  // word per value.
  EXPECT_EQ(rng.next_uint32(), 953453411u);
  EXPECT_EQ(rng.next_uint32(), 236996814u);
  EXPECT_EQ(rng.next_uint32(), 3739766767u);
}

TEST(NumpyRandomState, RandomSampleMatchesNumpy) {
  NumpyRandomState rng(5);
  // Each double uses up two 32-bit words, the first giving the high bits: 953453411 / 2^32 is
  // about 0.22199, and the next sample starts from the third word, 3739766767 / 2^32, about
  // 0.87073.
  EXPECT_DOUBLE_EQ(rng.random_sample(), 0.22199317108973948);
  EXPECT_DOUBLE_EQ(rng.random_sample(), 0.8707323061773764);
}

TEST(NumpyRandomState, ShuffleMatchesNumpy) {
  // np.random.seed(3); x = list(range(10)); np.random.shuffle(x)
  NumpyRandomState& rng = tovra::datasets::numpy_global_random();
  rng.seed(3);
  std::vector<int> x(10);
  std::iota(x.begin(), x.end(), 0);
  rng.shuffle(x);
  EXPECT_EQ(x, (std::vector<int>{5, 4, 1, 2, 9, 6, 7, 0, 3, 8}));
}

TEST(NumpyRandomState, ShufflesOfNoneOrOneElementDrawNothing) {
  NumpyRandomState a(11);
  NumpyRandomState b(11);
  std::vector<int> empty;
  std::vector<int> one{7};
  a.shuffle(empty);
  a.shuffle(one);
  EXPECT_EQ(one, std::vector<int>{7});
  // Both generators began with seed 11, so equal next words show that neither shuffle moved the
  // state of a.
  EXPECT_EQ(a.next_uint32(), b.next_uint32());
}

TEST(NumpyRandomState, RandomIntervalStaysInRangeIncludingWideRanges) {
  NumpyRandomState rng(1);
  // The last bound needs 33 bits, so a single 32-bit word cannot cover its range.
  for (uint64_t max : {1ull, 2ull, 7ull, 1000ull, 0xffffffffull, 0x1ffffffffull}) {
    for (int i = 0; i < 200; ++i) EXPECT_LE(rng.random_interval(max), max);
  }
  EXPECT_EQ(rng.random_interval(0), 0u);
}

TEST(NumpyRandomState, RejectsSeedsOutsideNumpysRange) {
  NumpyRandomState rng;
  EXPECT_THROW(rng.seed(-1), std::invalid_argument);
  EXPECT_THROW(rng.seed(0x100000000LL), std::invalid_argument);
  EXPECT_NO_THROW(rng.seed(0xffffffffLL));
}

}  // namespace
