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
  std::string nonce;   // this process's mark on its rank (hello/<rank>)
  std::mutex watch_mutex;
  std::map<int, std::pair<int64_t, Clock::time_point>> beats;  // rank → last count and when it changed
  std::map<int, bool> gone;                                    // ranks that said goodbye or were reaped
  std::map<int, bool> joined;                                  // ranks whose process took its rank
  std::map<int, std::string> lost;                             // rank → why the run goes on without it
  bool survive = false;
  int64_t refusals_seen = 0;
  bool failed = false;
};

namespace {

// The first host of a Slurm node list: "node[03-05,9],gpu1" → "node03".
std::string first_slurm_host(const std::string& list) {
  const auto bracket = list.find('[');
  const auto comma = list.find(',');
  if (bracket == std::string::npos || (comma != std::string::npos && comma < bracket)) return list.substr(0, comma);
  const std::string prefix = list.substr(0, bracket);
  const std::string inside = list.substr(bracket + 1, list.find_first_of(",-]", bracket + 1) - bracket - 1);
  return prefix + inside;
}

// Slurm's own variables, for ranks started by srun without the launcher's: the task's rank and
// the step's task count; rank 0's machine is the first of the step's nodes.
std::optional<WorkerEnvironment> slurm_environment() {
  if (!env("SLURM_PROCID") || !(env("SLURM_STEP_NUM_TASKS") || env("SLURM_NTASKS")) || !env("SLURM_STEP_ID")) {
    return std::nullopt;  // not a task of srun (a batch script's own shell has no step)
  }
  WorkerEnvironment e;
  e.world_size = env_int(env("SLURM_STEP_NUM_TASKS") ? "SLURM_STEP_NUM_TASKS" : "SLURM_NTASKS", 1, 4096);
  e.rank = env_int("SLURM_PROCID", 0, e.world_size - 1);
  if (env("MASTER_PORT")) {
    e.port = env_int("MASTER_PORT", 1, 65535);
  } else {
    // One port per job, so that two jobs that share a node do not meet.
    e.port = 29500 + (env("SLURM_JOB_ID") ? env_int("SLURM_JOB_ID", 0, 2147483647) % 1000 : 0);
  }
  if (const auto addr = env("MASTER_ADDR"); addr && !addr->empty()) {
    e.master_addr = *addr;
  } else {
    const auto nodes = env("SLURM_STEP_NODELIST") ? env("SLURM_STEP_NODELIST") : env("SLURM_JOB_NODELIST");
    if (!nodes || nodes->empty()) {
      throw std::invalid_argument("MASTER_ADDR is not set, and Slurm gives no node list (SLURM_STEP_NODELIST)");
    }
    e.master_addr = first_slurm_host(*nodes);
  }
  e.token = env("TOVRA_WORKER_TOKEN").value_or("");
  return e;
}

}  // namespace

std::optional<WorkerEnvironment> worker_environment() {
  if (!env("WORLD_SIZE")) return slurm_environment();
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
  if (e.rank == 0) group->set("world", [&] {
    const std::string text = std::to_string(e.world_size);
    return std::vector<char>(text.begin(), text.end());
  }());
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
    group->take_rank();
    group->start_heartbeat();
  }
  return group;
}

void WorkerGroup::refuse(bool fatal, const std::string& for_rank0, const std::string& here) {
  // Rank 0 reads the refusals in order, and says each in one line.
  const int64_t n = add("refusals", 1);
  const std::string value = (fatal ? "F" : "W") + for_rank0;
  set(fmt::format("refusal/{}", n), std::vector<char>(value.begin(), value.end()));
  throw std::runtime_error(here);
}

void WorkerGroup::take_rank() {
  // Rank 0 says its number of ranks when it serves the store; the store's own timeout ends
  // the wait for it.
  const std::vector<char> world_bytes = get("world");
  const std::string world(world_bytes.begin(), world_bytes.end());
  if (world != std::to_string(size_)) {
    refuse(true,
           fmt::format("worker rank {} was started with WORLD_SIZE={}, but this run has {} ranks: WORLD_SIZE must "
                       "be the same on every rank", rank_, size_, world.substr(0, 12)),
           fmt::format("rank {}: WORLD_SIZE={} here, but rank 0 runs {} ranks: WORLD_SIZE must be the same on "
                       "every rank", rank_, size_, world.substr(0, 12)));
  }
  // One process per rank, for the run's whole life: a second process with the same RANK, or
  // a rank restarted after rank 0 gave its work to others, finds the rank taken.
  state_->nonce = random_token();
  if (!set_once(fmt::format("hello/{}", rank_), std::vector<char>(state_->nonce.begin(), state_->nonce.end()))) {
    refuse(false,
           fmt::format("workers: refused a second process as rank {}: the rank is taken in this run (a rank "
                       "cannot rejoin a run that is under way)", rank_),
           fmt::format("rank {} is taken in this run already: another process was started with RANK={}, or this "
                       "rank was restarted into a run that is under way (a rank cannot rejoin it; start the run "
                       "again, or continue it later with --resume)", rank_, rank_));
  }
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

bool WorkerGroup::set_once(const std::string& k, const std::vector<char>& value) {
  const std::vector<uint8_t> wanted(value.begin(), value.end());
  return state_->store->compareSet(key(k), {}, wanted) == wanted;
}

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
    if (s.gone[rank] || s.lost.count(rank) != 0) return true;
  }
  return has(fmt::format("bye/{}", rank));
}

