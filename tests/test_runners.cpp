// The runners end to end on a tiny synthetic scene, through the dispatcher.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <algorithm>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bundles.h"
#include "scenes.h"
#include "support.h"
#include "tovra/cli.h"
#include "tovra/data/sample_scene.h"
#include "tovra/datasets/cubeset.h"
#include "tovra/datasets/matfile.h"
#include "tovra/datasets/split.h"
#include "tovra/io/weights.h"
#include "tovra/rssp/bundle.h"
#include "tovra/utils/atomic_file.h"

namespace {

namespace fs = std::filesystem;
using tovra::testing::capture;
using tovra::testing::Captured;
using tovra::testing::lines_of;
using tovra::testing::TempDir;

// Runs the command inside the test process and returns its status, output and error text. The
// program name goes in front because main expects it as the first argument, so tests pass only
// what follows it.
Captured tovra_cli(std::vector<std::string> args) {
  args.insert(args.begin(), "tovra");
  return capture([&] { return tovra::cli::main(args); });
}

// Every test gets a fixture of its own and so a fresh scene and folder; nothing one test writes
// can reach another. The scene is 32 × 32 pixels with 12 bands and classes 1 to 4, numbers that
// many expectations below rely on.
class RunnersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(cube_, gt_) = tovra::testing::write_small_sample_scene(dir_ / "scene");
  }
  // A tiny budget; options mix both spellings on purpose.
  std::vector<std::string> tree_args(const fs::path& out) const {
    // Some tests change this list by position: index 4 is the ground truth path and index 6 the
    // number of epochs. New options belong after those, or the tests will overwrite the wrong
    // argument.
    return {"train_spt", "--data", cube_.string(), "--gt", gt_.string(), "--epochs", "4", "--val_interval", "2",
            "--ensembles", "1", "--leaf_ensembles", "1", "--base-filters", "4", "--num_filters", "2",
            "--num-blocks", "1", "--ssm-epochs", "2", "--ssm_d_model", "8", "--ssm-d-state", "4", "--threads", "1",
            "--device", "cpu", "--out-dir", out.string()};
  }
  // `tovra train` at the smallest size, for tests that need a model; empty when it failed.
  fs::path train_small_flat_model() const {
    // Returns a path, so it cannot use the ASSERT macros, which need a void function. It records
    // the failure and returns an empty path instead; callers must assert that the path is not
    // empty before they use it.
    const fs::path out = dir_ / "small_flat";
    const Captured c = tovra_cli({"train", "--data", cube_.string(), "--gt", gt_.string(), "--epochs", "2", "--ensembles",
                                  "1", "--base_filters", "4", "--num_filters", "2", "--num_blocks", "1", "--threads", "1",
                                  "--out-dir", out.string()});
    EXPECT_EQ(c.status, 0) << c.err;
    return c.status == 0 ? out / "model.pt" : fs::path();
  }
  fs::path cube_, gt_;
  TempDir dir_;
};

// A file that is absent or holds bad JSON throws, which GoogleTest reports as a failure of the
// calling test.
nlohmann::json read_json(const fs::path& path) { return nlohmann::json::parse(tovra::utils::read_text_file(path)); }

