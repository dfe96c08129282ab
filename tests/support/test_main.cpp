// main() of every test program: plain console output whatever the terminal, the caching
// CPU allocator the programs run with, and generators seeded before every test (LibTorch
// seeds its default generator differently in every process otherwise).
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "tovra/datasets/nprandom.h"
#include "tovra/runtime/cpu_allocator.h"
#include "tovra/utils/display.h"

namespace {

class SeedEveryTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    torch::manual_seed(0);
    tovra::datasets::numpy_global_random().seed(0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new SeedEveryTest);
  tovra::runtime::install_caching_cpu_allocator();
  tovra::utils::set_color_enabled(false);
  tovra::utils::set_live_output(false);
  return RUN_ALL_TESTS();
}
