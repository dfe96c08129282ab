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

int64_t tile_halo(int64_t spectral_blocks) {
  // Receptive field of the encoder–decoder, in input pixels each side: two 3×3 convolutions
  // per level (1 pixel each at its scale), a pooling per level down (half a cell), a 2×2
  // transposed convolution per level up (one cell, counted whole): 2 + 1 + 4 + 2 + 8 + 4 +
  // 16 + 8 (encoder and pools) + 32 (bottleneck) + 16 + 16 + 8 + 8 + 4 + 4 + 2 + 2 (up and
  // decoder) = 137; then one pixel per 3×3 spectral block, rounded up to the pooling grid.
  constexpr int64_t kEncoderDecoderField = 137;
  const int64_t field = kEncoderDecoderField + std::max<int64_t>(0, spectral_blocks);
  return (field + 15) / 16 * 16;
}

namespace {

// Whether member_output runs the scene whole rather than by tiles.
bool whole_scene(const SceneWindows& scene, int64_t tile_size) {
  return tile_size == 0 || (tile_size >= scene.height && tile_size >= scene.width);
}

// A member's softmax (or log-softmax) over the scene, whole or by tiles (see
// member_probabilities). `spectra`, when given, is net.spectra() of the whole scene (for a
// whole-scene pass), computed once for every member that shares it.
torch::Tensor member_output(models::HyperspectralNetImpl& net, const SceneWindows& scene, int64_t tile_size, bool log,
                            const torch::Tensor* spectra = nullptr) {
  TORCH_CHECK(tile_size >= 0, "member_probabilities: tile_size must be 0 (whole scene) or positive, got ", tile_size);
  torch::InferenceMode guard;
  const auto normalise = [log](const torch::Tensor& scores) {
    return log ? torch::log_softmax(scores.to(torch::kFloat), 1) : torch::softmax(scores.to(torch::kFloat), 1);
  };
  const int64_t height = scene.height, width = scene.width;
  if (whole_scene(scene, tile_size)) {
    const torch::Tensor scores =
        spectra != nullptr ? net.forward_spectra(*spectra) : net.forward(scene.read(0, height, 0, width));
    return normalise(scores)[0].to(torch::kCPU);
  }
  using torch::indexing::Slice;
  const auto spectral = [&](const torch::Tensor& crop) { return net.spectral_3d->forward(net.spectra(crop)); };
  const auto blocks = static_cast<int64_t>(net.spectral_3d->stack->size());
  // The spectral stack (hundreds of channels a pixel) is the network's heavy part and sees
  // `blocks` neighbours each side; the encoder–decoder behind it sees 137. So the scene's
  // spectral features are computed once, by tiles with a halo of `blocks` (+ 1 for the
  // encoder's first 3×3 convolution), and only the first convolution's few channels are kept
  // for the whole scene; the encoder–decoder then runs over tiles with the wide halo.
  const auto for_tiles = [&](int64_t halo, bool on_grid, const std::function<void(int64_t, int64_t, int64_t, int64_t,
                                                                                   int64_t, int64_t)>& use) {
    for (int64_t r0 = 0; r0 < height; r0 += tile_size) {
      for (int64_t c0 = 0; c0 < width; c0 += tile_size) {
        utils::check_interrupt();
        const int64_t r1 = std::min(height, r0 + tile_size), c1 = std::min(width, c0 + tile_size);
        int64_t top = std::max<int64_t>(0, r0 - halo), left = std::max<int64_t>(0, c0 - halo);
        if (on_grid) top = top / 16 * 16, left = left / 16 * 16;
        use(r0, r1, c0, c1, top, left);
      }
    }
  };
  // Pass 1: the gate's mean of the spectral features over every pixel, summed by tiles.
  torch::Tensor sum;
  for_tiles(blocks, false, [&](int64_t r0, int64_t r1, int64_t c0, int64_t c1, int64_t top, int64_t left) {
    const torch::Tensor y = spectral(scene.read(top, std::min(height, r1 + blocks), left, std::min(width, c1 + blocks)));
    const torch::Tensor part = y.index({Slice(), Slice(), Slice(r0 - top, r1 - top), Slice(c0 - left, c1 - left)})
                                   .sum({2, 3}, false, torch::kDouble);
    sum = sum.defined() ? sum + part : part;
  });
  const torch::Tensor mean = (sum / static_cast<double>(height * width)).to(torch::kFloat);
  const torch::Tensor gate = net.se_block->fc->forward(mean).view({1, -1, 1, 1});
  // Pass 2: the encoder's first convolution of the gated features, for the whole scene.
  torch::Tensor first;
  for_tiles(blocks + 1, false, [&](int64_t r0, int64_t r1, int64_t c0, int64_t c1, int64_t top, int64_t left) {
    const torch::Tensor y =
        spectral(scene.read(top, std::min(height, r1 + blocks + 1), left, std::min(width, c1 + blocks + 1))) * gate;
    const torch::Tensor z = net.encoder->enc1->first(y);
    if (!first.defined()) first = torch::empty({1, z.size(1), height, width}, z.options());
    first.index_put_({Slice(), Slice(), Slice(r0, r1), Slice(c0, c1)},
                     z.index({Slice(), Slice(), Slice(r0 - top, r1 - top), Slice(c0 - left, c1 - left)}));
  });
  // Pass 3: the rest of the encoder–decoder by tiles with the receptive field's halo, read
  // from the pooling grid; each tile's centre kept.
  const int64_t halo = tile_halo(blocks);
  torch::Tensor out;
  for_tiles(halo, true, [&](int64_t r0, int64_t r1, int64_t c0, int64_t c1, int64_t top, int64_t left) {
    auto [bottleneck, skips] = net.encoder->forward_after_first(
        first.index({Slice(), Slice(), Slice(top, std::min(height, r1 + halo)), Slice(left, std::min(width, c1 + halo))}));
    const torch::Tensor p = normalise(net.decoder->forward(bottleneck, skips))[0];
    if (!out.defined()) out = torch::empty({p.size(0), height, width}, torch::kFloat);
    out.index_put_({Slice(), Slice(r0, r1), Slice(c0, c1)},
                   p.index({Slice(), Slice(r0 - top, r1 - top), Slice(c0 - left, c1 - left)}).to(torch::kCPU));
  });
  return out;
}

}  // namespace

