#include "tovra/runtime/cpu_allocator.h"

#include <c10/core/Allocator.h>
#include <c10/core/CPUAllocator.h>
#include <c10/core/impl/alloc_cpu.h>
#include <c10/util/Exception.h>
#include <ATen/Parallel.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include "tovra/torch_compat.h"

#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

namespace tovra::runtime {
namespace {

constexpr std::size_t kLargeBlock = std::size_t{1} << 20;  // requests from 1 MiB are cached
constexpr std::size_t kUnit = std::size_t{1} << 16;        // sizes are multiples of 64 KiB
constexpr std::size_t kSegment = std::size_t{256} << 20;  // memory is mapped 256 MiB at a time
constexpr std::size_t kHugeBlock = std::size_t{64} << 20;  // from 64 MiB: a mapping each

std::size_t round_up(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

// Large blocks live in mapped segments, cut into address-ordered ranges. A request takes
// the smallest free range that fits (best fit) and splits off the rest; a freed range
// merges with free neighbours, so the segments hold about the largest live set and no
// more. Segments are returned to the system only when the cache is over its limit.
struct Range {
  char* base;
  std::size_t size;
  bool free;
  Range* prev;  // address order within the segment
  Range* next;
  std::size_t segment_size;  // on the segment's first range: the segment's size
};

class CachingCpuAllocator final : public c10::Allocator {
 public:
  explicit CachingCpuAllocator(std::size_t limit) : limit_(limit) {}

  // The context of every block is its data pointer, as LibTorch's raw_allocate expects.
  c10::DataPtr allocate(std::size_t n) TOVRA_ALLOCATOR_CONST override {
    void* p = n < kLargeBlock ? c10::alloc_cpu(n) : self().take(round_up(n, kUnit));
    return {p, p, &CachingCpuAllocator::release, c10::Device(c10::DeviceType::CPU)};
  }

  c10::DeleterFnPtr raw_deleter() const override { return &CachingCpuAllocator::release; }
  TOVRA_ALLOCATOR_COPY_DATA

  void empty() {
    std::lock_guard<std::mutex> lock(mutex_);
    trim_huge();
    release_free_segments(0);
  }

  CpuAllocatorStats stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
  }

  static CachingCpuAllocator*& instance() {
    static CachingCpuAllocator* allocator = nullptr;
    return allocator;
  }

 private:
  CachingCpuAllocator& self() const { return const_cast<CachingCpuAllocator&>(*this); }

  static void release(void* ptr) {
    if (ptr != nullptr && !instance()->give_back(ptr)) c10::free_cpu(ptr);
  }

  void* take(std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (size >= kHugeBlock) return take_huge(size);
    auto it = free_.lower_bound({size, nullptr});
    Range* range = nullptr;
    if (it != free_.end()) {
      range = it->second;
      free_.erase(it);
      ++stats_.hits;
    } else {
      ++stats_.misses;
      range = map_segment(std::max(size, kSegment));
      if (range == nullptr) {
        release_free_segments(0);  // give the cache back and try once more
        range = map_segment(std::max(size, kSegment));
      }
      TORCH_CHECK(range != nullptr, "tovra: out of memory allocating ", size, " bytes");
    }
    if (range->size - size >= kUnit) {
      auto* rest = new Range{range->base + size, range->size - size, true, range, range->next, 0};
      if (range->next != nullptr) range->next->prev = rest;
      range->next = rest;
      range->size = size;
      free_.insert({rest->size, rest});
    }
    range->free = false;
    live_[range->base] = range;
    stats_.cached_bytes -= range->size;
    stats_.live_bytes += range->size;
    stats_.peak_live_bytes = std::max(stats_.peak_live_bytes, stats_.live_bytes);
    stats_.peak_bytes = std::max(stats_.peak_bytes, stats_.live_bytes + stats_.cached_bytes);
    return range->base;
  }

  // Frees a large block; false when `ptr` is not one of ours.
  bool give_back(void* ptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto huge = huge_.find(ptr); huge != huge_.end()) {
      stats_.live_bytes -= huge->second;
      stats_.cached_bytes += huge->second;
      huge_free_.emplace(huge->second, ptr);
      huge_.erase(huge);
      if (stats_.cached_bytes > limit_) trim_huge();
      return true;
    }
    const auto found = live_.find(ptr);
    if (found == live_.end()) return false;
    Range* range = found->second;
    live_.erase(found);
    stats_.live_bytes -= range->size;
    stats_.cached_bytes += range->size;
    range->free = true;
    if (range->next != nullptr && range->next->free) absorb_next(range);
    if (range->prev != nullptr && range->prev->free) {
      Range* prev = range->prev;
      free_.erase({prev->size, prev});
      absorb_next(prev);
      range = prev;
    }
    free_.insert({range->size, range});
    if (stats_.cached_bytes > limit_) release_free_segments(limit_);
    return true;
  }

