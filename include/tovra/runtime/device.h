// Where the computation runs: the device by name, and how many CPUs the process may use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <torch/types.h>

namespace tovra::runtime {

/// "auto" → "cuda" when LibTorch sees a GPU, else "cpu"; "cpu", "cuda" and "cuda:N" as
/// given. std::invalid_argument for any other name, or a CUDA device without a GPU. What the
/// runners' --device resolves with.
torch::Device resolve_device(const std::string& name);

/// The library's device parameters ("cuda" by default): as resolve_device, except that a
/// CUDA device asked for where LibTorch sees no GPU is the CPU, said once per process in one
/// line on standard error. std::invalid_argument for a name that is no device.
torch::Device library_device(const std::string& name);

/// The default number of compute threads: the CPUs this process may run on (its affinity
/// mask, as sched_getaffinity gives it), fewer where a cgroup CPU quota allows fewer
/// (cpu_quota_cpus), at least 1. `taskset -c 0,1 tovra …` and a container limited to two
/// CPUs both give 2, where the machine's core count would oversubscribe them.
int default_threads();

/// The CPU quota of this process's cgroup and every cgroup above it, as a whole number of
/// CPUs (quota / period rounded up, at least 1), or nullopt where none is set: cgroup v2's
/// cpu.max ("max 100000" is none), else v1's cpu.cfs_quota_us and cpu.cfs_period_us (−1 is
/// none). `proc_self_cgroup` is the process's /proc/self/cgroup and `root` where the
/// cgroup file systems are mounted (/sys/fs/cgroup: v2 there, or at root/unified beside the
/// v1 controllers' root/<controllers> in hybrid mode); files that are missing or unreadable
/// count as no quota.
std::optional<int> cpu_quota_cpus(const std::filesystem::path& proc_self_cgroup = "/proc/self/cgroup",
                                  const std::filesystem::path& root = "/sys/fs/cgroup");

}  // namespace tovra::runtime
