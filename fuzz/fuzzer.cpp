// One libFuzzer binary per target: TOVRA_FUZZ_TARGET names the entry of targets.h, and
// TOVRA_FUZZ_MUTATOR, where set, the structure-aware mutation it is fuzzed with.
#include <cstddef>
#include <cstdint>

#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovra::fuzz::TOVRA_FUZZ_TARGET(data, size);
  return 0;
}

#ifdef TOVRA_FUZZ_MUTATOR
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  return tovra::fuzz::TOVRA_FUZZ_MUTATOR(data, size, max_size, seed);
}
#endif
