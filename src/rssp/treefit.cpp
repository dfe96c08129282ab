/*
 * Trains an ensemble of segmentation networks for the nodes of a class tree and collects the
 * weights with what is needed to rebuild the networks. train_tree walks the nodes in order and
 * hands them to train_node, which checks the options, builds the training and validation datasets
 * once, fits the members one after another and may add a router. fit_member holds the training
 * loop: a batch from a background loader, one optimiser step, and at intervals a validation that
 * feeds a tracker choosing which weights to keep and when to stop. train_member,
 * print_node_banner, train_node_router, print_node_summary and assemble_node offer the same stages
 * singly, for callers that schedule them on their own. Members reseed the process-wide random
 * generators, so their order of work and the order of draws within a step affect reproducibility.
 */
#include "tovra/rssp/treefit.h"

#include <torch/cuda.h>
#include <torch/torch.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "tovra/datasets/nprandom.h"
#include "tovra/models/cubenet.h"
#include "tovra/models/losses.h"
#include "tovra/models/tiling.h"
#include "tovra/optim/reduce_lr_on_plateau.h"
#include "tovra/rssp/routehead.h"
#include "tovra/rssp/training_step.h"
#include "tovra/runtime/device.h"
#include "tovra/utils/display.h"
#include "tovra/utils/interrupt.h"

namespace tovra::rssp {
namespace fs = std::filesystem;
using utils::BOLD;
using utils::GRAY;
using utils::GREEN;
using utils::RED;
using utils::RESET;
using utils::YELLOW;

// ---------------------------------------------------------------------------------------
// Node training

namespace {

// The loader of a node dataset: batch size 1, no shuffling, two worker threads that stay
// alive for the whole node and keep the next batches ready (pinned for the copy to an
// accelerator when `pin` is set). The dataset holds one item, so every pass hands over the
// same (cube, mask) pair with a leading batch axis.
class NodeLoader {
 public:
  // Keeps a reference to the dataset, which must outlive the loader. The threads start in the
  // constructor body, when the mutex, the queue and the counters already exist.
  NodeLoader(NodeDataset& dataset, bool pin) : dataset_(dataset), pin_(pin) {
    for (int i = 0; i < 2; ++i) workers_.emplace_back([this] { work(); });
  }
  // The workers capture `this`, so a copied loader would leave them working on the wrong object.
  NodeLoader(const NodeLoader&) = delete;
  NodeLoader& operator=(const NodeLoader&) = delete;
  ~NodeLoader() {
    {
      // The flag is set under the mutex so that a worker between testing its condition and falling
      // asleep can't miss the wake-up, which would leave join() waiting forever. A worker busy
      // with a batch finishes it first and then sees the flag.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (auto& w : workers_) w.join();
  }

  /// The next batch: x (1, B, H, W), y (1, H, W).
  std::pair<torch::Tensor, torch::Tensor> next() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !ready_.empty() || error_; });
    // A failure takes precedence over batches still queued, and error_ is not cleared, so later
    // calls throw it again.
    if (error_) std::rethrow_exception(error_);
    auto batch = std::move(ready_.front());
    ready_.pop_front();
    // The consumer and the workers share one condition variable, so all are woken: a single
    // notification could reach a thread whose condition is still false.
    changed_.notify_all();
    return batch;
  }

 private:
  void work() {
    while (true) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Finished batches and those being built both count against the limit. With one ready and
        // one in flight the sum is 2, so the other worker sleeps until next() takes a batch.
        changed_.wait(lock, [this] { return stop_ || ready_.size() + in_flight_ < kPrefetch; });
        if (stop_) return;
        // Claims the slot before the lock is released; otherwise both workers could see the same
        // last slot free and overfill the queue.
        ++in_flight_;
      }
      std::pair<torch::Tensor, torch::Tensor> batch;
      // An exception leaving a thread's function would end the process, so it is stored and thrown
      // again in the consumer's thread by next().
      std::exception_ptr error;
      try {
        // Runs without the lock, so both workers may be inside get(0) at the same time. The
        // dataset's get must tolerate that.
        const torch::data::Example<> item = dataset_.get(0);
        batch = {item.data.unsqueeze(0), item.target.unsqueeze(0)};
        if (pin_) batch = {batch.first.pin_memory(), batch.second.pin_memory()};
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      // The slot passes from in flight to ready under one lock, so no thread sees the batch
      // counted twice or not at all.
      --in_flight_;
      if (error) {
        error_ = error;
      } else {
        ready_.push_back(std::move(batch));
      }
      changed_.notify_all();
      if (error) return;
    }
  }

  static constexpr std::size_t kPrefetch = 2;
  NodeDataset& dataset_;
  bool pin_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<torch::Tensor, torch::Tensor>> ready_;
  // Slots claimed by workers whose batch is not finished yet.
  std::size_t in_flight_ = 0;
  bool stop_ = false;
  std::exception_ptr error_;
  std::vector<std::thread> workers_;
};

