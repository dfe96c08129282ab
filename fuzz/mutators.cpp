// Structure-aware mutations (see targets.h), linked into the fuzzers only: they call libFuzzer's
// own byte mutation on the parts they take out of an input.
#include <caffe2/serialize/inline_container.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "targets.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace tovra::fuzz {

namespace {

// libFuzzer's mutation of a string, which may grow it by up to `grow` bytes.
void mutate_bytes(std::string& bytes, std::size_t grow) {
  const std::size_t size = bytes.size();
  bytes.resize(size + grow);
  const std::size_t n = LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(bytes.data()), size, size + grow);
  bytes.resize(n);
}

struct Archive {
  std::string pickle;
  std::vector<std::pair<std::string, std::string>> records;  // name under data/ → bytes
};

// The pickle and the records of a torch.save archive, or false for bytes that are none.
bool take_apart(const uint8_t* data, std::size_t size, Archive& out) {
  try {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    caffe2::serialize::PyTorchStreamReader reader(&in);
    for (const std::string& name : reader.getAllRecords()) {
      const auto [record, length] = reader.getRecord(name);
      std::string bytes(static_cast<const char*>(record.get()), length);
      const std::size_t data_dir = name.find("data/");
      if (name == "data.pkl" || (name.size() > 9 && name.compare(name.size() - 9, 9, "/data.pkl") == 0)) {
        out.pickle = std::move(bytes);
      } else if (data_dir != std::string::npos && name.find(".data/") == std::string::npos) {
        out.records.emplace_back(name.substr(data_dir + 5), std::move(bytes));
      }
    }
    return !out.pickle.empty();
  } catch (...) {
    return false;
  }
}

}  // namespace

std::size_t mutate_archive(uint8_t* data, std::size_t size, std::size_t max_size, unsigned int seed) {
  Archive archive;
  if (!take_apart(data, size, archive)) return LLVMFuzzerMutate(data, size, max_size);
  std::minstd_rand random(seed);
  const unsigned choice = random() % 16;
  auto& records = archive.records;
  if (choice < 10 || records.empty()) {
    mutate_bytes(archive.pickle, 64);  // most of what is read is the pickle
  } else if (choice < 13) {
    mutate_bytes(records[random() % records.size()].second, 64);
  } else if (choice == 13) {
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(random() % records.size()));
  } else if (choice == 14) {
    // One record's bytes under another's name: two storages over the same bytes.
    records[random() % records.size()].second = records[random() % records.size()].second;
  } else {
    // A tensor named again under a new key: the pickle's stretch that builds a tensor over a
    // storage, repeated after it, so that more tensors share one record.
    const std::size_t at = archive.pickle.find("ctorch._utils\n_rebuild_tensor_v2\n");
    const std::size_t end = at == std::string::npos ? at : archive.pickle.find("tR", at);
    if (end != std::string::npos && end - at < 512) {
      const std::string stretch = archive.pickle.substr(at, end + 2 - at);
      const std::string key = "k" + std::to_string(random() % 100000);
      std::string entry = "X" + std::string(1, static_cast<char>(key.size())) + std::string(3, '\0') + key + stretch;
      for (unsigned copies = random() % 4; copies > 0; --copies) entry += entry;
      archive.pickle.insert(end + 2, entry);
    } else {
      mutate_bytes(archive.pickle, 64);
    }
  }
  std::vector<char> bytes;
  try {
    bytes = torch_archive(archive.pickle, records);
  } catch (...) {
    return LLVMFuzzerMutate(data, size, max_size);
  }
  if (bytes.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::memcpy(data, bytes.data(), bytes.size());
  return bytes.size();
}

std::size_t mutate_nested_json(uint8_t* data, std::size_t size, std::size_t max_size, unsigned int seed) {
  std::minstd_rand random(seed);
  if (random() % 4 != 0) return LLVMFuzzerMutate(data, size, max_size);
  // One more level, or many: as the left child of a tree node, or in arrays.
  const bool tree = random() % 2 == 0;
  const std::size_t levels = 1 + random() % 64;
  const std::string open = tree ? R"({"classes": [1], "left": )" : "[";
  const std::string close = tree ? R"(, "right": null})" : "]";
  if (size + levels * (open.size() + close.size()) > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += open;
  text.append(reinterpret_cast<const char*>(data), size);
  for (std::size_t i = 0; i < levels; ++i) text += close;
  std::memcpy(data, text.data(), text.size());
  return text.size();
}

}  // namespace tovra::fuzz
