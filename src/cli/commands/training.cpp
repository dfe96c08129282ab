#include "training.h"

#include "common.h"
#include "tovra/models/losses.h"
#include "tovra/rssp/training_step.h"

namespace tovra::cli::commands {

namespace {

// A window of the classical model's features: odd and at least 1.
const CLI::Validator OddWindow(
    [](const std::string& text) -> std::string {
      try {
        std::size_t used = 0;
        const long long n = std::stoll(text, &used);
        if (used == text.size() && n >= 1 && n % 2 == 1 && n <= 4095) return {};
      } catch (const std::exception&) {
      }
      return "must be an odd window size of 1 to 4095 pixels, got " + text;
    },
    "ODD");

// The classical model's own options, shared by train (--model svm|rf) and train_spt (the model
// beside the tree).
void add_classical_options(CLI::App& app, classical::ClassicalOptions& c, const std::string& which) {
  add(app, "spatial", c.spatial,
      "features of " + which + ": each pixel's spectrum with the mean spectrum of the N × N window around it (N "
      "odd; 1: the spectrum alone)")
      ->check(OddWindow);
  add(app, "feature", c.feature,
      "with --spatial N > 1: stacked (the spectrum and the window's mean, whose weight the SVM chooses on the "
      "validation pixels) or mean (the window's mean alone)")
      ->check(CLI::IsMember(classical::feature_names()));
  add(app, "trees", c.trees, "trees a class of the forest (rf)")->check(CLI::Range(int64_t{1}, int64_t{100000}));
}

// The options train and train_spt share.
void add_common_options(CLI::App& app, pipeline::TrainOptions& a) {
  add_scene_options(app, a.scene, a.split);
  pipeline::use_cpu_budget(a);  // the budget of pipeline/training.h
  rssp::NodeOptions& n = a.node;
  add(app, "loss", n.loss_type, "loss: ce, squared_ce, focal or dice")->check(CLI::IsMember(models::criterion_names()));
  add(app, "focal-gamma", n.focal_gamma, "focusing exponent of the focal loss")->check(CLI::NonNegativeNumber);
  add(app, "epochs", n.base_epochs, "epoch budget of a node holding every class")->check(CLI::Range(int64_t{1}, int64_t{1000000}));
  add(app, "lr", n.lr, "learning rate")->check(CLI::PositiveNumber);
  add(app, "warmup-epochs", n.warmup_epochs, "linear learning-rate warm-up")->check(CLI::NonNegativeNumber);
  add(app, "val-interval", n.val_interval, "validate every this many epochs")->check(CLI::Range(int64_t{1}, int64_t{1000000}));
  add(app, "patience", n.patience, "epochs without improvement that end a member")->check(CLI::NonNegativeNumber);
  add(app, "min_epochs", n.min_epochs, "no early stop before this epoch")->check(CLI::NonNegativeNumber);
  add(app, "spectral-binning", a.scene.spectral_binning,
      "average every N adjacent bands into one before the networks (1: every band; 0: auto, groups of bands / 48 "
      "so that 48 to 95 remain); prediction bins the same")
      ->check(CLI::Range(int64_t{0}, int64_t{4096}));
  add(app, "class-weights", n.class_weighting,
      "class weights of the loss from the training pixels' counts: none, balanced (1/n) or effective (effective "
      "number of samples)")
      ->check(CLI::IsMember(rssp::class_weighting_names()));
  add(app, "sample-per-class", n.sample_per_class,
      "pixels of each class drawn afresh for every step's loss (0: every training pixel)")
      ->check(CLI::Range(int64_t{0}, int64_t{1} << 30));
  app.add_flag(option_names("augment"), n.augment, "show every step the scene in a random flip or quarter turn");
  app.add_flag(option_names("continuum-removal") + ",!--no-continuum-removal,!--no_continuum_removal",
               n.continuum_removal,
               "the networks divide every spectrum by its continuum first (--no-continuum-removal: they take the "
               "spectra as they are)");
  app.add_option(option_names("dropout"), n.dropout,
                 "channel dropout of the 2D blocks while training (unset: the network's 0.3)")
      ->check(CLI::Range(0.0, 0.999));
  add(app, "input-noise", n.input_noise,
      "standard deviation of Gaussian noise added afresh to the normalised scene at every step (0: none)")
      ->check(CLI::NonNegativeNumber);
  add(app, "crop-size", n.crop_size,
      "train on crops of this many pixels a side around a training pixel of a class drawn uniformly (0: the whole "
      "scene; at least 32)")
      ->check(CLI::Range(int64_t{0}, int64_t{1} << 20));
  add(app, "lr-schedule", n.lr_schedule, "plateau (halve on a flat training loss) or cosine (decay after the warm-up)")
      ->check(CLI::IsMember(rssp::lr_schedule_names()));
  add(app, "weight-decay", n.weight_decay, "AdamW's weight decay")->check(CLI::NonNegativeNumber);
  add(app, "ensembles", n.num_forests, "ensemble members per node")->check(CLI::Range(int64_t{1}, int64_t{100}));
  add(app, "base_filters", n.base_filters, "channels of the first encoder stage")->check(CLI::Range(int64_t{1}, int64_t{4096}));
  add(app, "num_filters", n.num_filters, "filters per 3D block")->check(CLI::Range(int64_t{1}, int64_t{1024}));
  add(app, "num_blocks", n.num_blocks, "3D blocks")->check(CLI::Range(int64_t{1}, int64_t{64}));
  add(app, "device", a.device, "auto, cpu, cuda or cuda:N");
  add(app, "precision", n.precision,
      "bf16: bfloat16 autocast on CPUs that have it, float32 elsewhere (weights and files stay float32); or float32")
      ->check(CLI::IsMember({"float32", "bf16"}));
  add(app, "threads", a.threads, "compute threads")->check(CLI::Range(1, 1024));
  add(app, "tile-size", n.tile_size,
      "train, validate and evaluate over tiles of this many pixels a side, to bound memory by the tile instead of "
      "the scene; with --workers, every step's tiles are shared by the ranks (0: the whole scene at once)")
      ->check(CLI::Range(int64_t{0}, int64_t{1} << 20));
  add(app, "tile-halo", n.tile_halo,
      "pixels of context around a training tile (-1: the network's receptive field, so that a step equals the "
      "whole scene's but for per-tile normalisation statistics)")
      ->check(CLI::Range(int64_t{-1}, int64_t{1} << 20));
  app.add_option(option_names("out-dir"), a.out_dir, "folder for the model, history, tree and metrics")->required();
  add(app, "workers", a.workers,
      "processes on this machine that share the nodes and members, each with --threads threads (by default "
      "its share of the cores); ranks started by hand read MASTER_ADDR, MASTER_PORT, WORLD_SIZE and RANK")
      ->check(CLI::Range(1, 1024));
  add(app, "worker-timeout", a.worker_timeout, "seconds before a silent worker or an unreachable rank 0 ends the run")
      ->check(CLI::Range(1, 86400));
  app.parse_complete_callback([&app, &a] {
    if (a.workers > 1 && app.count("--threads") == 0) a.threads = std::max(1, runtime::default_threads() / a.workers);
  });
  add(app, "runs", a.runs, "complete runs with seeds seed, seed + 1, … into run_1/ … run_N/, and a summary")
      ->check(CLI::Range(int64_t{1}, int64_t{1000}));
}

}  // namespace

void add_training_options(CLI::App& app, pipeline::TrainOptions& a) {
  add_common_options(app, a);
  add(app, "model", a.model,
      "net (the ensemble of networks), or a classical model on the same split: svm (RBF SVM, C and gamma chosen on "
      "the validation pixels) or rf (random forest)")
      ->check(CLI::IsMember({"net", "svm", "rf"}));
  add_classical_options(app, a.classical, "--model svm|rf");
}

void add_tree_training_options(CLI::App& app, pipeline::TreeTrainOptions& a) {
  pipeline::use_cpu_budget(a);  // the tree's share of it: the encoder's epochs
  add_common_options(app, a);
  add(app, "classical", a.classical.model,
      "the classical model trained beside the tree on the same split, scored and kept in model.pt: svm, rf or none")
      ->check(CLI::IsMember({"svm", "rf", "none"}));
  add_classical_options(app, a.classical, "--classical");
  rssp::NodeOptions& n = a.node;
  add(app, "warm-start-epochs", n.warm_start_epochs,
      "nodes below the root start from the root's trained members (all but the classifier) and train this budget "
      "(halved for fewer classes, as --epochs is); 0: fresh networks with the --epochs budget")
      ->check(CLI::Range(int64_t{0}, int64_t{1000000}));
  add(app, "warm-start-lr-factor", n.warm_start_lr_factor,
      "with --warm-start-epochs: the learning rate of a warm-started member, as a factor of --lr")
      ->check(CLI::PositiveNumber);
  add(app, "leaf_ensembles", n.leaf_forests, "ensemble cap of a node with two classes")->check(CLI::Range(int64_t{1}, int64_t{100}));
  add(app, "ssm-d-model", n.ssm_d_model, "fingerprint width of the spectral encoder")->check(CLI::Range(int64_t{1}, int64_t{4096}));
  add(app, "ssm-d-state", a.ssm_d_state, "states of the spectral encoder")->check(CLI::Range(int64_t{1}, int64_t{1024}));
  add(app, "ssm-epochs", a.ssm_epochs, "pre-training epochs of the spectral encoder")->check(CLI::NonNegativeNumber);
  add(app, "ssm-weights", a.ssm_weights, "pre-trained encoder weights (skips pre-training)")->check(CLI::ExistingFile);
  add(app, "tree", a.tree_file, "class tree as JSON {\"classes\", \"left\", \"right\"} (built when unset)")->check(CLI::ExistingFile);
  app.add_flag(option_names("no-router"), a.no_router, "train no routing heads (no spectral encoder)");
  app.add_flag("--resume", a.resume, "continue an interrupted run in --out-dir");
}

}  // namespace tovra::cli::commands
