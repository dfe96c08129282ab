// What a worker rank (any rank but 0) does in a run: the scene read here, rank 0's encoder
// taken when a router job needs it, and the jobs it claims (or its share of every tile).
#include <torch/torch.h>

#include <fmt/format.h>

#include "stages/stages.h"
#include "tovra/rssp/progress.h"
#include "tovra/rssp/ssmwarm.h"
#include "tovra/runtime/cpu_allocator.h"
#include "tovra/runtime/device.h"
#include "tovra/utils/display.h"
#include "tree_jobs.h"

namespace tovra::pipeline {

void serve_run(const TreeTrainOptions& a, bool tree, const std::shared_ptr<runtime::WorkerGroup>& shared_group,
               const std::string& run_key) {
  runtime::WorkerGroup& group = *shared_group;
  const torch::Device device = runtime::resolve_device(a.device);
  runtime::set_compute_threads(a.threads);
  utils::println(fmt::format("{}: worker rank {} of {}, device {}, {} thread(s)", tree ? "train_spt" : "train",
                             group.rank(), group.size(), device.str(), a.threads));
  const Scene scene = load_scene(a.scene, a.split);
  rssp::NodeOptions o = a.node;
  o.device = device.str();
  o.global_start = rssp::wall_seconds();
  o.router_seed = scene.split.seed;
  if (a.node.tile_size > 0) {
    // A tiled run: this rank trains a share of every member's tiles, and needs no encoder
    // (an error reaches rank 0 through run()'s report).
    serve_tiled_run(shared_group, run_key, scene, o, rank_settings(a, tree));
    return;
  }
  // Members need no encoder: this rank trains them while rank 0 pre-trains it; the first
  // router job waits for rank 0's weights.
  const bool routers = tree && !a.no_router;
  std::optional<torch::Tensor> fp_map;
  const auto fingerprints = [&]() -> const torch::Tensor& {
    if (!fp_map) {
      if (!routers) throw std::runtime_error("rank 0 gave a router job to a rank started with no_router (--no-router)");
      models::SpectralSSMEncoder encoder = encoder_from_rank0(group, run_key, a, device);
      fp_map = rssp::fingerprint_map(encoder, scene.data, device);
    }
    return *fp_map;
  };
  try {
    serve_tree_jobs(group, run_key, TreeJobInputs{scene, routers, fingerprints, o, rank_settings(a, tree)});
  } catch (const std::exception& error) {
    group.report_failure(error.what());
    throw;
  }
}

}  // namespace tovra::pipeline
