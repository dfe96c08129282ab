// Runs shared by workers: the same model and history as one process, whoever trained what;
// a worker that dies or hangs ends the run in one line naming its rank, and --resume then
// completes it; a rank that cannot reach its group says so in one line.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "bundles.h"
#include "scenes.h"
#include "support.h"
#include "tovra/io/weights.h"
#include "tovra/rssp/bundle.h"
#include "tovra/runtime/workers.h"
#include "tovra/utils/atomic_file.h"

extern char** environ;

#ifdef TOVRA_BIN

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tovra::testing::TempDir;

constexpr const char* kToken = "a-token-the-tests-share-3f9c2e";

struct Started {
  pid_t pid = -1;
  fs::path err;
  fs::path out;
};

// A port nobody listens on now (the kernel's choice for a socket bound to port 0).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class WorkersTest : public ::testing::Test {
 protected:
  void SetUp() override { std::tie(cube_, gt_) = tovra::testing::write_small_sample_scene(dir_ / "scene"); }

  std::vector<std::string> args(const fs::path& out, int epochs, std::vector<std::string> extra) const {
    std::vector<std::string> a = {TOVRA_BIN, "train_spt", "--data", cube_.string(), "--gt", gt_.string(),
                                  "--epochs", std::to_string(epochs), "--val-interval", "2", "--ensembles", "2",
                                  "--leaf_ensembles", "2", "--base_filters", "4", "--num_filters", "2",
                                  "--num_blocks", "1", "--ssm-epochs", "5", "--ssm-d-model", "8",
                                  "--ssm-d-state", "4", "--threads", "1", "--device", "cpu", "--out-dir",
                                  out.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // Starts `a` with `env` added to this process's environment; its standard output and error
  // go to files.
  Started start(const std::vector<std::string>& a, const std::map<std::string, std::string>& env = {}) {
    Started s;
    s.err = dir_ / ("stderr-" + std::to_string(++started_));
    s.out = dir_ / ("stdout-" + std::to_string(started_));
    std::vector<std::string> env_items;
    for (char** p = environ; *p != nullptr; ++p) {
      const std::string item(*p);
      if (env.count(item.substr(0, item.find('='))) == 0) env_items.push_back(item);
    }
    for (const auto& [k, v] : env) env_items.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& item : env_items) envp.push_back(item.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const auto& item : a) argv.push_back(const_cast<char*>(item.c_str()));
    argv.push_back(nullptr);
    const std::string err = s.err.string(), out = s.out.string();
    s.pid = ::fork();
    if (s.pid == 0) {
      const int output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int file = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(output, 1);
      ::dup2(file, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return s;
  }

  // Waits for `s` (at most `limit`), calling `meanwhile` with its pid until it returns true
  // once. Returns the exit status, or -1 when it was still running at the limit (then killed).
  static int finish(const Started& s, std::chrono::seconds limit = std::chrono::seconds(300),
                    const std::function<bool(pid_t)>& meanwhile = nullptr) {
    const auto deadline = Clock::now() + limit;
    bool done_meanwhile = !meanwhile;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(s.pid, &status, WNOHANG) == s.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (!done_meanwhile) done_meanwhile = meanwhile(s.pid);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(s.pid, SIGKILL);
    ::waitpid(s.pid, nullptr, 0);
    return -1;
  }

  static std::vector<std::string> error_lines(const Started& s) {
    std::vector<std::string> lines;
    for (const auto& line : tovra::testing::lines_of(tovra::utils::read_text_file(s.err))) {
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }

  static void expect_same_run(const fs::path& a, const fs::path& b) {
    EXPECT_EQ(tovra::utils::read_text_file(a / "training_history.csv"),
              tovra::utils::read_text_file(b / "training_history.csv"));
    tovra::testing::expect_same_weights(tovra::rssp::load_bundle(a / "model.pt"), tovra::rssp::load_bundle(b / "model.pt"));
    EXPECT_FALSE(fs::exists(b / "checkpoints" / "members")) << "every member went into its node";
  }

  fs::path cube_, gt_;
  TempDir dir_;
  int started_ = 0;
};

// The first child process of `pid` (a local worker), or -1.
pid_t child_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = -1;
  in >> child;
  return child;
}

// A watch for finish(): once the run in `out` has saved its root, kills its local worker
// (into `worker`) and ends the watch.
std::function<bool(pid_t)> kill_worker_after_root(const fs::path& out, pid_t& worker) {
  return [&worker, out](pid_t pid) {
    if (!fs::exists(out / "checkpoints" / "root.pt")) return false;
    worker = child_of(pid);
    if (worker <= 0) return false;
    ::kill(worker, SIGKILL);
    return true;
  };
}

TEST_F(WorkersTest, TwoWorkersTrainWhatOneProcessTrains) {
  const fs::path one = dir_ / "one";
  ASSERT_EQ(finish(start(args(one, 8, {}))), 0);

  // Two local workers, one thread each.
  const fs::path local = dir_ / "local";
  ASSERT_EQ(finish(start(args(local, 8, {"--workers", "2"}))), 0);
  expect_same_run(one, local);

  // Two ranks started by hand, as on two machines.
  const fs::path by_hand = dir_ / "by_hand";
  const std::map<std::string, std::string> group = {{"MASTER_ADDR", "127.0.0.1"},
                                                     {"MASTER_PORT", std::to_string(free_port())},
                                                     {"WORLD_SIZE", "2"},
                                                     {"TOVRA_WORKER_TOKEN", kToken}};
  auto with_rank = [&](const char* rank) {
    auto env = group;
    env["RANK"] = rank;
    return env;
  };
  const Started rank0 = start(args(by_hand, 8, {}), with_rank("0"));
  const Started rank1 = start(args(dir_ / "unused", 8, {}), with_rank("1"));
  EXPECT_EQ(finish(rank1), 0) << tovra::utils::read_text_file(rank1.err);
  ASSERT_EQ(finish(rank0), 0) << tovra::utils::read_text_file(rank0.err);
  expect_same_run(one, by_hand);
  EXPECT_FALSE(fs::exists(dir_ / "unused")) << "only rank 0 writes files";

  // Nodes below the root that start from its members: the jobs below the root wait for the
  // root's members, and three ranks train what one process trains.
  const std::vector<std::string> warm = {"--warm-start-epochs", "4"};
  const fs::path warm_one = dir_ / "warm_one";
  ASSERT_EQ(finish(start(args(warm_one, 8, warm))), 0);
  const fs::path warm_three = dir_ / "warm_three";
  auto with_warm = warm;
  with_warm.insert(with_warm.end(), {"--workers", "3"});
  const Started warm_run = start(args(warm_three, 8, with_warm));
  ASSERT_EQ(finish(warm_run), 0) << tovra::utils::read_text_file(warm_run.err);
  expect_same_run(warm_one, warm_three);
  EXPECT_NE(tovra::utils::read_text_file(warm_one / "training_history.csv"),
            tovra::utils::read_text_file(one / "training_history.csv"))
      << "the warm start changed what was trained";
}

// A worker that dies or hangs is survived: its job goes to the others and the model is one
// process's. When rank 0 dies, what the workers finished is on disk, and --resume completes
// the run.
TEST_F(WorkersTest, ALostWorkerIsSurvivedAndALostRankZeroIsResumed) {
  const fs::path whole = dir_ / "whole";
  ASSERT_EQ(finish(start(args(whole, 120, {}))), 0);

  struct Case {
    const char* name;
    int signal;
    const char* expected;
  };
  const Case cases[] = {
      {"killed", SIGKILL, "workers: worker rank 1 died (signal 9"},
      {"hung", SIGSTOP, "workers: worker rank 1 has not answered for 3 s; the run goes on without it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / c.name;
    pid_t worker = -1;
    const Started run = start(args(out, 120, {"--workers", "2", "--worker-timeout", "3"}));
    const int status = finish(run, std::chrono::seconds(300), [&](pid_t pid) {
      // A job of the worker's is in, and it is inside the next.
      const std::string printed = tovra::testing::read_bytes(run.out);
      if (printed.find("done on rank 1") == std::string::npos) return false;
      worker = child_of(pid);
      if (worker <= 0) return false;
      ::kill(worker, c.signal);
      return true;
    });
    ASSERT_GT(worker, 0) << "the run ended (status " << status << ") before its worker could be stopped: "
                         << tovra::utils::read_text_file(run.err);
    ::kill(worker, SIGKILL);
    ASSERT_EQ(status, 0) << tovra::utils::read_text_file(run.err);
    const std::string printed = tovra::testing::read_bytes(run.out);
    EXPECT_NE(printed.find(c.expected), std::string::npos) << printed;
    EXPECT_NE(printed.find("goes back to the other ranks: rank 1 left without its result"), std::string::npos)
        << printed;
    expect_same_run(whole, out);
  }

  // Rank 0 killed: the members it had received are kept, whoever trained them.
  const fs::path out = dir_ / "rank0";
  const Started run = start(args(out, 120, {"--workers", "2", "--worker-timeout", "3"}));
  finish(run, std::chrono::seconds(300), [&](pid_t pid) {
    if (tovra::testing::read_bytes(run.out).find("done on rank 1") == std::string::npos) return false;
    ::kill(pid, SIGKILL);
    return true;
  });
  std::error_code ec;
  EXPECT_FALSE(fs::is_empty(out / "checkpoints" / "members", ec)) << "finished work is kept";
  const Started resumed = start(args(out, 120, {"--workers", "2", "--worker-timeout", "3", "--resume"}));
  ASSERT_EQ(finish(resumed), 0) << tovra::utils::read_text_file(resumed.err);
  expect_same_run(whole, out);
}

// Ranks started by hand: a rank that does not belong to the run is refused at once in one line
// on both sides, and a rank whose process ends is known at once by its closed connection.
TEST_F(WorkersTest, RanksStartedByHandAreRefusedOrLostInOneLine) {
  const std::vector<std::string> no_router = {"--no-router"};
  // Long enough members that a second process can try to join while the run is under way.
  constexpr int kEpochs = 200;
  const fs::path one = dir_ / "one";
  ASSERT_EQ(finish(start(args(one, kEpochs, no_router))), 0);
  auto group = [&](int world) {
    return std::map<std::string, std::string>{{"MASTER_ADDR", "127.0.0.1"},
                                              {"MASTER_PORT", std::to_string(free_port())},
                                              {"WORLD_SIZE", std::to_string(world)},
                                              {"RANK", "0"},
                                              {"TOVRA_WORKER_TOKEN", kToken}};
  };
  auto as = [](std::map<std::string, std::string> env, const char* name, const std::string& value) {
    env[name] = value;
    return env;
  };
  // Rank 0 waits --worker-timeout 60 for silence; every case below ends far sooner.
  const std::vector<std::string> timeout = {"--worker-timeout", "60"};
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), no_router.begin(), no_router.end());
    extra.insert(extra.end(), timeout.begin(), timeout.end());
    return extra;
  };

  struct Case {
    const char* name;
    std::map<std::string, std::string> rank1_env;  // over rank 0's
    std::vector<std::string> rank1_extra;
    const char* rank0_line;
    const char* rank1_line;
  };
  const Case cases[] = {
      {"another WORLD_SIZE", {{"WORLD_SIZE", "3"}}, {},
       "worker rank 1 was started with WORLD_SIZE=3, but this run has 2 ranks",
       "rank 1: WORLD_SIZE=3 here, but rank 0 runs 2 ranks"},
      {"another token", {{"TOVRA_WORKER_TOKEN", "another-token"}}, {},
       "worker rank 1 does not know this run's token", "does not know this run's token"},
      {"with a router", {}, {"--worker-timeout", "60"},
       "worker rank 1 failed: rank 1 was started with other settings than rank 0 (no_router)",
       "rank 1 was started with other settings than rank 0 (no_router)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto env0 = group(2);
    auto env1 = as(env0, "RANK", "1");
    for (const auto& [k, v] : c.rank1_env) env1[k] = v;
    const auto started = Clock::now();
    const Started rank0 = start(args(dir_ / c.name, kEpochs, with({})), env0);
    const Started rank1 = start(args(dir_ / "unused", kEpochs, c.rank1_extra.empty() ? with({}) : c.rank1_extra), env1);
    EXPECT_EQ(finish(rank1, std::chrono::seconds(60)), 1);
    EXPECT_EQ(finish(rank0, std::chrono::seconds(60)), 1);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30)) << "not the 60 s of --worker-timeout";
    for (const auto& [who, expected] : {std::pair{&rank0, c.rank0_line}, std::pair{&rank1, c.rank1_line}}) {
      const auto lines = error_lines(*who);
      ASSERT_EQ(lines.size(), 1u) << tovra::utils::read_text_file(who->err);
      EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
    }
  }

  // A second process as rank 1 is refused, and the run goes on; then rank 1 is killed: its
  // closed connection says so at once, and rank 0 trains its job itself.
  {
    const auto env0 = group(2);
    const fs::path out = dir_ / "duplicate";
    const Started rank0 = start(args(out, kEpochs, with({})), env0);
    const Started rank1 = start(args(dir_ / "unused", kEpochs, with({})), as(env0, "RANK", "1"));
    std::optional<Started> second;
    const auto started = Clock::now();
    Clock::time_point killed;
    const int status = finish(rank0, std::chrono::seconds(300), [&](pid_t) {
      const std::string printed = tovra::testing::read_bytes(rank0.out);
      if (!second && printed.find("on rank 0") != std::string::npos) {
        second = start(args(dir_ / "unused", kEpochs, with({})), as(env0, "RANK", "1"));
      }
      if (!second || printed.find("refused a second process as rank 1") == std::string::npos ||
          printed.find("done on rank 1") == std::string::npos) {
        return false;
      }
      ::kill(rank1.pid, SIGKILL);
      killed = Clock::now();
      return true;
    });
    ASSERT_TRUE(second);
    EXPECT_EQ(finish(*second, std::chrono::seconds(30)), 1);
    const auto lines = error_lines(*second);
    ASSERT_EQ(lines.size(), 1u) << tovra::utils::read_text_file(second->err);
    EXPECT_NE(lines[0].find("rank 1 is taken in this run already"), std::string::npos) << lines[0];
    finish(rank1, std::chrono::seconds(5));
    ASSERT_EQ(status, 0) << tovra::utils::read_text_file(rank0.err);
    const std::string printed = tovra::testing::read_bytes(rank0.out);
    EXPECT_NE(printed.find("worker rank 1 closed its connection to rank 0"), std::string::npos) << printed;
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(240));
    expect_same_run(one, out);
  }
}

