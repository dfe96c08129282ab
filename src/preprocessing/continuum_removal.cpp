/*
 * Divides each pixel's spectrum, first lifted above zero, by its upper convex hull. The module's
 * forward goes through compute and the dispatcher to removal, which lays the pixels out as rows
 * and calls upper_hull; that call moves the rows to the CPU, where the kernel works on them in
 * parallel, and returns the hull to the input's device. forward also keeps its last input and
 * output, so that a repeated call on the same unchanged tensor skips the computation.
 */
#include "tovra/preprocessing/continuum_removal.h"

#include "tovra/runtime/parallel_loops.h"
#include <ATen/core/dispatch/Dispatcher.h>
#include <torch/library.h>
#include <torch/torch.h>

#include <vector>

namespace tovra::preprocessing {
namespace {

// Upper hull of (i, y[i]), i = 0 … d − 1, evaluated at every i into `hull`. `stack` is
// scratch space of d indices.
void hull_of_row(const float* y, float* hull, int64_t d, int64_t* stack) {
  int64_t top = 0;
  stack[0] = 0;
  for (int64_t i = 1; i < d; ++i) {
    // Drop the last hull point while it lies on or below the chord to the new point.
    while (top >= 1) {
      const int64_t a = stack[top - 1];
      const int64_t b = stack[top];
      // A cross product of 0 or more means that b lies on or below the line from a to i. For y =
      // (0, 1, 0.5, 3), point 3 removes point 2 (cross 3) and then point 1 (cross 0), which leaves
      // the hull (0, 1, 2, 3).
      const double cross = static_cast<double>(b - a) * (static_cast<double>(y[i]) - y[a]) -
                           (static_cast<double>(y[b]) - y[a]) * static_cast<double>(i - a);
      if (cross >= 0.0) {
        --top;
      } else {
        break;
      }
    }
    stack[++top] = i;
  }
  // With d = 1 the loop below has no segment to fill, so this line alone sets the result.
  hull[0] = y[0];
  for (int64_t k = 0; k < top; ++k) {
    const int64_t a = stack[k];
    const int64_t b = stack[k + 1];
    const double slope = (static_cast<double>(y[b]) - y[a]) / static_cast<double>(b - a);
    for (int64_t j = a; j <= b; ++j) hull[j] = static_cast<float>(y[a] + slope * (j - a));
  }
}

// The operator's CPU kernel: float32 (N, D) rows on the CPU.
torch::Tensor upper_hull_cpu(const torch::Tensor& spectra) {
  TORCH_CHECK(spectra.dim() == 2 && spectra.scalar_type() == torch::kFloat,
              "upper_hull: expected float32 (N, D) spectra, got ", spectra.scalar_type(), " ",
              spectra.sizes());
  const torch::Tensor rows = spectra.contiguous();
  const int64_t n = rows.size(0);
  const int64_t d = rows.size(1);
  torch::Tensor hull = torch::empty_like(rows);
  if (n == 0 || d == 0) return hull;
  const float* in = rows.data_ptr<float>();
  float* out = hull.data_ptr<float>();
  // The grain is about 16384 values: 81 rows at d = 200, and one row for very long spectra. Each
  // task needs its own stack, since hull_of_row overwrites it.
  at::parallel_for(0, n, std::max<int64_t>(1, 16384 / d), [&](int64_t begin, int64_t end) {
    std::vector<int64_t> stack(static_cast<std::size_t>(d));
    for (int64_t p = begin; p < end; ++p) hull_of_row(in + p * d, out + p * d, d, stack.data());
  });
  return hull;
}

// tovra::continuum_removal, made of LibTorch's operators and tovra::upper_hull: the lift and
// the hull without gradients, so that the gradient flows through the division alone.
torch::Tensor removal(const torch::Tensor& x, bool use_fp16) {
  TORCH_CHECK(x.dim() == 4, "ContinuumRemoval: expected (B, D, H, W), got ", x.sizes());
  TORCH_CHECK(x.scalar_type() == torch::kFloat, "ContinuumRemoval: expected float32, got ", x.scalar_type());
  torch::Tensor lift;
  torch::Tensor hull;
  {
    torch::NoGradGuard no_grad;
    const torch::Tensor low = x.amin(1, /*keepdim=*/true);
    // The hull is a divisor and must stay above zero. By default the lowest band becomes 1; with
    // use_fp16 a minimum of −0.2 gives a lift of 0.201, and a minimum of 0.5 a lift of 0.001.
    lift = use_fp16 ? 0.001f - low.clamp_max(0.0) : 1.0f - low;
    const int64_t b = x.size(0), d = x.size(1), h = x.size(2), w = x.size(3);
    const torch::Tensor rows = (x + lift).permute({0, 2, 3, 1}).reshape({b * h * w, d});
    hull = upper_hull(rows).view({b, h, w, d}).permute({0, 3, 1, 2});
  }
  return (x + lift) / hull;
}

}  // namespace

TORCH_LIBRARY_FRAGMENT(tovra, m) {
  m.def("upper_hull(Tensor spectra) -> Tensor");
  m.def("continuum_removal(Tensor x, bool use_fp16=False) -> Tensor", TORCH_FN(removal));
}

TORCH_LIBRARY_IMPL(tovra, CPU, m) { m.impl("upper_hull", TORCH_FN(upper_hull_cpu)); }

// The hull has no gradient.
TORCH_LIBRARY_IMPL(tovra, Autograd, m) { m.impl("upper_hull", torch::CppFunction::makeFallthrough()); }

torch::Tensor upper_hull(const torch::Tensor& spectra) {
  static const auto handle = c10::Dispatcher::singleton()
                                 .findSchemaOrThrow("tovra::upper_hull", "")
                                 .typed<torch::Tensor(const torch::Tensor&)>();
  return handle.call(spectra.detach().to(torch::kCPU)).to(spectra.device());
}

torch::Tensor continuum_removal(const torch::Tensor& x, bool use_fp16) {
  static const auto handle = c10::Dispatcher::singleton()
                                 .findSchemaOrThrow("tovra::continuum_removal", "")
                                 .typed<torch::Tensor(const torch::Tensor&, bool)>();
  return handle.call(x, use_fp16);
}

torch::Tensor ContinuumRemovalImpl::forward(const torch::Tensor& x) {
  TORCH_CHECK(x.dim() == 4, "ContinuumRemoval: expected (B, D, H, W), got ", x.sizes());
  TORCH_CHECK(x.scalar_type() == torch::kFloat, "ContinuumRemoval: expected float32, got ",
              x.scalar_type());
  // Inference tensors have no version counter to compare, and a cached result that needs gradients
  // would keep its graph alive.
  const bool cacheable = !x.requires_grad() && !x.is_inference();
  // An in-place write raises the version counter and so causes a miss. Both counters are compared
  // because two tensors can share storage yet count separately. Holding cached_input_ keeps its
  // storage alive, so its address cannot come back with other data.
  if (cacheable && cached_input_.defined() && x.is_alias_of(cached_input_) &&
      x.storage_offset() == cached_input_.storage_offset() && x.sizes() == cached_input_.sizes() &&
      x.strides() == cached_input_.strides() && x.device() == cached_input_.device() &&
      x._version() == cached_version_ && cached_input_._version() == cached_version_) {
    ++reused;
    return cached_output_;
  }
  ++computed;
  torch::Tensor out = compute(x);
  if (cacheable && !c10::InferenceMode::is_enabled()) {
    cached_input_ = x;
    cached_version_ = x._version();
    cached_output_ = out;
  } else {
    cached_input_ = torch::Tensor();
    cached_output_ = torch::Tensor();
  }
  return out;
}

torch::Tensor ContinuumRemovalImpl::compute(const torch::Tensor& x) const {
  return continuum_removal(x, use_fp16);
}

}  // namespace tovra::preprocessing
