/*
 * Trains a random forest with XGBoost and predicts class probabilities with it. train fits a
 * single boosting round, serialises the booster and hands the bytes to from_bytes, so trained and
 * loaded models take the same path: parse, check_model, load, fill an Impl. probabilities then
 * runs rows through that booster in blocks, holding the Impl's mutex. Matrix and Booster own
 * XGBoost's handles, and a failed XGBoost call becomes an exception.
 */
#include "tovra/classical/forest.h"

#include <torch/torch.h>
#include <xgboost/c_api.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace tovra::classical {

namespace {

// XGBoost's C functions return 0 on success. The error text is read at once, before a later call
// can replace it.
void check(int status, const char* call) {
  if (status != 0) throw std::runtime_error(fmt::format("XGBoost: {} failed: {}", call, XGBGetLastError()));
}

// Owns one DMatrix. Copying is deleted because two destructors would free the same handle.
struct Matrix {
  DMatrixHandle handle = nullptr;
  Matrix(const torch::Tensor& x, int threads) {
    const torch::Tensor xs = x.to(torch::kFloat).contiguous();
    // NaN marks a missing value: such a feature follows a split's default direction instead of
    // being compared. XGBoost copies the values, so xs need not outlive the constructor.
    check(XGDMatrixCreateFromMat_omp(xs.data_ptr<float>(), static_cast<bst_ulong>(xs.size(0)),
                                     static_cast<bst_ulong>(xs.size(1)), std::numeric_limits<float>::quiet_NaN(),
                                     &handle, threads),
          "XGDMatrixCreateFromMat");
  }
  Matrix(const Matrix&) = delete;
  Matrix& operator=(const Matrix&) = delete;
  ~Matrix() { XGDMatrixFree(handle); }
  // One label a row, stored as float. Under the multi:softprob objective that train sets, they
  // must be class indices 0 … k − 1.
  void set_labels(const torch::Tensor& y) {
    const torch::Tensor f = y.to(torch::kFloat).contiguous();
    check(XGDMatrixSetFloatInfo(handle, "label", f.data_ptr<float>(), static_cast<bst_ulong>(f.numel())),
          "XGDMatrixSetFloatInfo");
  }
};

// Owns one booster, not copyable for the same reason as Matrix. Without arguments it is empty,
// ready for a model to be loaded; train passes its matrix so that XGBoost can cache predictions
// for it.
struct Booster {
  BoosterHandle handle = nullptr;
  explicit Booster(DMatrixHandle* cached = nullptr, bst_ulong count = 0) {
    check(XGBoosterCreate(cached, count, &handle), "XGBoosterCreate");
  }
  Booster(const Booster&) = delete;
  Booster& operator=(const Booster&) = delete;
  ~Booster() { XGBoosterFree(handle); }
  void set(const char* name, const std::string& value) {
    check(XGBoosterSetParam(handle, name, value.c_str()), "XGBoosterSetParam");
  }
};

// Softmax probabilities of every row of `m`, (rows × classes) floats.
torch::Tensor predict_matrix(BoosterHandle booster, DMatrixHandle m, int64_t rows, int64_t classes) {
  // Type 0 asks for the objective's transformed output, here probabilities, and an iteration_end
  // of 0 means all rounds. strict_shape fixes the result at two dimensions, which the assertion
  // below depends on.
  const char* config = R"({"type": 0, "training": false, "iteration_begin": 0, "iteration_end": 0, "strict_shape": true})";
  const bst_ulong* shape = nullptr;
  bst_ulong dims = 0;
  const float* result = nullptr;
  check(XGBoosterPredictFromDMatrix(booster, m, config, &shape, &dims, &result), "XGBoosterPredictFromDMatrix");
  TORCH_INTERNAL_ASSERT(dims == 2 && static_cast<int64_t>(shape[0]) == rows &&
                        static_cast<int64_t>(shape[1]) == classes);
  // The result buffer belongs to the booster and is overwritten by its next prediction, so the
  // values are cloned out.
  return torch::from_blob(const_cast<float*>(result), {rows, classes}, torch::kFloat).clone();
}

// XGBoost writes its parameters as strings of digits ("6"); integers are read either way.
int64_t integer_of(const nlohmann::json& v, const std::string& name, const std::function<void(const std::string&)>& fail) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // Eighteen digits reach at most 10^18 − 1, which fits in int64_t, so stoll cannot overflow.
    // Signs, spaces and the empty string are refused.
    if (!s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string::npos) return std::stoll(s);
  }
  fail("'" + name + "' is not a non-negative integer");
  // Not reached with the fail of from_bytes, which throws.
  return 0;
}

