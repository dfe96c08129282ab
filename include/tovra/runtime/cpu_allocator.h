// A caching CPU allocator for LibTorch.
//
// Training allocates and frees the same large activations every epoch. With glibc's
// allocator every large block is a fresh mmap, and writing into fresh pages costs a page
// fault per 4 KiB: on a 145 × 145 × 200 scene that doubled the epoch. This allocator keeps
// the memory of large blocks (1 MiB to 64 MiB) for reuse: it maps 256 MiB segments (backed
// by transparent huge pages where the kernel allows), cuts them into ranges by best fit, and
// merges freed neighbours, so after the first epoch no page is faulted in again. Huge blocks
// (64 MiB and up) get a mapping each and are never cut for smaller requests (that doubled
// the footprint at Indian Pines size); a freed one waits for the next request of about its
// size, and a huge request that none fits first unmaps the waiting ones. Small blocks go to
// LibTorch's own allocator. The cache is bounded (a quarter of the physical
// memory by default); beyond it wholly free segments are returned to the system. Nothing is
// asked of the user: the programs install it at start.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovra::runtime {

struct CpuAllocatorStats {
  std::size_t live_bytes = 0;    ///< large blocks in use
  std::size_t cached_bytes = 0;  ///< large blocks kept for reuse
  std::size_t peak_bytes = 0;    ///< highest live + cached
  std::size_t peak_live_bytes = 0;  ///< highest live
  std::uint64_t hits = 0;        ///< large requests served from the cache
  std::uint64_t misses = 0;      ///< large requests that mapped new memory
};

/// Makes the caching allocator LibTorch's CPU allocator (once; later calls do nothing).
/// `cache_limit_bytes` 0 means a quarter of the physical memory.
void install_caching_cpu_allocator(std::size_t cache_limit_bytes = 0);

/// Whether the caching allocator is installed.
bool caching_cpu_allocator_installed();

/// Returns every cached free block to the system.
void release_cached_cpu_memory();

CpuAllocatorStats cpu_allocator_stats();

/// Sets LibTorch's intra-op threads to `threads` (at least 1) and OpenBLAS's own pool to one
/// thread: OpenBLAS ignores LibTorch's setting, and its spinning threads compete with
/// LibTorch's for the same cores.
void set_compute_threads(int threads);

/// Sets OpenBLAS's own thread pool (when LibTorch's BLAS is OpenBLAS).
void set_blas_threads(int threads);

}  // namespace tovra::runtime
