/*
 * Trains a per-pixel classifier, an RBF SVM or a forest, on the labelled pixels of a (B, H, W)
 * scene, applies it strip by strip, and converts it to and from an IValue dictionary. Fitting
 * builds a feature image, standardises it and hands training and validation rows to the SVM's grid
 * search or the forest. The scaling, window and feature kind travel inside the model, and
 * prediction must repeat the same features and scaling before calling the trained part. Exactly
 * one of the SVM and the forest is held, which prediction and saving check first. Ascending class
 * order ties probability columns to labels throughout.
 */
#include "tovra/classical/classical.h"

#include <torch/torch.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>

#include "tovra/io/ivalue_reader.h"
#include "tovra/runtime/parallel_loops.h"

namespace tovra::classical {

using GenericDict = c10::impl::GenericDict;

const std::vector<std::string>& model_names() {
  static const std::vector<std::string> names = {"svm", "rf"};
  return names;
}

namespace {

// The classes of the pixels at coords (N, 2), (N) int64.
torch::Tensor labels_at(const torch::Tensor& labels, const torch::Tensor& coords) {
  // Without coordinates the result is an empty int64 tensor, which accuracy then turns into NaN.
  // Otherwise column 0 of coords indexes rows and column 1 indexes columns.
  if (coords.size(0) == 0) return torch::empty({0}, torch::kLong);
  const torch::Tensor c = coords.to(torch::kLong);
  return labels.index({c.select(1, 0), c.select(1, 1)}).to(torch::kLong).contiguous();
}

// The feature_image kind of a model ("spectrum" models are either kind at window 1).
std::string feature_kind(const ClassicalModel& m) { return m.feature == "spectrum" ? "mean" : m.feature; }

// NaN means "not measured", which keeps a run without validation pixels distinct from one that got
// every pixel wrong (0.0).
double accuracy(const torch::Tensor& predicted, const torch::Tensor& truth) {
  if (truth.numel() == 0) return std::numeric_limits<double>::quiet_NaN();
  return predicted.eq(truth).to(torch::kDouble).mean().item<double>();
}

// One point of the SVM grid. gamma_factor is relative: it multiplies 1 / (d · var) of the features
// actually trained on, so the same factor gives another gamma at another weight.
struct Setting {
  double weight = 1.0, c = 0.0, gamma_factor = 0.0;
  // The most weight on the neighbourhood first (the window mean alone, w = ∞, before all;
  // the spectrum alone, w = 0, last): where neither the validation pixels nor the training
  // pixels' folds tell settings apart, the smoother feature. Then the nearness to C = 100 and
  // gamma = 1 / (d · var) (in decades of C and octaves of gamma), then the smaller C and gamma
  // (the smoother decision).
  auto rank() const {
    // Tuples compare left to right and the smallest comes first, hence the negated weight: ∞
    // becomes −∞ and leads. C = 100 with factor 1 is at distance 0; C = 10 with factor 2 is at
    // |−1| + |1| = 2.
    return std::make_tuple(-weight, std::abs(std::log10(c / 100.0)) + std::abs(std::log2(gamma_factor)), c,
                           gamma_factor);
  }
};

// Runs before any Setting is ranked, since rank takes logarithms of C and the gamma factor and
// needs them positive.
void check_grid(const std::vector<double>& values, const char* name, bool weights = false) {
  if (values.empty()) throw std::invalid_argument(fmt::format("SVM: the {} grid cannot be empty", name));
  for (double v : values) {
    // The comparisons are negated so that NaN, for which each comparison is false, is rejected
    // too. Weights may be 0 or ∞, as both have a meaning in weighted; C and gamma factors may not.
    if (weights ? !(v >= 0.0) : !(v > 0.0 && std::isfinite(v))) {
      throw std::invalid_argument(fmt::format("SVM: the {} grid holds {}, not a {} number", name, v,
                                              weights ? "non-negative" : "positive"));
    }
  }
}

// Stacked features x with their window mean (the features from `split` on) times w; for
// w = ∞, the window mean alone; for w = 0, the spectrum alone.
torch::Tensor weighted(const torch::Tensor& x, int64_t split, double w) {
  if (std::isinf(w)) return x.slice(1, split).contiguous();
  if (w == 0.0) return x.slice(1, 0, split).contiguous();
  // Returns x itself, not a copy, so callers must not write into the result.
  if (w == 1.0) return x;
  // The clone keeps mul_ away from x, which the parallel trials in fit_svm share.
  torch::Tensor out = x.clone();
  out.slice(1, split).mul_(w);
  return out;
}

// `k` folds of the training labels y (N): (the indices trained on, the indices held out) for
// each; every class's pixels dealt to the folds in turn, in their order. None when a fold's
// training indices would hold fewer than two classes (nothing to train).
std::vector<std::pair<torch::Tensor, torch::Tensor>> training_folds(const torch::Tensor& y, int64_t k) {
  const torch::Tensor labels = y.to(torch::kLong).contiguous();
  const auto* l = labels.data_ptr<int64_t>();
  std::map<int64_t, int64_t> seen;
  std::vector<std::vector<int64_t>> fit(static_cast<std::size_t>(k)), held(static_cast<std::size_t>(k));
  for (int64_t i = 0; i < labels.numel(); ++i) {
    // A counter per class deals its pixels out in turn: labels 1, 1, 2, 1, 2 with k = 3 go to
    // folds 0, 1, 0, 2, 1. Each index is held out in its own fold and trained on in the others.
    const int64_t fold = seen[l[i]]++ % k;
    for (int64_t f = 0; f < k; ++f) (f == fold ? held : fit)[static_cast<std::size_t>(f)].push_back(i);
  }
  std::vector<std::pair<torch::Tensor, torch::Tensor>> folds;
  for (int64_t f = 0; f < k; ++f) {
    std::set<int64_t> classes;
    for (int64_t i : fit[static_cast<std::size_t>(f)]) classes.insert(l[i]);
    // One unusable fold discards them all. With five pixels of class 1 and one of class 2, the
    // single pixel lands in fold 0, whose training part then holds class 1 alone.
    if (classes.size() < 2 || held[static_cast<std::size_t>(f)].empty()) return {};
    folds.emplace_back(torch::tensor(fit[static_cast<std::size_t>(f)], torch::kLong),
                       torch::tensor(held[static_cast<std::size_t>(f)], torch::kLong));
  }
  return folds;
}

// Expects x and vx already standardised with model.scaling, and split equal to the number of
// bands. Settings are tried on copies or views; the winner is trained again on all training
// pixels, and the model's feature, window and scaling are then changed to match it.
ClassicalModel fit_svm(ClassicalModel model, int64_t split, const torch::Tensor& x, const torch::Tensor& y,
                       const torch::Tensor& vx, const torch::Tensor& vy, const ClassicalOptions& o) {
  check_grid(o.c_grid, "C");
  check_grid(o.gamma_grid, "gamma");
  check_grid(o.spatial_weights, "spatial weight", /*weights=*/true);
  // Only stacked features have columns beyond the bands. For the others the weight is fixed at 1,
  // which makes weighted return the features unchanged.
  const bool stacked = split < x.size(1);
  std::vector<Setting> grid;
  for (double w : stacked ? o.spatial_weights : std::vector<double>{1.0}) {
    for (double c : o.c_grid) {
      for (double g : o.gamma_grid) grid.push_back({w, c, g});
    }
  }
  // From here on a lower index means a preferred setting; the tie-breaking below relies on this
  // order.
  std::sort(grid.begin(), grid.end(), [](const Setting& a, const Setting& b) { return a.rank() < b.rank(); });
  // scikit-learn's gamma "scale": 1 / (d · the variance of the training features).
  const auto base = [&](const torch::Tensor& xw) {
    // Constant features have variance 0, which would divide by zero, so 1 stands in. For 200
    // features of variance 1 the base is 1 / 200 = 0.005.
    const double var = xw.to(torch::kDouble).var(/*unbiased=*/false).item<double>();
    return 1.0 / (static_cast<double>(xw.size(1)) * (var > 0.0 ? var : 1.0));
  };
  // Setting s trained on the features fx (labels fy), its accuracy on (tx, ty).
  const auto score = [&](const Setting& s, const torch::Tensor& fx, const torch::Tensor& fy, const torch::Tensor& tx,
                         const torch::Tensor& ty) {
    // gamma is derived from the weighted training part only; the pixels being scored do not
    // influence it, also within the folds.
    const torch::Tensor xw = weighted(fx, split, s.weight);
    SvmParameters p;
    p.c = s.c;
    p.gamma = s.gamma_factor * base(xw);
    return accuracy(SvmModel::train(xw, fy, p).predict(weighted(tx, split, s.weight)), ty);
  };
  std::vector<double> scores(grid.size(), std::numeric_limits<double>::quiet_NaN());
  if (vx.size(0) > 0) {
    // Every setting once on the training pixels, scored on the validation pixels; the
    // settings are independent, so they train side by side.
    at::parallel_for(0, static_cast<int64_t>(grid.size()), 1, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) {
        scores[static_cast<std::size_t>(i)] = score(grid[static_cast<std::size_t>(i)], x, y, vx, vy);
      }
    });
  }
  // The best on the validation pixels (scores NaN without validation pixels: the first
  // setting). With a few validation pixels a class many settings tie there, and the order
  // alone would decide between features that the scene tells apart (the neighbourhood's mean
  // helps in wide fields and mixes classes in narrow ones): ties are broken by the accuracy of
  // three folds of the training pixels, each pixel predicted by the setting trained on the
  // other two (folds by class, in the pixels' order), then by the order.
  std::vector<std::size_t> tied;
  // −1 lies below every accuracy. If all scores are NaN, nothing is tied and index 0, the first in
  // rank, is chosen.
  double best = -1.0;
  for (std::size_t i = 0; i < grid.size(); ++i) best = std::max(best, std::isnan(scores[i]) ? -1.0 : scores[i]);
  for (std::size_t i = 0; i < grid.size(); ++i) {
    // Exact comparison of doubles works here because all scores are means over the same validation
    // pixels: equal numbers of hits give equal values.
    if (!std::isnan(scores[i]) && scores[i] == best) tied.push_back(i);
  }
  std::size_t chosen = tied.empty() ? 0 : tied.front();
  const auto folds = training_folds(y, 3);
  if (tied.size() > 1 && !folds.empty()) {
    // A flat table of tied settings by folds, so that one parallel loop covers both. With three
    // folds, k = 7 is setting tied[2] (7 / 3) on fold 1 (7 % 3).
    std::vector<double> held_out(tied.size() * folds.size());
    at::parallel_for(0, static_cast<int64_t>(held_out.size()), 1, [&](int64_t begin, int64_t end) {
      for (int64_t k = begin; k < end; ++k) {
        const auto& [fit, held] = folds[static_cast<std::size_t>(k) % folds.size()];
        const Setting& s = grid[tied[static_cast<std::size_t>(k) / folds.size()]];
        // Accuracy times the fold's size gives back the number of correct pixels, so folds of
        // unequal size count by their pixels when summed.
        held_out[static_cast<std::size_t>(k)] =
            score(s, x.index_select(0, fit), y.index_select(0, fit), x.index_select(0, held), y.index_select(0, held)) *
            static_cast<double>(held.size(0));
      }
    });
    double best_folds = -1.0;
    for (std::size_t t = 0; t < tied.size(); ++t) {
      double correct = 0.0;
      for (std::size_t f = 0; f < folds.size(); ++f) correct += held_out[t * folds.size() + f];
      // The strict comparison keeps the earlier setting when fold totals are equal, which is the
      // preferred one in rank.
      if (correct > best_folds) {
        best_folds = correct;
        chosen = tied[t];
      }
    }
  }
  const Setting& s = grid[chosen];
  const torch::Tensor xw = weighted(x, split, s.weight);
  SvmParameters p;
  p.c = s.c;
  p.gamma = s.gamma_factor * base(xw);
  // Probabilities are requested for this last training only; the trials above need nothing but
  // predicted labels.
  p.probability = true;
  p.seed = static_cast<uint32_t>(o.seed);
  model.c = p.c;
  model.gamma = p.gamma;
  // The accuracy comes from the trial of the chosen setting, not from the model trained below, and
  // stays NaN without validation pixels.
  model.val_accuracy = scores[chosen];
  model.svm = SvmModel::train(xw, y, p);
  if (stacked && s.weight == 0.0) {
    // The spectrum alone won: the model is one of spectra.
    model.feature = "spectrum";
    // The window must become 1 together with the feature name, because classical_from_ivalue
    // accepts "spectrum" with no other window.
    model.spatial = 1;
    // The first `split` entries belong to the bands. The clones give the model tensors of its own
    // length instead of views into the longer ones.
    model.scaling = {model.scaling.mean.slice(0, 0, split).clone(), model.scaling.scale.slice(0, 0, split).clone()};
  } else if (stacked && std::isinf(s.weight)) {
    // The window mean alone won: the model is one of mean features.
    model.feature = "mean";
    // The entries from `split` on belong to the window mean. The window size stays as it was,
    // since prediction still has to average over it.
    model.scaling = {model.scaling.mean.slice(0, split).clone(), model.scaling.scale.slice(0, split).clone()};
  } else if (stacked) {
    // The weight goes into the scaling, so that prediction standardises and weighs at once.
    model.spatial_weight = s.weight;
    // Dividing the scale by w multiplies the standardised value by w: a scale of 0.5 at w = 2
    // becomes 0.25. w is neither 0 nor ∞ here, as the branches above took those. The slice is a
    // view, so this changes model.scaling itself.
    model.scaling.scale.slice(0, split).div_(s.weight);
  }
  return model;
}