// With tiles, ranks share every step of every member (data parallel) instead of taking jobs.
TEST_F(WorkersTest, TiledRunsShareEveryStepsTilesOverTheRanks) {
  const std::vector<std::string> tiles = {"--tile-size", "16", "--tile-halo", "0"};
  const fs::path one = dir_ / "one";
  ASSERT_EQ(finish(start(args(one, 8, tiles))), 0);

  // Two local workers, and two ranks started by hand: the same run.
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), tiles.begin(), tiles.end());
    return extra;
  };
  const fs::path local = dir_ / "local";
  const Started local_run = start(args(local, 8, with({"--workers", "2"})));
  ASSERT_EQ(finish(local_run), 0) << tovra::utils::read_text_file(local_run.err);
  const fs::path by_hand = dir_ / "by_hand";
  std::map<std::string, std::string> group = {{"MASTER_ADDR", "127.0.0.1"},
                                               {"MASTER_PORT", std::to_string(free_port())},
                                               {"WORLD_SIZE", "2"},
                                               {"TOVRA_WORKER_TOKEN", kToken}};
  group["RANK"] = "0";
  const Started rank0 = start(args(by_hand, 8, tiles), group);
  group["RANK"] = "1";
  const Started rank1 = start(args(dir_ / "unused", 8, tiles), group);
  EXPECT_EQ(finish(rank1), 0) << tovra::utils::read_text_file(rank1.err);
  ASSERT_EQ(finish(rank0), 0) << tovra::utils::read_text_file(rank0.err);
  expect_same_run(local, by_hand);
  EXPECT_FALSE(fs::exists(dir_ / "unused")) << "only rank 0 writes files";
  // Each rank ran half the tiles: the steps differ from one process's in rounding, dropout
  // and normalisation statistics (rank 0's), not in what is trained.
  const auto one_rows = tovra::testing::lines_of(tovra::utils::read_text_file(one / "training_history.csv"));
  const auto shared_rows = tovra::testing::lines_of(tovra::utils::read_text_file(local / "training_history.csv"));
  EXPECT_EQ(one_rows.size(), shared_rows.size());
  EXPECT_NE(one_rows, shared_rows);

  // A worker killed inside a step ends the run in one line; one process resumes it.
  const fs::path out = dir_ / "killed";
  pid_t worker = -1;
  // (A killed worker is found by reaping it, not by its silence: a longer timeout keeps a
  // loaded machine's slow beats from ending the run before the kill.)
  const Started run = start(args(out, 120, with({"--workers", "2", "--worker-timeout", "10"})));
  const int status = finish(run, std::chrono::seconds(300), kill_worker_after_root(out, worker));
  ASSERT_GT(worker, 0) << "the run ended (status " << status << ") before its worker could be stopped: "
                       << tovra::utils::read_text_file(run.err);
  EXPECT_EQ(status, 1);
  const auto lines = error_lines(run);
  ASSERT_EQ(lines.size(), 1u) << tovra::utils::read_text_file(run.err);
  EXPECT_NE(lines[0].find("worker rank 1 died (signal 9"), std::string::npos) << lines[0];
  EXPECT_FALSE(fs::exists(out / "model.pt"));
  const Started resumed = start(args(out, 120, with({"--resume"})));
  ASSERT_EQ(finish(resumed), 0) << tovra::utils::read_text_file(resumed.err);
  EXPECT_TRUE(fs::exists(out / "model.pt"));
}

