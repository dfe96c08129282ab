#include "tovra/io/weights.h"

#include <caffe2/serialize/inline_container.h>
#include <caffe2/serialize/read_adapter_interface.h>
#include <torch/csrc/jit/serialization/import_read.h>
#include <torch/serialize.h>
#include <torch/torch.h>

#include <algorithm>
#include <cstring>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tovra/utils/atomic_file.h"

namespace tovra::io {
namespace fs = std::filesystem;

namespace {

std::string shape_text(torch::IntArrayRef sizes) {
  std::string text = "(";
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    text += (i > 0 ? ", " : "") + std::to_string(sizes[i]);
  }
  return text + (sizes.size() == 1 ? ",)" : ")");
}

// The bytes of a file as the zip reader sees them. LibTorch's own in-memory adapter copies
// whatever range it is asked for, so a damaged file whose directory points past its end
// reads past the buffer; this one hands back only the bytes that exist, which the zip
// reader then reports as a damaged archive.
class BoundedReader final : public caffe2::serialize::ReadAdapterInterface {
 public:
  explicit BoundedReader(const std::vector<char>& bytes) : bytes_(bytes) {}
  size_t size() const override { return bytes_.size(); }
  size_t read(uint64_t pos, void* buf, size_t n, const char* /*what*/) const override {
    if (pos >= bytes_.size()) return 0;
    const size_t count = std::min<uint64_t>(n, bytes_.size() - pos);
    std::memcpy(buf, bytes_.data() + pos, count);
    return count;
  }

 private:
  const std::vector<char>& bytes_;
};

c10::IValue unpickle_archive(const std::vector<char>& bytes) {
  caffe2::serialize::PyTorchStreamReader reader(std::make_shared<BoundedReader>(bytes));
  return torch::jit::readArchiveAndTensors("data", /*pickle_prefix=*/"", /*tensor_prefix=*/"", c10::nullopt,
                                           c10::nullopt, c10::nullopt, reader);
}

}  // namespace

StateDict state_dict(const torch::nn::Module& module) {
  StateDict state;
  for (const auto& item : module.named_modules("", /*include_self=*/true)) {
    const std::string prefix = item.key().empty() ? "" : item.key() + ".";
    for (const auto& p : item.value()->named_parameters(/*recurse=*/false)) {
      state.insert(prefix + p.key(), p.value());
    }
    for (const auto& b : item.value()->named_buffers(/*recurse=*/false)) {
      state.insert(prefix + b.key(), b.value());
    }
  }
  return state;
}

StateDict cpu_copy(const StateDict& state) {
  StateDict copy;
  for (const auto& item : state) {
    copy.insert(item.key(), item.value().detach().to(torch::kCPU, /*non_blocking=*/false, /*copy=*/true));
  }
  return copy;
}

StateDict cpu_state_dict(const torch::nn::Module& module) { return cpu_copy(state_dict(module)); }

void load_state_dict(torch::nn::Module& module, const StateDict& state, const std::string& what) {
  const StateDict live = state_dict(module);
  for (const auto& item : live) {
    const torch::Tensor* given = state.find(item.key());
    if (given == nullptr) {
      throw std::invalid_argument(what + ": missing weight '" + item.key() + "'");
    }
    if (given->sizes() != item.value().sizes()) {
      throw std::invalid_argument(what + ": weight '" + item.key() + "' has shape " +
                                  shape_text(given->sizes()) + ", expected " +
                                  shape_text(item.value().sizes()));
    }
  }
  for (const auto& item : state) {
    if (live.find(item.key()) == nullptr) {
      throw std::invalid_argument(what + ": unexpected weight '" + item.key() + "'");
    }
  }
  torch::NoGradGuard no_grad;
  for (const auto& item : live) item.value().copy_(state[item.key()]);
}

c10::IValue to_ivalue(const StateDict& state) {
  c10::Dict<std::string, at::Tensor> dict;
  for (const auto& item : state) dict.insert(item.key(), item.value());
  return dict;
}

StateDict state_dict_from_ivalue(const c10::IValue& value, const std::string& what) {
  if (!value.isGenericDict()) {
    throw std::invalid_argument(what + " is not a dict of tensors");
  }
  StateDict state;
  for (const auto& entry : value.toGenericDict()) {
    if (!entry.key().isString() || !entry.value().isTensor()) {
      throw std::invalid_argument(what + " is not a dict of name → tensor");
    }
    state.insert(entry.key().toStringRef(), entry.value().toTensor());
  }
  return state;
}

void save_ivalue(const c10::IValue& value, const fs::path& path) {
  const std::vector<char> bytes = torch::pickle_save(value);
  utils::write_atomically(path, [&](const fs::path& tmp) {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write '" + path.string() + "'");
  });
}

c10::IValue load_ivalue(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open '" + path.string() + "': no such file");
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    return unpickle_archive(bytes);
  } catch (const c10::Error& e) {
    const std::string message = e.what_without_backtrace();
    if (message.find("Expected GenericDict but got None") != std::string::npos) {
      throw std::runtime_error("cannot read '" + path.string() +
                               "': it holds an OrderedDict; save it from Python with "
                               "torch.save(dict(model.state_dict()), path)");
    }
    throw std::runtime_error("cannot read '" + path.string() +
                             "': not a PyTorch file tovra can read (" +
                             message.substr(0, message.find('\n')) + ")");
  }
}

std::vector<char> ivalue_bytes(const c10::IValue& value) { return torch::pickle_save(value); }

c10::IValue ivalue_from_bytes(const std::vector<char>& bytes, const std::string& what) {
  try {
    return unpickle_archive(bytes);
  } catch (const c10::Error& e) {
    const std::string message = e.what_without_backtrace();
    throw std::runtime_error("cannot read " + what + ": " + message.substr(0, message.find('\n')));
  }
}

void save_state_dict(const StateDict& state, const fs::path& path) {
  save_ivalue(to_ivalue(cpu_copy(state)), path);
}

StateDict load_state_dict_file(const fs::path& path) {
  try {
    return state_dict_from_ivalue(load_ivalue(path), "'" + path.string() + "'");
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(std::string("cannot read weights: ") + e.what());
  }
}

}  // namespace tovra::io