// There is no grid: one forest is trained with the given options, and validation pixels only
// measure it.
ClassicalModel fit_forest(ClassicalModel model, const torch::Tensor& x, const torch::Tensor& y, const torch::Tensor& vx,
                          const torch::Tensor& vy, const ClassicalOptions& o) {
  // Class indices 0 … k − 1 into model.classes.
  const torch::Tensor classes = torch::tensor(model.classes, torch::kLong);
  // The binary search needs model.classes ascending and holding every label passed in, which is
  // true of the training labels: with classes 3, 7, 9 label 7 becomes index 1. Validation labels
  // may hold a class absent from training, so they do not go through here.
  const auto index_of = [&](const torch::Tensor& labels) { return torch::searchsorted(classes, labels); };
  ForestParameters p;
  p.trees = o.trees;
  p.seed = static_cast<uint64_t>(o.seed);
  model.forest = ForestModel::train(x, index_of(y), static_cast<int64_t>(model.classes.size()), p);
  // The argmax is a column index and is mapped back to a label before comparing. A validation
  // pixel of a class unseen in training therefore counts as an error.
  if (vx.size(0) > 0) model.val_accuracy = accuracy(classes.index({model.forest->probabilities(vx).argmax(1)}), vy);
  return model;
}

}  // namespace

