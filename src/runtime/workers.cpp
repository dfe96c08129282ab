#include "tovra/runtime/workers.h"

#include <torch/csrc/distributed/c10d/TCPStore.hpp>
#include <torch/csrc/distributed/c10d/PrefixStore.hpp>
#include <torch/csrc/distributed/c10d/ProcessGroupGloo.hpp>
#include <torch/torch.h>

#include <fmt/format.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "tovra/runtime/store.h"
#include "tovra/utils/display.h"
#include "tovra/utils/interrupt.h"

extern char** environ;

namespace tovra::runtime {

namespace {

using Clock = std::chrono::steady_clock;

// How long a rank may take to join before it counts as silent (at least): a process start.
constexpr std::chrono::seconds kJoinGrace{60};

std::vector<std::string>& command_storage() {
  static std::vector<std::string> command;
  return command;
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

int env_int(const char* name, long low, long high) {
  const auto text = env(name);
  if (!text || text->empty()) {
    throw std::invalid_argument(std::string(name) + " is not set: workers started by hand need MASTER_ADDR, "
                                "MASTER_PORT, WORLD_SIZE and RANK");
  }
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text->c_str(), &end, 10);
  if (errno != 0 || end == text->c_str() || *end != '\0' || value < low || value > high) {
    throw std::invalid_argument(fmt::format("{}='{}' is not a whole number in [{}, {}]", name, *text, low, high));
  }
  return static_cast<int>(value);
}

std::string random_token() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", device());
  return token;
}

std::string signal_text(int signal) {
  const char* name = strsignal(signal);
  return fmt::format("signal {}{}", signal, name != nullptr ? std::string(", ") + name : "");
}

bool is_loopback(const std::string& address) {
  return address == "127.0.0.1" || address == "localhost" || address == "::1";
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// c10d's sockets log every retry through glog, which LibTorch loads; its messages repeat the
// one line this module reports, so glog keeps only fatal ones from here on. Found at run
// time, so that tovra does not link glog itself.
void quiet_c10d_logging() {
  if (auto* level = static_cast<int32_t*>(dlsym(RTLD_DEFAULT, "_ZN3fLI17FLAGS_minloglevelE"))) *level = 3;
}

}  // namespace

struct WorkerGroup::State {
  std::shared_ptr<StoreServer> server;  // rank 0's
  c10::intrusive_ptr<c10d::Store> store;
  c10::intrusive_ptr<c10d::ProcessGroupGloo> group;
  std::map<int, pid_t> children;  // rank → pid, of the local workers this rank 0 started
  std::atomic<bool> stopping{false};
  std::thread thread;  // a worker's heartbeat or rank 0's watch
  std::mutex watch_mutex;
  std::map<int, std::pair<int64_t, Clock::time_point>> beats;  // rank → last count and when it changed
  std::map<int, bool> gone;                                    // ranks that said goodbye or were reaped
  bool failed = false;
};

std::optional<WorkerEnvironment> worker_environment() {
  if (!env("WORLD_SIZE")) return std::nullopt;
  WorkerEnvironment e;
  e.world_size = env_int("WORLD_SIZE", 1, 4096);
  e.rank = env_int("RANK", 0, e.world_size - 1);
  e.port = env_int("MASTER_PORT", 1, 65535);
  const auto addr = env("MASTER_ADDR");
  if (!addr || addr->empty()) {
    throw std::invalid_argument("MASTER_ADDR is not set: the address of rank 0's machine is needed");
  }
  e.master_addr = *addr;
  e.token = env("TOVRA_WORKER_TOKEN").value_or("");
  // torchrun's agent serves a store at MASTER_ADDR:MASTER_PORT itself and tells its workers
  // so, as PyTorch's own ranks learn it. The store outlives a restart of the workers
  // (--max-restarts), so each attempt keeps its keys apart.
  if (env("TORCHELASTIC_USE_AGENT_STORE").value_or("") == "True") {
    e.launcher_store = true;
    e.token = (e.token.empty() ? "run" : e.token) + "/attempt_" + env("TORCHELASTIC_RESTART_COUNT").value_or("0");
  }
  return e;
}

void set_worker_command(std::vector<std::string> argv) { command_storage() = std::move(argv); }

const std::vector<std::string>& worker_command() { return command_storage(); }

std::shared_ptr<WorkerGroup> WorkerGroup::connect(const WorkerEnvironment& e, std::chrono::seconds timeout,
                                                 const std::string& listen_on) {
  quiet_c10d_logging();
  std::shared_ptr<WorkerGroup> group(new WorkerGroup());
  group->rank_ = e.rank;
  group->size_ = e.world_size;
  group->token_ = "run";  // keys of one run: the store serves nothing else
  group->timeout_ = timeout;
  group->state_ = std::make_shared<State>();
  State& s = *group->state_;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  if (e.launcher_store) {
    // torchrun's own store (PyTorch's TCPStore): who may reach it is the launcher's matter,
    // as for PyTorch's own ranks. The token keeps this attempt's keys apart.
    group->token_ = e.token;
    const std::string where = fmt::format("{}:{}", e.master_addr, e.port);
    try {
      c10d::TCPStoreOptions options;
      options.port = static_cast<std::uint16_t>(e.port);
      options.isServer = false;
      options.waitWorkers = false;
      options.timeout = ms;
      s.store = c10::make_intrusive<c10d::TCPStore>(e.master_addr, options);
    } catch (const std::exception& error) {
      throw std::runtime_error(
          fmt::format("rank {}: cannot reach the workers' store at {} (the launcher's): {}", e.rank, where,
                      first_line(error.what())));
    }
  } else if (e.rank == 0) {
    try {
      s.server = StoreServer::start(listen_on, e.port, e.token);
    } catch (const std::exception& error) {
      throw std::runtime_error(fmt::format("rank 0: {}", first_line(error.what())));
    }
    s.store = s.server->local_store(ms);
  } else {
    s.store = connect_store(e.master_addr, e.port, e.token, e.rank, ms);
  }
  return group;
}

std::shared_ptr<WorkerGroup> WorkerGroup::join(const WorkerEnvironment& env, std::chrono::seconds timeout) {
  WorkerEnvironment e = env;
  if (e.token.empty()) {
    // No fixed default: a token known to all would let anyone who reaches the store in.
    if (e.rank != 0) {
      throw std::invalid_argument(fmt::format("TOVRA_WORKER_TOKEN is not set: rank {} needs the run's token (rank 0 "
                                              "prints it when started without one)", e.rank));
    }
    e.token = random_token();
    utils::println(fmt::format("workers: start ranks 1 … {} with TOVRA_WORKER_TOKEN={} MASTER_ADDR={} MASTER_PORT={} "
                               "WORLD_SIZE={} RANK=<rank> and this command's options",
                               e.world_size - 1, e.token, e.master_addr, e.port, e.world_size));
  }
  // Rank 0 listens where its address says: on the loopback only for a loopback address (all
  // ranks on this machine), else on every interface, as PyTorch's store does.
  const std::string listen_on = e.master_addr == "localhost" ? "127.0.0.1" : is_loopback(e.master_addr) ? e.master_addr : "";
  std::shared_ptr<WorkerGroup> group = connect(e, timeout, listen_on);
  if (group->rank_ == 0) {
    group->start_watch();
  } else {
    group->start_heartbeat();
  }
  return group;
}

std::shared_ptr<WorkerGroup> WorkerGroup::start_local(int count, std::chrono::seconds timeout) {
  const std::vector<std::string>& command = worker_command();
  if (command.empty()) {
    throw std::invalid_argument("workers: this program cannot start worker processes of itself; start each rank "
                                "with MASTER_ADDR, MASTER_PORT, WORLD_SIZE and RANK set instead");
  }
  WorkerEnvironment e;
  e.master_addr = "127.0.0.1";
  e.port = 0;
  e.world_size = count;
  e.rank = 0;
  e.token = random_token();
  std::shared_ptr<WorkerGroup> group = connect(e, timeout, "127.0.0.1");  // local workers: this machine only
  const int port = group->state_->server->port();

  // Everything a child needs is made before fork: between fork and exec only calls that are
  // safe in a child of a threaded process.
  std::vector<std::string> base_env;
  for (char** p = environ; *p != nullptr; ++p) {
    const std::string item(*p);
    const std::string name = item.substr(0, item.find('='));
    if (name == "MASTER_ADDR" || name == "MASTER_PORT" || name == "WORLD_SIZE" || name == "RANK" ||
        name == "TOVRA_WORKER_TOKEN") {
      continue;
    }
    base_env.push_back(item);
  }
  std::vector<char*> argv;
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const int parent = static_cast<int>(getpid());
  for (int rank = 1; rank < count; ++rank) {
    std::vector<std::string> child_env = base_env;
    child_env.push_back("MASTER_ADDR=127.0.0.1");
    child_env.push_back(fmt::format("MASTER_PORT={}", port));
    child_env.push_back(fmt::format("WORLD_SIZE={}", count));
    child_env.push_back(fmt::format("RANK={}", rank));
    child_env.push_back("TOVRA_WORKER_TOKEN=" + e.token);
    child_env.push_back("TOVRA_LOCAL_WORKER=1");
    std::vector<char*> envp;
    for (auto& item : child_env) envp.push_back(item.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(fmt::format("workers: cannot start rank {}: {}", rank, std::strerror(errno)));
    if (pid == 0) {
      // A local worker ends with the process that started it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      const int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
      }
      execve("/proc/self/exe", argv.data(), envp.data());
      _exit(127);
    }
    group->state_->children[rank] = pid;
  }
  group->start_watch();
  return group;
}

WorkerGroup::~WorkerGroup() {
  if (!state_) return;
  State& s = *state_;
  s.stopping = true;
  if (s.thread.joinable()) s.thread.join();
  // Local workers that are still there (rank 0 failed, or they wait for more work) end here.
  for (auto& [rank, pid] : s.children) {
    if (s.gone[rank]) continue;
    int status = 0;
    for (int i = 0; i < 50 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (i == 20) kill(pid, SIGTERM);
    }
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
  s.group.reset();
  s.store.reset();
}

void WorkerGroup::set(const std::string& k, const std::vector<char>& value) {
  state_->store->set(key(k), std::vector<uint8_t>(value.begin(), value.end()));
}

std::vector<char> WorkerGroup::get(const std::string& k) {
  const std::vector<uint8_t> bytes = state_->store->get(key(k));
  return std::vector<char>(bytes.begin(), bytes.end());
}

bool WorkerGroup::has(const std::string& k) { return state_->store->check({key(k)}); }

void WorkerGroup::remove(const std::string& k) { state_->store->deleteKey(key(k)); }

int64_t WorkerGroup::add(const std::string& k, int64_t delta) { return state_->store->add(key(k), delta); }

void WorkerGroup::wait_for(const std::string& k, int from_rank) {
  while (!has(k)) {
    utils::check_interrupt();
    if (from_rank > 0 && rank_ == 0 && has_left(from_rank) && !has(k)) {
      throw std::runtime_error(fmt::format("worker rank {} ended without what rank 0 waits for ({})", from_rank, k));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool WorkerGroup::has_left(int rank) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.watch_mutex);
    if (s.gone[rank]) return true;
  }
  return has(fmt::format("bye/{}", rank));
}

void WorkerGroup::ensure_group() {
  State& s = *state_;
  if (!s.group) {
    // Formed on first use: every rank reaches it at the same point of the run.
    auto options = c10d::ProcessGroupGloo::Options::create(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_));
    const auto addr = env("MASTER_ADDR").value_or("127.0.0.1");
    if (const auto iface = env("GLOO_SOCKET_IFNAME")) {
      options->devices.push_back(c10d::ProcessGroupGloo::createDeviceForInterface(*iface));
    } else if (is_loopback(addr)) {
      options->devices.push_back(c10d::ProcessGroupGloo::createDeviceForHostname("127.0.0.1"));
    } else {
      options->devices.push_back(c10d::ProcessGroupGloo::createDefaultDevice());
    }
    options->threads = 1;
    auto prefixed = c10::make_intrusive<c10d::PrefixStore>(token_ + "/gloo", s.store);
    s.group = c10::make_intrusive<c10d::ProcessGroupGloo>(prefixed, rank_, size_, options);
  }
}

namespace {

// Runs `op` on one flat buffer per element type of `tensors` (one message instead of one per
// tensor) and copies the buffers back into the tensors.
void flat_collective(std::vector<torch::Tensor>& tensors,
                     const std::function<void(std::vector<torch::Tensor>&)>& op) {
  std::map<c10::ScalarType, std::vector<std::size_t>> by_type;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    TORCH_CHECK(tensors[i].device().is_cpu(), "workers: collectives take CPU tensors");
    by_type[tensors[i].scalar_type()].push_back(i);
  }
  for (const auto& [type, indices] : by_type) {
    std::vector<torch::Tensor> parts;
    for (std::size_t i : indices) parts.push_back(tensors[i].reshape({-1}));
    std::vector<torch::Tensor> flat{torch::cat(parts)};
    op(flat);
    int64_t offset = 0;
    for (std::size_t i : indices) {
      const int64_t n = tensors[i].numel();
      tensors[i].copy_(flat[0].narrow(0, offset, n).view_as(tensors[i]));
      offset += n;
    }
  }
}

}  // namespace