bool WorkerGroup::is_lost(int rank) {
  std::lock_guard<std::mutex> lock(state_->watch_mutex);
  return state_->lost.count(rank) != 0;
}

void WorkerGroup::survive_losses(bool survive) {
  std::lock_guard<std::mutex> lock(state_->watch_mutex);
  state_->survive = survive;
}

void WorkerGroup::wait_for_goodbyes() {
  const auto until = Clock::now() + timeout_;
  for (int r = 1; r < size_; ++r) {
    while (!has_left(r) && Clock::now() < until) {
      utils::check_interrupt();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  check_workers();
  utils::check_interrupt();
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
  const std::string expelled = key(fmt::format("expelled/{}", rank));
  const bool local = env("TOVRA_LOCAL_WORKER").has_value();
  s.thread = std::thread([state = state_, beat, expelled, rank, local] {
    while (!state->stopping) {
      bool out = false;
      try {
        state->store->add(beat, 1);
        out = state->store->check({expelled});
      } catch (const std::exception& error) {
        if (state->stopping) return;
        if (!local) fmt::print(stderr, "tovra: worker rank {} lost rank 0: {}\n", rank, first_line(error.what()));
        std::_Exit(1);
      }
      if (out) {
        // Rank 0 counted this rank as lost (silent for longer than --worker-timeout) and gave
        // its work to the others: what it would send now is not waited for.
        if (!local) {
          fmt::print(stderr, "tovra: worker rank {}: rank 0 gave this rank's work to the others after it fell "
                             "silent; ending\n", rank);
        }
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

void WorkerGroup::lose(int rank, const std::string& why) {
  State& s = *state_;
  if (!s.survive) {
    s.failed = true;
    throw std::runtime_error(why);
  }
  s.lost[rank] = why;
  // Should it come back (a stopped process resumed), it ends instead of sending stale work.
  set(fmt::format("expelled/{}", rank), {'1'});
  utils::println(fmt::format("workers: {}; the run goes on without it", why));
}

void WorkerGroup::check_workers() {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.watch_mutex);
  if (s.failed) return;
  const auto now = Clock::now();
  // Processes that were refused a place in the run, in the order they came.
  for (const int64_t count = add("refusals", 0); s.refusals_seen < count;) {
    const std::string name = fmt::format("refusal/{}", ++s.refusals_seen);
    if (!has(name)) continue;
    const std::vector<char> bytes = get(name);
    if (bytes.empty()) continue;
    const std::string text = first_line(std::string(bytes.begin() + 1, bytes.end())).substr(0, 400);
    if (bytes[0] == 'F') {
      s.failed = true;
      throw std::runtime_error(text);
    }
    utils::println(text);
  }
  for (int rank = 1; rank < size_; ++rank) {
    if (s.gone[rank] || s.lost.count(rank) != 0) continue;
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
        if (auto message = failure_of(rank)) {
          s.failed = true;
          throw std::runtime_error(fmt::format("worker rank {} failed: {}", rank, *message));
        }
        if (WIFSIGNALED(status)) {
          lose(rank, fmt::format("worker rank {} died ({})", rank, signal_text(WTERMSIG(status))));
        } else {
          lose(rank, fmt::format("worker rank {} ended early (exit status {})", rank, WEXITSTATUS(status)));
        }
        continue;
      }
    }
    if (auto message = failure_of(rank)) {
      s.failed = true;
      throw std::runtime_error(fmt::format("worker rank {} failed: {}", rank, *message));
    }
    if (s.server) {
      // tovra's store sees its ranks' connections: a rank that took its place holds one
      // until its process ends, so its end is known at once, not after the timeout.
      if (!s.joined[rank]) s.joined[rank] = has(fmt::format("hello/{}", rank));
      if (!s.joined[rank] && s.server->refusals_of(rank) > 0) {
        s.failed = true;
        throw std::runtime_error(fmt::format("worker rank {} does not know this run's token (TOVRA_WORKER_TOKEN must "
                                             "be the same on every rank)", rank));
      }
      if (s.joined[rank] && child == s.children.end() && s.server->connections_of(rank) == 0 &&
          !has(fmt::format("bye/{}", rank))) {
        lose(rank, fmt::format("worker rank {} closed its connection to rank 0 (its process ended, or its machine "
                               "went away)", rank));
        continue;
      }
    }
    const int64_t count = add(fmt::format("beat/{}", rank), 0);
    auto& [last, since] = s.beats.try_emplace(rank, count, now).first->second;
    if (count != last) {
      last = count;
      since = now;
    } else if (const auto limit = count == 0 ? std::max(timeout_, kJoinGrace) : timeout_; now - since > limit) {
      // A rank that has not joined yet may still be starting (loading LibTorch under a
      // sanitizer, on a busy machine, takes seconds): it gets the grace of a start.
      if (count == 0) {
        s.failed = true;
        throw std::runtime_error(fmt::format("worker rank {} has not answered for {} s (it never joined)", rank,
                                             limit.count()));
      }
      lose(rank, fmt::format("worker rank {} has not answered for {} s", rank, limit.count()));
    }
  }
}

void WorkerGroup::say_goodbye() {
  state_->stopping = true;
  if (state_->thread.joinable()) state_->thread.join();
  set(fmt::format("bye/{}", rank_), std::vector<char>(state_->nonce.begin(), state_->nonce.end()));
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