// Checks shapes and options first, then collects the classes, builds the feature image, fits the
// scaling and trains. Coordinates are (row, column) pairs; val_coords may have zero rows,
// train_coords must cover at least two classes.
ClassicalModel fit_classical(const torch::Tensor& data, const torch::Tensor& labels, const torch::Tensor& train_coords,
                             const torch::Tensor& val_coords, const ClassicalOptions& o) {
  TORCH_CHECK(data.dim() == 3 && labels.dim() == 2 && data.size(1) == labels.size(0) && data.size(2) == labels.size(1),
              "fit_classical: data must be (B, H, W) and labels (H, W), got ", data.sizes(), " and ", labels.sizes());
  TORCH_CHECK(train_coords.dim() == 2 && train_coords.size(1) == 2 && val_coords.dim() == 2 && val_coords.size(1) == 2,
              "fit_classical: coordinates must be (N, 2), got ", train_coords.sizes(), " and ", val_coords.sizes());
  if (std::find(model_names().begin(), model_names().end(), o.model) == model_names().end()) {
    throw std::invalid_argument("the classical model must be 'svm' or 'rf', got '" + o.model + "'");
  }
  check_window(o.spatial);
  check_feature(o.feature);
  torch::NoGradGuard no_grad;
  ClassicalModel model;
  model.kind = o.model;
  // At window 1 the requested feature is recorded as "spectrum", keeping the pairing of name and
  // window that loading checks.
  model.feature = o.spatial == 1 ? "spectrum" : o.feature;
  model.spatial = o.spatial;
  model.num_bands = data.size(0);
  model.val_accuracy = std::numeric_limits<double>::quiet_NaN();
  const torch::Tensor y = labels_at(labels, train_coords);
  // Sorting is essential: the classes' order becomes the forest's indices and is required
  // ascending by searchsorted and by classical_from_ivalue.
  const torch::Tensor present = std::get<0>(torch::_unique(y, /*sorted=*/true));
  if (present.numel() < 2) {
    throw std::invalid_argument(fmt::format("a classical model needs training pixels of two classes at least, got {}",
                                            present.numel()));
  }
  for (int64_t i = 0; i < present.numel(); ++i) model.classes.push_back(present[i].item<int64_t>());
  const torch::Tensor image = feature_image(data, o.spatial, o.feature);
  // The scaling is fitted on every pixel of the scene, not just the labelled ones. The image (F,
  // H, W) is flattened and transposed to one row per pixel.
  model.scaling = fit_scaling(image.reshape({image.size(0), -1}).t());
  const torch::Tensor x = standardise(features_at(image, train_coords), model.scaling);
  const torch::Tensor vx = standardise(features_at(image, val_coords), model.scaling);
  const torch::Tensor vy = labels_at(labels, val_coords);
  // The number of bands is the split: stacked features have 2 · B columns, so the window mean
  // starts at column B.
  if (o.model == "svm") return fit_svm(std::move(model), data.size(0), x, y, vx, vy, o);
  return fit_forest(std::move(model), x, y, vx, vy, o);
}