// Covers LibTorch's generators and the NumPy-style global one, so that draws from either source
// follow from the member's seed.
void seed_member(int64_t seed) {
  torch::manual_seed(static_cast<uint64_t>(seed));
  if (torch::cuda::is_available()) torch::cuda::manual_seed(static_cast<uint64_t>(seed));
  datasets::numpy_global_random().seed(seed);
}

void print_node_banner(const ClassTreeNode& node, int64_t total_classes, int64_t train_pixels, int64_t val_pixels,
                       const NodeOptions& o) {
  utils::println(utils::node_banner(o.node_id, node.classes, static_cast<int64_t>(node.classes.size()) + 1,
                                    node_epochs(node.classes, total_classes, o), node_member_count(node.classes, o),
                                    o.loss_type, o.focal_gamma, train_pixels, val_pixels));
}

std::string miou_colored(double value) {
  // The limits belong to the better colour: 0.65 is green, 0.45 is yellow and 0.4499 is red. NaN
  // fails both comparisons and comes out red.
  const std::string& color = value >= 0.65 ? GREEN : (value >= 0.45 ? YELLOW : RED);
  return utils::_c(fmt::format("{:.4f}", value), color);
}

// One tiled step (models::tiled_training_step) shared by the ranks of `share`: this rank runs
// its tiles, then the gradients and the loss are summed over the ranks, so that every rank
// takes the same optimiser step.
double shared_tiled_step(models::HyperspectralNetImpl& net, const torch::Tensor& x, const torch::Tensor& target,
                         const models::Criterion& criterion, int64_t tile_size, int64_t halo, bool bfloat16,
                         const TileShare* share) {
  // Without a share this is rank 0 of 1: all tiles run here and the exchange below is skipped.
  const int64_t rank = share ? share->rank : 0, world = share ? share->world : 1;
  double loss_sum = models::tiled_training_step(net, x, target, criterion, tile_size, halo, bfloat16, rank, world);
  if (share && world > 1) {
    std::vector<torch::Tensor> sums;
    for (auto& p : net.parameters()) {
      if (!p.requires_grad()) continue;
      // The ranks must pass the same tensors in the same order. A parameter that got no gradient
      // on this rank therefore joins with zeros instead of being left out, which would shift the
      // tensors after it.
      if (!p.grad().defined()) p.mutable_grad() = torch::zeros_like(p);
      // This is a handle on the gradient's own storage, not a copy. Nothing is written back
      // afterwards, so all_reduce_sum has to update the tensors in place for the optimiser to see
      // the sums.
      sums.push_back(p.grad());
    }
    // The loss travels as the last entry and is read back with sums.back(), so nothing may be
    // appended after it.
    sums.push_back(torch::tensor({loss_sum}, torch::kDouble));
    share->all_reduce_sum(sums);
    loss_sum = sums.back().item<double>();
    // Each rank's normalisation layers counted their own tiles; rank 0's statistics go to all.
    std::vector<torch::Tensor> buffers;
    for (const auto& b : net.buffers()) buffers.push_back(b);
    if (!buffers.empty()) share->broadcast(buffers);
  }
  return loss_sum;
}

