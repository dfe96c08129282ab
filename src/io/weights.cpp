#include "tovra/io/weights.h"

#include <caffe2/serialize/inline_container.h>
#include <caffe2/serialize/read_adapter_interface.h>
#include <torch/csrc/jit/serialization/unpickler.h>
#include <torch/serialize.h>
#include <torch/torch.h>

#include <algorithm>
#include <cstring>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "tovra/io/allocation_budget.h"
#include "tovra/io/torch_pickle.h"
#include "tovra/utils/atomic_file.h"
#include "tovra/utils/file_error.h"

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

// Every tensor must lie inside the bytes its file holds: LibTorch takes a storage's size from
// the pickle and a tensor's shape, strides and offset as they come, so a damaged file would
// otherwise make a tensor that reads past its record. And all tensors together may not hold
// more than the file's bytes, each counted wherever it appears: many tensors can share one
// storage (3,000 views of one 1 MiB record in a 2.3 MB file), and whoever copies them
// (a state dict's CPU copy, a checkpoint's load) would copy each.
void check_tensors(const c10::IValue& root, const std::unordered_map<const void*, std::size_t>& record_bytes,
                   std::size_t file_bytes) {
  std::vector<c10::IValue> todo{root};
  uint64_t total = 0;
  while (!todo.empty()) {
    const c10::IValue value = std::move(todo.back());
    todo.pop_back();
    if (value.isGenericDict()) {
      for (const auto& entry : value.toGenericDict()) {
        todo.push_back(entry.key());
        todo.push_back(entry.value());
      }
    } else if (value.isList()) {
      for (const c10::IValue& item : value.toListRef()) todo.push_back(item);
    } else if (value.isTuple()) {
      for (const c10::IValue& item : value.toTupleRef().elements()) todo.push_back(item);
    } else if (value.isTensor()) {
      const at::Tensor& t = value.toTensor();
      const c10::Storage& storage = t.storage();
      const auto record = record_bytes.find(storage.data());
      const std::size_t available = record == record_bytes.end() ? 0 : record->second;
      if (storage.nbytes() > available) {
        throw std::runtime_error("a tensor's storage claims " + std::to_string(storage.nbytes()) +
                                 " bytes where the file holds " + std::to_string(available));
      }
      if (t.numel() == 0) continue;
      // The end of the last element, in bytes from the storage's start (any overflow fails).
      int64_t end = t.storage_offset();
      bool valid = end >= 0;
      for (int64_t d = 0; d < t.dim() && valid; ++d) {
        int64_t span = 0;
        valid = t.stride(d) >= 0 && !__builtin_mul_overflow(t.size(d) - 1, t.stride(d), &span) &&
                !__builtin_add_overflow(end, span, &end);
      }
      valid = valid && !__builtin_add_overflow(end, 1, &end) &&
              !__builtin_mul_overflow(end, static_cast<int64_t>(t.element_size()), &end);
      if (!valid || end > static_cast<int64_t>(storage.nbytes())) {
        throw std::runtime_error("a tensor of shape " + shape_text(t.sizes()) + " reaches past its storage of " +
                                 std::to_string(storage.nbytes()) + " bytes");
      }
      total += static_cast<uint64_t>(t.numel()) * t.element_size();  // each below the file's size
      if (total > file_bytes) {
        throw std::runtime_error("its tensors hold more than the file's " + std::to_string(file_bytes) +
                                 " bytes (tensors that share one stored block count each time)");
      }
    }
  }
}

// A record's bytes shared by every storage that names it: LibTorch's unpickler asks for a
// storage's record once per tensor, and each ask would read and hold the record anew.
at::DataPtr shared_record(const std::shared_ptr<at::DataPtr>& record) {
  auto* owner = new std::shared_ptr<at::DataPtr>(record);
  return at::DataPtr(record->get(), owner, [](void* p) { delete static_cast<std::shared_ptr<at::DataPtr>*>(p); },
                     record->device());
}

