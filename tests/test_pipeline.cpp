// Training and prediction runs driven through the library's options, as Python drives them.
#include <gtest/gtest.h>
#include <matio.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>
#include <torch/torch.h>

#include <fstream>
#include <functional>

#include "bundles.h"
#include "scenes.h"
#include "support.h"
#include "tovra/data/sample_scene.h"
#include "tovra/datasets/matfile.h"
#include "tovra/models/cubenet.h"
#include "tovra/pipeline/prediction.h"
#include "tovra/pipeline/report.h"
#include "tovra/pipeline/training.h"
#include "tovra/rssp/bundle.h"
#include "tovra/utils/atomic_file.h"
#include "tovra/utils/interrupt.h"

namespace {

namespace fs = std::filesystem;
using tovra::testing::capture;
using tovra::testing::expect_same_weights;
using tovra::testing::TempDir;

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(cube_, gt_) = tovra::testing::write_small_sample_scene(dir_ / "scene");
  }
  void TearDown() override { tovra::utils::set_interrupt_check({}); }

  tovra::pipeline::TreeTrainOptions tree_options(const fs::path& out) const {
    tovra::pipeline::TreeTrainOptions o;
    o.scene.data = cube_.string();
    o.scene.gt = gt_.string();
    o.node.base_epochs = 4;
    o.node.val_interval = 2;
    o.node.num_forests = 1;
    o.node.leaf_forests = 1;
    o.node.base_filters = 4;
    o.node.num_filters = 2;
    o.node.num_blocks = 1;
    o.node.ssm_d_model = 8;
    o.ssm_d_state = 4;
    o.ssm_epochs = 2;
    o.threads = 1;
    o.device = "cpu";
    o.out_dir = out.string();
    return o;
  }
  // Runs `options` until `stop` holds at an interrupt check; whether the run was stopped.
  static bool run_until(const tovra::pipeline::TreeTrainOptions& options, const std::function<bool()>& stop) {
    tovra::utils::set_interrupt_check([&] {
      if (stop()) throw tovra::utils::Interrupted();
    });
    bool stopped = false;
    capture([&] {
      try {
        tovra::pipeline::run_tree_training(options);
      } catch (const tovra::utils::Interrupted&) {
        stopped = true;
      }
    });
    tovra::utils::set_interrupt_check({});
    return stopped;
  }
  fs::path cube_, gt_;
  TempDir dir_;
};

TEST_F(PipelineTest, AnInterruptedRunResumesToTheSameModel) {
  const fs::path whole = dir_ / "whole";
  capture([&] { tovra::pipeline::run_tree_training(tree_options(whole)); });

  // Stop the second run inside root_L: the root is saved, root_L has trained an epoch.
  const fs::path cut = dir_ / "cut";
  int after_root = 0;
  ASSERT_TRUE(run_until(tree_options(cut), [&] { return fs::exists(cut / "checkpoints" / "root.pt") && ++after_root > 1; }));
  EXPECT_TRUE(fs::exists(cut / "checkpoints" / "root.pt"));
  EXPECT_FALSE(fs::exists(cut / "checkpoints" / "root_L.pt"));
  EXPECT_FALSE(fs::exists(cut / "model.pt"));

  // Without resume the folder is refused; with it the run ends as the whole one did.
  EXPECT_THROW((void)capture([&] { tovra::pipeline::run_tree_training(tree_options(cut)); }), std::runtime_error);
  auto resume = tree_options(cut);
  resume.resume = true;
  const auto c = capture([&] { tovra::pipeline::run_tree_training(resume); });
  EXPECT_NE(c.out.find("'root' restored from its checkpoint"), std::string::npos) << c.out;
  EXPECT_EQ(c.out.find("Node 'root' =="), std::string::npos) << "a restored node is not trained again";
  EXPECT_EQ(tovra::utils::read_text_file(cut / "training_history.csv"),
            tovra::utils::read_text_file(whole / "training_history.csv"));
  expect_same_weights(tovra::rssp::load_bundle(whole / "model.pt"), tovra::rssp::load_bundle(cut / "model.pt"));
}

