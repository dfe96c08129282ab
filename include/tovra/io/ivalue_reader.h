// Reading the values of PyTorch files from outside: every lookup checks its type and names
// what it was looking for, so that a damaged or foreign file fails in one line.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <ATen/core/Dict.h>
#include <ATen/core/ivalue.h>
#include <torch/types.h>

#include "tovra/io/weights.h"

namespace tovra::io {

/// Lookups in values read from a file; every failure is std::invalid_argument "<what>: …".
struct IValueReader {
  std::string what;

  [[noreturn]] void fail(const std::string& message) const;
  c10::impl::GenericDict dict(const c10::IValue& v) const;
  c10::IValue at(const c10::impl::GenericDict& d, const std::string& key) const;
  int64_t integer(const c10::impl::GenericDict& d, const std::string& key) const;
  double real(const c10::impl::GenericDict& d, const std::string& key) const;  ///< an int counts too
  std::string text(const c10::impl::GenericDict& d, const std::string& key) const;
  std::vector<int64_t> integers(const c10::IValue& v, const std::string& key) const;
  std::map<int64_t, int64_t> int_map(const c10::IValue& v, const std::string& key) const;
  StateDict state(const c10::IValue& v, const std::string& key) const;
  /// A tensor under `key`; an undefined tensor for None when `optional`.
  torch::Tensor tensor(const c10::impl::GenericDict& d, const std::string& key, bool optional = false) const;
};

}  // namespace tovra::io
