// The classical models: features, the SVM and the forest against scikit-learn, the model's
// form in model.pt and its defences against damage.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "support.h"
#include "tovra/classical/classical.h"
#include "tovra/data/sample_scene.h"
#include "tovra/datasets/cubeset.h"
#include "tovra/io/weights.h"

namespace {

namespace fs = std::filesystem;
using namespace tovra::classical;
using GenericDict = c10::impl::GenericDict;
using tovra::testing::TempDir;

// A scene of tovra's sample generator, normalised as a run normalises it, with a split.
struct Scene {
  // The data is bands × height × width, the labels height × width with class ids.
  torch::Tensor data, labels;
  tovra::datasets::PixelSplit split;
};

// Makes a scene of 40 × 36 pixels, 16 bands and 5 classes; the tests below rely on these sizes in
// their expected shapes and counts.
Scene sample_scene(double train_ratio = 0.1, double noise = 0.03) {
  tovra::data::SampleSceneOptions o;
  o.height = 40;
  o.width = 36;
  o.bands = 16;
  o.classes = 5;
  o.noise = noise;
  const tovra::data::SampleScene s = tovra::data::make_sample_scene(o);
  // The generator gives height × width × bands, while the classical functions take the bands
  // first.
  torch::Tensor cube = s.cube.to(torch::kFloat).permute({2, 0, 1}).contiguous();
  // One mean and one deviation serve the whole cube, so the bands keep their relative levels. The
  // false asks for the population deviation, which divides by n.
  cube = (cube - cube.mean()) / cube.std(false);
  const torch::Tensor labels = s.labels.to(torch::kLong);
  return {cube, labels, tovra::datasets::split_labelled_pixels(labels, train_ratio, train_ratio, 42)};
}

// Takes coordinates as N × 2 rows of (row, column) and gives N labels in the same order. The two
// index tensors are paired element by element, not crossed.
torch::Tensor labels_at(const torch::Tensor& labels, const torch::Tensor& coords) {
  return labels.index({coords.select(1, 0), coords.select(1, 1)}).contiguous();
}

TEST(ClassicalFeatures, WindowMeansAreCutAtTheBorderAndStackAfterTheSpectrum) {
  const torch::Tensor image = torch::arange(9, torch::kFloat).view({1, 3, 3});
  // 0 1 2 / 3 4 5 / 6 7 8: a corner's 3 × 3 window holds four pixels, an edge's six.
  const torch::Tensor expected = torch::tensor({2.0f, 2.5f, 3.0f, 3.5f, 4.0f, 4.5f, 5.0f, 5.5f, 6.0f}).view({1, 3, 3});
  // The corner's mean is (0 + 1 + 3 + 4) / 4 = 2, and that of the pixel to its right is (0 + 1 + 2
  // + 3 + 4 + 5) / 6 = 2.5. Padding with zeros would give lower values at the border.
  EXPECT_TRUE(torch::allclose(window_mean(image, 3), expected));
  EXPECT_TRUE(torch::equal(window_mean(image, 1), image));
  const torch::Tensor stacked = feature_image(image, 3, "stacked");
  ASSERT_EQ(stacked.sizes(), (c10::IntArrayRef{2, 3, 3}));
  EXPECT_TRUE(torch::equal(stacked[0], image[0]));
  EXPECT_TRUE(torch::allclose(stacked[1], expected[0]));
  EXPECT_EQ(feature_image(image, 3, "mean").size(0), 1);
  EXPECT_EQ(feature_image(image, 1, "stacked").size(0), 1);  // a window of 1 is the spectrum alone
  // Coordinates are (row, column): pixel (2, 1) has the value 7, and its cut window holds 3 to 8,
  // whose mean is 5.5.
  const torch::Tensor at = features_at(stacked, torch::tensor({{0, 0}, {2, 1}}, torch::kLong));
  EXPECT_TRUE(torch::allclose(at, torch::tensor({{0.0f, 2.0f}, {7.0f, 5.5f}})));

  // Windows of a scene (strips, tiles, single pixels at corners) give the whole scene's features.
  const torch::Tensor cube = torch::randn({3, 17, 13});
  // The reader's arguments are top, bottom, left and right in scene coordinates, with bottom and
  // right exclusive.
  const WindowReader read = [&](int64_t t, int64_t b, int64_t l, int64_t r) {
    return cube.slice(1, t, b).slice(2, l, r);
  };
  const torch::Tensor whole = feature_image(cube, 5, "stacked");
  // A window of 5 reaches 2 pixels past the part asked for. The part of rows 5 to 8 and columns 2
  // to 10 thus depends on rows 3 to 10 and columns 0 to 12, while the other parts touch the
  // scene's border, where the means are cut.
  for (const auto& [t, b, l, r] : std::vector<std::array<int64_t, 4>>{{0, 17, 0, 13}, {0, 4, 0, 13}, {5, 9, 2, 11},
                                                                     {16, 17, 12, 13}, {0, 1, 0, 1}}) {
    const torch::Tensor part = features_of_window(read, 17, 13, t, b, l, r, 5, "stacked");
    // Three bands and three means make 6 channels. The crop is flattened row by row and turned
    // into one row per pixel, the layout features_of_window returns.
    const torch::Tensor want = whole.slice(1, t, b).slice(2, l, r).reshape({6, -1}).t();
    // The comparison is exact, so a mean must not depend on which window it was computed in, not
    // even by rounding.
    EXPECT_TRUE(torch::equal(part, want)) << t << " " << b << " " << l << " " << r;
  }
}

TEST(ClassicalFeatures, ScalingIsOverEveryRowAndKeepsConstantFeatures) {
  const torch::Tensor x = torch::tensor({{1.0f, 5.0f}, {2.0f, 5.0f}, {3.0f, 5.0f}, {4.0f, 5.0f}});
  // The first column has mean 2.5 and population variance (2.25 + 0.25 + 0.25 + 2.25) / 4 = 1.25.
  // The constant column has deviation 0 and gets scale 1 instead, so standardising it gives 0 and
  // not a division by zero.
  const FeatureScaling s = fit_scaling(x);
  EXPECT_TRUE(torch::allclose(s.mean, torch::tensor({2.5f, 5.0f})));
  EXPECT_TRUE(torch::allclose(s.scale, torch::tensor({std::sqrt(1.25f), 1.0f})));
  EXPECT_TRUE(torch::allclose(standardise(x, s).select(1, 1), torch::zeros({4})));
}

TEST(ClassicalFeatures, BadWindowsAndFeaturesAreRefused) {
  // Zero, a negative and an even size are refused, and so is 4097, which is odd but above the
  // largest window of 4095.
  for (int64_t n : {0, -1, 4, 4097}) {
    EXPECT_THROW(check_window(n), std::invalid_argument) << n;
  }
  try {
    check_feature("emp");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "feature must be 'stacked' or 'mean', got 'emp'");
  }
}

