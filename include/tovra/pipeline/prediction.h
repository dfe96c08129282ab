// Prediction as a library: what `tovra predict` does, and the pieces Python calls alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <torch/types.h>

#include "tovra/datasets/cubeset.h"
#include "tovra/rssp/bundle.h"
#include "tovra/rssp/predict.h"
#include "tovra/runtime/device.h"

namespace tovra::pipeline {

/// The scene's cube for a model, from an open scene file: variable `data_key` of a MAT
/// file, else the variable the model was trained on when the file has it, else the last
/// three-dimensional one; a raster's bands. Normalised the way the model's training
/// normalised its scene. std::invalid_argument when its band count differs from the
/// model's; a warning line when its wavelengths differ from those the model was trained on.
datasets::SceneCube load_scene_for(const rssp::ModelBundle& bundle, const datasets::SceneSource& source,
                                   const std::string& data_key = "");

/// The same from a path. Returns (data (B, H, W), variable name).
std::pair<torch::Tensor, std::string> load_cube_for(const rssp::ModelBundle& bundle,
                                                    const std::filesystem::path& path,
                                                    const std::string& data_key = "");

/// The global class of every pixel (H, W) int64. "tree" descends the class tree of a tree
/// model, computing the fingerprint map with the model's encoder when it has one; "root"
/// (and any network model trained by `tovra train`) uses the root's ensemble alone;
/// "classical" the classical model a tree model holds beside its tree. A classical model
/// alone (kinds "svm", "rf") predicts with itself whatever the mode. std::invalid_argument for
/// another mode, and for "classical" with a model that holds no classical model.
torch::Tensor predict_map(const rssp::ModelBundle& bundle, const torch::Tensor& data,
                          const std::string& mode, const torch::Device& device);

/// A model from training records, as a run makes its model.pt: the class tree `tree`, the
/// nodes that train_tree (or train_node, as {"root": …}) returned, the frozen encoder that made
/// the routers' fingerprints (none: no routers are used) and the scene they were trained on,
/// data (B, H, W) normalised as `normalisation` ("standard" or "minmax") says, with its labels
/// (H, W). A tree with children is a "train_spt" model whose tree-mode decisions are fitted
/// on `val_coords` (N, 2), as a run fits them (none when there are no validation pixels: tree
/// mode then votes); a single node is a "train" model. `fp_map` (H, W, d) saves computing the
/// fingerprints again; `map_filter` is tried as a run with that filter tries it. std::
/// invalid_argument when the tree has no trained root or the scene's band count differs from
/// the nodes'.
rssp::ModelBundle model_from_records(const rssp::ClassTreeNode& tree, rssp::TrainedMap nodes,
                                     std::optional<rssp::EncoderInfo> encoder, const torch::Tensor& data,
                                     const torch::Tensor& labels, const torch::Tensor& val_coords,
                                     const std::optional<torch::Tensor>& fp_map, const std::string& normalisation,
                                     const torch::Device& device, const rssp::MapFilter& map_filter = {});

/// The mode predict_map really uses: "tree" only for a tree model, "classical" for a
/// classical model alone.
std::string effective_mode(const rssp::ModelBundle& bundle, const std::string& mode);

/// A map and, when asked, the per-class probabilities behind it (C, H, W) float32, channels
/// in the order of bundle.tree.classes (see rssp::class_probabilities).
struct MapAndProbabilities {
  torch::Tensor map;
  std::optional<torch::Tensor> probabilities;
};
MapAndProbabilities predict_map_and_probabilities(const rssp::ModelBundle& bundle, const torch::Tensor& data,
                                                  const std::string& mode, const torch::Device& device,
                                                  bool with_probabilities, int64_t tile_size = 0,
                                                  bool bfloat16 = false);
/// The same for a scene read by windows (a raster larger than memory, by tiles).
MapAndProbabilities predict_map_and_probabilities(const rssp::ModelBundle& bundle, const rssp::SceneWindows& scene,
                                                  const std::string& mode, const torch::Device& device,
                                                  bool with_probabilities, int64_t tile_size, bool bfloat16 = false);

struct PredictOptions {
  std::string model;       ///< model.pt written by a training run
  std::string data;        ///< the cube: a MAT file or a raster GDAL reads
  std::string gt;          ///< the label map, to score the prediction (optional)
  std::string mode = "tree";  ///< "tree", "root" or "classical" (see predict_map)
  std::string out;         ///< the map: .mat (variable "prediction") or .tif (GeoTIFF); none when empty
  std::string probabilities;  ///< per-class probabilities: .tif (one Float32 band per class) or .mat
  std::string split;       ///< score only the test pixels of this split file (needs gt)
  std::string data_key;
  std::string labels_key;
  std::string device = "auto";
  int threads = runtime::default_threads();
  int64_t tile_size = 0;   ///< run the networks over tiles of this many pixels a side (0: whole scene)
  std::string precision = "float32";  ///< or "bf16": CPU bfloat16 autocast (see models::CpuBfloat16Scope)
  /// Tree mode's map filter radius (rssp::MapFilter): −1 the model's own, 0 none, N > 0 that
  /// radius with the model's ε.
  int64_t map_filter = -1;
};

struct PredictResult {
  torch::Tensor prediction;  ///< (H, W) int64 global class ids; 0 at the raster's no-data pixels
  std::optional<torch::Tensor> probabilities;  ///< (C, H, W) float32 when asked; NaN at no-data pixels
  std::string mode;          ///< the mode used
  nlohmann::json metrics;    ///< with gt: what <out>_metrics.json holds; else null
};

/// Predicts a whole map, writes it to `out` (and, with `gt`, prints the scores and writes
/// them to <out>_metrics.json): on every labelled pixel, or on the test pixels of `split`,
/// and on the test split of the model's own run when its split was a random one. A GeoTIFF
/// map carries the cube's georeferencing and a colour table of visualize's colours; pixels
/// the cube's raster marks as no-data are 0 in the map and never scored.
PredictResult run_prediction(const PredictOptions& options);

}  // namespace tovra::pipeline
