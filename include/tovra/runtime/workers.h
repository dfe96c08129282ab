// The workers of a run: several processes, on one machine or several, that share a run's
// work over LibTorch's distributed engine (c10d): a TCPStore served by rank 0 and a Gloo
// process group over it, with the environment of PyTorch's launcher: MASTER_ADDR,
// MASTER_PORT, WORLD_SIZE and RANK.
//
// Rank 0 owns the run: it serves the store, writes every file and watches the others. Each
// other rank takes its place first: it is refused in one line on both sides when its
// WORLD_SIZE is not rank 0's, or when its rank is taken already (a second process with the
// same RANK, or a rank restarted into a run under way: a rank never rejoins a live run). It
// then beats a heartbeat through the store every second. Rank 0 notices at once a worker
// whose process ended (its own local workers, reaped) or whose connection to the store closed
// (ranks started by hand), and within `timeout` one whose heartbeat stopped; a rank that has
// not beaten once yet is still starting and gets at least a minute, unless it tried the store
// with another token. A lost rank either ends the run with one line naming it
// (utils::stop_work), or, with survive_losses, is said in one line while the run goes on
// without it; should it come back, it is told to end. A worker that loses rank 0 ends itself.
//
// The ranks meet through tovra's own store (runtime/store.h), served by rank 0: a rank must
// prove that it knows the run's token before the store serves it anything. Local workers get a
// random token from the rank 0 that starts them, and their store listens on 127.0.0.1 only;
// ranks started by hand need TOVRA_WORKER_TOKEN (rank 0 started without one makes one and
// prints the line that starts the others). The Gloo group that carries tensors between the
// ranks is LibTorch's, and trusts the network as PyTorch's does. What a peer sends is checked
// by what reads it (pipeline/tree_jobs.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <torch/types.h>

namespace c10d {
class Store;
class ProcessGroupGloo;
}  // namespace c10d

namespace tovra::runtime {

/// Where a rank finds its group: the launcher's variables.
struct WorkerEnvironment {
  std::string master_addr = "127.0.0.1";
  int port = 29500;  ///< 0 (rank 0 only): any free port
  int world_size = 1;
  int rank = 0;
  /// The run's secret (TOVRA_WORKER_TOKEN; empty: rank 0 makes one); under a launcher's store,
  /// the prefix of this attempt's keys.
  std::string token;
  /// The launcher serves the store (torchrun: TORCHELASTIC_USE_AGENT_STORE=True), and rank 0
  /// is its client like every other rank.
  bool launcher_store = false;
};

/// The launcher's variables when WORLD_SIZE is set (to 1 or more); else, in a task started by
/// Slurm's srun (SLURM_PROCID and SLURM_STEP_ID set), Slurm's: SLURM_PROCID the rank,
/// SLURM_STEP_NUM_TASKS (or SLURM_NTASKS) the world size, MASTER_ADDR or else the first node
/// of SLURM_STEP_NODELIST (or SLURM_JOB_NODELIST), MASTER_PORT or else 29500 + SLURM_JOB_ID
/// mod 1000; else nullopt. std::invalid_argument naming the variable for a value that is
/// missing or not a number in range (RANK outside [0, WORLD_SIZE), MASTER_PORT outside
/// [1, 65535]).
std::optional<WorkerEnvironment> worker_environment();

/// The command a rank 0 on this machine starts its local workers with: the running
/// program's arguments. The command line sets it; without it, local workers cannot start.
void set_worker_command(std::vector<std::string> argv);
const std::vector<std::string>& worker_command();

class WorkerGroup {
 public:
  /// Joins the group of `env`: rank 0 serves the store, the others connect to it, then all
  /// form the Gloo group. std::runtime_error with one line naming the address when the store
  /// cannot be reached or served within `timeout`; std::invalid_argument for a rank other than
  /// 0 without a token. Rank 0 without a token makes one and prints the line that starts the
  /// other ranks.
  static std::shared_ptr<WorkerGroup> join(const WorkerEnvironment& env, std::chrono::seconds timeout);