// A fresh network takes the root member's weights and statistics, all but the classifier's.
void start_from(models::HyperspectralNetImpl& net, const std::vector<ForestEntry>& root, int64_t member) {
  // Members beyond the root's count reuse its last one: with three root members, member 1 starts
  // from entry 1 and member 5 from entry 2. The list must not be empty, which fit_member checks
  // before calling.
  const ForestEntry& from = root[static_cast<std::size_t>(std::min<int64_t>(member, root.size() - 1))];
  // Autograd rejects in-place writes to leaf parameters that require gradients, so the copies need
  // this guard.
  torch::NoGradGuard no_grad;
  const auto copy = [&](const std::string& name, torch::Tensor& to) {
    // rfind at position 0 tests for a prefix. These layers keep their fresh initial values because
    // the number of output classes depends on the node.
    if (name.rfind("decoder.out.", 0) == 0) return;
    const torch::Tensor* value = from.state_dict.find(name);
    TORCH_CHECK(value != nullptr && value->sizes() == to.sizes(), "warm start: the root's member has no '", name,
                "' of shape ", to.sizes(), " (it was trained with other network sizes)");
    to.copy_(*value);
  };
  for (auto& p : net.named_parameters()) copy(p.key(), p.value());
  for (auto& b : net.named_buffers()) copy(b.key(), b.value());
}

