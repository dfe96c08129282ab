// What Python's modules need of the C++ side besides the operators (torch.ops.tovra): the
// C++ networks themselves, so that tests and conversions can run the command line's modules
// on a Python module's weights; the criterion factory; the operators' shape helpers for
// their fake kernels.
#include <sstream>

#include "bindings.h"
#include "tovra/models/cubenet.h"
#include "tovra/models/few_channel_conv3d.h"
#include "tovra/models/losses.h"
#include "tovra/models/ops.h"
#include "tovra/models/spectral_ssm.h"
#include "tovra/rssp/routehead.h"

namespace tovra::python {
namespace {

using gil_release = py::call_guard<py::gil_scoped_release>;

io::StateDict state_of(const torch::nn::Module& module) {
  io::StateDict state;
  for (const auto& item : module.named_parameters()) state.insert(item.key(), item.value());
  for (const auto& item : module.named_buffers()) state.insert(item.key(), item.value());
  return state;
}

// The module's parameters and buffers take the values of `mapping` (every name, same shapes).
void load_into(torch::nn::Module& module, const py::handle& mapping) {
  const io::StateDict given = state_dict_from_py(mapping, "state_dict");
  io::StateDict own = state_of(module);
  for (const auto& item : own) {
    const torch::Tensor* value = given.find(item.key());
    if (value == nullptr) throw std::out_of_range("state_dict has no '" + item.key() + "'");
    TORCH_CHECK_VALUE(value->sizes() == item.value().sizes(), "state_dict: '", item.key(), "' is ",
                      value->sizes(), " where the module has ", item.value().sizes());
  }
  TORCH_CHECK_VALUE(given.size() == own.size(), "state_dict holds ", given.size(), " entries, the module ",
                    own.size());
  torch::NoGradGuard no_grad;
  for (auto& item : own) item.value().copy_(*given.find(item.key()));
}

// The methods every bound network shares.
template <class Impl>
py::class_<Impl, std::shared_ptr<Impl>> network(py::module_& m, const char* name, const char* doc) {
  py::class_<Impl, std::shared_ptr<Impl>> cls(m, name, doc);
  cls.def("state_dict", [](const Impl& self) { return state_dict_to_py(state_of(self)); })
      .def("load_state_dict", [](Impl& self, const py::object& state) { load_into(self, state); },
           py::arg("state_dict"))
      .def("train", [](Impl& self, bool mode) { self.train(mode); }, py::arg("mode") = true)
      .def("eval", [](Impl& self) { self.eval(); })
      .def_property_readonly("training", [](const Impl& self) { return self.is_training(); })
      .def("__repr__", [](const Impl& self) {
        std::ostringstream out;
        self.pretty_print(out);
        return out.str();
      });
  return cls;
}

}  // namespace

void bind_modules(py::module_& root) {
  py::module_ m = root.def_submodule("models", "the C++ networks, the criterion factory");

  network<models::HyperspectralNetImpl>(m, "HyperspectralNet", "the C++ HyperspectralNet the command line trains")
      .def(py::init<int64_t, int64_t, int64_t, int64_t, int64_t, bool>(), py::arg("num_bands"),
           py::arg("num_classes"), py::arg("num_filters"), py::arg("num_blocks"), py::arg("base_filters"),
           py::arg("use_fp16"))
      .def("forward", &models::HyperspectralNetImpl::forward, py::arg("x"), gil_release());

  network<models::SpectralSSMEncoderImpl>(m, "SpectralSSMEncoder", "the C++ spectral encoder")
      .def(py::init<int64_t, int64_t>(), py::arg("d_model"), py::arg("d_state"))
      .def("forward", &models::SpectralSSMEncoderImpl::forward, py::arg("x"), gil_release())
      .def("encode", &models::SpectralSSMEncoderImpl::encode, py::arg("spectra"), gil_release())
      .def("encode_frozen", &models::SpectralSSMEncoderImpl::encode_frozen, py::arg("spectra"), gil_release())
      .def_property_readonly("d_model", [](const models::SpectralSSMEncoderImpl& e) { return e.options().d_model(); })
      .def_property_readonly("d_state", [](const models::SpectralSSMEncoderImpl& e) { return e.options().d_state(); });

  network<rssp::SSSRRouterImpl>(m, "SSSRRouter", "the C++ routing head")
      .def(py::init<int64_t>(), py::arg("d_model"))
      .def("forward", &rssp::SSSRRouterImpl::forward, py::arg("fingerprints"), gil_release())
      .def_readonly("d_model", &rssp::SSSRRouterImpl::d_model);

  // The criterion factory's result: a callable criterion(scores, target).
  py::class_<models::Criterion>(m, "Criterion")
      .def("__call__", [](const models::Criterion& c, const torch::Tensor& scores,
                          const torch::Tensor& target) { return c(scores, target); },
           py::arg("scores"), py::arg("target"), gil_release());
  m.def(
      "build_criterion",
      [](const std::string& loss_type, double focal_gamma, int64_t ignore_index) {
        return models::build_criterion(loss_type, focal_gamma, ignore_index);
      },
      py::arg("loss_type"), py::arg("focal_gamma"), py::arg("ignore_index"));
  m.def("criterion_names", &models::criterion_names);

  // For the operators' fake kernels (tovra/_ops.py) and the modules that call them.
  m.def("_few_channel_conv3d_padded_numel", [](const std::vector<int64_t>& input, const std::vector<int64_t>& weight,
                                               int64_t columns) {
    return models::detail::few_channel_conv3d_padded_numel(input, weight, columns);
  }, py::arg("input_sizes"), py::arg("weight_sizes"), py::arg("columns"));
  m.def("_frozen_encoder_weight_names", [](int64_t num_layers) {
    std::vector<std::string> names(models::ops::kFrozenEmbeddingWeights.begin(),
                                   models::ops::kFrozenEmbeddingWeights.end());
    for (int64_t i = 0; i < num_layers; ++i) {
      for (const char* name : models::ops::kFrozenBlockWeights) names.push_back("layers." + std::to_string(i) + "." + name);
    }
    names.insert(names.end(), models::ops::kFrozenFinalWeights.begin(), models::ops::kFrozenFinalWeights.end());
    return names;
  }, py::arg("num_layers"));
}

}  // namespace tovra::python