// Narrows the Python found by the support code to one that can also import scikit-learn, judged by
// the command's exit status. Without either it gives nullopt, on which the caller skips its test.
std::optional<std::string> python_with_sklearn() {
  const auto python = tovra::testing::python_with_torch();
  if (!python || tovra::testing::run_shell(*python + " -c 'import sklearn'").status != 0) return std::nullopt;
  return python;
}

// Trains an SVM here and passes the same features, labels, C and gamma to a Python script through
// a temporary folder, then compares solver results closely and whole-model accuracies within a
// margin.
TEST(ClassicalModels, DecideAsScikitLearnDoesAndScoreAsWell) {
  const auto python = python_with_sklearn();
  if (!python) GTEST_SKIP() << "/usr/bin/python3 with torch and scikit-learn is not installed (scripts/setup installs python3-sklearn)";
  const Scene scene = sample_scene(0.05, 0.03);
  // The spectra, standardised as fit_classical standardises them.
  const torch::Tensor image = feature_image(scene.data, 1, "stacked");
  // The image is flattened to one row per pixel, so the scaling is fitted on every pixel of the
  // scene and not on the training pixels alone.
  const FeatureScaling scaling = fit_scaling(image.reshape({image.size(0), -1}).t());
  auto x = [&](const torch::Tensor& coords) { return standardise(features_at(image, coords), scaling); };
  const torch::Tensor x_train = x(scene.split.train_coords), y_train = labels_at(scene.labels, scene.split.train_coords);
  const torch::Tensor x_test = x(scene.split.test_coords), y_test = labels_at(scene.labels, scene.split.test_coords);
  SvmParameters p;
  p.c = 10.0;
  // A window of 1 leaves the 16 bands as features, so gamma is 1 / 16 = 0.0625.
  p.gamma = 1.0 / static_cast<double>(x_train.size(1));
  const SvmModel svm = SvmModel::train(x_train, y_train, p);

  TempDir dir;
  // The value type is Any because the dict mixes tensors with plain doubles.
  GenericDict io(c10::StringType::get(), c10::AnyType::get());
  io.insert("x_train", x_train);
  io.insert("y_train", y_train);
  io.insert("x_val", x(scene.split.val_coords));
  io.insert("y_val", labels_at(scene.labels, scene.split.val_coords));
  io.insert("x_test", x_test);
  io.insert("y_test", y_test);
  io.insert("c", p.c);
  io.insert("gamma", p.gamma);
  tovra::io::save_ivalue(io, dir / "features.pt");
  const auto run = tovra::testing::run_shell(*python + " " + TOVRA_SOURCE_DIR + "/tests/interop/classical_sklearn.py " +
                                             dir.path().string());
  // The script leaves its results as sklearn.pt in the same folder, so the test must stop here
  // when it fails.
  ASSERT_EQ(run.status, 0) << run.out;
  const GenericDict sk = tovra::io::load_ivalue(dir / "sklearn.pt").toGenericDict();

  // The same problem solved the same way: the same support vectors, coefficients and decisions.
  const SvmArrays& a = svm.arrays();
  const torch::Tensor n_support = sk.at("n_support").toTensor();
  // Compares the support vector counts class by class, not just their total.
  EXPECT_EQ(std::vector<int64_t>(n_support.data_ptr<int64_t>(), n_support.data_ptr<int64_t>() + n_support.numel()), a.nr_sv);
  // scikit-learn adds its intercept to the decision value, where the LIBSVM form subtracts rho;
  // hence the minus sign.
  EXPECT_TRUE(torch::allclose(sk.at("intercept").toTensor(), -a.rho, 1e-6, 1e-8));
  EXPECT_TRUE(torch::allclose(sk.at("dual_coef").toTensor(), a.sv_coef, 1e-6, 1e-8));
  EXPECT_TRUE(torch::equal(svm.predict(x_test), sk.at("svm_decisions").toTensor()));

  // The models a run trains (the SVM's setting chosen on the validation pixels) score as the
  // issue's references do on the same pixels: the SVM within a point; XGBoost's forest, which
  // grows a tree a class where scikit-learn's grows one over all classes, within five (it
  // scored 2–4 points lower on scenes like this one with a few training pixels a class; on
  // Salinas-A at 1 % from 3 points lower to 1 higher seed by seed, README).
  const torch::Tensor test = scene.split.test_coords;
  // Classifies the whole scene, then scores only the test pixels against their class ids.
  auto accuracy = [&](const ClassicalModel& m) {
    return labels_at(classical_predict(m, scene.data), test).eq(y_test).to(torch::kDouble).mean().item<double>();
  };
  ClassicalOptions o;
  const double ours_svm = accuracy(fit_classical(scene.data, scene.labels, scene.split.train_coords, scene.split.val_coords, o));
  o.model = "rf";
  const double ours_rf = accuracy(fit_classical(scene.data, scene.labels, scene.split.train_coords, scene.split.val_coords, o));
  const double sk_svm = sk.at("svm_accuracy").toDouble(), sk_rf = sk.at("rf_accuracy").toDouble();
  // If the reference got nearly every pixel right, the margins below would tell little about the
  // models.
  EXPECT_LT(sk_svm, 0.999) << "the scene is too easy to compare on";
  EXPECT_GE(ours_svm, sk_svm - 0.01) << "scikit-learn's SVC " << sk_svm;
  EXPECT_GE(ours_rf, sk_rf - 0.05) << "scikit-learn's RandomForestClassifier " << sk_rf;
}