// One member of a node, on datasets built once per node. Rows go to `on_row` as they are
// validated, and into the result.
MemberResult fit_member(NodeDataset& train_ds, NodeDataset& val_ds, int64_t member, int64_t members,
                        int64_t epochs, const NodeOptions& o, const std::function<void(const HistoryRow&)>& on_row) {
  const torch::Device device = runtime::library_device(o.device);
  const bool on_cpu = device.is_cpu();
  const int64_t num_classes = train_ds.num_classes;
  const int64_t num_bands = train_ds.data.size(0);
  const double global_start = o.global_start.value_or(wall_seconds());
  // Pinned pages serve copies to CUDA devices; a CPU run skips the extra copy.
  const bool pin = !on_cpu && torch::cuda::is_available();
  NodeLoader train_loader(train_ds, pin);
  NodeLoader val_loader(val_ds, pin);
  const models::Criterion criterion = models::build_criterion(o.loss_type, o.focal_gamma, 0);

  const int64_t seed = 42 + member;
  // Must come before the network is built, because its initial weights are drawn from these
  // generators. Member 0 uses seed 42 and member 3 seed 45, whatever ran before them.
  seed_member(seed);
  utils::println(utils::forest_banner(member, members, seed, o.node_id));
  models::HyperspectralNet net(models::HyperspectralNetOptions(num_bands, num_classes)
                                   .num_filters(o.num_filters)
                                   .num_blocks(o.num_blocks)
                                   .base_filters(o.base_filters)
                                   .continuum_removal(o.continuum_removal));
  // Overrides the rate in the finished network's Dropout2d modules; when the option is unset, the
  // network's own rates stay.
  if (o.dropout) {
    for (const auto& m : net->modules(/*include_self=*/false)) {
      if (auto* d = m->as<torch::nn::Dropout2d>()) d->options.p(*o.dropout);
    }
  }
  const bool warm = o.warm_start_from && o.warm_start_epochs > 0 && !o.warm_start_from->forests.empty();
  if (warm) start_from(*net, o.warm_start_from->forests, member);
  // The reduced rate becomes the base for everything that follows: the optimiser, the warm-up and
  // the schedules.
  const double lr = warm ? o.lr * o.warm_start_lr_factor : o.lr;
  net->to(device);
  if (!on_cpu) net->spectral_3d->use_channels_last_3d();
  torch::optim::AdamW optimizer(net->parameters(), torch::optim::AdamWOptions(lr).weight_decay(o.weight_decay));
  optim::ReduceLROnPlateauOptions plateau;
  plateau.patience = 10;
  plateau.factor = 0.5;
  optim::ReduceLROnPlateau scheduler(optimizer, plateau);

  MemberResult result;
  MemberTracker tracker{o.val_interval, o.patience, o.min_epochs};
  std::optional<io::StateDict> best_state;
  // Opened around each forward pass only: autocast caches its bfloat16 copies of the
  // weights until the scope ends, and a scope over several steps would run every later
  // step's forward on the first step's weights.
  const bool bfloat16 = models::use_bfloat16(o.precision, on_cpu);
  const int64_t height = train_ds.data.size(1), width = train_ds.data.size(2);
  // A scene that fits in one tile normally takes the plain path. With a share it stays on the
  // tiled one, since shared_tiled_step is where the ranks sum their gradients.
  const bool tiled = o.tile_size > 0 && (!models::covers_scene(o.tile_size, height, width) || o.tile_share);
  const int64_t halo = models::tile_halo(*net, o.tile_halo);

  // The step's own draws (orientation, pixels), apart from LibTorch's global generator.
  at::Generator draws = member_generator(seed);
  // One shorter side is enough: a crop size of 64 crops a 50 x 200 scene because 64 is less than
  // 200.
  const bool cropped = o.crop_size > 0 && (o.crop_size < height || o.crop_size < width);
  // True when no option changes the batch or the loss, and the whole preparation block is then
  // skipped. A new option of that kind must be added to this test, or it would have no effect when
  // used alone.
  const bool plain_step =
      !o.augment && !cropped && o.sample_per_class == 0 && o.class_weighting == "none" && o.input_noise == 0.0;
  const bool on_plateau = o.lr_schedule == "plateau";

  for (int64_t epoch = 1; epoch <= epochs; ++epoch) {
    utils::check_interrupt();
    // The rate is set before the step it applies to. Under the plateau schedule this happens
    // during the warm-up alone; with five warm-up epochs, epochs 1 to 5 are set here and the
    // scheduler takes over after epoch 6.
    if (!on_plateau) {
      optim::set_lr(optimizer, scheduled_lr(o.lr_schedule, lr, epoch, epochs, o.warmup_epochs));
    } else if (o.warmup_epochs > 0 && epoch <= o.warmup_epochs) {
      optim::set_lr(optimizer, warmup_lr(lr, epoch, o.warmup_epochs));
    }
    // Needed in each epoch, because a validation leaves the network in evaluation mode.
    net->train();
    double loss_value = 0.0;
    {
      // The dataset's single item is the whole epoch, so an epoch is one optimiser step.
      auto [x, y] = train_loader.next();
      x = x.to(device);
      y = y.to(device);
      models::Criterion step_criterion = criterion;
      if (!plain_step) {
        // The order matters: sampling must see the cropped mask, and the class weights must see
        // the pixels that remain. All draws come from one generator, so moving a step also changes
        // the random numbers of the steps after it.
        if (cropped) std::tie(x, y) = class_balanced_crop(x, y, o.crop_size, draws);
        if (o.augment) {
          // k runs from 0 to 7, one for each symmetry of the square: four rotations, with and
          // without a mirror. Cube and mask get the same k so that the labels stay on their
          // pixels.
          const int64_t k = torch::randint(8, {1}, draws, torch::kLong).item<int64_t>();
          std::tie(x, y) = dihedral(x, y, k);
        }
        // Also reached with a value of 0 when another option makes the step non-plain.
        y = sample_per_class(y, o.sample_per_class, draws);
        if (o.input_noise > 0.0) {
          // Drawn on the CPU and then moved, so the noise comes from the member's own generator
          // whatever device trains the network.
          x = x + torch::randn(x.sizes(), draws, torch::TensorOptions().dtype(torch::kFloat)).to(x.device()) *
                      o.input_noise;
        }
        if (o.class_weighting != "none") {
          // The weights depend on this step's mask, so the criterion is rebuilt for it. Validation
          // keeps the unweighted one, which leaves its losses comparable between epochs.
          step_criterion = models::build_criterion(o.loss_type, o.focal_gamma, 0,
                                                   class_weights(y, num_classes, o.class_weighting));
        }
      }
      optimizer.zero_grad();
      // Crops go through the network in one piece even when tiling is on; the tiles then serve
      // validation alone.
      if (tiled && !cropped) {
        loss_value = shared_tiled_step(*net, x, y, step_criterion, o.tile_size, halo, bfloat16, o.tile_share.get());
      } else {
        torch::Tensor scores;
        {
          const models::CpuBfloat16Scope precision(bfloat16);
          // Back to 32-bit floats, so that the loss is not computed in the reduced precision.
          scores = net->forward(x).to(torch::kFloat);
        }
        const torch::Tensor loss = step_criterion(scores, y);
        loss.backward();
        loss_value = loss.item<double>();
      }
      optimizer.step();
    }
    // Fed with the training loss, and placed before the `continue` below so that epochs without
    // validation count too. Its patience is thus measured in epochs, not in validations.
    if (on_plateau && epoch > o.warmup_epochs) scheduler.step(loss_value);

    // The last epoch is validated even off the interval: with an interval of 5 and 12 epochs,
    // validation runs after epochs 5, 10 and 12.
    if (epoch % o.val_interval != 0 && epoch != epochs) {
      utils::EpochBarOptions bar;
      bar.interval = o.val_interval;
      utils::epoch_bar(epoch, epochs, loss_value, bar);
      continue;
    }

    // Validation branch. A network trained on crops takes the whole scene's normalisation
    // statistics first (the training scene, as a whole-scene step would see it).
    if (cropped) {
      const torch::Tensor x = train_loader.next().first.to(device);
      // Must come before eval(), where normalisation reads the stored statistics, and before the
      // snapshot below, so that the kept weights carry the statistics they were validated with.
      recompute_batch_norm_statistics(*net, [&] {
        const models::CpuBfloat16Scope precision(bfloat16);
        net->forward(x);
      });
    }
    net->eval();
    double v_loss = 0.0;
    NodeMetrics val;
    {
      torch::NoGradGuard no_grad;  // not inference mode: the network's continuum-removal
                                   // cache must stay usable by the next training step
      auto [x, y] = val_loader.next();
      x = x.to(device);
      y = y.to(device);
      torch::Tensor scores;
      if (tiled) {
        // Log-probabilities by tiles equal the whole scene's (see models::scene_probabilities)
        // and give the loss the scores would.
        const models::CpuBfloat16Scope precision(bfloat16);
        // A softmax loss can take log-probabilities as scores because their exponentials already
        // sum to 1, so normalising again changes nothing. unsqueeze restores the batch axis that
        // the criterion and the metrics receive on the other path.
        scores = models::scene_probabilities(*net, models::windows_of(x), o.tile_size, /*log=*/true)
                     .unsqueeze(0)
                     .to(device);
      } else {
        const models::CpuBfloat16Scope precision(bfloat16);
        scores = net->forward(x).to(torch::kFloat);
      }
      v_loss = criterion(scores, y).item<double>();
      val = compute_node_metrics(scores.to(torch::kCPU), y.to(torch::kCPU), num_classes);
      if (o.tile_share && o.tile_share->world > 1) {
        // Every rank validated the same weights; rank 0's figures decide for all, so that
        // ranks on other CPUs (other rounding) keep stepping together.
        const auto a = val.as_array();
        // Slot 0 holds the loss and slots 1 to 7 the metrics in the order of as_array(). The
        // rebuild below fills NodeMetrics by position, so both must follow the order of its
        // fields.
        std::vector<torch::Tensor> figures{torch::tensor(std::vector<double>{v_loss, a[0], a[1], a[2], a[3], a[4], a[5], a[6]},
                                                         torch::kDouble)};
        o.tile_share->broadcast(figures);
        const auto f = figures[0].accessor<double, 1>();
        v_loss = f[0];
        val = NodeMetrics{f[1], f[2], f[3], f[4], f[5], f[6], f[7]};
      }
    }
    // Taken before the next step changes the weights, so the snapshot belongs to the metrics just
    // observed.
    if (tracker.observe(epoch, val)) best_state = io::cpu_state_dict(*net);
    utils::EpochBarOptions bar;
    bar.interval = o.val_interval;
    bar.val_loss = v_loss;
    bar.oa = val.oa;
    bar.miou = val.miou;
    bar.aa = val.aa;
    bar.kappa = val.kappa;
    utils::epoch_bar(epoch, epochs, loss_value, bar);
    result.history.push_back(HistoryRow{o.node_id, member, epoch, loss_value, v_loss, val});
    // The row is passed on at once, so a callback that writes to disk keeps the finished rows if
    // training is interrupted. The reference points into a growing vector and must not be kept
    // after the call.
    if (on_row) on_row(result.history.back());

    // Tested at validated epochs alone. Ranks that share tiles hold rank 0's figures here and so
    // leave the loop together; a rank stopping alone would leave the others waiting in the next
    // exchange.
    if (const auto stop = tracker.early_stop_line(epoch, val.miou)) {
      utils::println(*stop);
      result.early_stopped = true;
      break;
    }
  }

  // If the tracker accepted no epoch, or there were no epochs to run, the member keeps its final
  // weights.
  if (!best_state) best_state = io::cpu_state_dict(*net);
  utils::println(utils::forest_done_line(member, members, tracker.best_val_miou, tracker.best_epoch,
                                         tracker.best_oa, tracker.best_aa, tracker.best_kappa,
                                         _elapsed_str(global_start)));
  result.forest = ForestEntry{std::move(*best_state), train_ds.global_to_local, train_ds.local_to_global,
                              num_classes, num_bands, o.num_filters, o.num_blocks, o.base_filters,
                              o.continuum_removal};
  result.best_val_miou = tracker.best_val_miou;
  result.best_epoch = tracker.best_epoch;
  return result;
}