// One process keeps each member of a node as it finishes it, as workers' runs do: a run
// stopped inside a node resumes with the members it had, and ends as the whole run did.
TEST_F(PipelineTest, ARunStoppedInsideANodeKeepsItsFinishedMembers) {
  auto options = [&](const fs::path& out) {
    auto o = tree_options(out);
    o.node.num_forests = 2;
    return o;
  };
  const fs::path whole = dir_ / "whole";
  capture([&] { tovra::pipeline::run_tree_training(options(whole)); });
  EXPECT_FALSE(fs::exists(whole / "checkpoints" / "members")) << "every member went into its node";

  const fs::path cut = dir_ / "cut";
  ASSERT_TRUE(run_until(options(cut), [&] { return fs::exists(cut / "checkpoints" / "members" / "root-0.pt"); }));
  EXPECT_FALSE(fs::exists(cut / "checkpoints" / "root.pt"));

  auto resume = options(cut);
  resume.resume = true;
  const auto c = capture([&] { tovra::pipeline::run_tree_training(resume); });
  EXPECT_NE(c.out.find("node 'root' ensemble 1/2 restored from its checkpoint"), std::string::npos) << c.out;
  EXPECT_EQ(c.out.find("Ensemble 1/2 (node 'root'"), std::string::npos) << "a restored member is not trained again";
  EXPECT_FALSE(fs::exists(cut / "checkpoints" / "members"));
  EXPECT_EQ(tovra::utils::read_text_file(cut / "training_history.csv"),
            tovra::utils::read_text_file(whole / "training_history.csv"));
  expect_same_weights(tovra::rssp::load_bundle(whole / "model.pt"), tovra::rssp::load_bundle(cut / "model.pt"));
}

TEST_F(PipelineTest, BadOptionsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(tovra::pipeline::TreeTrainOptions&)> change;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no output folder", [](auto& o) { o.out_dir.clear(); }, "out_dir"},
      {"no epochs", [](auto& o) { o.node.base_epochs = 0; }, "epochs must be at least 1"},
      {"unknown loss", [](auto& o) { o.node.loss_type = "hinge"; }, "'hinge'"},
      {"validation never", [](auto& o) { o.node.val_interval = 0; }, "val_interval"},
      {"ratio above one", [](auto& o) { o.split.train_ratio = 1.5; }, "train_ratio"},
      {"no threads", [](auto& o) { o.threads = 0; }, "threads"},
      {"unknown device", [](auto& o) { o.device = "tpu"; }, "device must be"},
      {"unknown split mode", [](auto& o) { o.split.mode = "blocks"; }, "'blocks'"},
      {"unknown precision", [](auto& o) { o.node.precision = "fp8"; }, "precision must be 'float32' or 'bf16'"},
  };
  for (const Case& c : cases) {
    const fs::path out = dir_ / (std::string("bad_") + c.name);
    auto o = tree_options(out);
    c.change(o);
    try {
      capture([&] { tovra::pipeline::run_tree_training(o); });
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_FALSE(fs::exists(out / "run.json")) << c.name;
  }
}

