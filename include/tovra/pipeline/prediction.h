// Prediction as a library: what `tovra predict` does, and the pieces Python calls alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <torch/types.h>

#include "tovra/rssp/bundle.h"
#include "tovra/runtime/device.h"

namespace tovra::pipeline {

/// The scene's cube for a model: variable `data_key` of the file, else the variable the
/// model was trained on when the file has it, else the last three-dimensional one;
/// normalised the way the model's training normalised its scene. std::invalid_argument
/// when its band count differs from the model's. Returns (data (B, H, W), variable name).
std::pair<torch::Tensor, std::string> load_cube_for(const rssp::ModelBundle& bundle,
                                                    const std::filesystem::path& path,
                                                    const std::string& data_key = "");

/// The global class of every pixel (H, W) int64. "tree" descends the class tree of a tree
/// model, computing the fingerprint map with the model's encoder when it has one; "root"
/// (and any model trained by `tovra train`) uses the root's ensemble alone.
/// std::invalid_argument for another mode.
torch::Tensor predict_map(const rssp::ModelBundle& bundle, const torch::Tensor& data,
                          const std::string& mode, const torch::Device& device);

/// The mode predict_map really uses: "tree" only for a tree model.
std::string effective_mode(const rssp::ModelBundle& bundle, const std::string& mode);

struct PredictOptions {
  std::string model;       ///< model.pt written by a training run
  std::string data;        ///< MAT file with the cube
  std::string gt;          ///< MAT file with the label map, to score the prediction (optional)
  std::string mode = "tree";
  std::string out;         ///< .mat file for the map (variable "prediction"); none when empty
  std::string split;       ///< score only the test pixels of this split file (needs gt)
  std::string data_key;
  std::string labels_key;
  std::string device = "auto";
  int threads = runtime::default_threads();
};

struct PredictResult {
  torch::Tensor prediction;  ///< (H, W) int64 global class ids
  std::string mode;          ///< the mode used
  nlohmann::json metrics;    ///< with gt: what <out>_metrics.json holds; else null
};

/// Predicts a whole map, writes it to `out` (and, with `gt`, prints the scores and writes
/// them to <out>_metrics.json): on every labelled pixel, or on the test pixels of `split`,
/// and on the test split of the model's own run when its split was a random one.
PredictResult run_prediction(const PredictOptions& options);

}  // namespace tovra::pipeline