void check_node_inputs(const torch::Tensor& data, const NodeOptions& o) {
  // Accepts an exact, case-sensitive match; otherwise the message lists the valid names.
  const auto one_of = [](const std::string& value, const std::vector<std::string>& names, const char* what) {
    if (std::find(names.begin(), names.end(), value) != names.end()) return;
    std::string valid;
    for (const auto& n : names) valid += (valid.empty() ? "" : ", ") + n;
    throw std::invalid_argument(std::string("train_node: ") + what + " must be one of " + valid + ", got '" + value + "'");
  };
  one_of(o.class_weighting, class_weighting_names(), "class_weighting");
  one_of(o.lr_schedule, lr_schedule_names(), "lr_schedule");
  // Written as !(x >= 0.0) rather than x < 0.0 so that NaN is rejected as well.
  if (o.sample_per_class < 0 || o.crop_size < 0 || !(o.weight_decay >= 0.0) || !(o.input_noise >= 0.0)) {
    throw std::invalid_argument(fmt::format(
        "train_node: sample_per_class, crop_size, weight_decay and input_noise must be 0 or more, got {}, {}, {} and {}",
        o.sample_per_class, o.crop_size, o.weight_decay, o.input_noise));
  }
  // A rate of 1 would drop everything, so the upper bound is excluded. An unset option passes.
  if (o.dropout && !(*o.dropout >= 0.0 && *o.dropout < 1.0)) {
    throw std::invalid_argument(fmt::format("train_node: dropout must lie in [0, 1), got {}", *o.dropout));
  }
  if (o.crop_size > 0 && o.crop_size < 32) {
    throw std::invalid_argument("train_node: crop_size must be 0 (the whole scene) or at least 32, got " +
                                std::to_string(o.crop_size));
  }
  // The training loop takes the epoch modulo this value, so zero would divide by zero.
  if (o.val_interval < 1) {
    throw std::invalid_argument("train_node: val_interval must be at least 1, got " +
                                std::to_string(o.val_interval));
  }
  if (o.tile_size < 0 || o.tile_halo < -1) {
    throw std::invalid_argument("train_node: tile_size must be 0 or more and tile_halo -1 or more, got " +
                                std::to_string(o.tile_size) + " and " + std::to_string(o.tile_halo));
  }
  TORCH_CHECK(data.dim() == 3, "train_node: data must be (B, H, W), got ", data.sizes());
}

}  // namespace

