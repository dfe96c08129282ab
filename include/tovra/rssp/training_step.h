// What one training step of a node's member sees, beyond the plain whole-scene step: the
// scene in one of its eight dihedral orientations, a fresh stratified draw of the training
// pixels, class weights from the classes' pixel counts, and the learning-rate schedule.
//
// A whole scene is one sample, so without these a member takes the same step every epoch:
// every labelled pixel in the same place, each class counted in proportion to its pixels.
// With few labels the network then learns where the training pixels are rather than what
// the classes look like, and a class of five pixels gives almost nothing to the one gradient
// step of an epoch. The remedies follow the literature of whole-image training with sparse
// labels: stratified stochastic sampling of the labelled pixels per step (Zheng et al.,
// "FPGA: Fast Patch-Free Global Learning Framework for Fully End-to-End Hyperspectral Image
// Classification", IEEE TGRS 2020), class-balanced losses (Cui et al., "Class-Balanced Loss
// Based on Effective Number of Samples", CVPR 2019), flips and quarter turns of the scene,
// and warm-up followed by a cosine decay of the learning rate (Loshchilov & Hutter, "SGDR",
// ICLR 2017).
//
// Every draw comes from a generator of the member's own, seeded from its seed, so a member
// takes the same steps wherever it is trained (in one process or on a worker) and LibTorch's
// global generator (dropout) is left as the plain step leaves it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <ATen/core/Generator.h>
#include <torch/nn/module.h>
#include <torch/types.h>

namespace tovra::rssp {

/// The class-weighting modes: "none" (every pixel counts the same), "balanced" (a class's
/// pixels weigh 1 / n_c), "effective" ((1 − β) / (1 − β^n_c) with β = 0.999: between the two
/// for large classes, balanced for small ones).
const std::vector<std::string>& class_weighting_names();

/// The learning-rate schedules: "plateau" (halved after 10 epochs without a lower training
/// loss) and "cosine" (from the peak after the warm-up down to 1 % of it at the last epoch).
const std::vector<std::string>& lr_schedule_names();

/// Weights (num_classes) of the local classes 0 … num_classes − 1 for `mode`, from the pixel
/// counts of `target` (…, H, W) (local labels, 0 not counted): class 0 weighs 0, a class
/// without pixels 0, and the weights of the present classes average 1 over the pixels, so
/// the loss keeps its scale. Empty for "none". std::invalid_argument for another mode.
std::vector<double> class_weights(const torch::Tensor& target, int64_t num_classes, const std::string& mode);

/// `target` (1, H, W) with at most `per_class` pixels of each class kept, drawn without
/// replacement with `generator`; the others become 0 (not scored). A class with fewer
/// pixels keeps all of them. per_class 0 returns `target` itself.
torch::Tensor sample_per_class(const torch::Tensor& target, int64_t per_class, at::Generator& generator);

/// The scene x (1, B, H, W) and target (1, H, W) in dihedral orientation `k` (0 … 7): k % 4
/// quarter turns, mirrored first when k ≥ 4. k = 0 returns them unchanged.
std::pair<torch::Tensor, torch::Tensor> dihedral(const torch::Tensor& x, const torch::Tensor& target, int64_t k);

/// A square crop of the scene x (1, B, H, W) and target (1, H, W), `size` pixels a side (at
/// most the scene's), holding a training pixel of a class drawn uniformly among the classes
/// present in `target`, the pixel drawn uniformly among that class's and placed uniformly
/// inside the crop: every class is at the centre of attention equally often, and the crop's
/// other training pixels count too. A step on a 64-pixel crop of a 145 × 145 scene costs a
/// fifth of a whole-scene step. `target` without training pixels: the crop at the top left.
std::pair<torch::Tensor, torch::Tensor> class_balanced_crop(const torch::Tensor& x, const torch::Tensor& target,
                                                            int64_t size, at::Generator& generator);

/// Sets every batch-normalisation layer's running statistics of `net` to those of one pass
/// of `forward` in training mode (momentum 1, so exactly that pass's statistics), with
/// dropout off and no gradients; the layers' momentum and the network's mode are restored.
/// A network trained on crops has running statistics of crops; before it is validated on
/// the whole scene they become the whole scene's, those a whole-scene step normalises with
/// ("precise" batch normalisation: Wu & Johnson, "Rethinking 'Batch' in BatchNorm", 2021).
void recompute_batch_norm_statistics(torch::nn::Module& net, const std::function<void()>& forward);

/// The learning rate of `epoch` (from 1) of `epochs` under `schedule` after a linear warm-up
/// of `warmup_epochs` to `lr`: "cosine" gives lr at the end of the warm-up and 0.01 × lr at the
/// last epoch; "plateau" has no rate of its own (the scheduler sets it): returns `lr`.
double scheduled_lr(const std::string& schedule, double lr, int64_t epoch, int64_t epochs, int64_t warmup_epochs);

/// The generator of a member's draws, from its seed.
at::Generator member_generator(int64_t seed);

}  // namespace tovra::rssp
