#include <gtest/gtest.h>
#include <torch/torch.h>

#include "tovra/runtime/cpu_allocator.h"

namespace {

using namespace tovra::runtime;

TEST(CpuAllocator, ReusesFreedLargeBlocksAndKeepsValues) {
  ASSERT_TRUE(caching_cpu_allocator_installed());  // the test main installs it
  release_cached_cpu_memory();
  const auto before = cpu_allocator_stats();
  {
    torch::Tensor a = torch::full({4, 1024, 1024}, 3.0f);  // 16 MiB
    EXPECT_EQ(a.sum().item<float>(), 3.0f * 4 * 1024 * 1024);
  }
  const auto after_first = cpu_allocator_stats();
  EXPECT_GE(after_first.cached_bytes, std::size_t{16} << 20);
  {
    torch::Tensor b = torch::full({4, 1024, 1024}, 5.0f);
    EXPECT_EQ(b.sum().item<float>(), 5.0f * 4 * 1024 * 1024);
  }
  const auto after_second = cpu_allocator_stats();
  EXPECT_GT(after_second.hits, after_first.hits);
  EXPECT_EQ(after_second.misses, after_first.misses);
  EXPECT_EQ(after_second.live_bytes, before.live_bytes);
}

TEST(CpuAllocator, SplitsAndMergesRangesOfManySizes) {
  release_cached_cpu_memory();
  torch::manual_seed(0);
  std::vector<torch::Tensor> tensors;
  std::vector<float> values;
  for (int i = 0; i < 40; ++i) {
    const int64_t mib = 1 + (i * 7) % 23;
    tensors.push_back(torch::full({mib * 262144}, static_cast<float>(i)));
    values.push_back(static_cast<float>(i));
    if (i % 3 == 0) {
      tensors.erase(tensors.begin());
      values.erase(values.begin());
    }
  }
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    EXPECT_EQ(tensors[i].min().item<float>(), values[i]);
    EXPECT_EQ(tensors[i].max().item<float>(), values[i]);
  }
  tensors.clear();
  EXPECT_EQ(cpu_allocator_stats().live_bytes, 0u);
  release_cached_cpu_memory();
  EXPECT_EQ(cpu_allocator_stats().cached_bytes, 0u);
}

TEST(CpuAllocator, SmallBlocksAndRawAllocationsWork) {
  c10::Allocator* allocator = c10::GetAllocator(c10::DeviceType::CPU);
  for (std::size_t n : {std::size_t{16}, std::size_t{1} << 20, std::size_t{5} << 20}) {
    void* p = allocator->raw_allocate(n);
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, n);
    allocator->raw_deallocate(p);
  }
  torch::Tensor small = torch::ones({10});
  EXPECT_EQ(small.sum().item<float>(), 10.0f);
}

}  // namespace
