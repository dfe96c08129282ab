/*
 * Turns a stored model bundle and a scene cube into a class map, optional class probabilities,
 * output files and scores. run_prediction checks its options, loads the bundle, then takes the
 * scene whole or through a window reader and hands it to the matching
 * predict_map_and_probabilities overload. Both overloads ask effective_mode which route applies: a
 * classical model answers directly, while root and tree go through map_from, which calls back for
 * the node outputs. Band checks come before spectral binning, and no-data pixels are blanked
 * before anything is written or scored. model_from_records builds the same kind of bundle in
 * memory from training results, fitting the tree's decisions when there are validation pixels.
 */
#include "tovra/pipeline/prediction.h"

#include <torch/torch.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <functional>
#include <tuple>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tovra/classical/classical.h"
#include "tovra/datasets/cubeset.h"
#include "tovra/datasets/geotiff.h"
#include "tovra/datasets/matfile.h"
#include "tovra/datasets/split.h"
#include "tovra/pipeline/run_folder.h"
#include "tovra/io/weights.h"
#include "tovra/models/cubenet.h"
#include "tovra/models/spectral_ssm.h"
#include "tovra/pipeline/report.h"
#include "tovra/preprocessing/guided_filter.h"
#include "tovra/rssp/predict.h"
#include "tovra/rssp/ssmwarm.h"
#include "tovra/runtime/cpu_allocator.h"
#include "tovra/utils/atomic_file.h"
#include "tovra/utils/display.h"

namespace tovra::pipeline {
namespace fs = std::filesystem;
using utils::println;

namespace {

// The variable to read: the one given, else the model's when the file has it, else none
// (the loader then detects it). Rasters hold one array: the given name or none.
std::optional<std::string> key_for(const std::string& given, const std::string& from_model,
                                   const datasets::SceneSource& source) {
  // A given name wins without being looked up here, even for a raster; only the model's own name
  // is tested against the file's variables, so a scene that stores its cube under another name
  // falls back to detection.
  if (!given.empty()) return given;
  if (from_model.empty() || source.is_raster()) return std::nullopt;
  for (const auto& entry : source.variables()) {
    if (entry.name == from_model) return from_model;
  }
  return std::nullopt;
}

bool is_tiff(const fs::path& path) {
  const std::string ext = datasets::lower_extension(path);
  return ext == ".tif" || ext == ".tiff";
}

// An output file's folder must exist and its kind be one tovra writes.
void check_output(const std::string& file, const char* option) {
  // An empty name means that this output was not asked for, so there is nothing to check.
  if (file.empty()) return;
  const fs::path path(file);
  if (datasets::lower_extension(path) != ".mat" && !is_tiff(path)) {
    throw std::invalid_argument(fmt::format("{} must name a .mat or .tif file, got '{}'", option, file));
  }
  // A bare file name such as 'map.mat' has an empty parent path, which stands for the current
  // folder; is_directory would reject the empty path itself.
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (!fs::is_directory(folder)) {
    throw std::runtime_error(fmt::format("the folder of {} '{}' does not exist", option, folder.string()));
  }
}

bool same_wavelengths(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::abs(a[i] - b[i]) > 0.5) return false;  // half a nanometre: rounding in headers
  }
  return true;
}

}  // namespace

