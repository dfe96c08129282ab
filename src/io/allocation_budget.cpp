#include "tovra/io/allocation_budget.h"

#include <c10/core/Allocator.h>
#include <c10/core/CPUAllocator.h>
#include <c10/util/Exception.h>

#include "tovra/torch_compat.h"

#include <atomic>
#include <mutex>

namespace tovra::io {

// LibTorch's CPU allocator, wrapped: allocations on a thread with a budget are counted, all
// are served by the allocator it wraps (whose DataPtrs, and so whose frees, they keep). The
// wrapper stays installed once it is; when something installs another allocator after it (the
// caching allocator, at a program's start), the next budget wraps that one instead.
class BudgetedAllocator final : public c10::Allocator {
 public:
  static BudgetedAllocator& instance() {
    static BudgetedAllocator* wrapper = new BudgetedAllocator();  // never freed: DataPtrs may outlive statics
    return *wrapper;
  }

  static thread_local AllocationBudget* current;

  void ensure_installed() {
    std::lock_guard<std::mutex> lock(mutex_);
    c10::Allocator* now = c10::GetAllocator(c10::DeviceType::CPU);
    if (now == this) return;
    inner_.store(now);
    c10::SetAllocator(c10::DeviceType::CPU, this, /*priority=*/UINT8_MAX);
  }

  c10::DataPtr allocate(size_t n) TOVRA_ALLOCATOR_CONST override {
    if (AllocationBudget* budget = current) {
      TORCH_CHECK(n <= budget->left_, budget->what_, " would take more memory than the bytes it comes from allow (", n,
                  " bytes at once, ", budget->left_, " left of what it may take)");
      budget->left_ -= n;
    }
    return inner_.load()->allocate(n);
  }

  c10::DeleterFnPtr raw_deleter() const override { return inner_.load()->raw_deleter(); }
  TOVRA_ALLOCATOR_COPY_DATA

 private:
  BudgetedAllocator() = default;
  std::mutex mutex_;
  std::atomic<c10::Allocator*> inner_{nullptr};
};

thread_local AllocationBudget* BudgetedAllocator::current = nullptr;

AllocationBudget::AllocationBudget(uint64_t bytes, std::string what)
    : outer_(BudgetedAllocator::current), initial_(bytes), left_(bytes), what_(std::move(what)) {
  BudgetedAllocator::instance().ensure_installed();
  BudgetedAllocator::current = this;
}

AllocationBudget::~AllocationBudget() {
  BudgetedAllocator::current = outer_;
  // What the inner work took counts against the outer budget too.
  if (outer_ != nullptr) {
    const uint64_t used = initial_ - left_;
    outer_->left_ = outer_->left_ > used ? outer_->left_ - used : 0;
  }
}

}  // namespace tovra::io