// A folder is locked for the run's life (flock on the folder): a second run into it, from
// Python or another process, is refused while the first goes on.
TEST_F(PipelineTest, AFolderInUseByAnotherRunIsRefused) {
  const fs::path out = dir_ / "busy";
  fs::create_directories(out);
  const int held = ::open(out.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  try {
    capture([&] { tovra::pipeline::run_tree_training(tree_options(out)); });
    ADD_FAILURE() << "a second run went on";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("is in use by another tovra run"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(out / "run.json"));
  ::close(held);
}

// A cube the runs cannot use (sparse, a cell, a struct, 2-D or 4-D) got _find_keys's
// several-line text naming no file; a v7.3 file cut short looked like a file without
// variables. The runs' loading says in one line which files hold what.
TEST(SceneFiles, UndetectableKeysAndCutFilesAreOneLineNamingTheFiles) {
  TempDir dir;
  using tovra::datasets::MatFormat;
  using tovra::datasets::write_mat_file;
  const torch::Tensor labels = torch::randint(0, 4, {6, 9}, torch::kLong);
  const torch::Tensor cube = torch::rand({6, 9, 5}, torch::kDouble);
  const fs::path gt = dir / "gt.mat";
  write_mat_file(gt, {{"gt", labels}});
  auto load = [](const fs::path& data, const fs::path& labels_file) {
    tovra::pipeline::SceneOptions o;
    o.data = data.string();
    o.gt = labels_file.string();
    capture([&] { tovra::pipeline::load_scene(o, {}); });
  };
  auto write_with_matio = [&](const fs::path& path, const std::function<matvar_t*()>& make) {
    mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5);
    ASSERT_NE(mat, nullptr);
    matvar_t* var = make();
    ASSERT_NE(var, nullptr);
    ASSERT_EQ(Mat_VarWrite(mat, var, MAT_COMPRESSION_NONE), 0);
    Mat_VarFree(var);
    Mat_Close(mat);
  };
  write_with_matio(dir / "sparse.mat", [] {
    static double values[] = {1.0, 2.0};
    static mat_uint32_t ir[] = {0, 1};
    static mat_uint32_t jc[] = {0, 1, 2};
    mat_sparse_t sparse{};
    sparse.nzmax = 2;
    sparse.ir = ir;
    sparse.nir = 2;
    sparse.jc = jc;
    sparse.njc = 3;
    sparse.ndata = 2;
    sparse.data = values;
    size_t dims[2] = {6, 2};
    return Mat_VarCreate("cube", MAT_C_SPARSE, MAT_T_DOUBLE, 2, dims, &sparse, 0);
  });
  write_with_matio(dir / "cell.mat", [] {
    size_t dims[2] = {1, 1};
    matvar_t* cell = Mat_VarCreate("cube", MAT_C_CELL, MAT_T_CELL, 2, dims, nullptr, 0);
    static double value = 1.0;
    size_t one[2] = {1, 1};
    Mat_VarSetCell(cell, 0, Mat_VarCreate(nullptr, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, one, &value, 0));
    return cell;
  });
  write_with_matio(dir / "struct.mat", [] {
    size_t dims[2] = {1, 1};
    const char* fields[] = {"data"};
    matvar_t* record = Mat_VarCreateStruct("cube", 2, dims, fields, 1);
    static double value = 1.0;
    size_t one[2] = {1, 1};
    Mat_VarSetStructFieldByName(record, "data", 0, Mat_VarCreate(nullptr, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, one, &value, 0));
    return record;
  });
  write_mat_file(dir / "flat.mat", {{"cube", cube.select(2, 0)}});
  write_mat_file(dir / "four.mat", {{"cube", cube.unsqueeze(3)}});
  struct Case {
    const char* name;
    std::string held;
  };
  const std::vector<Case> cases = {
      {"sparse.mat", "'cube' (sparse)"},
      {"cell.mat", "'cube' (1 × 1 cell)"},
      {"struct.mat", "'cube' (1 × 1 struct)"},
      {"flat.mat", "'cube' (6 × 9 double)"},
      {"four.mat", "'cube' (6 × 9 × 5 × 1 double)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      load(dir / c.name, gt);
      ADD_FAILURE() << "loaded";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "cannot tell the cube and the label map apart: '" + (dir / c.name).string() +
                                           "' and '" + gt.string() +
                                           "' hold no three-dimensional variable (the cube, H × W × B); variables: " +
                                           c.held + ", 'gt' (6 × 9 int64); name them with --data-key and --labels-key");
    }
  }
  // A v7.3 file cut short says so, wherever the cut falls.
  write_mat_file(dir / "whole.mat", {{"cube", cube}, {"gt", labels}}, {MatFormat::v73, true});
  const std::string bytes = tovra::testing::read_bytes(dir / "whole.mat");
  for (const std::size_t keep : {bytes.size() - 1, bytes.size() - 600, std::size_t{3000}}) {
    SCOPED_TRACE(keep);
    std::ofstream(dir / "cut.mat", std::ios::binary) << bytes.substr(0, keep);
    try {
      load(dir / "cut.mat", dir / "cut.mat");
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("'" + (dir / "cut.mat").string() + "' is damaged or cut short: its HDF5 "
                                           "data ends at byte " + std::to_string(bytes.size())),
                std::string::npos)
          << e.what();
    }
  }
}

// Every reader of nested data bounds its nesting: JSON stops at 512 levels in the parser,
// class trees at 256 levels in every reader of them (tree.json, model.pt, what rank 0
// publishes), before anything recurses.
TEST(NestedData, DeepNestingIsRefusedBeforeAnythingRecurses) {
  TempDir dir;
  std::ofstream(dir / "deep.json") << std::string(30000, '[') << std::string(30000, ']');
  try {
    tovra::pipeline::read_json(dir / "deep.json", "the file");
    ADD_FAILURE() << "parsed";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "the file '" + (dir / "deep.json").string() + "' nests deeper than 512 levels");
  }
  // A chain of 300 nodes: JSON it may be, a tree it is not.
  nlohmann::json chain = {{"classes", nlohmann::json::array({1})}};
  for (int i = 0; i < 300; ++i) chain = {{"classes", nlohmann::json::array({1})}, {"left", chain}, {"right", nullptr}};
  try {
    tovra::rssp::tree_from_json(chain, "tree file 't.json'");
    ADD_FAILURE() << "read";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "tree file 't.json': the class tree nests deeper than 256 levels");
  }
  c10::IValue tree = tovra::rssp::tree_to_ivalue(tovra::rssp::ClassTreeNode{{1}, nullptr, nullptr});
  for (int i = 0; i < 300; ++i) {
    c10::impl::GenericDict d(c10::StringType::get(), c10::AnyType::get());
    d.insert("classes", c10::List<int64_t>({1}));
    d.insert("left", tree);
    d.insert("right", c10::IValue());
    tree = d;
  }
  EXPECT_THROW(tovra::rssp::tree_from_ivalue(tree, "model.pt"), std::invalid_argument);
}