// Tiled warm starts: the workers start the nodes below the root from the root's members that
// rank 0 offers, so that a run resumed from the root's checkpoint (whose members the workers
// never trained) trains what a whole run trains.
TEST_F(WorkersTest, TiledWarmStartsResumedFromTheRootTrainWhatAWholeRunTrains) {
  const std::vector<std::string> extra = {"--tile-size", "16", "--tile-halo", "0", "--warm-start-epochs", "20",
                                          "--workers", "2", "--worker-timeout", "10"};
  const fs::path whole = dir_ / "whole";
  const Started whole_run = start(args(whole, 60, extra));
  ASSERT_EQ(finish(whole_run), 0) << tovra::utils::read_text_file(whole_run.err);

  const fs::path out = dir_ / "killed";
  pid_t worker = -1;
  const Started run = start(args(out, 60, extra));
  const int status = finish(run, std::chrono::seconds(300), kill_worker_after_root(out, worker));
  ASSERT_GT(worker, 0) << "the run ended (status " << status << ") before its worker could be stopped";
  EXPECT_EQ(status, 1);
  std::vector<std::string> resume = extra;
  resume.push_back("--resume");
  const Started resumed = start(args(out, 60, resume));
  ASSERT_EQ(finish(resumed), 0) << tovra::utils::read_text_file(resumed.err);
  expect_same_run(whole, out);
}