// The checks of from_bytes (the header's comment): what XGBoost's prediction trusts.
int64_t check_model(const nlohmann::json& j, int64_t d, int64_t k, const std::function<void(const std::string&)>& fail) {
  // Looks up a key and reports a missing one by name through fail. It returns a reference into the
  // parsed document, so nothing is copied and j must outlive the result.
  auto at = [&](const nlohmann::json& o, const char* key) -> const nlohmann::json& {
    if (!o.is_object() || !o.contains(key)) fail(std::string("no '") + key + "'");
    return o.at(key);
  };
  const nlohmann::json& learner = at(j, "learner");
  const nlohmann::json& booster = at(learner, "gradient_booster");
  if (at(booster, "name") != "gbtree") fail("not a tree model");
  if (at(at(learner, "objective"), "name") != "multi:softprob") fail("not a softmax over classes");
  const nlohmann::json& param = at(learner, "learner_model_param");
  if (integer_of(at(param, "num_class"), "num_class", fail) != k) fail(fmt::format("not a model of {} classes", k));
  if (integer_of(at(param, "num_feature"), "num_feature", fail) != d) fail(fmt::format("not a model of {} features", d));
  const nlohmann::json& model = at(booster, "model");
  const nlohmann::json& trees = at(model, "trees");
  const nlohmann::json& info = at(model, "tree_info");
  // The two lists run in parallel: entry i of tree_info is the class whose score tree i adds to.
  if (!trees.is_array() || !info.is_array() || trees.size() != info.size() || trees.empty()) {
    fail("'trees' and 'tree_info' are not lists of the same length");
  }
  if (integer_of(at(at(model, "gbtree_model_param"), "num_trees"), "num_trees", fail) !=
      static_cast<int64_t>(trees.size())) {
    fail("'num_trees' differs from the trees it holds");
  }
  for (const auto& c : info) {
    if (!c.is_number_integer() || c.get<int64_t>() < 0 || c.get<int64_t>() >= k) fail("'tree_info' names a class out of range");
  }
  for (const auto& tree : trees) {
    const nlohmann::json& tp = at(tree, "tree_param");
    const int64_t n = integer_of(at(tp, "num_nodes"), "num_nodes", fail);
    // Node ids are 32-bit signed integers: 2^31 nodes end at id 2^31 − 1, the largest that fits.
    if (n < 1 || n > (int64_t{1} << 31)) fail("a tree's node count is out of range");
    if (integer_of(at(tp, "size_leaf_vector"), "size_leaf_vector", fail) != 0) fail("a tree has leaf vectors");
    if (integer_of(at(tp, "num_feature"), "num_feature", fail) != d) fail("a tree is not on the model's features");
    // Every per-node array must have exactly n numeric entries, so that any node id below n is a
    // valid index into each of them.
    for (const char* key : {"left_children", "right_children", "parents", "split_indices", "split_conditions",
                            "default_left", "base_weights", "loss_changes", "sum_hessian", "split_type"}) {
      const nlohmann::json& a = at(tree, key);
      if (!a.is_array() || static_cast<int64_t>(a.size()) != n) fail(std::string("a tree's '") + key + "' does not have one entry per node");
      for (const auto& v : a) {
        if (!v.is_number()) fail(std::string("a tree's '") + key + "' holds something other than numbers");
      }
    }
    for (const char* key : {"categories", "categories_nodes", "categories_segments", "categories_sizes"}) {
      if (!at(tree, key).is_array() || !at(tree, key).empty()) fail("a tree has categorical splits");
    }
    // The const operator[] does not check that a key exists; the loops above have already shown
    // that these arrays are there with n entries each.
    const nlohmann::json& left = tree["left_children"];
    const nlohmann::json& right = tree["right_children"];
    const nlohmann::json& split = tree["split_indices"];
    for (int64_t i = 0; i < n; ++i) {
      const auto& l = left[static_cast<std::size_t>(i)];
      const auto& r = right[static_cast<std::size_t>(i)];
      if (!l.is_number_integer() || !r.is_number_integer() || !split[static_cast<std::size_t>(i)].is_number_integer()) {
        fail("a tree's children or split features are not integers");
      }
      const int64_t li = l.get<int64_t>(), ri = r.get<int64_t>();
      if (li == -1 && ri == -1) continue;  // a leaf
      // Children must have larger ids than their parent, so a walk from the root moves forward and
      // ends at a leaf instead of looping. With n = 3, node 0 may have children 1 and 2, but not 0
      // or 3. A node with just one child of −1 fails here too, as −1 ≤ i.
      if (li <= i || ri <= i || li >= n || ri >= n) fail(fmt::format("a tree's node {} has children out of order or range", i));
      const int64_t f = split[static_cast<std::size_t>(i)].get<int64_t>();
      // The split feature is an index into a row of d values.
      if (f < 0 || f >= d) fail(fmt::format("a tree's node {} splits on feature {} of {}", i, f, d));
      if (tree["split_type"][static_cast<std::size_t>(i)] != 0) fail("a tree has categorical splits");
    }
  }
  return static_cast<int64_t>(trees.size());
}

}  // namespace