namespace {

// A cube's bands against the model's: their number (an error), their wavelengths (a warning).
void check_bands_for(const rssp::ModelBundle& bundle, const datasets::SceneSource& source, const std::string& name,
                     int64_t bands, const std::vector<double>& theirs_in) {
  // The caller passes the count before binning. A model trained on 200 source bands binned by 2 is
  // therefore compared with 200, not with its own smaller num_bands; without binning the two
  // counts are the same thing.
  const int64_t expected = bundle.scene.spectral_binning > 1 ? bundle.scene.source_bands : bundle.scene.num_bands;
  if (bands != expected) {
    throw std::invalid_argument(fmt::format("the model was trained on {} bands, but '{}' in '{}' has {}", expected,
                                            name, source.path().string(), bands));
  }
  // The model keeps the binned bands' wavelengths: compare theirs binned alike.
  const std::vector<double> binned = datasets::bin_wavelengths(theirs_in, bundle.scene.spectral_binning);
  const std::vector<double>& theirs = binned;
  const std::vector<double>& ours = bundle.scene.wavelengths_nm;
  // Wavelengths are optional on both sides: if either list is empty there is nothing to compare,
  // and the band count alone decides. A mismatch only warns, and the prediction goes on.
  if (!theirs.empty() && !ours.empty() && !same_wavelengths(theirs, ours)) {
    std::size_t first = 0;
    while (first < ours.size() && std::abs(ours[first] - theirs[first]) <= 0.5) ++first;
    utils::eprint(fmt::format("Warning: the wavelengths of '{}' differ from those the model was trained on "
                              "(band {}: {:.1f} nm, the model's {:.1f} nm)",
                              source.path().string(), first + 1, theirs[first], ours[first]));
  }
}

}  // namespace

// Returns the cube as the model expects it: normalised as in training, checked, then binned. The
// data is laid out (bands, height, width), and its wavelengths are binned together with it so the
// two keep describing the same bands.
datasets::SceneCube load_scene_for(const rssp::ModelBundle& bundle, const datasets::SceneSource& source,
                                   const std::string& data_key) {
  datasets::SceneCube cube = datasets::load_scene_cube(source, key_for(data_key, bundle.scene.data_key, source),
                                                       bundle.scene.normalisation == "minmax");
  // Must run before the binning below, because the check expects the raw band count and bins the
  // wavelengths itself; afterwards a correct scene would be refused, or its wavelengths binned
  // twice.
  check_bands_for(bundle, source, cube.name, cube.data.size(0), cube.raster.wavelengths_nm);
  cube.data = datasets::bin_bands(cube.data, bundle.scene.spectral_binning);
  cube.raster.wavelengths_nm = datasets::bin_wavelengths(cube.raster.wavelengths_nm, bundle.scene.spectral_binning);
  return cube;
}

std::pair<torch::Tensor, std::string> load_cube_for(const rssp::ModelBundle& bundle, const fs::path& path,
                                                    const std::string& data_key) {
  // The opened source is a temporary that lives until the end of this statement, long enough for
  // the load; only the data and the variable's name are kept from the cube.
  datasets::SceneCube cube = load_scene_for(bundle, *datasets::SceneSource::open(path), data_key);
  return {cube.data, cube.name};
}

// Settles which route really runs, given what the bundle holds. The name is validated first, so a
// misspelt mode is refused even for a bundle whose kind leaves no choice.
std::string effective_mode(const rssp::ModelBundle& bundle, const std::string& mode) {
  if (mode != "tree" && mode != "root" && mode != "classical") {
    throw std::invalid_argument("mode must be 'tree', 'root' or 'classical', got '" + mode + "'");
  }
  // A bundle of a classical kind has one route, so a request for 'tree' or 'root' is answered with
  // 'classical' rather than an error.
  if (rssp::is_classical_kind(bundle.kind)) return "classical";
  if (mode == "classical") {
    if (!bundle.classical) {
      throw std::invalid_argument("mode 'classical': this " + bundle.kind + " model holds no classical model");
    }
    return "classical";
  }
  // Tree mode needs a bundle of kind 'train_spt'. Asking for 'tree' on one of kind 'train' quietly
  // gives 'root', so callers should use the returned mode and not the one they asked for.
  return mode == "tree" && bundle.kind == "train_spt" ? "tree" : "root";
}

