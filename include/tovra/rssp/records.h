// What node training hands back: the TrainedNode and ForestEntry records.
//
// Bundles, checkpoints and prediction read these records; they live apart from the trainer
// so that readers of a trained model never include it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovra/io/weights.h"

namespace tovra::rssp {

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
  /// Whether the network divides its input spectra by their continuum (models::
  /// HyperspectralNetOptions::continuum_removal). Kept in files only when false, so records
  /// of networks with it look as they always did.
  bool continuum_removal = true;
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

/// Trained nodes by name, in training order (pre-order, left before right).
using TrainedMap = std::vector<std::pair<std::string, TrainedNode>>;

}  // namespace tovra::rssp
