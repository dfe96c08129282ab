// The training runners: `train` (one ensemble over all classes) and `train_spt` (the RSSP
// class tree). Both load the scene, train, write the model bundle, the history, the tree
// and the metrics into --out-dir, and print a per-class report of the test split.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common.h"

namespace tovra::cli::commands {

struct TrainingArgs {
  SceneArgs scene;
  std::string loss = "ce";
  double focal_gamma = 2.0;
  int64_t epochs = 300;
  double lr = 1e-4;
  int64_t warmup_epochs = 0;
  int64_t val_interval = 20;
  int64_t patience = 50;
  int64_t min_epochs = 40;
  int64_t ensembles = 5;
  int64_t base_filters = 32;
  int64_t num_filters = 8;
  int64_t num_blocks = 3;
  std::string device = "auto";
  int threads = default_threads();
  std::string out_dir;
  int64_t runs = 1;  ///< complete runs with seeds seed, seed + 1, … into run_1/ … run_N/
  // The tree runner's own.
  int64_t leaf_ensembles = 3;
  int64_t ssm_d_model = 64;
  int64_t ssm_d_state = 16;
  int64_t ssm_epochs = 300;
  std::string ssm_weights;
  std::string tree;
  bool no_router = false;
  bool resume = false;
};

/// Registers the options of `train`, and with `tree` those of `train_spt` too.
void add_training_options(CLI::App& app, TrainingArgs& args, bool tree);

/// The settings that decide the result (what a resumed run must share with its start).
nlohmann::json training_settings(const TrainingArgs& args, bool tree);

/// Runs `train` (tree = false) or `train_spt` (tree = true), --runs times; returns the exit
/// status.
int run_training(const TrainingArgs& args, bool tree);

/// One complete run into args.out_dir; returns its metrics.json.
nlohmann::json run_once(const TrainingArgs& args, bool tree);

/// The summary of several runs' metrics: mean and population standard deviation of OA, AA,
/// kappa and mIoU, and mean per-class accuracy, for every prediction mode.
nlohmann::json summarise_runs(const std::vector<nlohmann::json>& metrics);

}  // namespace tovra::cli::commands