// Works through the scene in strips of whole rows, each standardised with the model's scaling.
// Probabilities are allocated and filled only on request.
ClassicalOutputs classical_outputs(const ClassicalModel& model, const WindowReader& read, int64_t height, int64_t width,
                                   bool with_probabilities) {
  TORCH_CHECK(model.svm.has_value() != model.forest.has_value(), "classical_outputs: the model holds no trained model");
  // Reading a single pixel reveals the number of bands, so a mismatched scene fails before the
  // outputs are allocated.
  const torch::Tensor probe = read(0, 1, 0, 1);
  if (probe.dim() != 3 || probe.size(0) != model.num_bands) {
    throw std::invalid_argument(fmt::format("the classical model was trained on {} bands, the scene has {}",
                                            model.num_bands, probe.dim() == 3 ? probe.size(0) : 0));
  }
  torch::NoGradGuard no_grad;
  const auto k = static_cast<int64_t>(model.classes.size());
  const torch::Tensor classes = torch::tensor(model.classes, torch::kLong);
  torch::Tensor map = torch::empty({height * width}, torch::kLong);
  torch::Tensor probabilities;
  if (with_probabilities) probabilities = torch::empty({height * width, k}, torch::kFloat);
  // Strips of about 64 Ki pixels: features, standardised copy and LIBSVM's rows stay small.
  const int64_t rows = std::max<int64_t>(1, 65536 / std::max<int64_t>(1, width));
  for (int64_t top = 0; top < height; top += rows) {
    const int64_t bottom = std::min(height, top + rows);
    const torch::Tensor x = standardise(
        features_of_window(read, height, width, top, bottom, 0, width, model.spatial, feature_kind(model)),
        model.scaling);
    // Pixels are numbered row by row, so a strip of whole rows is one contiguous range of the flat
    // outputs.
    const int64_t begin = top * width, end = bottom * width;
    if (model.svm) {
      // The SVM was trained on labels and predicts labels, so nothing is mapped back. The map
      // comes from predict, not from the largest probability.
      map.slice(0, begin, end).copy_(model.svm->predict(x));
      if (with_probabilities) probabilities.slice(0, begin, end).copy_(model.svm->probabilities(x));
    } else {
      const torch::Tensor p = model.forest->probabilities(x);
      // The forest was trained on indices, so its argmax has to be looked up in classes.
      map.slice(0, begin, end).copy_(classes.index({p.argmax(1)}));
      if (with_probabilities) probabilities.slice(0, begin, end).copy_(p);
    }
  }
  ClassicalOutputs out;
  out.map = map.view({height, width});
  // Turns one row per pixel into one plane per class; pixel p ends up at row p / width, column p %
  // width.
  if (with_probabilities) out.probabilities = probabilities.t().reshape({k, height, width}).contiguous();
  return out;
}

