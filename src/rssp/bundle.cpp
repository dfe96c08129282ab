/*
 * Converts a trained model bundle to one nested dict of IValues for saving, and reads it back with
 * checks. save_bundle and load_bundle are the two ends; between them each part (nodes, class tree,
 * decisions, options) has a pair of converters that must agree on the key names. Loading runs in a
 * fixed order: format and version, then the nodes, then the scene, then the decisions and the
 * classical model, which are checked against what was read before them. A network's stored numbers
 * are tested by building it under a memory budget and comparing names and shapes with the stored
 * weights.
 */
#include "tovra/rssp/bundle.h"

#include <torch/torch.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <cmath>
#include <map>
#include <stdexcept>

#include "tovra/datasets/cubeset.h"
#include "tovra/io/allocation_budget.h"
#include "tovra/io/ivalue_reader.h"
#include "tovra/models/cubenet.h"
#include "tovra/models/spectral_ssm.h"
#include "tovra/rssp/routehead.h"
#include "tovra/version.h"

namespace tovra::rssp {
namespace fs = std::filesystem;
using GenericDict = c10::impl::GenericDict;
using GenericList = c10::impl::GenericList;

namespace {

// The value type is Any so that one dict can hold numbers, strings, tensors, lists and further
// dicts side by side.
GenericDict new_dict() { return GenericDict(c10::StringType::get(), c10::AnyType::get()); }

using Reader = io::IValueReader;

// The std::map is walked in ascending key order and c10::Dict keeps insertion order, so equal maps
// are written in the same order.
c10::IValue int_map_to_ivalue(const std::map<int64_t, int64_t>& map) {
  c10::Dict<int64_t, int64_t> dict;
  for (const auto& [k, v] : map) dict.insert(k, v);
  return dict;
}

c10::IValue integers_to_ivalue(const std::vector<int64_t>& values) {
  return c10::List<int64_t>(values);
}

// The real-valued fields of a NodeDecision, by their names in the file.
const std::vector<std::pair<const char*, double NodeDecision::*>>& decision_reals() {
  // decisions_to_ivalue and decisions_from_ivalue both walk this table, so a field added here is
  // written and read at once. The strings are file keys: renaming one makes existing bundles
  // unreadable. A new field is required on reading unless added_with_classical names it.
  static const std::vector<std::pair<const char*, double NodeDecision::*>> fields = {
      {"bias", &NodeDecision::bias},
      {"w_node", &NodeDecision::w_node},
      {"w_root", &NodeDecision::w_root},
      {"w_router", &NodeDecision::w_router},
      {"w_classical", &NodeDecision::w_classical},
      {"root_weight", &NodeDecision::root_weight},
      {"branch_node", &NodeDecision::branch_node},
      {"branch_root", &NodeDecision::branch_root},
      {"branch_router", &NodeDecision::branch_router},
      {"branch_classical", &NodeDecision::branch_classical},
      {"branch_combined", &NodeDecision::branch_combined},
      {"class_node", &NodeDecision::class_node},
      {"class_root", &NodeDecision::class_root},
      {"class_subtree", &NodeDecision::class_subtree}};
  return fields;
}

// The weight list, the flags and val_pixels have types of their own and are inserted by hand; the
// real-valued fields come from the decision_reals table. The reader looks up the same keys.
c10::IValue decisions_to_ivalue(const TreeDecisions& decisions) {
  GenericDict nodes = new_dict();
  for (const auto& [name, n] : decisions.nodes) {
    GenericDict d = new_dict();
    d.insert("member_weights", c10::List<double>(n.member_weights));
    d.insert("fitted", n.fitted);
    d.insert("defer_to_root", n.defer_to_root);
    d.insert("val_pixels", n.val_pixels);
    for (const auto& [key, field] : decision_reals()) d.insert(key, n.*field);
    nodes.insert(name, d);
  }
  GenericDict d = new_dict();
  d.insert("root_blend", decisions.root_blend);
  d.insert("val_accuracy_tree", decisions.val_accuracy_tree);
  d.insert("val_accuracy_root", decisions.val_accuracy_root);
  d.insert("classical_blend", decisions.classical_blend);
  d.insert("val_accuracy_classical", decisions.val_accuracy_classical);
  d.insert("map_filter_radius", decisions.map_filter.radius);
  d.insert("map_filter_eps", decisions.map_filter.eps);
  d.insert("val_accuracy_unfiltered", decisions.val_accuracy_unfiltered);
  d.insert("nodes", nodes);
  return d;
}

// Whole numbers are accepted too, so a stored 1 reads as 1.0, but a bool is refused. No value is
// returned after the last line, so r.fail has to leave by an exception.
double real_at(const Reader& r, const GenericDict& d, const std::string& key) {
  const c10::IValue v = r.at(d, key);
  if (v.isDouble()) return v.toDouble();
  if (v.isInt()) return static_cast<double>(v.toInt());
  r.fail("'" + key + "' is not a number");
}

// A number that bundles written before it existed lack: `missing` then.
double real_or(const Reader& r, const GenericDict& d, const std::string& key, double missing) {
  // The fallback covers an absent key alone: a key that is present with a value of the wrong type
  // still fails in real_at.
  return d.contains(key) ? real_at(r, d, key) : missing;
}

// The decision fields that came with the classical model's opinion.
bool added_with_classical(const std::string& key) { return key == "w_classical" || key == "branch_classical"; }

// A stored 0 or 1 is refused rather than converted, unlike whole numbers in real_at.
bool flag_at(const Reader& r, const GenericDict& d, const std::string& key) {
  const c10::IValue v = r.at(d, key);
  if (!v.isBool()) r.fail("'" + key + "' is not True or False");
  return v.toBool();
}

// bundle.nodes must be filled before this call: the loop below goes through the bundle's nodes,
// compares the number of weights with each node's forests, and takes the order of the result from
// them.
TreeDecisions decisions_from_ivalue(const c10::IValue& value, const Reader& r, const ModelBundle& bundle) {
  const GenericDict d = r.dict(value);
  TreeDecisions decisions;
  decisions.root_blend = real_at(r, d, "root_blend");
  decisions.val_accuracy_tree = real_at(r, d, "val_accuracy_tree");
  decisions.val_accuracy_root = real_at(r, d, "val_accuracy_root");
  decisions.classical_blend = real_or(r, d, "classical_blend", 0.0);
  decisions.val_accuracy_classical = real_or(r, d, "val_accuracy_classical", NodeDecision::kNone);
  // The condition is written as a negation so that NaN, for which both comparisons are false, is
  // refused as well; x < 0 || x > 1 would let it pass. The same form is used for root_blend, the
  // filter's eps and the member weights.
  if (!(decisions.classical_blend >= 0.0 && decisions.classical_blend <= 1.0)) {
    r.fail("'classical_blend' lies outside [0, 1]");
  }
  if (!(decisions.root_blend >= 0.0 && decisions.root_blend <= 1.0)) r.fail("'root_blend' lies outside [0, 1]");
  // The map filter came later: bundles without it deliver the map unfiltered.
  if (d.contains("map_filter_radius")) {
    const c10::IValue radius = r.at(d, "map_filter_radius");
    // The type test must come first, as toInt is valid on an integer alone. Both ends of the range
    // pass, 0 included.
    if (!radius.isInt() || radius.toInt() < 0 || radius.toInt() > kMaxMapFilterRadius) {
      r.fail("'map_filter_radius' is not a whole number in [0, " + std::to_string(kMaxMapFilterRadius) + "]");
    }
    // Once the radius is present, eps is required too, while the unfiltered accuracy may still be
    // missing.
    decisions.map_filter.radius = radius.toInt();
    decisions.map_filter.eps = real_at(r, d, "map_filter_eps");
    if (!(std::isfinite(decisions.map_filter.eps) && decisions.map_filter.eps > 0.0)) {
      r.fail("'map_filter_eps' is not a positive number");
    }
    decisions.val_accuracy_unfiltered = real_or(r, d, "val_accuracy_unfiltered", NodeDecision::kNone);
  }
  const GenericDict nodes = r.dict(r.at(d, "nodes"));
  for (const auto& [name, trained] : bundle.nodes) {
    const auto it = nodes.find(name);
    // A trained node without a stored decision is skipped, so the result can hold fewer entries
    // than the bundle has nodes. Decisions for names that the bundle lacks are never looked at.
    if (it == nodes.end()) continue;
    const GenericDict e = r.dict(it->value());
    NodeDecision n;
    const c10::IValue weights = r.at(e, "member_weights");
    if (!weights.isList()) r.fail("'member_weights' is not a list");
    for (const c10::IValue& w : weights.toList().vec()) {
      if (!w.isDouble() && !w.isInt()) r.fail("'member_weights' holds something other than numbers");
      const double x = w.isDouble() ? w.toDouble() : static_cast<double>(w.toInt());
      if (!(x >= 0.0) || !std::isfinite(x)) r.fail("'member_weights' holds a negative or infinite weight");
      n.member_weights.push_back(x);
    }
    // Weights belong to forests by position, so the two counts must match; a node with three
    // forests and two weights is refused here rather than misread later.
    if (n.member_weights.size() != trained.forests.size()) {
      r.fail("node '" + name + "' has " + std::to_string(trained.forests.size()) + " members but " +
             std::to_string(n.member_weights.size()) + " member weights");
    }
    n.fitted = flag_at(r, e, "fitted");
    n.defer_to_root = flag_at(r, e, "defer_to_root");
    n.val_pixels = r.integer(e, "val_pixels");
    for (const auto& [key, field] : decision_reals()) {
      // The first letter of the key picks the fallback: a missing w_classical becomes 0.0, which
      // gives the classical model no weight, and a missing branch_classical becomes kNone. For the
      // other keys a missing value is an error. A later optional field whose name starts with 'w'
      // would get 0.0 as well.
      n.*field = added_with_classical(key) ? real_or(r, e, key, key[0] == 'w' ? 0.0 : NodeDecision::kNone)
                                           : real_at(r, e, key);
    }
    // Finiteness is demanded of the bias and the weights; the branch_ and class_ values are kept
    // as they were read.
    for (double w : {n.bias, n.w_node, n.w_root, n.w_router, n.w_classical, n.root_weight}) {
      if (!std::isfinite(w)) r.fail("node '" + name + "' has a weight that is not finite");
    }
    decisions.nodes.emplace_back(name, std::move(n));
  }
  return decisions;
}

}  // namespace

bool is_classical_kind(const std::string& kind) {
  const auto& names = classical::model_names();
  return std::find(names.begin(), names.end(), kind) != names.end();
}

// Searches in stored order and returns the first match, or nullptr for an unknown name. The
// pointer leads into `nodes`, so adding or removing nodes can leave it dangling.
const TrainedNode* ModelBundle::node(const std::string& name) const {
  for (const auto& [n, trained] : nodes) {
    if (n == name) return &trained;
  }
  return nullptr;
}

// Writes the layout that trained_node_from_ivalue reads. The numbers stand both on the node and on
// each forest, and the reader refuses a node whose num_classes or num_bands differ from those of
// its forests.
c10::IValue to_ivalue(const TrainedNode& node) {
  GenericList forests(c10::AnyType::get());
  for (const ForestEntry& f : node.forests) {
    GenericDict entry = new_dict();
    entry.insert("state_dict", io::to_ivalue(f.state_dict));
    entry.insert("global_to_local", int_map_to_ivalue(f.global_to_local));
    entry.insert("local_to_global", int_map_to_ivalue(f.local_to_global));
    entry.insert("num_classes", f.num_classes);
    entry.insert("num_bands", f.num_bands);
    entry.insert("num_filters", f.num_filters);
    entry.insert("num_blocks", f.num_blocks);
    entry.insert("base_filters", f.base_filters);
    // The key is written when the flag is false and left out otherwise. The reader then keeps
    // ForestEntry's default, so that default has to be true for the value to survive a round trip.
    if (!f.continuum_removal) entry.insert("continuum_removal", false);
    forests.push_back(entry);
  }
  GenericDict d = new_dict();
  d.insert("forests", forests);
  // A node without a router stores None under the key instead of omitting it, because the reader
  // looks the key up unconditionally.
  d.insert("router_state", node.router_state ? io::to_ivalue(*node.router_state) : c10::IValue());
  d.insert("node_classes", integers_to_ivalue(node.node_classes));
  d.insert("num_classes", node.num_classes);
  d.insert("num_bands", node.num_bands);
  d.insert("num_filters", node.num_filters);
  d.insert("num_blocks", node.num_blocks);
  d.insert("base_filters", node.base_filters);
  d.insert("d_model", node.d_model);
  return d;
}

namespace {

// Counts elements times element size for each tensor: a 10 × 3 float32 tensor adds 120 bytes.
// check_against_weights derives its memory allowance from this sum.
uint64_t state_bytes(const io::StateDict& state) {
  uint64_t bytes = 0;
  for (const auto& item : state) bytes += static_cast<uint64_t>(item.value().numel()) * item.value().element_size();
  return bytes;
}

// Builds a module from the numbers a record gives, allowed the memory of the weights stored
// for it (and a little), and loads the weights into it: numbers that do not describe the
// weights fail here, in tovra's words, and a number that asks for a network far larger than
// its weights fails before the memory is taken.
//
// The networks' names and shapes are kept per architecture, so that a bundle of fifteen
// members of seven architectures builds seven networks, not fifteen (building is mostly
// LibTorch's random initialisation, overwritten at once; it was a tenth of a predict).
using Architecture = std::array<int64_t, 5>;

// Being thread_local, the map needs no lock, and each thread fills its own. The returned reference
// must be used before the next call, which may clear the map. If build throws, nothing is stored,
// so a failed architecture is tried again next time.
const io::StateShapes& architecture_shapes(const Architecture& key, const std::function<io::StateShapes()>& build) {
  thread_local std::map<Architecture, io::StateShapes> known;
  if (const auto it = known.find(key); it != known.end()) return it->second;
  // The map is emptied as a whole at 64 entries, which bounds its size when many different
  // architectures are loaded; the cost is that they are built again when next seen.
  if (known.size() >= 64) known.clear();
  return known.emplace(key, build()).first->second;
}

// Reduces the built module to its names and shapes and compares those with `state`; the stored
// weights are not copied into a module here. With an `architecture` the shapes may come from the
// map, and then nothing is built; without one, the network is built on each call.
template <class Build>
void check_against_weights(const Reader& r, const std::string& part, const io::StateDict& state, const Build& build,
                           const std::optional<Architecture>& architecture = std::nullopt) {
  try {
    const auto built = [&] {
      // The allowance is twice the stored weights plus 4 MiB, so 10 MiB of weights allow 24 MiB.
      // The budget object has to be created before build() and live until the shapes are taken.
      const io::AllocationBudget budget(2 * state_bytes(state) + (4 << 20), "building the network");
      auto module = build();
      return io::shapes_of(io::state_dict(*module));
    };
    if (architecture) {
      io::check_state_dict_fits(architecture_shapes(*architecture, built), state, part);
    } else {
      io::check_state_dict_fits(built(), state, part);
    }
  } catch (const std::invalid_argument& e) {
    // Both handlers pass the message to r.fail, so that a bad record is reported in the same way
    // whether the shapes differ or the construction itself fails.
    r.fail(e.what());
  } catch (const c10::Error& e) {
    const std::string message = e.what_without_backtrace();
    // LibTorch's messages can run over several lines, of which the first is kept. Without a line
    // break, find gives npos and substr keeps the whole text.
    r.fail(part + ": its numbers do not describe its weights (" + message.substr(0, message.find('\n')) + ")");
  }
}

// A node's numbers against its classes and weights (see check_against_weights).
void check_trained_node(const TrainedNode& node, const Reader& r) {
  // A copy is sorted, so node_classes keeps the order in which it was stored.
  std::vector<int64_t> sorted = node.node_classes;
  std::sort(sorted.begin(), sorted.end());
  // The test for an empty list must come first, since front and back need an element. Once sorted,
  // duplicates are neighbours and the first and last values give the range: (7, 3, 7) becomes (3,
  // 7, 7) and is refused.
  if (sorted.empty() || std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end() || sorted.front() < 1 ||
      sorted.back() > datasets::kMaxLabel) {
    r.fail("'node_classes' must be distinct classes from 1 to " + std::to_string(datasets::kMaxLabel));
  }
  const auto k = static_cast<int64_t>(sorted.size());
  std::map<int64_t, int64_t> to_local, to_global;
  // Builds the one numbering that is accepted: ascending classes get local numbers from 1. Node
  // classes (7, 3) give 3 → 1 and 7 → 2, with the inverse in to_global.
  for (int64_t i = 0; i < k; ++i) {
    to_local[sorted[static_cast<std::size_t>(i)]] = i + 1;
    to_global[i + 1] = sorted[static_cast<std::size_t>(i)];
  }
  // One more than the node's classes, because local numbers start at 1 and index 0 is counted too:
  // two node classes need num_classes 3.
  if (node.num_classes != k + 1) {
    r.fail("'num_classes' is " + std::to_string(node.num_classes) + " for " + std::to_string(k) + " node classes");
  }
  if (node.num_bands < 1) r.fail("'num_bands' must be at least 1");
  for (std::size_t m = 0; m < node.forests.size(); ++m) {
    const ForestEntry& f = node.forests[m];
    const std::string member = "member " + std::to_string(m);
    if (f.num_classes != node.num_classes || f.num_bands != node.num_bands) {
      r.fail(member + " has 'num_classes' " + std::to_string(f.num_classes) + " and 'num_bands' " +
             std::to_string(f.num_bands) + ", its node " + std::to_string(node.num_classes) + " and " +
             std::to_string(node.num_bands));
    }
    // These must be positive before they reach the network's constructor in check_against_weights.
    if (f.num_filters < 1 || f.num_blocks < 1 || f.base_filters < 1) {
      r.fail(member + ": 'num_filters', 'num_blocks' and 'base_filters' must be at least 1");
    }
    // Compares whole maps, so a missing, extra or swapped entry is refused. A swapped pair would
    // fit the weights' shapes and yet give pixels the wrong class.
    if (f.global_to_local != to_local || f.local_to_global != to_global) {
      r.fail(member + ": 'global_to_local' and 'local_to_global' must number the node's classes 1 … " +
             std::to_string(k) + " in ascending order");
    }
    check_against_weights(r, member + " (num_filters " + std::to_string(f.num_filters) + ", num_blocks " +
                                 std::to_string(f.num_blocks) + ", base_filters " + std::to_string(f.base_filters) +
                                 ", " + std::to_string(f.num_classes) + " classes, " + std::to_string(f.num_bands) +
                                 " bands)",
                          f.state_dict,
                          [&] {
                            // Every number used here must also be in the Architecture key below.
                            // If one were left out, two different networks would share an entry
                            // and weights would be compared with the wrong shapes.
                            return models::HyperspectralNet(models::HyperspectralNetOptions(f.num_bands, f.num_classes)
                                                                .num_filters(f.num_filters)
                                                                .num_blocks(f.num_blocks)
                                                                .base_filters(f.base_filters));
                          },
                          Architecture{f.num_bands, f.num_classes, f.num_filters, f.num_blocks, f.base_filters});
  }
  if (node.router_state) {
    // d_model is checked when a router is stored; without a router its value has no effect here.
    // The router passes no architecture, so it is built anew for each node that has one.
    if (node.d_model < 1) r.fail("'d_model' must be at least 1");
    check_against_weights(r, "router (d_model " + std::to_string(node.d_model) + ")", *node.router_state,
                          [&] { return SSSRRouter(node.d_model); });
  }
}

}  // namespace

// Reads all the fields first and checks them together at the end, because the checks compare the
// node with its forests. `what` names the source in error messages; load_bundle puts the path and
// the node's name in it.
TrainedNode trained_node_from_ivalue(const c10::IValue& value, const std::string& what) {
  const Reader r{what};
  const GenericDict d = r.dict(value);
  TrainedNode node;
  const c10::IValue forests = r.at(d, "forests");
  if (!forests.isList()) r.fail("'forests' is not a list");
  for (const c10::IValue& item : forests.toList().vec()) {
    const GenericDict f = r.dict(item);
    ForestEntry entry;
    entry.state_dict = r.state(r.at(f, "state_dict"), "state_dict");
    entry.global_to_local = r.int_map(r.at(f, "global_to_local"), "global_to_local");
    entry.local_to_global = r.int_map(r.at(f, "local_to_global"), "local_to_global");
    entry.num_classes = r.integer(f, "num_classes");
    entry.num_bands = r.integer(f, "num_bands");
    entry.num_filters = r.integer(f, "num_filters");
    entry.num_blocks = r.integer(f, "num_blocks");
    entry.base_filters = r.integer(f, "base_filters");
    // An absent key leaves the entry's default in place, which matches to_ivalue omitting it. A
    // key that is present must hold a bool.
    if (f.contains("continuum_removal")) {
      const c10::IValue cr = f.at("continuum_removal");
      if (!cr.isBool()) r.fail("'continuum_removal' is not True or False");
      entry.continuum_removal = cr.toBool();
    }
    node.forests.push_back(std::move(entry));
  }
  const c10::IValue router = r.at(d, "router_state");
  if (!router.isNone()) node.router_state = r.state(router, "router_state");
  node.node_classes = r.integers(r.at(d, "node_classes"), "node_classes");
  node.num_classes = r.integer(d, "num_classes");
  node.num_bands = r.integer(d, "num_bands");
  node.num_filters = r.integer(d, "num_filters");
  node.num_blocks = r.integer(d, "num_blocks");
  node.base_filters = r.integer(d, "base_filters");
  node.d_model = r.integer(d, "d_model");
  check_trained_node(node, r);
  return node;
}

// Recurses into both children and writes None for a missing one, so both keys are present in each
// node, as tree_from_ivalue_at requires.
c10::IValue tree_to_ivalue(const ClassTreeNode& tree) {
  GenericDict d = new_dict();
  d.insert("classes", integers_to_ivalue(tree.classes));
  d.insert("left", tree.left ? tree_to_ivalue(*tree.left) : c10::IValue());
  d.insert("right", tree.right ? tree_to_ivalue(*tree.right) : c10::IValue());
  return d;
}

namespace {

// Shared by the two tree parsers, so that both report the limit in the same words.
[[noreturn]] void too_deep(const std::string& what) {
  throw std::invalid_argument(what + ": the class tree nests deeper than " + std::to_string(kMaxTreeDepth) +
                              " levels");
}

// The depth is tested before anything is read, so nested input cannot drive the recursion beyond
// the limit. The root has depth 0, and a node at exactly kMaxTreeDepth is still accepted.
ClassTreeNode tree_from_ivalue_at(const c10::IValue& value, const std::string& what, int depth) {
  if (depth > kMaxTreeDepth) too_deep(what);
  const Reader r{what};
  const GenericDict d = r.dict(value);
  ClassTreeNode node;
  node.classes = r.integers(r.at(d, "classes"), "classes");
  for (const char* side : {"left", "right"}) {
    const c10::IValue child = r.at(d, side);
    if (child.isNone()) continue;
    auto parsed = std::make_shared<ClassTreeNode>(tree_from_ivalue_at(child, what, depth + 1));
    (std::string(side) == "left" ? node.left : node.right) = std::move(parsed);
  }
  return node;
}

// Follows tree_from_ivalue_at but is more lenient about children: an absent side counts the same
// as null. The errors are thrown as std::invalid_argument directly, since no Reader is involved.
ClassTreeNode tree_from_json_at(const nlohmann::json& json, const std::string& what, int depth) {
  if (depth > kMaxTreeDepth) too_deep(what);
  if (!json.is_object()) throw std::invalid_argument(what + ": a tree node must be an object");
  if (!json.contains("classes") || !json["classes"].is_array()) {
    throw std::invalid_argument(what + ": every tree node needs a \"classes\" list");
  }
  ClassTreeNode node;
  for (const auto& c : json["classes"]) {
    // A value such as 3.0 is a float in JSON and is refused, even though it is whole.
    if (!c.is_number_integer()) throw std::invalid_argument(what + ": \"classes\" must hold integers");
    node.classes.push_back(c.get<int64_t>());
  }
  for (const char* side : {"left", "right"}) {
    if (!json.contains(side) || json[side].is_null()) continue;
    auto parsed = std::make_shared<ClassTreeNode>(tree_from_json_at(json[side], what, depth + 1));
    (std::string(side) == "left" ? node.left : node.right) = std::move(parsed);
  }
  // Since an absent child is allowed, a misspelt key such as "rigth" would silently drop a whole
  // subtree; refusing unknown keys turns it into an error.
  for (const auto& item : json.items()) {
    if (item.key() != "classes" && item.key() != "left" && item.key() != "right") {
      throw std::invalid_argument(what + ": unknown key \"" + item.key() + "\" in a tree node");
    }
  }
  return node;
}

}  // namespace

ClassTreeNode tree_from_ivalue(const c10::IValue& value, const std::string& what) {
  return tree_from_ivalue_at(value, what, 0);
}

nlohmann::json tree_to_json(const ClassTreeNode& tree) {
  nlohmann::json j;
  j["classes"] = tree.classes;
  j["left"] = tree.left ? tree_to_json(*tree.left) : nlohmann::json(nullptr);
  j["right"] = tree.right ? tree_to_json(*tree.right) : nlohmann::json(nullptr);
  return j;
}

ClassTreeNode tree_from_json(const nlohmann::json& json, const std::string& what) {
  return tree_from_json_at(json, what, 0);
}

// Integers and floats stay distinct, so 1 and 1.0 come back from ivalue_to_json as they went in.
// Lists and dicts hold Any and are filled recursively. Kinds without a case, such as binary data,
// become None.
c10::IValue json_to_ivalue(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::null: return c10::IValue();
    case nlohmann::json::value_t::boolean: return json.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return json.get<int64_t>();
    case nlohmann::json::value_t::number_float: return json.get<double>();
    case nlohmann::json::value_t::string: return json.get<std::string>();
    case nlohmann::json::value_t::array: {
      GenericList list(c10::AnyType::get());
      for (const auto& item : json) list.push_back(json_to_ivalue(item));
      return list;
    }
    case nlohmann::json::value_t::object: {
      GenericDict d = new_dict();
      for (const auto& item : json.items()) d.insert(item.key(), json_to_ivalue(item.value()));
      return d;
    }
    default: return c10::IValue();
  }
}