namespace {

// The map (and probabilities) from every node's outputs, made by `outputs_for(encoder)`
// (root mode: no encoder).
MapAndProbabilities map_from(const rssp::ModelBundle& bundle, const std::string& mode, const torch::Device& device,
                             bool with_probabilities,
                             const std::function<rssp::SceneOutputs(models::SpectralSSMEncoder*)>& outputs_for) {
  // Expects a mode that does not resolve to 'classical': the callers return before reaching this
  // point in that case, and here anything but 'root' is handled as a tree.
  MapAndProbabilities out;
  if (effective_mode(bundle, mode) == "root") {
    const rssp::SceneOutputs outputs = outputs_for(nullptr);
    out.map = rssp::predict_root(bundle, outputs);
    if (with_probabilities) out.probabilities = rssp::class_probabilities(bundle, outputs, "root");
    return out;
  }
  // The encoder is rebuilt from its stored weights for this one call and owned here. outputs_for
  // gets a bare pointer to it, valid only while this function runs, or null when the tree has no
  // encoder.
  std::optional<models::SpectralSSMEncoder> encoder;
  if (bundle.encoder) {
    encoder.emplace(bundle.encoder->d_model, bundle.encoder->d_state);
    io::load_state_dict(**encoder, bundle.encoder->state_dict, "the model's spectral encoder");
    (*encoder)->to(device);
  }
  const rssp::SceneOutputs outputs = outputs_for(encoder ? &*encoder : nullptr);
  if (with_probabilities) out.probabilities = rssp::class_probabilities(bundle, outputs, "tree");
  out.map = rssp::predict_tree(bundle, outputs);
  return out;
}

// The classical model's map and probabilities, its channels in the order of bundle.tree.classes.
MapAndProbabilities from_classical(const rssp::ModelBundle& bundle, const classical::ClassicalOutputs& outputs) {
  // The map is taken over as it stands; only the probability channels are rearranged.
  // Probabilities stay absent when the classical model was not asked for them.
  MapAndProbabilities out;
  out.map = outputs.map;
  if (outputs.probabilities) {
    out.probabilities = classical::probabilities_over(*bundle.classical, *outputs.probabilities, bundle.tree.classes);
  }
  return out;
}

// Whether tree mode's map of this model passes the guided filter (which needs the scene's guide).
bool filters_map(const rssp::ModelBundle& bundle) {
  // Radius 0 means no filter. A bundle without fitted decisions has no filter settings at all, so
  // it is never filtered.
  return bundle.decisions && bundle.decisions->map_filter.radius > 0;
}

// The classical model's probabilities as tree mode weighs them: channels in the order of
// bundle.tree.classes.
torch::Tensor classical_opinion(const rssp::ModelBundle& bundle, const classical::ClassicalOutputs& outputs) {
  // Reads the optional probabilities without testing them, so the outputs must have been made with
  // probabilities switched on.
  return classical::probabilities_over(*bundle.classical, *outputs.probabilities, bundle.tree.classes);
}

}  // namespace

// Whole-cube version: data is the full (B, H, W) tensor in memory. The classical route returns
// early and uses neither the device, the tile size nor the bfloat16 choice.
MapAndProbabilities predict_map_and_probabilities(const rssp::ModelBundle& bundle, const torch::Tensor& data,
                                                  const std::string& mode, const torch::Device& device,
                                                  bool with_probabilities, int64_t tile_size, bool bfloat16) {
  if (effective_mode(bundle, mode) == "classical") {
    return from_classical(bundle, classical::classical_outputs(*bundle.classical, data, with_probabilities));
  }
  return map_from(bundle, mode, device, with_probabilities, [&](models::SpectralSSMEncoder* encoder) {
    std::optional<torch::Tensor> fp_map;
    if (encoder != nullptr) fp_map = rssp::fingerprint_map(*encoder, data, device);
    // A null encoder does not prove root mode, since a tree may have no encoder either. The mode
    // is therefore asked again, and the classical opinion and the guide are added only for trees.
    const bool root_only = effective_mode(bundle, mode) == "root";
    rssp::SceneOutputs outputs = rssp::scene_outputs(bundle, data, fp_map, device, root_only, tile_size, bfloat16);
    // Probabilities are requested here whatever the caller wanted, because the tree weighs them to
    // choose the map itself and classical_opinion reads them unconditionally.
    if (!root_only && bundle.classical) {
      outputs.classical = classical_opinion(bundle, classical::classical_outputs(*bundle.classical, data, true));
    }
    // The guide has to be in the outputs before map_from calls predict_tree. It is computed only
    // when the filter is on, as it would otherwise be wasted work.
    if (!root_only && filters_map(bundle)) outputs.guide = preprocessing::principal_guide(data);
    return outputs;
  });
}

