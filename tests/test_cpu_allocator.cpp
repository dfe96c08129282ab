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

TEST(CpuAllocator, HugeBlocksAreNeverCutForSmallerRequests) {
  // A freed huge block that smaller requests may cut up leaves no room for the next huge
  // request of the same size: the cache would end up holding twice the live set.
  release_cached_cpu_memory();
  const int64_t huge = int64_t{100} << 20;  // bytes
  { torch::Tensor a = torch::full({huge / 4}, 1.0f); }
  EXPECT_EQ(cpu_allocator_stats().cached_bytes, static_cast<std::size_t>(huge));  // waits for reuse
  std::vector<torch::Tensor> smaller;
  for (int i = 0; i < 4; ++i) smaller.push_back(torch::full({2 * 1024 * 1024}, static_cast<float>(i)));
  const auto with_smaller = cpu_allocator_stats();
  {
    torch::Tensor b = torch::full({huge / 4}, 7.0f);  // the same size: the waiting block, whole
    EXPECT_EQ(cpu_allocator_stats().misses, with_smaller.misses);
    EXPECT_EQ(b.min().item<float>(), 7.0f);
    EXPECT_EQ(b.max().item<float>(), 7.0f);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(smaller[i].max().item<float>(), static_cast<float>(i));
  // A huge request the waiting block cannot serve returns it before mapping more.
  const std::size_t cached_before = cpu_allocator_stats().cached_bytes;
  torch::Tensor c = torch::full({2 * huge / 4}, 2.0f);
  EXPECT_EQ(cpu_allocator_stats().cached_bytes, cached_before - static_cast<std::size_t>(huge));
  EXPECT_EQ(c.sum().item<double>(), 2.0 * 2 * huge / 4);
}

TEST(CpuAllocator, EpochsThatAlternateTwoHugeSizesMapNothingAfterTheFirst) {
  // An epoch's phases: three activations of one size live together, then two padded copies
  // of them for the convolution, then the first size again. After the first epoch every
  // request finds a waiting block: nothing is unmapped and mapped again. Padded copies 16 %
  // larger (unaligned rows), 27 % (the Indian Pines epoch's, rows of whole vectors) and
  // 32 % (a narrower scene's).
  for (const int64_t percent : {16, 27, 32}) {
  SCOPED_TRACE(std::to_string(percent) + " % larger");
  release_cached_cpu_memory();
  const int64_t activation = int64_t{64} << 20, padded = activation + activation * percent / 100;
  auto epoch = [&] {
    for (int phase = 0; phase < 3; ++phase) {
      const bool copies = phase == 1;
      std::vector<torch::Tensor> live;
      for (int i = 0; i < (copies ? 2 : 3); ++i)
        live.push_back(torch::full({(copies ? padded : activation) / 4}, static_cast<float>(phase + i)));
      for (int i = 0; i < static_cast<int>(live.size()); ++i)
        EXPECT_EQ(live[i].max().item<float>(), static_cast<float>(phase + i));
    }
  };
  epoch();
  const auto after_first = cpu_allocator_stats();
  for (int i = 0; i < 3; ++i) epoch();
  const auto after_more = cpu_allocator_stats();
  EXPECT_EQ(after_more.misses, after_first.misses);
  // What is held stays within the largest set ever live, each block at most a third larger.
  EXPECT_LE(after_more.cached_bytes, static_cast<std::size_t>(3 * padded));
  release_cached_cpu_memory();
  }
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