void WorkerGroup::collective(const std::function<void()>& op) {
  try {
    op();
  } catch (const std::exception& error) {
    // A peer that died or hung breaks the collective: the watch (or, on a worker, the
    // heartbeat) names it within the timeout, and its line is the one to say.
    const auto until = Clock::now() + timeout_ + std::chrono::seconds(2);
    while (Clock::now() < until) {
      utils::check_interrupt();
      if (rank_ == 0) check_workers();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("the workers' group failed: " + first_line(error.what()));
  }
}

void WorkerGroup::broadcast(std::vector<torch::Tensor>& tensors) {
  collective([&] {
    ensure_group();
    c10d::BroadcastOptions options;
    options.rootRank = 0;
    flat_collective(tensors, [&](std::vector<torch::Tensor>& flat) { state_->group->broadcast(flat, options)->wait(); });
  });
}

void WorkerGroup::all_reduce_sum(std::vector<torch::Tensor>& tensors) {
  collective([&] {
    ensure_group();
    c10d::AllreduceOptions options;
    options.reduceOp = c10d::ReduceOp::SUM;
    flat_collective(tensors, [&](std::vector<torch::Tensor>& flat) { state_->group->allreduce(flat, options)->wait(); });
  });
}

void WorkerGroup::start_heartbeat() {
  State& s = *state_;
  const int rank = rank_;
  const std::string beat = key(fmt::format("beat/{}", rank));
  const bool local = env("TOVRA_LOCAL_WORKER").has_value();
  s.thread = std::thread([state = state_, beat, rank, local] {
    while (!state->stopping) {
      try {
        state->store->add(beat, 1);
      } catch (const std::exception& error) {
        if (state->stopping) return;
        if (!local) fmt::print(stderr, "tovra: worker rank {} lost rank 0: {}\n", rank, first_line(error.what()));
        std::_Exit(1);
      }
      for (int i = 0; i < 10 && !state->stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

void WorkerGroup::start_watch() {
  state_->thread = std::thread([this] {
    while (!state_->stopping) {
      try {
        check_workers();
      } catch (const std::exception& error) {
        utils::stop_work(error.what());
        return;
      }
      for (int i = 0; i < 10 && !state_->stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

void WorkerGroup::check_workers() {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.watch_mutex);
  if (s.failed) return;
  const auto now = Clock::now();
  for (int rank = 1; rank < size_; ++rank) {
    if (s.gone[rank]) continue;
    if (has(fmt::format("bye/{}", rank))) {
      s.gone[rank] = true;
      continue;
    }
    const auto child = s.children.find(rank);
    if (child != s.children.end()) {
      int status = 0;
      if (waitpid(child->second, &status, WNOHANG) == child->second) {
        s.gone[rank] = true;
        if (has(fmt::format("bye/{}", rank))) continue;
        s.failed = true;
        if (auto message = failure_of(rank)) throw std::runtime_error(fmt::format("worker rank {} failed: {}", rank, *message));
        if (WIFSIGNALED(status)) {
          throw std::runtime_error(fmt::format("worker rank {} died ({})", rank, signal_text(WTERMSIG(status))));
        }
        throw std::runtime_error(fmt::format("worker rank {} ended early (exit status {})", rank, WEXITSTATUS(status)));
      }
    }
    if (auto message = failure_of(rank)) {
      s.failed = true;
      throw std::runtime_error(fmt::format("worker rank {} failed: {}", rank, *message));
    }
    const int64_t count = add(fmt::format("beat/{}", rank), 0);
    auto& [last, since] = s.beats.try_emplace(rank, count, now).first->second;
    if (count != last) {
      last = count;
      since = now;
    } else if (const auto limit = count == 0 ? std::max(timeout_, kJoinGrace) : timeout_; now - since > limit) {
      // A rank that has not joined yet may still be starting (loading LibTorch under a
      // sanitizer, on a busy machine, takes seconds): it gets the grace of a start.
      s.failed = true;
      throw std::runtime_error(fmt::format("worker rank {} has not answered for {} s{}", rank, limit.count(),
                                           count == 0 ? " (it never joined)" : ""));
    }
  }
}

void WorkerGroup::say_goodbye() {
  state_->stopping = true;
  if (state_->thread.joinable()) state_->thread.join();
  set(fmt::format("bye/{}", rank_), {'1'});
}

void WorkerGroup::report_failure(const std::string& message) {
  set(fmt::format("failed/{}", rank_), std::vector<char>(message.begin(), message.end()));
}

std::optional<std::string> WorkerGroup::failure_of(int rank) {
  const std::string name = fmt::format("failed/{}", rank);
  if (!has(name)) return std::nullopt;
  const std::vector<char> bytes = get(name);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace tovra::runtime