// The inverse of json_to_ivalue for the values that it produces. Kinds that JSON has no
// counterpart for here, such as tensors, become null instead of raising an error.
nlohmann::json ivalue_to_json(const c10::IValue& value) {
  if (value.isNone()) return nullptr;
  if (value.isBool()) return value.toBool();
  if (value.isInt()) return value.toInt();
  if (value.isDouble()) return value.toDouble();
  if (value.isString()) return value.toStringRef();
  if (value.isList()) {
    // Created as an array explicitly: a default json is null, so an empty list would otherwise
    // come back as null.
    nlohmann::json array = nlohmann::json::array();
    for (const c10::IValue& item : value.toList().vec()) array.push_back(ivalue_to_json(item));
    return array;
  }
  if (value.isGenericDict()) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& entry : value.toGenericDict()) {
      // JSON keys must be strings, so other keys are written as their JSON text: the integer key 3
      // becomes "3".
      const std::string key = entry.key().isString() ? entry.key().toStringRef()
                                                      : ivalue_to_json(entry.key()).dump();
      object[key] = ivalue_to_json(entry.value());
    }
    return object;
  }
  return nullptr;
}

void save_bundle(const ModelBundle& bundle, const fs::path& path) {
  GenericDict d = new_dict();
  d.insert("format", std::string(kBundleFormat));
  d.insert("version", kBundleVersion);
  d.insert("tovra", std::string(kVersion));
  d.insert("kind", bundle.kind);
  d.insert("tree", tree_to_ivalue(bundle.tree));
  // The names are stored in a separate list because load_bundle rebuilds the vector of nodes from
  // "order" and uses the "nodes" dict for lookup by name.
  c10::List<std::string> order;
  GenericDict nodes = new_dict();
  for (const auto& [name, node] : bundle.nodes) {
    order.push_back(name);
    nodes.insert(name, to_ivalue(node));
  }
  d.insert("order", order);
  d.insert("nodes", nodes);
  if (bundle.encoder) {
    GenericDict enc = new_dict();
    enc.insert("d_model", bundle.encoder->d_model);
    enc.insert("d_state", bundle.encoder->d_state);
    enc.insert("state_dict", io::to_ivalue(io::cpu_copy(bundle.encoder->state_dict)));
    d.insert("encoder", enc);
  } else {
    d.insert("encoder", c10::IValue());
  }
  GenericDict scene = new_dict();
  scene.insert("num_bands", bundle.scene.num_bands);
  scene.insert("num_classes", bundle.scene.num_classes);
  scene.insert("classes", integers_to_ivalue(bundle.scene.classes));
  scene.insert("normalisation", bundle.scene.normalisation);
  scene.insert("data_key", bundle.scene.data_key);
  scene.insert("labels_key", bundle.scene.labels_key);
  scene.insert("wavelengths_nm", c10::List<double>(bundle.scene.wavelengths_nm));
  scene.insert("spectral_binning", bundle.scene.spectral_binning);
  // A source_bands of 0 or less counts as unset and is saved as num_bands. With a spectral_binning
  // of 1 this satisfies the check that load_bundle makes on the three numbers.
  scene.insert("source_bands", bundle.scene.source_bands > 0 ? bundle.scene.source_bands : bundle.scene.num_bands);
  d.insert("scene", scene);
  d.insert("options", json_to_ivalue(bundle.options));
  // Both keys are written even when there is nothing to store, because load_bundle looks them up
  // in bundles of this version and takes None as absent.
  d.insert("decisions", bundle.decisions ? decisions_to_ivalue(*bundle.decisions) : c10::IValue());
  d.insert("classical", bundle.classical ? classical::classical_to_ivalue(*bundle.classical) : c10::IValue());
  io::save_ivalue(d, path);
}

