/*
 * Trains a spectral encoder on the spectra of single labelled pixels, then applies such an encoder
 * to every pixel of a cube. pretrain_ssm attaches a temporary linear classification head, runs
 * shuffled mini-batches with a validation every tenth epoch, and saves and returns the encoder
 * weights that scored best; the head is discarded. fingerprint_map takes an encoder and produces
 * the (H, W, d_model) map on the CPU, batch by batch.
 */
#include "tovra/rssp/ssmwarm.h"

#include <torch/torch.h>

#include <fmt/format.h>

#include <stdexcept>

#include "tovra/io/weights.h"
#include "tovra/optim/reduce_lr_on_plateau.h"
#include "tovra/runtime/device.h"
#include "tovra/utils/display.h"
#include "tovra/utils/interrupt.h"

namespace tovra::rssp {
namespace {

// Spectra (N, B) float32 and targets (N,) int64 at the listed pixels, in their order.
std::pair<torch::Tensor, torch::Tensor> extract(const torch::Tensor& data,
                                                const torch::Tensor& labels,
                                                const torch::Tensor& coords) {
  // The cube and the labels may be on different devices, so the indices are moved to each one
  // separately.
  const torch::Tensor rows = coords.select(1, 0).to(data.device());
  const torch::Tensor cols = coords.select(1, 1).to(data.device());
  // Indexing all bands at N pixels gives (B, N); the transpose makes each row one pixel's
  // spectrum.
  const torch::Tensor spectra =
      data.index({torch::indexing::Slice(), rows, cols}).t().to(torch::kFloat).contiguous();
  const torch::Tensor targets =
      labels.index({rows.to(labels.device()), cols.to(labels.device())}).to(torch::kLong);
  return {spectra, targets};
}

}  // namespace

// With zero epochs both loops are skipped, and the freshly initialised encoder is saved and
// returned.
models::SpectralSSMEncoder pretrain_ssm(const torch::Tensor& data, const torch::Tensor& labels,
                                        const torch::Tensor& train_coords,
                                        const torch::Tensor& val_coords,
                                        const PretrainSSMOptions& options) {
  TORCH_CHECK(data.dim() == 3, "pretrain_ssm: data must be (B, H, W), got ", data.sizes());
  TORCH_CHECK(labels.dim() == 2, "pretrain_ssm: labels must be (H, W), got ", labels.sizes());
  if (options.batch_size < 1) {
    throw std::invalid_argument("pretrain_ssm: batch_size must be at least 1, got " +
                                std::to_string(options.batch_size));
  }
  // An empty training set would leave no batches, and the epoch's mean loss would divide by zero.
  if (options.epochs >= 1 && train_coords.size(0) == 0) {
    throw std::invalid_argument("pretrain_ssm: no training pixel (train_coords is empty)");
  }
  // The limit is 10 because the first validation falls at epoch 10; shorter runs never divide by
  // the number of validation pixels.
  if (options.epochs >= 10 && val_coords.size(0) == 0) {
    throw std::invalid_argument(
        "pretrain_ssm: no validation pixel (val_coords is empty), but a validation runs every "
        "10 epochs");
  }
  const torch::Device device = runtime::library_device(options.device);
  const int64_t num_classes =
      options.num_classes.value_or(labels.max().item<int64_t>() + 1);

  models::SpectralSSMEncoder encoder(options.d_model, options.d_state);
  encoder->to(device);
  torch::nn::Linear head(options.d_model, num_classes);
  head->to(device);

  std::vector<torch::Tensor> parameters = encoder->parameters();
  // The head's parameters join the encoder's so that one optimizer updates both.
  for (const auto& p : head->parameters()) parameters.push_back(p);
  torch::optim::AdamW optimizer(parameters, torch::optim::AdamWOptions(options.lr).weight_decay(1e-4));
  optim::ReduceLROnPlateauOptions plateau;
  // The scheduler is given an accuracy, for which higher is better. It is stepped only at
  // validations, once in ten epochs, not after every epoch.
  plateau.mode = "max";
  plateau.patience = 20;
  plateau.factor = 0.5;
  plateau.min_lr = 1e-5;
  optim::ReduceLROnPlateau scheduler(optimizer, plateau);

  // The spectra stay on the cube's device and move to the training device one batch at a time, so
  // the whole set need not fit there.
  const auto [train_spectra, train_targets] = extract(data, labels, train_coords);
  const auto [val_spectra, val_targets_host] = extract(data, labels, val_coords);
  const torch::Tensor val_targets = val_targets_host.to(device);

  auto encode_batch = [&](const torch::Tensor& spectra) {
    // The encoder takes images, so each spectrum becomes a 1 x 1 image: (n, B) turns into (n, B,
    // 1, 1). Squeezing the last axis twice, rather than all axes of size 1, keeps the batch axis
    // when a batch holds a single pixel.
    return encoder->forward(spectra.unsqueeze(2).unsqueeze(3).to(device)).squeeze(-1).squeeze(-1);
  };

  const int64_t n_train = train_spectra.size(0);
  double best_acc = 0.0;
  std::optional<io::StateDict> best_state;

  utils::println("\n=== Pre-training SSM Encoder ===");
  utils::println(fmt::format("    d_model={}  d_state={}  epochs={}  batch_size={}", options.d_model,
                             options.d_state, options.epochs, options.batch_size));
  utils::println(fmt::format("    Train pixels: {}  |  Val pixels: {}", train_coords.size(0),
                             val_coords.size(0)));

  for (int64_t epoch = 1; epoch <= options.epochs; ++epoch) {
    // Set again in every epoch, because a validation leaves both modules in evaluation mode.
    encoder->train();
    head->train();
    const torch::Tensor order = torch::randperm(n_train, torch::kLong);
    double loss_sum = 0.0;
    int64_t batches = 0;
    for (int64_t start = 0; start < n_train; start += options.batch_size) {
      utils::check_interrupt();
      // The last batch takes what remains: 1000 pixels in batches of 256 give three full batches
      // and one of 232.
      const torch::Tensor idx = order.slice(0, start, std::min(start + options.batch_size, n_train));
      const torch::Tensor spectra = train_spectra.index_select(0, idx.to(train_spectra.device()));
      const torch::Tensor targets =
          train_targets.index_select(0, idx.to(train_targets.device())).to(device);
      const torch::Tensor logits = head->forward(encode_batch(spectra));
      const torch::Tensor loss = torch::nn::functional::cross_entropy(logits, targets);
      optimizer.zero_grad();
      loss.backward();
      optimizer.step();
      loss_sum += loss.item<double>();
      ++batches;
    }
    // A mean of batch means: a short last batch counts as much as a full one.
    const double epoch_loss = loss_sum / static_cast<double>(batches);

    if (epoch % 10 == 0) {
      encoder->eval();
      head->eval();
      torch::NoGradGuard no_grad;
      int64_t correct = 0;
      const int64_t total = val_spectra.size(0);
      for (int64_t start = 0; start < total; start += options.batch_size) {
        const int64_t stop = std::min(start + options.batch_size, total);
        const torch::Tensor logits = head->forward(encode_batch(val_spectra.slice(0, start, stop)));
        correct += logits.argmax(1).eq(val_targets.slice(0, start, stop)).sum().item<int64_t>();
      }
      const double acc = static_cast<double>(correct) / static_cast<double>(total);
      scheduler.step(acc);
      utils::println(fmt::format("  Epoch {:4d} | Loss: {:.4f} | Val Acc: {:.4f} | LR: {:.1e}", epoch,
                                 epoch_loss, acc, optim::current_lr(optimizer)));
      // Strict, so the earliest of equal scores is kept.
      if (acc > best_acc) {
        best_acc = acc;
        best_state = io::cpu_state_dict(*encoder);
      }
    }
  }
  // Covers runs of fewer than ten epochs and runs whose validations all scored 0: the final
  // weights are used.
  if (!best_state) best_state = io::cpu_state_dict(*encoder);
  // The encoder is loaded from the same state that is saved next, so the returned weights match
  // the file rather than the last epoch.
  io::load_state_dict(*encoder, *best_state, "SpectralSSMEncoder");
  io::save_state_dict(*best_state, options.save_path);
  utils::println(fmt::format("\nSSM pre-trained | Best Val Acc: {:.4f} | Saved → {}", best_acc,
                             options.save_path));
  return encoder;
}

// Puts the encoder in evaluation mode for the pass and gives it back its former mode afterwards.
// The encoder is not moved, only the batches are, so it must already be on the given device.
torch::Tensor fingerprint_map(models::SpectralSSMEncoder& encoder, const torch::Tensor& data,
                              const torch::Device& device, int64_t batch_size) {
  TORCH_CHECK(data.dim() == 3, "fingerprint_map: data must be (B, H, W), got ", data.sizes());
  TORCH_CHECK(batch_size >= 1, "fingerprint_map: batch_size must be at least 1");
  const int64_t bands = data.size(0), height = data.size(1), width = data.size(2);
  // Rows follow the pixels in row-major order, which the final view relies on to restore the
  // image.
  const torch::Tensor spectra = data.reshape({bands, height * width}).t().to(torch::kFloat);
  const bool was_training = encoder->is_training();
  encoder->eval();
  torch::InferenceMode guard;
  constexpr int64_t kWorkingSetBytes = int64_t{256} << 20;
  const int64_t per_spectrum = 5 * bands * encoder->options().d_model() * encoder->options().d_state();  // ≈ 4 B × 1.25
  // When both the device and the encoder's weights are on the CPU, batch_size is used as given;
  // otherwise it is capped by the working-set limit.
  const bool fused = device.is_cpu() && encoder->embed_value->weight.device().is_cpu();
  const int64_t step =
      fused ? batch_size
            : std::max<int64_t>(1, std::min(batch_size, kWorkingSetBytes / std::max<int64_t>(1, per_spectrum)));
  std::vector<torch::Tensor> parts;
  for (int64_t start = 0; start < height * width; start += step) {
    utils::check_interrupt();
    const torch::Tensor batch = spectra.slice(0, start, std::min(start + step, height * width));
    parts.push_back(encoder->encode_frozen(batch.to(device)).to(torch::kCPU));
  }
  encoder->train(was_training);
  const int64_t d_model = encoder->options().d_model();
  // A scene without pixels yields no parts, and torch::cat refuses an empty list.
  if (parts.empty()) return torch::zeros({height, width, d_model});
  return torch::cat(parts, 0).view({height, width, d_model});
}

}  // namespace tovra::rssp