// The model after the way through model.pt: its value, PyTorch's bytes and back.
ClassicalModel through_file(const ClassicalModel& m) {
  // The round trip runs through bytes in memory, so no file is written.
  const std::vector<char> bytes = tovra::io::ivalue_bytes(classical_to_ivalue(m));
  return classical_from_ivalue(tovra::io::ivalue_from_bytes(bytes, "bytes"), "model.pt");
}

// One parameter set of the suite below: the name becomes part of the test's name, and spatial is
// the window size.
struct ModelCase {
  std::string name, model, feature;
  int64_t spatial;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ModelCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class ClassicalModelCases : public ::testing::TestWithParam<ModelCase> {};

// Fits one model and demands identical maps and probabilities from it, from its stored form, and
// from reading the scene by windows with two threads.
TEST_P(ClassicalModelCases, PredictTheSameAfterModelPtOnAnyThreadsAndByWindows) {
  const ModelCase& mc = GetParam();
  const Scene scene = sample_scene();
  ClassicalOptions o;
  o.model = mc.model;
  o.spatial = mc.spatial;
  o.feature = mc.feature;
  o.trees = 50;
  const ClassicalModel m = fit_classical(scene.data, scene.labels, scene.split.train_coords, scene.split.val_coords, o);
  EXPECT_EQ(m.classes, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(m.num_bands, 16);
  EXPECT_GE(m.val_accuracy, 0.8);
  const ClassicalOutputs out = classical_outputs(m, scene.data, true);
  ASSERT_EQ(out.map.sizes(), (c10::IntArrayRef{40, 36}));
  ASSERT_EQ(out.probabilities->sizes(), (c10::IntArrayRef{5, 40, 36}));
  // The five channels are class probabilities, so they must sum to 1 at each pixel, within a small
  // tolerance.
  EXPECT_TRUE(torch::allclose(out.probabilities->sum(0), torch::ones({40, 36}), 1e-4, 1e-4));
  const torch::Tensor classes = torch::tensor(m.classes, torch::kLong);
  // argmax gives a channel from 0 to 4; indexing the class list turns it into a class id, so
  // channel 4 becomes class 5.
  const torch::Tensor by_probability = classes.index({out.probabilities->argmax(0)});
  if (m.forest) {
    EXPECT_TRUE(torch::equal(out.map, by_probability));
  } else {
    // The SVM's map is its votes; its probabilities mostly agree with them.
    EXPECT_GT(out.map.eq(by_probability).to(torch::kDouble).mean().item<double>(), 0.9);
  }

  // Channels in another order of classes, 0 for one the model does not know.
  const torch::Tensor over = probabilities_over(m, *out.probabilities, {5, 1, 9});
  // Class 5 sits in channel 4 and class 1 in channel 0. Class 9 is not in the model, so its
  // channel must be all zero.
  EXPECT_TRUE(torch::equal(over[0], (*out.probabilities)[4]));
  EXPECT_TRUE(torch::equal(over[1], (*out.probabilities)[0]));
  EXPECT_EQ(over[2].abs().max().item<float>(), 0.0f);

  const ClassicalModel back = through_file(m);
  EXPECT_EQ(back.kind, m.kind);
  EXPECT_EQ(back.feature, m.feature);
  EXPECT_EQ(back.classes, m.classes);
  // Doubles are compared exactly here: storing the model must not round its settings.
  EXPECT_EQ(back.c, m.c);
  EXPECT_EQ(back.gamma, m.gamma);
  EXPECT_EQ(back.spatial_weight, m.spatial_weight);
  const ClassicalOutputs again = classical_outputs(back, scene.data, true);
  EXPECT_TRUE(torch::equal(again.map, out.map));
  EXPECT_TRUE(torch::equal(*again.probabilities, *out.probabilities));

  const WindowReader read = [&](int64_t t, int64_t b, int64_t l, int64_t r) {
    return scene.data.slice(1, t, b).slice(2, l, r);
  };
  // The thread count belongs to the process, so it is put back after the run for the tests that
  // follow.
  const int threads = at::get_num_threads();
  at::set_num_threads(2);
  const ClassicalOutputs windows = classical_outputs(m, read, 40, 36, true);
  at::set_num_threads(threads);
  EXPECT_TRUE(torch::equal(windows.map, out.map));
  EXPECT_TRUE(torch::equal(*windows.probabilities, *out.probabilities));
}

// The prefix is empty, so a test's name ends in the case's own name, such as svm_mean. These names
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(, ClassicalModelCases,
                         ::testing::Values(ModelCase{"svm_spectra", "svm", "stacked", 1},
                                           ModelCase{"svm_stacked", "svm", "stacked", 3},
                                           ModelCase{"svm_mean", "svm", "mean", 5},
                                           ModelCase{"rf_stacked", "rf", "stacked", 3}),
                         [](const auto& info) { return info.param.name; });

// Wide fields on the left, one-pixel stripes of the same three classes on the right: the
// validation pixels lie inside the wide fields, where every setting is right, so the
// validation score ties; the window mean mixes the stripes' classes into one. The training pixels'
// folds must then choose a setting that still tells the stripes apart (the order alone
// chose the window mean).
TEST(ClassicalModels, SettingsTiedOnValidationAreToldApartByTheTrainingPixelsFolds) {
  const int64_t h = 24, w = 48, bands = 8;
  torch::manual_seed(3);
  torch::Tensor labels = torch::zeros({h, w}, torch::kLong);
  // Columns 0 to 23 form three fields of 8 columns, and from column 24 on the classes repeat 1, 2,
  // 3. Column 17 gets 1 + 17 / 8 = 3, column 25 gets 1 + 1 % 3 = 2.
  for (int64_t c = 0; c < w; ++c) labels.select(1, c).fill_(c < 24 ? 1 + c / 8 : 1 + (c - 24) % 3);
  torch::Tensor data = 0.05 * torch::randn({bands, h, w});
  for (int64_t k = 1; k <= 3; ++k) {
    const torch::Tensor in_class = labels.eq(k).to(torch::kFloat);
    // Class k raises bands 2k and 2k + 1 by 1: bands 2 and 3 for class 1, bands 6 and 7 for class
    // 3. Bands 0 and 1 hold noise alone. The slice is a view, so the addition writes into data.
    data.slice(0, 2 * k, 2 * k + 2) += in_class;
  }
  data = (data - data.mean()) / data.std(false);
  std::vector<int64_t> train, val, test;
  // The two outermost rows at the top and bottom are left out of the split, so a window of 3
  // around a chosen pixel is not cut there.
  for (int64_t r = 2; r < h - 2; ++r) {
    for (int64_t c = 0; c < w; ++c) {
      // Columns 3 and 4 are the middle of a field of 8. A window of 3 around them covers at most
      // columns 2 to 5, so it holds one class only.
      const bool wide_inside = c < 24 && c % 8 >= 3 && c % 8 <= 4;
      if (wide_inside && r % 6 == 2) {
        // Rows 2, 8, 14 and 20 with six middle columns give 24 validation pixels, none of them in
        // the stripes.
        val.insert(val.end(), {r, c});
      } else if ((wide_inside && r % 6 == 4) || (c >= 26 && c < 34 && r % 4 == 0)) {
        // Training takes 18 pixels from the wide fields (rows 4, 10 and 16) and 40 from the
        // stripes (5 rows of 8 columns). Only the stripes can show that the window mean loses the
        // classes.
        train.insert(train.end(), {r, c});
      } else if (c >= 36) {
        // Testing starts at column 36, two columns after the last training stripe, so windows of 3
        // around training and test pixels do not overlap.
        test.insert(test.end(), {r, c});
      }
    }
  }
  const auto coords = [](const std::vector<int64_t>& v) {
    return torch::tensor(v, torch::kLong).view({-1, 2});
  };
  ClassicalOptions o;
  o.spatial = 3;  // every window across the stripes holds one pixel of each class
  const ClassicalModel m = fit_classical(data, labels, coords(train), coords(val), o);
  // A perfect score confirms the setup: the chosen setting is right on every validation pixel, so
  // validation gives no reason to prefer another.
  EXPECT_EQ(m.val_accuracy, 1.0);
  const torch::Tensor stripes = coords(test);
  const double stripe_accuracy =
      classical_predict(m, data).index({stripes.select(1, 0), stripes.select(1, 1)}).eq(labels_at(labels, stripes))
          .to(torch::kDouble).mean().item<double>();
  // With the window mean alone the three stripe classes look alike and accuracy would fall far
  // below this limit. The message names the chosen setting to make a failure readable.
  EXPECT_GT(stripe_accuracy, 0.95) << "feature " << m.feature << ", weight " << m.spatial_weight;
}

TEST(ClassicalModels, FittingRefusesWhatItCannotTrain) {
  const Scene scene = sample_scene();
  // The mask keeps the training rows whose label is 1, which leaves a valid N × 2 tensor that
  // holds a single class.
  const torch::Tensor one_class = scene.split.train_coords.index(
      {labels_at(scene.labels, scene.split.train_coords).eq(1)});
  // Each entry pairs a call with the full text of its error, compared for equality, so rewording a
  // message means changing it here too.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { fit_classical(scene.data, scene.labels, one_class, scene.split.val_coords); },
       "a classical model needs training pixels of two classes at least, got 1"},
      {[&] {
         ClassicalOptions o;
         o.spatial = 4;
         fit_classical(scene.data, scene.labels, scene.split.train_coords, scene.split.val_coords, o);
       },
       "spatial must be an odd window size of 1 to 4095 pixels, got 4"},
      {[&] {
         ClassicalOptions o;
         o.model = "knn";
         fit_classical(scene.data, scene.labels, scene.split.train_coords, scene.split.val_coords, o);
       },
       "the classical model must be 'svm' or 'rf', got 'knn'"},
      {[&] {
         ClassicalOptions o;
         // The first value is usable and the second is not, so the grid must be checked as a whole
         // and not just up to its first setting.
         o.c_grid = {10.0, -1.0};
         fit_classical(scene.data, scene.labels, scene.split.train_coords, scene.split.val_coords, o);
       },
       "SVM: the C grid holds -1, not a positive number"},
  };
  for (const auto& [call, message] : cases) {
    try {
      call();
      ADD_FAILURE() << "no error for: " << message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // Without validation pixels the first setting of the grid's order is taken.
  const ClassicalModel m = fit_classical(scene.data, scene.labels, scene.split.train_coords,
                                         torch::empty({0, 2}, torch::kLong));
  EXPECT_EQ(m.c, 100.0);
  // With no pixels to score there is no accuracy, and the model says so with NaN. NaN differs from
  // itself, so isnan is needed instead of a comparison.
  EXPECT_TRUE(std::isnan(m.val_accuracy));
}

// A damage done to a stored model's dict, and the words its refusal must hold.
struct Damage {
  std::string name;
  // Edits the dict in place. A GenericDict is a handle to shared storage, so the change is seen
  // through the value it came from.
  std::function<void(GenericDict&)> apply;
  std::string message;
};

// Returns a handle to the nested dict and not a copy, so inserting into the result changes the
// parent too. It throws when the entry is not a dict.
GenericDict child(GenericDict& d, const char* key) { return d.at(key).toGenericDict(); }

// The forest's UBJSON bytes, edited as JSON.
void edit_booster(GenericDict& d, const std::function<void(nlohmann::json&)>& edit) {
  GenericDict f = child(d, "forest");
  // The bytes are read below as one pointer range, which needs contiguous storage.
  const torch::Tensor b = f.at("booster").toTensor().contiguous();
  nlohmann::json j = nlohmann::json::from_ubjson(std::vector<uint8_t>(b.data_ptr<uint8_t>(), b.data_ptr<uint8_t>() + b.numel()));
  edit(j);
  const std::vector<uint8_t> bytes = nlohmann::json::to_ubjson(j);
  // Encoding again may change the length, so the tensor is replaced rather than overwritten.
  // torch::tensor copies the bytes, and the vector can go out of scope.
  f.insert_or_assign("booster", torch::tensor(c10::ArrayRef<uint8_t>(bytes), torch::kUInt8));
}

// Returns a reference into j, so an edit through it lands in the document that edit_booster
// encodes again.
nlohmann::json& first_tree(nlohmann::json& j) { return j["learner"]["gradient_booster"]["model"]["trees"][0]; }

// Fits one SVM and one forest, applies each damage to a fresh copy of the stored form, and expects
// a refusal that starts with the caller's label and names the fault.
TEST(ClassicalModels, DamagedModelsAreRefusedNamingWhatIsWrong) {
  const Scene scene = sample_scene();
  ClassicalOptions o;
  // With 16 bands a window of 3 gives 32 stacked features, the number the scaling and split cases
  // below are written for.
  o.spatial = 3;
  o.spatial_weights = {1.0};  // stacked features, whatever the validation pixels say
  const ClassicalModel svm = fit_classical(scene.data, scene.labels, scene.split.train_coords, scene.split.val_coords, o);
  o.model = "rf";
  o.trees = 5;
  const ClassicalModel rf = fit_classical(scene.data, scene.labels, scene.split.train_coords, scene.split.val_coords, o);
  // Builds a damage that replaces one top-level entry. The key and value are captured by copy
  // because the returned function outlives this call.
  const auto set = [](const char* key, c10::IValue v) { return [key, v](GenericDict& d) { d.insert_or_assign(key, v); }; };
  const auto set_svm = [](const char* key, c10::IValue v) {
    return [key, v](GenericDict& d) { child(d, "svm").insert_or_assign(key, v); };
  };
  // The expected numbers follow from the fit: 16 bands and 16 means make 32 scales, and 5 classes
  // make 5 · 4 / 2 = 10 pairs, each with its own rho. Changing the scene or the window changes
  // these messages.
  const std::vector<Damage> svm_cases = {
      {"unknown kind", set("kind", std::string("knn")), "unknown classical model 'knn'"},
      {"even window", set("spatial", int64_t{4}), "'spatial' 4 is not an odd window"},
      {"unknown feature", set("feature", std::string("emp")), "feature 'emp' with a window of 3"},
      {"classes out of order", set("classes", c10::List<int64_t>({2, 1, 3, 4, 5})), "distinct positive classes, ascending"},
      {"scaling of another size", set("feature_scale", torch::ones({16})), "'feature_scale' must hold 32 finite numbers"},
      {"a zero scale", set("feature_scale", torch::zeros({32})), "a scale that is not positive"},
      {"no svm", set("svm", c10::IValue()), "an SVM needs 'svm' and no 'forest'"},
      {"negative gamma", set("gamma", -1.0), "gamma must be positive"},
      {"rho of another size", set_svm("rho", torch::zeros({3}, torch::kDouble)), "'rho' must be a float tensor of shape (10)"},
      {"support counts off", set_svm("nr_sv", c10::List<int64_t>({1, 1, 1, 1, 1})), "but 'nr_sv' sums to 5"},
      {"labels off", set_svm("labels", c10::List<int64_t>({1, 2, 3, 4, 6})), "the SVM's labels are not the model's classes"},
      {"support vectors of NaN",
       [](GenericDict& d) {
         // Shape and type stay as they were, so only a check of the values themselves can refuse
         // this.
         GenericDict s = child(d, "svm");
         s.insert_or_assign("support_vectors", s.at("support_vectors").toTensor().clone().fill_(NAN));
       },
       "'support_vectors' holds values that are not finite"},
      {"not a dict", [](GenericDict& d) { d.insert_or_assign("svm", int64_t{3}); }, "expected a dict"},
      {"missing key", [](GenericDict& d) { static_cast<void>(d.erase("num_bands")); }, "missing key 'num_bands'"},
  };
  // These cases edit the trees inside the booster as well as the dict around it. Features count
  // from 0 to 31, so a split on 32 is the first out of range, and a right child of 0 would lead
  // back to the root.
  const std::vector<Damage> forest_cases = {
      {"bytes cut short",
       [](GenericDict& d) {
         GenericDict f = child(d, "forest");
         f.insert_or_assign("booster", f.at("booster").toTensor().slice(0, 0, 100).clone());
       },
       "not an XGBoost model"},
      {"bytes of another type",
       [](GenericDict& d) { child(d, "forest").insert_or_assign("booster", torch::zeros({8}, torch::kFloat)); },
       "'booster' is not a tensor of bytes"},
      {"a child out of range",
       [](GenericDict& d) { edit_booster(d, [](nlohmann::json& j) { first_tree(j)["left_children"][0] = 100000; }); },
       "node 0 has children out of order or range"},
      {"a child before its parent",
       [](GenericDict& d) { edit_booster(d, [](nlohmann::json& j) { first_tree(j)["right_children"][0] = 0; }); },
       "node 0 has children out of order or range"},
      {"a split on a feature it lacks",
       [](GenericDict& d) { edit_booster(d, [](nlohmann::json& j) { first_tree(j)["split_indices"][0] = 32; }); },
       "splits on feature 32 of 32"},
      {"an array short of a node",
       [](GenericDict& d) {
         // Removing one entry leaves this array one shorter than the tree's other per-node arrays.
         edit_booster(d, [](nlohmann::json& j) { first_tree(j)["split_conditions"].erase(0); });
       },
       "'split_conditions' does not have one entry per node"},
      {"a parent out of range",
       [](GenericDict& d) { edit_booster(d, [](nlohmann::json& j) { first_tree(j)["parents"][1] = -5; }); },
       "node 1 has a parent that does not hold it"},
      {"trees out of order",
       [](GenericDict& d) { edit_booster(d, [](nlohmann::json& j) { first_tree(j)["id"] = 3; }); },
       "the trees' ids are out of order"},
      {"a model of other classes", set("classes", c10::List<int64_t>({1, 2, 3, 4})), "not a model of 4 classes"},
      {"another tree count", [](GenericDict& d) { child(d, "forest").insert_or_assign("trees", int64_t{7}); },
       "'trees' differs from the trees the forest holds"},
  };
  // Pointers are paired so that neither the models nor the case lists are copied.
  for (const auto& [model, cases] : {std::make_pair(&svm, &svm_cases), std::make_pair(&rf, &forest_cases)}) {
    for (const Damage& damage : *cases) {
      // A deep copy: the dicts of a value are shared.
      c10::IValue value = tovra::io::ivalue_from_bytes(tovra::io::ivalue_bytes(classical_to_ivalue(*model)), "bytes");
      // d shares its storage with value, so the damage done through d is what
      // classical_from_ivalue reads below.
      GenericDict d = value.toGenericDict();
      damage.apply(d);
      try {
        classical_from_ivalue(value, "'model.pt' classical model");
        // Records the failure without leaving the loop, so one accepted damage does not hide the
        // cases after it.
        ADD_FAILURE() << damage.name << ": accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(damage.message), std::string::npos) << damage.name << ": " << e.what();
        // The label passed to classical_from_ivalue must open the message, so that a user sees
        // which model was refused.
        EXPECT_EQ(std::string(e.what()).rfind("'model.pt' classical model", 0), 0u) << damage.name << ": " << e.what();
      }
    }
  }
}

}  // namespace
