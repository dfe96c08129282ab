// The dataset of one tree node: one split's pixels of the node's classes, relabelled
// locally (the node's classes in ascending global order become 1 … k; 0 marks pixels that
// are not scored).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include <torch/data/datasets/base.h>
#include <torch/types.h>

namespace tovra::rssp {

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

}  // namespace tovra::rssp
