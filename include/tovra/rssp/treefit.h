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
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <torch/data/datasets/base.h>
#include <torch/types.h>

#include "tovra/io/weights.h"
#include "tovra/rssp/class_tree.h"

namespace tovra::rssp {

// ---------------------------------------------------------------------------------------
// Node dataset

/// One split of one node: the split's pixels whose global class belongs to the node, with
/// local labels. `get(i)` is (data, split_mask) for every i; the size is always 1.
class NodeDataset : public torch::data::datasets::Dataset<NodeDataset> {
 public:
  /// @param data         the scene cube (B, H, W), stored as given (not copied)
  /// @param labels       the global label map (H, W); read, not stored
  /// @param node_classes the node's global class ids, distinct, in any order
  /// @param split_coords (N, 2) (row, column) pixels of one split
  NodeDataset(torch::Tensor data, const torch::Tensor& labels,
              const std::vector<int64_t>& node_classes, const torch::Tensor& split_coords);

  torch::data::Example<> get(size_t index) override;
  torch::optional<size_t> size() const override { return 1; }

  torch::Tensor data;
  std::map<int64_t, int64_t> global_to_local;  ///< sorted node classes → 1 … k
  std::map<int64_t, int64_t> local_to_global;  ///< the inverse
  int64_t num_classes = 0;                     ///< k + 1
  torch::Tensor split_mask;                    ///< int64 (H, W): local ids, 0 elsewhere
  int64_t num_pixels = 0;                      ///< pixels of split_mask above 0
};

// ---------------------------------------------------------------------------------------
// Node metrics

/// The metric tuple, in its order: OA, mIoU, Dice, precision, recall, AA, kappa.
struct NodeMetrics {
  double oa = 0.0, miou = 0.0, dice = 0.0, precision = 0.0, recall = 0.0, aa = 0.0, kappa = 0.0;
  std::array<double, 7> as_array() const { return {oa, miou, dice, precision, recall, aa, kappa}; }
};

/// Scores pred (N, K, H, W) against target (N, H, W) local ids on the pixels whose target is
/// not 0. Classes 1 … num_classes − 1 are scored: IoU, Dice, precision and recall average
/// over the classes predicted or present; AA over the classes present; Dice, precision and
/// recall carry 1e-8 in their denominators; kappa is 0 unless 1 − pe > 1e-10. Counts are
/// exact integers, ratios doubles. No scored pixel: all seven are 0.
NodeMetrics compute_node_metrics(const torch::Tensor& pred, const torch::Tensor& target,
                                 int64_t num_classes);

// ---------------------------------------------------------------------------------------
// Progress formatting and epoch schedule

/// The wall clock in seconds since the epoch (the clock `_elapsed_str` reads).
double wall_seconds();

/// Whole seconds since `start` as "1h 2m 5s", "1m 5s" or "5s".
std::string _elapsed_str(double start);

/// name + " " + value with four decimals, in GREEN (≥ 0.9), YELLOW (≥ 0.7) or RED.
std::string _colorize_metric(const std::string& name, double value);

/// The epoch budget of a node: base_epochs for the root (all classes), else
/// max(trunc(base_epochs × k / total_classes), base_epochs div 2) for its k classes.
int64_t get_node_epochs(int64_t base_epochs, const std::vector<int64_t>& node_classes,
                        int64_t total_classes);

// ---------------------------------------------------------------------------------------
// The bookkeeping of one ensemble member

/// The learning rate of `epoch` (from 1) during a linear warm-up of `warmup_epochs`:
/// lr × epoch / warmup_epochs.
double warmup_lr(double lr, int64_t epoch, int64_t warmup_epochs);

/// Best validation scores of one member, the epochs since its best validation, and the
/// early-stop rule: from `min_epochs` on, a validation mIoU of 0.99 or more, or
/// `patience` epochs without a strictly better mIoU (counted in steps of val_interval),
/// ends the member.
struct MemberTracker {
  int64_t val_interval = 20;
  int64_t patience = 50;
  int64_t min_epochs = 40;

  double best_val_miou = 0.0;
  int64_t best_epoch = 0;
  double best_oa = 0.0, best_aa = 0.0, best_kappa = 0.0;
  int64_t epochs_without_improvement = 0;

