// main() of every test program: plain console output whatever the terminal, and the
// caching CPU allocator the programs run with.
#include <gtest/gtest.h>

#include "tovra/runtime/cpu_allocator.h"
#include "tovra/utils/display.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  tovra::runtime::install_caching_cpu_allocator();
  tovra::utils::set_color_enabled(false);
  tovra::utils::set_live_output(false);
  return RUN_ALL_TESTS();
}
