#include "tovra/classical/svm.h"

#include <libsvm/svm.h>
#include <torch/torch.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>

#include "tovra/runtime/parallel_loops.h"

namespace tovra::classical {

// The LIBSVM model over arrays this object owns. Its svm_model points into them and is never
// handed to LIBSVM's free functions (free_sv 0, the vectors own the memory).
struct SvmModel::Impl {
  SvmArrays arrays;
  int64_t num_features = 0;
  std::vector<svm_node> nodes;        // l rows of d + 1 nodes, each ending with index −1
  std::vector<svm_node*> rows;        // l pointers into nodes
  std::vector<std::vector<double>> coef;  // k − 1 rows of l
  std::vector<double*> coef_rows;
  std::vector<double> rho, prob_a, prob_b;
  std::vector<int> label, nr_sv;
  svm_model model{};
};

namespace {

void quiet(const char*) {}

void silence_libsvm() {
  static std::once_flag once;
  std::call_once(once, [] { svm_set_print_string_function(&quiet); });
}

// LIBSVM's probability model draws its folds with C's rand(): one training with it at a time,
// so that srand(seed) makes it repeatable.
std::mutex& rand_mutex() {
  static std::mutex m;
  return m;
}

// Dense LIBSVM rows: every feature (indices 1 … d), then the end marker.
void fill_row(svm_node* out, const float* x, int64_t d) {
  for (int64_t j = 0; j < d; ++j) out[j] = {static_cast<int>(j + 1), static_cast<double>(x[j])};
  out[d] = {-1, 0.0};
}

std::vector<double> vector_of(const torch::Tensor& t) {
  const torch::Tensor c = t.to(torch::kDouble).contiguous();
  return {c.data_ptr<double>(), c.data_ptr<double>() + c.numel()};
}

std::shared_ptr<const SvmModel::Impl> build(SvmArrays arrays) {
  auto impl = std::make_shared<SvmModel::Impl>();
  const auto k = static_cast<int64_t>(arrays.labels.size());
  const int64_t l = arrays.support_vectors.size(0), d = arrays.support_vectors.size(1);
  impl->num_features = d;
  const torch::Tensor sv = arrays.support_vectors.to(torch::kDouble).contiguous();
  impl->nodes.resize(static_cast<std::size_t>(l * (d + 1)));
  impl->rows.resize(static_cast<std::size_t>(l));
  const double* v = sv.data_ptr<double>();
  for (int64_t i = 0; i < l; ++i) {
    svm_node* row = impl->nodes.data() + i * (d + 1);
    for (int64_t j = 0; j < d; ++j) row[j] = {static_cast<int>(j + 1), v[i * d + j]};
    row[d] = {-1, 0.0};
    impl->rows[static_cast<std::size_t>(i)] = row;
  }
  const torch::Tensor coef = arrays.sv_coef.to(torch::kDouble).contiguous();
  for (int64_t r = 0; r < k - 1; ++r) impl->coef.push_back(vector_of(coef[r]));
  for (auto& row : impl->coef) impl->coef_rows.push_back(row.data());
  impl->rho = vector_of(arrays.rho);
  const bool probability = arrays.prob_a.defined();
  if (probability) {
    impl->prob_a = vector_of(arrays.prob_a);
    impl->prob_b = vector_of(arrays.prob_b);
  }
  for (int64_t c : arrays.labels) impl->label.push_back(static_cast<int>(c));
  for (int64_t n : arrays.nr_sv) impl->nr_sv.push_back(static_cast<int>(n));

  svm_model& m = impl->model;
  m.param.svm_type = C_SVC;
  m.param.kernel_type = RBF;
  m.param.degree = 3;
  m.param.gamma = arrays.gamma;
  m.param.C = arrays.c;
  m.param.probability = probability ? 1 : 0;
  m.nr_class = static_cast<int>(k);
  m.l = static_cast<int>(l);
  m.SV = impl->rows.data();
  m.sv_coef = impl->coef_rows.data();
  m.rho = impl->rho.data();
  m.probA = probability ? impl->prob_a.data() : nullptr;
  m.probB = probability ? impl->prob_b.data() : nullptr;
  m.sv_indices = nullptr;
  m.label = impl->label.data();
  m.nSV = impl->nr_sv.data();
  m.free_sv = 0;
  impl->arrays = std::move(arrays);
  return impl;
}

// LIBSVM fits each pair's sigmoid P(first class | f) = 1 / (1 + exp(A f + B)) on decision
// values of a five-fold cross-validation. With a class of a few training pixels a fold's model
// can decide the wrong way round, and the fit then comes out with A ≥ 0: the probability of
// the first class falls as its decision value rises, against the SVM's own decision (on a
// scene with classes of two training pixels, such a pair took the arg-max of the
// probabilities from 0.95 to 0.73 accuracy where the votes stayed at 0.95). Such a pair takes
// the median sigmoid of the pairs fitted the right way round: the pairs share C and gamma,
// so their decision values have like scales. With no pair the right way round, nothing changes.
void keep_sigmoids_monotone(torch::Tensor& a, torch::Tensor& b) {
  const torch::Tensor good = a.lt(0);
  const int64_t n = good.sum().item<int64_t>();
  if (n == 0 || n == a.numel()) return;
  const double median_a = a.index({good}).median().item<double>();
  const double median_b = b.index({good}).median().item<double>();
  a.masked_fill_(good.logical_not(), median_a);
  b.masked_fill_(good.logical_not(), median_b);
}

torch::Tensor doubles(const double* values, int64_t n) {
  return torch::from_blob(const_cast<double*>(values), {n}, torch::kDouble).clone();
}

// The rows of x, k doubles of output each, computed by `one(row nodes, out)` in parallel.
template <class F>
void over_rows(const torch::Tensor& x, int64_t d, int64_t outputs, double* out, const F& one) {
  const torch::Tensor xs = x.to(torch::kFloat).contiguous();
  const float* px = xs.data_ptr<float>();
  at::parallel_for(0, xs.size(0), 64, [&](int64_t begin, int64_t end) {
    std::vector<svm_node> row(static_cast<std::size_t>(d + 1));
    for (int64_t i = begin; i < end; ++i) {
      fill_row(row.data(), px + i * d, d);
      one(row.data(), out + i * outputs);
    }
  });
}

}  // namespace

SvmModel SvmModel::train(const torch::Tensor& x, const torch::Tensor& y, const SvmParameters& p) {
  TORCH_CHECK(x.dim() == 2 && y.dim() == 1 && x.size(0) == y.size(0) && x.size(1) >= 1,
              "SvmModel::train: x must be (N, d) and y (N), got ", x.sizes(), " and ", y.sizes());
  if (!(p.gamma > 0.0) || !std::isfinite(p.gamma) || !(p.c > 0.0) || !std::isfinite(p.c)) {
    throw std::invalid_argument(fmt::format("SVM: C and gamma must be positive, got C {} and gamma {}", p.c, p.gamma));
  }
  TORCH_CHECK(x.size(0) <= std::numeric_limits<int>::max() && x.size(1) < std::numeric_limits<int>::max(),
              "SvmModel::train: too many rows or features for LIBSVM");
  const torch::Tensor labels = y.to(torch::kLong).contiguous();
  if (std::get<0>(torch::_unique(labels)).numel() < 2) {
    throw std::invalid_argument("SVM: the training pixels hold fewer than two classes");
  }
  silence_libsvm();
  // Grouped by label, stably: LIBSVM orders classes by first appearance, so they come out
  // ascending, as scikit-learn orders them.
  const torch::Tensor order = std::get<1>(labels.sort(/*stable=*/c10::optional<bool>(true), /*dim=*/0, /*descending=*/false));
  const torch::Tensor xs = x.to(torch::kFloat).index_select(0, order).contiguous();
  const torch::Tensor ys = labels.index_select(0, order).contiguous();
  const int64_t n = xs.size(0), d = xs.size(1);
  std::vector<svm_node> nodes(static_cast<std::size_t>(n * (d + 1)));
  std::vector<svm_node*> rows(static_cast<std::size_t>(n));
  std::vector<double> targets(static_cast<std::size_t>(n));
  const int64_t* py = ys.data_ptr<int64_t>();
  for (int64_t i = 0; i < n; ++i) {
    fill_row(nodes.data() + i * (d + 1), xs.data_ptr<float>() + i * d, d);
    rows[static_cast<std::size_t>(i)] = nodes.data() + i * (d + 1);
    targets[static_cast<std::size_t>(i)] = static_cast<double>(py[i]);
  }
  svm_problem problem{static_cast<int>(n), targets.data(), rows.data()};
  svm_parameter param{};
  param.svm_type = C_SVC;
  param.kernel_type = RBF;
  param.degree = 3;
  param.gamma = p.gamma;
  param.coef0 = 0.0;
  param.cache_size = p.cache_mb;
  param.eps = p.tolerance;
  param.C = p.c;
  param.nu = 0.5;
  param.p = 0.1;
  param.shrinking = 1;
  param.probability = p.probability ? 1 : 0;
  if (const char* error = svm_check_parameter(&problem, &param)) {
    throw std::invalid_argument(std::string("SVM: ") + error);
  }
  svm_model* trained = nullptr;
  if (p.probability) {
    const std::lock_guard<std::mutex> lock(rand_mutex());
    std::srand(p.seed);
    trained = svm_train(&problem, &param);
  } else {
    trained = svm_train(&problem, &param);
  }
  TORCH_INTERNAL_ASSERT(trained != nullptr && trained->free_sv == 0);

  // The arrays out of LIBSVM's model (whose support vectors point into `nodes`).
  SvmArrays a;
  a.c = p.c;
  a.gamma = p.gamma;
  const int k = trained->nr_class, l = trained->l;
  for (int c = 0; c < k; ++c) {
    a.labels.push_back(trained->label[c]);
    a.nr_sv.push_back(trained->nSV[c]);
  }
  a.support_vectors = torch::empty({l, d}, torch::kDouble);
  double* sv = a.support_vectors.data_ptr<double>();
  for (int i = 0; i < l; ++i) {
    for (const svm_node* node = trained->SV[i]; node->index != -1; ++node) sv[i * d + node->index - 1] = node->value;
  }
  a.sv_coef = torch::empty({k - 1, l}, torch::kDouble);
  for (int r = 0; r < k - 1; ++r) a.sv_coef[r].copy_(doubles(trained->sv_coef[r], l));
  const int64_t pairs = int64_t{k} * (k - 1) / 2;
  a.rho = doubles(trained->rho, pairs);
  if (trained->probA != nullptr && trained->probB != nullptr) {
    a.prob_a = doubles(trained->probA, pairs);
    a.prob_b = doubles(trained->probB, pairs);
    keep_sigmoids_monotone(a.prob_a, a.prob_b);
  }
  svm_free_and_destroy_model(&trained);
  SvmModel model;
  model.impl_ = build(std::move(a));
  return model;
}

SvmModel SvmModel::from_arrays(SvmArrays a, const std::string& what) {
  auto fail = [&](const std::string& message) { throw std::invalid_argument(what + ": " + message); };
  auto finite = [&](const torch::Tensor& t, const char* name) {
    if (!torch::isfinite(t).all().item<bool>()) fail(std::string("'") + name + "' holds values that are not finite");
  };
  if (!(a.gamma > 0.0) || !std::isfinite(a.gamma)) fail(fmt::format("gamma must be positive, got {}", a.gamma));
  if (!(a.c > 0.0) || !std::isfinite(a.c)) fail(fmt::format("C must be positive, got {}", a.c));
  const auto k = static_cast<int64_t>(a.labels.size());
  if (k < 2 || k > 65536) fail(fmt::format("an SVM needs 2 to 65536 classes, got {}", k));
  if (std::set<int64_t>(a.labels.begin(), a.labels.end()).size() != a.labels.size()) fail("'labels' repeats a class");
  for (int64_t c : a.labels) {
    if (c < std::numeric_limits<int>::min() || c > std::numeric_limits<int>::max()) fail("'labels' holds a class out of range");
  }
  if (static_cast<int64_t>(a.nr_sv.size()) != k) fail("'nr_sv' does not have one count per class");
  int64_t total = 0;
  for (int64_t n : a.nr_sv) {
    if (n < 0 || n > std::numeric_limits<int>::max()) fail("'nr_sv' holds a count out of range");
    total += n;
  }
  const torch::Tensor& sv = a.support_vectors;
  if (!sv.defined() || sv.dim() != 2 || !sv.is_floating_point()) fail("'support_vectors' is not a 2-D float tensor");
  const int64_t l = sv.size(0), d = sv.size(1);
  if (l != total || l < 1 || l > std::numeric_limits<int>::max()) {
    fail(fmt::format("'support_vectors' has {} rows but 'nr_sv' sums to {}", l, total));
  }
  if (d < 1 || d >= std::numeric_limits<int>::max()) fail("'support_vectors' has no feature");
  finite(sv, "support_vectors");
  auto shaped = [&](const torch::Tensor& t, std::vector<int64_t> shape, const char* name) {
    if (!t.defined() || !t.is_floating_point() || t.sizes() != c10::IntArrayRef(shape)) {
      fail(fmt::format("'{}' must be a float tensor of shape ({})", name, fmt::join(shape, ", ")));
    }
    finite(t, name);
  };
  const int64_t pairs = k * (k - 1) / 2;
  shaped(a.sv_coef, {k - 1, l}, "sv_coef");
  shaped(a.rho, {pairs}, "rho");
  if (a.prob_a.defined() != a.prob_b.defined()) fail("'prob_a' and 'prob_b' come together or not at all");
  if (a.prob_a.defined()) {
    shaped(a.prob_a, {pairs}, "prob_a");
    shaped(a.prob_b, {pairs}, "prob_b");
  }
  SvmModel model;
  model.impl_ = build(std::move(a));
  return model;
}

const SvmArrays& SvmModel::arrays() const { return impl_->arrays; }

int64_t SvmModel::num_features() const { return impl_->num_features; }

bool SvmModel::has_probabilities() const { return impl_->arrays.prob_a.defined(); }

torch::Tensor SvmModel::predict(const torch::Tensor& x) const {
  const int64_t d = impl_->num_features;
  TORCH_CHECK(x.dim() == 2 && x.size(1) == d, "SvmModel::predict: x must be (N, ", d, "), got ", x.sizes());
  std::vector<double> out(static_cast<std::size_t>(x.size(0)));
  const svm_model* m = &impl_->model;
  over_rows(x, d, 1, out.data(), [m](const svm_node* row, double* o) { *o = svm_predict(m, row); });
  return torch::from_blob(out.data(), {x.size(0)}, torch::kDouble).to(torch::kLong);
}

torch::Tensor SvmModel::probabilities(const torch::Tensor& x) const {
  const int64_t d = impl_->num_features;
  TORCH_CHECK(x.dim() == 2 && x.size(1) == d, "SvmModel::probabilities: x must be (N, ", d, "), got ", x.sizes());
  if (!has_probabilities()) throw std::invalid_argument("SVM: the model was trained without probabilities");
  const auto k = static_cast<int64_t>(impl_->arrays.labels.size());
  std::vector<double> out(static_cast<std::size_t>(x.size(0) * k));
  const svm_model* m = &impl_->model;
  over_rows(x, d, k, out.data(), [m](const svm_node* row, double* o) { svm_predict_probability(m, row, o); });
  return torch::from_blob(out.data(), {x.size(0), k}, torch::kDouble).to(torch::kFloat);
}

}  // namespace tovra::classical