SceneWindows windows_of(const torch::Tensor& x) {
  TORCH_CHECK(x.dim() == 4 && x.size(0) == 1, "member_probabilities: expected (1, B, H, W), got ", x.sizes());
  SceneWindows scene;
  scene.bands = x.size(1);
  scene.height = x.size(2);
  scene.width = x.size(3);
  scene.read = [x](int64_t top, int64_t bottom, int64_t left, int64_t right) {
    using torch::indexing::Slice;
    return x.index({Slice(), Slice(), Slice(top, bottom), Slice(left, right)});
  };
  return scene;
}

torch::Tensor member_probabilities(models::HyperspectralNetImpl& net, const torch::Tensor& x, int64_t tile_size) {
  return member_output(net, windows_of(x), tile_size, /*log=*/false);
}

torch::Tensor member_probabilities(models::HyperspectralNetImpl& net, const SceneWindows& scene, int64_t tile_size) {
  return member_output(net, scene, tile_size, /*log=*/false);
}

torch::Tensor member_log_probabilities(models::HyperspectralNetImpl& net, const torch::Tensor& x,
                                       int64_t tile_size) {
  return member_output(net, windows_of(x), tile_size, /*log=*/true);
}

namespace {

// The router of a node that has one, loaded and in evaluation mode.
SSSRRouter router_of(const std::string& name, const TrainedNode& node) {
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
      const torch::Tensor* shared = nullptr;
      if (whole_scene(scene, tile_size)) {
        torch::Tensor& s = spectra[net->removes_continuum()];
        if (!s.defined()) s = net->spectra(on_device.read(0, scene.height, 0, scene.width));
        shared = &s;
      }
      const models::CpuBfloat16Scope precision(bfloat16 && device.is_cpu());
      out.members.push_back(member_output(*net, on_device, tile_size, /*log=*/false, shared));
    }
    if (root_only) break;
  }
  return outputs;
}

}  // namespace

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
      if (node.router_state) outputs[name].router = router_of(name, node)->forward(fingerprints);
    }
  }
  return outputs;
}

SceneOutputs scene_outputs(const ModelBundle& bundle, const SceneWindows& scene, const Fingerprints& fingerprints,
                           const torch::Device& device, bool root_only, int64_t tile_size, bool bfloat16) {
  SceneOutputs outputs = member_outputs(bundle, scene, device, root_only, tile_size, bfloat16);
  if (!fingerprints || root_only) return outputs;
  std::vector<std::pair<std::string, SSSRRouter>> routers;
  for (const auto& [name, node] : bundle.nodes) {
    if (!node.router_state) continue;
    routers.emplace_back(name, router_of(name, node));
    outputs[name].router = torch::empty({scene.height, scene.width}, torch::kFloat);
  }
  if (routers.empty()) return outputs;
  // Fingerprints by strips of rows (about 64 MB of cube each), each strip's routers at once:
  // the (H, W, d) map is never held.
  torch::InferenceMode guard;
  const int64_t strip = datasets::rows_per_strip(scene.width, scene.bands, 4);
  for (int64_t r = 0; r < scene.height; r += strip) {
    const int64_t n = std::min(strip, scene.height - r);
    const torch::Tensor fp = fingerprints(scene.read(r, r + n, 0, scene.width)[0]);
    for (auto& [name, router] : routers) outputs[name].router->narrow(0, r, n).copy_(router->forward(fp));
  }
  return outputs;
}

torch::Tensor ensemble_probabilities(const TrainedNode& node, const torch::Tensor& data,
                                     const torch::Device& device) {
  TORCH_CHECK(data.dim() == 3, "ensemble_probabilities: data must be (B, H, W), got ", data.sizes());
  ModelBundle one;
  one.nodes.emplace_back("node", node);
  return ensemble_of(scene_outputs(one, data, std::nullopt, device).at("node"));
}

torch::Tensor predict_root(const ModelBundle& bundle, const SceneOutputs& outputs) {
  if (bundle.nodes.empty()) throw std::runtime_error("the model holds no trained node");
  const auto& [name, root] = bundle.nodes.front();
  return local_argmax_to_global(ensemble_of(outputs_of(outputs, name)), local_to_global_of(root));
}

torch::Tensor predict_root(const ModelBundle& bundle, const torch::Tensor& data, const torch::Device& device) {
  return predict_root(bundle, scene_outputs(bundle, data, std::nullopt, device, /*root_only=*/true));
}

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
  return torch::tensor(bundle.tree.classes, torch::kLong).index({best});
}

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

torch::Tensor predict_tree(const ModelBundle& bundle, const torch::Tensor& data,
                           const std::optional<torch::Tensor>& fp_map, const torch::Device& device) {
  return predict_tree(bundle, scene_outputs(bundle, data, fp_map, device));
}

}  // namespace tovra::rssp
