// One libFuzzer binary per target: TOVRA_FUZZ_TARGET names the entry of targets.h.
#include <cstddef>
#include <cstdint>

#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovra::fuzz::TOVRA_FUZZ_TARGET(data, size);
  return 0;
}
