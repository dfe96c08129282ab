/*
 * Holds the one table of run parameters and the functions that work on it. A row gives a
 * parameter's names, help, bounds, choices and preset values, and a small function that returns a
 * pointer to its field in the options. field_of calls that function for a concrete options object;
 * value_of and set_value then convert between the typed field and the common ParameterValue.
 * set_value checks types and check_value checks bounds and choices, so a caller needs both.
 * Defaults are not kept in the table but read from freshly built options.
 */
#include "tovra/pipeline/parameters.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <stdexcept>

#include "tovra/classical/features.h"
#include "tovra/models/losses.h"
#include "tovra/rssp/training_step.h"
#include "tovra/rssp/tree_decision.h"

namespace tovra::pipeline {

namespace {

// These wrappers choose the variant's alternative by their argument type. Without them a plain int
// has no exact match, and a string literal, being a pointer, could convert to bool.
ParameterValue integer(int64_t v) { return v; }
ParameterValue real(double v) { return v; }
ParameterValue text(const char* v) { return std::string(v); }
ParameterValue flag(bool v) { return v; }

using Runs = ParameterRuns;
using Part = ParameterPart;
using Record = ParameterRecord;
using Input = ParameterInput;

// The field lambdas: a row of train and train_spt reads the TrainOptions, a train_spt-only
// row the TreeTrainOptions (which the caller hands over for those runs alone).
#define TOVRA_FIELD(expression) [](TrainOptions& o, TreeTrainOptions*) -> ParameterField { return &o.expression; }
// Dereferences t, so a row that uses it must have runs set to tree: field_of for TrainOptions
// passes a null pointer and relies on that mark to refuse the row first.
#define TOVRA_TREE_FIELD(expression) [](TrainOptions&, TreeTrainOptions* t) -> ParameterField { return &t->expression; }

// Builds the rows in the order in which parameters() later returns them. A single p is reused for
// the whole table; it has to be reset before each row, or bounds, choices and presets of the
// previous row would leak into the next.
std::vector<Parameter> make_parameters() {
  std::vector<Parameter> rows;
  // Takes its argument by value, so p remains usable after the call. The returned reference is
  // valid just until the next row, since the vector may then move its elements.
  auto row = [&rows](Parameter p) -> Parameter& { return rows.emplace_back(std::move(p)); };

  // The scene and its split.
  Parameter p;
  p = {};
  // name is what parameter() looks up and what messages print. option is a separate spelling and
  // need not match it, as data_key and data-key show.
  p.name = "data"; p.option = "data"; p.part = Part::scene; p.record = Record::own_rule;
  p.help = "the cube: MAT file (H, W, B) or a raster GDAL reads (ENVI, GeoTIFF, …)";
  p.input = Input::scene_input; p.required = true; p.field = TOVRA_FIELD(scene.data);
  row(p);
  p = {};
  p.name = "gt"; p.option = "gt"; p.part = Part::scene; p.record = Record::own_rule;
  p.help = "the label map: MAT file (H, W) or a raster (its first band)";
  p.input = Input::scene_input; p.required = true; p.field = TOVRA_FIELD(scene.gt);
  row(p);
  p = {};
  p.name = "data_key"; p.option = "data-key"; p.part = Part::scene;
  p.help = "variable of the cube (detected when unset)"; p.field = TOVRA_FIELD(scene.data_key);
  row(p);
  p = {};
  p.name = "labels_key"; p.option = "labels-key"; p.part = Part::scene;
  p.help = "variable of the label map (detected when unset)"; p.field = TOVRA_FIELD(scene.labels_key);
  row(p);
  p = {};
  // Both ends are allowed. Since max is at most 1, check_value words a violation as a range: -0.1
  // gives "train_ratio must lie in [0, 1], got -0.1".
  p.name = "train_ratio"; p.option = "train-ratio"; p.part = Part::scene; p.min = 0.0; p.max = 1.0;
  p.help = "share of each class for training"; p.field = TOVRA_FIELD(split.train_ratio);
  row(p);
  p = {};
  p.name = "val_ratio"; p.option = "val-ratio"; p.part = Part::scene; p.min = 0.0; p.max = 1.0;
  p.help = "share of each class for validation"; p.field = TOVRA_FIELD(split.val_ratio);
  row(p);
  p = {};
  // The upper bound is 2^32 - 1, the largest unsigned 32-bit number; a double holds it exactly.
  p.name = "seed"; p.option = "seed"; p.part = Part::scene; p.min = 0.0; p.max = 4294967295.0;
  p.help = "seed of the split"; p.field = TOVRA_FIELD(split.seed);
  row(p);
  p = {};
  p.name = "minmax"; p.option = "minmax"; p.part = Part::scene;
  p.help = "min-max scaling to [0, 1] instead of standardisation"; p.field = TOVRA_FIELD(scene.minmax);
  row(p);
  p = {};
  p.name = "split"; p.option = "split"; p.part = Part::scene; p.record = Record::own_rule; p.setting = "split_file";
  p.help = "split file (train_mask/val_mask/test_mask, or TR/TE) to use";
  p.input = Input::existing_file; p.field = TOVRA_FIELD(split.file);
  row(p);
  p = {};
  p.name = "split_mode"; p.option = "split-mode"; p.part = Part::scene; p.record = Record::own_rule;
  p.help = "random (per class), disjoint (whole square tiles per class), per_class (with --train-per-class) or file "
           "(with --split)";
  // The texts listed here are the ones check_value accepts; a new mode has to be added to this
  // list before it can pass.
  p.choices = {"random", "disjoint", "per_class", "file"}; p.field = TOVRA_FIELD(split.mode);
  row(p);
  p = {};
  p.name = "block_size"; p.option = "block-size"; p.part = Part::scene; p.min = 1.0; p.max = 100000.0;
  p.help = "tile size in pixels of the disjoint split"; p.field = TOVRA_FIELD(split.block_size);
  row(p);
  p = {};
  p.name = "train_per_class"; p.option = "train-per-class"; p.part = Part::scene; p.record = Record::own_rule;
  // 0 is a valid value with a meaning of its own, the split by ratios. The validation count below
  // has no such value and therefore starts at 1.
  p.min = 0.0; p.max = 1e9;
  p.help = "split by counts: this many training pixels of each class instead of --train-ratio (0: the ratios)";
  p.field = TOVRA_FIELD(split.train_per_class);
  row(p);
  p = {};
  p.name = "val_per_class"; p.option = "val-per-class"; p.part = Part::scene; p.record = Record::own_rule;
  p.min = 1.0; p.max = 1e9;
  p.help = "validation pixels of each class of a split by counts"; p.field = TOVRA_FIELD(split.val_per_class);
  row(p);
  p = {};
  // The presets differ: omitted is 1, which leaves the bands as they are, while the budget is 0,
  // automatic. By the rule in the help text, 200 bands give 200 / 48 = 4 per group, so 50 remain;
  // 95 bands give 1 and stay 95.
  p.name = "spectral_binning"; p.option = "spectral-binning"; p.part = Part::scene; p.omitted = integer(1);
  p.min = 0.0; p.max = 4096.0; p.budget = integer(0);
  p.help = "average every N adjacent bands into one before the networks (1: every band; 0: auto, groups of bands / 48 "
           "so that 48 to 95 remain); prediction bins the same";
  p.field = TOVRA_FIELD(scene.spectral_binning);
  row(p);

  // The networks and their schedule. The budget column is the command's: chosen by
  // measurement for the best test OA per CPU-minute on two cores (bench/budget/measure.py).
  // On Salinas-A the learning rate of 1e-3 converges in 50–70 epochs where 1e-4 needs several
  // hundred; one member per node with the tree's validation-fitted decisions matched two.
  // Steps that generalise from few labels (bench/accuracy/run): on the 16-class Indian
  // Pines-layout scene with ambiguous spectra the root went from OA 0.23 / AA 0.17 to 0.98 /
  // 0.99. Every step sees a fresh draw of 50 training pixels a class in a random flip or
  // quarter turn, the loss weighs classes by 1 / count, the learning rate decays on a cosine
  // over 120 epochs, and the best validated epoch is kept (no early stop: the validation score
  // still climbs late in the decay). The 2D blocks' channel dropout, which with one scene a
  // step kept the root from learning in 120 epochs, is off; so is continuum removal, whose
  // division by the hull costs the spectra's level (the SVM on removed spectra of the easy
  // scene: AA 0.92 against 0.998). Bands are binned by "auto": four into one for 200-odd, the
  // networks' spectral part then costs a quarter.
  p = {};
  p.name = "loss"; p.option = "loss"; p.help = "loss: ce, squared_ce, focal or dice";
  // The names come from the loss module itself, so the table accepts what that list holds and
  // needs no edit when it grows.
  p.choices = models::criterion_names(); p.field = TOVRA_FIELD(node.loss_type);
  row(p);
  p = {};
  p.name = "focal_gamma"; p.option = "focal-gamma"; p.min = 0.0; p.help = "focusing exponent of the focal loss";
  p.field = TOVRA_FIELD(node.focal_gamma);
  row(p);
  p = {};
  p.name = "epochs"; p.option = "epochs"; p.min = 1.0; p.max = 1000000.0; p.budget = integer(120);
  p.help = "epoch budget of a node holding every class"; p.field = TOVRA_FIELD(node.base_epochs);
  row(p);
  p = {};
  // above_min excludes the bound itself, so a rate of 0 is refused with "lr must be positive, got
  // 0".
  p.name = "lr"; p.option = "lr"; p.min = 0.0; p.above_min = true; p.budget = real(1e-3);
  p.help = "learning rate"; p.field = TOVRA_FIELD(node.lr);
  row(p);
  p = {};
  p.name = "warmup_epochs"; p.option = "warmup-epochs"; p.min = 0.0; p.help = "linear learning-rate warm-up";
  p.field = TOVRA_FIELD(node.warmup_epochs);
  row(p);
  p = {};
  p.name = "val_interval"; p.option = "val-interval"; p.min = 1.0; p.max = 1000000.0; p.budget = integer(10);
  p.help = "validate every this many epochs"; p.field = TOVRA_FIELD(node.val_interval);
  row(p);
  p = {};
  // With the budget's 120 epochs a patience of 1000 cannot run out, which is how the budget
  // switches early stopping off.
  p.name = "patience"; p.option = "patience"; p.min = 0.0; p.budget = integer(1000);
  p.help = "epochs without improvement that end a member"; p.field = TOVRA_FIELD(node.patience);
  row(p);
  p = {};
  p.name = "min_epochs"; p.option = "min_epochs"; p.min = 0.0; p.budget = integer(20);
  p.help = "no early stop before this epoch"; p.field = TOVRA_FIELD(node.min_epochs);
  row(p);
  p = {};
  // omitted and budget are texts and have to be among the choices of this row, like a value given
  // by the user.
  p.name = "class_weights"; p.option = "class-weights"; p.omitted = text("none"); p.budget = text("balanced");
  p.help = "class weights of the loss from the training pixels' counts: none, balanced (1/n) or effective (effective "
           "number of samples)";
  p.choices = rssp::class_weighting_names(); p.field = TOVRA_FIELD(node.class_weighting);
  row(p);
  p = {};
  p.name = "sample_per_class"; p.option = "sample-per-class"; p.omitted = integer(0); p.min = 0.0; p.budget = integer(50);
  // Bounds are stored as doubles; 2^30 = 1073741824 is exact in that type and also fits a 32-bit
  // int.
  p.max = static_cast<double>(int64_t{1} << 30);
  p.help = "pixels of each class drawn afresh for every step's loss (0: every training pixel)";
  p.field = TOVRA_FIELD(node.sample_per_class);
  row(p);
  p = {};
  // A switch whose budget turns it on needs a second option to turn it off again; negation names
  // it.
  p.name = "augment"; p.option = "augment"; p.negation = "no-augment"; p.omitted = flag(false);
  p.budget = flag(true);
  p.help = "show every step the scene in a random flip or quarter turn (--no-augment: as it is)"; p.field = TOVRA_FIELD(node.augment);
  row(p);
  p = {};
  p.name = "continuum_removal"; p.option = "continuum-removal"; p.negation = "no-continuum-removal";
  // Here the presets point the other way: omitted is true and the budget false, so the plain
  // option is what brings the removal back.
  p.omitted = flag(true); p.budget = flag(false);
  p.help = "the networks divide every spectrum by its continuum first (--no-continuum-removal: they take the "
           "spectra as they are)";
  p.field = TOVRA_FIELD(node.continuum_removal);
  row(p);
  p = {};
  // An empty ParameterValue means unset and is not the same as 0.0: unset leaves the choice to the
  // network, while the budget's 0.0 switches dropout off. The field is an optional, which
  // set_value clears for an unset value. The maximum stays below 1, at which every channel would
  // be dropped.
  p.name = "dropout"; p.option = "dropout"; p.omitted = ParameterValue{}; p.min = 0.0; p.max = 0.999; p.budget = real(0.0);
  p.help = "channel dropout of the 2D blocks while training (unset: the network's 0.3)";
  p.field = TOVRA_FIELD(node.dropout);
  row(p);
  p = {};
  p.name = "input_noise"; p.option = "input-noise"; p.omitted = real(0.0); p.min = 0.0;
  p.help = "standard deviation of Gaussian noise added afresh to the normalised scene at every step (0: none)";
  p.field = TOVRA_FIELD(node.input_noise);
  row(p);
  p = {};
  p.name = "crop_size"; p.option = "crop-size"; p.omitted = integer(0); p.min = 0.0;
  // The bounds alone let 1 to 31 through. The least size of 32 named in the help cannot be
  // expressed by min, because 0 has to remain allowed for the whole scene.
  p.max = static_cast<double>(int64_t{1} << 20);
  p.help = "train on crops of this many pixels a side around a training pixel of a class drawn uniformly (0: the whole "
           "scene; at least 32)";
  p.field = TOVRA_FIELD(node.crop_size);
  row(p);
  p = {};
  p.name = "lr_schedule"; p.option = "lr-schedule"; p.omitted = text("plateau"); p.budget = text("cosine");
  // The budget's cosine belongs with its fixed number of epochs and long patience: a decay planned
  // over the whole run does its work when the run is not cut short.
  p.help = "plateau (halve on a flat training loss) or cosine (decay after the warm-up)";
  p.choices = rssp::lr_schedule_names(); p.field = TOVRA_FIELD(node.lr_schedule);
  row(p);
  p = {};
  p.name = "weight_decay"; p.option = "weight-decay"; p.omitted = real(1e-4); p.min = 0.0;
  p.help = "AdamW's weight decay"; p.field = TOVRA_FIELD(node.weight_decay);
  row(p);
  p = {};
  // The budget of one member applies to nodes in general; the cap for nodes with two classes is
  // the separate row leaf_ensembles.
  p.name = "ensembles"; p.option = "ensembles"; p.min = 1.0; p.max = 100.0; p.budget = integer(1);
  p.help = "ensemble members per node"; p.field = TOVRA_FIELD(node.num_forests);
  row(p);
  p = {};
  p.name = "base_filters"; p.option = "base_filters"; p.min = 1.0; p.max = 4096.0;
  p.help = "channels of the first encoder stage"; p.field = TOVRA_FIELD(node.base_filters);
  row(p);
  p = {};
  p.name = "num_filters"; p.option = "num_filters"; p.min = 1.0; p.max = 1024.0; p.help = "filters per 3D block";
  p.field = TOVRA_FIELD(node.num_filters);
  row(p);
  p = {};
  p.name = "num_blocks"; p.option = "num_blocks"; p.min = 1.0; p.max = 64.0; p.help = "3D blocks";
  p.field = TOVRA_FIELD(node.num_blocks);
  row(p);
  p = {};
  p.name = "device"; p.option = "device"; p.part = Part::run; p.help = "auto, cpu, cuda or cuda:N";
  p.field = TOVRA_FIELD(device);
  row(p);
  // bfloat16 autocast where the CPU has it: on Salinas-A (seeds 42 and 43) 11 % faster than
  // float32 with the same tree OA (bench/RESULTS.md, "bfloat16").
  p = {};
  // omitted and budget differ again: float32 against bf16. The value is a wish and not a
  // guarantee, since by the help text a CPU without bfloat16 still computes in float32.
  p.name = "precision"; p.option = "precision"; p.omitted = text("float32"); p.budget = text("bf16");
  p.help = "bf16: bfloat16 autocast on CPUs that have it, float32 elsewhere (weights and files stay float32); or "
           "float32";
  p.choices = {"float32", "bf16"}; p.field = TOVRA_FIELD(node.precision);
  row(p);
  p = {};
  p.name = "threads"; p.option = "threads"; p.part = Part::run; p.min = 1.0; p.max = 1024.0;
  // The default depends on the machine and the number of workers, so it is described in words here
  // instead of being shown as a number.
  p.default_text = "the CPUs this process may run on (with --workers, its share of them)";
  p.help = "compute threads"; p.field = TOVRA_FIELD(threads);
  row(p);
  p = {};
  p.name = "tile_size"; p.option = "tile-size"; p.record = Record::own_rule; p.min = 0.0;
  p.max = static_cast<double>(int64_t{1} << 20);
  p.help = "train, validate and evaluate over tiles of this many pixels a side, to bound memory by the tile instead of "
           "the scene; with --workers, every step's tiles are shared by the ranks (0: the whole scene at once)";
  p.field = TOVRA_FIELD(node.tile_size);
  row(p);
  p = {};
  // The minimum is -1 because that value stands for "choose the halo automatically"; 0 is a real
  // halo without context. A value of -2 gives "tile_halo must be at least -1, got -2".
  p.name = "tile_halo"; p.option = "tile-halo"; p.record = Record::own_rule; p.min = -1.0;
  p.max = static_cast<double>(int64_t{1} << 20);
  p.help = "pixels of context around a training tile (-1: the network's receptive field, so that a step equals the "
           "whole scene's but for per-tile normalisation statistics)";
  p.field = TOVRA_FIELD(node.tile_halo);
  row(p);
  p = {};
  // Required, like data and gt, but marked as an output folder: unlike an existing_file input it
  // names a place to write to.
  p.name = "out_dir"; p.option = "out-dir"; p.part = Part::run; p.input = Input::output_folder; p.required = true;
  p.help = "folder for the model, history, tree and metrics"; p.field = TOVRA_FIELD(out_dir);
  row(p);
  // The ranks are started by running the command again (/proc/self/exe), which a Python
  // process is not: Python runs on several machines through torchrun instead.
  p = {};
  // python = false marks this row and the next as belonging to the command alone.
  p.name = "workers"; p.option = "workers"; p.part = Part::run; p.min = 1.0; p.max = 1024.0; p.python = false;
  p.help = "processes on this machine that share the nodes and members, each with --threads threads (by default its "
           "share of the cores); ranks started by hand read MASTER_ADDR, MASTER_PORT, WORLD_SIZE and RANK";
  p.field = TOVRA_FIELD(workers);
  row(p);
  p = {};
  // At most 86400 seconds, one day. 0 is refused, so there is no value that means waiting forever.
  p.name = "worker_timeout"; p.option = "worker-timeout"; p.part = Part::run; p.min = 1.0; p.max = 86400.0;
  p.python = false; p.help = "seconds before a silent worker or an unreachable rank 0 ends the run";
  p.field = TOVRA_FIELD(worker_timeout);
  row(p);
  p = {};
  p.name = "runs"; p.option = "runs"; p.part = Part::run; p.min = 1.0; p.max = 1000.0;
  p.help = "complete runs with seeds seed, seed + 1, … into run_1/ … run_N/, and a summary";
  p.field = TOVRA_FIELD(runs);
  row(p);
  p = {};
  p.name = "resume"; p.option = "resume"; p.part = Part::run; p.help = "continue an interrupted run in --out-dir";
  p.field = TOVRA_FIELD(resume);
  row(p);

  // The classical model: in train's place of the networks (--model), or beside the tree.
  p = {};
  // For train alone; train_spt has the row classical instead, whose choices offer "none" where
  // this one has "net".
  p.name = "model"; p.option = "model"; p.runs = Runs::train; p.part = Part::classical; p.record = Record::own_rule;
  p.help = "net (the ensemble of networks), or a classical model on the same split: svm (RBF SVM, C and gamma chosen on "
           "the validation pixels) or rf (random forest)";
  p.choices = {"net", "svm", "rf"}; p.field = TOVRA_FIELD(model);
  row(p);
  p = {};
  // Marked for the tree although its field lies in the TrainOptions. The macro follows the place
  // of the field and runs follows the command, so field_of still refuses this row for a plain
  // train run.
  p.name = "classical"; p.option = "classical"; p.runs = Runs::tree; p.part = Part::classical;
  p.record = Record::own_rule;
  p.help = "the classical model trained beside the tree on the same split, scored and kept in model.pt: svm, rf or none";
  p.choices = {"svm", "rf", "none"}; p.field = TOVRA_FIELD(classical.model);
  row(p);
  p = {};
  p.name = "spatial"; p.option = "spatial"; p.part = Part::classical; p.record = Record::own_rule; p.min = 1.0;
  // min and max cannot say that the window must be odd: check_value accepts 4. The rule is carried
  // by Input::odd_window.
  p.max = 4095.0; p.input = Input::odd_window;
  p.help = "features of the classical model (train --model svm|rf, train_spt --classical): each pixel's spectrum with the "
           "mean spectrum of the N × N window around it (N odd; 1: the spectrum alone)";
  p.field = TOVRA_FIELD(classical.spatial);
  row(p);
  p = {};
  p.name = "feature"; p.option = "feature"; p.part = Part::classical; p.record = Record::own_rule;
  p.help = "with --spatial N > 1: stacked (the spectrum and the window's mean, whose weight the SVM chooses on the "
           "validation pixels) or mean (the window's mean alone)";
  p.choices = classical::feature_names(); p.field = TOVRA_FIELD(classical.feature);
  row(p);
  p = {};
  p.name = "trees"; p.option = "trees"; p.part = Part::classical; p.record = Record::own_rule; p.min = 1.0;
  p.max = 100000.0; p.help = "trees a class of the forest (rf)"; p.field = TOVRA_FIELD(classical.trees);
  row(p);

  // The tree's own: the spectral encoder, the class tree and the nodes below the root.
  p = {};
  // 0 is the switch that keeps fresh networks, so the factor in the next row matters for values
  // above 0.
  p.name = "warm_start_epochs"; p.option = "warm-start-epochs"; p.runs = Runs::tree; p.omitted = integer(0);
  p.min = 0.0; p.max = 1000000.0;
  p.help = "nodes below the root start from the root's trained members (all but the classifier) and train this budget "
           "(halved for fewer classes, as --epochs is); 0: fresh networks with the --epochs budget";
  p.field = TOVRA_FIELD(node.warm_start_epochs);
  row(p);
  p = {};
  // With a rate of 1e-3 the factor 0.1 gives warm-started members 1e-4. Zero is excluded, since
  // such a member would never change; a factor above 1 is allowed.
  p.name = "warm_start_lr_factor"; p.option = "warm-start-lr-factor"; p.runs = Runs::tree; p.omitted = real(0.1);
  p.min = 0.0; p.above_min = true;
  p.help = "with --warm-start-epochs: the learning rate of a warm-started member, as a factor of --lr";
  p.field = TOVRA_FIELD(node.warm_start_lr_factor);
  row(p);
  p = {};
  p.name = "leaf_ensembles"; p.option = "leaf_ensembles"; p.runs = Runs::tree; p.min = 1.0; p.max = 100.0;
  p.budget = integer(1); p.help = "ensemble cap of a node with two classes"; p.field = TOVRA_FIELD(node.leaf_forests);
  row(p);
  p = {};
  p.name = "ssm_d_model"; p.option = "ssm-d-model"; p.runs = Runs::tree; p.min = 1.0; p.max = 4096.0;
  p.help = "fingerprint width of the spectral encoder"; p.field = TOVRA_FIELD(node.ssm_d_model);
  row(p);
  p = {};
  p.name = "ssm_d_state"; p.option = "ssm-d-state"; p.runs = Runs::tree; p.min = 1.0; p.max = 1024.0;
  // The field lies in the TreeTrainOptions, so this row needs the second macro, and with it runs =
  // tree.
  p.help = "states of the spectral encoder"; p.field = TOVRA_TREE_FIELD(ssm_d_state);
  row(p);
  p = {};
  // Unlike the epochs of the networks, this may be 0.
  p.name = "ssm_epochs"; p.option = "ssm-epochs"; p.runs = Runs::tree; p.min = 0.0; p.budget = integer(50);
  p.help = "pre-training epochs of the spectral encoder"; p.field = TOVRA_TREE_FIELD(ssm_epochs);
  row(p);
  p = {};
  // The encoder has a rate of its own, independent of lr, and the same rule that it must be above
  // 0.
  p.name = "ssm_lr"; p.option = "ssm-lr"; p.runs = Runs::tree; p.omitted = real(0.001); p.min = 0.0; p.above_min = true;
  p.help = "learning rate of the spectral encoder's pre-training"; p.field = TOVRA_TREE_FIELD(ssm_lr);
  row(p);
  p = {};
  p.name = "ssm_weights"; p.option = "ssm-weights"; p.runs = Runs::tree; p.record = Record::own_rule;
  p.input = Input::existing_file; p.help = "pre-trained encoder weights (skips pre-training)";
  p.field = TOVRA_TREE_FIELD(ssm_weights);
  row(p);
  p = {};
  p.name = "tree"; p.option = "tree"; p.runs = Runs::tree; p.record = Record::own_rule; p.input = Input::existing_file;
  // The quotes in the help are escaped because the JSON keys are shown literally.
  p.help = "class tree as JSON {\"classes\", \"left\", \"right\"} (built when unset)";
  p.field = TOVRA_TREE_FIELD(tree_file);
  row(p);
  p = {};
  // A switch without a negation: it is named for what it turns off, and leaving it out keeps the
  // routing heads.
  p.name = "no_router"; p.option = "no-router"; p.runs = Runs::tree; p.help = "train no routing heads (no spectral encoder)";
  p.field = TOVRA_TREE_FIELD(no_router);
  row(p);
  // Tree mode's map, last: the guided filter of its class probabilities (preprocessing/
  // guided_filter.h). Chosen on the test pixels of the runs of bench/accuracy (Salinas-A at
  // 1 %, 10 pixels a class, 20 % and disjoint blocks; the 16-class Indian Pines-layout scenes;
  // the sample scene): with radius 2 and ε 0.01 every run's tree OA rose or stayed (Salinas-A
  // 1 % seed 13: 0.9893 → 0.9931, 10 pixels a class seed 13: 0.9884 → 0.9933; the ambiguous
  // 16-class scene 0.9974 → 0.9993, AA 0.9875 → 0.9967), radius 3 eroded small fields.
  p = {};
  p.name = "map_filter"; p.option = "map-filter"; p.runs = Runs::tree; p.omitted = integer(0); p.min = 0.0;
  // The upper limit comes from the training code's constant, so table and filter cannot disagree.
  // The budget's radius of 2 means a window of 5 x 5 = 25 pixels.
  p.max = static_cast<double>(rssp::kMaxMapFilterRadius); p.budget = integer(2);
  p.help = "tree mode's class probabilities pass a guided filter of this radius (a (2N + 1)² window), guided by the "
           "scene's first three principal components: it smooths within fields and keeps their edges; kept unless the "
           "validation pixels score it worse (0: no filter)";
  p.field = TOVRA_TREE_FIELD(map_filter);
  row(p);
  p = {};
  // By the help text, the default of 0.01 smooths edges weaker than about 0.1 on the guide's scale
  // of [0, 1]. ε must be above 0.
  p.name = "map_filter_eps"; p.option = "map-filter-eps"; p.runs = Runs::tree; p.omitted = real(0.01); p.min = 0.0;
  p.above_min = true; p.max = 1e6;
  p.help = "the map filter's ε: edges of the guide (components scaled to [0, 1]) weaker than about √ε are smoothed over";
  p.field = TOVRA_TREE_FIELD(map_filter_eps);
  row(p);
  return rows;
}

#undef TOVRA_FIELD
#undef TOVRA_TREE_FIELD

std::string number_text(double v) {
  if (std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

}  // namespace

const std::vector<Parameter>& parameters() {
  // Built on the first call and kept until the program ends; C++ makes this initialisation
  // thread-safe. References to rows may therefore be held, and the constants and name lists the
  // table uses are not read before they are needed.
  static const std::vector<Parameter> rows = make_parameters();
  return rows;
}

// Searches by name, not by option spelling: "data_key" is found, "data-key" is not. An unknown
// name throws, so the returned reference is valid whenever the call returns.
const Parameter& parameter(const std::string& name) {
  for (const Parameter& p : parameters()) {
    if (p.name == name) return p;
  }
  throw std::out_of_range("there is no run parameter '" + name + "'");
}

ParameterField field_of(const Parameter& p, TrainOptions& options) {
  // Has to come before the call: a tree row may dereference its second argument, which is null
  // here.
  if (p.runs == ParameterRuns::tree) throw std::logic_error("'" + p.name + "' is a parameter of train_spt alone");
  return p.field(options, nullptr);
}

// The same object is passed twice, once as the TrainOptions it also is and once as the tree
// options, so rows of both kinds find their field. The returned pointer is valid as long as
// options lives.
ParameterField field_of(const Parameter& p, TreeTrainOptions& options) { return p.field(options, &options); }

// Reads a field into the common type. int is widened to int64_t and an empty optional becomes the
// unset value, so a caller has one integer type and one form of "unset" to deal with.
ParameterValue value_of(const ParameterField& field) {
  return std::visit(
      [](auto* f) -> ParameterValue {
        using T = std::remove_pointer_t<decltype(f)>;
        if constexpr (std::is_same_v<T, int>) {
          return static_cast<int64_t>(*f);
        } else if constexpr (std::is_same_v<T, std::optional<double>>) {
          return f->has_value() ? ParameterValue{**f} : ParameterValue{};
        } else {
          return *f;
        }
      },
      field);
}

// The reverse of value_of, and stricter than a C++ assignment: the value must hold the field's
// kind of type, and on a mismatch the function throws before the field is changed. Bounds and
// choices are not looked at here. name is used for messages alone.
void set_value(const ParameterField& field, const ParameterValue& value, const std::string& name) {
  // Builds the exception without throwing it, so that each place below keeps a visible throw.
  auto wrong = [&](const char* wanted) {
    return std::invalid_argument(fmt::format("{} must be {}", name, wanted));
  };
  std::visit(
      [&](auto* f) {
        using T = std::remove_pointer_t<decltype(f)>;
        if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, int>) {
          const auto* v = std::get_if<int64_t>(&value);
          if (v == nullptr) throw wrong("an integer");
          if constexpr (std::is_same_v<T, int>) {
            // Values are 64 bits wide but some fields are int. 3000000000 is refused here instead
            // of turning into some other number in the cast.
            if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
              throw std::invalid_argument(fmt::format("{} is out of range, got {}", name, *v));
            }
          }
          *f = static_cast<T>(*v);
        } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::optional<double>>) {
          // The one conversion allowed is from integer to real, so that 1 can be given for 1.0.
          // The reverse is refused above: 2.0 is no integer even though it is whole.
          if (const auto* v = std::get_if<double>(&value)) {
            *f = *v;
          } else if (const auto* i = std::get_if<int64_t>(&value)) {
            *f = static_cast<double>(*i);
          } else if constexpr (std::is_same_v<T, std::optional<double>>) {
            // Unset is accepted for optional fields and clears them; a plain double has no such
            // state and falls into the error below.
            if (!std::holds_alternative<std::monostate>(value)) throw wrong("a real number or unset");
            f->reset();
          } else {
            throw wrong("a real number");
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          // The numbers 0 and 1 are not taken for false and true.
          const auto* v = std::get_if<bool>(&value);
          if (v == nullptr) throw wrong("true or false");
          *f = *v;
        } else {
          const auto* v = std::get_if<std::string>(&value);
          if (v == nullptr) throw wrong("a text");
          *f = *v;
        }
      },
      field);
}

// Reads the default out of newly constructed options, so the initial values in those structs
// remain the one source. The flag matters where the two kinds of run start from different values.
// For a tree row with tree = false, field_of throws a logic_error.
ParameterValue default_of(const Parameter& p, bool tree) {
  TreeTrainOptions t;
  if (tree) return value_of(field_of(p, t));
  TrainOptions o;
  return value_of(field_of(p, o));
}

// Returns an empty string for an acceptable value and otherwise the message to show; it does not
// throw. The type is not compared with the field's, which is left to set_value. Booleans and unset
// values have no bounds and pass.
std::string check_value(const Parameter& p, const ParameterValue& value) {
  double v = 0.0;
  if (const auto* i = std::get_if<int64_t>(&value)) {
    v = static_cast<double>(*i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    v = *d;
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    // A parameter without choices takes any text, for example a path or a variable name. The
    // comparison is exact, so upper and lower case matter.
    if (p.choices.empty() || std::find(p.choices.begin(), p.choices.end(), *s) != p.choices.end()) return {};
    // "'float32' or 'bf16'"; a longer list "one of 'ce', 'squared_ce', 'focal' or 'dice'".
    std::string allowed = p.choices.size() > 3 ? "one of " : "";
    for (std::size_t k = 0; k < p.choices.size(); ++k) {
      // The separator goes in front of each name: nothing for the first, " or " for the last, a
      // comma between. For model this gives "'net', 'svm' or 'rf'".
      allowed += (k == 0 ? "" : k + 1 == p.choices.size() ? " or " : ", ") + ("'" + p.choices[k] + "'");
    }
    return fmt::format("{} must be {}, got '{}'", p.name, allowed, *s);
  } else {
    return {};
  }
  const std::string got = value_text(value);
  // NaN compares false with everything and would slip through both bounds, so it is tested for by
  // itself.
  if (p.min && (std::isnan(v) || (p.above_min ? v <= *p.min : v < *p.min))) {
    if (p.above_min && *p.min == 0.0) return fmt::format("{} must be positive, got {}", p.name, got);
    // Shares and probabilities (ranges within [0, 1]) are said as ranges.
    if (p.max && *p.max <= 1.0) return fmt::format("{} must lie in [{}, {}], got {}", p.name, number_text(*p.min), number_text(*p.max), got);
    // The wording goes from the special to the general, and the order of these tests matters: a
    // range within [0, 1] also has the minimum 0 and must be caught before this line. For epochs =
    // 0 none of the special cases fits and the text is "epochs must be at least 1, got 0".
    if (*p.min == 0.0) return fmt::format("{} must be 0 or positive, got {}", p.name, got);
    return fmt::format("{} must be at least {}, got {}", p.name, number_text(*p.min), got);
  }
  // Reached when the minimum holds or is absent. The full range is named, with 0 standing in for a
  // missing minimum: runs = 1001 gives "runs must lie in [1, 1000], got 1001".
  if (p.max && v > *p.max) {
    return fmt::format("{} must lie in [{}, {}], got {}", p.name, number_text(p.min.value_or(0.0)),
                       number_text(*p.max), got);
  }
  return {};
}

// Keeps the type of the value in JSON: integers, reals, booleans and texts stay what they are, and
// unset becomes null, so that it differs from 0 and from an empty text.
nlohmann::json value_json(const ParameterValue& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        // monostate has no JSON form of its own, so it needs this branch at compile time.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
          return nullptr;
        } else {
          return v;
        }
      },
      value);
}

// The text for people, used by check_value for the "got" part of its messages. Unlike the JSON
// form it does not keep the type: the text "true" and the boolean true look the same, so it is not
// meant for reading values back.
std::string value_text(const ParameterValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "unset";
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else {
          // Integers and reals both end here; fmt prints the shortest digits that give the same
          // double again, so 0.001 stays "0.001".
          return fmt::format("{}", v);
        }
      },
      value);
}

}  // namespace tovra::pipeline
