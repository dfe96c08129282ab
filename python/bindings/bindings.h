// The Python extension tovra._core: what its binding files share.
//
// Tensors cross as torch.Tensor without copies (the casters of torch/extension.h). Python's
// networks are Python modules of their own (tovra/models) calling the operators of
// tovra/models/ops.h; C++ networks cross only as their state dicts (and, for tests, as the
// pybind classes of modules.cpp). Records cross as dicts with the key order of their C++
// structs; state dicts as collections.OrderedDict. Long calls release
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

/// The records as dicts with their keys in order, and back (TypeError or KeyError naming
/// `what` and the key at fault).
py::dict trained_node_to_py(const rssp::TrainedNode& node);
rssp::TrainedNode trained_node_from_py(const py::handle& record, const std::string& what);

void bind_modules(py::module_& m);
void bind_trainer(py::module_& m);
void bind_pipeline(py::module_& m);
void bind_cli(py::module_& m);

}  // namespace tovra::python