ClassicalOutputs classical_outputs(const ClassicalModel& model, const torch::Tensor& data, bool with_probabilities) {
  TORCH_CHECK(data.dim() == 3, "classical_outputs: data must be (B, H, W), got ", data.sizes());
  const torch::Tensor cpu = data.to(torch::kCPU);
  // The lambda holds cpu by reference, which is valid because the call below finishes before cpu
  // goes out of scope.
  const WindowReader read = [&cpu](int64_t top, int64_t bottom, int64_t left, int64_t right) {
    using torch::indexing::Slice;
    return cpu.index({Slice(), Slice(top, bottom), Slice(left, right)});
  };
  return classical_outputs(model, read, cpu.size(1), cpu.size(2), with_probabilities);
}

// Rearranges class planes to another class list. With model classes 1, 3 and the list 1, 2, 3,
// planes 0 and 2 are filled and plane 1 stays zero. Model classes not in the list are dropped, so
// a pixel's sum can fall below 1.
torch::Tensor probabilities_over(const ClassicalModel& model, const torch::Tensor& probabilities,
                                 const std::vector<int64_t>& classes) {
  TORCH_CHECK(probabilities.dim() == 3 && probabilities.size(0) == static_cast<int64_t>(model.classes.size()),
              "probabilities_over: probabilities must be (", model.classes.size(), ", H, W), got ", probabilities.sizes());
  torch::Tensor out = torch::zeros({static_cast<int64_t>(classes.size()), probabilities.size(1), probabilities.size(2)},
                                   torch::kFloat);
  for (std::size_t i = 0; i < model.classes.size(); ++i) {
    const auto at = std::find(classes.begin(), classes.end(), model.classes[i]);
    if (at != classes.end()) out[at - classes.begin()].copy_(probabilities[static_cast<int64_t>(i)]);
  }
  return out;
}

