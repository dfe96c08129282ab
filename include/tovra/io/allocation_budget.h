// A bound on the memory that work on outside bytes may take.
//
// Readers of outside bytes size their buffers by what the bytes declare: a zip record's
// length, a network's width in a model file. While an AllocationBudget lives, every CPU
// tensor this thread allocates counts against it, and the allocation that would pass it
// fails (c10::Error, "<what> would take more memory than the bytes it comes from allow …")
// before the memory is taken: a file cannot make its reader allocate more than what the
// file could hold. Other threads are neither counted nor stopped.
#pragma once

#include <cstdint>
#include <string>

namespace tovra::io {

class AllocationBudget {
 public:
  /// Allows this thread `bytes` of CPU tensor memory in total (freed memory is not given back
  /// to the budget) until the object ends; `what` names the work in the error. Budgets nest:
  /// the innermost counts.
  AllocationBudget(uint64_t bytes, std::string what);
  ~AllocationBudget();
  AllocationBudget(const AllocationBudget&) = delete;
  AllocationBudget& operator=(const AllocationBudget&) = delete;

 private:
  AllocationBudget* outer_;
  uint64_t initial_;
  uint64_t left_;
  std::string what_;
  friend class BudgetedAllocator;
};

}  // namespace tovra::io
