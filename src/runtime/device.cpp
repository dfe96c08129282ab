#include "tovra/runtime/device.h"

#include <torch/cuda.h>

#include <regex>
#include <stdexcept>
#include <thread>

namespace tovra::runtime {

torch::Device resolve_device(const std::string& name) {
  if (name == "auto") return torch::cuda::is_available() ? torch::Device("cuda") : torch::Device("cpu");
  static const std::regex valid(R"(cpu|cuda(:\d{1,4})?)");
  if (!std::regex_match(name, valid)) {
    throw std::invalid_argument("device must be auto, cpu, cuda or cuda:N, got '" + name + "'");
  }
  const torch::Device device(name);
  if (device.is_cuda() && !torch::cuda::is_available()) {
    throw std::invalid_argument("device " + name + ": LibTorch sees no CUDA GPU on this machine");
  }
  return device;
}

int default_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace tovra::runtime
