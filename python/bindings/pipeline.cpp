// Whole runs: training into a run folder, models, prediction and scores.
#include <torch/torch.h>

#include "bindings.h"
#include "tovra/classical/classical.h"
#include "tovra/pictures/pictures.h"
#include "tovra/pipeline/parameters.h"
#include "tovra/pipeline/prediction.h"
#include "tovra/pipeline/report.h"
#include "tovra/pipeline/scene.h"
#include "tovra/pipeline/training.h"
#include "tovra/rssp/bundle.h"
#include "tovra/rssp/predict.h"
#include "tovra/rssp/treebuild.h"

namespace tovra::python {
namespace {

// JSON values as Python values (objects → dicts in their order, arrays → lists).
py::object json_to_py(const nlohmann::json& j) {
  // Goes through JSON text, so integers, floats, booleans and null arrive as the matching Python
  // types. A NaN or infinity is written as null by dump() and therefore becomes None. Imports a
  // Python module, so the GIL must be held.
  return py::module_::import("json").attr("loads")(j.dump());
}

py::object value_to_py(const pipeline::ParameterValue& value) { return json_to_py(pipeline::value_json(value)); }

// A Python value as a parameter's value; the Python face has checked its type already.
pipeline::ParameterValue value_from_py(const py::handle& value) {
  // None becomes a default-constructed value. The C++ type is picked from the Python type alone,
  // without looking at the parameter: 1 gives an int64_t and 1.0 a double, even where the
  // parameter is a real number.
  if (value.is_none()) return {};
  // The bool test must come before the int test, because Python's bool is a subclass of int: True
  // would otherwise pass as an integer and be stored as 1.
  if (py::isinstance<py::bool_>(value)) return value.cast<bool>();
  // Python integers have no size limit, but the cast does: a value outside the 64-bit range makes
  // it throw instead of wrapping round.
  if (py::isinstance<py::int_>(value)) return value.cast<int64_t>();
  if (py::isinstance<py::float_>(value)) return value.cast<double>();
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  throw py::type_error("a parameter's value must be None, a bool, an int, a float or a str, got " +
                       py::str(py::type::of(value)).cast<std::string>());
}

// The table of run parameters (tovra/pipeline/parameters.h) as a list of dicts, for Python's
// signatures and budget.
py::list parameter_table() {
  py::list rows;
  // field_of needs an options object to point into, so this default one is there just to ask which
  // type each field has. The tree options derive from the train options, so one probe has the
  // fields of both kinds of run.
  pipeline::TreeTrainOptions probe;
  // Indexed by the position of the alternative that field_of returns, so the order here must
  // follow that variant's order. Positions 0 and 1 are both told to Python as "integer"; position
  // 4 gives "flag". A new alternative in the variant needs its entry at the same place, or the
  // index would run past the end.
  static const char* const kinds[] = {"integer", "integer", "real", "text", "flag", "optional real"};
  for (const pipeline::Parameter& p : pipeline::parameters()) {
    py::dict d;
    d["name"] = p.name;
    d["option"] = p.option;
    d["runs"] = p.runs == pipeline::ParameterRuns::both ? "both" : p.runs == pipeline::ParameterRuns::train ? "train" : "tree";
    d["kind"] = kinds[pipeline::field_of(p, probe).index()];
    d["path"] = pipeline::is_path(p.input);
    d["required"] = p.required;
    d["python"] = p.python;
    d["help"] = p.help;
    d["choices"] = p.choices;
    d["default_text"] = p.default_text;
    py::dict defaults, budget;
    // Defaults are looked up separately for the plain run and the tree run, under the keys "train"
    // and "train_spt". A parameter that does not belong to one of them gets no key for it, so
    // Python must test for the key and not expect both.
    for (const bool tree : {false, true}) {
      if (!p.in(tree)) continue;
      const char* command = tree ? "train_spt" : "train";
      defaults[command] = value_to_py(pipeline::default_of(p, tree));
      // The budget is a single value that is repeated for each run the parameter belongs to, while
      // the default may differ between the runs. A parameter without a budget leaves this dict
      // empty, which differs from a budget whose value is None.
      if (p.budget) budget[command] = value_to_py(*p.budget);
    }
    d["default"] = defaults;
    d["budget"] = budget;
    rows.append(d);
  }
  return rows;
}

// Sets the parameter `name` (the table's name, Python's keyword) of a run's options.
template <class Options>
void set_parameter(Options& o, const std::string& name, const py::object& value) {
  // The name is looked up in the shared table, field_of finds the matching field inside `o`, and
  // set_value writes the converted value there. The caller's object is changed in place, and
  // nothing is returned. Options decides which fields can be reached, hence one instance for each
  // options class.
  const pipeline::Parameter& p = pipeline::parameter(name);
  pipeline::set_value(pipeline::field_of(p, o), value_from_py(value), name);
}

}  // namespace

void bind_pipeline(py::module_& root) {
  py::module_ m = root.def_submodule("pipeline", "training and prediction runs");

  // The options classes here are plain records: Python creates one with its C++ defaults, sets
  // fields one by one, and passes it to a run. Assignment checks that the value converts to the
  // field's C++ type, not that it makes sense for the run.
  py::class_<pipeline::SceneOptions>(m, "SceneOptions")
      .def(py::init<>())
      .def_readwrite("data", &pipeline::SceneOptions::data)
      .def_readwrite("gt", &pipeline::SceneOptions::gt)
      .def_readwrite("data_key", &pipeline::SceneOptions::data_key)
      .def_readwrite("labels_key", &pipeline::SceneOptions::labels_key)
      .def_readwrite("minmax", &pipeline::SceneOptions::minmax);

  py::class_<datasets::SplitSettings>(m, "SplitSettings")
      .def(py::init<>())
      .def_readwrite("mode", &datasets::SplitSettings::mode)
      .def_readwrite("train_ratio", &datasets::SplitSettings::train_ratio)
      .def_readwrite("val_ratio", &datasets::SplitSettings::val_ratio)
      .def_readwrite("seed", &datasets::SplitSettings::seed)
      .def_readwrite("block_size", &datasets::SplitSettings::block_size)
      .def_readwrite("train_per_class", &datasets::SplitSettings::train_per_class)
      .def_readwrite("val_per_class", &datasets::SplitSettings::val_per_class)
      .def_readwrite("file", &datasets::SplitSettings::file);

  // A run's node settings (the run's plumbing, rssp::NodeRun, is the run's own).
  py::class_<rssp::NodeSettings>(m, "NodeSettings")
      .def(py::init<>())
      .def_readwrite("ssm_d_model", &rssp::NodeSettings::ssm_d_model)
      .def_readwrite("base_epochs", &rssp::NodeSettings::base_epochs)
      .def_readwrite("num_forests", &rssp::NodeSettings::num_forests)
      .def_readwrite("base_filters", &rssp::NodeSettings::base_filters)
      .def_readwrite("num_filters", &rssp::NodeSettings::num_filters)
      .def_readwrite("num_blocks", &rssp::NodeSettings::num_blocks)
      .def_readwrite("lr", &rssp::NodeSettings::lr)
      .def_readwrite("loss_type", &rssp::NodeSettings::loss_type)
      .def_readwrite("focal_gamma", &rssp::NodeSettings::focal_gamma)
      .def_readwrite("patience", &rssp::NodeSettings::patience)
      .def_readwrite("min_epochs", &rssp::NodeSettings::min_epochs)
      .def_readwrite("leaf_forests", &rssp::NodeSettings::leaf_forests)
      .def_readwrite("warmup_epochs", &rssp::NodeSettings::warmup_epochs)
      .def_readwrite("val_interval", &rssp::NodeSettings::val_interval)
      .def_readwrite("precision", &rssp::NodeSettings::precision)
      .def_readwrite("tile_size", &rssp::NodeSettings::tile_size)
      .def_readwrite("tile_halo", &rssp::NodeSettings::tile_halo);

  // Fields that pybind11 turns into Python lists are copied on reading. Appending to such a list
  // changes the copy; to change the option, assign a whole new list to the attribute.
  py::class_<classical::ClassicalOptions>(m, "ClassicalOptions")
      .def(py::init<>())
      .def_readwrite("model", &classical::ClassicalOptions::model)
      .def_readwrite("spatial", &classical::ClassicalOptions::spatial)
      .def_readwrite("feature", &classical::ClassicalOptions::feature)
      .def_readwrite("spatial_weights", &classical::ClassicalOptions::spatial_weights)
      .def_readwrite("c_grid", &classical::ClassicalOptions::c_grid)
      .def_readwrite("gamma_grid", &classical::ClassicalOptions::gamma_grid)
      .def_readwrite("trees", &classical::ClassicalOptions::trees)
      .def_readwrite("seed", &classical::ClassicalOptions::seed);

  // scene, split, node and classical are bound classes themselves, so reading one gives a
  // reference into this object: `options.node.lr = 0.01` changes these train options directly. The
  // reference also keeps the outer object alive.
  py::class_<pipeline::TrainOptions>(m, "TrainOptions")
      .def(py::init<>())
      .def_readwrite("scene", &pipeline::TrainOptions::scene)
      .def_readwrite("split", &pipeline::TrainOptions::split)
      .def_readwrite("node", &pipeline::TrainOptions::node)
      .def_readwrite("device", &pipeline::TrainOptions::device)
      .def_readwrite("threads", &pipeline::TrainOptions::threads)
      .def_readwrite("out_dir", &pipeline::TrainOptions::out_dir)
      .def_readwrite("runs", &pipeline::TrainOptions::runs)
      .def_readwrite("resume", &pipeline::TrainOptions::resume)
      .def_readwrite("model", &pipeline::TrainOptions::model)
      .def_readwrite("classical", &pipeline::TrainOptions::classical);

  // Naming the base makes the train fields available here as well, and lets a tree options object
  // be passed wherever TrainOptions is expected. TrainOptions has to be registered first, since
  // pybind11 refuses a class whose base it does not know.
  py::class_<pipeline::TreeTrainOptions, pipeline::TrainOptions>(m, "TreeTrainOptions")
      .def(py::init<>())
      .def_readwrite("ssm_d_state", &pipeline::TreeTrainOptions::ssm_d_state)
      .def_readwrite("ssm_epochs", &pipeline::TreeTrainOptions::ssm_epochs)
      .def_readwrite("ssm_weights", &pipeline::TreeTrainOptions::ssm_weights)
      .def_readwrite("tree_file", &pipeline::TreeTrainOptions::tree_file)
      .def_readwrite("no_router", &pipeline::TreeTrainOptions::no_router);

  m.def("parameters", &parameter_table);
  // The tree's options first: they are train options too, and would be taken as those.
  m.def("set_parameter", &set_parameter<pipeline::TreeTrainOptions>, py::arg("options"), py::arg("name"),
        py::arg("value"));
  // A plain TrainOptions cannot convert to the tree type, so pybind11 passes over the first
  // overload and takes this one.
  m.def("set_parameter", &set_parameter<pipeline::TrainOptions>, py::arg("options"), py::arg("name"), py::arg("value"));
  // The same order matters here: pybind11 tries overloads as registered, so a tree object must
  // meet the tree version before the general one. overload_cast picks which of the C++ functions
  // of this name is meant.
  m.def("use_cpu_budget", py::overload_cast<pipeline::TreeTrainOptions&>(&pipeline::use_cpu_budget),
        py::arg("options"));
  m.def("use_cpu_budget", py::overload_cast<pipeline::TrainOptions&>(&pipeline::use_cpu_budget), py::arg("options"));
  // Tree options are accepted too, because they derive from TrainOptions, but they then go through
  // run_training; the tree run has its own function below.
  m.def(
      "run_training", [](const pipeline::TrainOptions& o) {
        // Declared outside the inner block so that it outlives the GIL release. The run itself
        // needs no Python, while json_to_py does, and the block's end takes the GIL back before
        // that call, also when the run throws. A call guard would cover the conversion as well and
        // so cannot be used here.
        nlohmann::json metrics;
        {
          py::gil_scoped_release release;
          metrics = pipeline::run_training(o);
        }
        return json_to_py(metrics);
      },
      py::arg("options"));
  // Works as run_training does, but plain TrainOptions are refused with a TypeError, since a base
  // object does not convert to the derived type.
  m.def(
      "run_tree_training", [](const pipeline::TreeTrainOptions& o) {
        nlohmann::json metrics;
        {
          py::gil_scoped_release release;
          metrics = pipeline::run_tree_training(o);
        }
        return json_to_py(metrics);
      },
      py::arg("options"));

  py::class_<pipeline::PredictOptions>(m, "PredictOptions")
      .def(py::init<>())
      .def_readwrite("model", &pipeline::PredictOptions::model)
      .def_readwrite("data", &pipeline::PredictOptions::data)
      .def_readwrite("gt", &pipeline::PredictOptions::gt)
      .def_readwrite("mode", &pipeline::PredictOptions::mode)
      .def_readwrite("out", &pipeline::PredictOptions::out)
      .def_readwrite("probabilities", &pipeline::PredictOptions::probabilities)
      .def_readwrite("split", &pipeline::PredictOptions::split)
      .def_readwrite("data_key", &pipeline::PredictOptions::data_key)
      .def_readwrite("labels_key", &pipeline::PredictOptions::labels_key)
      .def_readwrite("device", &pipeline::PredictOptions::device)
      .def_readwrite("threads", &pipeline::PredictOptions::threads)
      .def_readwrite("tile_size", &pipeline::PredictOptions::tile_size)
      .def_readwrite("precision", &pipeline::PredictOptions::precision)
      .def_readwrite("map_filter", &pipeline::PredictOptions::map_filter);
  m.def(
      "run_prediction", [](const pipeline::PredictOptions& o) {
        // The result is filled without the GIL and unpacked after it is back. Python receives a
        // tuple in the fixed order prediction, mode, metrics, so callers that unpack it depend on
        // this order.
        pipeline::PredictResult r;
        {
          py::gil_scoped_release release;
          r = pipeline::run_prediction(o);
        }
        return py::make_tuple(r.prediction, r.mode, json_to_py(r.metrics));
      },
      py::arg("options"));

  py::class_<pictures::PictureOptions>(m, "PictureOptions")
      .def(py::init<>())
      .def_readwrite("pred", &pictures::PictureOptions::pred)
      .def_readwrite("gt", &pictures::PictureOptions::gt)
      .def_readwrite("data", &pictures::PictureOptions::data)
      .def_readwrite("history", &pictures::PictureOptions::history)
      .def_readwrite("out_dir", &pictures::PictureOptions::out_dir)
      .def_readwrite("pred_key", &pictures::PictureOptions::pred_key)
      .def_readwrite("labels_key", &pictures::PictureOptions::labels_key)
      .def_readwrite("data_key", &pictures::PictureOptions::data_key)
      .def_readwrite("bands", &pictures::PictureOptions::bands)
      .def_readwrite("rgb_nm", &pictures::PictureOptions::rgb_nm);
  m.def(
      "draw_pictures",
      [](const pictures::PictureOptions& o) {
        // Paths are turned into C++ strings while the GIL is released; the Python list is made
        // from this vector after the function has returned.
        std::vector<std::string> written;
        {
          py::gil_scoped_release release;
          for (const auto& p : pictures::draw_pictures(o)) written.push_back(p.string());
        }
        return written;
      },
      py::arg("options"));

  // A loaded model bundle; Python's Model class reads it.
  py::class_<rssp::ModelBundle, std::shared_ptr<rssp::ModelBundle>>(m, "ModelBundle")
      .def_readonly("kind", &rssp::ModelBundle::kind)
      .def_property_readonly("tree", [](const rssp::ModelBundle& b) { return tree_to_py(b.tree); })
      .def_property_readonly("order", [](const rssp::ModelBundle& b) {
        // The names come out in the order in which the bundle stores its nodes, and each of them
        // can be passed to `node`.
        std::vector<std::string> names;
        for (const auto& [name, node] : b.nodes) names.push_back(name);
        return names;
      })
      .def("node", [](const rssp::ModelBundle& b, const std::string& name) {
        const rssp::TrainedNode* node = b.node(name);
        // An unknown name is answered with a null pointer, which must be caught before the
        // dereference below. pybind11 translates std::out_of_range to IndexError, not KeyError, so
        // Python callers have to catch that one.
        if (node == nullptr) throw std::out_of_range("the model has no trained node '" + name + "'");
        return trained_node_to_py(*node);
      }, py::arg("name"))
      .def_property_readonly("scene", [](const rssp::ModelBundle& b) {
        // A new dict is built at each read, so assigning to its keys does not change the bundle.
        py::dict d;
        d["num_bands"] = b.scene.num_bands;
        d["num_classes"] = b.scene.num_classes;
        d["classes"] = b.scene.classes;
        d["normalisation"] = b.scene.normalisation;
        d["data_key"] = b.scene.data_key;
        d["labels_key"] = b.scene.labels_key;
        return d;
      })
      .def_property_readonly("options", [](const rssp::ModelBundle& b) { return json_to_py(b.options); })
      .def_property_readonly("has_encoder", [](const rssp::ModelBundle& b) { return b.encoder.has_value(); })
      .def_property_readonly("classical", [](const rssp::ModelBundle& b) -> py::object {
        // A bundle without classical settings reads as None. The lambda's return type is written
        // out because its two branches return different Python types, from which the compiler
        // could not deduce one.
        if (!b.classical) return py::none();
        return json_to_py(classical::classical_json(*b.classical));
      });
  // The bundle is moved into a shared_ptr, the holder type its class was bound with. The guard
  // spans the file reading and ends before pybind11 wraps the pointer.
  m.def("load_bundle", [](const std::string& path) {
    return std::make_shared<rssp::ModelBundle>(rssp::load_bundle(path));
  }, py::arg("path"), py::call_guard<py::gil_scoped_release>());
  // Returns the cube together with the name that load_cube_for gives back for it. The tuple is
  // built inside the lambda, so the GIL is held throughout and a call guard must not be added as
  // it stands.
  m.def(
      "load_cube_for", [](const rssp::ModelBundle& b, const std::string& path, const std::string& key) {
        const auto [data, name] = pipeline::load_cube_for(b, path, key);
        return py::make_tuple(data, name);
      },
      py::arg("bundle"), py::arg("path"), py::arg("data_key"));
  // The arguments and the result are C++ values within the lambda, so the whole call can run
  // without the GIL, including the resolving of the device name.
  m.def(
      "predict_map", [](const rssp::ModelBundle& b, const torch::Tensor& data, const std::string& mode,
                        const std::string& device) {
        return pipeline::predict_map(b, data, mode, runtime::resolve_device(device));
      },
      py::arg("bundle"), py::arg("data"), py::arg("mode"), py::arg("device"),
      py::call_guard<py::gil_scoped_release>());
  // Works in two stages: the tree, the node records and the encoder state are first read from
  // Python objects into C++ ones, and then the GIL is released to build the bundle from them. Code
  // that touches `tree`, `trained` or `encoder_state` belongs in the first stage.
  m.def(
      "model_from_records",
      [](const py::object& tree, const py::object& trained, const py::object& encoder_state, int64_t d_model,
         int64_t d_state, const torch::Tensor& data, const torch::Tensor& labels, const torch::Tensor& val_coords,
         const std::optional<torch::Tensor>& fp_map, const std::string& normalisation, const std::string& device,
         int64_t map_filter, double map_filter_eps) {
        const rssp::ClassTreeNode class_tree = tree_from_py(tree, "tree");
        // Checked up front so that a wrong argument gives a TypeError that names it, and not a
        // general cast error from the loop below.
        if (!py::isinstance<py::dict>(trained)) throw py::type_error("trained must be a dict of node name → record");
        rssp::TrainedMap nodes;
        for (const auto& item : trained.cast<py::dict>()) {
          const std::string name = item.first.cast<std::string>();
          // Records are added in the dict's own order. The label passed along spells out the place
          // of the record: for a node called "root" it reads trained["root"].
          nodes.emplace_back(name, trained_node_from_py(item.second, "trained[\"" + name + "\"]"));
        }
        std::optional<rssp::EncoderInfo> encoder;
        // With None the optional stays empty, and d_model and d_state are then ignored, although
        // the caller still has to pass them.
        if (!encoder_state.is_none()) {
          encoder = rssp::EncoderInfo{d_model, d_state, state_dict_from_py(encoder_state, "encoder's state_dict")};
        }
        // No Python object is used from here on. The shared_ptr is complete before `release` is
        // destroyed, and pybind11 wraps it after the lambda has returned, when the GIL is held
        // again.
        py::gil_scoped_release release;
        return std::make_shared<rssp::ModelBundle>(pipeline::model_from_records(
            class_tree, std::move(nodes), std::move(encoder), data, labels, val_coords, fp_map, normalisation,
            runtime::resolve_device(device), rssp::MapFilter{map_filter, map_filter_eps}));
      },
      py::arg("tree"), py::arg("trained"), py::arg("encoder_state"), py::arg("d_model"), py::arg("d_state"),
      py::arg("data"), py::arg("labels"), py::arg("val_coords"), py::arg("fp_map"), py::arg("normalisation"),
      py::arg("device"), py::arg("map_filter"), py::arg("map_filter_eps"));
  m.def("save_bundle", [](const rssp::ModelBundle& b, const std::string& path) { rssp::save_bundle(b, path); },
        py::arg("bundle"), py::arg("path"), py::call_guard<py::gil_scoped_release>());
  // tree_to_py makes Python objects in the same expression, so the GIL stays held during the
  // building of the tree too.
  m.def(
      "build_class_tree",
      [](const torch::Tensor& data, const torch::Tensor& labels, const torch::Tensor& train_coords,
         const std::vector<int64_t>& classes) { return tree_to_py(rssp::build_class_tree(data, labels, train_coords, classes)); },
      py::arg("data"), py::arg("labels"), py::arg("train_coords"), py::arg("classes"));
  // Returns None when nothing throws. The Python tree is converted first, so a record that
  // tree_from_py rejects fails before its classes are looked at.
  m.def(
      "validate_class_tree",
      [](const py::object& tree, const std::vector<int64_t>& classes) {
        rssp::validate_class_tree(tree_from_py(tree, "tree"), classes, "tree");
      },
      py::arg("tree"), py::arg("classes"));
  m.def("effective_mode", &pipeline::effective_mode, py::arg("bundle"), py::arg("mode"));

  m.def(
      "score", [](const torch::Tensor& prediction, const torch::Tensor& labels, const torch::Tensor& coords,
                  const std::vector<int64_t>& classes) {
        // Three steps from the inside out: the scores are computed, put into JSON form, and
        // converted to Python values.
        return json_to_py(pipeline::scores_json(rssp::score_prediction(prediction, labels, coords, classes)));
      },
      py::arg("prediction"), py::arg("labels"), py::arg("coords"), py::arg("classes"));

  m.def(
      "load_scene", [](const pipeline::SceneOptions& scene, const datasets::SplitSettings& split) {
        // Loading runs without the GIL and fills a scene declared outside the block; the dict
        // below needs the GIL back. Its tensors share storage with the scene's, so they are not
        // copied and live on after `s` is gone.
        pipeline::Scene s;
        {
          py::gil_scoped_release release;
          s = pipeline::load_scene(scene, split);
        }
        py::dict d;
        d["data"] = s.data;
        d["labels"] = s.labels;
        d["train_coords"] = s.train_coords;
        d["val_coords"] = s.val_coords;
        d["test_coords"] = s.test_coords;
        d["classes"] = s.classes;
        d["num_bands"] = s.num_bands;
        d["num_classes"] = s.num_classes;
        d["data_key"] = s.data_key;
        d["labels_key"] = s.labels_key;
        d["split"] = json_to_py(pipeline::split_json(s));
        return d;
      },
      py::arg("scene"), py::arg("split"));

  // Python gets the device as text, such as "cpu" or "cuda:0", and can pass that string back
  // wherever a device name is asked for.
  m.def("resolve_device", [](const std::string& name) { return runtime::resolve_device(name).str(); },
        py::arg("name"));
  m.def("default_threads", &runtime::default_threads);
}

}  // namespace tovra::python