  /// Rank 0 of `count` ranks on 127.0.0.1: serves the store on a free port and starts
  /// count − 1 processes of worker_command() with the launcher's variables and `threads`
  /// in TOVRA_WORKER_THREADS. Their output is dropped; a failing worker leaves its message
  /// in the store, and rank 0 reports it.
  static std::shared_ptr<WorkerGroup> start_local(int count, std::chrono::seconds timeout);

  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  ~WorkerGroup();

  int rank() const { return rank_; }
  int size() const { return size_; }
  /// How long a rank may be silent before it counts as gone.
  std::chrono::seconds timeout() const { return timeout_; }

  void set(const std::string& key, const std::vector<char>& value);
  std::vector<char> get(const std::string& key);
  bool has(const std::string& key);
  void remove(const std::string& key);
  /// Sets `key` to `value` unless it holds something already, atomically; whether it now holds
  /// `value` (false: another value was there first).
  bool set_once(const std::string& key, const std::vector<char>& value);
  /// Adds `delta` to the counter `key` (0 when new) and returns the new value, atomically.
  int64_t add(const std::string& key, int64_t delta);
  /// Waits until `key` exists; throws when the run was asked to stop, on a worker when rank 0
  /// is gone, and on rank 0 when `from_rank` (the worker that is to write the key) ended or
  /// said goodbye without writing it.
  void wait_for(const std::string& key, int from_rank = -1);
  /// Rank 0: whether worker `rank` ended (its process was reaped), said goodbye, or was lost.
  bool has_left(int rank);
  /// Rank 0: whether the run goes on without worker `rank` (see survive_losses).
  bool is_lost(int rank);
  /// Rank 0: whether a worker that dies, closes its connection or falls silent for timeout()
  /// ends the run (false, the default: collectives need every rank) or is lost, said in one
  /// line, while the run goes on with the others (true: the jobs of a run, which give a lost
  /// rank's jobs to the others).
  void survive_losses(bool survive);
  /// Rank 0: waits, at most timeout(), until every worker said goodbye or was lost.
  void wait_for_goodbyes();

  /// Rank 0's tensors into every rank's (same shapes and types, CPU, contiguous).
  void broadcast(std::vector<torch::Tensor>& tensors);
  /// Every rank's tensors summed into every rank's, in place (same shapes and types, CPU).
  /// The sum is the same on every rank, bit for bit.
  void all_reduce_sum(std::vector<torch::Tensor>& tensors);

  /// Rank 0: throws std::runtime_error naming the rank when a worker ended or fell silent.
  void check_workers();
  /// A worker: tells rank 0 that it ends normally (after its last result).
  void say_goodbye();
  /// A worker: leaves `message` for rank 0 to report.
  void report_failure(const std::string& message);
  /// Rank 0: whether a worker left a message, and which.
  std::optional<std::string> failure_of(int rank);

 private:
  WorkerGroup() = default;
  static std::shared_ptr<WorkerGroup> connect(const WorkerEnvironment& env, std::chrono::seconds timeout,
                                              const std::string& listen_on);
  // A worker: takes its rank in the run, or is refused in one line on both sides (another
  // WORLD_SIZE than rank 0's, the rank taken by another process).
  void take_rank();
  [[noreturn]] void refuse(bool fatal, const std::string& for_rank0, const std::string& here);
  // Rank 0's watch: the run goes on without `rank` (or ends, see survive_losses).
  void lose(int rank, const std::string& why);
  void start_heartbeat();
  void start_watch();
  void ensure_group();  // the Gloo group, formed on first use
  // Runs a collective; when it fails, waits for the watch to name the rank that broke it.
  void collective(const std::function<void()>& op);
  std::string key(const std::string& name) const { return token_ + "/" + name; }

  struct State;
  int rank_ = 0;
  int size_ = 1;
  std::string token_;
  std::chrono::seconds timeout_{60};
  std::shared_ptr<State> state_;
};

}  // namespace tovra::runtime
