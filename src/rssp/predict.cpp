/*
 * Runs the trained networks of a model bundle over a hyperspectral scene and turns their outputs
 * into class maps or class probabilities. Both scene_outputs overloads go through one helper that
 * collects each ensemble member's probability map per node, then add a routing map for the nodes
 * that hold router weights. The prediction functions that take SceneOutputs only combine these
 * stored maps, so one pass over the scene can serve several of them; the overloads that take a
 * cube chain the two stages. The first entry of bundle.nodes is treated as the root throughout, so
 * the order of that list matters.
 */
#include "tovra/rssp/predict.h"

#include <torch/torch.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <stdexcept>

#include "tovra/datasets/source.h"
#include "tovra/models/cubenet.h"
#include "node_outputs.h"
#include "tovra/rssp/routehead.h"
#include "tovra/utils/display.h"
#include "tovra/utils/interrupt.h"

namespace tovra::rssp {

using namespace detail;

namespace {

// The router of a node that has one, loaded and in evaluation mode.
SSSRRouter router_of(const std::string& name, const TrainedNode& node) {
  // Precondition: router_state holds a value, as it is dereferenced at once; both callers test it
  // first.
  SSSRRouter router(node.d_model);
  io::load_state_dict(*router, *node.router_state, "router of node '" + name + "'");
  router->eval();
  return router;
}

// Every member of every node (the root alone with `root_only`) over `scene`, whole or by tiles.
SceneOutputs member_outputs(const ModelBundle& bundle, const SceneWindows& scene, const torch::Device& device,
                            bool root_only, int64_t tile_size, bool bfloat16) {
  if (bundle.nodes.empty()) throw std::runtime_error("the model holds no trained node");
  SceneOutputs outputs;
  torch::InferenceMode guard;
  // A copy whose reader also moves every window to the device as float. On the CPU the scene's own
  // reader is used unchanged. The lambda holds the scene by value, so it does not depend on the
  // caller's reference.
  SceneWindows on_device = scene;
  if (!device.is_cpu()) {
    on_device.read = [scene, device](int64_t top, int64_t bottom, int64_t left, int64_t right) {
      return scene.read(top, bottom, left, right).to(device, torch::kFloat);
    };
  }
  // A whole scene's spectra as the members' spectral stacks receive them, by whether they
  // remove the continuum: the same for every member, so computed once (continuum removal is
  // a pass of its own over the cube, a member's forward at most a few times its cost).
  std::map<bool, torch::Tensor> spectra;
  for (const auto& [name, node] : bundle.nodes) {
    if (node.forests.empty()) throw std::runtime_error("node '" + name + "' of the model has no trained member");
    // Checked per node before its networks are built, so a cube with the wrong number of bands
    // stops with both counts in the message instead of a shape error inside a layer.
    if (scene.bands != node.num_bands) {
      throw std::invalid_argument("the model was trained on " + std::to_string(node.num_bands) +
                                  " bands, the cube has " + std::to_string(scene.bands));
    }
    NodeOutputs& out = outputs[name];
    for (const ForestEntry& f : node.forests) {
      utils::check_interrupt();
      models::HyperspectralNet net(models::HyperspectralNetOptions(f.num_bands, f.num_classes)
                                       .num_filters(f.num_filters)
                                       .num_blocks(f.num_blocks)
                                       .base_filters(f.base_filters)
                                       .continuum_removal(f.continuum_removal));
      io::load_state_dict(*net, f.state_dict, "ensemble member of node '" + name + "'");
      net->to(device);
      net->eval();
      // Stays null when the scene is cut into tiles; the members then get no precomputed spectra.
      const torch::Tensor* shared = nullptr;
      if (models::covers_scene(tile_size, scene.height, scene.width)) {
        // operator[] inserts an undefined tensor the first time a flag value is met, and the next
        // line fills it. The map therefore holds at most two cubes, and later members with the
        // same flag reuse theirs.
        torch::Tensor& s = spectra[net->removes_continuum()];
        if (!s.defined()) s = net->spectra(on_device.read(0, scene.height, 0, scene.width));
        shared = &s;
      }
      // Lives until the end of this iteration, so it covers the forward pass below but not the
      // shared spectra above, which are computed before it starts.
      const models::CpuBfloat16Scope precision(bfloat16 && device.is_cpu());
      out.members.push_back(models::scene_probabilities(*net, on_device, tile_size, /*log=*/false, shared));
    }
    // Leaving after the first pass keeps just the root, because the root comes first in
    // bundle.nodes.
    if (root_only) break;
  }
  return outputs;
}

}  // namespace

// Takes a whole (B, H, W) cube, which gets a batch axis and moves to the device in one piece.
// Without fp_map, or with root_only, the router maps stay unset.
SceneOutputs scene_outputs(const ModelBundle& bundle, const torch::Tensor& data,
                           const std::optional<torch::Tensor>& fp_map, const torch::Device& device, bool root_only,
                           int64_t tile_size, bool bfloat16) {
  TORCH_CHECK(data.dim() == 3, "scene_outputs: data must be (B, H, W), got ", data.sizes());
  SceneOutputs outputs = member_outputs(bundle, windows_of(data.unsqueeze(0).to(device, torch::kFloat)), device,
                                        root_only, tile_size, bfloat16);
  if (fp_map && !root_only) {
    torch::InferenceMode guard;
    const torch::Tensor fingerprints = fp_map->to(torch::kCPU, torch::kFloat);
    for (const auto& [name, node] : bundle.nodes) {
      // Fingerprints and router are both on the CPU here, whatever device ran the members. The
      // router reads features from the last axis, so an (H, W, d) map gives an (H, W) result.
      if (node.router_state) outputs[name].router = router_of(name, node)->forward(fingerprints);
    }
  }
  return outputs;
}

// Same result layout as the overload above, but the scene is read by windows and the fingerprints
// are computed on demand from the cube.
SceneOutputs scene_outputs(const ModelBundle& bundle, const SceneWindows& scene, const Fingerprints& fingerprints,
                           const torch::Device& device, bool root_only, int64_t tile_size, bool bfloat16) {
  SceneOutputs outputs = member_outputs(bundle, scene, device, root_only, tile_size, bfloat16);
  if (!fingerprints || root_only) return outputs;
  std::vector<std::pair<std::string, SSSRRouter>> routers;
  for (const auto& [name, node] : bundle.nodes) {
    if (!node.router_state) continue;
    // Routers are loaded once, ahead of the strip loop, so that each strip's fingerprints are
    // computed a single time and shared by all of them.
    routers.emplace_back(name, router_of(name, node));
    // Uninitialised memory: the strip loop below must write every row. It does so because its
    // strips follow one another from row 0 to the scene's height.
    outputs[name].router = torch::empty({scene.height, scene.width}, torch::kFloat);
  }
  if (routers.empty()) return outputs;
  // Fingerprints by strips of rows (about 64 MB of cube each), each strip's routers at once:
  // the (H, W, d) map is never held.
  torch::InferenceMode guard;
  const int64_t strip = datasets::rows_per_strip(scene.width, scene.bands, 4);
  for (int64_t r = 0; r < scene.height; r += strip) {
    // The last strip may be shorter: with 250 rows and strips of 100, the loop handles 100, 100
    // and 50.
    const int64_t n = std::min(strip, scene.height - r);
    const torch::Tensor fp = fingerprints(scene.read(r, r + n, 0, scene.width)[0]);
    // narrow gives a view of rows r to r + n - 1, so copy_ writes straight into the node's full
    // map.
    for (auto& [name, router] : routers) outputs[name].router->narrow(0, r, n).copy_(router->forward(fp));
  }
  return outputs;
}

// Wraps the node in a bundle of its own under a placeholder name, so it takes the same path and
// checks as a full model. No fingerprints are passed, so a router the node may have is not run.
torch::Tensor ensemble_probabilities(const TrainedNode& node, const torch::Tensor& data,
                                     const torch::Device& device) {
  TORCH_CHECK(data.dim() == 3, "ensemble_probabilities: data must be (B, H, W), got ", data.sizes());
  ModelBundle one;
  one.nodes.emplace_back("node", node);
  return ensemble_of(scene_outputs(one, data, std::nullopt, device).at("node"));
}

// The argmax is over the root's local class indices; local_to_global_of supplies the table that
// turns them back into the dataset's labels.
torch::Tensor predict_root(const ModelBundle& bundle, const SceneOutputs& outputs) {
  if (bundle.nodes.empty()) throw std::runtime_error("the model holds no trained node");
  const auto& [name, root] = bundle.nodes.front();
  return local_argmax_to_global(ensemble_of(outputs_of(outputs, name)), local_to_global_of(root));
}

// root_only spares the forward passes of all the other nodes, whose outputs are not needed here.
torch::Tensor predict_root(const ModelBundle& bundle, const torch::Tensor& data, const torch::Device& device) {
  return predict_root(bundle, scene_outputs(bundle, data, std::nullopt, device, /*root_only=*/true));
}

// Chooses between two ways down the tree: votes when the bundle has no fitted decisions, otherwise
// the most probable class of the tree's class probabilities.
torch::Tensor predict_tree(const ModelBundle& bundle, const SceneOutputs& outputs) {
  if (bundle.nodes.empty()) throw std::runtime_error("the model holds no trained node");
  const auto& [root_name, root] = bundle.nodes.front();
  const torch::Tensor root_probs = ensemble_of(outputs_of(outputs, root_name));
  if (!bundle.decisions) {
    utils::println(fmt::format("Tree mode by equal votes: this model (bundle version {}) has no decisions fitted on "
                               "its validation pixels",
                               bundle.version));
    const int64_t h = root_probs.size(1), w = root_probs.size(2);
    return vote_descent(bundle, outputs, root_probs, root, h, w);
  }
  const torch::Tensor best = class_probabilities(bundle, outputs, "tree").argmax(0);
  // The argmax yields positions in tree.classes, not labels. With classes {2, 5, 9}, position 1
  // becomes label 5.
  return torch::tensor(bundle.tree.classes, torch::kLong).index({best});
}

// Mode "root" works for any bundle, since it needs the root's ensemble alone. Mode "tree" also
// needs fitted decisions and throws without them, which is why predict_tree tests for them before
// it calls this.
torch::Tensor class_probabilities(const ModelBundle& bundle, const SceneOutputs& outputs, const std::string& mode) {
  if (bundle.nodes.empty()) throw std::runtime_error("the model holds no trained node");
  const auto& [root_name, root] = bundle.nodes.front();
  const torch::Tensor root_probs = ensemble_of(outputs_of(outputs, root_name));
  const torch::Tensor q_root = restricted(root_probs, global_to_local_of(root), bundle.tree.classes);
  if (mode == "root") return q_root;
  if (mode != "tree") throw std::invalid_argument("mode must be 'tree' or 'root', got '" + mode + "'");
  if (!bundle.decisions) {
    throw std::invalid_argument(fmt::format(
        "this model (bundle version {}) descends its tree by votes, which give no class probabilities; "
        "use the root's (mode 'root') or retrain",
        bundle.version));
  }
  return tree_probabilities(bundle, outputs, root_probs, q_root);
}

// Runs every node, then decides. With fp_map left empty the outputs carry no router maps.
torch::Tensor predict_tree(const ModelBundle& bundle, const torch::Tensor& data,
                           const std::optional<torch::Tensor>& fp_map, const torch::Device& device) {
  return predict_tree(bundle, scene_outputs(bundle, data, fp_map, device));
}

}  // namespace tovra::rssp
