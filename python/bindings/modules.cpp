// Network modules and criteria: the C++ modules with their constructors and forwards, and
// the handle through which tovra/_modules.py mirrors any module as a torch.nn.Module.
#include <torch/nn/modules/container/modulelist.h>

#include <sstream>

#include "bindings.h"
#include "tovra/losses.h"
#include "tovra/models/cubenet.h"
#include "tovra/models/losses.h"
#include "tovra/models/spectral_ssm.h"
#include "tovra/rssp/routehead.h"

namespace tovra::python {
namespace {

using models::Kernel3d;
using gil_release = py::call_guard<py::gil_scoped_release>;

// The plain layers that tovra's modules are built from: a mirrored child of one of these
// types can be called on its own.
torch::Tensor forward_layer(torch::nn::Module& module, const torch::Tensor& x) {
  namespace nn = torch::nn;
// Each use tries one concrete type. dynamic_cast gives null for a module of another type, so
// control falls through to the next line, and the first match returns its result. The cast is
// needed because torch::nn::Module itself declares no forward to call.
#define TOVRA_FORWARD_IF(Type)                                        \
  if (auto* layer = dynamic_cast<nn::Type##Impl*>(&module)) return layer->forward(x);
  TOVRA_FORWARD_IF(Sequential)
  TOVRA_FORWARD_IF(Conv1d)
  TOVRA_FORWARD_IF(Conv2d)
  TOVRA_FORWARD_IF(Conv3d)
  TOVRA_FORWARD_IF(BatchNorm2d)
  TOVRA_FORWARD_IF(BatchNorm3d)
  TOVRA_FORWARD_IF(ReLU)
  TOVRA_FORWARD_IF(Sigmoid)
  TOVRA_FORWARD_IF(Dropout2d)
  TOVRA_FORWARD_IF(MaxPool2d)
  TOVRA_FORWARD_IF(Linear)
  TOVRA_FORWARD_IF(LayerNorm)
#undef TOVRA_FORWARD_IF
  if (auto* layer = dynamic_cast<nn::ConvTranspose2dImpl*>(&module)) return layer->forward(x);
  // Reached when no cast matched, as for a ModuleList or one of tovra's own blocks. The binding
  // calls this function with the GIL released; py::type_error is a plain C++ exception, and
  // pybind11 turns it into a TypeError once the GIL is held again.
  throw py::type_error(module.name() + " runs only inside its parent module");
}

std::string pretty(const torch::nn::Module& module) {
  // pretty_print writes to a stream, so the text is collected here and handed to Python as one
  // str.
  std::ostringstream out;
  module.pretty_print(out);
  return out.str();
}

// The shared_ptr holder lets Python and a C++ parent own the same module together: a child fetched
// into Python stays alive after its parent is dropped. Binding with pybind11's default unique_ptr
// holder would break returning such shared children.
template <class Impl, class... Options>
using ModuleClass = py::class_<Impl, std::shared_ptr<Impl>, Options...>;

// What every bound module offers: its handle for mirroring.
template <class Impl>
ModuleClass<Impl> module_class(py::module_& m, const char* name) {
  ModuleClass<Impl> cls(m, name);
  // The upcast shares ownership with `self`, so a handle keeps the module alive and sees the same
  // parameters, not a copy. torch::nn::Module is not declared as a base class of the binding, so
  // generic calls such as parameters or children go through this handle.
  cls.def("_handle", [](const std::shared_ptr<Impl>& self) {
    return ModuleHandle{std::static_pointer_cast<torch::nn::Module>(self)};
  });
  return cls;
}

}  // namespace

// Gives a module its own bound class when it is one of the listed types, and a plain ModuleHandle
// otherwise. Both results have `_handle`, so the caller can go on in the same way with either. A
// type added to this list must also be bound in bind_modules, because py::cast throws for an
// unregistered class. Creates Python objects, so the GIL must be held.
py::object typed_module(const std::shared_ptr<torch::nn::Module>& module) {
#define TOVRA_TYPED_IF(Impl) \
  if (auto typed = std::dynamic_pointer_cast<Impl>(module)) return py::cast(typed);
  TOVRA_TYPED_IF(models::Single3DBlockImpl)
  TOVRA_TYPED_IF(models::Spectral3DStackImpl)
  TOVRA_TYPED_IF(models::ConvBlockImpl)
  TOVRA_TYPED_IF(models::Encoder2DImpl)
  TOVRA_TYPED_IF(models::HyperspectralNetImpl)
  TOVRA_TYPED_IF(models::SEBlockImpl)
  TOVRA_TYPED_IF(models::Decoder2DImpl)
  TOVRA_TYPED_IF(preprocessing::ContinuumRemovalImpl)
  TOVRA_TYPED_IF(models::SpectralSSMEncoderImpl)
  TOVRA_TYPED_IF(models::MambaBlockImpl)
  TOVRA_TYPED_IF(rssp::SSSRRouterImpl)
  TOVRA_TYPED_IF(DiceLossImpl)
  TOVRA_TYPED_IF(CEDiceLossImpl)
#undef TOVRA_TYPED_IF
  return py::cast(ModuleHandle{module});
}

void bind_modules(py::module_& root) {
  py::module_ m = root.def_submodule("models", "network modules and criteria");

  py::class_<ModuleHandle>(m, "ModuleHandle")
      .def("type_name", [](const ModuleHandle& h) { return h.module->name(); })
      .def("pretty", [](const ModuleHandle& h) { return pretty(*h.module); })
      .def("parameters", [](const ModuleHandle& h) {
        std::vector<std::pair<std::string, torch::Tensor>> out;
        // Without recursion a module reports just its own parameters; those of its children come
        // through `children`. Recursing would repeat them under dotted keys such as "0.weight" and
        // register them twice in a mirror. The tensors share storage with the module, so an
        // in-place update from Python reaches the C++ weights.
        for (const auto& item : h.module->named_parameters(/*recurse=*/false)) out.emplace_back(item.key(), item.value());
        return out;
      })
      .def("buffers", [](const ModuleHandle& h) {
        std::vector<std::pair<std::string, torch::Tensor>> out;
        // Buffers follow the same rule: a batch norm lists its own running statistics, while its
        // parent does not list them again.
        for (const auto& item : h.module->named_buffers(/*recurse=*/false)) out.emplace_back(item.key(), item.value());
        return out;
      })
      .def("children", [](const ModuleHandle& h) {
        std::vector<std::pair<std::string, py::object>> out;
        // Children keep their registration order and names. A ConvBlock child arrives as the bound
        // ConvBlock class, whereas a Conv2d arrives as a ModuleHandle whose `forward` goes through
        // forward_layer.
        for (const auto& item : h.module->named_children()) out.emplace_back(item.key(), typed_module(item.value()));
        return out;
      })
      .def("is_container", [](const ModuleHandle& h) {
        // Being a container does not mean being callable: forward_layer accepts a Sequential but
        // raises TypeError for a ModuleList, whose children have to be called one by one.
        return dynamic_cast<torch::nn::SequentialImpl*>(h.module.get()) != nullptr ||
               dynamic_cast<torch::nn::ModuleListImpl*>(h.module.get()) != nullptr;
      })
      .def("is_training", [](const ModuleHandle& h) { return h.module->is_training(); })
      .def("train", [](const ModuleHandle& h, bool mode) { h.module->train(mode); }, py::arg("mode"))
      .def("forward", [](const ModuleHandle& h, const torch::Tensor& x) { return forward_layer(*h.module, x); },
           py::arg("x"), gil_release())
      .def("_handle", [](const ModuleHandle& h) { return h; });

  // With the call guard, pybind11 converts the arguments first, releases the GIL for the C++
  // forward alone, and takes it back before wrapping the result. Other Python threads can run
  // meanwhile, so the guarded functions must not touch Python objects.
  module_class<models::Single3DBlockImpl>(m, "Single3DBlock")
      .def(py::init<int64_t, int64_t, Kernel3d>(), py::arg("in_filters"), py::arg("out_filters"),
           py::arg("kernel_size"))
      .def("forward", &models::Single3DBlockImpl::forward, py::arg("x"), gil_release());

  module_class<models::Spectral3DStackImpl>(m, "Spectral3DStack")
      .def(py::init<int64_t, int64_t, int64_t, Kernel3d>(), py::arg("num_bands"), py::arg("num_filters"),
           py::arg("num_blocks"), py::arg("kernel_size"))
      .def("forward", &models::Spectral3DStackImpl::forward, py::arg("x"), gil_release())
      .def("use_channels_last_3d", &models::Spectral3DStackImpl::use_channels_last_3d)
      .def_readonly("out_channels", &models::Spectral3DStackImpl::out_channels);

  module_class<models::ConvBlockImpl>(m, "ConvBlock")
      .def(py::init<int64_t, int64_t, double>(), py::arg("in_channels"), py::arg("out_channels"), py::arg("dropout"))
      .def("forward", &models::ConvBlockImpl::forward, py::arg("x"), gil_release());

  module_class<models::Encoder2DImpl>(m, "Encoder2D")
      .def(py::init<int64_t, int64_t>(), py::arg("in_channels"), py::arg("base_filters"))
      .def("forward", &models::Encoder2DImpl::forward, py::arg("x"), gil_release());

  module_class<models::HyperspectralNetImpl>(m, "HyperspectralNet")
      .def(py::init<int64_t, int64_t, int64_t, int64_t, int64_t, bool>(), py::arg("num_bands"),
           py::arg("num_classes"), py::arg("num_filters"), py::arg("num_blocks"), py::arg("base_filters"),
           py::arg("use_fp16"))
      .def("forward", &models::HyperspectralNetImpl::forward, py::arg("x"), gil_release());

  module_class<models::SEBlockImpl>(m, "SEBlock")
      .def(py::init<int64_t, int64_t>(), py::arg("channels"), py::arg("reduction"))
      .def("forward", &models::SEBlockImpl::forward, py::arg("x"), gil_release());

  module_class<models::Decoder2DImpl>(m, "Decoder2D")
      .def(py::init<int64_t, int64_t>(), py::arg("num_classes"), py::arg("base_filters"))
      .def("forward", &models::Decoder2DImpl::forward, py::arg("bottleneck"), py::arg("skips"), gil_release());

  module_class<preprocessing::ContinuumRemovalImpl>(m, "ContinuumRemoval")
      .def(py::init<bool>(), py::arg("use_fp16"))
      .def("forward", &preprocessing::ContinuumRemovalImpl::forward, py::arg("x"), gil_release())
      .def_readonly("use_fp16", &preprocessing::ContinuumRemovalImpl::use_fp16);

  module_class<models::SpectralSSMEncoderImpl>(m, "SpectralSSMEncoder")
      .def(py::init<int64_t, int64_t>(), py::arg("d_model"), py::arg("d_state"))
      .def("forward", &models::SpectralSSMEncoderImpl::forward, py::arg("x"), gil_release())
      .def("encode", &models::SpectralSSMEncoderImpl::encode, py::arg("spectra"), gil_release())
      .def_property_readonly("d_model", [](const models::SpectralSSMEncoderImpl& e) { return e.options().d_model(); })
      .def_property_readonly("d_state", [](const models::SpectralSSMEncoderImpl& e) { return e.options().d_state(); });

  // No constructor is bound, so Python cannot create this block directly; it gets one when
  // typed_module recognises it among a module's children.
  module_class<models::MambaBlockImpl>(m, "MambaBlock")
      .def("forward", &models::MambaBlockImpl::forward, py::arg("h"), gil_release());

  module_class<rssp::SSSRRouterImpl>(m, "SSSRRouter")
      .def(py::init<int64_t>(), py::arg("d_model"))
      .def("forward", &rssp::SSSRRouterImpl::forward, py::arg("fingerprints"), gil_release())
      .def_readonly("d_model", &rssp::SSSRRouterImpl::d_model);

  module_class<DiceLossImpl>(m, "DiceLoss")
      .def(py::init<double, int64_t>(), py::arg("smooth"), py::arg("ignore_index"))
      .def("forward", &DiceLossImpl::forward, py::arg("logits"), py::arg("targets"), gil_release())
      .def_readwrite("smooth", &DiceLossImpl::smooth)
      .def_readwrite("ignore_index", &DiceLossImpl::ignore_index);

  // ignore_index is accepted by the constructor but, unlike in DiceLoss, has no attribute here;
  // the two weights can be read and set afterwards.
  module_class<CEDiceLossImpl>(m, "CEDiceLoss")
      .def(py::init<double, double, int64_t>(), py::arg("ce_weight"), py::arg("dice_weight"), py::arg("ignore_index"))
      .def("forward", &CEDiceLossImpl::forward, py::arg("logits"), py::arg("targets"), gil_release())
      .def_readwrite("ce_weight", &CEDiceLossImpl::ce_weight)
      .def_readwrite("dice_weight", &CEDiceLossImpl::dice_weight);

  // The criterion factory's result: a callable criterion(scores, target).
  py::class_<models::Criterion>(m, "Criterion")
      .def("__call__", [](const models::Criterion& c, const torch::Tensor& scores,
                          const torch::Tensor& target) { return c(scores, target); },
           py::arg("scores"), py::arg("target"), gil_release());
  // The loss type, focal_gamma and ignore_index are all given here, when the criterion is built.
  // The object returned then takes just scores and target on each call.
  m.def(
      "build_criterion",
      [](const std::string& loss_type, double focal_gamma, int64_t ignore_index) {
        return models::build_criterion(loss_type, focal_gamma, ignore_index);
      },
      py::arg("loss_type"), py::arg("focal_gamma"), py::arg("ignore_index"));
  m.def("criterion_names", &models::criterion_names);
}

}  // namespace tovra::python