int64_t node_epochs(const std::vector<int64_t>& node_classes, int64_t total_classes, const NodeOptions& o) {
  const bool warm = o.warm_start_from && o.warm_start_epochs > 0;
  // A warm start replaces the base count, and the scaling by class count then applies to either
  // base. In train_tree the root normally has no members to start from and so gets base_epochs.
  return get_node_epochs(warm ? o.warm_start_epochs : o.base_epochs, node_classes, total_classes);
}

int64_t node_member_count(const std::vector<int64_t>& node_classes, const NodeOptions& o) {
  // leaf_forests can lower the count for nodes of one or two classes but not raise it. With
  // num_forests 5, a leaf_forests of 3 gives 3 members and one of 8 still gives 5.
  return node_classes.size() <= 2 ? std::min(o.num_forests, o.leaf_forests) : o.num_forests;
}

bool node_has_router(const ClassTreeNode& node, bool with_fingerprints) {
  // Routing needs two children to choose between and fingerprints to decide by.
  return has_child(node.left) && has_child(node.right) && with_fingerprints;
}

MemberResult train_member(const ClassTreeNode& node, const torch::Tensor& data, const torch::Tensor& labels,
                          int64_t total_classes, const torch::Tensor& train_coords,
                          const torch::Tensor& val_coords, int64_t member, const NodeOptions& o,
                          const std::function<void(const HistoryRow&)>& on_row) {
  check_node_inputs(data, o);
  // Builds its own datasets, so members can be trained in separate calls. The seed, the epochs and
  // the member count follow from the same functions as in train_node; the rows go to the caller's
  // callback and no history file is written here.
  NodeDataset train_ds(data, labels, node.classes, train_coords);
  NodeDataset val_ds(data, labels, node.classes, val_coords);
  return fit_member(train_ds, val_ds, member, node_member_count(node.classes, o),
                    node_epochs(node.classes, total_classes, o), o, on_row);
}

