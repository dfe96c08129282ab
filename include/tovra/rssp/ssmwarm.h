// Pre-training of the spectral state-space encoder as a per-pixel classifier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <torch/types.h>

#include "tovra/models/spectral_ssm.h"

namespace tovra::rssp {

/// Keyword values of pretrain_ssm.
struct PretrainSSMOptions {
  int64_t d_model = 64;                ///< encoder width, the head's input
  int64_t d_state = 16;                ///< states per inner channel
  std::optional<int64_t> num_classes;  ///< head outputs; unset: largest label + 1
  int64_t epochs = 300;
  double lr = 0.001;
  int64_t batch_size = 512;            ///< pixels per mini-batch, training and validation
  std::string device = "auto";  ///< "auto": CUDA when LibTorch sees a GPU, else the CPU
  std::string save_path = "ssmwarmed.pt";
};

/// Trains a fresh SpectralSSMEncoder with a linear head on the training pixels' spectra
/// (cross-entropy, AdamW with weight decay 1e-4, mini-batches in a random order drawn from
/// LibTorch's global generator), validates every 10 epochs (accuracy, which also steps a
/// plateau scheduler: mode max, patience 20, factor 0.5, min_lr 1e-5), keeps a CPU copy of
/// the encoder's state at the strictly best validation accuracy, loads it back at the end,
/// saves it to `save_path` as a PyTorch state dict and returns the encoder on `device`.
///
/// data (B, H, W) float; labels (H, W) int64; coordinates (N, 2) int64 (row, column).
/// std::invalid_argument when there is no training pixel (and epochs ≥ 1), no validation
/// pixel while a validation is due (epochs ≥ 10), or a batch size below 1. The file is
/// written to a temporary name and renamed, so a failed save leaves no partial file.
models::SpectralSSMEncoder pretrain_ssm(const torch::Tensor& data, const torch::Tensor& labels,
                                        const torch::Tensor& train_coords,
                                        const torch::Tensor& val_coords,
                                        const PretrainSSMOptions& options = {});

/// The fingerprint map of a scene: the frozen encoder (inference mode) over every pixel's
/// spectrum, in batches of at most `batch_size` pixels. data (B, H, W) → (H, W, d_model)
/// float32 on the CPU. On the CPU the encoder's fused pass (SpectralSSMEncoder::encode_frozen)
/// holds a few megabytes per thread whatever the batch, and a pixel's fingerprint does not
/// depend on the batch it is in. Elsewhere the scan holds d_model × d_state values per band
/// of every spectrum of a batch, so batches are also cut to keep that working set near
/// 256 MB whatever the band count (at Indian Pines size, batches of 4,096 spectra peaked at
/// 4.2 GB, batches of about 250 at 0.5 GB).
torch::Tensor fingerprint_map(models::SpectralSSMEncoder& encoder, const torch::Tensor& data,
                              const torch::Device& device, int64_t batch_size = 4096);

}  // namespace tovra::rssp
