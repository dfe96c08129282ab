// Records, state dicts and class trees between C++ and Python.
#include "bindings.h"

namespace tovra::python {

// Keys keep the iteration order of the C++ state dict, and each tensor crosses as a handle on the
// same storage, so an in-place change on one side shows on the other.
py::object state_dict_to_py(const io::StateDict& state) {
  py::object ordered = py::module_::import("collections").attr("OrderedDict")();
  for (const auto& item : state) ordered[py::str(item.key())] = item.value();
  return ordered;
}

// The inverse of state_dict_to_py: tensors are unpacked, not copied, so the result shares storage
// with the Python tensors it came from.
io::StateDict state_dict_from_py(const py::handle& mapping, const std::string& what) {
  // Objects that are no dict but offer items() pass too; whatever items() yields is then checked
  // pair by pair.
  if (!py::isinstance<py::dict>(mapping) && !py::hasattr(mapping, "items")) {
    throw py::type_error(what + " must be a mapping of parameter names to tensors");
  }
  io::StateDict state;
  for (const auto& item : mapping.attr("items")()) {
    const auto pair = item.cast<py::tuple>();
    const py::handle key = pair[0];
    const py::handle value = pair[1];
    if (!py::isinstance<py::str>(key)) throw py::type_error(what + ": every key must be a string");
    // THPVariable_Unpack casts the pointer without looking at its type, so this test has to come
    // first. The key is already known to be a string here, which lets the message quote it.
    if (!THPVariable_Check(value.ptr())) {
      throw py::type_error(what + ": '" + key.cast<std::string>() + "' is not a tensor");
    }
    state.insert(key.cast<std::string>(), THPVariable_Unpack(value.ptr()));
  }
  return state;
}

// Builds the tree depth first, one call per node. The caller's top and need_classes apply to the
// first node only: children are always parsed with top false and need_classes true.
rssp::ClassTreeNode tree_from_py(const py::handle& node, const std::string& what, bool top, bool need_classes,
                                 int depth) {
  // Tested before anything is read, so a mapping that contains itself ends in this error instead
  // of exhausting the stack. With the root at depth 0, a node at depth kMaxTreeDepth still passes.
  if (depth > rssp::kMaxTreeDepth) {
    throw py::value_error(what + ": the class tree nests deeper than " + std::to_string(rssp::kMaxTreeDepth) + " levels");
  }
  py::object mapping_type = py::module_::import("collections.abc").attr("Mapping");
  if (!py::isinstance(node, mapping_type)) throw py::type_error(what + " must be a mapping");
  rssp::ClassTreeNode tree;
  // Not applied to the top node: an empty mapping there goes on and fails with a KeyError.
  if (!top && py::len(node) == 0) return tree;  // an empty record: no classes, counts as no child
  const py::str classes_key("classes");
  // When classes are required the lookup runs without a membership test, so a missing key raises
  // Python's own KeyError.
  if (need_classes || node.attr("__contains__")(classes_key).cast<bool>()) {
    for (const py::handle c : node[classes_key]) {
      // Python's bool is a kind of int and has __index__, so True would otherwise become class 1.
      // Asking for __index__ admits NumPy integers and refuses floats such as 2.0.
      if (py::isinstance<py::bool_>(c) || !py::hasattr(c, "__index__")) {
        throw py::type_error(what + "[\"classes\"] must hold integers");
      }
      tree.classes.push_back(py::int_(py::reinterpret_borrow<py::object>(c)).cast<int64_t>());
    }
  }
  for (const char* side : {"left", "right"}) {
    const py::str key(side);
    // The node handed in must say what its children are; below it a missing child is none.
    if (!top && !node.attr("__contains__")(key).cast<bool>()) continue;
    const py::object child = node[key];
    if (child.is_none()) continue;
    // The path grows with each level, so an error two levels down in "tree" names
    // tree["left"]["right"].
    auto parsed = std::make_shared<rssp::ClassTreeNode>(
        tree_from_py(child, what + "[\"" + side + "\"]", /*top=*/false, /*need_classes=*/true, depth + 1));
    (std::string(side) == "left" ? tree.left : tree.right) = std::move(parsed);
  }
  return tree;
}

// Writes all three keys for every node, with None for an absent child, so tree_from_py accepts the
// result at the top level as well as below.
py::object tree_to_py(const rssp::ClassTreeNode& tree) {
  py::dict d;
  d["classes"] = tree.classes;
  d["left"] = tree.left ? tree_to_py(*tree.left) : py::none();
  d["right"] = tree.right ? tree_to_py(*tree.right) : py::none();
  return std::move(d);
}

namespace {

py::dict int_map(const std::map<int64_t, int64_t>& map) {
  py::dict d;
  for (const auto& [k, v] : map) d[py::int_(k)] = v;
  return d;
}

}  // namespace

// The key names here must match those trained_node_from_py looks up; there, every key but
// continuum_removal is required.
py::dict trained_node_to_py(const rssp::TrainedNode& node) {
  py::list forests;
  for (const rssp::ForestEntry& f : node.forests) {
    py::dict entry;
    entry["state_dict"] = state_dict_to_py(f.state_dict);
    entry["global_to_local"] = int_map(f.global_to_local);
    entry["local_to_global"] = int_map(f.local_to_global);
    entry["num_classes"] = f.num_classes;
    entry["num_bands"] = f.num_bands;
    entry["num_filters"] = f.num_filters;
    entry["num_blocks"] = f.num_blocks;
    entry["base_filters"] = f.base_filters;
    if (!f.continuum_removal) entry["continuum_removal"] = false;
    forests.append(entry);
  }
  py::dict d;
  d["forests"] = forests;
  // The key is present even without a router, because the reader tells "no router" by None and
  // treats a missing key as an error.
  d["router_state"] = node.router_state ? state_dict_to_py(*node.router_state) : py::none();
  d["node_classes"] = node.node_classes;
  d["num_classes"] = node.num_classes;
  d["num_bands"] = node.num_bands;
  d["num_filters"] = node.num_filters;
  d["num_blocks"] = node.num_blocks;
  d["base_filters"] = node.base_filters;
  d["d_model"] = node.d_model;
  return d;
}

namespace {

std::map<int64_t, int64_t> int_map_from(const py::handle& value, const std::string& what) {
  if (!py::isinstance<py::dict>(value)) throw py::type_error(what + " must be a dict of integers");
  std::map<int64_t, int64_t> out;
  for (const auto& item : value.cast<py::dict>()) out[item.first.cast<int64_t>()] = item.second.cast<int64_t>();
  return out;
}

// The std::out_of_range becomes a KeyError through the translator registered in core.cpp;
// pybind11's default would make it an IndexError.
py::object key_of(const py::handle& record, const char* key, const std::string& what) {
  if (!py::isinstance<py::dict>(record)) throw py::type_error(what + " must be a dict");
  const py::dict d = record.cast<py::dict>();
  if (!d.contains(key)) throw std::out_of_range(what + " has no \"" + std::string(key) + "\"");
  return d[key];
}

}  // namespace

rssp::TrainedNode trained_node_from_py(const py::handle& record, const std::string& what) {
  rssp::TrainedNode node;
  const auto integer = [&](const char* key) { return key_of(record, key, what).cast<int64_t>(); };
  py::object forests = key_of(record, "forests", what);
  int64_t i = 0;
  for (const py::handle f : forests) {
    // Counts from 0, so the second member of "node" is reported as node["forests"][1].
    const std::string fwhat = what + "[\"forests\"][" + std::to_string(i++) + "]";
    rssp::ForestEntry e;
    e.state_dict = state_dict_from_py(key_of(f, "state_dict", fwhat), fwhat + "[\"state_dict\"]");
    e.global_to_local = int_map_from(key_of(f, "global_to_local", fwhat), fwhat + "[\"global_to_local\"]");
    e.local_to_global = int_map_from(key_of(f, "local_to_global", fwhat), fwhat + "[\"local_to_global\"]");
    e.num_classes = key_of(f, "num_classes", fwhat).cast<int64_t>();
    e.num_bands = key_of(f, "num_bands", fwhat).cast<int64_t>();
    e.num_filters = key_of(f, "num_filters", fwhat).cast<int64_t>();
    e.num_blocks = key_of(f, "num_blocks", fwhat).cast<int64_t>();
    e.base_filters = key_of(f, "base_filters", fwhat).cast<int64_t>();
    // Kept only where it is off (as in files): a member without the key removes the continuum.
    const py::dict fd = f.cast<py::dict>();
    // The cast to dict above cannot meet another type, since the key_of calls before it have
    // already refused a member that is not a dict.
    if (fd.contains("continuum_removal")) e.continuum_removal = fd["continuum_removal"].cast<bool>();
    node.forests.push_back(std::move(e));
  }
  const py::object router = key_of(record, "router_state", what);
  if (!router.is_none()) node.router_state = state_dict_from_py(router, what + "[\"router_state\"]");
  for (const py::handle c : key_of(record, "node_classes", what)) node.node_classes.push_back(c.cast<int64_t>());
  node.num_classes = integer("num_classes");
  node.num_bands = integer("num_bands");
  node.num_filters = integer("num_filters");
  node.num_blocks = integer("num_blocks");
  node.base_filters = integer("base_filters");
  node.d_model = integer("d_model");
  return node;
}

}  // namespace tovra::python
