// Model bundles read back: every number a member, router or encoder gives must describe the
// weights stored with it, and a number that would build a network far larger than its weights
// is refused before the network is built.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <sys/resource.h>

#include <functional>

#include "support.h"
#include "tovra/io/weights.h"
#include "tovra/models/cubenet.h"
#include "tovra/models/spectral_ssm.h"
#include "tovra/rssp/bundle.h"
#include "tovra/rssp/routehead.h"

namespace {

namespace fs = std::filesystem;
using namespace tovra::rssp;
using tovra::testing::TempDir;

// A two-class tree model with the smallest networks: one member, a router, an encoder.
ModelBundle small_bundle() {
  ModelBundle b;
  // The root holds classes 1 and 2 and has two leaves of one class each. Leaves are marked by
  // their null children.
  b.tree = ClassTreeNode{{1, 2}, std::make_shared<ClassTreeNode>(ClassTreeNode{{1}, nullptr, nullptr}),
                         std::make_shared<ClassTreeNode>(ClassTreeNode{{2}, nullptr, nullptr})};
  TrainedNode n;
  ForestEntry f;
  // The stored weights come from a network built with the same numbers that the fields below
  // record: 3 classes, 3 bands and 1 for the rest. Change both together, or the undamaged bundle
  // stops loading.
  f.state_dict = tovra::io::cpu_state_dict(*tovra::models::HyperspectralNet(3, 3, 1, 1, 1));
  // Local numbers run from 1 in ascending order of class, so classes 1 and 2 map to themselves.
  // With 0 left for no class, two classes make num_classes 3.
  f.global_to_local = {{1, 1}, {2, 2}};
  f.local_to_global = {{1, 1}, {2, 2}};
  f.num_classes = 3;
  f.num_bands = 3;
  f.num_filters = f.num_blocks = f.base_filters = 1;
  n.forests = {f};
  // The router's 4 must match d_model below, as the encoder's 4 and 2 must match the numbers
  // stored beside its weights.
  n.router_state = tovra::io::cpu_state_dict(*SSSRRouter(4));
  n.node_classes = {1, 2};
  n.num_classes = 3;
  n.num_bands = 3;
  n.num_filters = n.num_blocks = n.base_filters = 1;
  n.d_model = 4;
  b.nodes = {{"root", n}};
  b.encoder = EncoderInfo{4, 2, tovra::io::cpu_state_dict(*tovra::models::SpectralSSMEncoder(4, 2))};
  b.scene = {3, 3, {1, 2}, "standard", "cube", "gt", {}};
  return b;
}

// Gives the highest resident memory the process has reached, in bytes; Linux reports it in KiB.
// The figure does not fall when memory is freed, so a difference of two readings shows only growth
// past the earlier peak.
int64_t peak_resident() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

// Each case damages one thing in a good bundle, saves it and expects the load to fail with a
// one-line message that starts with the file's path and holds the case's words.
TEST(Bundle, NumbersThatDoNotDescribeTheWeightsAreRefusedInTovrasWords) {
  TempDir dir;
  save_bundle(small_bundle(), dir / "model.pt");
  // The undamaged bundle must load, or the refusals below would prove nothing. Loading it here
  // also keeps its memory out of the measurement.
  EXPECT_EQ(load_bundle(dir / "model.pt").nodes.size(), 1u);
  struct Case {
    const char* name;
    std::function<void(ModelBundle&)> damage;
    std::string expected;
  };
  // The explicit reference return type matters: without it the lambda would return a copy and the
  // damages would be lost.
  auto member = [](ModelBundle& b) -> ForestEntry& { return b.nodes[0].second.forests[0]; };
  const std::vector<Case> cases = {
      {"num_filters", [&](ModelBundle& b) { member(b).num_filters = 2; },
       "member 0 (num_filters 2, num_blocks 1, base_filters 1, 3 classes, 3 bands): weight "},
      {"num_classes", [&](ModelBundle& b) { member(b).num_classes = 5; },
       "member 0 has 'num_classes' 5 and 'num_bands' 3, its node 3 and 3"},
      {"global_to_local", [&](ModelBundle& b) { member(b).global_to_local = {{1, 2}, {2, 1}}; },
       "member 0: 'global_to_local' and 'local_to_global' must number the node's classes 1 … 2 in ascending order"},
      {"a base of a million filters", [&](ModelBundle& b) { member(b).base_filters = 1000000; },
       "member 0 (num_filters 1, num_blocks 1, base_filters 1000000, 3 classes, 3 bands): its numbers do not describe "
       "its weights"},
      {"no filters", [&](ModelBundle& b) { member(b).num_filters = 0; },
       "'num_filters', 'num_blocks' and 'base_filters' must be at least 1"},
      {"the router's width", [&](ModelBundle& b) { b.nodes[0].second.d_model = 1 << 30; },
       "router (d_model 1073741824): its numbers do not describe its weights"},
      {"the encoder's states", [&](ModelBundle& b) { b.encoder->d_state = 3; },
       "the encoder (d_model 4, d_state 3): weight "},
      {"the scene's bands", [&](ModelBundle& b) { b.scene.num_bands = 4; }, "node 'root' has 3 bands, the scene 4"},
      // The architecture's names and shapes are kept after the first load above: its members
      // are still held to them.
      {"a weight of another shape",
       [&](ModelBundle& b) { member(b).state_dict["spectral_3d.stack.0.block.0.weight"] = torch::zeros({7}); },
       "member 0 (num_filters 1, num_blocks 1, base_filters 1, 3 classes, 3 bands): weight "
       "'spectral_3d.stack.0.block.0.weight' has shape"},
      {"a weight too many", [&](ModelBundle& b) { member(b).state_dict.insert("extra", torch::zeros({1})); },
       "unexpected weight 'extra'"},
      {"a weight missing",
       [&](ModelBundle& b) {
         // Copies the dict entry by entry and leaves one weight out.
         tovra::io::StateDict kept;
         for (const auto& item : member(b).state_dict) {
           if (item.key() != "spectral_3d.stack.0.block.0.weight") kept.insert(item.key(), item.value());
         }
         member(b).state_dict = kept;
       },
       "missing weight 'spectral_3d.stack.0.block.0.weight'"},
  };
  const int64_t before = peak_resident();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bundle for each case, so that damages do not add up.
    ModelBundle b = small_bundle();
    c.damage(b);
    save_bundle(b, dir / "damaged.pt");
    try {
      load_bundle(dir / "damaged.pt");
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      // Searching backwards from position 0 can match only at the start, so this tests a prefix.
      EXPECT_EQ(message.rfind("cannot use model '" + (dir / "damaged.pt").string() + "'", 0), 0u) << message;
      EXPECT_NE(message.find(c.expected), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
  // The limit is 200 MiB. A width of 1 << 30 would need 4 GiB for a single row of floats, so
  // building such a network before checking it would show here.
  EXPECT_LT(peak_resident() - before, int64_t{200} << 20) << "a network was built from numbers its weights do not hold";
  // Checkpoints and workers' results are read by the same reader.
  ModelBundle b = small_bundle();
  // The same mismatch as the first case, handed over as a value instead of a file. The error is
  // then std::invalid_argument, without the file's wording around it.
  member(b).num_filters = 2;
  EXPECT_THROW(trained_node_from_ivalue(to_ivalue(b.nodes[0].second), "checkpoint"), std::invalid_argument);
}

}  // namespace