TEST_F(WorkersTest, ARankThatCannotJoinItsGroupFailsInOneLine) {
  const std::string closed = std::to_string(free_port());
  struct Case {
    std::map<std::string, std::string> env;
    const char* expected;
  };
  const Case cases[] = {
      {{{"MASTER_ADDR", "127.0.0.1"}, {"MASTER_PORT", closed}, {"WORLD_SIZE", "2"}, {"RANK", "1"},
        {"TOVRA_WORKER_TOKEN", kToken}},
       "cannot reach the workers' store at 127.0.0.1:"},
      // No fixed token: a rank other than 0 cannot start without the run's.
      {{{"MASTER_ADDR", "127.0.0.1"}, {"MASTER_PORT", closed}, {"WORLD_SIZE", "2"}, {"RANK", "1"}},
       "TOVRA_WORKER_TOKEN is not set: rank 1 needs the run's token"},
      {{{"MASTER_ADDR", "127.0.0.1"}, {"MASTER_PORT", "port"}, {"WORLD_SIZE", "2"}, {"RANK", "1"}},
       "MASTER_PORT='port' is not a whole number in [1, 65535]"},
      {{{"MASTER_ADDR", "127.0.0.1"}, {"MASTER_PORT", closed}, {"WORLD_SIZE", "2"}, {"RANK", "2"}},
       "RANK='2' is not a whole number in [0, 1]"},
      {{{"MASTER_ADDR", ""}, {"MASTER_PORT", closed}, {"WORLD_SIZE", "2"}, {"RANK", "1"}}, "MASTER_ADDR is not set"},
      {{{"MASTER_PORT", closed}, {"WORLD_SIZE", "2"}}, "RANK is not set"},
      // Under torchrun its agent serves the store, and rank 0 is a client that must reach it.
      {{{"MASTER_ADDR", "127.0.0.1"}, {"MASTER_PORT", closed}, {"WORLD_SIZE", "2"}, {"RANK", "0"},
        {"TORCHELASTIC_USE_AGENT_STORE", "True"}},
       "rank 0: cannot reach the workers' store at 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const Started run = start(args(dir_ / "bad", 8, {"--worker-timeout", "2"}), c.env);
    EXPECT_EQ(finish(run, std::chrono::seconds(60)), 1);
    const auto lines = error_lines(run);
    ASSERT_EQ(lines.size(), 1u) << tovra::utils::read_text_file(run.err);
    EXPECT_NE(lines[0].find(c.expected), std::string::npos) << lines[0];
    EXPECT_FALSE(fs::exists(dir_ / "bad" / "run.json"));
  }
}


// ---------------------------------------------------------------------------------------
// Outsiders and peers

using tovra::runtime::WorkerEnvironment;
using tovra::runtime::WorkerGroup;

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

int64_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Whoever reaches the store's port without the token can neither stall the ranks (nine bytes
// used to freeze every rank until "Socket Timeout") nor make rank 0 hold what it declares (a
// 2 GiB value cost 2.1 GB), nor join with another token.
TEST(WorkerStore, AnOutsiderCanNeitherStallNorFeedTheStore) {
  const int port = free_port();
  const WorkerEnvironment e0{"127.0.0.1", port, 2, 0, kToken};
  WorkerEnvironment e1 = e0;
  e1.rank = 1;
  const std::shared_ptr<WorkerGroup> rank0 = WorkerGroup::join(e0, std::chrono::seconds(5));
  const std::shared_ptr<WorkerGroup> rank1 = WorkerGroup::join(e1, std::chrono::seconds(5));
  const int64_t resident_before = resident_bytes();
  // Nine bytes: a "set" whose key never comes; then a "set" that declares a 2 GiB value and
  // sends 64 KiB of it (c10d's wire: kind, key length, key, value length, value).
  const int stalled = connect_to(port);
  const char nine[9] = {0, 1, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(::send(stalled, nine, sizeof nine, 0), 9);
  const int feeder = connect_to(port);
  std::string declared(1, '\0');
  const uint64_t key_length = 1;
  declared.append(reinterpret_cast<const char*>(&key_length), 8);
  declared += "k";
  const uint64_t two_gib = uint64_t{2} << 30;
  declared.append(reinterpret_cast<const char*>(&two_gib), 8);
  declared += std::string(64 << 10, 'x');
  ::send(feeder, declared.data(), declared.size(), MSG_NOSIGNAL);

  const auto started = Clock::now();
  rank1->set("probe", {'o', 'k'});
  EXPECT_EQ(rank0->get("probe"), (std::vector<char>{'o', 'k'}));
  EXPECT_EQ(rank1->add("counter", 5), 5);
  EXPECT_EQ(rank0->add("counter", 1), 6);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
  EXPECT_LT(resident_bytes() - resident_before, int64_t{100} << 20);
  // The feeder's connection ended (closed, or reset: what it sent was never read): no answer
  // to what it sent.
  timeval wait{3, 0};
  ::setsockopt(feeder, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buffer[256];
  ssize_t got = 0, n = 0;
  while ((n = ::recv(feeder, buffer, sizeof buffer, 0)) > 0) got += n;
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "the connection stayed open";
  EXPECT_LE(got, 37) << "the store answered an outsider beyond its greeting";
  ::close(stalled);
  ::close(feeder);
  // Another token: refused in one line, before anything is read or written.
  WorkerEnvironment stranger = e1;
  stranger.token = "not-the-run's-token";
  try {
    WorkerGroup::join(stranger, std::chrono::seconds(5));
    ADD_FAILURE() << "a rank with another token joined";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("does not know this run's token"), std::string::npos) << e.what();
  }
  rank1->say_goodbye();
}

// The local addresses `pid` listens on (TCP, IPv4 and IPv6), as /proc writes them.
std::vector<std::string> listening_addresses(pid_t pid) {
  std::set<std::string> sockets;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) sockets.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::string> out;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && sockets.count(inode) != 0) out.push_back(local.substr(0, local.find(':')));
    }
  }
  return out;
}

