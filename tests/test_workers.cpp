// Runs shared by workers: the same model and history as one process, whoever trained what;
// a worker that dies or hangs ends the run in one line naming its rank, and --resume then
// completes it; a rank that cannot reach its group says so in one line.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "bundles.h"
#include "scenes.h"
#include "support.h"
#include "tovra/rssp/bundle.h"
#include "tovra/utils/atomic_file.h"

extern char** environ;

#ifdef TOVRA_BIN

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tovra::testing::TempDir;

struct Started {
  pid_t pid = -1;
  fs::path err;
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

  // Starts `a` with `env` added to this process's environment; its standard error goes to
  // a file, its output nowhere.
  Started start(const std::vector<std::string>& a, const std::map<std::string, std::string>& env = {}) {
    Started s;
    s.err = dir_ / ("stderr-" + std::to_string(++started_));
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
    const std::string err = s.err.string();
    s.pid = ::fork();
    if (s.pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      const int file = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(null, 1);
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

TEST_F(WorkersTest, TwoWorkersTrainWhatOneProcessTrains) {
  const fs::path one = dir_ / "one";
  ASSERT_EQ(finish(start(args(one, 8, {}))), 0);

  // Two local workers, one thread each.
  const fs::path local = dir_ / "local";
  ASSERT_EQ(finish(start(args(local, 8, {"--workers", "2"}))), 0);
  expect_same_run(one, local);

  // Two ranks started by hand, as on two machines.
  const fs::path by_hand = dir_ / "by_hand";
  const std::map<std::string, std::string> group = {
      {"MASTER_ADDR", "127.0.0.1"}, {"MASTER_PORT", std::to_string(free_port())}, {"WORLD_SIZE", "2"}};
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
}

TEST_F(WorkersTest, AWorkerThatDiesOrHangsEndsTheRunAndResumeCompletes) {
  const fs::path whole = dir_ / "whole";
  ASSERT_EQ(finish(start(args(whole, 120, {}))), 0);

  struct Case {
    const char* name;
    int signal;
    const char* expected;
    const char* resume_workers;
  };
  const Case cases[] = {
      {"killed", SIGKILL, "worker rank 1 died (signal 9", "1"},
      {"hung", SIGSTOP, "worker rank 1 has not answered for 3 s", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / c.name;
    const auto started = Clock::now();
    pid_t worker = -1;
    const Started run = start(args(out, 120, {"--workers", "2", "--worker-timeout", "3"}));
    const int status = finish(run, std::chrono::seconds(300), [&](pid_t pid) {
      // The first member is in: the worker is inside a job of its own.
      std::error_code ec;
      if (fs::is_empty(out / "checkpoints" / "members", ec) || ec) return false;
      worker = child_of(pid);
      if (worker <= 0) return false;
      ::kill(worker, c.signal);
      return true;
    });
    ASSERT_GT(worker, 0) << "the run ended (status " << status << ") before its worker could be stopped: "
                         << tovra::utils::read_text_file(run.err);
    EXPECT_EQ(status, 1);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(120));
    const auto lines = error_lines(run);
    ASSERT_EQ(lines.size(), 1u) << tovra::utils::read_text_file(run.err);
    EXPECT_NE(lines[0].find(c.expected), std::string::npos) << lines[0];
    EXPECT_FALSE(fs::exists(out / "model.pt"));
    EXPECT_FALSE(fs::is_empty(out / "checkpoints" / "members")) << "finished work is kept";
    ::kill(worker, SIGKILL);  // a stopped worker ends with its rank 0 already; this makes sure

    const Started resumed = start(args(out, 120, {"--workers", c.resume_workers, "--worker-timeout", "3", "--resume"}));
    ASSERT_EQ(finish(resumed), 0) << tovra::utils::read_text_file(resumed.err);
    expect_same_run(whole, out);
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
  std::map<std::string, std::string> group = {
      {"MASTER_ADDR", "127.0.0.1"}, {"MASTER_PORT", std::to_string(free_port())}, {"WORLD_SIZE", "2"}};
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
  const int status = finish(run, std::chrono::seconds(300), [&](pid_t pid) {
    if (!fs::exists(out / "checkpoints" / "root.pt")) return false;
    worker = child_of(pid);
    if (worker <= 0) return false;
    ::kill(worker, SIGKILL);
    return true;
  });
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

TEST_F(WorkersTest, ARankThatCannotJoinItsGroupFailsInOneLine) {
  const std::string closed = std::to_string(free_port());
  struct Case {
    std::map<std::string, std::string> env;
    const char* expected;
  };
  const Case cases[] = {
      {{{"MASTER_ADDR", "127.0.0.1"}, {"MASTER_PORT", closed}, {"WORLD_SIZE", "2"}, {"RANK", "1"}},
       "cannot reach the workers' store at 127.0.0.1:"},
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

}  // namespace

#endif