void print_node_banner(const ClassTreeNode& node, const torch::Tensor& data, const torch::Tensor& labels,
                       int64_t total_classes, const torch::Tensor& train_coords, const torch::Tensor& val_coords,
                       const NodeOptions& o) {
  // Both datasets are built just for their pixel counts, so this costs about as much preparation
  // as a training call.
  const NodeDataset train_ds(data, labels, node.classes, train_coords);
  const NodeDataset val_ds(data, labels, node.classes, val_coords);
  print_node_banner(node, total_classes, train_ds.num_pixels, val_ds.num_pixels, o);
}

std::optional<io::StateDict> train_node_router(const ClassTreeNode& node, const torch::Tensor& labels,
                                               const torch::Tensor& train_coords, const torch::Tensor& val_coords,
                                               const torch::Tensor& fp_map, const NodeOptions& o) {
  utils::println("\n  Training SSSR router for node '" + o.node_id + "' ...");
  // With a seed, the router does not depend on how many members were trained earlier in this
  // process; without one, it continues from wherever the generator stands.
  if (o.router_seed) torch::manual_seed(static_cast<uint64_t>(*o.router_seed));
  TrainRouterOptions router_options;
  router_options.d_model = o.ssm_d_model;
  router_options.epochs = 200;
  router_options.lr = 0.001;
  router_options.device = o.device;
  const auto router = train_router(node, labels, train_coords, val_coords, fp_map, router_options);
  if (!router) {
    utils::println("  Router skipped (too few pixels).");
    return std::nullopt;
  }
  utils::println("  Router trained.");
  return io::cpu_state_dict(**router);
}

void print_node_summary(const std::string& node_id, const std::vector<double>& mious, int64_t early_stops,
                        double node_start) {
  // Guards the division by the count and the lookups of the best and worst entries.
  if (mious.empty()) return;
  const auto n = static_cast<double>(mious.size());
  double mean = 0.0;
  for (double v : mious) mean += v;
  mean /= n;
  double std_miou = 0.0;
  if (mious.size() >= 2) {
    double var = 0.0;
    for (double v : mious) var += (v - mean) * (v - mean);
    // Population deviation, divided by n and not n - 1: scores of 0.6 and 0.8 have mean 0.7 and
    // deviation 0.1. A single member reports 0.
    std_miou = std::sqrt(var / n);
  }
  // Ties go to the first member, for the worst score as well, so equal scores name Ensemble 1 as
  // both. Indices are printed from 1.
  const auto best_idx =
      static_cast<std::size_t>(std::max_element(mious.begin(), mious.end()) - mious.begin());
  const auto worst_idx =
      static_cast<std::size_t>(std::min_element(mious.begin(), mious.end()) - mious.begin());
  const std::string total_time = _elapsed_str(node_start);
  std::string mious_str;
  for (std::size_t j = 0; j < mious.size(); ++j) {
    mious_str += (j > 0 ? "  " : "") + miou_colored(mious[j]);
  }
  utils::println("\n  " + BOLD + "Node '" + node_id + "'" + RESET + " — " + std::to_string(mious.size()) +
                 " ensembles trained in " + total_time);
  utils::println("  mIoU  " + mious_str + "   " + GRAY + "mean " + fmt::format("{:.4f}", mean) + " ± " +
                 fmt::format("{:.4f}", std_miou) + RESET);
  utils::println("  " + GREEN + "Best" + RESET + ": Ensemble " + std::to_string(best_idx + 1) + " (" +
                 fmt::format("{:.4f}", mious[best_idx]) + ")  " + RED + "Worst" + RESET + ": Ensemble " +
                 std::to_string(worst_idx + 1) + " (" + fmt::format("{:.4f}", mious[worst_idx]) + ")  " + GRAY +
                 "Early stops: " + std::to_string(early_stops) + "/" + std::to_string(mious.size()) + RESET +
                 "\n");
}