// The value in a torch.save archive: its pickle checked and put into LibTorch's form first
// (tovra/io/torch_pickle.h), every tensor on the CPU wherever it was saved (as
// torch.load(map_location="cpu")), and every tensor checked against the bytes that hold it.
// Reading may take at most twice the archive's size (its pickle and its records, each read
// once): a record that declares more (a compressed one that inflates, a size beyond the
// file) fails before its memory is taken.
c10::IValue unpickle_archive(const std::vector<char>& bytes) {
  const AllocationBudget budget(2 * static_cast<uint64_t>(bytes.size()) + (1 << 16), "reading the archive");
  caffe2::serialize::PyTorchStreamReader reader(std::make_shared<BoundedReader>(bytes));
  at::DataPtr pickle_data;
  std::size_t pickle_size = 0;
  std::tie(pickle_data, pickle_size) = reader.getRecord("data.pkl");
  const std::string pickle =
      normalise_torch_pickle(std::string_view(static_cast<const char*>(pickle_data.get()), pickle_size));
  std::size_t read = 0;
  auto read_pickle = [&](char* buffer, std::size_t n) -> std::size_t {
    n = std::min(n, pickle.size() - read);
    std::memcpy(buffer, pickle.data() + read, n);
    read += n;
    return n;
  };
  std::unordered_map<const void*, std::size_t> record_bytes;
  std::unordered_map<std::string, std::shared_ptr<at::DataPtr>> records;
  auto read_record = [&](const std::string& name) {
    auto& record = records[name];
    if (!record) {
      at::DataPtr data;
      std::size_t size = 0;
      std::tie(data, size) = reader.getRecord("data/" + name);
      record_bytes[data.get()] = size;
      record = std::make_shared<at::DataPtr>(std::move(data));
    }
    return shared_record(record);
  };
  torch::jit::Unpickler unpickler(read_pickle, nullptr, nullptr, read_record, c10::Device(c10::kCPU));
  unpickler.set_version(reader.version());
  c10::IValue value = unpickler.parse_ivalue();
  check_tensors(value, record_bytes, bytes.size());
  return value;
}

// One line for anything the archive, the pickle or LibTorch's unpickler found wrong.
std::string reason(const std::exception& e) {
  const auto* c10_error = dynamic_cast<const c10::Error*>(&e);
  const std::string message = c10_error != nullptr ? c10_error->what_without_backtrace() : e.what();
  return message.substr(0, message.find('\n'));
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
  check_state_dict_fits(shapes_of(live), state, what);
  torch::NoGradGuard no_grad;
  for (const auto& item : live) item.value().copy_(state[item.key()]);
}

StateShapes shapes_of(const StateDict& state) {
  StateShapes shapes;
  shapes.reserve(state.size());
  for (const auto& item : state) shapes.emplace_back(item.key(), item.value().sizes().vec());
  return shapes;
}

void check_state_dict_fits(const StateShapes& expected, const StateDict& state, const std::string& what) {
  for (const auto& [name, sizes] : expected) {
    const torch::Tensor* given = state.find(name);
    if (given == nullptr) {
      throw std::invalid_argument(what + ": missing weight '" + name + "'");
    }
    if (given->sizes() != c10::IntArrayRef(sizes)) {
      throw std::invalid_argument(what + ": weight '" + name + "' has shape " + shape_text(given->sizes()) +
                                  ", expected " + shape_text(sizes));
    }
  }
  if (state.size() != expected.size()) {
    // Every expected name is present, so some other name is not expected.
    for (const auto& item : state) {
      const bool known = std::any_of(expected.begin(), expected.end(),
                                     [&](const auto& e) { return e.first == item.key(); });
      if (!known) throw std::invalid_argument(what + ": unexpected weight '" + item.key() + "'");
    }
  }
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
  utils::check_readable(path);
  // A FIFO would block and /dev/zero never end: only regular files are read.
  utils::check_regular_file(path, "the PyTorch file");
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot open '" + path.string() + "': no such file");
  // One read of the size the file has (a model bundle is hundreds of MB: byte by byte
  // through a stream iterator, growing the vector as it went, took seconds).
  const std::streamoff size = in.tellg();
  if (size < 0) throw std::runtime_error("cannot read '" + path.string() + "': its size is unknown");
  std::vector<char> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  in.read(bytes.data(), size);
  if (in.gcount() != size || in.peek() != std::char_traits<char>::eof()) {
    throw std::runtime_error("cannot read '" + path.string() + "': it changed while it was read");
  }
  try {
    return unpickle_archive(bytes);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot read '" + path.string() + "': not a PyTorch file tovra can read (" +
                             reason(e) + ")");
  }
}

std::vector<char> ivalue_bytes(const c10::IValue& value) { return torch::pickle_save(value); }

c10::IValue ivalue_from_bytes(const std::vector<char>& bytes, const std::string& what) {
  try {
    return unpickle_archive(bytes);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot read " + what + ": " + reason(e));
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