// Binning "auto" keeps 48 to 95 bands of a hyperspectral file and leaves a few-band one
// whole; the scene records the factor it used, which the bundle and prediction follow.
TEST_F(PipelineTest, AutomaticSpectralBinningFollowsTheBandCount) {
  for (const auto& [bands, factor] : std::vector<std::pair<int64_t, int64_t>>{
           {1, 1}, {12, 1}, {95, 1}, {96, 2}, {103, 2}, {200, 4}, {204, 4}, {224, 4}}) {
    EXPECT_EQ(tovra::pipeline::auto_spectral_binning(bands), factor) << bands << " bands";
  }
  tovra::data::SampleSceneOptions wide;
  wide.height = 32;
  wide.width = 32;
  wide.bands = 100;
  wide.classes = 3;
  const auto [cube, gt] = tovra::data::write_sample_scene(dir_ / "wide", wide);
  tovra::pipeline::TreeTrainOptions o = tree_options(dir_ / "run");
  o.scene.data = cube.string();
  o.scene.gt = gt.string();
  o.scene.spectral_binning = 0;
  tovra::pipeline::Scene scene;
  capture([&] { scene = tovra::pipeline::load_scene(o.scene, o.split); });
  EXPECT_EQ(scene.source_bands, 100);
  EXPECT_EQ(scene.spectral_binning, 2);
  EXPECT_EQ(scene.num_bands, 50);
  o.no_router = true;
  o.classical.model = "none";
  capture([&] { tovra::pipeline::run_tree_training(o); });
  const auto bundle = tovra::rssp::load_bundle(dir_ / "run" / "model.pt");
  EXPECT_EQ(bundle.scene.spectral_binning, 2);
  EXPECT_EQ(bundle.scene.num_bands, 50);
  EXPECT_EQ(bundle.scene.source_bands, 100);
}

TEST_F(PipelineTest, PredictionWithoutAnOutputFileReturnsTheMapAndScores) {
  const fs::path run = dir_ / "run";
  capture([&] { tovra::pipeline::run_tree_training(tree_options(run)); });
  tovra::pipeline::PredictOptions p;
  p.model = (run / "model.pt").string();
  p.data = cube_.string();
  p.gt = gt_.string();
  p.device = "cpu";
  p.threads = 1;
  tovra::pipeline::PredictResult result;
  capture([&] { result = tovra::pipeline::run_prediction(p); });
  EXPECT_EQ(result.mode, "tree");
  ASSERT_EQ(result.prediction.sizes(), (std::vector<int64_t>{32, 32}));
  EXPECT_GE(result.prediction.min().item<int64_t>(), 1);
  EXPECT_LE(result.prediction.max().item<int64_t>(), 4);
  EXPECT_TRUE(result.metrics["results"].contains("all_labelled"));
  EXPECT_TRUE(result.metrics["results"].contains("test_split"));
  // The same map from the loaded bundle and a cube normalised for it.
  const auto bundle = tovra::rssp::load_bundle(run / "model.pt");
  const auto cube = tovra::pipeline::load_cube_for(bundle, cube_).first;
  torch::Tensor again;
  capture([&] { again = tovra::pipeline::predict_map(bundle, cube, "tree", torch::kCPU); });
  EXPECT_TRUE(torch::equal(again, result.prediction));
  EXPECT_THROW(tovra::pipeline::predict_map(bundle, cube, "leaf", torch::kCPU), std::invalid_argument);
  // By tiles: the same map.
  p.tile_size = 16;
  tovra::pipeline::PredictResult tiled;
  capture([&] { tiled = tovra::pipeline::run_prediction(p); });
  EXPECT_TRUE(torch::equal(tiled.prediction, result.prediction));
}

