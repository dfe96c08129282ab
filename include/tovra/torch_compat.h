// Where LibTorch 1.13 (Debian's libtorch-dev) and LibTorch 2.x (PyPI's torch) spell the same
// thing differently: tovra's code calls these, and nothing else tests the version.
#pragma once

#include <ATen/autocast_mode.h>
#include <torch/version.h>

/// True when the LibTorch being compiled against is at least major.minor.
#define TOVRA_TORCH_AT_LEAST(major, minor) \
  (TORCH_VERSION_MAJOR > (major) || (TORCH_VERSION_MAJOR == (major) && TORCH_VERSION_MINOR >= (minor)))

// c10::Allocator::allocate lost its const in LibTorch 2.3, which also made copy_data (the
// copy behind Allocator::clone) a pure virtual: TOVRA_ALLOCATOR_CONST goes between
// allocate's parameters and `override`, TOVRA_ALLOCATOR_COPY_DATA into the class.
#if TOVRA_TORCH_AT_LEAST(2, 3)
#define TOVRA_ALLOCATOR_CONST
#define TOVRA_ALLOCATOR_COPY_DATA                                                \
  void copy_data(void* dest, const void* src, std::size_t count) const override { \
    default_copy_data(dest, src, count);                                         \
  }
#else
#define TOVRA_ALLOCATOR_CONST const
#define TOVRA_ALLOCATOR_COPY_DATA
#endif

namespace tovra::compat {

// Autocast's state per device type: LibTorch 2.4 took the device as an argument and
// deprecated the functions named after CPU and CUDA.
inline bool autocast_enabled(at::DeviceType device) {
#if TOVRA_TORCH_AT_LEAST(2, 4)
  return at::autocast::is_autocast_enabled(device);
#else
  return device == at::kCPU ? at::autocast::is_cpu_enabled() : at::autocast::is_enabled();
#endif
}

inline void set_autocast_enabled(at::DeviceType device, bool enabled) {
#if TOVRA_TORCH_AT_LEAST(2, 4)
  at::autocast::set_autocast_enabled(device, enabled);
#else
  device == at::kCPU ? at::autocast::set_cpu_enabled(enabled) : at::autocast::set_enabled(enabled);
#endif
}

/// The lower-precision type of CPU autocast.
inline at::ScalarType cpu_autocast_dtype() {
#if TOVRA_TORCH_AT_LEAST(2, 4)
  return at::autocast::get_autocast_dtype(at::kCPU);
#else
  return at::autocast::get_autocast_cpu_dtype();
#endif
}

inline void set_cpu_autocast_dtype(at::ScalarType type) {
#if TOVRA_TORCH_AT_LEAST(2, 4)
  at::autocast::set_autocast_dtype(at::kCPU, type);
#else
  at::autocast::set_autocast_cpu_dtype(type);
#endif
}

}  // namespace tovra::compat
