// Training runs as a library: what `tovra train` and `tovra train_spt` do, callable from
// C++ and Python alike. The command line binds its options straight to these structs.
//
// A run writes into its output folder (its layout: tovra/pipeline/run_folder.h): run.json (the settings, so that --resume continues
// only the run it started), split.mat and split.json (the split it used), tree.json,
// ssmwarmed.pt (the spectral encoder), checkpoints/<node>.pt (every finished node),
// training_history.csv, model.pt (the bundle) and metrics.json (test-split scores of
// root-only and tree prediction, settings, versions, timings). Several runs (`runs` > 1)
// go to run_1/ … run_N/ with seeds seed, seed + 1, …, followed by summary.json.
//
// `train` with model "svm" or "rf" trains a classical model (tovra/classical/classical.h)
// instead of the networks, on the same split, and writes the same files but for the
// networks' own (training_history.csv, tree.json, checkpoints/): model.pt of that kind,
// split.mat, split.json, metrics.json. `train_spt` trains a classical model beside the tree
// (classical.model, or "none"), keeps it in model.pt and scores it in metrics.json
// ("results": "classical") beside root-only and tree prediction.
//
// A folder holds one run: starting a run in a folder that holds one is refused; `resume`
// with the same settings continues it: finished nodes come from their checkpoints, the
// encoder from ssmwarmed.pt, and the run ends with the same model as an uninterrupted one.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "tovra/classical/classical.h"
#include "tovra/datasets/split.h"
#include "tovra/pipeline/run_folder.h"
#include "tovra/pipeline/scene.h"
#include "tovra/rssp/treefit.h"
#include "tovra/runtime/device.h"

namespace tovra::pipeline {

/// One ensemble over all classes of a scene (`tovra train`).
struct TrainOptions {
  SceneOptions scene;
  datasets::SplitSettings split;
  /// The network and its schedule: base_epochs, num_forests (ensemble members), lr, loss,
  /// sizes, patience … The run's plumbing (rssp::NodeRun: the resolved device, node ids, the
  /// history's folder, the clock, the routers' seed, the ranks) the run sets itself.
  rssp::NodeSettings node;
  std::string device = "auto";  ///< auto, cpu, cuda or cuda:N
  int threads = runtime::default_threads();
  std::string out_dir;
  int64_t runs = 1;     ///< complete runs with seeds seed, seed + 1, …
  bool resume = false;  ///< continue the interrupted run in out_dir
  /// Processes on this machine that share the run's nodes and members (this one is rank 0;
  /// `threads` is per process). Ranks started by hand with MASTER_ADDR, MASTER_PORT,
  /// WORLD_SIZE and RANK set join their group instead (pipeline/tree_jobs.h).
  int workers = 1;
  int worker_timeout = 60;  ///< seconds before a silent worker, or an unreachable rank 0, ends the run
  /// "net" (the ensemble of networks), or a classical model in its place: "svm" or "rf"
  /// (`train` only; classical.model follows it).
  std::string model = "net";
  /// The classical model's settings: its features' window and the rest (train with an "svm" or
  /// "rf" model; in train_spt the model beside the tree).
  classical::ClassicalOptions classical;
};

/// The RSSP class tree (`tovra train_spt`): the same, plus the spectral encoder, the class
/// tree and the routers. node.ssm_d_model is the encoder's width, node.leaf_forests the
/// ensemble cap of two-class nodes.
struct TreeTrainOptions : TrainOptions {
  int64_t ssm_d_state = 16;
  int64_t ssm_epochs = 300;
  double ssm_lr = 0.001;     ///< the encoder's pre-training learning rate
  std::string ssm_weights;  ///< pre-trained encoder weights; pre-trains one when empty
  std::string tree_file;    ///< class tree as JSON; built from the training pixels when empty
  bool no_router = false;   ///< no encoder and no routing heads
  /// Tree mode's map filter (rssp::MapFilter): the guided filter's radius (0: none) and ε.
  int64_t map_filter = 0;
  double map_filter_eps = 0.01;

  /// Beside the tree: classical.model "svm", "rf" or "none", on 5 × 5 mean spectra.
  TreeTrainOptions() { classical.spatial = 5; }
};

/// The command line's budget: every parameter of the table (tovra/pipeline/parameters.h) set
/// to its budget column, chosen by measurement on two cores (bench/budget/measure.py and
/// bench/accuracy/run; their tables in the README): learning rate 1e-3 on a cosine decay over
/// 120 epochs, validation every 10 with the best validated epoch kept, one member per node
/// (two-class nodes too), bfloat16 where the CPU has it; every step a fresh draw of 50
/// training pixels a class, in a random flip or quarter turn, with class-balanced weights; no
/// channel dropout, no continuum removal, bands binned by "auto"; for the tree, 50 encoder
/// epochs. The library's own defaults (those of NodeOptions and TreeTrainOptions) are the long
/// GPU-scale budget with one whole-scene step an epoch. `tovra train` and `tovra train_spt`
/// start from it, and Python's train(budget="cpu").
void use_cpu_budget(TrainOptions& options);
void use_cpu_budget(TreeTrainOptions& options);

/// The settings that decide a run's result (what a resumed run must share with its start).
nlohmann::json training_settings(const TrainOptions& options);
nlohmann::json training_settings(const TreeTrainOptions& options);

/// Runs `tovra train`: returns the run's metrics.json, or summary.json for several runs.
nlohmann::json run_training(const TrainOptions& options);

/// Runs `tovra train_spt`: returns the run's metrics.json, or summary.json for several runs.
nlohmann::json run_tree_training(const TreeTrainOptions& options);

}  // namespace tovra::pipeline
