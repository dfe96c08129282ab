/*
 * Runs tovra's file readers, and the models and checks behind them, on arbitrary bytes, and writes
 * small valid files to start fuzzing from. A target puts its input in a scratch file and hands the
 * path to the readers inside expecting_errors, so a reported error counts as a normal outcome and
 * a crash or sanitizer report does not. The PyTorch archive targets share read_as_weights and
 * read_as_bundle; torch_pickle first wraps its bytes in an archive. The table in all_targets ties
 * each target to a name, which is also its folder under the one write_seeds fills. Model sizes,
 * class lists and settings are repeated between targets and seeds and have to change together, or
 * the seeds stop at the first check.
 */
#include "targets.h"

#include <caffe2/serialize/inline_container.h>
#include <torch/torch.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tovra/classical/classical.h"
#include "tovra/datasets/cubeset.h"
#include "tovra/datasets/geotiff.h"
#include "tovra/datasets/matfile.h"
#include "tovra/datasets/source.h"
#include "tovra/datasets/split.h"
#include "tovra/io/weights.h"
#include "tovra/models/cubenet.h"
#include "tovra/models/spectral_ssm.h"
#include "tovra/pipeline/prediction.h"
#include "tovra/pipeline/report.h"
#include "tovra/pipeline/training.h"
#include "tovra/rssp/bundle.h"
#include "tovra/rssp/history.h"
#include "tovra/rssp/predict.h"
#include "tovra/rssp/routehead.h"
#include "tovra/rssp/ssmwarm.h"
#include "tovra/rssp/treebuild.h"
#include "tovra/utils/display.h"

