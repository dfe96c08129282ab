// The RSSP tree trainer: node datasets, node metrics, progress texts, the training-history
// file, node training and tree training.
//
// Every node of the class tree trains its own seeded ensemble of HyperspectralNet networks
// over its classes only, relabelled locally (the node's classes in ascending global order
// become 1 … k; 0 marks pixels that are not scored), one full-scene optimisation step per
// epoch, with warm-up, a plateau scheduler on the training loss, validation every
// `val_interval` epochs, early stopping and the best validation state kept. Inner nodes
// with fingerprints also train a routing head. Trained weights come back as CPU copies in
// TrainedNode records; the only file written is "training_history.csv".
//
// The pieces it is made of have headers of their own, included here so that this header
// offers everything of the tree trainer: node_dataset.h (NodeDataset), metrics.h
// (compute_node_metrics), progress.h (progress texts, epoch budgets, the member's early
// stop), history.h (the history file) and records.h (TrainedNode, ForestEntry).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <torch/types.h>

#include "tovra/rssp/class_tree.h"
#include "tovra/rssp/history.h"
#include "tovra/rssp/metrics.h"
#include "tovra/rssp/node_dataset.h"
#include "tovra/rssp/progress.h"
#include "tovra/rssp/records.h"
#include "tovra/rssp/treebuild.h"