// Local workers meet on this machine only: neither rank 0's store nor the workers' group
// listens beyond the loopback (the store listened on every interface).
TEST_F(WorkersTest, LocalWorkersListenOnTheLoopbackOnly) {
  const fs::path out = dir_ / "local";
  std::vector<std::string> seen;
  pid_t worker = -1;
  const Started run = start(args(out, 120, {"--workers", "2"}));
  finish(run, std::chrono::seconds(300), [&](pid_t pid) {
    std::error_code ec;
    if (fs::is_empty(out / "checkpoints" / "members", ec) || ec) return false;  // both ranks at work
    worker = child_of(pid);
    if (worker <= 0) return false;
    for (pid_t p : {pid, worker}) {
      for (const auto& address : listening_addresses(p)) seen.push_back(address);
    }
    ::kill(pid, SIGKILL);  // the worker ends with its rank 0
    return true;
  });
  ASSERT_GT(worker, 0) << tovra::utils::read_text_file(run.err);
  ASSERT_FALSE(seen.empty()) << "rank 0's store listens somewhere";
  for (const std::string& address : seen) {
    const bool loopback = address == "0100007F" || address == "00000000000000000000000001000000" ||
                          address == "0000000000000000FFFF00000100007F";
    EXPECT_TRUE(loopback) << "listening on " << address;
  }
}