torch::Tensor classical_probabilities(const ClassicalModel& model, const torch::Tensor& data) {
  // The dereference relies on passing true, which makes classical_outputs set the probabilities.
  return *classical_outputs(model, data, true).probabilities;
}

torch::Tensor classical_predict(const ClassicalModel& model, const torch::Tensor& data) {
  return classical_outputs(model, data, false).map;
}

namespace {

GenericDict new_dict() { return GenericDict(c10::StringType::get(), c10::AnyType::get()); }

// An undefined tensor is stored as None, and classical_from_ivalue reads these keys as optional.
c10::IValue optional_tensor(const torch::Tensor& t) { return t.defined() ? c10::IValue(t) : c10::IValue(); }

using Reader = io::IValueReader;

}  // namespace

// The keys must stay in step with classical_from_ivalue. The SVM's C and gamma are written once,
// at the top level, and put back into its arrays on loading.
c10::IValue classical_to_ivalue(const ClassicalModel& m) {
  TORCH_CHECK(m.svm.has_value() != m.forest.has_value(), "classical_to_ivalue: the model holds no trained model");
  GenericDict d = new_dict();
  d.insert("kind", m.kind);
  d.insert("feature", m.feature);
  d.insert("spatial", m.spatial);
  d.insert("num_bands", m.num_bands);
  d.insert("classes", c10::List<int64_t>(m.classes));
  d.insert("feature_mean", m.scaling.mean);
  d.insert("feature_scale", m.scaling.scale);
  d.insert("c", m.c);
  d.insert("gamma", m.gamma);
  d.insert("spatial_weight", m.spatial_weight);
  d.insert("val_accuracy", m.val_accuracy);
  if (m.svm) {
    const SvmArrays& a = m.svm->arrays();
    GenericDict s = new_dict();
    s.insert("labels", c10::List<int64_t>(a.labels));
    s.insert("nr_sv", c10::List<int64_t>(a.nr_sv));
    s.insert("support_vectors", a.support_vectors);
    s.insert("sv_coef", a.sv_coef);
    s.insert("rho", a.rho);
    s.insert("prob_a", optional_tensor(a.prob_a));
    s.insert("prob_b", optional_tensor(a.prob_b));
    d.insert("svm", s);
    // Both keys are written for either kind, with None for the unused one, because loading looks
    // up both and compares them with the kind.
    d.insert("forest", c10::IValue());
  } else {
    const std::vector<uint8_t>& bytes = m.forest->bytes();
    GenericDict f = new_dict();
    f.insert("trees", m.forest->num_trees());
    f.insert("booster", torch::tensor(c10::ArrayRef<uint8_t>(bytes), torch::kUInt8));
    d.insert("svm", c10::IValue());
    d.insert("forest", f);
  }
  return d;
}