ModelBundle load_bundle(const fs::path& path) {
  const std::string what = "'" + path.string() + "'";
  // Stands outside the try block, so errors from reading the file itself keep their own type and
  // text, without the "cannot use model" prefix.
  const c10::IValue value = io::load_ivalue(path);
  try {
    const Reader r{what};
    if (!value.isGenericDict()) r.fail("not a tovra model (no dict inside)");
    const GenericDict d = value.toGenericDict();
    const auto format = d.find("format");
    // The format is settled before any other key is read, so that a foreign dict is reported as
    // not being a model instead of as a model with missing fields.
    if (format == d.end() || !format->value().isString() || format->value().toStringRef() != kBundleFormat) {
      r.fail("not a tovra model (its \"format\" is not \"tovra-model\")");
    }
    const int64_t version = r.integer(d, "version");
    // Older versions are accepted and their missing parts handled below; a newer one is refused
    // before its contents are interpreted.
    if (version > kBundleVersion) {
      r.fail("written by a newer tovra (bundle version " + std::to_string(version) + ")");
    }
    ModelBundle bundle;
    bundle.kind = r.text(d, "kind");
    bundle.tree = tree_from_ivalue(r.at(d, "tree"), what);
    const GenericDict nodes = r.dict(r.at(d, "nodes"));
    const c10::IValue order = r.at(d, "order");
    if (!order.isList()) r.fail("'order' is not a list");
    for (const c10::IValue& name : order.toList().vec()) {
      if (!name.isString()) r.fail("'order' holds something other than names");
      const std::string n = name.toStringRef();
      // Each name in "order" is looked up in "nodes" and its record is checked at once. Entries of
      // "nodes" that "order" does not name are ignored.
      bundle.nodes.emplace_back(n, trained_node_from_ivalue(r.at(nodes, n), what + " node '" + n + "'"));
    }
    const c10::IValue encoder = r.at(d, "encoder");
    if (!encoder.isNone()) {
      const GenericDict e = r.dict(encoder);
      bundle.encoder = EncoderInfo{r.integer(e, "d_model"), r.integer(e, "d_state"),
                                   r.state(r.at(e, "state_dict"), "encoder state_dict")};
      const EncoderInfo& info = *bundle.encoder;
      // Tested before the encoder is built from these two numbers in the next check.
      if (info.d_model < 1 || info.d_state < 1) r.fail("the encoder's 'd_model' and 'd_state' must be at least 1");
      check_against_weights(r, "the encoder (d_model " + std::to_string(info.d_model) + ", d_state " +
                                   std::to_string(info.d_state) + ")",
                            info.state_dict, [&] { return models::SpectralSSMEncoder(info.d_model, info.d_state); });
    }
    const GenericDict scene = r.dict(r.at(d, "scene"));
    bundle.scene.num_bands = r.integer(scene, "num_bands");
    // Each node was already checked against its own forests, so comparing the node's number with
    // the scene's covers the forests too.
    for (const auto& [name, node] : bundle.nodes) {
      if (node.num_bands != bundle.scene.num_bands) {
        r.fail("node '" + name + "' has " + std::to_string(node.num_bands) + " bands, the scene " +
               std::to_string(bundle.scene.num_bands));
      }
    }
    bundle.scene.num_classes = r.integer(scene, "num_classes");
    bundle.scene.classes = r.integers(r.at(scene, "classes"), "classes");
    bundle.scene.normalisation = r.text(scene, "normalisation");
    bundle.scene.data_key = r.text(scene, "data_key");
    bundle.scene.labels_key = r.text(scene, "labels_key");
    if (const auto w = scene.find("wavelengths_nm"); w != scene.end()) {  // bundles of raster scenes
      if (!w->value().isList()) r.fail("'wavelengths_nm' is not a list");
      for (const c10::IValue& v : w->value().toList().vec()) {
        if (!v.isDouble() && !v.isInt()) r.fail("'wavelengths_nm' holds something other than numbers");
        bundle.scene.wavelengths_nm.push_back(v.isDouble() ? v.toDouble() : static_cast<double>(v.toInt()));
      }
    }
    // Bundles without these keys read as unbinned: a binning of 1 and as many source bands as the
    // scene has bands.
    bundle.scene.spectral_binning = scene.contains("spectral_binning") ? r.integer(scene, "spectral_binning") : 1;
    bundle.scene.source_bands =
        scene.contains("source_bands") ? r.integer(scene, "source_bands") : bundle.scene.num_bands;
    // num_bands must equal source_bands / spectral_binning rounded up, since the last bin may be
    // partly filled: 200 source bands in bins of 3 give (200 + 2) / 3 = 67. The range test stands
    // first so that the division is never reached with a binning of 0.
    if (bundle.scene.spectral_binning < 1 || bundle.scene.spectral_binning > 4096 ||
        (bundle.scene.source_bands + bundle.scene.spectral_binning - 1) / bundle.scene.spectral_binning !=
            bundle.scene.num_bands) {
      r.fail("its scene's 'spectral_binning' and 'source_bands' do not give its 'num_bands'");
    }
    bundle.options = ivalue_to_json(r.at(d, "options"));
    bundle.version = version;
    // Decisions are read from version 2 on and the classical model from version 3 on; in older
    // bundles they stay unset. This has to come after the nodes, which decisions_from_ivalue reads
    // from `bundle`.
    if (version >= 2) {
      const c10::IValue decisions = r.at(d, "decisions");
      if (!decisions.isNone()) bundle.decisions = decisions_from_ivalue(decisions, r, bundle);
    }
    if (version >= 3) {
      const c10::IValue model = r.at(d, "classical");
      if (!model.isNone()) bundle.classical = classical::classical_from_ivalue(model, what + " classical model");
    }
    // A bundle of a classical kind must hold a model of that same kind and no nodes. Any other
    // kind needs at least one node and may carry a classical model besides.
    if (is_classical_kind(bundle.kind)) {
      if (!bundle.classical || bundle.classical->kind != bundle.kind || !bundle.nodes.empty()) {
        r.fail("a model of kind '" + bundle.kind + "' must hold that classical model and no trained node");
      }
    } else if (bundle.nodes.empty()) {
      r.fail("holds no trained node");
    }
    if (bundle.classical) {
      const classical::ClassicalModel& m = *bundle.classical;
      if (m.num_bands != bundle.scene.num_bands) {
        r.fail("its classical model has " + std::to_string(m.num_bands) + " bands, the scene " +
               std::to_string(bundle.scene.num_bands));
      }
      // The model's classes must be a subset of the scene's; the scene may have classes that the
      // model does not know.
      for (int64_t c : m.classes) {
        if (std::find(bundle.scene.classes.begin(), bundle.scene.classes.end(), c) == bundle.scene.classes.end()) {
          r.fail("its classical model knows class " + std::to_string(c) + ", which the scene lacks");
        }
      }
    }
    return bundle;
  } catch (const std::invalid_argument& e) {
    // Failed checks arrive as std::invalid_argument and leave as std::runtime_error with one
    // common prefix. Exceptions of other types pass through unchanged.
    throw std::runtime_error(std::string("cannot use model ") + e.what());
  }
}

}  // namespace tovra::rssp