// bfloat16: the 2D layers run in bfloat16 inside the scope and float32 outside it; a run and
// a prediction in bf16 keep float32 weights and probabilities, say so in the settings (a
// float32 run's settings stay as they were, so older runs resume), and map the scene as
// float32 does up to the rounding of bfloat16.
TEST_F(PipelineTest, Bfloat16RunsKeepFloat32WeightsAndMapAsFloat32Does) {
  if (!tovra::models::cpu_has_bfloat16()) GTEST_SKIP() << "this CPU has no bfloat16 instructions";
  const torch::Tensor x = torch::randn({1, 4, 8, 8});
  const torch::Tensor w = torch::randn({3, 4, 3, 3});
  {
    const tovra::models::CpuBfloat16Scope on(true);
    EXPECT_EQ(torch::conv2d(x, w).scalar_type(), torch::kBFloat16);
    const tovra::models::CpuBfloat16Scope off(false);  // changes nothing
    EXPECT_EQ(torch::conv2d(x, w).scalar_type(), torch::kBFloat16);
  }
  EXPECT_EQ(torch::conv2d(x, w).scalar_type(), torch::kFloat);
  // Autocast keeps its bfloat16 copy of a weight until the scope ends, so a scope per forward
  // pass sees the weights as the optimiser left them (one scope over a member's training
  // trained on its first weights: root OA 0.09 on Salinas-A).
  {
    const torch::Tensor weight = w.clone().requires_grad_(true);
    torch::Tensor before, after, stale;
    {
      const tovra::models::CpuBfloat16Scope scope(true);
      before = torch::conv2d(x, weight);
      {
        torch::NoGradGuard no_grad;
        weight.add_(1.0);
      }
      stale = torch::conv2d(x, weight);
    }
    {
      const tovra::models::CpuBfloat16Scope scope(true);
      after = torch::conv2d(x, weight);
    }
    EXPECT_TRUE(torch::equal(before, stale));
    EXPECT_FALSE(torch::allclose(before.to(torch::kFloat), after.to(torch::kFloat)));
  }

  const fs::path fp32 = dir_ / "fp32", bf16 = dir_ / "bf16";
  auto o = tree_options(fp32);
  o.node.base_epochs = 12;
  o.node.val_interval = 4;
  o.node.base_filters = 8;
  o.node.num_filters = 4;
  capture([&] { tovra::pipeline::run_tree_training(o); });
  o.out_dir = bf16.string();
  o.node.precision = "bf16";
  const auto out = capture([&] { tovra::pipeline::run_tree_training(o); });
  EXPECT_NE(out.out.find("precision: bfloat16 autocast for the networks (weights stay float32)"), std::string::npos);
  EXPECT_FALSE(nlohmann::json::parse(tovra::utils::read_text_file(fp32 / "run.json"))["settings"].contains("precision"));
  EXPECT_EQ(nlohmann::json::parse(tovra::utils::read_text_file(bf16 / "run.json"))["settings"]["precision"], "bf16");
  const auto bundle = tovra::rssp::load_bundle(bf16 / "model.pt");
  for (const auto& [name, node] : bundle.nodes) {
    for (const auto& member : node.forests) {
      for (const auto& item : member.state_dict) {
        if (item.value().is_floating_point()) {
          EXPECT_EQ(item.value().scalar_type(), torch::kFloat) << name << " " << item.key();
        }
      }
    }
  }
  // The float32 model predicted in float32 and in bf16.
  tovra::pipeline::PredictOptions p;
  p.model = (fp32 / "model.pt").string();
  p.data = cube_.string();
  p.device = "cpu";
  p.threads = 1;
  p.out = (dir_ / "map32.mat").string();
  p.probabilities = (dir_ / "p32.mat").string();
  tovra::pipeline::PredictResult a, b;
  capture([&] { a = tovra::pipeline::run_prediction(p); });
  p.precision = "bf16";
  p.out = (dir_ / "map16.mat").string();
  p.probabilities = (dir_ / "p16.mat").string();
  capture([&] { b = tovra::pipeline::run_prediction(p); });
  const torch::Tensor p32 = tovra::datasets::read_mat_variable(dir_ / "p32.mat", "probabilities");
  const torch::Tensor p16 = tovra::datasets::read_mat_variable(dir_ / "p16.mat", "probabilities");
  EXPECT_EQ(p16.scalar_type(), torch::kFloat);
  EXPECT_LT((p32 - p16).abs().max().item<float>(), 0.1F);
  EXPECT_GE(a.prediction.eq(b.prediction).to(torch::kFloat).mean().item<float>(), 0.95F);
}

}  // namespace