  /// Records one validation; true when its mIoU is strictly better than the best so far.
  bool observe(int64_t epoch, const NodeMetrics& metrics);
  /// The early-stop line when the member stops after this validation, else nullopt.
  std::optional<std::string> early_stop_line(int64_t epoch, double val_miou) const;
};

// ---------------------------------------------------------------------------------------
// Training history file

/// The history file's name inside the run's output folder.
inline constexpr const char* kHistoryFileName = "training_history.csv";

/// One validated epoch of one member.
struct HistoryRow {
  std::string node_id;
  int64_t forest_idx = 0;  ///< counting from 0; written + 1
  int64_t epoch = 0;
  double loss = 0.0;
  double val_loss = 0.0;
  NodeMetrics metrics;
};

/// Appends one row to `path` (RFC 4180, CR LF, six decimals), opening and closing the file
/// around it. The header goes first only when the file did not exist and the node has not
/// yet written one (`csv_header_written`, set here). The folder is never created:
/// std::runtime_error naming the file when it cannot be opened or written.
void append_history_row(const std::filesystem::path& path, bool& csv_header_written,
                        const HistoryRow& row);

// ---------------------------------------------------------------------------------------
// Node and tree training

/// Keyword values of train_node and train_tree.
struct NodeOptions {
  int64_t ssm_d_model = 64;   ///< fingerprint width; the router's d_model
  int64_t base_epochs = 300;  ///< epoch budget of a node holding all classes
  int64_t num_forests = 5;    ///< ensemble size of a node with three or more classes
  int64_t base_filters = 32;
  int64_t num_filters = 8;
  int64_t num_blocks = 3;
  double lr = 0.0001;         ///< learning rate, the peak of the warm-up
  std::string device = "cuda";
  std::string node_id = "root";
  std::string loss_type = "ce";
  double focal_gamma = 2.0;
  int64_t patience = 50;      ///< epochs without validation improvement that end a member
  int64_t min_epochs = 40;    ///< no early stop before this epoch
  int64_t leaf_forests = 3;   ///< cap on the ensemble of a node with at most two classes
  int64_t warmup_epochs = 0;  ///< linear learning-rate warm-up; 0: none
  int64_t val_interval = 20;  ///< validate every this many epochs (and at the last)
  std::optional<std::string> out_dir;  ///< folder of the history file; unset: no file
  std::optional<double> global_start;  ///< start of the whole run (wall seconds)
};

/// One trained ensemble member. Keys in order: state_dict, global_to_local,
/// local_to_global, num_classes, num_bands, num_filters, num_blocks, base_filters.
struct ForestEntry {
  io::StateDict state_dict;  ///< best state, CPU copies
  std::map<int64_t, int64_t> global_to_local;
  std::map<int64_t, int64_t> local_to_global;
  int64_t num_classes = 0;
  int64_t num_bands = 0;
  int64_t num_filters = 0;
  int64_t num_blocks = 0;
  int64_t base_filters = 0;
};

/// What node training returns. Keys in order: forests, router_state, node_classes,
/// num_classes, num_bands, num_filters, num_blocks, base_filters, d_model.
struct TrainedNode {
  std::vector<ForestEntry> forests;
  std::optional<io::StateDict> router_state;
  std::vector<int64_t> node_classes;
  int64_t num_classes = 0;
  int64_t num_bands = 0;
  int64_t num_filters = 0;
  int64_t num_blocks = 0;
  int64_t base_filters = 0;
  int64_t d_model = 0;
};

/// Trains one node (see the file comment) and prints its progress.
/// data (B, H, W) float32; labels (H, W) int64; coordinates (N, 2) int64; fp_map
/// (H, W, d) or nullopt (no router). std::invalid_argument for val_interval < 1, before any
/// training.
TrainedNode train_node(const ClassTreeNode& node, const torch::Tensor& data,
                       const torch::Tensor& labels, int64_t total_classes,
                       const torch::Tensor& train_coords, const torch::Tensor& val_coords,
                       const std::optional<torch::Tensor>& fp_map, const NodeOptions& options = {});

/// Trained nodes by name, in training order (pre-order, left before right).
using TrainedMap = std::vector<std::pair<std::string, TrainedNode>>;

/// Optional hooks of a tree run, for checkpoints: `restore(name)` may hand back a node
/// trained earlier (it is then used instead of training it again), and `on_trained(name,
/// node)` is called as soon as a node is trained.
struct TreeHooks {
  std::function<std::optional<TrainedNode>(const std::string& node_id)> restore;
  std::function<void(const std::string& node_id, const TrainedNode& node)> on_trained;
};

/// Trains `tree` and every child subtree with at least two classes, naming the children
/// of a node n "n_L" and "n_R", with one start time for the whole run.
TrainedMap train_tree(const ClassTreeNode& tree, const torch::Tensor& data,
                      const torch::Tensor& labels, int64_t total_classes,
                      const torch::Tensor& train_coords, const torch::Tensor& val_coords,
                      const std::optional<torch::Tensor>& fp_map, const NodeOptions& options = {},
                      const TreeHooks& hooks = {});

}  // namespace tovra::rssp
