// The Python extension tovra._core: what its binding files share.
//
// Tensors cross as torch.Tensor without copies (the casters of torch/extension.h); C++
// network modules are handed out as their pybind classes and mirrored on the Python side
// as torch.nn.Module subclasses (tovra/_modules.py). Records cross as dicts with the key
// order of their C++ structs; state dicts as collections.OrderedDict. Long calls release
// the GIL; printing and Ctrl-C checks take it back (core.cpp).
#pragma once

#include <torch/extension.h>

#include <memory>
#include <string>

#include "tovra/io/weights.h"
#include "tovra/rssp/class_tree.h"
#include "tovra/rssp/records.h"

namespace tovra::python {

namespace py = pybind11;

/// A C++ module as Python sees it before it is wrapped: its own parameters, buffers and
/// children, its mode, and a forward for the library's plain layers.
struct ModuleHandle {
  std::shared_ptr<torch::nn::Module> module;
};

/// The most specific Python object for a C++ module: the pybind class of one of tovra's
/// modules, else a ModuleHandle.
py::object typed_module(const std::shared_ptr<torch::nn::Module>& module);

/// A state dict as collections.OrderedDict, and a mapping of str → tensor back.
py::object state_dict_to_py(const io::StateDict& state);
io::StateDict state_dict_from_py(const py::handle& mapping, const std::string& what);

/// A class tree from nested mappings {"classes", "left", "right"}. The node handed in must
/// hold "left" and "right" (and "classes" when `need_classes`); below it a missing, None or
/// empty child is no child, and a child must hold "classes". TypeError naming `what` for
/// anything but a mapping; a missing key is a KeyError; ValueError for a tree deeper than
/// rssp::kMaxTreeDepth (`depth` is the node's own level).
rssp::ClassTreeNode tree_from_py(const py::handle& node, const std::string& what, bool top = true,
                                 bool need_classes = true, int depth = 0);
py::object tree_to_py(const rssp::ClassTreeNode& tree);

/// The records as dicts with their keys in order.
py::dict trained_node_to_py(const rssp::TrainedNode& node);

void bind_modules(py::module_& m);
void bind_trainer(py::module_& m);
void bind_pipeline(py::module_& m);
void bind_cli(py::module_& m);

}  // namespace tovra::python