namespace tovra::rssp {

// ---------------------------------------------------------------------------------------
// Node and tree training

/// How the ranks of a data-parallel run share one member's tiled steps: rank r trains the
/// tiles i with i % world == r (models::tiled_training_step), and `all_reduce_sum` sums
/// tensors in place over the ranks (the gradients and the step's loss), so that every rank
/// takes the same optimiser step. `broadcast` copies rank 0's tensors to every rank in place
/// (the normalisation statistics, which each rank updates from its own tiles). It stays with
/// the trainer, not the network: the network's tiled step takes a rank and a world only, and
/// the collectives belong to the run's worker group.
struct TileShare {
  int64_t rank = 0;
  int64_t world = 1;
  std::function<void(std::vector<torch::Tensor>&)> all_reduce_sum;
  std::function<void(std::vector<torch::Tensor>&)> broadcast;
};

/// What is chosen for a node's training: the networks, their schedule and what each step
/// sees. A run's settings and the run parameters (pipeline/parameters.h) are these.
struct NodeSettings {
  int64_t ssm_d_model = 64;   ///< fingerprint width; the router's d_model
  int64_t base_epochs = 300;  ///< epoch budget of a node holding all classes
  int64_t num_forests = 5;    ///< ensemble size of a node with three or more classes
  int64_t base_filters = 32;
  int64_t num_filters = 8;
  int64_t num_blocks = 3;
  double lr = 0.0001;         ///< learning rate, the peak of the warm-up
  std::string loss_type = "ce";
  double focal_gamma = 2.0;
  int64_t patience = 50;      ///< epochs without validation improvement that end a member
  int64_t min_epochs = 40;    ///< no early stop before this epoch
  int64_t leaf_forests = 3;   ///< cap on the ensemble of a node with at most two classes
  int64_t warmup_epochs = 0;  ///< linear learning-rate warm-up; 0: none
  int64_t val_interval = 20;  ///< validate every this many epochs (and at the last)
  /// What each training step sees (see training_step.h); the defaults are the plain step, the
  /// same scene and pixels every epoch with every pixel counted alike.
  /// Class weights of the loss: "none", "balanced" or "effective".
  std::string class_weighting = "none";
  /// Pixels of each class drawn afresh for every step's loss (0: every training pixel).
  int64_t sample_per_class = 0;
  /// Every step sees the scene in a random one of its eight flips and quarter turns.
  bool augment = false;
  /// Standard deviation of Gaussian noise added afresh to the (normalised) scene at every
  /// step, in units of the scene's own standard deviation; 0: none.
  double input_noise = 0.0;
  /// Train on crops of this many pixels a side around a training pixel of a class drawn
  /// uniformly (class_balanced_crop) instead of the whole scene; 0: the whole scene.
  int64_t crop_size = 0;
  /// "plateau" (ReduceLROnPlateau on the training loss) or "cosine" (cosine decay after the
  /// warm-up).
  std::string lr_schedule = "plateau";
  double weight_decay = 1e-4;  ///< AdamW's decoupled weight decay
  /// The probability of the 2D blocks' channel dropout while training; unset: the network's
  /// own (0.3). With a batch of one scene, Dropout2d drops whole feature maps of the only
  /// image, which slows learning where every step is already drawn afresh.
  std::optional<double> dropout;
  /// Whether the networks divide the spectra by their continuum first (see
  /// models::HyperspectralNetOptions::continuum_removal).
  bool continuum_removal = true;
  /// Nodes below the root start from the root's trained members instead of fresh networks:
  /// every weight and statistic but the classifier's (decoder.out, whose classes differ) is
  /// the root member's (member i of a node takes the root's member i, or its last), and such
  /// a node trains get_node_epochs(warm_start_epochs, …) epochs. 0: fresh networks and the
  /// base_epochs budget, as node training is described.
  int64_t warm_start_epochs = 0;
  /// A warm-started member's learning rate is lr times this (its weights are trained already).
  double warm_start_lr_factor = 0.1;
  /// "float32", or "bf16": the networks' forward passes under CPU bfloat16 autocast where the
  /// CPU has bfloat16 instructions (models::CpuBfloat16Scope); weights stay float32.
  std::string precision = "float32";
  /// Train and validate by tiles of this many pixels a side (0: the whole scene at once); see
  /// models::tiled_training_step.
  int64_t tile_size = 0;
  /// Pixels of context around a training tile, rounded up to the network's pooling grid (16
  /// pixels); -1: the network's whole receptive field (models::tile_halo), so that the step
  /// equals the whole-scene step but for the per-tile statistics.
  int64_t tile_halo = -1;
};

/// Where and as what one node's training runs: set by the run (or by train_node's caller),
/// never part of a run's settings.
struct NodeRun {
  /// "auto" (CUDA when LibTorch sees a GPU, else the CPU), "cpu", "cuda" or "cuda:N"; resolved
  /// once where training starts (runtime::library_device).
  std::string device = "auto";
  std::string node_id = "root";
  /// The trained root the nodes below it start from (train_tree and the runs' jobs set it).
  std::shared_ptr<const TrainedNode> warm_start_from;
  /// Seed of LibTorch's generator before a router trains; unset: the generator as the node's
  /// last member left it. Runners set it, so that a router trains the same wherever it runs.
  std::optional<int64_t> router_seed;
  /// Ranks sharing each tiled step (data parallel); unset: this process alone.
  std::shared_ptr<const TileShare> tile_share;
  std::optional<std::string> out_dir;  ///< folder of the history file; unset: no file
  std::optional<double> global_start;  ///< start of the whole run (wall seconds)
};

/// Keyword values of train_node and train_tree: the node's settings and its run.
struct NodeOptions : NodeSettings, NodeRun {
  NodeOptions() = default;
  /// The settings of a run, with the run's plumbing still to be set.
  NodeOptions(const NodeSettings& settings, NodeRun run = {})  // implicit: a run's settings become its nodes' options
      : NodeSettings(settings), NodeRun(std::move(run)) {}
};

/// Trains one node (see the file comment) and prints its progress.
/// data (B, H, W) float32; labels (H, W) int64; coordinates (N, 2) int64; fp_map
/// (H, W, d) or nullopt (no router). std::invalid_argument for val_interval < 1, before any
/// training.
TrainedNode train_node(const ClassTreeNode& node, const torch::Tensor& data,
                       const torch::Tensor& labels, int64_t total_classes,
                       const torch::Tensor& train_coords, const torch::Tensor& val_coords,
                       const std::optional<torch::Tensor>& fp_map, const NodeOptions& options = {});

/// What one ensemble member of a node hands back: its best state, its best validation mIoU
/// and epoch, whether it stopped early, and its history rows.
struct MemberResult {
  ForestEntry forest;
  double best_val_miou = 0.0;
  int64_t best_epoch = 0;
  bool early_stopped = false;
  std::vector<HistoryRow> history;
};

/// A node's epoch budget: get_node_epochs of base_epochs, or of warm_start_epochs for a node
/// that starts from the root's members (o.warm_start_from set).
int64_t node_epochs(const std::vector<int64_t>& node_classes, int64_t total_classes, const NodeOptions& o);

/// Members of a node holding `node_classes`: num_forests, capped by leaf_forests for a node
/// of at most two classes.
int64_t node_member_count(const std::vector<int64_t>& node_classes, const NodeOptions& o);

/// Whether a node trains a router: it has both children and there are fingerprints.
bool node_has_router(const ClassTreeNode& node, bool with_fingerprints);

/// Trains member `member` (seed 42 + member) of `node` alone, exactly as train_node trains
/// it, printing its progress; writes no file, but hands each history row to `on_row` as it is
/// validated (when set). The pieces below put a node together from its members, so that
/// members can be trained apart (by the workers of a run).
MemberResult train_member(const ClassTreeNode& node, const torch::Tensor& data, const torch::Tensor& labels,
                          int64_t total_classes, const torch::Tensor& train_coords,
                          const torch::Tensor& val_coords, int64_t member, const NodeOptions& options,
                          const std::function<void(const HistoryRow&)>& on_row = {});

/// The banner that opens a node's training (its classes, budget, members, loss and pixels), as
/// train_node prints it.
void print_node_banner(const ClassTreeNode& node, const torch::Tensor& data, const torch::Tensor& labels,
                       int64_t total_classes, const torch::Tensor& train_coords, const torch::Tensor& val_coords,
                       const NodeOptions& options);

/// Trains the router of `node` (seeded with options.router_seed when set); nullopt when the
/// node has too few pixels for one.
std::optional<io::StateDict> train_node_router(const ClassTreeNode& node, const torch::Tensor& labels,
                                               const torch::Tensor& train_coords, const torch::Tensor& val_coords,
                                               const torch::Tensor& fp_map, const NodeOptions& options);

/// The node's closing lines: its members' best mIoU, mean ± std, best, worst, early stops.
void print_node_summary(const std::string& node_id, const std::vector<double>& mious, int64_t early_stops,
                        double node_start);

/// The TrainedNode of `node` from its members' states (in member order) and its router.
TrainedNode assemble_node(const ClassTreeNode& node, int64_t num_bands, std::vector<ForestEntry> forests,
                          std::optional<io::StateDict> router_state, const NodeOptions& options);

/// Trains the nodes of `tree` that trained_nodes names (the root named options.node_id), in
/// its order, each with train_node, with one start time for the whole run; with
/// warm_start_epochs, the nodes below the root start from its trained members.
TrainedMap train_tree(const ClassTreeNode& tree, const torch::Tensor& data,
                      const torch::Tensor& labels, int64_t total_classes,
                      const torch::Tensor& train_coords, const torch::Tensor& val_coords,
                      const std::optional<torch::Tensor>& fp_map, const NodeOptions& options = {});

}  // namespace tovra::rssp