// The broad check of a tree run: which files it leaves, what it prints, and that metrics.json,
// tree.json and model.pt agree with each other on classes, pixels and nodes.
TEST_F(RunnersTest, TrainSptWritesEveryOutputAndReportsBothModes) {
  const fs::path out = dir_ / "run";
  const Captured c = tovra_cli(tree_args(out));
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  for (const char* name : {"model.pt", "training_history.csv", "tree.json", "ssmwarmed.pt", "metrics.json", "run.json",
                           "checkpoints/root.pt"}) {
    EXPECT_TRUE(fs::exists(out / name)) << name;
  }
  EXPECT_NE(c.out.find("Test split"), std::string::npos);
  EXPECT_NE(c.out.find("root-only"), std::string::npos);
  // Splitting four classes down to single ones takes three nodes with two children each, so three
  // networks are trained: root, root_L and root_R. Single classes need none, which is also why the
  // bundle holds three nodes.
  EXPECT_NE(c.out.find("[node 1/3] 'root'"), std::string::npos) << c.out;
  const nlohmann::json metrics = read_json(out / "metrics.json");
  for (const char* mode : {"root", "tree"}) {
    const double oa = metrics["results"][mode]["OA"].get<double>();
    EXPECT_GE(oa, 0.0);
    EXPECT_LE(oa, 1.0);
    EXPECT_EQ(metrics["results"][mode]["confusion_matrix"]["classes"].size(), 4u);
  }
  // The split and the scores are written separately; equal counts show that the tree was scored on
  // the whole test part, with no pixel dropped.
  EXPECT_EQ(metrics["split"]["test_pixels"].get<int64_t>(), metrics["results"]["tree"]["pixels"].get<int64_t>());
  // The classical model beside the tree: an SVM on the same split, in the report and the bundle.
  EXPECT_EQ(metrics["results"]["classical"]["pixels"], metrics["results"]["tree"]["pixels"]);
  // The arguments name neither a classical model nor a window size, so these two values pin the
  // defaults: an SVM with a window of 5.
  EXPECT_EQ(metrics["classical"]["kind"], "svm");
  EXPECT_EQ(metrics["classical"]["spatial"], 5);
  EXPECT_NE(c.out.find("Classical model: svm"), std::string::npos) << c.out;
  const tovra::rssp::ModelBundle bundle = tovra::rssp::load_bundle(out / "model.pt");
  EXPECT_EQ(bundle.kind, "train_spt");
  ASSERT_TRUE(bundle.classical);
  EXPECT_EQ(bundle.classical->classes, (std::vector<int64_t>{1, 2, 3, 4}));
  ASSERT_EQ(bundle.nodes.size(), 3u);
  // Parents come before their children in the bundle, and the order is part of what is checked.
  EXPECT_EQ(bundle.nodes[0].first, "root");
  EXPECT_EQ(bundle.nodes[1].first, "root_L");
  ASSERT_TRUE(bundle.encoder);
  EXPECT_EQ(bundle.encoder->d_model, 8);
  EXPECT_EQ(bundle.scene.num_bands, 12);
  EXPECT_EQ(bundle.scene.classes, (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(tovra::rssp::tree_from_json(read_json(out / "tree.json"), "tree").classes, (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST_F(RunnersTest, AResumedRunEndsWithTheSameBundleAndHistory) {
  const fs::path whole = dir_ / "whole";
  ASSERT_EQ(tovra_cli(tree_args(whole)).status, 0);
  // The same run, killed while training root_R: root and root_L are finished, root_R has
  // written some rows, no model yet.
  const fs::path cut = dir_ / "cut";
  // The cut run first goes to its end and is then taken back to an earlier state by hand. This is
  // steadier than killing a process at the right moment, but it relies on equal arguments giving
  // equal runs.
  ASSERT_EQ(tovra_cli(tree_args(cut)).status, 0);
  // Only the checkpoint of root_R goes. Those of root and root_L stay and mark these nodes as
  // finished, and run.json stays so that the settings can be compared on resume.
  fs::remove(cut / "checkpoints" / "root_R.pt");
  fs::remove(cut / "model.pt");
  fs::remove(cut / "metrics.json");
  std::string history = tovra::utils::read_text_file(cut / "training_history.csv");
  // The inner search finds the first row of root_R, the outer one the CRLF that ends it, and + 2
  // steps past those two characters. The kept text thus ends with exactly one whole row of the
  // unfinished node.
  const std::size_t partial = history.find("\r\n", history.find("\nroot_R,")) + 2;
  ASSERT_LT(partial, history.size() + 1);
  history = history.substr(0, partial);
  tovra::utils::write_text_atomically(cut / "training_history.csv", history);

  std::vector<std::string> resume = tree_args(cut);
  // The arguments are otherwise the same as in the first run, since resuming with other settings
  // is refused.
  resume.push_back("--resume");
  const Captured c = tovra_cli(resume);
  ASSERT_EQ(c.status, 0) << c.out << c.err;
  // The two messages show both paths: a finished node is loaded, the unfinished one is trained
  // again from its start.
  EXPECT_NE(c.out.find("'root' restored from its checkpoint"), std::string::npos);
  EXPECT_NE(c.out.find("[node 3/3] 'root_R'"), std::string::npos);

  // Equal text means that the row left by the unfinished node was dropped before training it
  // again. Had it been kept, root_R would have that row twice.
  EXPECT_EQ(tovra::utils::read_text_file(cut / "training_history.csv"),
            tovra::utils::read_text_file(whole / "training_history.csv"));
  tovra::testing::expect_same_weights(tovra::rssp::load_bundle(whole / "model.pt"),
                                      tovra::rssp::load_bundle(cut / "model.pt"));
}

// Threads can change the order in which floating-point sums are formed, and with it the last bits.
// The test therefore uses two threads and compares exactly, once for each precision.
TEST_F(RunnersTest, TwoRunsOnTwoThreadsAreTheSameByteForByte) {
  // bf16 runs under CPU autocast where the CPU has bfloat16 instructions, float32 elsewhere.
  for (const std::string precision : {"float32", "bf16"}) {
    SCOPED_TRACE(precision);
    std::vector<std::vector<std::string>> runs;
    for (const char* name : {"first", "second"}) {
      std::vector<std::string> args = tree_args(dir_ / precision / name);
      // The value follows its option, so it is replaced at the next position. This has to happen
      // before the insert below, because a vector that grows may move its elements and leave the
      // iterator invalid.
      const auto threads = std::find(args.begin(), args.end(), "--threads");
      *(threads + 1) = "2";
      args.insert(args.end(), {"--precision", precision});
      runs.push_back(args);
    }
    for (const auto& args : runs) ASSERT_EQ(tovra_cli(args).status, 0);
    const fs::path first = dir_ / precision / "first", second = dir_ / precision / "second";
    EXPECT_EQ(tovra::utils::read_text_file(first / "training_history.csv"),
              tovra::utils::read_text_file(second / "training_history.csv"));
    tovra::testing::expect_same_weights(tovra::rssp::load_bundle(first / "model.pt"),
                                        tovra::rssp::load_bundle(second / "model.pt"));
    // The encoder file is compared as raw bytes, so its container must be reproducible too, not
    // just the tensors in it. The bundles above are compared by their weights.
    EXPECT_EQ(tovra::testing::read_bytes(first / "ssmwarmed.pt"), tovra::testing::read_bytes(second / "ssmwarmed.pt"));
  }
}

TEST_F(RunnersTest, AnExistingRunIsNeverOverwrittenOrResumedWithOtherSettings) {
  const fs::path out = dir_ / "run";
  ASSERT_EQ(tovra_cli(tree_args(out)).status, 0);
  // Kept as the whole content, so that the last check notices any rewrite of the model by either
  // refused command.
  const std::string model_before = tovra::utils::read_text_file(out / "model.pt");
  const Captured again = tovra_cli(tree_args(out));
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already holds a run"), std::string::npos) << again.err;
  std::vector<std::string> other = tree_args(out);
  // Only the number of epochs changes, from 4 to 5, so the message must name that setting and no
  // other: the closing parenthesis follows it directly.
  other[6] = "5";  // --epochs
  other.push_back("--resume");
  const Captured changed = tovra_cli(other);
  EXPECT_EQ(changed.status, 1);
  EXPECT_NE(changed.err.find("other settings (epochs)"), std::string::npos) << changed.err;
  EXPECT_EQ(tovra::utils::read_text_file(out / "model.pt"), model_before);
}

TEST_F(RunnersTest, TrainPredictAndVisualize) {
  const fs::path out = dir_ / "flat";
  const Captured trained = tovra_cli({"train", "--data", cube_.string(), "--gt", gt_.string(), "--epochs", "4",
                                      "--val-interval", "2", "--ensembles", "1", "--base_filters", "4",
                                      "--num_filters", "2", "--num_blocks", "1", "--threads", "1", "--out-dir",
                                      out.string()});
  ASSERT_EQ(trained.status, 0) << trained.err;
  // The plain train command has no tree and no encoder. Hence there is no warmed encoder file, the
  // bundle has a single node, and the results have no tree entry.
  EXPECT_FALSE(fs::exists(out / "ssmwarmed.pt"));
  const auto bundle = tovra::rssp::load_bundle(out / "model.pt");
  EXPECT_EQ(bundle.kind, "train");
  EXPECT_EQ(bundle.nodes.size(), 1u);
  EXPECT_FALSE(read_json(out / "metrics.json")["results"].contains("tree"));

  const fs::path tree_run = dir_ / "tree";
  ASSERT_EQ(tovra_cli(tree_args(tree_run)).status, 0);
  // predict scores in the precision the run evaluated in (train_spt's default is bf16,
  // predict's float32): in another precision a pixel near a tie may flip.
  const std::string precision = read_json(tree_run / "run.json")["settings"].value("precision", "float32");
  for (const char* mode : {"tree", "root"}) {
    const fs::path pred = dir_ / (std::string("pred_") + mode + ".mat");
    const Captured p = tovra_cli({"predict", "--model", (tree_run / "model.pt").string(), "--data", cube_.string(),
                                  "--gt", gt_.string(), "--mode", mode, "--out", pred.string(), "--threads", "1",
                                  "--precision", precision});
    ASSERT_EQ(p.status, 0) << p.err;
    const torch::Tensor map = tovra::datasets::read_mat_variable(pred, "prediction");
    EXPECT_EQ(map.sizes().vec(), (std::vector<int64_t>{32, 32}));
    // Labels start at 1 and 0 marks a pixel without one. A minimum of at least 1 shows that
    // prediction fills the whole map, not just the labelled pixels.
    EXPECT_GE(map.min().item<int>(), 1);
    EXPECT_LE(map.max().item<int>(), 4);
    // The scores go beside the map under its name without the extension: pred_tree.mat gives
    // pred_tree_metrics.json.
    const nlohmann::json scores = read_json(dir_ / (std::string("pred_") + mode + "_metrics.json"));
    EXPECT_EQ(scores["mode"], mode);
    EXPECT_TRUE(scores["results"].contains("test_split"));
  }
  // The tree prediction scored by predict equals the one train_spt reported.
  const nlohmann::json run_metrics = read_json(tree_run / "metrics.json");
  const nlohmann::json predicted = read_json(dir_ / "pred_tree_metrics.json");
  // The same pixels in the same precision must give the same score. A difference here would mean
  // that predict rebuilds the split, the scaling or the routing in another way than training did.
  EXPECT_DOUBLE_EQ(run_metrics["results"]["tree"]["OA"].get<double>(),
                   predicted["results"]["test_split"]["OA"].get<double>());

  const fs::path pictures = dir_ / "pictures";
  const Captured v = tovra_cli({"visualize", "--pred", (dir_ / "pred_tree.mat").string(), "--gt", gt_.string(),
                                "--data", cube_.string(), "--history", (tree_run / "training_history.csv").string(),
                                "--out-dir", pictures.string()});
  ASSERT_EQ(v.status, 0) << v.err;
  // The curves come from the history file, one picture for each node with rows in it, so the three
  // names also show that the tree run logged all its nodes.
  for (const char* name : {"prediction.png", "ground_truth.png", "errors.png", "false_colour.png", "curves_root.png",
                           "curves_root_L.png", "curves_root_R.png"}) {
    ASSERT_TRUE(fs::exists(pictures / name)) << name;
    // A PNG file starts with the byte 0x89 followed by the letters PNG; the check skips the first
    // byte and compares the next three.
    EXPECT_EQ(tovra::utils::read_text_file(pictures / name).substr(1, 3), "PNG") << name;
  }
}

// Collects the names at one level of a JSON object and leaves out the values, so two reports can
// be compared by layout even though their scores differ.
std::set<std::string> keys_of(const nlohmann::json& j) {
  std::set<std::string> keys;
  for (const auto& item : j.items()) keys.insert(item.key());
  return keys;
}

TEST_F(RunnersTest, ClassicalModelsTrainPredictAndVisualizeAsTheNetworkDoes) {
  const fs::path net = dir_ / "net";
  ASSERT_EQ(tovra_cli({"train", "--data", cube_.string(), "--gt", gt_.string(), "--epochs", "2", "--ensembles", "1",
                       "--base_filters", "4", "--num_filters", "2", "--num_blocks", "1", "--threads", "1", "--out-dir",
                       net.string()})
                .status,
            0);
  // The network's report serves as the pattern for the layout. A key added to the reports of one
  // kind of model but not the other makes the comparison below fail.
  const nlohmann::json net_metrics = read_json(net / "metrics.json");
  // The window sizes differ from the default of 5 on purpose: 3 takes in the neighbouring pixels,
  // 1 uses each pixel alone.
  for (const auto& [model, spatial] : {std::make_pair("svm", "3"), std::make_pair("rf", "1")}) {
    SCOPED_TRACE(model);
    const fs::path out = dir_ / model;
    const Captured trained = tovra_cli({"train", "--model", model, "--spatial", spatial, "--data", cube_.string(),
                                        "--gt", gt_.string(), "--train-ratio", "0.1", "--threads", "1", "--out-dir",
                                        out.string()});
    ASSERT_EQ(trained.status, 0) << trained.err;
    EXPECT_NE(trained.out.find("Classical model: " + std::string(model)), std::string::npos) << trained.out;
    for (const char* name : {"model.pt", "metrics.json", "split.mat", "split.json", "run.json"}) {
      EXPECT_TRUE(fs::exists(out / name)) << name;
    }
    // A classical model is fitted without epochs, so there is no history to write.
    EXPECT_FALSE(fs::exists(out / "training_history.csv"));
    // metrics.json as every run writes it, its scores under "classical".
    const nlohmann::json metrics = read_json(out / "metrics.json");
    std::set<std::string> expected = keys_of(net_metrics);
    // The one key that a classical report has beyond the network's describes the model itself; its
    // scores sit one level down, under results.
    expected.insert("classical");
    EXPECT_EQ(keys_of(metrics), expected);
    EXPECT_EQ(keys_of(metrics["results"]), (std::set<std::string>{"classical"}));
    EXPECT_EQ(keys_of(metrics["results"]["classical"]), keys_of(net_metrics["results"]["root"]));
    EXPECT_EQ(metrics["settings"]["model"], model);
    const tovra::rssp::ModelBundle bundle = tovra::rssp::load_bundle(out / "model.pt");
    EXPECT_EQ(bundle.kind, model);
    // All of the model is in the classical part of the bundle. Code that expects a root node must
    // look at the kind first.
    EXPECT_TRUE(bundle.nodes.empty());

    // predict with model.pt scores the test split as the run did; GeoTIFF map and probabilities.
    const Captured p = tovra_cli({"predict", "--model", (out / "model.pt").string(), "--data", cube_.string(), "--gt",
                                  gt_.string(), "--out", (out / "map.tif").string(), "--probabilities",
                                  (out / "probabilities.tif").string(), "--threads", "1"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.out.find("a classical model, " + std::string(model)), std::string::npos) << p.out;
    const nlohmann::json scores = read_json(out / "map_metrics.json");
    EXPECT_EQ(scores["mode"], "classical");
    // Compares the whole object, confusion matrix included, so it is stricter than a comparison of
    // the overall accuracy.
    EXPECT_EQ(scores["results"]["test_split"], metrics["results"]["classical"]);
    EXPECT_TRUE(fs::exists(out / "probabilities.tif"));
    const Captured v = tovra_cli({"visualize", "--pred", (out / "map.tif").string(), "--gt", gt_.string(), "--out-dir",
                                  (out / "pictures").string()});
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_TRUE(fs::exists(out / "pictures" / "prediction.png"));
  }

  // The SVM beside a tree predicts with --mode classical as its run scored it.
  const fs::path tree_run = dir_ / "tree";
  ASSERT_EQ(tovra_cli(tree_args(tree_run)).status, 0);
  const Captured p = tovra_cli({"predict", "--model", (tree_run / "model.pt").string(), "--data", cube_.string(),
                                "--gt", gt_.string(), "--mode", "classical", "--out", (dir_ / "beside.mat").string(),
                                "--threads", "1"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(read_json(dir_ / "beside_metrics.json")["results"]["test_split"],
            read_json(tree_run / "metrics.json")["results"]["classical"]);
  // The reverse case: a network bundle asked for a classical model it does not hold must fail with
  // a reason and not fall back to the network.
  const Captured none = tovra_cli({"predict", "--model", (net / "model.pt").string(), "--data", cube_.string(),
                                   "--mode", "classical", "--out", (dir_ / "none.mat").string()});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("mode 'classical': this train model holds no classical model"), std::string::npos) << none.err;
}

TEST_F(RunnersTest, TheDispatcherHandsTheRestOfTheLineToTheRunner) {
  // train_rssp is accepted as another name for train_spt, and the help text shows the main name
  // whichever was typed.
  const Captured help = tovra_cli({"train_rssp", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("tovra train_spt"), std::string::npos);
  EXPECT_NE(help.out.find("--ssm-d-model"), std::string::npos);
  const Captured flat = tovra_cli({"train", "--help"});
  EXPECT_EQ(flat.status, 0);
  // The encoder options belong to the tree command alone. Listing them in the help of train would
  // offer settings that it does not take.
  EXPECT_EQ(flat.out.find("--ssm-d-model"), std::string::npos);
  EXPECT_NE(flat.out.find("--base_filters"), std::string::npos);
  const Captured missing = tovra_cli({"train_rssp", "--data", "nowhere.mat", "--gt", "labels.mat", "--out-dir", "x"});
  // An input path that does not exist is caught while the command line is read, hence status 2; a
  // file that exists but has unusable content gives status 1.
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("nowhere.mat"), std::string::npos) << missing.err;
}

// One refused command: a name for the failure report, the arguments, the exit status and a piece
// of the error text. Only a piece is matched, so the wording around it may change.
struct BadCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string message;
};

TEST_F(RunnersTest, BadInputGetsOneClearLine) {
  const fs::path text = dir_ / "notes.mat";
  // The text is long enough to fill a header, so the reader has to reject its content and cannot
  // rely on the length.
  std::ofstream(text) << "not a MAT file, only text that is long enough to look like a header of some sort ....";
  tovra::datasets::write_mat_file(dir_ / "small_gt.mat", {{"gt", torch::ones({16, 16}, torch::kByte)}});
  tovra::datasets::write_mat_file(dir_ / "cube6.mat", {{"cube", torch::rand({32, 32, 6})}});
  // The root has class 4, but its children cover just 1, 2 and 3.
  std::ofstream(dir_ / "bad_tree.json") << R"({"classes": [1, 2, 3, 4], "left": {"classes": [1, 2]}, "right": {"classes": [3]}})";
  std::ofstream(dir_ / "junk.pt") << "junk";
  // A readable archive with a tensor in it but without the parts of a bundle. It tests another
  // path than junk.pt, which cannot be read at all.
  tovra::io::save_state_dict(tovra::io::StateDict{{"w", torch::ones({1})}}, dir_ / "weights.pt");
  // An ordinary file that is used twice below: as the parent of an output folder, which cannot be
  // created there, and as a split file given together with counts.
  std::ofstream(dir_ / "file") << "x";
  const fs::path trained = dir_ / "trained";
  ASSERT_EQ(tovra_cli(tree_args(trained)).status, 0);
  const std::string model = (trained / "model.pt").string();
  // An SVM's model.pt whose classical part was damaged: its decision offsets cut short.
  ASSERT_EQ(tovra_cli({"train", "--model", "svm", "--data", cube_.string(), "--gt", gt_.string(), "--threads", "1",
                       "--out-dir", (dir_ / "svm").string()})
                .status,
            0);
  {
    // A generic dictionary is a handle to shared storage, so the chain of at calls reaches the
    // real inner dictionary and the change shows up in value when it is saved. Four classes make 4
    // × 3 / 2 = 6 pairs; the offsets are cut to 2.
    c10::IValue value = tovra::io::load_ivalue(dir_ / "svm" / "model.pt");
    value.toGenericDict().at("classical").toGenericDict().at("svm").toGenericDict().insert_or_assign(
        "rho", torch::zeros({2}, torch::kDouble));
    tovra::io::save_ivalue(value, dir_ / "damaged_svm.pt");
  }

  const std::vector<std::string> scene = {"--data", cube_.string(), "--gt", gt_.string(), "--epochs", "2", "--threads", "1"};
  // Each case gets its own output folder. If two shared one, whatever the first left there could
  // make the second fail for a reason other than the one it tests.
  auto train = [&](std::vector<std::string> extra, const std::string& out) {
    std::vector<std::string> args = {"train"};
    args.insert(args.end(), scene.begin(), scene.end());
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--out-dir");
    args.push_back((dir_ / out).string());
    return args;
  };
  const std::vector<BadCase> cases = {
      {"unknown option", train({"--epoch", "3"}, "o1"), 2, "--epoch"},
      {"bad loss", train({"--loss", "hinge"}, "o2"), 2, "hinge"},
      {"not a MAT file", {"train", "--data", text.string(), "--gt", gt_.string(), "--out-dir", (dir_ / "o3").string()}, 1, "not a MAT file"},
      {"missing variable", train({"--data-key", "nope", "--labels-key", "sample_scene_gt"}, "o4"), 1, "has no variable 'nope'"},
      {"sizes differ", {"train", "--data", cube_.string(), "--gt", (dir_ / "small_gt.mat").string(), "--out-dir", (dir_ / "o5").string()}, 1, "has shape (16, 16)"},
      {"unwritable output", train({}, "file/sub"), 1, "cannot create the output folder"},
      {"tree file short of a class", {"train_spt", "--data", cube_.string(), "--gt", gt_.string(), "--tree", (dir_ / "bad_tree.json").string(), "--no-router", "--out-dir", (dir_ / "o6").string()}, 1, "not those of its two children"},
      {"no GPU", train({"--device", "cuda"}, "o7"), 1, "no CUDA GPU"},
      {"corrupt model", {"predict", "--model", (dir_ / "junk.pt").string(), "--data", cube_.string(), "--out", (dir_ / "p.mat").string()}, 1, "junk.pt"},
      {"foreign model", {"predict", "--model", (dir_ / "weights.pt").string(), "--data", cube_.string(), "--out", (dir_ / "p.mat").string()}, 1, "not a tovra model"},
      {"band count", {"predict", "--model", model, "--data", (dir_ / "cube6.mat").string(), "--out", (dir_ / "p.mat").string()}, 1, "trained on 12 bands"},
      {"output not .mat", {"predict", "--model", model, "--data", cube_.string(), "--out", (dir_ / "p.txt").string()}, 1, "out must name a .mat or .tif file"},
      {"nothing to draw", {"visualize", "--out-dir", (dir_ / "pics").string()}, 1, "nothing to draw"},
      {"unknown model", train({"--model", "knn"}, "o8"), 2, "knn"},
      {"even window", train({"--model", "svm", "--spatial", "4"}, "o9"), 2, "must be an odd window size of 1 to 4095 pixels, got 4"},
      {"no window", train({"--model", "svm", "--spatial", "0"}, "o10"), 2, "must be an odd window size of 1 to 4095 pixels, got 0"},
      {"unknown classical model", {"train_spt", "--data", cube_.string(), "--gt", gt_.string(), "--classical", "knn", "--out-dir", (dir_ / "o11").string()}, 2, "knn"},
      {"damaged classical part", {"predict", "--model", (dir_ / "damaged_svm.pt").string(), "--data", cube_.string(), "--out", (dir_ / "p.mat").string()}, 1, "damaged_svm.pt' classical model SVM: 'rho' must be a float tensor of shape (6)"},
      {"negative count", train({"--train-per-class", "-2"}, "o12"), 2, "--train-per-class"},
      {"no validation", train({"--train-per-class", "3", "--val-per-class", "0"}, "o13"), 2, "--val-per-class"},
      {"counts and a file", train({"--train-per-class", "3", "--split", (dir_ / "file").string()}, "o14"), 1,
       "cannot be combined with a split file"},
      {"counts and tiles", train({"--train-per-class", "3", "--split-mode", "disjoint"}, "o15"), 1,
       "cannot be combined with the disjoint split mode"},
  };
  for (const BadCase& bc : cases) {
    const Captured c = tovra_cli(bc.args);
    EXPECT_EQ(c.status, bc.status) << bc.name << ": " << c.err;
    EXPECT_NE(c.err.find(bc.message), std::string::npos) << bc.name << ": " << c.err;
    // rfind with position 0 can match only at the start, so this asks whether the error text
    // begins with the program's name.
    EXPECT_EQ(c.err.rfind("tovra ", 0), 0u) << bc.name << ": " << c.err;
    // The one-line rule is checked only for status 1. Usage errors, which end with 2, may print
    // more than the message.
    if (bc.status == 1) {
      EXPECT_EQ(lines_of(c.err).size(), 1u) << bc.name << ": " << c.err;
    }
  }
  // Several of the failed predict commands name this file as their output; none may leave a part
  // of it behind.
  EXPECT_FALSE(fs::exists(dir_ / "p.mat"));
}

// A label, a tree or a file the run cannot use fails before the folder is claimed: no run.json
// is left that would refuse the corrected run (or make --resume refuse the corrected tree).
TEST_F(RunnersTest, ScenesAndTreesAreCheckedBeforeTheFolderIsClaimed) {
  // The stray label is put into a copy of the real ground truth, so everything else about the
  // scene is valid and that one pixel is the sole reason to refuse it.
  const torch::Tensor labels = tovra::datasets::read_mat_variable(gt_, "sample_scene_gt");
  torch::Tensor stray = labels.to(torch::kInt).clone();
  stray[3][5] = 33554432;  // 2^25: once a network of 2^25 classes, killed at 17.5 GB
  tovra::datasets::write_mat_file(dir_ / "stray_gt.mat", {{"gt", stray.to(torch::kInt)}});
  std::ofstream(dir_ / "short_tree.json") << R"({"classes": [1, 2, 3, 4], "left": {"classes": [1, 2]}, "right": {"classes": [3]}})";
  {
    // 30,000 levels (1.5 MB): the reader recursed once per level and crashed.
    std::ofstream deep(dir_ / "deep_tree.json");
    // Opens 30,000 objects, each the left child of the one before, ends the innermost with null
    // and closes them all. The depth lies far beyond the limit of 512 that the message names. The
    // stream closes with this block, before a command reads the file.
    for (int i = 0; i < 30000; ++i) deep << R"({"classes": [1], "left": )";
    deep << "null";
    for (int i = 0; i < 30000; ++i) deep << "}";
  }
  // Opening a FIFO for reading waits until someone writes to it. The command must therefore look
  // at the type of the file before it opens it, or this test would hang.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  // All the cases and the good run at the end share this folder. If one of the refused commands
  // claimed it, the later ones would fail because it already holds a run.
  const fs::path out = dir_ / "run";
  auto with = [&](std::vector<std::string> args, const std::vector<std::string>& extra) {
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  std::vector<std::string> stray_args = tree_args(out);
  stray_args[4] = (dir_ / "stray_gt.mat").string();  // --gt
  const std::vector<BadCase> cases = {
      {"a label of 2^25", stray_args, 1, "pixel (row 3, column 5) holds 33554432"},
      {"a tree short of a class", with(tree_args(out), {"--tree", (dir_ / "short_tree.json").string()}), 1,
       "not those of its two children"},
      {"a tree 30,000 levels deep", with(tree_args(out), {"--tree", (dir_ / "deep_tree.json").string()}), 1,
       "nests deeper than 512 levels"},
      {"a FIFO as the tree", with(tree_args(out), {"--tree", (dir_ / "fifo.json").string()}), 1,
       "it is a FIFO, not a file"},
      {"/dev/zero as the tree", with(tree_args(out), {"--tree", "/dev/zero"}), 1, "it is a device, not a file"},
  };
  for (const BadCase& bc : cases) {
    SCOPED_TRACE(bc.name);
    const Captured c = tovra_cli(bc.args);
    EXPECT_EQ(c.status, bc.status) << c.err;
    EXPECT_NE(c.err.find(bc.message), std::string::npos) << c.err;
    EXPECT_EQ(lines_of(c.err).size(), 1u) << c.err;
    // run.json is what claims a folder, so its absence is the proof that the checks came first.
    EXPECT_FALSE(fs::exists(out / "run.json"));
  }
  // The corrected run goes into the same folder.
  std::ofstream(dir_ / "good_tree.json")
      << R"({"classes": [1, 2, 3, 4], "left": {"classes": [1, 2], "left": {"classes": [1]}, "right": {"classes": [2]}},)"
      << R"( "right": {"classes": [3, 4], "left": {"classes": [3]}, "right": {"classes": [4]}}})";
  // Nothing was cleaned up in between: the refused commands must have left the folder fit for a
  // first run, without --resume.
  const Captured good = tovra_cli(with(tree_args(out), {"--tree", (dir_ / "good_tree.json").string(), "--no-router"}));
  EXPECT_EQ(good.status, 0) << good.err;
}

// No output of a command may be one of its inputs: predict's map over its ground truth used
// to destroy it and score OA 1.0000 against itself.
TEST_F(RunnersTest, AnOutputThatIsAnInputIsRefusedAndTheInputKept) {
  // A real model is needed because the clash of paths must be the only thing wrong with these
  // commands.
  const std::string model = train_small_flat_model().string();
  ASSERT_FALSE(model.empty());
  // A link has another path than its target but is the same file. Comparing path texts would let
  // it through, and the write would then land on the ground truth.
  fs::create_symlink(gt_, dir_ / "gt_link.mat");
  const fs::path user = dir_ / "user_run";
  fs::create_directories(user);
  // The user's tree file lies where the run would write its own tree.json. Its classes add up, so
  // the refusal can come only from the clash of the two paths.
  std::ofstream(user / "tree.json") << R"({"classes": [1, 2, 3, 4], "left": {"classes": [1, 2, 3]}, "right": {"classes": [4]}})";
  fs::create_directories(dir_ / "pics");
  // visualize names its pictures itself, so here the output is never mentioned on the command
  // line: the clash arises from the output folder and the fixed name false_colour.png.
  fs::copy_file(cube_, dir_ / "pics" / "false_colour.png");  // a MAT file is one whatever its name
  // The part shared by the predict cases; each adds its own outputs to a copy.
  const std::vector<std::string> predict = {"predict", "--model", model, "--data", cube_.string(), "--gt", gt_.string()};
  auto with = [](std::vector<std::string> args, const std::vector<std::string>& extra) {
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const std::vector<BadCase> cases = {
      {"--out over --gt", with(predict, {"--out", gt_.string()}), 1, "is the same file as gt"},
      {"--out over --data", with(predict, {"--out", cube_.string()}), 1, "is the same file as data"},
      {"--out over --gt by a link", with(predict, {"--out", (dir_ / "gt_link.mat").string()}), 1,
       "is the same file as gt"},
      {"--out over --gt by another path", with(predict, {"--out", (gt_.parent_path() / "." / gt_.filename()).string()}), 1,
       "is the same file as gt"},
      {"--probabilities over --data", with(predict, {"--out", (dir_ / "p.mat").string(), "--probabilities", cube_.string()}),
       1, "is the same file as data"},
      {"the run's tree.json over --tree",
       with(tree_args(user), {"--tree", (user / "tree.json").string(), "--no-router"}), 1,
       "the run's tree.json '" + (user / "tree.json").string() + "' is the same file as tree"},
      {"a picture over --data",
       {"visualize", "--data", (dir_ / "pics" / "false_colour.png").string(), "--out-dir", (dir_ / "pics").string()}, 1,
       "is the same file as data"},
  };
  // Read before the first command, so the comparisons after the loop cover all the cases together.
  const std::string gt_bytes = tovra::utils::read_text_file(gt_);
  const std::string cube_bytes = tovra::utils::read_text_file(cube_);
  const std::string tree_bytes = tovra::utils::read_text_file(user / "tree.json");
  for (const BadCase& bc : cases) {
    SCOPED_TRACE(bc.name);
    const Captured c = tovra_cli(bc.args);
    EXPECT_EQ(c.status, bc.status) << c.err;
    EXPECT_NE(c.err.find(bc.message), std::string::npos) << c.err;
    EXPECT_EQ(lines_of(c.err).size(), 1u) << c.err;
  }
  EXPECT_EQ(tovra::utils::read_text_file(gt_), gt_bytes);
  EXPECT_EQ(tovra::utils::read_text_file(cube_), cube_bytes);
  EXPECT_EQ(tovra::utils::read_text_file(user / "tree.json"), tree_bytes);
  // The refusal comes before the folder is claimed, so the user can start again there with another
  // tree path.
  EXPECT_FALSE(fs::exists(user / "run.json"));
  // One case names a good map path and a clashing one for the probabilities. All outputs are
  // checked before any is written, so the good one is not produced either.
  EXPECT_FALSE(fs::exists(dir_ / "p.mat"));
  // A model is read only from a regular file: /dev/zero read without end, a FIFO blocked.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.pt").c_str(), 0600), 0);
  // /dev/zero never ends and the FIFO has no writer, so a reader that opened them first would not
  // return. Each must be turned away by its type.
  for (const auto& [file, message] : std::vector<std::pair<std::string, std::string>>{
           {"/dev/zero", "it is a device, not a file"}, {(dir_ / "fifo.pt").string(), "it is a FIFO, not a file"}}) {
    const Captured c = tovra_cli({"predict", "--model", file, "--data", cube_.string(), "--out", (dir_ / "p.mat").string()});
    EXPECT_EQ(c.status, 1) << c.err;
    EXPECT_NE(c.err.find(message), std::string::npos) << c.err;
    EXPECT_EQ(lines_of(c.err).size(), 1u) << c.err;
  }
}

#ifdef TOVRA_BIN
// Two runs started at once into one folder: one trains, the other is refused in one line
// (both used to end with status 0, the history holding rows of both).
TEST_F(RunnersTest, TwoRunsStartedTogetherIntoOneFolderCannotBothGoOn) {
  const fs::path out = dir_ / "shared";
  std::string command;
  // Builds one background subshell for each seed. The status goes to 1.status or 2.status and the
  // error text to the matching .err file; the seed later tells whose run the folder holds.
  for (const char* seed : {"1", "2"}) {
    command += std::string("(") + TOVRA_BIN + " train --data " + cube_.string() + " --gt " + gt_.string() +
               " --epochs 6 --val-interval 2 --ensembles 1 --base_filters 4 --num_filters 2 --num_blocks 1 --threads 1"
               " --seed " + seed + " --out-dir " + out.string() + " > /dev/null 2> " + (dir_ / seed).string() +
               ".err; echo $? > " + (dir_ / seed).string() + ".status) & ";
  }
  // The shell returns once both runs have ended. Its own status says nothing about them, which is
  // why the statuses are read from the files.
  command += "wait";
  ASSERT_EQ(tovra::testing::run_shell(command).status, 0);
  std::vector<int> statuses;
  std::string refusal;
  for (const char* seed : {"1", "2"}) {
    statuses.push_back(std::stoi(tovra::utils::read_text_file(dir_ / (std::string(seed) + ".status"))));
    // Keeps the error text of a run that failed; with one winner, that is the loser's.
    if (statuses.back() != 0) refusal = tovra::utils::read_text_file(dir_ / (std::string(seed) + ".err"));
  }
  // Either run may win the race. Sorting makes the result the same both ways: one success and one
  // refusal.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{0, 1}));
  EXPECT_EQ(lines_of(refusal).size(), 1u) << refusal;
  // The message depends on timing: a loser that arrives while the winner trains finds the folder
  // in use, one that arrives after it has finished finds a completed run.
  EXPECT_TRUE(refusal.find("is in use by another tovra run") != std::string::npos ||
              refusal.find("already holds a run") != std::string::npos)
      << refusal;
  // The folder holds the winner's run alone.
  const nlohmann::json manifest = read_json(out / "run.json");
  // The manifest and the metrics are written at different times. The same seed in both shows that
  // they come from one run.
  const int64_t seed = manifest["settings"]["seed"].get<int64_t>();
  EXPECT_EQ(read_json(out / "metrics.json")["seed"].get<int64_t>(), seed);
}

// Ctrl-C or SIGTERM in the middle of a write leaves no temporary file behind (they stayed
// as .<name>.tmp-<pid>-<n>), and the process still ends by that signal. The command is
// stopped the moment it creates a temporary, then signalled.
TEST_F(RunnersTest, SignalsMidWriteLeaveNoTemporaryFiles) {
  const fs::path model = train_small_flat_model();
  ASSERT_FALSE(model.empty());
  tovra::data::SampleSceneOptions big;
  // A map of 256 × 256 pixels makes the output large enough to be caught during its write. The 12
  // bands and 4 classes match the model, which refuses a cube with another number of bands.
  big.height = big.width = 256;
  big.bands = 12;
  big.classes = 4;
  const fs::path cube = tovra::data::write_sample_scene(dir_ / "big", big).first;
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    const fs::path out = dir_ / ("maps_" + std::to_string(signal_number));
    fs::create_directories(out);
    // The close-on-exec flag keeps the watch out of the command that is started below.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is set before the process starts. Set afterwards, it could miss a temporary that
    // was already created.
    ASSERT_GE(::inotify_add_watch(watch, out.c_str(), IN_CREATE), 0);
    // argv below holds pointers into these strings, so the vector must stay alive and unchanged
    // until the child has called execv.
    const std::vector<std::string> args = {TOVRA_BIN, "predict", "--model", model.string(), "--data",
                                           cube.string(), "--out", (out / "map.tif").string(), "--probabilities",
                                           (out / "probabilities.tif").string(), "--threads", "1"};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv reads the arguments up to a null pointer.
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Between fork and execv the child only redirects its output and starts the program. If that
      // fails it leaves by _exit, so the test's own cleanup does not run a second time in the
      // child.
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // The probabilities' temporary (the larger file): the process is stopped while it writes
    // it, then signalled.
    bool caught = false;
    // The buffer is read through inotify_event pointers below, so it needs the alignment of that
    // type. It holds many events at once.
    alignas(inotify_event) char events[4096];
    pollfd p{watch, POLLIN, 0};
    // Each wait lasts at most 120,000 ms, two minutes. A timeout makes poll return 0 and ends the
    // loop with caught still false.
    while (!caught && ::poll(&p, 1, 120000) > 0) {
      const ssize_t n = ::read(watch, events, sizeof events);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        // Events without a name have length 0 and are passed over. The prefix picks the temporary
        // of the probabilities and ignores that of the map.
        if (e->len > 0 && std::string(e->name).rfind(".probabilities.tif.tmp-", 0) == 0) {
          ::kill(pid, SIGSTOP);
          caught = true;
          break;
        }
        // Records vary in length: a fixed header, then the padded name. With a header of 16 bytes
        // and a name field of 32, the next record starts 48 bytes on.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    ::close(watch);
    // The signal is sent while the process is stopped, so it waits and is acted on as soon as
    // SIGCONT lets the process run. In the other order the write could finish before the signal
    // arrived.
    ASSERT_TRUE(caught) << "no temporary appeared";
    ::kill(pid, signal_number);
    ::kill(pid, SIGCONT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WIFSIGNALED is true only when the signal itself ended the process. A handler that cleans up
    // and then calls exit would fail here, and a calling shell could not tell that the command was
    // interrupted.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    // Looks for the marker anywhere in the name, so a leftover of the map counts as well. Finished
    // outputs may stay.
    for (const auto& entry : fs::directory_iterator(out)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
  }
}
#endif

TEST_F(RunnersTest, EveryRunWritesTheSplitItUsedAndASplitFileIsUsedAsGiven) {
  // The default random split, written by the run, is NumPy's split of the scene.
  const fs::path first = dir_ / "first";
  ASSERT_EQ(tovra_cli(tree_args(first)).status, 0);
  torch::Tensor labels = tovra::datasets::read_mat_variable(gt_, "sample_scene_gt").to(torch::kLong);
  // The arguments of the run set neither ratios nor a seed, so this call pins the defaults: 0.2
  // for training, 0.1 for validation and seed 42.
  const auto numpy = tovra::datasets::split_labelled_pixels(labels, 0.2, 0.1, 42);
  EXPECT_TRUE(torch::equal(tovra::datasets::read_mat_variable(first / "split.mat", "train_mask").to(torch::kLong),
                           tovra::datasets::coords_to_mask(numpy.train_coords, labels)));
  const nlohmann::json split = read_json(first / "split.json");
  EXPECT_EQ(split["mode"], "random");
  EXPECT_EQ(read_json(first / "metrics.json")["split"]["test_pixels"], split["test_pixels"]);

  // Another run on that split file uses exactly its pixels.
  const auto disjoint = tovra::datasets::disjoint_split(labels, 0.3, 0.1, 3, 8);
  tovra::datasets::write_split_file(dir_ / "mine.mat", disjoint, labels);
  std::vector<std::string> args = tree_args(dir_ / "second");
  args.insert(args.end(), {"--split", (dir_ / "mine.mat").string()});
  const Captured c = tovra_cli(args);
  ASSERT_EQ(c.status, 0) << c.err;
  for (const char* mask : {"train_mask", "val_mask", "test_mask"}) {
    EXPECT_TRUE(torch::equal(tovra::datasets::read_mat_variable(dir_ / "second" / "split.mat", mask),
                             tovra::datasets::read_mat_variable(dir_ / "mine.mat", mask)))
        << mask;
  }
  // The mode records where the split came from, not how the file was once made: it says file
  // although the pixels were drawn as tiles.
  EXPECT_EQ(read_json(dir_ / "second" / "split.json")["mode"], "file");
  EXPECT_EQ(read_json(dir_ / "second" / "metrics.json")["results"]["tree"]["pixels"].get<int64_t>(),
            disjoint.test_coords.size(0));

  // predict --split scores the test pixels of that split only (in the run's precision, as
  // the run evaluated them).
  const std::string precision = read_json(dir_ / "second" / "run.json")["settings"].value("precision", "float32");
  const Captured p = tovra_cli({"predict", "--model", (dir_ / "second" / "model.pt").string(), "--data", cube_.string(),
                                "--gt", gt_.string(), "--split", (dir_ / "mine.mat").string(), "--out",
                                (dir_ / "p.mat").string(), "--threads", "1", "--precision", precision});
  ASSERT_EQ(p.status, 0) << p.err;
  const nlohmann::json scores = read_json(dir_ / "p_metrics.json");
  // With a split given by hand the scores are stored under split_test; the model's own split, as
  // in the earlier predict tests, goes under test_split.
  EXPECT_EQ(scores["results"]["split_test"]["pixels"].get<int64_t>(), disjoint.test_coords.size(0));
  EXPECT_DOUBLE_EQ(scores["results"]["split_test"]["OA"].get<double>(),
                   read_json(dir_ / "second" / "metrics.json")["results"]["tree"]["OA"].get<double>());
}

TEST_F(RunnersTest, SplitsByCountsThroughRunsResumeAndPredict) {
  const torch::Tensor labels = tovra::datasets::read_mat_variable(gt_, "sample_scene_gt").to(torch::kLong);
  // Builds a tree run that draws a fixed number of pixels from each class: n to train and m to
  // validate. The rest of each class is left for the test.
  auto counts_args = [&](const fs::path& out, const std::string& n, const std::string& m) {
    std::vector<std::string> args = tree_args(out);
    args.insert(args.end(), {"--train-per-class", n, "--val-per-class", m, "--no-router"});
    return args;
  };
  // Two runs: seeds 42 and 43, each NumPy's count split of its seed, N and M in every file.
  std::vector<std::string> two = counts_args(dir_ / "runs", "5", "3");
  two.insert(two.end(), {"--runs", "2"});
  const Captured c = tovra_cli(two);
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.out.find("Split by counts (5 training and 3 validation pixels per class, seed 42)"), std::string::npos)
      << c.out;
  EXPECT_EQ(c.out.find("warning"), std::string::npos) << c.out;
  for (int64_t k : {1, 2}) {
    const fs::path run = dir_ / "runs" / ("run_" + std::to_string(k));
    // Run k uses the base seed plus k − 1, so 41 + k gives 42 for the first run and 43 for the
    // second.
    const auto numpy = tovra::datasets::per_class_split(labels, 5, 3, 41 + k);
    EXPECT_TRUE(torch::equal(tovra::datasets::read_mat_variable(run / "split.mat", "train_mask").to(torch::kLong),
                             tovra::datasets::coords_to_mask(numpy.train_coords, labels)))
        << k;
    const nlohmann::json split = read_json(run / "split.json");
    EXPECT_EQ(split["mode"], "per_class");
    EXPECT_EQ(split["train_per_class"], 5);
    EXPECT_EQ(split["val_per_class"], 3);
    // Only the settings that shaped the split are recorded. A ratio beside the counts would
    // suggest that it had played a part.
    EXPECT_FALSE(split.contains("train_ratio"));
    for (const auto& cls : split["per_class"]) {
      EXPECT_EQ(cls["train"], 5);
      EXPECT_EQ(cls["val"], 3);
    }
    // The split is reported in two files, and the whole objects must be equal, per-class counts
    // included.
    EXPECT_EQ(read_json(run / "metrics.json")["split"], split);
    EXPECT_EQ(read_json(run / "run.json")["settings"]["split_mode"], "per_class");
  }

  // --resume with other counts, or with the ratios, is refused and names what differs.
  const fs::path one = dir_ / "runs" / "run_1";
  // Only the training count changes, from 5 to 6, so it must be the one setting named.
  std::vector<std::string> other = counts_args(one, "6", "3");
  other.push_back("--resume");
  const Captured changed = tovra_cli(other);
  EXPECT_EQ(changed.status, 1);
  EXPECT_NE(changed.err.find("other settings (train_per_class)"), std::string::npos) << changed.err;
  std::vector<std::string> ratios = tree_args(one);
  ratios.insert(ratios.end(), {"--no-router", "--resume"});
  // The ratios replace the counts here, so more than one setting differs, yet the message names
  // just the mode: the parenthesis closes right after it. --no-router is repeated so that it does
  // not count as a difference.
  EXPECT_NE(tovra_cli(ratios).err.find("other settings (split_mode)"), std::string::npos);

  // predict scores the model's own test split, drawn again from its settings.
  const Captured p = tovra_cli({"predict", "--model", (one / "model.pt").string(), "--data", cube_.string(), "--gt",
                                gt_.string(), "--out", (dir_ / "p.mat").string(), "--threads", "1"});
  ASSERT_EQ(p.status, 0) << p.err;
  // No split is passed to predict, so matching counts show that the recorded counts and seed were
  // enough to draw it again.
  EXPECT_EQ(read_json(dir_ / "p_metrics.json")["results"]["test_split"]["pixels"],
            read_json(one / "split.json")["test_pixels"]);

  // More pixels asked than a class has: all but one train or validate, one is tested, and
  // every class is named in a warning.
  const Captured few = tovra_cli(counts_args(dir_ / "few", "1000", "5"));
  ASSERT_EQ(few.status, 0) << few.err;
  const nlohmann::json few_split = read_json(dir_ / "few" / "split.json");  // alive through the loop
  for (const auto& cls : few_split["per_class"]) {
    const int64_t label = cls["class"].get<int64_t>();
    EXPECT_EQ(cls["test"], 1) << label;
    // A class of 200 pixels would give 199 to training and validation together and 1 to the test.
    // The test does not fix how the 199 are shared out.
    EXPECT_EQ(cls["train"].get<int64_t>() + cls["val"].get<int64_t>() + 1, labels.eq(label).sum().item<int64_t>());
    EXPECT_NE(few.out.find(fmt::format("warning: class {} has {} pixels, too few for 1000 training", label,
                                       labels.eq(label).sum().item<int64_t>())),
              std::string::npos)
        << few.out;
  }
}

// Checks that --runs repeats the training in numbered folders with consecutive seeds, and that
// summary.json can be worked out again from the reports of the single runs.
TEST_F(RunnersTest, DisjointSplitsAndSeveralRunsWithASummary) {
  std::vector<std::string> args = tree_args(dir_ / "runs");
  args.insert(args.end(), {"--split-mode", "disjoint", "--block-size", "8", "--runs", "2", "--no-router"});
  const Captured c = tovra_cli(args);
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.out.find("Disjoint split (8 × 8 pixel tiles)"), std::string::npos);
  EXPECT_NE(c.out.find("Summary over 2 runs"), std::string::npos);
  const nlohmann::json a = read_json(dir_ / "runs" / "run_1" / "metrics.json");
  const nlohmann::json b = read_json(dir_ / "runs" / "run_2" / "metrics.json");
  // Each run records the seed it really used, so one of the two can be repeated alone.
  EXPECT_EQ(a["seed"], 42);
  EXPECT_EQ(b["seed"], 43);
  EXPECT_EQ(read_json(dir_ / "runs" / "run_1" / "split.json")["mode"], "disjoint");
  const nlohmann::json summary = read_json(dir_ / "runs" / "summary.json");
  EXPECT_EQ(summary["runs"], 2);
  for (const char* mode : {"root", "tree"}) {
    for (const char* key : {"OA", "AA", "kappa", "mIoU"}) {
      const double x = a["results"][mode][key].get<double>(), y = b["results"][mode][key].get<double>();
      EXPECT_NEAR(summary["results"][mode][key]["mean"].get<double>(), (x + y) / 2, 1e-12) << mode << key;
      // For two values the population deviation is half their distance: 0.8 and 0.6 give a mean of
      // 0.7 and a deviation of 0.1. The sample formula, which divides by n − 1, would give about
      // 0.141 and fail here.
      EXPECT_NEAR(summary["results"][mode][key]["std"].get<double>(), std::abs(x - y) / 2, 1e-12) << mode << key;
    }
  }
}

}  // namespace