// State behind a ForestModel: the serialised model and the booster loaded from it. Once from_bytes
// has filled it, only the booster's thread count changes.
struct ForestModel::Impl {
  std::vector<uint8_t> bytes;
  int64_t num_features = 0, num_classes = 0, num_trees = 0;
  std::unique_ptr<Booster> booster;
  mutable std::mutex mutex;  // one prediction at a time: it sets the booster's thread count
};

ForestModel ForestModel::train(const torch::Tensor& x, const torch::Tensor& y, int64_t k, const ForestParameters& p) {
  TORCH_CHECK(x.dim() == 2 && y.dim() == 1 && x.size(0) == y.size(0) && x.size(0) > 0 && x.size(1) >= 1,
              "ForestModel::train: x must be (N, d) and y (N), got ", x.sizes(), " and ", y.sizes());
  if (k < 2) throw std::invalid_argument("forest: the training pixels hold fewer than two classes");
  if (p.trees < 1) throw std::invalid_argument(fmt::format("forest: trees must be at least 1, got {}", p.trees));
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(p.row_subsample > 0.0 && p.row_subsample <= 1.0)) {
    throw std::invalid_argument(fmt::format("forest: row_subsample must lie in (0, 1], got {}", p.row_subsample));
  }
  const int threads = at::get_num_threads();
  const int64_t d = x.size(1);
  // Declared before the booster, which is created with this handle, and therefore destroyed after
  // it.
  Matrix train(x, threads);
  train.set_labels(y);
  Booster booster(&train.handle, 1);
  booster.set("verbosity", "0");
  booster.set("objective", "multi:softprob");
  booster.set("num_class", std::to_string(k));
  booster.set("tree_method", "hist");
  booster.set("nthread", std::to_string(threads));
  booster.set("seed", std::to_string(p.seed));
  // One round of `trees` trees a class that share the round's step (each a learning rate of
  // 1 / trees): their mean. Every tree sees a subsample of the rows, every split √d of the
  // features, as in a random forest, and trees grow until their leaves are pure.
  booster.set("learning_rate", "1");
  // This is a count for each class, so the model holds trees × k trees: 100 trees and 5 classes
  // make 500, the number num_trees() returns.
  booster.set("num_parallel_tree", std::to_string(p.trees));
  booster.set("subsample", fmt::format("{}", p.row_subsample));
  // A fraction, not a count: with d = 16 it is 4 / 16 = 0.25, four candidate features a split.
  booster.set("colsample_bynode", fmt::format("{}", std::max(1.0, std::sqrt(static_cast<double>(d))) / d));
  // 0 means no depth limit.
  booster.set("max_depth", "0");
  booster.set("grow_policy", "lossguide");
  booster.set("min_child_weight", "0");
  // A leaf's value is −G / (H + lambda), with G and H the sums of gradients and hessians over its
  // rows. A tiny lambda keeps the denominator above zero while hardly shrinking the value.
  booster.set("reg_lambda", "1e-6");
  check(XGBoosterUpdateOneIter(booster.handle, 0, train.handle), "XGBoosterUpdateOneIter");
  bst_ulong length = 0;
  const char* data = nullptr;
  check(XGBoosterSaveModelToBuffer(booster.handle, R"({"format": "ubj"})", &length, &data),
        "XGBoosterSaveModelToBuffer");
  // The buffer belongs to the booster, which dies with this function, so the bytes are copied out.
  std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + length);
  // The model predicts from its own bytes, as it will when read from model.pt.
  return from_bytes(std::move(bytes), d, k, "the trained forest");
}