TrainedNode assemble_node(const ClassTreeNode& node, int64_t num_bands, std::vector<ForestEntry> forests,
                          std::optional<io::StateDict> router_state, const NodeOptions& o) {
  // Filled by position, so the order must match the fields of TrainedNode. The class count is one
  // more than the node's classes, as in the banner, and the sizes must come from the options the
  // members were trained with.
  return TrainedNode{std::move(forests), std::move(router_state), node.classes,
                     static_cast<int64_t>(node.classes.size()) + 1, num_bands, o.num_filters,
                     o.num_blocks, o.base_filters, o.ssm_d_model};
}

TrainedNode train_node(const ClassTreeNode& node, const torch::Tensor& data,
                       const torch::Tensor& labels, int64_t total_classes,
                       const torch::Tensor& train_coords, const torch::Tensor& val_coords,
                       const std::optional<torch::Tensor>& fp_map, const NodeOptions& o) {
  // Checked before the datasets are built and before anything is printed or written.
  check_node_inputs(data, o);
  const std::vector<int64_t>& node_classes = node.classes;
  const int64_t epochs = node_epochs(node_classes, total_classes, o);
  const double node_start = wall_seconds();
  const int64_t members = node_member_count(node_classes, o);

  // Shared by all members, which run one at a time; each fit_member call joins its loader threads
  // before the next begins.
  NodeDataset train_ds(data, labels, node_classes, train_coords);
  NodeDataset val_ds(data, labels, node_classes, val_coords);
  print_node_banner(node, total_classes, train_ds.num_pixels, val_ds.num_pixels, o);
  std::optional<fs::path> history;
  if (o.out_dir) history = fs::path(*o.out_dir) / kHistoryFileName;
  // Declared outside the lambda and captured by reference, so one flag covers the rows of all
  // members of this node.
  bool csv_header_written = false;
  const auto write_row = [&](const HistoryRow& row) {
    if (history) append_history_row(*history, csv_header_written, row);
  };

  std::vector<ForestEntry> forests;
  std::vector<double> mious;
  int64_t early_stops = 0;
  for (int64_t i = 0; i < members; ++i) {
    MemberResult member = fit_member(train_ds, val_ds, i, members, epochs, o, write_row);
    forests.push_back(std::move(member.forest));
    mious.push_back(member.best_val_miou);
    early_stops += member.early_stopped ? 1 : 0;
  }
  print_node_summary(o.node_id, mious, early_stops, node_start);

  std::optional<io::StateDict> router_state;
  if (node_has_router(node, fp_map.has_value())) {
    // fp_map is dereferenced only here, after node_has_router has confirmed that it holds a value.
    router_state = train_node_router(node, labels, train_coords, val_coords, *fp_map, o);
  }
  return assemble_node(node, data.size(0), std::move(forests), std::move(router_state), o);
}

// ---------------------------------------------------------------------------------------
// Tree training

TrainedMap train_tree(const ClassTreeNode& tree, const torch::Tensor& data,
                      const torch::Tensor& labels, int64_t total_classes,
                      const torch::Tensor& train_coords, const torch::Tensor& val_coords,
                      const std::optional<torch::Tensor>& fp_map, const NodeOptions& options) {
  // A working copy, because the node name, the start time and the warm start change during the
  // walk.
  NodeOptions o = options;
  // Set once before the first node, so the elapsed times printed for members count from the start
  // of the tree.
  if (!o.global_start) o.global_start = wall_seconds();
  // Saved before the loop, since o.warm_start_from is overwritten below and could no longer tell
  // the caller's members from the root's.
  const std::shared_ptr<const TrainedNode> given_start = o.warm_start_from;
  TrainedMap trained;
  for (const auto& [name, node] : trained_nodes(tree, options.node_id)) {
    o.node_id = name;
    // Below the root, with warm starts: the root's trained members (unless the caller gave
    // the members to start from).
    if (!trained.empty() && !given_start && o.warm_start_epochs > 0) {
      // Relies on trained_nodes listing the root first. The start is an owned copy rather than a
      // pointer into `trained`, which still grows while later nodes use it.
      o.warm_start_from = std::make_shared<const TrainedNode>(trained.front().second);
    }
    trained.emplace_back(name, train_node(*node, data, labels, total_classes, train_coords, val_coords, fp_map, o));
  }
  return trained;
}

}  // namespace tovra::rssp