  // Huge blocks are mapped one per request and never cut for smaller ones: cutting them is
  // what fragments a cache (the next huge request finds no room and maps anew, and the
  // process ends up holding about twice its live set). A freed huge block waits for a
  // request of about its size (the block at most a third larger), the next epoch's same
  // tensor; a request that none fits first unmaps every waiting one. So the huge blocks held
  // are at most the largest set of them ever live at once, each at most a third larger than
  // needed. The third, not less: an epoch at Indian Pines size alternates between three live
  // 128 MiB activations and two 163 MiB padded copies of them for the direct convolution
  // (27 % larger, their rows padded to whole vectors); with a smaller margin (an eighth,
  // then a quarter) each phase's first request fitted none of the other's waiting blocks,
  // all were unmapped and mapped again, and every epoch faulted in hundreds of MB of fresh
  // pages (up to a fifth of its time in the kernel's page clearing).
  void trim_huge() {
    for (const auto& [size, ptr] : huge_free_) {
      ::munmap(ptr, size);
      stats_.cached_bytes -= size;
    }
    huge_free_.clear();
  }

  void* take_huge(std::size_t size) {
    if (auto it = huge_free_.lower_bound(size); it != huge_free_.end() && it->first <= size + size / 3) {
      void* p = it->second;
      const std::size_t mapped = it->first;
      huge_free_.erase(it);
      huge_.emplace(p, mapped);
      stats_.cached_bytes -= mapped;
      stats_.live_bytes += mapped;
      ++stats_.hits;
      stats_.peak_live_bytes = std::max(stats_.peak_live_bytes, stats_.live_bytes);
      return p;
    }
    trim_huge();  // none fits: what waits goes back before more is mapped
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    TORCH_CHECK(p != MAP_FAILED, "tovra: out of memory allocating ", size, " bytes");
#ifdef MADV_HUGEPAGE
    ::madvise(p, size, MADV_HUGEPAGE);
#endif
    huge_.emplace(p, size);
    ++stats_.misses;
    stats_.live_bytes += size;
    stats_.peak_live_bytes = std::max(stats_.peak_live_bytes, stats_.live_bytes);
    stats_.peak_bytes = std::max(stats_.peak_bytes, stats_.live_bytes + stats_.cached_bytes);
    return p;
  }

  // Merges range->next (free, not in free_ any more after this) into range.
  void absorb_next(Range* range) {
    Range* next = range->next;
    free_.erase({next->size, next});
    range->size += next->size;
    range->next = next->next;
    if (next->next != nullptr) next->next->prev = range;
    delete next;
  }

  Range* map_segment(std::size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
    ::madvise(p, size, MADV_HUGEPAGE);
#endif
    stats_.cached_bytes += size;
    return new Range{static_cast<char*>(p), size, true, nullptr, nullptr, size};
  }

  // Unmaps wholly free segments, largest first, until the cache holds at most `target`.
  void release_free_segments(std::size_t target) {
    for (auto it = free_.rbegin(); it != free_.rend() && stats_.cached_bytes > target;) {
      Range* range = it->second;
      if (range->prev == nullptr && range->next == nullptr) {
        it = decltype(it)(free_.erase(std::next(it).base()));
        ::munmap(range->base, range->segment_size);
        stats_.cached_bytes -= range->segment_size;
        delete range;
      } else {
        ++it;
      }
    }
  }

  std::size_t limit_;
  mutable std::mutex mutex_;
  std::set<std::pair<std::size_t, Range*>> free_;  // free ranges by size
  std::unordered_map<void*, Range*> live_;
  std::unordered_map<void*, std::size_t> huge_;  // live huge blocks and their mapped sizes
  std::multimap<std::size_t, void*> huge_free_;   // cached huge blocks by size
  CpuAllocatorStats stats_;
};

std::once_flag installed;

}  // namespace

void install_caching_cpu_allocator(std::size_t cache_limit_bytes) {
  std::call_once(installed, [cache_limit_bytes] {
    std::size_t limit = cache_limit_bytes;
    if (limit == 0) {
      const long pages = ::sysconf(_SC_PHYS_PAGES);
      const long page = ::sysconf(_SC_PAGESIZE);
      limit = pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) / 4
                                    : std::size_t{2} << 30;
    }
    // Never freed: blocks may outlive every other static object.
    CachingCpuAllocator::instance() = new CachingCpuAllocator(limit);
    // The highest priority: it replaces whatever is installed (a budget's wrapper, see
    // io/allocation_budget.h, wraps it again when next needed).
    c10::SetAllocator(c10::DeviceType::CPU, CachingCpuAllocator::instance(), /*priority=*/UINT8_MAX);
  });
}

bool caching_cpu_allocator_installed() { return CachingCpuAllocator::instance() != nullptr; }

void release_cached_cpu_memory() {
  if (CachingCpuAllocator::instance() != nullptr) CachingCpuAllocator::instance()->empty();
}

CpuAllocatorStats cpu_allocator_stats() {
  return CachingCpuAllocator::instance() != nullptr ? CachingCpuAllocator::instance()->stats()
                                                    : CpuAllocatorStats{};
}

void set_blas_threads(int threads) {
  // Found at run time: LibTorch reaches OpenBLAS only when Debian's BLAS alternative is it.
  using SetThreads = void (*)(int);
  if (auto set = reinterpret_cast<SetThreads>(::dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) {
    set(std::max(threads, 1));
  }
}

void set_compute_threads(int threads) {
  at::set_num_threads(std::max(threads, 1));
  set_blas_threads(1);
}

}  // namespace tovra::runtime
