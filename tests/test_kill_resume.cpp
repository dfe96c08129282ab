// A train_spt run killed with SIGKILL at several points, each time resumed with --resume,
// ends with the model of an uninterrupted run; a killed run never leaves a file that looks
// complete but is not.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "bundles.h"
#include "scenes.h"
#include "support.h"
#include "tovra/datasets/matfile.h"
#include "tovra/io/weights.h"
#include "tovra/pipeline/report.h"
#include "tovra/rssp/bundle.h"
#include "tovra/rssp/history.h"
#include "tovra/utils/atomic_file.h"

#ifdef TOVRA_BIN

namespace {

namespace fs = std::filesystem;
using tovra::testing::TempDir;

class KillResumeTest : public ::testing::Test {
 protected:
  void SetUp() override { std::tie(cube_, gt_) = tovra::testing::write_small_sample_scene(dir_ / "scene"); }

  std::vector<std::string> args(const fs::path& out, bool resume) const {
    std::vector<std::string> a = {TOVRA_BIN, "train_spt", "--data", cube_.string(), "--gt", gt_.string(),
                                  "--epochs", "8", "--val-interval", "2", "--ensembles", "1", "--leaf_ensembles",
                                  "1", "--base_filters", "4", "--num_filters", "2", "--num_blocks", "1",
                                  "--ssm-epochs", "300", "--ssm-d-model", "8", "--ssm-d-state", "4",
                                  "--threads", "1", "--device", "cpu", "--out-dir", out.string()};
    if (resume) a.push_back("--resume");
    return a;
  }

  // Starts the run; kills it with SIGKILL as soon as `when` holds for its folder. Returns
  // whether it was killed (false: it ended first, with status 0).
  bool run_until(const fs::path& out, bool resume, const std::function<bool()>& when) const {
    const std::vector<std::string> a = args(out, resume);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> argv;
      for (const auto& s : a) argv.push_back(const_cast<char*>(s.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run failed";
        return false;
      }
      if (when && when()) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ADD_FAILURE() << "the run took more than five minutes";
    return false;
  }

  fs::path cube_, gt_;
  TempDir dir_;
};

// Every file a run leaves under its own name is whole: it reads back.
void expect_whole_files(const fs::path& out, const std::string& when) {
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (!entry.is_regular_file()) continue;
    const fs::path& p = entry.path();
    const std::string name = p.filename().string();
    SCOPED_TRACE(when + ": " + p.string());
    if (name.front() == '.') continue;  // a temporary name: visibly unfinished
    if (name == "model.pt") {
      EXPECT_NO_THROW(tovra::rssp::load_bundle(p));
    } else if (p.parent_path().filename() == "checkpoints") {
      EXPECT_NO_THROW(tovra::rssp::trained_node_from_ivalue(tovra::io::load_ivalue(p), name));
    } else if (name == "ssmwarmed.pt") {
      EXPECT_NO_THROW(tovra::io::load_state_dict_file(p));
    } else if (p.extension() == ".json") {
      EXPECT_NO_THROW(tovra::pipeline::read_json(p, name));
    } else if (p.extension() == ".mat") {
      EXPECT_NO_THROW(tovra::datasets::list_mat_variables(p));
    } else if (name == tovra::rssp::kHistoryFileName) {
      const std::string text = tovra::utils::read_text_file(p);
      // Rows are appended whole; a kill can at most cut the last one, which then lacks its
      // line end and is dropped on resume.
      if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) {
        EXPECT_NO_THROW(tovra::rssp::read_history(p));
      }
    }
  }
}

TEST_F(KillResumeTest, KilledAtEveryStageAndResumedEndsWithTheSameModel) {
  const fs::path whole = dir_ / "whole";
  ASSERT_FALSE(run_until(whole, false, nullptr));

  const fs::path cut = dir_ / "cut";
  auto exists = [&](const char* name) { return fs::exists(cut / name); };
  auto history_rows = [&] {
    std::error_code ec;
    return fs::exists(cut / "training_history.csv", ec) && fs::file_size(cut / "training_history.csv", ec) > 200;
  };
  struct Stage {
    const char* name;
    std::function<bool()> when;
  };
  const std::vector<Stage> stages = {
      {"during encoder pre-training", [&] { return exists("run.json") && !exists("ssmwarmed.pt"); }},
      {"inside the root node", [&] { return exists("ssmwarmed.pt") && history_rows() && !exists("checkpoints/root.pt"); }},
      {"between nodes", [&] { return exists("checkpoints/root.pt"); }},
  };
  bool resume = false;
  for (const Stage& stage : stages) {
    EXPECT_TRUE(run_until(cut, resume, stage.when)) << "the run ended before it could be killed " << stage.name;
    expect_whole_files(cut, stage.name);
    EXPECT_FALSE(exists("model.pt")) << stage.name;
    resume = true;
  }
  ASSERT_FALSE(run_until(cut, true, nullptr));

  // Killed while the bundle was written: the atomic write had only its temporary file.
  const fs::path temporary = cut / ".model.pt.tmp-99999-0";
  const std::string bytes = tovra::testing::read_bytes(cut / "model.pt");
  std::ofstream(temporary, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  fs::remove(cut / "model.pt");
  fs::remove(cut / "metrics.json");
  expect_whole_files(cut, "while the bundle was written");
  ASSERT_FALSE(run_until(cut, true, nullptr));
  EXPECT_FALSE(fs::exists(temporary)) << "a resumed run clears the temporaries a killed one left";

  EXPECT_EQ(tovra::utils::read_text_file(cut / "training_history.csv"),
            tovra::utils::read_text_file(whole / "training_history.csv"));
  tovra::testing::expect_same_weights(tovra::rssp::load_bundle(whole / "model.pt"),
                                      tovra::rssp::load_bundle(cut / "model.pt"));
}

}  // namespace

#endif