ForestModel ForestModel::from_bytes(std::vector<uint8_t> bytes, int64_t d, int64_t k, const std::string& what) {
  // Throws on every call, with `what` naming the source of the bytes. The code here and in
  // check_model continues after a test on the strength of that.
  const auto fail = [&](const std::string& message) { throw std::invalid_argument(what + ": " + message); };
  nlohmann::json j;
  try {
    j = nlohmann::json::from_ubjson(bytes);
  } catch (const nlohmann::json::exception& e) {
    fail(std::string("not an XGBoost model (") + e.what() + ")");
  }
  // Runs before XGBoost sees the bytes, so a model of the wrong shape, kind or node order is
  // refused with a specific message.
  const int64_t trees = check_model(j, d, k, fail);
  auto impl = std::make_shared<Impl>();
  impl->booster = std::make_unique<Booster>();
  if (XGBoosterLoadModelFromBuffer(impl->booster->handle, bytes.data(), static_cast<bst_ulong>(bytes.size())) != 0) {
    fail(std::string("XGBoost cannot read it: ") + XGBGetLastError());
  }
  impl->booster->set("verbosity", "0");
  // Moved only after the load, which reads from this vector.
  impl->bytes = std::move(bytes);
  impl->num_features = d;
  impl->num_classes = k;
  impl->num_trees = trees;
  ForestModel model;
  model.impl_ = std::move(impl);
  return model;
}

const std::vector<uint8_t>& ForestModel::bytes() const { return impl_->bytes; }
int64_t ForestModel::num_features() const { return impl_->num_features; }
int64_t ForestModel::num_classes() const { return impl_->num_classes; }
int64_t ForestModel::num_trees() const { return impl_->num_trees; }

// Returns an (N, k) float tensor, one row of class probabilities for each row of x, in the same
// order. Zero rows skip the loop and give an empty (0, k) tensor.
torch::Tensor ForestModel::probabilities(const torch::Tensor& x) const {
  const int64_t d = impl_->num_features, k = impl_->num_classes;
  TORCH_CHECK(x.dim() == 2 && x.size(1) == d, "ForestModel::probabilities: x must be (N, ", d, "), got ", x.sizes());
  torch::Tensor out = torch::empty({x.size(0), k}, torch::kFloat);
  // Held over all blocks: besides the thread count, the booster's result buffer is shared between
  // calls until predict_matrix has cloned it.
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  const int threads = at::get_num_threads();
  // Set on every call, so prediction follows torch's current thread setting rather than the one at
  // training or loading.
  impl_->booster->set("nthread", std::to_string(threads));
  // In blocks of rows, so that XGBoost's copy of the features stays small.
  constexpr int64_t kBlock = 65536;
  // For example, 150000 rows run as blocks of 65536, 65536 and 18928.
  for (int64_t begin = 0; begin < x.size(0); begin += kBlock) {
    const int64_t end = std::min(x.size(0), begin + kBlock);
    Matrix m(x.slice(0, begin, end), threads);
    // The slice is a view, so copy_ writes straight into out.
    out.slice(0, begin, end).copy_(predict_matrix(impl_->booster->handle, m.handle, end - begin, k));
  }
  return out;
}

}  // namespace tovra::classical
