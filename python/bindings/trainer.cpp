// The dataset, the tree trainer, pre-training, routers, the display kit and the sample data.
#include <torch/torch.h>

#include "bindings.h"
#include "tovra/data/paths.h"
#include "tovra/data/sample_scene.h"
#include "tovra/datasets/cubeset.h"
#include "tovra/rssp/routehead.h"
#include "tovra/rssp/ssmwarm.h"
#include "tovra/rssp/treefit.h"
#include "tovra/utils/display.h"

namespace tovra::python {
namespace {

using gil_release = py::call_guard<py::gil_scoped_release>;

// Keeps "not given" apart from a given text: None becomes an empty optional. A value that does not
// convert to a string makes the cast throw.
std::optional<std::string> optional_text(const py::object& value) {
  if (value.is_none()) return std::nullopt;
  return value.cast<std::string>();
}

// The tuple has no names, so its order is the contract with Python: oa, miou, dice, precision,
// recall, aa, kappa. Moving a field would silently swap scores for callers that unpack by
// position. Needs the GIL.
py::tuple metrics_tuple(const rssp::NodeMetrics& m) {
  return py::make_tuple(m.oa, m.miou, m.dice, m.precision, m.recall, m.aa, m.kappa);
}

// train_node and train_tree take the same arguments: the record, the scene and the keyword
// values of NodeOptions. This turns them into C++ values and hands them to `run`.
template <class Run>
auto node_training(Run run) {
  // pybind11 matches the py::arg names to these parameters by position: first the node, then the
  // six of TOVRA_SCENE_ARGS, then those of TOVRA_NODE_OPTION_ARGS. A wrong count does not compile,
  // but two swapped integers, such as base_filters and num_filters, would go unnoticed. `run` is
  // captured by value because the lambda outlives this call.
  return [run](const py::object& node, const torch::Tensor& data, const torch::Tensor& labels, int64_t total_classes,
               const torch::Tensor& train_coords, const torch::Tensor& val_coords,
               const std::optional<torch::Tensor>& fp_map, int64_t ssm_d_model, int64_t base_epochs,
               int64_t num_forests, int64_t base_filters, int64_t num_filters, int64_t num_blocks, double lr,
               const std::string& device, const std::string& node_id, const std::string& loss_type,
               double focal_gamma, int64_t patience, int64_t min_epochs, int64_t leaf_forests, int64_t warmup_epochs,
               int64_t val_interval, const std::optional<std::string>& out_dir,
               const std::optional<double>& global_start) {
    // A fresh options object for each call, so nothing carries over from one training to the next.
    // Fields that are not assigned below keep the defaults of the struct.
    rssp::NodeOptions o;
    o.ssm_d_model = ssm_d_model;
    o.base_epochs = base_epochs;
    o.num_forests = num_forests;
    o.base_filters = base_filters;
    o.num_filters = num_filters;
    o.num_blocks = num_blocks;
    o.lr = lr;
    o.device = device;
    o.node_id = node_id;
    o.loss_type = loss_type;
    o.focal_gamma = focal_gamma;
    o.patience = patience;
    o.min_epochs = min_epochs;
    o.leaf_forests = leaf_forests;
    o.warmup_epochs = warmup_epochs;
    o.val_interval = val_interval;
    // These two may be None in Python, which arrives as an empty optional and is passed on as
    // such.
    o.out_dir = out_dir;
    o.global_start = global_start;
    // The record is converted while the GIL is still held. `run` gets C++ values alone and can
    // therefore release the GIL around the training.
    return run(tree_from_py(node, "node"), data, labels, total_classes, train_coords, val_coords, fp_map, o);
  };
}

// The first argument is left out of this list because its keyword differs: "node" for train_node
// and "tree" for train_tree.
#define TOVRA_SCENE_ARGS                                                                                \
  py::arg("data"), py::arg("labels"), py::arg("total_classes"), py::arg("train_coords"), py::arg("val_coords"), \
      py::arg("fp_map")

// None of these has a default value, so the Python side must pass them all. An option added to
// node_training has to be added here at the same position, and assigned to NodeOptions there.
#define TOVRA_NODE_OPTION_ARGS                                                                          \
  py::arg("ssm_d_model"), py::arg("base_epochs"), py::arg("num_forests"), py::arg("base_filters"),      \
      py::arg("num_filters"), py::arg("num_blocks"), py::arg("lr"), py::arg("device"), py::arg("node_id"), \
      py::arg("loss_type"), py::arg("focal_gamma"), py::arg("patience"), py::arg("min_epochs"),         \
      py::arg("leaf_forests"), py::arg("warmup_epochs"), py::arg("val_interval"), py::arg("out_dir"),   \
      py::arg("global_start")

}  // namespace

void bind_trainer(py::module_& root) {
  // ---------------------------------------------------------------------------------------
  py::module_ datasets = root.def_submodule("datasets", "scene loading");
  datasets.def(
      "load_hyperspectral_dataset",
      [](const std::string& data_path, const std::string& gt_path, const std::string& split, double train_ratio,
         double val_ratio, const py::object& data_key, const py::object& labels_key, int64_t seed, bool use_fp16) {
        // A local variable is called `datasets` too, but a name in front of :: is looked up among
        // namespaces and types, not variables, so this still means the namespace. The same holds
        // for rssp, display and data further down.
        datasets::HyperspectralDatasetOptions o;
        o.split = split;
        o.train_ratio = train_ratio;
        o.val_ratio = val_ratio;
        // None for a key leaves the option empty, which is not the same as passing a name.
        o.data_key = optional_text(data_key);
        o.labels_key = optional_text(labels_key);
        o.seed = seed;
        o.use_fp16 = use_fp16;
        // The optional allows the variable to be declared before the block and the dataset to be
        // constructed inside it, so that the loading in the constructor runs without the GIL. Once
        // the block ends, the dict can be filled.
        std::optional<datasets::HyperspectralDataset> ds;
        {
          py::gil_scoped_release release;
          ds.emplace(data_path, gt_path, o);
        }
        py::dict d;
        d["data"] = ds->data;
        d["labels"] = ds->labels;
        d["num_bands"] = ds->num_bands;
        d["num_classes"] = ds->num_classes;
        d["train_coords"] = ds->train_coords;
        d["val_coords"] = ds->val_coords;
        d["test_coords"] = ds->test_coords;
        d["split_mask"] = ds->split_mask;
        d["data_key"] = ds->data_key;
        d["labels_key"] = ds->labels_key;
        return d;
      },
      py::arg("data_path"), py::arg("gt_path"), py::arg("split"), py::arg("train_ratio"), py::arg("val_ratio"),
      py::arg("data_key"), py::arg("labels_key"), py::arg("seed"), py::arg("use_fp16"));
  datasets.def(
      "_find_keys",
      [](const std::vector<std::pair<std::string, int64_t>>& names_and_ranks) {
        std::vector<datasets::MatEntry> entries;
        for (const auto& [name, rank] : names_and_ranks) {
          datasets::MatEntry e;
          e.name = name;
          // Python passes just a name and a rank, so a shape of that length is made up from ones:
          // ("cube", 3) becomes {1, 1, 1}. A negative rank is clamped to 0 and gives an empty
          // shape; cast to size_t unclamped, it would turn into a huge length.
          e.shape.assign(static_cast<std::size_t>(std::max<int64_t>(rank, 0)), 1);
          entries.push_back(std::move(e));
        }
        return datasets::_find_keys(entries);
      },
      py::arg("names_and_ranks"));

  // ---------------------------------------------------------------------------------------
  py::module_ rssp = root.def_submodule("rssp", "the RSSP tree trainer");
  rssp.def(
      "node_dataset",
      [](const torch::Tensor& data, const torch::Tensor& labels, const std::vector<int64_t>& node_classes,
         const torch::Tensor& split_coords) {
        // The dataset is a temporary used for its derived fields: they are copied into a dict, and
        // the object itself is gone when the call returns.
        rssp::NodeDataset ds(data, labels, node_classes, split_coords);
        py::dict d;
        py::dict g2l, l2g;
        // Both maps are rebuilt as Python dicts with integer keys. If the node maps class 7 to 0,
        // global_to_local reads {7: 0}. The key is wrapped in py::int_ because a py::dict is
        // indexed by Python objects, not by C++ integers.
        for (const auto& [g, l] : ds.global_to_local) g2l[py::int_(g)] = l;
        for (const auto& [l, g] : ds.local_to_global) l2g[py::int_(l)] = g;
        d["global_to_local"] = g2l;
        d["local_to_global"] = l2g;
        d["num_classes"] = ds.num_classes;
        d["split_mask"] = ds.split_mask;
        d["num_pixels"] = ds.num_pixels;
        return d;
      },
      py::arg("data"), py::arg("labels"), py::arg("node_classes"), py::arg("split_coords"));
  rssp.def(
      "compute_node_metrics",
      [](const torch::Tensor& pred, const torch::Tensor& target, int64_t num_classes) {
        // The metrics are computed without the GIL into a variable outside the block, since
        // metrics_tuple creates a Python object and needs it back.
        rssp::NodeMetrics m;
        {
          py::gil_scoped_release release;
          m = rssp::compute_node_metrics(pred, target, num_classes);
        }
        return metrics_tuple(m);
      },
      py::arg("pred"), py::arg("target"), py::arg("num_classes"));
  rssp.def("_elapsed_str", &rssp::_elapsed_str, py::arg("start"));
  rssp.def("_colorize_metric", &rssp::_colorize_metric, py::arg("name"), py::arg("value"));
  rssp.def("get_node_epochs", &rssp::get_node_epochs, py::arg("base_epochs"), py::arg("node_classes"),
           py::arg("total_classes"));
  rssp.def("wall_seconds", &rssp::wall_seconds);

  // node_training supplies the long argument list and the conversion, and this inner lambda adds
  // the training call and the result. The GIL is released for train_node alone, because
  // trained_node_to_py builds Python objects.
  rssp.def("train_node",
           node_training([](const rssp::ClassTreeNode& tree, const torch::Tensor& data, const torch::Tensor& labels,
                            int64_t total_classes, const torch::Tensor& train_coords, const torch::Tensor& val_coords,
                            const std::optional<torch::Tensor>& fp_map, const rssp::NodeOptions& o) -> py::object {
             rssp::TrainedNode trained;
             {
               py::gil_scoped_release release;
               trained = rssp::train_node(tree, data, labels, total_classes, train_coords, val_coords, fp_map, o);
             }
             return trained_node_to_py(trained);
           }),
           py::arg("node"), TOVRA_SCENE_ARGS, TOVRA_NODE_OPTION_ARGS);

  rssp.def("train_tree",
           node_training([](const rssp::ClassTreeNode& tree, const torch::Tensor& data, const torch::Tensor& labels,
                            int64_t total_classes, const torch::Tensor& train_coords, const torch::Tensor& val_coords,
                            const std::optional<torch::Tensor>& fp_map, const rssp::NodeOptions& o) -> py::object {
             // All nodes are trained within one release of the GIL, and their records are
             // converted afterwards, one after another.
             rssp::TrainedMap trained;
             {
               py::gil_scoped_release release;
               trained = rssp::train_tree(tree, data, labels, total_classes, train_coords, val_coords, fp_map, o);
             }
             py::dict out;
             // A Python dict keeps insertion order, so its keys follow the order in which the
             // trained map is walked.
             for (const auto& [name, node] : trained) out[py::str(name)] = trained_node_to_py(node);
             // The declared return type is py::object, so the dict is moved into it, which hands
             // over the reference instead of counting a second one.
             return std::move(out);
           }),
           py::arg("tree"), TOVRA_SCENE_ARGS, TOVRA_NODE_OPTION_ARGS);

  rssp.def(
      "train_router",
      [](const py::object& node, const torch::Tensor& labels, const torch::Tensor& train_coords,
         const torch::Tensor& val_coords, const torch::Tensor& fp_map, int64_t d_model, int64_t epochs, double lr,
         const std::string& device) -> py::object {
        // The router reads only the children's classes.
        const rssp::ClassTreeNode tree = tree_from_py(node, "node", /*top=*/true, /*need_classes=*/false);
        rssp::TrainRouterOptions o;
        o.d_model = d_model;
        o.epochs = epochs;
        o.lr = lr;
        o.device = device;
        // An optional is used because a router may not come back at all, and because a module
        // holder built without arguments would try to construct a router on the spot.
        std::optional<rssp::SSSRRouter> router;
        {
          py::gil_scoped_release release;
          router = rssp::train_router(tree, labels, train_coords, val_coords, fp_map, o);
        }
        // An empty result becomes None, so callers must test for it before they use the router.
        if (!router) return py::none();
        // ptr() gives the shared_ptr inside the holder, and py::cast wraps it in the SSSRRouter
        // class. That class is registered by bind_modules, which has to have run before this
        // function is called.
        return py::cast(router->ptr());
      },
      py::arg("node"), py::arg("labels"), py::arg("train_coords"), py::arg("val_coords"), py::arg("fp_map"),
      py::arg("d_model"), py::arg("epochs"), py::arg("lr"), py::arg("device"));

  rssp.def(
      "pretrain_ssm",
      [](const torch::Tensor& data, const torch::Tensor& labels, const torch::Tensor& train_coords,
         const torch::Tensor& val_coords, int64_t d_model, int64_t d_state, std::optional<int64_t> num_classes,
         int64_t epochs, double lr, int64_t batch_size, const std::string& device, const std::string& save_path) {
        // num_classes may be None and then stays an empty optional; the other values are passed on
        // as given.
        rssp::PretrainSSMOptions o;
        o.d_model = d_model;
        o.d_state = d_state;
        o.num_classes = num_classes;
        o.epochs = epochs;
        o.lr = lr;
        o.batch_size = batch_size;
        o.device = device;
        o.save_path = save_path;
        std::optional<models::SpectralSSMEncoder> encoder;
        {
          py::gil_scoped_release release;
          encoder = rssp::pretrain_ssm(data, labels, train_coords, val_coords, o);
        }
        // Returns the shared module itself, without copying its weights. pybind11 wraps it as the
        // SpectralSSMEncoder class bound in bind_modules, so Python can pass it straight to
        // fingerprint_map.
        return encoder->ptr();
      },
      py::arg("data"), py::arg("labels"), py::arg("train_coords"), py::arg("val_coords"), py::arg("d_model"),
      py::arg("d_state"), py::arg("num_classes"), py::arg("epochs"), py::arg("lr"), py::arg("batch_size"),
      py::arg("device"), py::arg("save_path"));

  rssp.def(
      "fingerprint_map",
      [](const std::shared_ptr<models::SpectralSSMEncoderImpl>& encoder, const torch::Tensor& data,
         const std::string& device, int64_t batch_size) {
        // The holder wraps the pointer that Python already owns and builds no new encoder, so the
        // map is computed with the current weights of that object.
        models::SpectralSSMEncoder holder(encoder);
        // The device string is parsed by torch::Device itself and not by runtime::resolve_device,
        // so it must be a form that torch knows, such as "cpu" or "cuda:0"; another string throws.
        return rssp::fingerprint_map(holder, data, torch::Device(device), batch_size);
      },
      py::arg("encoder"), py::arg("data"), py::arg("device"), py::arg("batch_size"), gil_release());

  // ---------------------------------------------------------------------------------------
  py::module_ display = root.def_submodule("display", "the console display kit");
  // The display constants are handed over as one dict, under the same names as in C++, so Python
  // does not need its own copy of their values.
  display.def("styles", [] {
    py::dict d;
    d["BOLD"] = utils::BOLD;
    d["CYAN"] = utils::CYAN;
    d["GRAY"] = utils::GRAY;
    d["GREEN"] = utils::GREEN;
    d["YELLOW"] = utils::YELLOW;
    d["RED"] = utils::RED;
    d["MAGENTA"] = utils::MAGENTA;
    d["RESET"] = utils::RESET;
    d["TOVRA_FLOWER"] = utils::TOVRA_FLOWER;
    return d;
  });
  display.def("print_logo", &utils::print_logo);
  display.def("println", &utils::println, py::arg("line"));
  display.def("node_banner", &utils::node_banner, py::arg("node_id"), py::arg("node_classes"), py::arg("num_classes"),
              py::arg("epochs"), py::arg("actual_forests"), py::arg("loss_type"), py::arg("focal_gamma"),
              py::arg("train_pixels"), py::arg("val_pixels"));
  display.def("forest_banner", &utils::forest_banner, py::arg("forest_idx"), py::arg("actual_forests"),
              py::arg("seed"), py::arg("node_id"));
  display.def(
      "epoch_bar",
      [](int64_t epoch, int64_t epochs, double loss, int64_t interval, std::optional<double> val_loss,
         std::optional<double> oa, std::optional<double> miou, std::optional<double> aa, std::optional<double> kappa) {
        // The scores that may be None are passed on as empty optionals, so a missing score stays
        // distinct from a score of 0.0.
        utils::EpochBarOptions o;
        o.interval = interval;
        o.val_loss = val_loss;
        o.oa = oa;
        o.miou = miou;
        o.aa = aa;
        o.kappa = kappa;
        utils::epoch_bar(epoch, epochs, loss, o);
      },
      py::arg("epoch"), py::arg("epochs"), py::arg("loss"), py::arg("interval"), py::arg("val_loss"), py::arg("oa"),
      py::arg("miou"), py::arg("aa"), py::arg("kappa"));
  display.def("forest_done_line", &utils::forest_done_line, py::arg("forest_idx"), py::arg("actual_forests"),
              py::arg("best_val_miou"), py::arg("best_epoch"), py::arg("best_oa"), py::arg("best_aa"),
              py::arg("best_kappa"), py::arg("elapsed_text"));
  display.def("_c", &utils::_c, py::arg("text"), py::arg("color"));

  // ---------------------------------------------------------------------------------------
  py::module_ data = root.def_submodule("data", "where scenes live, and the sample scene");
  data.def("indian_pines_path", [] {
    // Both paths are converted to str, the cube first and the ground truth second, so Python does
    // not receive path objects.
    const auto [cube, gt] = data::indian_pines_path();
    return py::make_tuple(cube.string(), gt.string());
  });
  data.def(
      "write_sample_scene",
      [](const std::string& folder, int64_t height, int64_t width, int64_t bands, int64_t classes, int64_t seed,
         double noise) {
        // The braces fill the struct by position, so this order must match the order of its
        // fields. Five of the six values are 64-bit integers, and swapping two of them, say height
        // and width, would still compile.
        data::SampleSceneOptions o{height, width, bands, classes, seed, noise};
        const auto [cube, gt] = data::write_sample_scene(folder, o);
        return std::make_pair(cube.string(), gt.string());  // made a tuple after the GIL is back
      },
      py::arg("folder"), py::arg("height"), py::arg("width"), py::arg("bands"), py::arg("classes"), py::arg("seed"),
      py::arg("noise"), gil_release());
}

}  // namespace tovra::python