// One option of a command line replaced.
std::vector<std::string> replaced(std::vector<std::string> a, const std::string& option, const std::string& value) {
  const auto at = std::find(a.begin(), a.end(), option);
  if (at != a.end()) *(at + 1) = value;
  return a;
}

// A peer that has the token is still checked against the run: its options (the whole of
// them, not only the scene), the results it sends (a member of another run's seed used to
// land in model.pt), and the job counter it moves (rank 0 used to wait forever).
TEST_F(WorkersTest, APeerWithTheTokenIsStillCheckedAgainstTheRun) {
  const std::vector<std::string> no_router = {"--no-router"};
  const fs::path one = dir_ / "one";
  ASSERT_EQ(finish(start(args(one, 4, no_router))), 0);
  const fs::path other = dir_ / "other";
  ASSERT_EQ(finish(start(args(other, 4, {"--no-router", "--seed", "43"}))), 0);
  const tovra::rssp::ModelBundle other_model = tovra::rssp::load_bundle(other / "model.pt");
  auto group = [&](const char* rank) {
    return std::map<std::string, std::string>{{"MASTER_ADDR", "127.0.0.1"},
                                              {"MASTER_PORT", std::to_string(free_port())},
                                              {"WORLD_SIZE", "2"},
                                              {"RANK", rank},
                                              {"TOVRA_WORKER_TOKEN", kToken}};
  };

  // Other options on rank 1, and another number of runs: refused in one line naming them.
  struct Case {
    const char* name;
    std::vector<std::string> rank0, rank1;
    const char* expected;
  };
  const Case cases[] = {
      {"other epochs and base_filters", args(dir_ / "a", 4, no_router),
       replaced(replaced(args(dir_ / "a1", 4, no_router), "--epochs", "6"), "--base_filters", "2"),
       "worker rank 1 failed: rank 1 was started with other settings than rank 0 (base_filters, epochs)"},
      {"another number of runs", args(dir_ / "b", 4, {"--no-router", "--runs", "2"}), args(dir_ / "b1", 4, no_router),
       "worker rank 1 failed: rank 1 was started with other settings than rank 0 (runs)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env0 = group("0");
    auto env1 = env0;
    env1["RANK"] = "1";
    const auto started = Clock::now();
    const Started rank0 = start(c.rank0, env0);
    const Started rank1 = start(c.rank1, env1);
    EXPECT_EQ(finish(rank0, std::chrono::seconds(180)), 1);
    finish(rank1, std::chrono::seconds(60));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(120));
    const auto lines = error_lines(rank0);
    ASSERT_EQ(lines.size(), 1u) << tovra::utils::read_text_file(rank0.err);
    EXPECT_NE(lines[0].find(c.expected), std::string::npos) << lines[0];
  }

  // This process as rank 1, with the token: what it sends is checked all the same.
  auto as_rank1 = [&](const std::map<std::string, std::string>& env, const std::function<void(WorkerGroup&)>& act) {
    WorkerEnvironment e{"127.0.0.1", std::stoi(env.at("MASTER_PORT")), 2, 1, kToken};
    const std::shared_ptr<WorkerGroup> rank1 = WorkerGroup::join(e, std::chrono::seconds(60));
    rank1->wait_for("run0/jobs");
    act(*rank1);
    rank1->set("run0/left/1", {'1'});
    rank1->say_goodbye();
  };
  {
    // A member of another run (seed 43), under a job it claimed.
    const fs::path out = dir_ / "forged";
    const auto env = group("0");
    const Started rank0 = start(args(out, 4, no_router), env);
    as_rank1(env, [&](WorkerGroup& g) {
      const std::vector<char> published = g.get("run0/jobs");
      const nlohmann::json jobs = nlohmann::json::parse(published.begin(), published.end())["jobs"];
      const int64_t k = g.add("run0/next", 1) - 1;
      const std::string node = jobs[k]["node"].get<std::string>();
      const int64_t member = jobs[k]["member"].get<int64_t>();
      tovra::rssp::TrainedNode part = *other_model.node(node);
      part.forests = {part.forests.at(static_cast<std::size_t>(member))};
      part.router_state.reset();
      const nlohmann::json info = {{"node", node}, {"member", member}, {"rank", 1}, {"seconds", 1.0},
                                   {"best_val_miou", 0.5}, {"best_epoch", 2}, {"early_stopped", false},
                                   {"history", nlohmann::json::array()}, {"settings", other_model.options}};
      c10::impl::GenericDict result(c10::StringType::get(), c10::AnyType::get());
      result.insert("part", tovra::rssp::to_ivalue(part));
      result.insert("info", info.dump());
      g.set(fmt::format("run0/claim/{}", k), {'1'});
      g.set(fmt::format("run0/result/{}/1", k), tovra::io::ivalue_bytes(result));
    });
    EXPECT_EQ(finish(rank0, std::chrono::seconds(180)), 1);
    const auto lines = error_lines(rank0);
    ASSERT_EQ(lines.size(), 1u) << tovra::utils::read_text_file(rank0.err);
    EXPECT_NE(lines[0].find("from worker rank 1 was trained with other settings than this run"), std::string::npos)
        << lines[0];
    EXPECT_FALSE(fs::exists(out / "model.pt"));
  }
  {
    // The job counter moved past every job: rank 0 trains what nobody claimed.
    const fs::path out = dir_ / "counter";
    const auto env = group("0");
    const Started rank0 = start(args(out, 4, no_router), env);
    as_rank1(env, [&](WorkerGroup& g) { g.add("run0/next", 1000000); });
    ASSERT_EQ(finish(rank0, std::chrono::seconds(180)), 0) << tovra::utils::read_text_file(rank0.err);
    expect_same_run(one, out);
  }
}