namespace tovra::fuzz {
namespace fs = std::filesystem;

namespace {

// One scratch file per process: the readers take paths, as they do in the runners.
const fs::path& scratch(const char* suffix) {
  // The process id in the name keeps fuzzers that run side by side from overwriting each other's
  // input. The folder is made once, on the first call.
  static const fs::path folder = [] {
    const fs::path f = fs::temp_directory_path() / ("tovra-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(f);
    return f;
  }();
  // Elements of a std::map stay where they are when others are added, so a reference returned for
  // ".mat" remains valid after ".pt" is first asked for.
  static thread_local std::map<std::string, fs::path> paths;
  auto& p = paths[suffix];
  if (p.empty()) p = folder / (std::string("input") + suffix);
  return p;
}

// Replaces the scratch file of this suffix with the input. Truncation matters because a shorter
// input would otherwise keep the tail of the previous one. The stream is a temporary, so it is
// flushed and closed before the path is returned to a reader.
const fs::path& as_file(const uint8_t* data, std::size_t size, const char* suffix) {
  const fs::path& path = scratch(suffix);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                               static_cast<std::streamsize>(size));
  return path;
}

// Errors the readers report are expected outcomes of bad input.
template <class F>
void expecting_errors(const F& body) {
  // A throw skips the rest of the body, so callers give each independent step its own guard, often
  // nested in an outer one. LibTorch's errors derive from std::exception and are caught too; an
  // exception of another type passes through and ends the run.
  try {
    body();
  } catch (const std::exception&) {
  }
}

// Nothing the readers print matters here.
struct Quiet {
  // Held as a function-local static by its users, so the sinks are replaced on the first call of
  // each such function and are not put back.
  Quiet() {
    utils::set_output_sinks([](const std::string&) {}, [](const std::string&) {});
  }
};

}  // namespace

// Tries one file in three roles: as a list of variables, as a scene whose cube and labels share
// the file, and as a split file. Each role is guarded apart, so failing as one does not keep the
// others from running.
void mat_file(const uint8_t* data, std::size_t size) {
  static Quiet quiet;
  const fs::path& path = as_file(data, size, ".mat");
  expecting_errors([&] {
    for (const auto& entry : datasets::list_mat_variables(path)) {
      // Guarded per variable, so one that cannot be read does not hide those listed after it.
      expecting_errors([&] { datasets::read_mat_variable(path, entry.name); });
    }
  });
  expecting_errors([&] { datasets::load_labelled_scene(path, path, std::nullopt, std::nullopt, false); });
  expecting_errors([&] {
    // A 4 × 4 label map with 1 2 3 4 in each row, the same one write_seeds makes its split file
    // from, so that seed fits these labels.
    torch::Tensor labels = torch::arange(1, 5, torch::kLong).repeat({4, 1});
    datasets::read_split_file(path, labels, 0.1, 42);
  });
}

namespace {

// Weights as the programs use them: loaded into the network, encoder or router they name
// (as a checkpoint's members, --ssm-weights and routers are), then run on a tiny input.
void read_as_weights(const fs::path& path) {
  // The file is read once; if that fails, no model is tried. Each model then has its own guard,
  // since weights that fit one are usually refused by the others.
  expecting_errors([&] {
    const io::StateDict state = io::load_state_dict_file(path);
    torch::NoGradGuard no_grad;
    expecting_errors([&] {
      // These sizes, like the encoder's (4, 2) and the router's 4 below, are those of the seeds
      // net.pt, encoder.pt and router.pt. With other sizes the seeds would no longer match, and
      // the forward passes would be reached far less often.
      models::HyperspectralNet net(3, 3, 1, 1, 1);
      io::load_state_dict(*net, state, "fuzzed weights");
      net->eval();
      net->forward(torch::rand({1, 3, 16, 16}));
    });
    expecting_errors([&] {
      models::SpectralSSMEncoder encoder(4, 2);
      io::load_state_dict(*encoder, state, "fuzzed encoder weights");
      encoder->eval();
      encoder->forward(torch::rand({5, 3, 1, 1}));
      // The encoder runs twice: above on five separate spectra of three bands, here through the
      // map code on a whole 3 × 4 × 4 cube.
      rssp::fingerprint_map(encoder, torch::rand({3, 4, 4}), torch::kCPU);
    });
    expecting_errors([&] {
      rssp::SSSRRouter router(4);
      io::load_state_dict(*router, state, "fuzzed router weights");
      router->eval();
      router->forward(torch::rand({2, 3, 4}));
    });
  });
}

// Reads the file as a complete model and then as the checkpoint of a single node. The second
// reading has its own guard because a valid checkpoint need not be a valid bundle.
void read_as_bundle(const fs::path& path) {
  static Quiet quiet;
  expecting_errors([&] {
    const rssp::ModelBundle bundle = rssp::load_bundle(path);
    // A classical model that passed the checks predicts: LIBSVM and XGBoost trust its arrays.
    if (bundle.classical && bundle.classical->num_bands <= 256) {
      // The cube takes its band count from the file itself; the bound of 256 keeps a large
      // declared count from turning into a large allocation and a slow run.
      classical::classical_outputs(*bundle.classical, torch::randn({bundle.classical->num_bands, 4, 4}), true);
    }
  });
  expecting_errors([&] { rssp::trained_node_from_ivalue(io::load_ivalue(path), "fuzzed checkpoint"); });
}

}  // namespace

void weights_file(const uint8_t* data, std::size_t size) { read_as_weights(as_file(data, size, ".pt")); }

void bundle_file(const uint8_t* data, std::size_t size) { read_as_bundle(as_file(data, size, ".pt")); }

// Builds in memory an archive laid out as torch.save does: the pickle as data.pkl and each record
// under data/ with its given name. Nothing checks that the pickle is valid or that it refers to
// these records, which is what lets callers pass damaged ones.
std::vector<char> torch_archive(std::string_view pickle,
                                const std::vector<std::pair<std::string, std::string>>& records) {
  std::vector<char> bytes;
  // The writer hands over its output in pieces; returning n reports the whole piece as taken. The
  // buffer is declared before the writer because the callback appends to it by reference.
  caffe2::serialize::PyTorchStreamWriter writer([&](const void* data, std::size_t n) {
    bytes.insert(bytes.end(), static_cast<const char*>(data), static_cast<const char*>(data) + n);
    return n;
  });
  writer.writeRecord("data.pkl", pickle.data(), pickle.size());
  for (const auto& [name, record] : records) writer.writeRecord("data/" + name, record.data(), record.size());
  // The ZIP directory is written here, so the bytes are not a readable archive until this call has
  // returned.
  writer.writeEndOfFile();
  return bytes;
}

// Here the input is the pickle alone. Mutations therefore land on pickle instructions and not on
// ZIP headers or checksums, which would mostly make the archive unreadable.
void torch_pickle(const uint8_t* data, std::size_t size) {
  static const std::vector<std::pair<std::string, std::string>> records = [] {
    std::vector<std::pair<std::string, std::string>> r;
    // Eight storages named "0" to "7", each of 64 bytes with one repeated value: record "0" holds
    // 1s and record "7" holds 8s. A pickle that names one of them finds 64 bytes, room for 16
    // floats.
    for (int i = 0; i < 8; ++i) r.emplace_back(std::to_string(i), std::string(64, static_cast<char>(i + 1)));
    return r;
  }();
  const std::vector<char> archive =
      torch_archive(std::string_view(reinterpret_cast<const char*>(data), size), records);
  const fs::path& path = as_file(reinterpret_cast<const uint8_t*>(archive.data()), archive.size(), ".pt");
  read_as_weights(path);
  read_as_bundle(path);
}

// Takes a model past loading and into prediction on a random scene, where sizes that agree in the
// file's header but not in its weights come to light.
void model_predict(const uint8_t* data, std::size_t size) {
  static Quiet quiet;
  const fs::path& path = as_file(data, size, ".pt");
  expecting_errors([&] {
    const rssp::ModelBundle bundle = rssp::load_bundle(path);
    const int64_t bands = bundle.scene.num_bands;
    if (bands < 1 || bands > 64) return;  // a scene this small has a few bands
    // Seeded for each input, so the same bytes meet the same cube and a failure can be repeated
    // from its input alone.
    torch::manual_seed(0);
    const torch::Tensor cube = torch::randn({bands, 32, 32});
    // Both modes run on the same bundle, each in its own guard, so a model refused by "tree" is
    // still tried with "root".
    for (const char* mode : {"tree", "root"}) {
      expecting_errors([&] { pipeline::predict_map_and_probabilities(bundle, cube, mode, torch::kCPU, true); });
    }
  });
}

void tree_json(const uint8_t* data, std::size_t size) {
  const fs::path& path = as_file(data, size, ".json");
  expecting_errors([&] {
    const rssp::ClassTreeNode tree = rssp::tree_from_json(pipeline::read_json(path, "tree file"), "fuzzed tree");
    // Described before it is validated, so the description also has to cope with trees whose
    // classes are wrong or repeated. A throw in parsing skips both steps.
    rssp::describe_class_tree(tree);
    // The expected classes 1 to 6 are those at the root of the seed tree.json.
    rssp::validate_class_tree(tree, {1, 2, 3, 4, 5, 6}, "fuzzed tree");
  });
}

void run_manifest(const uint8_t* data, std::size_t size) {
  const fs::path& path = as_file(data, size, ".json");
  // The same settings as in the seed run.json, built once. An unchanged seed thus agrees with
  // them, and a mutation shows up as a difference to be reported.
  static const nlohmann::json settings = [] {
    pipeline::TreeTrainOptions o;
    o.scene.data = "cube.mat";
    o.scene.gt = "gt.mat";
    o.out_dir = "run";
    return pipeline::training_settings(o);
  }();
  expecting_errors([&] { pipeline::check_run_manifest(pipeline::read_json(path, "run manifest"), "train_spt", settings, "run"); });
}

void history_file(const uint8_t* data, std::size_t size) {
  const fs::path& path = as_file(data, size, ".csv");
  expecting_errors([&] { rssp::read_history(path); });
  // Two of the seed's three nodes are named here; the third, with a comma and quotes in its name,
  // is not, so the seed has rows both inside and outside the list.
  expecting_errors([&] { rssp::keep_history_of(path, {"root", "root_L"}); });
}

void raster_file(const uint8_t* data, std::size_t size) {
  static Quiet quiet;
  const fs::path& path = as_file(data, size, ".tif");
  expecting_errors([&] {
    const auto source = datasets::SceneSource::open(path);
    // Only the declared shape is needed for the size check, which comes before any pixel is asked
    // for. The limit is 4,194,304 values: 1,024 × 1,024 × 4 is still read, 1,024 × 1,024 × 5 is
    // not.
    const std::vector<int64_t>& shape = source->variables().front().shape;
    // A raster's header may rightly declare gigabytes that a few compressed bytes hold; the
    // fuzzer reads only rasters small enough to hold in its memory limit.
    if (shape[0] * shape[1] * shape[2] > (int64_t{1} << 22)) return;
    expecting_errors([&] { datasets::load_scene_cube(*source, std::nullopt, false); });
    // The size expected of the label map is the raster's own, so this call is not turned away for
    // a mismatch with some other scene.
    expecting_errors([&] { datasets::load_label_map(*source, std::nullopt, shape[0], shape[1]); });
    expecting_errors([&] { source->read_rows(0, shape[0]); });
  });
}

// A name added here gets a seed folder from write_seeds, but its seed files have to be written
// there by hand. The table is static, so the reference stays valid.
const std::vector<NamedTarget>& all_targets() {
  static const std::vector<NamedTarget> targets = {
      {"mat_file", mat_file},         {"weights_file", weights_file}, {"bundle_file", bundle_file},
      {"tree_json", tree_json},       {"run_manifest", run_manifest}, {"history_file", history_file},
      {"raster_file", raster_file},   {"torch_pickle", torch_pickle}, {"model_predict", model_predict}};
  return targets;
}

// Writes the seeds under one folder per target, created first because the files are opened inside
// them. Order matters further down: the tree and flat models start as copies of the first bundle,
// and the pickles are cut from archives saved earlier in the same call.
void write_seeds(const std::string& folder_in) {
  static Quiet quiet;
  const fs::path folder(folder_in);
  for (const auto& t : all_targets()) fs::create_directories(folder / t.name);
  // Fixes the random cube and the networks' initial weights, so that another run starts from the
  // same values.
  torch::manual_seed(0);

  // MAT files: a cube and labels in every format, and a split file.
  const torch::Tensor cube = torch::rand({4, 4, 3});
  const torch::Tensor labels = torch::arange(1, 5, torch::kLong).repeat({4, 1});
  datasets::write_mat_file(folder / "mat_file" / "v5_compressed.mat", {{"cube", cube}, {"gt", labels}});
  datasets::write_mat_file(folder / "mat_file" / "v5.mat", {{"cube", cube}, {"gt", labels.to(torch::kByte)}},
                           {datasets::MatFormat::v5, false});
  // MAT version 4 holds two-dimensional matrices only, so this file has the labels and no cube.
  datasets::write_mat_file(folder / "mat_file" / "v4.mat", {{"gt", labels.to(torch::kDouble)}},
                           {datasets::MatFormat::v4, false});
  datasets::write_mat_file(folder / "mat_file" / "v73.mat", {{"cube", cube}}, {datasets::MatFormat::v73, true});
  datasets::write_split_file(folder / "mat_file" / "split.mat",
                             datasets::split_labelled_pixels(labels, 0.5, 0.25, 42), labels);

  // Weights and bundles: the smallest network there is, and the smallest encoder and router.
  models::HyperspectralNet net(3, 3, 1, 1, 1);
  io::save_state_dict(io::state_dict(*net), folder / "weights_file" / "net.pt");
  models::SpectralSSMEncoder encoder(4, 2);
  io::save_state_dict(io::state_dict(*encoder), folder / "weights_file" / "encoder.pt");
  rssp::SSSRRouter router(4);
  io::save_state_dict(io::state_dict(*router), folder / "weights_file" / "router.pt");
  rssp::TrainedNode node;
  rssp::ForestEntry member;
  member.state_dict = io::cpu_state_dict(*net);
  // The two classes keep their numbers, which leaves local 0 over and makes three outputs. The
  // band, class and size fields here and in the node repeat the arguments net was built with; its
  // weights would not fit otherwise.
  member.global_to_local = {{1, 1}, {2, 2}};
  member.local_to_global = {{1, 1}, {2, 2}};
  member.num_classes = 3;
  member.num_bands = 3;
  member.num_filters = member.num_blocks = member.base_filters = 1;
  node.forests = {member};
  node.node_classes = {1, 2};
  node.num_classes = 3;
  node.num_bands = 3;
  node.num_filters = node.num_blocks = node.base_filters = 1;
  node.d_model = 4;
  rssp::ModelBundle bundle;
  bundle.tree.classes = {1, 2};
  bundle.nodes = {{"root", node}};
  bundle.scene = {3, 3, {1, 2}, "standard", "cube", "gt", {}};
  rssp::TreeDecisions decisions;
  rssp::NodeDecision decision;
  decision.member_weights = {1.0};
  decisions.nodes = {{"root", decision}};
  bundle.decisions = decisions;
  rssp::save_bundle(bundle, folder / "bundle_file" / "model.pt");
  // The same node saved without a bundle around it, for the second reading in read_as_bundle.
  io::save_ivalue(rssp::to_ivalue(node), folder / "bundle_file" / "checkpoint.pt");
  // Classical models alone, an SVM on stacked features and a small forest, trained on the
  // 4 × 4 scene's pixels (every pixel, four classes).
  const torch::Tensor all = torch::nonzero(labels.gt(0));
  for (const char* kind : {"svm", "rf"}) {
    classical::ClassicalOptions c;
    c.model = kind;
    c.spatial = 3;
    c.spatial_weights = {1.0};
    c.trees = 2;
    rssp::ModelBundle alone;
    alone.kind = kind;
    alone.tree.classes = {1, 2, 3, 4};
    // Five classes for four labels, counting 0, just as the bundle above has three for two.
    alone.scene = {3, 5, {1, 2, 3, 4}, "standard", "cube", "gt", {}};
    // The scene is stored as rows × columns × bands and is passed on with bands first, 3 × 4 × 4.
    // permute only changes strides, so contiguous copies the values into that order.
    alone.classical = classical::fit_classical(cube.permute({2, 0, 1}).contiguous(), labels, all, all, c);
    rssp::save_bundle(alone, folder / "bundle_file" / (std::string(kind) + "_model.pt"));
  }
  // A tree model: the root with its router over two leaves, the encoder, fitted decisions.
  rssp::ModelBundle tree_model = bundle;
  // The root splits {1, 2} into the leaves {1} and {2}. The copied bundle has a trained node for
  // the root only, and it is nodes[0] below.
  tree_model.tree = rssp::ClassTreeNode{{1, 2}, std::make_shared<rssp::ClassTreeNode>(rssp::ClassTreeNode{{1}, {}, {}}),
                                        std::make_shared<rssp::ClassTreeNode>(rssp::ClassTreeNode{{2}, {}, {}})};
  // The router's width, the encoder's first size and the node's d_model are all 4 and have to stay
  // equal, as the router reads what the encoder produces.
  tree_model.nodes[0].second.router_state = io::cpu_state_dict(*router);
  tree_model.encoder = rssp::EncoderInfo{4, 2, io::cpu_state_dict(*encoder)};
  tree_model.decisions->nodes[0].second.fitted = true;
  tree_model.decisions->nodes[0].second.w_router = 1.0;
  tree_model.decisions->root_blend = 0.5;
  rssp::save_bundle(tree_model, folder / "bundle_file" / "tree_model.pt");
  // Copied from bundle and not from tree_model, so it carries neither router nor encoder; its
  // decisions are dropped as well.
  rssp::ModelBundle flat_model = bundle;
  flat_model.kind = "train";
  flat_model.decisions.reset();
  for (const auto& [name, model] : std::vector<std::pair<std::string, const rssp::ModelBundle*>>{
           {"tree_model.pt", &tree_model}, {"flat_model.pt", &flat_model}}) {
    rssp::save_bundle(*model, folder / "model_predict" / name);
  }
  for (const char* file : {"weights_file/net.pt", "bundle_file/model.pt", "bundle_file/checkpoint.pt",
                           "bundle_file/svm_model.pt", "bundle_file/rf_model.pt"}) {
    // Keeps only the pickle of each archive, the form torch_pickle takes as input:
    // weights_file/net.pt gives torch_pickle/net.pkl. The tensors' bytes stay behind, because that
    // target supplies records of its own.
    caffe2::serialize::PyTorchStreamReader reader((folder / file).string());
    const auto [pickle, size] = reader.getRecord("data.pkl");
    std::ofstream(folder / "torch_pickle" / (fs::path(file).stem().string() + ".pkl"), std::ios::binary)
        .write(static_cast<const char*>(pickle.get()), static_cast<std::streamsize>(size));
  }

  // Rasters as tovra writes them: a class map and a multi-band Float32 GeoTIFF.
  const datasets::GeoReference geo{std::array<double, 6>{100.0, 1.0, 0.0, 200.0, 0.0, -1.0}, ""};
  datasets::write_class_geotiff(folder / "raster_file" / "map.tif", labels, {1, 2, 3, 4}, geo);
  // Moving the bands to the front gives 3 × 4 × 4, one band for each of the three listed classes.
  datasets::write_probability_geotiff(folder / "raster_file" / "cube.tif", cube.permute({2, 0, 1}), {1, 2, 3}, geo);

  // Text files: a tree, and JSON nested near and past the bounds (kMaxJsonDepth, kMaxTreeDepth).
  {
    // 250 opened levels around one innermost node make 251 nested objects. The block's end closes
    // both streams and so flushes the files.
    std::ofstream deep(folder / "tree_json" / "deep_tree.json");
    for (int i = 0; i < 250; ++i) deep << R"({"classes": [1], "left": )";
    deep << R"({"classes": [1]})";
    for (int i = 0; i < 250; ++i) deep << R"(, "right": null})";
    std::ofstream arrays(folder / "tree_json" / "deep_arrays.json");
    arrays << std::string(520, '[') << std::string(520, ']');
  }
  std::ofstream(folder / "tree_json" / "tree.json")
      << R"({"classes": [1, 2, 3, 4, 5, 6], "left": {"classes": [1, 2, 3], "left": {"classes": [1]},)"
      << R"( "right": {"classes": [2, 3], "left": {"classes": [2]}, "right": {"classes": [3]}}},)"
      << R"( "right": {"classes": [4, 5, 6], "left": {"classes": [4, 5]}, "right": {"classes": [6]}}})";
  pipeline::TreeTrainOptions o;
  o.scene.data = "cube.mat";
  o.scene.gt = "gt.mat";
  o.out_dir = "run";
  std::ofstream(folder / "run_manifest" / "run.json")
      << nlohmann::json({{"command", "train_spt"}, {"settings", pipeline::training_settings(o)}}).dump(2);
  const fs::path history = folder / "history_file" / "training_history.csv";
  // Rows are appended, so a file left by an earlier run would otherwise grow with each call; the
  // header flag also starts at false on the footing that no file exists.
  fs::remove(history);
  bool header = false;
  // The last name holds a comma and double quotes, which a CSV field can carry only when quoted,
  // so the seed leads the fuzzer to the reader's handling of quotes.
  for (const char* n : {"root", "root_L", "a, \"quoted\" node"}) {
    rssp::append_history_row(history, header, {n, 0, 20, 0.5, 0.25, {0.9, 0.8, 0.85, 0.8, 0.8, 0.8, 0.7}});
  }
}

}  // namespace tovra::fuzz