// Windowed version: the scene is reached only through scene.read, so each step asks for the rows
// and columns it needs. Apart from that it follows the same steps as the whole-cube version, and a
// change to one usually belongs in the other too.
MapAndProbabilities predict_map_and_probabilities(const rssp::ModelBundle& bundle, const rssp::SceneWindows& scene,
                                                  const std::string& mode, const torch::Device& device,
                                                  bool with_probabilities, int64_t tile_size, bool bfloat16) {
  if (effective_mode(bundle, mode) == "classical") {
    // scene.read returns a window with a leading dimension of one, (1, B, h, w); squeeze(0) drops
    // it because the classical code takes (B, h, w). The scene is captured by reference, so the
    // reader must not outlive this call.
    const classical::WindowReader read = [&scene](int64_t top, int64_t bottom, int64_t left, int64_t right) {
      return scene.read(top, bottom, left, right).squeeze(0);
    };
    return from_classical(bundle, classical::classical_outputs(*bundle.classical, read, scene.height, scene.width,
                                                               with_probabilities));
  }
  return map_from(bundle, mode, device, with_probabilities, [&](models::SpectralSSMEncoder* encoder) {
    rssp::Fingerprints fingerprints;
    if (encoder != nullptr) {
      // Fingerprints are made strip by strip on demand instead of for the whole scene. The encoder
      // pointer is captured by value, since the parameter it comes from ends with this lambda,
      // while the encoder itself is held by map_from until the outputs are done.
      fingerprints = [encoder, &device](const torch::Tensor& strip) {
        return rssp::fingerprint_map(*encoder, strip, device);
      };
    }
    const bool root_only = effective_mode(bundle, mode) == "root";
    rssp::SceneOutputs outputs = rssp::scene_outputs(bundle, scene, fingerprints, device, root_only, tile_size, bfloat16);
    if (!root_only && bundle.classical) {
      const classical::WindowReader read = [&scene](int64_t top, int64_t bottom, int64_t left, int64_t right) {
        return scene.read(top, bottom, left, right).squeeze(0);
      };
      outputs.classical = classical_opinion(
          bundle, classical::classical_outputs(*bundle.classical, read, scene.height, scene.width, true));
    }
    if (!root_only && filters_map(bundle)) {
      // The guide is built from strips of full-width rows, with their height chosen from the
      // scene's width and band count, so this step does not need the whole cube in memory either.
      outputs.guide = preprocessing::principal_guide(
          [&scene](int64_t top, int64_t bottom) { return scene.read(top, bottom, 0, scene.width).squeeze(0); },
          scene.bands, scene.height, scene.width, datasets::rows_per_strip(scene.width, scene.bands, 8));
    }
    return outputs;
  });
}