// srun's tasks find their group from Slurm's variables alone; a batch script's own shell (no
// step) is no rank.
TEST(WorkerEnvironment, SlurmTasksFindTheirGroupFromSlurmsVariables) {
  const char* const names[] = {"WORLD_SIZE", "RANK", "MASTER_ADDR", "MASTER_PORT", "SLURM_PROCID", "SLURM_STEP_ID",
                               "SLURM_STEP_NUM_TASKS", "SLURM_NTASKS", "SLURM_STEP_NODELIST", "SLURM_JOB_NODELIST",
                               "SLURM_JOB_ID", "TORCHELASTIC_USE_AGENT_STORE"};
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::tuple<int, int, std::string, int>> expected;  // rank, world, address, port
  };
  const Case cases[] = {
      {{{"SLURM_PROCID", "1"}, {"SLURM_STEP_ID", "0"}, {"SLURM_STEP_NUM_TASKS", "4"}, {"SLURM_NTASKS", "8"},
        {"SLURM_STEP_NODELIST", "node[03-05,9],gpu1"}, {"SLURM_JOB_ID", "123456"}},
       std::tuple{1, 4, std::string("node03"), 29956}},
      {{{"SLURM_PROCID", "0"}, {"SLURM_STEP_ID", "2"}, {"SLURM_NTASKS", "2"}, {"SLURM_JOB_NODELIST", "a1,b2"}},
       std::tuple{0, 2, std::string("a1"), 29500}},
      // What the launcher's variables say wins over Slurm's guesses.
      {{{"SLURM_PROCID", "1"}, {"SLURM_STEP_ID", "0"}, {"SLURM_NTASKS", "2"}, {"SLURM_JOB_NODELIST", "a1"},
        {"MASTER_ADDR", "10.0.0.1"}, {"MASTER_PORT", "4000"}},
       std::tuple{1, 2, std::string("10.0.0.1"), 4000}},
      {{{"SLURM_PROCID", "0"}, {"SLURM_NTASKS", "4"}, {"SLURM_JOB_NODELIST", "a1"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    for (const char* name : names) ::unsetenv(name);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    const auto e = tovra::runtime::worker_environment();
    ASSERT_EQ(e.has_value(), c.expected.has_value());
    if (e) {
      EXPECT_EQ(std::tuple(e->rank, e->world_size, e->master_addr, e->port), *c.expected);
    }
  }
  ::setenv("SLURM_STEP_ID", "0", 1);
  ::setenv("SLURM_PROCID", "4", 1);  // beyond the step's tasks
  EXPECT_THROW(tovra::runtime::worker_environment(), std::invalid_argument);
  for (const char* name : names) ::unsetenv(name);
}

// Rank 0 started by hand without a token makes one and says how to start the others.
TEST_F(WorkersTest, RankZeroWithoutATokenPrintsTheLineThatStartsTheOthers) {
  const Started rank0 = start(args(dir_ / "tokenless", 4, {"--worker-timeout", "2"}),
                              {{"MASTER_ADDR", "127.0.0.1"}, {"MASTER_PORT", std::to_string(free_port())},
                               {"WORLD_SIZE", "2"}, {"RANK", "0"}});
  std::string printed;
  finish(rank0, std::chrono::seconds(120), [&](pid_t pid) {
    printed = tovra::testing::read_bytes(rank0.out);
    if (printed.find("TOVRA_WORKER_TOKEN=") == std::string::npos) return false;
    ::kill(pid, SIGKILL);
    return true;
  });
  const auto at = printed.find("TOVRA_WORKER_TOKEN=");
  ASSERT_NE(at, std::string::npos) << printed;
  EXPECT_NE(printed.find("start ranks 1 … 1 with"), std::string::npos) << printed;
  EXPECT_GE(printed.find(' ', at) - at, std::string("TOVRA_WORKER_TOKEN=").size() + 32) << "a token of 128 random bits";
}

}  // namespace

#endif