// Rebuilds the model written by classical_to_ivalue, checking each group of values before later
// steps depend on it: window and feature, then bands, which fix the feature count, then classes,
// scaling and the trained part.
ClassicalModel classical_from_ivalue(const c10::IValue& value, const std::string& what) {
  const Reader r{what};
  const GenericDict d = r.dict(value);
  ClassicalModel m;
  m.kind = r.text(d, "kind");
  if (std::find(model_names().begin(), model_names().end(), m.kind) == model_names().end()) {
    r.fail("unknown classical model '" + m.kind + "'");
  }
  m.feature = r.text(d, "feature");
  m.spatial = r.integer(d, "spatial");
  if (m.spatial < 1 || m.spatial % 2 == 0 || m.spatial > 4095) r.fail(fmt::format("'spatial' {} is not an odd window of 1 to 4095", m.spatial));
  // "spectrum" and window 1 must occur together: "spectrum" with 3 fails, and so does "mean" with
  // 1.
  if ((m.feature == "spectrum") != (m.spatial == 1) || (m.feature != "spectrum" && m.feature != "stacked" && m.feature != "mean")) {
    r.fail(fmt::format("feature '{}' with a window of {}: not a feature tovra makes", m.feature, m.spatial));
  }
  m.num_bands = r.integer(d, "num_bands");
  // The upper bound also keeps the doubling for stacked features far from overflow.
  if (m.num_bands < 1 || m.num_bands > (int64_t{1} << 20)) r.fail(fmt::format("'num_bands' {} is out of range", m.num_bands));
  m.classes = r.integers(r.at(d, "classes"), "classes");
  // is_sorted admits equal neighbours, so adjacent_find rules out duplicates. In ascending order,
  // checking the first class suffices to make all of them positive.
  if (m.classes.size() < 2 || !std::is_sorted(m.classes.begin(), m.classes.end()) ||
      std::adjacent_find(m.classes.begin(), m.classes.end()) != m.classes.end() || m.classes.front() < 1) {
    r.fail("'classes' must be two or more distinct positive classes, ascending");
  }
  const int64_t features = m.feature == "stacked" ? 2 * m.num_bands : m.num_bands;
  for (const char* key : {"feature_mean", "feature_scale"}) {
    const torch::Tensor t = r.tensor(d, key);
    if (!t.is_floating_point() || t.dim() != 1 || t.size(0) != features || !torch::isfinite(t).all().item<bool>()) {
      r.fail(fmt::format("'{}' must hold {} finite numbers", key, features));
    }
    (std::string(key) == "feature_mean" ? m.scaling.mean : m.scaling.scale) = t.to(torch::kFloat).contiguous();
  }
  if (!(m.scaling.scale > 0).all().item<bool>()) r.fail("'feature_scale' holds a scale that is not positive");
  m.c = r.real(d, "c");
  m.gamma = r.real(d, "gamma");
  // Informational after loading: the weight is already contained in feature_scale, and applying it
  // again would count it twice.
  m.spatial_weight = r.real(d, "spatial_weight");
  m.val_accuracy = r.real(d, "val_accuracy");
  const c10::IValue svm = r.at(d, "svm");
  const c10::IValue forest = r.at(d, "forest");
  if (m.kind == "svm") {
    if (svm.isNone() || !forest.isNone()) r.fail("an SVM needs 'svm' and no 'forest'");
    const GenericDict s = r.dict(svm);
    SvmArrays a;
    a.c = m.c;
    a.gamma = m.gamma;
    a.labels = r.integers(r.at(s, "labels"), "labels");
    a.nr_sv = r.integers(r.at(s, "nr_sv"), "nr_sv");
    a.support_vectors = r.tensor(s, "support_vectors");
    a.sv_coef = r.tensor(s, "sv_coef");
    a.rho = r.tensor(s, "rho");
    a.prob_a = r.tensor(s, "prob_a", /*optional=*/true);
    a.prob_b = r.tensor(s, "prob_b", /*optional=*/true);
    // The order must match as well as the values, since column i of the probabilities is taken to
    // be classes[i].
    if (a.labels != m.classes) r.fail("the SVM's labels are not the model's classes");
    m.svm = SvmModel::from_arrays(std::move(a), what + " SVM");
    if (m.svm->num_features() != features) {
      r.fail(fmt::format("the SVM has {} features where its scaling has {}", m.svm->num_features(), features));
    }
  } else {
    if (forest.isNone() || !svm.isNone()) r.fail("a forest needs 'forest' and no 'svm'");
    const GenericDict f = r.dict(forest);
    const torch::Tensor b = r.tensor(f, "booster");
    if (b.scalar_type() != torch::kUInt8 || b.dim() != 1) r.fail("'booster' is not a tensor of bytes");
    // Contiguity is needed because the bytes are copied out as one pointer range.
    const torch::Tensor c = b.contiguous();
    std::vector<uint8_t> bytes(c.data_ptr<uint8_t>(), c.data_ptr<uint8_t>() + c.numel());
    m.forest = ForestModel::from_bytes(std::move(bytes), features, static_cast<int64_t>(m.classes.size()), what + " forest");
    if (r.integer(f, "trees") != m.forest->num_trees()) r.fail("'trees' differs from the trees the forest holds");
  }
  return m;
}