// Builds a bundle straight from trained nodes, without a model file. data is (B, H, W) and labels
// (H, W); the normalisation name is only recorded, so data must already be normalised that way.
rssp::ModelBundle model_from_records(const rssp::ClassTreeNode& tree, rssp::TrainedMap nodes,
                                     std::optional<rssp::EncoderInfo> encoder, const torch::Tensor& data,
                                     const torch::Tensor& labels, const torch::Tensor& val_coords,
                                     const std::optional<torch::Tensor>& fp_map, const std::string& normalisation,
                                     const torch::Device& device, const rssp::MapFilter& map_filter) {
  if (normalisation != "standard" && normalisation != "minmax") {
    throw std::invalid_argument("normalisation must be 'standard' or 'minmax', got '" + normalisation + "'");
  }
  TORCH_CHECK_VALUE(data.dim() == 3 && labels.dim() == 2 && labels.size(0) == data.size(1) &&
                        labels.size(1) == data.size(2),
                    "model_from_records: expected data (B, H, W) and labels (H, W) of the same pixels, got ",
                    data.sizes(), " and ", labels.sizes());
  const auto root = std::find_if(nodes.begin(), nodes.end(), [](const auto& n) { return n.first == "root"; });
  if (root == nodes.end()) throw std::invalid_argument("model_from_records: the records hold no trained 'root' node");
  // Only the root's band count is compared with the scene. This has to happen before nodes is
  // moved into the bundle below, as the iterator refers to the parameter.
  if (root->second.num_bands != data.size(0)) {
    throw std::invalid_argument(fmt::format("model_from_records: the nodes were trained on {} bands, the scene has {}",
                                            root->second.num_bands, data.size(0)));
  }
  rssp::ModelBundle bundle;
  // One child is enough to make a tree. The kind set here is what effective_mode later reads, so a
  // lone root always predicts in root mode.
  const bool has_children = tree.left != nullptr || tree.right != nullptr;
  bundle.kind = has_children ? "train_spt" : "train";
  bundle.tree = tree;
  bundle.nodes = std::move(nodes);
  bundle.encoder = std::move(encoder);
  // The scene keeps a sorted copy of the classes, while bundle.tree.classes keeps the tree's own
  // order; the two must not be assumed to line up by index.
  std::vector<int64_t> classes = tree.classes;
  std::sort(classes.begin(), classes.end());
  bundle.scene.num_bands = data.size(0);
  // The count includes label 0: with labels 0 to 9 the maximum is 9 and num_classes is 10. An
  // empty label map gives 1, since max() on an empty tensor would throw.
  bundle.scene.num_classes = labels.numel() > 0 ? labels.max().item<int64_t>() + 1 : 1;
  bundle.scene.classes = classes;
  bundle.scene.normalisation = normalisation;
  bundle.options = {{"from", "training records"}};
  // Decisions are fitted on validation pixels and concern only trees. Without children or without
  // such pixels the bundle is returned with no decisions, and so with no map filter.
  if (!has_children || val_coords.size(0) == 0) return bundle;
  std::optional<torch::Tensor> fingerprints = fp_map;
  // A fingerprint map passed in is reused; it is computed only when missing and an encoder exists.
  // It must come from the same encoder and data, as nothing here compares them.
  if (!fingerprints && bundle.encoder) {
    models::SpectralSSMEncoder net(bundle.encoder->d_model, bundle.encoder->d_state);
    io::load_state_dict(*net, bundle.encoder->state_dict, "the spectral encoder");
    net->to(device);
    fingerprints = rssp::fingerprint_map(net, data, device);
  }
  if (!bundle.encoder) fingerprints.reset();  // no encoder in the model: its routers are not used
  rssp::SceneOutputs outputs = rssp::scene_outputs(bundle, data, fingerprints, device);
  // The guide is attached before fitting so that the decisions can be fitted with the filter
  // applied, just as predict_map_and_probabilities attaches it when predicting.
  if (map_filter.radius > 0) outputs.guide = preprocessing::principal_guide(data);
  bundle.decisions = rssp::fit_tree_decisions(bundle, outputs, labels, val_coords, map_filter);
  return bundle;
}

torch::Tensor predict_map(const rssp::ModelBundle& bundle, const torch::Tensor& data, const std::string& mode,
                          const torch::Device& device) {
  return predict_map_and_probabilities(bundle, data, mode, device, false).map;
}

