// main() of every test program: plain console output, whatever the terminal.
#include <gtest/gtest.h>

#include "tovra/utils/display.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  tovra::utils::set_color_enabled(false);
  tovra::utils::set_live_output(false);
  return RUN_ALL_TESTS();
}
