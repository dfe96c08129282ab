// The stages of one training run, in the order run_once (training.cpp) calls them: the run
// folder opened, the scene and its split, the class tree and the plan of its training, the
// spectral encoder and the fingerprints, the tree, the bundle, the evaluation. Each stage is a
// file of its own in this folder; what one stage hands the next is a struct here.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <torch/types.h>

#include "tovra/models/spectral_ssm.h"
#include "tovra/pipeline/run_folder.h"
#include "tovra/pipeline/scene.h"
#include "tovra/pipeline/training.h"
#include "tovra/rssp/bundle.h"
#include "tovra/runtime/workers.h"
#include "tovra/utils/atomic_file.h"

namespace tovra::pipeline {

/// The settings of a run as the options say, with `tree` telling train_spt from train (what
/// run.json, the bundle and metrics.json record; training.cpp).
nlohmann::json settings_of(const TreeTrainOptions& a, bool tree);

/// What every rank of a run must share (see TreeJobInputs::settings): the settings without the
/// files' paths, and the number of runs (training.cpp).
nlohmann::json rank_settings(const TreeTrainOptions& a, bool tree);

/// The files a run reads, as (keyword, path), which nothing the run writes may be
/// (training.cpp).
std::vector<std::pair<std::string, std::filesystem::path>> run_inputs(const TreeTrainOptions& a);

/// One run as it goes through the stages.
struct RunContext {
  explicit RunContext(const TreeTrainOptions& a) : options(a) {}

  const TreeTrainOptions& options;
  bool tree = false;    ///< train_spt (else train)
  std::string command;  ///< "train_spt" or "train"
  RunFolder folder{std::filesystem::path()};
  torch::Device device = torch::kCPU;
  std::chrono::steady_clock::time_point start;
  double start_wall = 0.0;  ///< the run's start in wall seconds (progress texts)
  /// Rank 0's group (null for one process), and this run's keys in its store.
  std::shared_ptr<runtime::WorkerGroup> group;
  std::string run_key;
  nlohmann::json settings;  ///< settings_of
  bool resuming = false;
  std::unique_ptr<utils::FolderLock> lock;  ///< held for the run's life
  nlohmann::json timings = nlohmann::json::object();  ///< seconds by stage, for metrics.json

  /// Whether the run trains networks (train_spt, or train with model "net").
  bool networks() const { return tree || options.model == "net"; }
  /// Whether the tree's inner nodes train routers on fingerprints.
  bool routers() const { return tree && !options.no_router; }
  /// Whether the workers share each member's tiles (data parallel) instead of taking jobs.
  bool tiles_shared() const { return group && options.node.tile_size > 0; }
};

/// Opens the run folder (run_folder_stage.cpp): creates and locks it, refuses a folder that
/// holds another run or one with other settings, and prints the run's first line.
RunContext open_run(const TreeTrainOptions& a, bool tree, const std::shared_ptr<runtime::WorkerGroup>& group,
                    const std::string& run_key);

/// The scene, its split and the class tree (scene_stage.cpp): loaded and checked before the
/// folder is claimed, so that a damaged file, a bad label or a tree that does not fit the
/// scene leaves no run behind; then run.json, split.mat and split.json.
struct SceneStage {
  Scene scene;
  rssp::ClassTreeNode class_tree;
};
SceneStage scene_stage(RunContext& run);

/// The spectral encoder and the fingerprint map (encoder_stage.cpp): loaded from the given
/// weights (or a resumed run's ssmwarmed.pt), else pre-trained; with workers, offered to them.
struct EncoderStage {
  std::optional<models::SpectralSSMEncoder> encoder;
  std::optional<torch::Tensor> fingerprints;  ///< (H, W, d_model)
};
EncoderStage encoder_stage(RunContext& run, const Scene& scene);

/// A worker rank's copy of rank 0's encoder, as encoder_stage offers it (waits for it).
models::SpectralSSMEncoder encoder_from_rank0(runtime::WorkerGroup& group, const std::string& run_key,
                                              const TreeTrainOptions& a, const torch::Device& device);

/// The tree's training (tree_stage.cpp): begun before the encoder (tree.json, the checkpoints
/// a resumed run finds, the jobs published to the workers), finished after it.
class TreeStage;
struct TreeStageDeleter {
  void operator()(TreeStage* stage) const;
};
using TreeStagePtr = std::unique_ptr<TreeStage, TreeStageDeleter>;
TreeStagePtr begin_tree_stage(RunContext& run, const SceneStage& scene);
rssp::TrainedMap finish_tree_stage(RunContext& run, TreeStage& stage, const EncoderStage& encoder);

/// A bundle of `kind` for the scene, before its model is put in (bundle_stage.cpp).
rssp::ModelBundle bundle_for(const Scene& scene, const TreeTrainOptions& a, const std::string& kind,
                             const nlohmann::json& settings);

/// The run's bundle (bundle_stage.cpp): the tree, its nodes, the encoder and, beside a tree,
/// the classical model on the same split.
rssp::ModelBundle bundle_stage(RunContext& run, const SceneStage& scene, rssp::TrainedMap trained,
                               const EncoderStage& encoder);

/// The run's classical model on its split, said in one line (bundle_stage.cpp).
classical::ClassicalModel fit_run_classical(const Scene& scene, classical::ClassicalOptions options);

/// Tree mode's decisions, model.pt, the test split's scores and metrics.json
/// (evaluation_stage.cpp); returns the metrics.
nlohmann::json evaluation_stage(RunContext& run, const Scene& scene, rssp::ModelBundle& bundle,
                                const EncoderStage& encoder);

/// A classical model in the networks' place (`train` with model "svm" or "rf"): trained,
/// written, scored (evaluation_stage.cpp); returns the metrics.
nlohmann::json classical_run(RunContext& run, const Scene& scene);

/// A rank other than 0 (worker_rank.cpp): reads the scene, takes rank 0's encoder, computes
/// the fingerprints and trains the jobs it claims (or its share of every tile); writes no file.
void serve_run(const TreeTrainOptions& a, bool tree, const std::shared_ptr<runtime::WorkerGroup>& group,
               const std::string& run_key);

}  // namespace tovra::pipeline