namespace {

std::string features_text(int64_t spatial, const std::string& feature) {
  if (spatial == 1 || feature == "spectrum") return "spectra";
  const std::string mean = fmt::format("{} × {} mean spectra", spatial, spatial);
  return feature == "mean" ? mean : "spectra stacked with " + mean;
}

}  // namespace

std::string describe(const ClassicalOptions& o) {
  const std::string on = features_text(o.spatial, o.feature);
  if (o.model == "rf") return fmt::format("rf ({} trees a class) on {}", o.trees, on);
  const bool weighed = o.spatial > 1 && o.feature == "stacked";
  // The product is the size of the grid that fit_svm searches: 5 values of C, 4 of gamma and 3
  // weights give 60. Weights count only for stacked features, as in the search.
  return fmt::format("svm (RBF; C, gamma{} from a grid of {} on the validation pixels) on {}",
                     weighed ? " and the neighbourhood's weight" : "",
                     o.c_grid.size() * o.gamma_grid.size() * (weighed ? o.spatial_weights.size() : 1), on);
}

std::string describe(const ClassicalModel& m) {
  const std::string val = std::isfinite(m.val_accuracy) ? fmt::format("validation accuracy {:.4f}", m.val_accuracy)
                                                        : std::string("no validation pixels");
  if (m.svm) {
    // The weight is shown only if the features are still stacked after fitting; a winning weight
    // of 0 or ∞ has renamed the feature instead.
    return fmt::format("C {:g}, gamma {:.4g}{} ({}), {} support vectors", m.c, m.gamma,
                       m.feature == "stacked" ? fmt::format(", neighbourhood weight {:g}", m.spatial_weight) : "", val,
                       m.svm->arrays().support_vectors.size(0));
  }
  return fmt::format("{} trees ({})", m.forest->num_trees(), val);
}

// Entries that belong to one kind of model are left out for the other, not set to null.
nlohmann::json classical_json(const ClassicalModel& m) {
  nlohmann::json j = {{"kind", m.kind}, {"feature", m.feature}, {"spatial", m.spatial}, {"classes", m.classes}};
  if (m.svm) {
    j["C"] = m.c;
    j["gamma"] = m.gamma;
    if (m.feature == "stacked") j["spatial_weight"] = m.spatial_weight;
    j["support_vectors"] = m.svm->arrays().support_vectors.size(0);
  }
  if (m.forest) j["trees"] = m.forest->num_trees();
  // JSON has no NaN, so a missing validation accuracy is written as null.
  j["val_accuracy"] = std::isfinite(m.val_accuracy) ? nlohmann::json(m.val_accuracy) : nlohmann::json(nullptr);
  return j;
}

}  // namespace tovra::classical
