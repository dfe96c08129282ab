// Where the computation runs: the device by name, and the machine's core count.
#pragma once

#include <string>

#include <torch/types.h>

namespace tovra::runtime {

/// "auto" → "cuda" when LibTorch sees a GPU, else "cpu"; "cpu", "cuda" and "cuda:N" as
/// given. std::invalid_argument for any other name, or a CUDA device without a GPU.
torch::Device resolve_device(const std::string& name);

/// The number of cores (at least 1): the default number of compute threads.
int default_threads();

}  // namespace tovra::runtime
