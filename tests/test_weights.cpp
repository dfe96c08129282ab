/*
 * Checks that network weights survive a trip through a file or a CPU copy, and that bad input is
 * refused with an error that names it. The first three tests build small HyperspectralNet modules
 * and compare their state dicts, or feed altered ones to load_state_dict. The last two stay at
 * file level, with unreadable files and a nested value. Tests that write files each use their own
 * TempDir, so none relies on another's output.
 */
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <fstream>

#include "support.h"
#include "tovra/io/weights.h"
#include "tovra/models/cubenet.h"

namespace {

namespace fs = std::filesystem;
using namespace tovra::io;
using tovra::models::HyperspectralNet;
using tovra::testing::TempDir;

TEST(Weights, StateDictRoundTripsThroughAFile) {
  torch::manual_seed(1);
  HyperspectralNet a(6, 3, 2, 1, 4);
  // Make the buffers differ from their initial values.
  a->train();
  a->forward(torch::randn({1, 6, 32, 32}));
  TempDir dir;
  save_state_dict(state_dict(*a), dir / "net.pt");
  const StateDict loaded = load_state_dict_file(dir / "net.pt");
  EXPECT_EQ(loaded.keys(), state_dict(*a).keys());
  // Another seed gives b different starting weights, so the equality below has to come from
  // loading.
  torch::manual_seed(2);
  HyperspectralNet b(6, 3, 2, 1, 4);
  load_state_dict(*b, loaded);
  for (const auto& item : state_dict(*a)) {
    EXPECT_TRUE(torch::equal(item.value(), state_dict(*b)[item.key()])) << item.key();
  }
  // The one training-mode pass on a took this counter from 0 to 1. b has not run yet, so its 1
  // came from the file.
  EXPECT_EQ(state_dict(*b)["spectral_3d.stack.0.block.1.num_batches_tracked"].item<int64_t>(), 1);
  // In eval mode batch norm uses its stored statistics, so equal outputs depend on the loaded
  // buffers too.
  a->eval();
  b->eval();
  const torch::Tensor x = torch::randn({1, 6, 16, 16});
  EXPECT_TRUE(torch::equal(a->forward(x), b->forward(x)));
}

TEST(Weights, CpuCopiesAreIndependentOfTheModule) {
  HyperspectralNet net(6, 3, 2, 1, 4);
  const StateDict copy = cpu_state_dict(*net);
  // Without the clone, before would share storage with copy, and the check would pass even if the
  // update below reached both.
  const torch::Tensor before = copy["decoder.out.bias"].clone();
  {
    // Autograd refuses in-place changes to a leaf parameter that requires grad, hence the guard.
    torch::NoGradGuard no_grad;
    net->decoder->out->bias.add_(1.0);
  }
  EXPECT_TRUE(torch::equal(copy["decoder.out.bias"], before));
  EXPECT_FALSE(copy["decoder.out.bias"].requires_grad());
}

TEST(Weights, LoadingNamesTheFirstBadEntry) {
  HyperspectralNet net(6, 3, 2, 1, 4);
  const StateDict good = cpu_state_dict(*net);
  auto expect_message = [&](const StateDict& state, const std::string& piece) {
    try {
      load_state_dict(*net, state, "HyperspectralNet");
      ADD_FAILURE() << "no error, expected " << piece;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(piece), std::string::npos) << e.what();
    }
  };
  StateDict missing;
  for (const auto& item : good) {
    if (item.key() != "se_block.fc.0.bias") missing.insert(item.key(), item.value());
  }
  expect_message(missing, "HyperspectralNet: missing weight 'se_block.fc.0.bias'");
  StateDict extra = good;
  extra.insert("decoder.extra", torch::ones({1}));
  expect_message(extra, "unexpected weight 'decoder.extra'");
  StateDict wrong = good;
  // Only the first dimension is off, 4 instead of 3.
  wrong["decoder.out.weight"] = torch::ones({4, 4, 1, 1});
  expect_message(wrong, "weight 'decoder.out.weight' has shape (4, 4, 1, 1), expected (3, 4, 1, 1)");
  // A network of another size does not take the weights.
  HyperspectralNet other(7, 3, 2, 1, 4);
  EXPECT_THROW(load_state_dict(*other, good), std::invalid_argument);
}

TEST(Weights, UnreadableFilesAreReportedWithTheirName) {
  TempDir dir;
  EXPECT_THROW(load_state_dict_file(dir / "none.pt"), std::runtime_error);
  // The temporary stream is destroyed at the end of this statement, so the text is on disk before
  // the load.
  std::ofstream(dir / "junk.pt") << "not a zip archive";
  try {
    load_state_dict_file(dir / "junk.pt");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("junk.pt"), std::string::npos);
  }
  // A file that holds something other than a dict of tensors.
  save_ivalue(c10::IValue(int64_t{3}), dir / "int.pt");
  EXPECT_THROW(load_state_dict_file(dir / "int.pt"), std::runtime_error);
}

TEST(Weights, NestedValuesRoundTrip) {
  TempDir dir;
  // AnyType values let one dict mix a string, numbers, None and a list.
  c10::impl::GenericDict dict(c10::StringType::get(), c10::AnyType::get());
  dict.insert("format", std::string("tovra"));
  dict.insert("count", int64_t{3});
  dict.insert("ratio", 0.25);
  dict.insert("none", c10::IValue());
  c10::impl::GenericList list(c10::AnyType::get());
  list.push_back(torch::arange(3));
  dict.insert("list", list);
  save_ivalue(dict, dir / "v.pt");
  const c10::IValue back = load_ivalue(dir / "v.pt");
  const auto d = back.toGenericDict();
  EXPECT_EQ(d.at("format").toStringRef(), "tovra");
  EXPECT_EQ(d.at("count").toInt(), 3);
  EXPECT_DOUBLE_EQ(d.at("ratio").toDouble(), 0.25);
  EXPECT_TRUE(d.at("none").isNone());
  EXPECT_TRUE(torch::equal(d.at("list").toList().get(0).toTensor(), torch::arange(3)));
}

}  // namespace
