// The spectral encoder (loaded, or pre-trained) and the fingerprint map it makes of the scene.
#include <torch/torch.h>

#include <fmt/format.h>

#include "stages.h"
#include "tovra/io/weights.h"
#include "tovra/pipeline/report.h"
#include "tovra/rssp/ssmwarm.h"
#include "tovra/utils/display.h"

namespace tovra::pipeline {
namespace fs = std::filesystem;

namespace {

// Where rank 0 offers the encoder's weights: the store, as a small value, so that no
// collective ties the ranks together and a lost rank stops no one.
std::string encoder_key(const std::string& run_key) { return run_key + "/encoder"; }

}  // namespace

// Both timings are set to zero first, so a run without routers still records them and returns an
// empty stage; bundle_stage, finish_tree_stage and evaluation_stage test its optionals before
// using them.
EncoderStage encoder_stage(RunContext& run, const Scene& scene) {
  EncoderStage stage;
  run.timings["ssm"] = 0.0;
  run.timings["fingerprints"] = 0.0;
  if (!run.routers()) return stage;
  const TreeTrainOptions& a = run.options;
  const int64_t d_model = a.node.ssm_d_model;
  const auto ssm_start = std::chrono::steady_clock::now();
  const fs::path warmed = run.folder.encoder();
  // Weights named in the options win even when resuming; the run's own file is read only by a
  // resumed run that names none.
  if (!a.ssm_weights.empty() || (run.resuming && fs::exists(warmed))) {
    const std::string from = a.ssm_weights.empty() ? warmed.string() : a.ssm_weights;
    stage.encoder = models::SpectralSSMEncoder(d_model, a.ssm_d_state);
    io::load_state_dict(**stage.encoder, io::load_state_dict_file(from),
                        "spectral encoder weights '" + from + "' (d_model " + std::to_string(d_model) +
                            ", d_state " + std::to_string(a.ssm_d_state) + ")");
    (*stage.encoder)->to(run.device);
    utils::println("Spectral encoder loaded from " + from);
    // A copy in the run folder, because evaluation_stage lists this file as written whenever there
    // is an encoder.
    if (!a.ssm_weights.empty()) io::save_state_dict(io::state_dict(**stage.encoder), warmed);
  } else {
    // Seeded right before pre-training, so that random draws made earlier in the process do not
    // change its result.
    torch::manual_seed(static_cast<uint64_t>(scene.split.seed));
    rssp::PretrainSSMOptions p;
    p.d_model = d_model;
    p.d_state = a.ssm_d_state;
    p.epochs = a.ssm_epochs;
    p.lr = a.ssm_lr;
    p.device = run.device.str();
    // The same path that the resuming test above looks for.
    p.save_path = warmed.string();
    stage.encoder = rssp::pretrain_ssm(scene.data, scene.labels, scene.train_coords, scene.val_coords, p);
  }
  // Set before the fingerprints are computed, so that waiting ranks need not wait for those too.
  // When tiles are shared the key is not set here.
  if (run.group && !run.tiles_shared()) {
    run.group->set(encoder_key(run.run_key), io::ivalue_bytes(io::to_ivalue(io::cpu_state_dict(**stage.encoder))));
  }
  run.timings["ssm"] = seconds_since(ssm_start);
  const auto fp_start = std::chrono::steady_clock::now();
  stage.fingerprints = rssp::fingerprint_map(*stage.encoder, scene.data, run.device);
  run.timings["fingerprints"] = seconds_since(fp_start);
  const torch::Tensor& fp = *stage.fingerprints;
  // The cast drops the fraction: 12.9 seconds are shown as 12, while the timings keep the full
  // value.
  utils::println(fmt::format("Fingerprint map: {} × {} × {} in {}", fp.size(0), fp.size(1), fp.size(2),
                             utils::format_duration(static_cast<int64_t>(run.timings["fingerprints"].get<double>()))));
  return stage;
}

// Rebuilds the encoder from the bytes encoder_stage stored: run_key, ssm_d_model and ssm_d_state
// must equal rank 0's, or the key or the weights' shapes differ.
models::SpectralSSMEncoder encoder_from_rank0(runtime::WorkerGroup& group, const std::string& run_key,
                                              const TreeTrainOptions& a, const torch::Device& device) {
  group.wait_for(encoder_key(run_key));
  const std::string what = "the spectral encoder from rank 0";
  const c10::IValue weights = io::ivalue_from_bytes(group.get(encoder_key(run_key)), what);
  models::SpectralSSMEncoder encoder(a.node.ssm_d_model, a.ssm_d_state);
  io::load_state_dict(*encoder, io::state_dict_from_ivalue(weights, what), what);
  encoder->to(device);
  return encoder;
}

}  // namespace tovra::pipeline
