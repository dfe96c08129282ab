// Devices and thread counts: the CPUs a process may use, from its affinity mask and its
// cgroup's CPU quota (read from fake cgroup trees written here), and the library's "cuda".
#include <gtest/gtest.h>
#include <sched.h>
#include <torch/cuda.h>

#include <fstream>
#include <string>
#include <vector>

#include "support.h"
#include "tovra/runtime/device.h"

namespace {

namespace fs = std::filesystem;
using tovra::runtime::cpu_quota_cpus;
using tovra::testing::TempDir;

// Creates the parent directories first, since std::ofstream does not. The stream is a temporary,
// so the text is flushed and the file closed before the quota reader opens it.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// One fake machine. The job path inside proc_self_cgroup has to match the directories used in
// files; an expected nullopt means that no limit applies.
struct QuotaCase {
  const char* name;
  std::string proc_self_cgroup;
  std::vector<std::pair<std::string, std::string>> files;  // relative to the cgroup root
  std::optional<int> expected;
};

TEST(Device, CpuQuotaIsReadFromEveryLayoutOfCgroups) {
  // The limit is quota over period, rounded up: 250000 / 100000 = 2.5 gives 3. Along a nested path
  // the smallest limit counts, so a parent's 300000 / 100000 gives 3 although its child says max.
  // In v1 a quota of -1 means none, which leaves the parent's 400000 / 100000 = 4.
  const std::vector<QuotaCase> cases = {
      {"v2, two CPUs", "0::/job\n", {{"cgroup.controllers", "cpu"}, {"job/cpu.max", "200000 100000\n"}}, 2},
      {"v2, a part of a CPU rounds up", "0::/job\n", {{"cgroup.controllers", "cpu"}, {"job/cpu.max", "50000 100000"}}, 1},
      {"v2, 2.5 CPUs round up to 3", "0::/job\n", {{"cgroup.controllers", ""}, {"job/cpu.max", "250000 100000"}}, 3},
      {"v2, no limit", "0::/job\n", {{"cgroup.controllers", ""}, {"job/cpu.max", "max 100000"}}, std::nullopt},
      {"v2, the parent's limit is tighter", "0::/a/b\n",
       {{"cgroup.controllers", ""}, {"a/cpu.max", "300000 100000"}, {"a/b/cpu.max", "max 100000"}}, 3},
      {"v2, the child's limit is tighter", "0::/a/b\n",
       {{"cgroup.controllers", ""}, {"a/cpu.max", "800000 100000"}, {"a/b/cpu.max", "200000 100000"}}, 2},
      {"v2 beside v1 (hybrid) under unified/", "1:cpu:/\n0::/job\n",
       {{"unified/cgroup.controllers", ""}, {"unified/job/cpu.max", "200000 100000"}}, 2},
      {"v1 cpu,cpuacct", "4:cpu,cpuacct:/docker/x\n",
       {{"cpu,cpuacct/docker/x/cpu.cfs_quota_us", "200000\n"}, {"cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1 cpu alone, parent limited", "1:cpu:/a/b\n",
       {{"cpu/a/cpu.cfs_quota_us", "400000"}, {"cpu/a/cpu.cfs_period_us", "100000"},
        {"cpu/a/b/cpu.cfs_quota_us", "-1"}, {"cpu/a/b/cpu.cfs_period_us", "100000"}},
       4},
      {"v1 without a quota", "1:cpu:/\n", {{"cpu/cpu.cfs_quota_us", "-1"}, {"cpu/cpu.cfs_period_us", "100000"}},
       std::nullopt},
      {"v1 memory only", "4:memory:/a\n", {{"memory/a/memory.limit_in_bytes", "1"}}, std::nullopt},
      {"damaged files count as none", "0::/job\n", {{"cgroup.controllers", ""}, {"job/cpu.max", "lots 100000"}},
       std::nullopt},
      {"a zero period counts as none", "0::/job\n", {{"cgroup.controllers", ""}, {"job/cpu.max", "100000 0"}},
       std::nullopt},
  };
  for (const QuotaCase& c : cases) {
    // A fresh directory for each case, so that no case finds the cgroup files of the one before.
    TempDir dir;
    write(dir / "proc_self_cgroup", c.proc_self_cgroup);
    for (const auto& [relative, text] : c.files) write(dir / "root" / relative, text);
    EXPECT_EQ(cpu_quota_cpus(dir / "proc_self_cgroup", dir / "root"), c.expected) << c.name;
  }
  // Neither path exists here: the answer is no quota, not an exception.
  TempDir empty;
  EXPECT_EQ(cpu_quota_cpus(empty / "missing", empty / "root"), std::nullopt);
}

TEST(Device, DefaultThreadsFollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  const int allowed = CPU_COUNT(&all);
  const auto quota = cpu_quota_cpus();
  // The smaller of the two limits wins: 8 allowed CPUs with a quota of 2 give 2 threads.
  EXPECT_EQ(tovra::runtime::default_threads(), quota ? std::min(allowed, *quota) : allowed);
  if (allowed < 2) GTEST_SKIP() << "this process may run on one CPU only";
  // Narrowed to the first allowed CPU, the default follows; the mask is restored after.
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes a CPU from the current mask instead of assuming CPU 0, which a cpuset may exclude;
  // sched_setaffinity fails when no CPU in the mask is permitted.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  // Kept in a variable and compared after the mask is restored. A quota rounds up to at least 1,
  // so one allowed CPU gives 1 whatever the quota.
  const int narrowed = tovra::runtime::default_threads();
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(narrowed, 1);
}

TEST(Device, TheLibrarysCudaIsTheCpuWhereThereIsNoGpu) {
  EXPECT_EQ(tovra::runtime::library_device("cpu"), torch::Device("cpu"));
  EXPECT_THROW(tovra::runtime::library_device("gpu"), std::invalid_argument);
  if (torch::cuda::is_available()) GTEST_SKIP() << "this machine has a CUDA GPU";
  // Has to be the first request for a missing GPU in this process, because the message is printed
  // once; an earlier one would leave first.err empty.
  const auto first = tovra::testing::capture([] { EXPECT_EQ(tovra::runtime::library_device("cuda"), torch::Device("cpu")); });
  const auto second = tovra::testing::capture([] { EXPECT_EQ(tovra::runtime::library_device("cuda:1"), torch::Device("cpu")); });
  EXPECT_EQ(first.err, "tovra: device 'cuda' asked for, but LibTorch sees no CUDA GPU on this machine: running on the CPU\n");
  EXPECT_EQ(second.err, "");  // said once per process
  // Unlike library_device, which falls back to the CPU, this throws.
  EXPECT_THROW(tovra::runtime::resolve_device("cuda"), std::invalid_argument);  // the runners' --device refuses
}

}  // namespace