// Runs one prediction from options to scores. Checks that need only the options and paths come
// first, so a wrong option fails before a model or scene is loaded and before any file is written.
PredictResult run_prediction(const PredictOptions& a) {
  const torch::Device device = runtime::resolve_device(a.device);
  if (a.threads < 1) throw std::invalid_argument(fmt::format("threads must be at least 1, got {}", a.threads));
  if (a.tile_size < 0) throw std::invalid_argument(fmt::format("tile_size must be 0 or positive, got {}", a.tile_size));
  runtime::set_compute_threads(a.threads);
  // A split only selects which labelled pixels count, so it means nothing without a label map.
  if (!a.split.empty() && a.gt.empty()) throw std::invalid_argument("split needs gt, the label map to score against");
  check_output(a.out, "out");
  check_output(a.probabilities, "probabilities");
  if (a.precision != "float32" && a.precision != "bf16") {
    throw std::invalid_argument("precision must be 'float32' or 'bf16', got '" + a.precision + "'");
  }
  if (!a.out.empty() && !a.probabilities.empty() && utils::same_file(a.out, a.probabilities)) {
    throw std::invalid_argument("out and probabilities name the same file '" + a.out + "'");
  }
  const fs::path out(a.out);
  const fs::path out_dir = out.parent_path().empty() ? fs::path(".") : out.parent_path();
  // No output may be one of the inputs (a map written over its own ground truth would then
  // score itself): checked before anything is read or written.
  const std::vector<std::pair<std::string, fs::path>> inputs = {
      {"model", a.model}, {"data", a.data}, {"gt", a.gt}, {"split", a.split}};
  utils::check_output_apart("out", a.out, inputs);
  utils::check_output_apart("probabilities", a.probabilities, inputs);
  // The scores file is named after the map, so it needs its own check: 'maps/a.tif' gives
  // 'maps/a_metrics.json'. It is written only when both out and gt are given.
  if (!a.out.empty() && !a.gt.empty()) {
    utils::check_output_apart("the scores file", out_dir / (out.stem().string() + "_metrics.json"), inputs);
  }

  const auto read_start = std::chrono::steady_clock::now();
  rssp::ModelBundle bundle = rssp::load_bundle(a.model);
  const double t_model = seconds_since(read_start);
  if (a.map_filter > rssp::kMaxMapFilterRadius) {
    throw std::invalid_argument(fmt::format("map_filter must be at most {}, got {}", rssp::kMaxMapFilterRadius,
                                            a.map_filter));
  }
  // A negative value keeps the model's own radius, 0 turns the filter off and a positive one
  // replaces it. Only the radius changes, not eps, and a bundle without decisions ignores the
  // option.
  if (a.map_filter >= 0 && bundle.decisions) bundle.decisions->map_filter.radius = a.map_filter;
  const std::string held = rssp::is_classical_kind(bundle.kind)
                               ? "a classical model, " + bundle.kind
                               : fmt::format("{} trained node(s){}", bundle.nodes.size(),
                                             bundle.classical ? ", a classical model beside" : "");
  println(fmt::format("Model: {} ({}, {} bands, classes {})", a.model, held, bundle.scene.num_bands,
                      fmt::join(bundle.scene.classes, ", ")));
  const std::shared_ptr<datasets::SceneSource> source = datasets::SceneSource::open(a.data);
  // A raster predicted by tiles is read by windows, tile by tile: the cube is never held
  // whole, so scenes larger than memory can be predicted. Otherwise it is read whole.
  const bool by_windows = a.tile_size > 0 && source->is_raster();
  datasets::SceneCube cube;
  datasets::CubeWindows windows;
  int64_t height = 0, width = 0, bands = 0;
  if (by_windows) {
    windows = datasets::raster_cube_windows(source, key_for(a.data_key, bundle.scene.data_key, *source),
                                            bundle.scene.normalisation == "minmax");
    check_bands_for(bundle, *source, windows.name, windows.bands, windows.raster.wavelengths_nm);
    if (const int64_t group = bundle.scene.spectral_binning; group > 1) {
      // The capture copies the original reader before the assignment replaces it; reading
      // windows.read inside the lambda would make it call itself without end. Bands are dimension
      // 1 here because windows carry a leading dimension of one, whereas the whole cube has them
      // first.
      windows.read = [read = windows.read, group](int64_t top, int64_t bottom, int64_t left, int64_t right) {
        return datasets::bin_bands(read(top, bottom, left, right), group, 1);
      };
      windows.bands = datasets::binned_band_count(windows.bands, group);
      windows.raster.wavelengths_nm = datasets::bin_wavelengths(windows.raster.wavelengths_nm, group);
    }
    std::tie(bands, height, width) = std::make_tuple(windows.bands, windows.height, windows.width);
    // In the windowed case cube carries only the name and the raster details that later steps
    // share with the whole-cube case; cube.data stays undefined and must not be used.
    cube.name = windows.name;
    cube.raster = windows.raster;
  } else {
    cube = load_scene_for(bundle, *source, a.data_key);
    std::tie(bands, height, width) = std::make_tuple(cube.data.size(0), cube.data.size(1), cube.data.size(2));
  }
  println(fmt::format("Scene: {} × {} pixels, {} bands ('{}'){}", height, width, bands, cube.name,
                      by_windows ? ", read by tiles" : ""));
  // The mask is true where a pixel holds data, so the no-data count is the total minus the sum:
  // 100 pixels with 90 true give 10. This is a reference into cube, which therefore has to stay
  // alive and unchanged to the end.
  const std::optional<torch::Tensor>& valid = cube.raster.valid;
  if (valid) {
    println(fmt::format("No-data pixels: {} (left out of the map and the scores)",
                        valid->numel() - valid->sum().item<int64_t>()));
  }

  // The clock has run since before the model was read, so its share is taken off: 3.0 s in all
  // with 1.2 s for the model leaves 1.8 s for the scene.
  const double t_scene = seconds_since(read_start) - t_model;
  const auto map_start = std::chrono::steady_clock::now();
  PredictResult result;
  // Stores the mode that really runs, not the one requested, so the messages, the report and the
  // metrics name the right one.
  result.mode = effective_mode(bundle, a.mode);
  if (result.mode == "tree" && filters_map(bundle)) {
    println(fmt::format("Map filter: guided, radius {}, eps {:g} ({})", bundle.decisions->map_filter.radius,
                        bundle.decisions->map_filter.eps, a.map_filter >= 0 ? "--map-filter" : "the model's"));
  }
  const bool bfloat16 = models::use_bfloat16(a.precision, device.is_cpu());
  MapAndProbabilities predicted =
      by_windows ? predict_map_and_probabilities(bundle, rssp::SceneWindows{bands, height, width, windows.read}, a.mode,
                                                 device, !a.probabilities.empty(), a.tile_size, bfloat16)
                 : predict_map_and_probabilities(bundle, cube.data, a.mode, device, !a.probabilities.empty(),
                                                 a.tile_size, bfloat16);
  const double t_map = seconds_since(map_start);
  // The map's time apart from reading the model and the scene: what a second scene costs.
  println(fmt::format("Times: model read in {:.2f} s, scene in {:.2f} s, {} map in {:.2f} s ({:.0f} pixels a second)",
                      t_model, t_scene, result.mode, t_map, static_cast<double>(height * width) / std::max(t_map, 1e-9)));
  result.prediction = predicted.map;
  result.probabilities = predicted.probabilities;
  if (valid) {
    // No-data pixels become 0, the value that also means unlabelled, and their probabilities
    // become NaN so they cannot be taken for a real score of zero. The fill is in place and must
    // precede the writing and scoring below. unsqueeze(0) spreads the (H, W) mask over all class
    // channels.
    result.prediction.masked_fill_(valid->logical_not(), 0);
    if (result.probabilities) {
      result.probabilities->masked_fill_(valid->logical_not().unsqueeze(0), std::numeric_limits<float>::quiet_NaN());
    }
  }
  if (!a.out.empty()) {
    // check_output has already limited the name to .tif, .tiff or .mat, so whatever is not a TIFF
    // is written as a MAT file.
    if (is_tiff(out)) {
      datasets::write_class_geotiff(out, result.prediction, bundle.scene.classes, cube.raster.geo);
      println(fmt::format("Prediction ({} mode) written to {} (GeoTIFF{})", result.mode, out.string(),
                          cube.raster.geo ? ", georeferenced as the cube" : ""));
    } else {
      datasets::write_mat_file(out, {{"prediction", result.prediction.to(torch::kInt)}});
      println(fmt::format("Prediction ({} mode) written to {} (variable 'prediction')", result.mode, out.string()));
    }
  }
  if (result.probabilities) {
    const fs::path probs(a.probabilities);
    if (is_tiff(probs)) {
      datasets::write_probability_geotiff(probs, *result.probabilities, bundle.scene.classes, cube.raster.geo);
      println(fmt::format("Class probabilities written to {} (one band per class)", probs.string()));
    } else {
      // Channels move from first to last, (C, H, W) to (H, W, C), and contiguous() makes the
      // memory follow that order instead of being a strided view. The classes are stored beside
      // them as a 1 × C row.
      datasets::write_mat_file(probs, {{"probabilities", result.probabilities->permute({1, 2, 0}).contiguous()},
                                       {"classes", torch::tensor(bundle.scene.classes, torch::kInt).unsqueeze(0)}});
      println(fmt::format("Class probabilities written to {} (variable 'probabilities' (H, W, C), 'classes')",
                          probs.string()));
    }
  }

  if (!a.gt.empty()) {
    // Labels may sit in the same file as the cube, and then the open source is reused. The
    // comparison is on the path text only: './a.mat' and 'a.mat' match, but a link to the same
    // file is simply opened again.
    const std::shared_ptr<datasets::SceneSource> gt_source =
        fs::path(a.gt).lexically_normal() == fs::path(a.data).lexically_normal() ? source
                                                                                 : datasets::SceneSource::open(a.gt);
    // Scoring compares pixels by row and column, so both sources must cover the same grid; this is
    // checked before the labels are read.
    datasets::check_same_grid(*source, *gt_source);
    auto [labels, labels_key] = datasets::load_label_map(
        *gt_source, key_for(a.labels_key, bundle.scene.labels_key, *gt_source), height, width);
    if (valid) labels.masked_fill_(valid->logical_not(), 0);  // no-data pixels are never scored
    std::vector<std::pair<std::string, rssp::SceneScores>> columns;
    nlohmann::json results = nlohmann::json::object();
    if (!a.split.empty()) {
      // Only the test pixels of the given split.
      // A split file without validation pixels draws them as a run would; only its test pixels count here.
      const datasets::SplitSettings drawn;
      const auto split = datasets::read_split_file(a.split, labels, drawn.val_ratio, drawn.seed);
      const rssp::SceneScores test =
          rssp::score_prediction(result.prediction, labels, split.test_coords, bundle.scene.classes);
      columns.emplace_back("the test pixels of " + a.split, test);
      results["split_test"] = scores_json(test);
      results["split_file"] = fs::absolute(a.split).string();
    } else {
      // Label 0 means unlabelled. nonzero turns the mask into an N × 2 list of row and column
      // pairs, the same form as a split's test coordinates.
      const torch::Tensor labelled = torch::nonzero(labels.gt(0));
      const rssp::SceneScores all = rssp::score_prediction(result.prediction, labels, labelled, bundle.scene.classes);
      columns.emplace_back("all labelled pixels", all);
      results["all_labelled"] = scores_json(all);
    }
    // The test split of the model's own run (a random one or one by counts), when this is its scene.
    std::optional<datasets::PixelSplit> own;
    // The model's own test split is added only when no split file was given, and only if its
    // options recorded one that can be drawn again from these labels. It then appears as a second
    // column beside the score on all labelled pixels.
    if (a.split.empty()) {
      if (const std::optional<datasets::SplitSettings> recorded = recorded_split(bundle.options)) {
        own = datasets::make_split(labels, *recorded);
      }
    }
    if (own) {
      const auto& split = *own;
      const rssp::SceneScores test =
          rssp::score_prediction(result.prediction, labels, split.test_coords, bundle.scene.classes);
      columns.emplace_back("the model's test split", test);
      results["test_split"] = scores_json(test);
    }
    for (const auto& [name, scores] : columns) print_report(fmt::format("Scores on {}", name), {{result.mode, scores}});
    // The metrics are returned to the caller whenever there is a ground truth, even when no map
    // file was requested; only the JSON file depends on out.
    result.metrics = {{"model", a.model}, {"data", a.data},  {"gt", a.gt}, {"mode", result.mode},
                      {"results", results}, {"versions", versions_json()}};
    if (!a.out.empty()) {
      const fs::path metrics = out_dir / (out.stem().string() + "_metrics.json");
      write_json(metrics, result.metrics);
      println("Scores written to " + metrics.string());
    }
  }
  return result;
}

}  // namespace tovra::pipeline
