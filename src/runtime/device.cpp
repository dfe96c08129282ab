/*
 * Turns a device name into a torch::Device and works out a default number of CPU threads. Two
 * resolvers share one name check and differ when CUDA is named but absent: one throws, the other
 * warns and falls back to the CPU. The thread count starts from the scheduler's affinity mask and
 * is lowered by the tightest cgroup CPU quota on the process's own path, for v1 and v2 alike. An
 * empty optional stands for no known limit, so unreadable files simply drop out.
 */
#include "tovra/runtime/device.h"

#include <sched.h>
#include <torch/cuda.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tovra/utils/display.h"

namespace tovra::runtime {
namespace {

torch::Device named_device(const std::string& name) {
  // regex_match has to cover the whole name, so cuda:7 passes while cuda:, cuda:12345 and xcuda
  // are refused. The index is checked for its shape here, not against the GPUs present.
  static const std::regex valid(R"(cpu|cuda(:\d{1,4})?)");
  if (!std::regex_match(name, valid)) {
    throw std::invalid_argument("device must be auto, cpu, cuda or cuda:N, got '" + name + "'");
  }
  return torch::Device(name);
}

std::optional<std::string> first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// Whole CPUs for a quota of `quota` µs every `period` µs.
std::optional<int> cpus_of(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  // Rounds up, with at least one CPU: a quota of 150000 per 100000 gives (150000 + 99999) / 100000
  // = 2, and 50000 per 100000 gives 1.
  return static_cast<int>(std::max<long long>(1, (quota + period - 1) / period));
}

std::optional<int> tighter(std::optional<int> a, std::optional<int> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// cgroup v2: cpu.max holds "<quota|max> <period>".
std::optional<int> v2_quota(const std::filesystem::path& folder) {
  const auto line = first_line(folder / "cpu.max");
  if (!line) return std::nullopt;
  std::istringstream words(*line);
  std::string quota;
  long long period = 0;
  // The quota is read as a word because it may be max, which is no limit; a line missing either
  // part counts the same.
  if (!(words >> quota >> period) || quota == "max") return std::nullopt;
  try {
    return cpus_of(std::stoll(quota), period);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// cgroup v1: cpu.cfs_quota_us (−1: none) and cpu.cfs_period_us.
std::optional<int> v1_quota(const std::filesystem::path& folder) {
  const auto quota = first_line(folder / "cpu.cfs_quota_us");
  const auto period = first_line(folder / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  try {
    return cpus_of(std::stoll(*quota), std::stoll(*period));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The tightest quota of `relative` (a cgroup path such as "/a/b") under `mount` and of every
// folder above it up to the mount.
template <class Quota>
std::optional<int> along_the_path(const std::filesystem::path& mount, const std::string& relative, Quota quota) {
  // A relative path of /a/b looks at mount, mount/a and mount/a/b. A limit on a parent binds its
  // children too, so each level has to be looked at.
  std::optional<int> found;
  std::filesystem::path folder = mount;
  found = tighter(found, quota(folder));
  std::istringstream parts(relative);
  std::string part;
  while (std::getline(parts, part, '/')) {
    // The leading slash yields an empty part, and skipping .. keeps the walk from climbing above
    // the mount.
    if (part.empty() || part == "." || part == "..") continue;
    folder /= part;
    found = tighter(found, quota(folder));
  }
  return found;
}

}  // namespace

torch::Device resolve_device(const std::string& name) {
  if (name == "auto") return torch::cuda::is_available() ? torch::Device("cuda") : torch::Device("cpu");
  const torch::Device device = named_device(name);
  if (device.is_cuda() && !torch::cuda::is_available()) {
    throw std::invalid_argument("device " + name + ": LibTorch sees no CUDA GPU on this machine");
  }
  return device;
}

torch::Device library_device(const std::string& name) {
  if (name == "auto") return resolve_device(name);
  const torch::Device device = named_device(name);
  if (!device.is_cuda() || torch::cuda::is_available()) return device;
  // exchange returns the earlier value, so one thread alone sees false and the message appears
  // once per process, even with concurrent callers.
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) {
    utils::eprint("tovra: device '" + name + "' asked for, but LibTorch sees no CUDA GPU on this machine: "
                  "running on the CPU\n");
  }
  return torch::Device("cpu");
}

std::optional<int> cpu_quota_cpus(const std::filesystem::path& proc_self_cgroup, const std::filesystem::path& root) {
  std::ifstream in(proc_self_cgroup);
  std::string line;
  std::optional<int> found;
  // Lines "<id>:<controllers>:<path>": "0::/path" is the v2 hierarchy, "N:cpu,cpuacct:/path"
  // a v1 one, mounted as root/cpu,cpuacct (or root/cpu, a link to it).
  while (std::getline(in, line)) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      // The v2 hierarchy: at the root itself, or at root/unified beside v1's (hybrid mode).
      std::error_code ec;
      const bool at_root = std::filesystem::exists(root / "cgroup.controllers", ec);
      found = tighter(found, along_the_path(at_root ? root : root / "unified", path, v2_quota));
      continue;
    }
    std::vector<std::string> names;
    std::istringstream list(controllers);
    for (std::string c; std::getline(list, c, ',');) names.push_back(c);
    if (std::find(names.begin(), names.end(), "cpu") == names.end()) continue;
    for (const std::filesystem::path& mount : {root / controllers, root / "cpu"}) {
      std::error_code ec;
      if (!std::filesystem::is_directory(mount, ec)) continue;
      found = tighter(found, along_the_path(mount, path, v1_quota));
      break;
    }
  }
  return found;
}

int default_threads() {
  int cpus = 0;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  // The affinity call fails when the kernel's mask is larger than cpu_set_t; the count then comes
  // from hardware_concurrency, which may itself be 0 when unknown.
  if (sched_getaffinity(0, sizeof(mask), &mask) == 0) cpus = CPU_COUNT(&mask);
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  // With 16 CPUs in the mask and a quota of 4 the result is 4; with no CPU count at all the quota
  // stands alone, and without either the last line gives 1.
  if (const auto quota = cpu_quota_cpus()) cpus = std::min(cpus > 0 ? cpus : *quota, *quota);
  return std::max(cpus, 1);
}

}  // namespace tovra::runtime
