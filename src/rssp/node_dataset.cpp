/*
 * Turns one data tensor and a label map into a training sample for a single node. The constructor
 * renumbers the node's global classes from 1 up and builds a mask that holds the local id at the
 * split's pixels and 0 elsewhere; get then returns the data with that mask. Local id 0 therefore
 * means "not trained on".
 */
#include "tovra/rssp/node_dataset.h"

#include <torch/torch.h>

#include <algorithm>
#include <stdexcept>

namespace tovra::rssp {

NodeDataset::NodeDataset(torch::Tensor data_in, const torch::Tensor& labels,
                         const std::vector<int64_t>& node_classes, const torch::Tensor& split_coords)
    : data(std::move(data_in)) {
  TORCH_CHECK(labels.dim() == 2, "NodeDataset: labels must be (H, W), got ", labels.sizes());
  TORCH_CHECK(split_coords.dim() == 2 && split_coords.size(1) == 2,
              "NodeDataset: split_coords must be (N, 2), got ", split_coords.sizes());
  std::vector<int64_t> sorted = node_classes;
  std::sort(sorted.begin(), sorted.end());
  // The search compares neighbours only, so it relies on the sort above.
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    throw std::invalid_argument("NodeDataset: node classes must be distinct");
  }
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // Local ids follow ascending global ids, not the caller's order: {7, 3} maps 3 to 1 and 7 to
    // 2, with num_classes 3.
    global_to_local[sorted[i]] = static_cast<int64_t>(i) + 1;
  }
  for (const auto& [global, local] : global_to_local) local_to_global[local] = global;
  num_classes = static_cast<int64_t>(node_classes.size()) + 1;

  // One vectorised fill: a lookup table from global label to local id, read at the split.
  const torch::Tensor host = labels.to(torch::kCPU, torch::kLong);
  split_mask = torch::zeros(host.sizes(), torch::kLong);
  if (split_coords.size(0) > 0 && !sorted.empty()) {
    const torch::Tensor rows = split_coords.select(1, 0).to(torch::kCPU, torch::kLong);
    const torch::Tensor cols = split_coords.select(1, 1).to(torch::kCPU, torch::kLong);
    const torch::Tensor values = host.index({rows, cols});
    const int64_t top = sorted.back();
    torch::Tensor lut = torch::zeros({std::max<int64_t>(top, 0) + 1}, torch::kLong);
    for (const auto& [global, local] : global_to_local) {
      // A negative index would count from the table's end and overwrite another class.
      if (global >= 0) lut[global] = local;
    }
    const torch::Tensor in_range = values.ge(0).logical_and(values.le(top));
    // Clamping keeps the lookup in bounds, and in_range then discards the borrowed value: with top
    // 7, label 9 reads entry 7 but yields 0.
    const torch::Tensor local =
        torch::where(in_range, lut.index({values.clamp(0, std::max<int64_t>(top, 0))}),
                     torch::zeros_like(values));
    split_mask.index_put_({rows, cols}, local);
  }
  // Counted on the mask, so repeated coordinates count once.
  num_pixels = split_mask.gt(0).sum().item<int64_t>();
}

// The index is ignored: each call returns handles to the same two tensors, so changing one in
// place changes the dataset.
torch::data::Example<> NodeDataset::get(size_t /*index*/) { return {data, split_mask}; }

}  // namespace tovra::rssp
