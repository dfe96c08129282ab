// Files tovra writes open in Python (PyTorch, SciPy), and files Python writes open here.
// The checks run Debian's /usr/bin/python3 with python3-torch, -numpy and -scipy.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "support.h"
#include "tovra/datasets/matfile.h"
#include "tovra/io/weights.h"
#include "tovra/cli.h"
#include "tovra/data/sample_scene.h"
#include "tovra/models/cubenet.h"
#include "tovra/rssp/bundle.h"

namespace {

namespace fs = std::filesystem;
using tovra::testing::TempDir;

std::string script(const std::string& name) { return std::string(TOVRA_SOURCE_DIR) + "/tests/interop/" + name; }

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test
// itself. It declares var in the test's scope, where it is dereferenced to get the interpreter's
// command. It expands to two statements, so it cannot be the body of an if without braces.
#define REQUIRE_PYTHON(var)                                                                   \
  const auto var = tovra::testing::python_with_torch();                                       \
  if (!var) GTEST_SKIP() << "/usr/bin/python3 with torch, numpy and scipy is not installed " \
                            "(scripts/setup installs python3-torch python3-numpy python3-scipy)"

TEST(Interop, NetworkWeightsMoveBothWaysWithPython) {
  REQUIRE_PYTHON(python);
  TempDir dir;
  torch::manual_seed(3);
  // The same five numbers, in this order, go to the Python script and to the network rebuilt from
  // its file; all three have to agree or the weights do not fit.
  tovra::models::HyperspectralNet net(6, 3, 2, 1, 4);
  net->train();
  {
    torch::NoGradGuard no_grad;
    // A forward in training mode updates the running mean and variance. Left at their initial
    // values, buffers lost in a file would go unnoticed.
    net->forward(torch::randn({2, 6, 17, 19}));  // batch-norm statistics away from their start
  }
  // In eval mode batch norm uses the stored statistics, so the output depends on the saved buffers
  // as well as the weights.
  net->eval();
  const torch::Tensor x = torch::randn({1, 6, 17, 19});
  torch::Tensor y;
  {
    torch::NoGradGuard no_grad;
    y = net->forward(x);
  }
  tovra::io::save_state_dict(tovra::io::state_dict(*net), dir / "cpp_state.pt");
  c10::Dict<std::string, torch::Tensor> io;
  io.insert("x", x);
  io.insert("y", y);
  tovra::io::save_ivalue(io, dir / "cpp_io.pt");

  // The script takes the directory holding the cpp_ files and leaves its own py_ files there,
  // which the rest of the test reads.
  const auto run = tovra::testing::run_shell(*python + " " + script("net_roundtrip.py") + " " +
                                             dir.path().string() + " 6 3 2 1 4");
  // Fatal, because the files read below exist only if the script succeeded; its output is shown on
  // failure.
  ASSERT_EQ(run.status, 0) << run.out;

  tovra::models::HyperspectralNet back(6, 3, 2, 1, 4);
  tovra::io::load_state_dict(*back, tovra::io::load_state_dict_file(dir / "py_state.pt"));
  back->eval();
  const auto py_io = tovra::io::load_ivalue(dir / "py_io.pt").toGenericDict();
  torch::NoGradGuard no_grad;
  const torch::Tensor ours = back->forward(py_io.at("x").toTensor());
  // A tolerance, not equality: Python's PyTorch and the linked LibTorch may be different builds
  // that round differently.
  EXPECT_LT((ours - py_io.at("y").toTensor()).abs().max().item<float>(), 1e-4);

  // The forms Python users save weights in read as the plain dict does, in the same order.
  const tovra::io::StateDict plain = tovra::io::load_state_dict_file(dir / "py_state.pt");
  auto expect_same = [&](const tovra::io::StateDict& other, const std::string& what) {
    SCOPED_TRACE(what);
    // Compares the order of the keys too. A fatal failure here leaves just this lambda, so the
    // other files are still checked, and the lookups below can rely on each key being present.
    ASSERT_EQ(other.keys(), plain.keys());
    for (const auto& item : plain) {
      EXPECT_TRUE(torch::equal(other[item.key()], item.value())) << item.key();
      // Weights saved from a GPU have to load onto the CPU, also on a machine without one.
      EXPECT_TRUE(other[item.key()].device().is_cpu());
    }
  };
  expect_same(tovra::io::load_state_dict_file(dir / "py_state_module.pt"), "torch.save(model.state_dict())");
  expect_same(tovra::io::load_state_dict_file(dir / "py_state_cuda.pt"), "saved from a GPU");
  const auto checkpoint = tovra::io::load_ivalue(dir / "py_checkpoint.pt").toGenericDict();
  expect_same(tovra::io::state_dict_from_ivalue(checkpoint.at("model"), "checkpoint"), "inside a checkpoint");
  EXPECT_EQ(checkpoint.at("epoch").toInt(), 7);
  // This and the negative offset below do not fit in 32 bits, so pickle stores them in its long
  // integer form instead of the 4-byte one.
  EXPECT_EQ(checkpoint.at("step").toInt(), int64_t{1} << 40);
  EXPECT_EQ(checkpoint.at("offset").toInt(), -(int64_t{1} << 33));
  EXPECT_EQ(checkpoint.at("loss").toDouble(), -0.5);
  // Pickle writes a list of one item with a different opcode (APPEND) than a longer list
  // (APPENDS), so the single name takes its own path through the reader.
  EXPECT_EQ(checkpoint.at("names").toListRef().size(), 1u);
  EXPECT_EQ(checkpoint.at("names").toListRef()[0].toStringRef(), "only");
  EXPECT_TRUE(checkpoint.at("flags").toGenericDict().at("best").toBool());
}

TEST(Interop, MatFilesMoveBothWaysWithScipy) {
  REQUIRE_PYTHON(python);
  TempDir dir;
  // Each element spells out its own index, 100i + 10j + k, so [1, 2, 3] holds 123. A swapped axis
  // or a mix-up of row and column order therefore changes values, and the largest, 123, still fits
  // in a byte.
  const torch::Tensor cube = (torch::arange(2).view({2, 1, 1}) * 100 + torch::arange(3).view({1, 3, 1}) * 10 +
                              torch::arange(4).view({1, 1, 4}))
                                 .to(torch::kDouble);
  tovra::datasets::write_mat_file(dir / "cpp.mat", {{"cube", cube}, {"labels", cube.select(2, 1).to(torch::kByte)}});
  const auto run = tovra::testing::run_shell(*python + " " + script("mat_roundtrip.py") + " " + dir.path().string());
  ASSERT_EQ(run.status, 0) << run.out;

  const fs::path py = dir / "py.mat";
  EXPECT_TRUE(torch::equal(tovra::datasets::read_mat_variable(py, "cube_double"), cube));
  EXPECT_TRUE(torch::equal(tovra::datasets::read_mat_variable(py, "cube_single"), cube.to(torch::kFloat)));
  const torch::Tensor u16 = tovra::datasets::read_mat_variable(py, "cube_uint16");
  // Torch code here holds uint16 data as 32-bit integers: the values 65000 to 65123 would overflow
  // a signed 16-bit type.
  EXPECT_EQ(u16.scalar_type(), torch::kInt);
  EXPECT_TRUE(torch::equal(u16, (cube + 65000).to(torch::kInt)));
  // The values run from -300 to -177, so a lost sign or a single-byte read would show.
  EXPECT_TRUE(torch::equal(tovra::datasets::read_mat_variable(py, "cube_int16"), (cube - 300).to(torch::kShort)));
  EXPECT_TRUE(torch::equal(tovra::datasets::read_mat_variable(py, "cube_uint8"), cube.to(torch::kByte)));
  // The slice holds 0, 10, 20, 100, 110 and 120; the comparison is strict, so just 110 and 120 are
  // true.
  EXPECT_TRUE(torch::equal(tovra::datasets::read_mat_variable(py, "mask"), cube.select(2, 0).gt(100)));
  // Version 4 MAT files hold two-dimensional matrices, hence a slice instead of the whole cube.
  EXPECT_TRUE(torch::equal(tovra::datasets::read_mat_variable(dir / "py_v4.mat", "cube2d"), cube.select(2, 2)));
}

TEST(Interop, PythonRebuildsAMemberFromTheModelBundle) {
  REQUIRE_PYTHON(python);
  TempDir dir;
  // A small scene, with two epochs and one small member below, keeps the training short; the test
  // needs a real bundle, not a good model.
  tovra::data::SampleSceneOptions scene;
  scene.height = 32;
  scene.width = 32;
  scene.bands = 10;
  scene.classes = 3;
  const auto [cube, gt] = tovra::data::write_sample_scene(dir / "scene", scene);
  const std::vector<std::string> args = {"tovra", "train_spt", "--data", cube.string(), "--gt", gt.string(),
                                         "--epochs", "2", "--val-interval", "1", "--ensembles", "1",
                                         "--leaf_ensembles", "1", "--base_filters", "4", "--num_filters", "2",
                                         "--num_blocks", "1", "--ssm-epochs", "1", "--ssm-d-model", "8",
                                         "--ssm-d-state", "4", "--threads", "1", "--out-dir", (dir / "run").string(),
                                         // the network as described, whose members carry five numbers
                                         "--continuum-removal"};
  // Trains through the command line's own entry point in this process, so the bundle is the one a
  // user's run would write.
  ASSERT_EQ(tovra::testing::capture([&] { return tovra::cli::main(args); }).status, 0);
  const auto bundle = tovra::rssp::load_bundle(dir / "run" / "model.pt");
  const auto& member = bundle.nodes.front().second.forests.front();
  // Rebuilds the network from the five numbers stored with the member, not from the arguments
  // above, so the bundle has to describe its own weights.
  tovra::models::HyperspectralNet net(member.num_bands, member.num_classes, member.num_filters, member.num_blocks,
                                      member.base_filters);
  tovra::io::load_state_dict(*net, member.state_dict);
  net->eval();
  torch::manual_seed(5);
  // Ten channels to match the scene's bands. Random values will do, because both sides are given
  // the same x.
  const torch::Tensor x = torch::randn({1, 10, 32, 32});
  c10::Dict<std::string, torch::Tensor> io;
  io.insert("x", x);
  {
    torch::NoGradGuard no_grad;
    io.insert("y", net->forward(x));
  }
  tovra::io::save_ivalue(io, dir / "io.pt");
  // The script gets the bundle and the tensors x and y saved from C++; a non-zero exit status
  // fails the test and shows its output.
  const auto run = tovra::testing::run_shell(*python + " " + script("bundle_member.py") + " " +
                                             (dir / "run" / "model.pt").string() + " " + (dir / "io.pt").string());
  EXPECT_EQ(run.status, 0) << run.out;
}

}  // namespace
