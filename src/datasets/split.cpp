/*
 * Divides the pixels of an (H, W) label map into training, validation and test coordinates, or
 * reads such a division from a MAT file. make_split checks the settings and hands over to one
 * route; the tile, per-class and file routes here gather flat row-major indices (row * width +
 * column) and turn them into coordinates as their last step. The tile route, and the file route
 * when it must draw validation pixels, reseed the shared NumPy-style generator before shuffling
 * class by class in ascending label order, so both the seed and that order fix the result.
 */
#include "tovra/datasets/split.h"

#include <torch/torch.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <stdexcept>

#include "tovra/datasets/matfile.h"
#include "tovra/datasets/nprandom.h"

namespace tovra::datasets {
namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char above 127 can be, hence the
  // cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The variable of a split file for one set, by the names in common use.
std::optional<std::string> find_mask(const std::vector<MatEntry>& entries, const std::vector<std::string>& names) {
  // The order of the wanted names decides, not the order in the file: with both "TR" and
  // "train_mask" present, "train_mask" wins if it is listed first. The wanted names must be lower
  // case, since just the file's names are lowered.
  for (const std::string& wanted : names) {
    for (const MatEntry& e : entries) {
      if (lower(e.name) == wanted) return e.name;
    }
  }
  return std::nullopt;
}

}  // namespace

// Counts each class's pixels per set, in ascending label order. The labels must be int64, because
// their values are read through a raw int64 pointer.
std::vector<ClassCounts> split_counts(const PixelSplit& split, const torch::Tensor& labels) {
  std::map<int64_t, ClassCounts> counts;
  // Classes are entered from the label map first, so one that no set holds still gets a row of
  // zeros.
  const torch::Tensor present = std::get<0>(torch::_unique(labels.masked_select(labels.gt(0)), true));
  for (int64_t i = 0; i < present.numel(); ++i) {
    const int64_t c = present[i].item<int64_t>();
    counts[c].label = c;
  }
  // Pairs each coordinate list with the counter it feeds, so that one loop serves the three sets.
  const std::array<std::pair<const torch::Tensor*, int64_t ClassCounts::*>, 3> sets = {
      {{&split.train_coords, &ClassCounts::train}, {&split.val_coords, &ClassCounts::val},
       {&split.test_coords, &ClassCounts::test}}};
  for (const auto& [coords, member] : sets) {
    if (coords->size(0) == 0) continue;
    // Column 0 holds rows and column 1 holds columns. The result must be contiguous because the
    // loop below walks its memory directly.
    const torch::Tensor at = labels.index({coords->select(1, 0), coords->select(1, 1)}).contiguous();
    const int64_t* v = at.data_ptr<int64_t>();
    for (int64_t i = 0; i < at.numel(); ++i) {
      counts[v[i]].label = v[i];
      ++(counts[v[i]].*member);
    }
  }
  std::vector<ClassCounts> out;
  for (const auto& [c, n] : counts) out.push_back(n);
  return out;
}

// Deals whole tiles of block_size × block_size pixels to the sets, separately for each class. A
// class's pixels within one tile stay together, but the same tile can go to training for one class
// and to test for another.
PixelSplit disjoint_split(const torch::Tensor& labels, double train_ratio, double val_ratio, int64_t seed,
                          int64_t block_size) {
  TORCH_CHECK(labels.dim() == 2, "disjoint_split: labels must be (H, W), got ", labels.sizes());
  if (block_size < 1) throw std::invalid_argument("--block-size must be at least 1, got " + std::to_string(block_size));
  const torch::Tensor flat = labels.to(torch::kLong).contiguous().view(-1);
  const int64_t width = labels.size(1);
  // Rounds up so that a partial tile at the right edge has its own number: width 10 with blocks of
  // 4 gives 3 tiles per row.
  const int64_t tiles_per_row = (width + block_size - 1) / block_size;
  const int64_t* values = flat.data_ptr<int64_t>();
  // class → tile → its pixels of that class, row-major.
  std::map<int64_t, std::map<int64_t, std::vector<int64_t>>> by_class;
  for (int64_t i = 0; i < flat.numel(); ++i) {
    if (values[i] <= 0) continue;
    // With width 10 and blocks of 4, the pixel at row 5, column 9 has i = 59: tile row 59 / 10 / 4
    // = 1, tile column 9 / 4 = 2, so tile 1 * 3 + 2 = 5.
    const int64_t tile = (i / width / block_size) * tiles_per_row + (i % width) / block_size;
    by_class[values[i]][tile].push_back(i);
  }
  if (by_class.empty()) throw std::invalid_argument("the label map has no labelled pixel (no label above 0)");
  NumpyRandomState& rng = numpy_global_random();
  rng.seed(seed);
  std::vector<int64_t> train, val, test;
  for (auto& [label, tiles] : by_class) {
    std::vector<int64_t> order;
    int64_t n = 0;
    for (const auto& [tile, pixels] : tiles) {
      order.push_back(tile);
      n += static_cast<int64_t>(pixels.size());
    }
    rng.shuffle(order);
    // The targets are pixel counts, rounded down but at least 1, so a small class still asks for
    // training and validation pixels.
    const int64_t n_train = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(n) * train_ratio));
    const int64_t n_val = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(n) * val_ratio));
    std::vector<int64_t> cls_train, cls_val, cls_test;
    int64_t got_train = 0, got_val = 0;
    // Training fills first, then validation, and the rest is test. Tiles are not cut, so a set can
    // overshoot: with targets of 10 and 10 and tiles of 8 pixels, two tiles go to training (16),
    // two to validation (16), and the others to test. A class with a single tile goes wholly to
    // training.
    for (int64_t tile : order) {
      const std::vector<int64_t>& pixels = tiles[tile];
      std::vector<int64_t>* target = &cls_test;
      if (got_train < n_train) {
        target = &cls_train;
        got_train += static_cast<int64_t>(pixels.size());
      } else if (got_val < n_val) {
        target = &cls_val;
        got_val += static_cast<int64_t>(pixels.size());
      }
      target->insert(target->end(), pixels.begin(), pixels.end());
    }
    // Tiles arrive in shuffled order; sorting restores row-major order within the class before it
    // is appended.
    for (auto* set : {&cls_train, &cls_val, &cls_test}) std::sort(set->begin(), set->end());
    train.insert(train.end(), cls_train.begin(), cls_train.end());
    val.insert(val.end(), cls_val.begin(), cls_val.end());
    test.insert(test.end(), cls_test.begin(), cls_test.end());
  }
  return {coords_from_flat(train, width), coords_from_flat(val, width), coords_from_flat(test, width)};
}

// Uses the names read_split_file looks for first. The validation mask is written even when that
// set is empty, so reading the file back does not draw a new one from training.
void write_split_file(const fs::path& path, const PixelSplit& split, const torch::Tensor& labels) {
  write_mat_file(path, {{"train_mask", coords_to_mask(split.train_coords, labels).to(torch::kInt)},
                        {"val_mask", coords_to_mask(split.val_coords, labels).to(torch::kInt)},
                        {"test_mask", coords_to_mask(split.test_coords, labels).to(torch::kInt)}});
}

// Training and test masks are required. val_ratio and seed matter just when the file has no
// validation mask. The masks must fit the scene, agree with its labels and not overlap, or
// std::invalid_argument is thrown.
PixelSplit read_split_file(const fs::path& path, const torch::Tensor& labels, double val_ratio, int64_t seed) {
  const std::string what = "split file '" + path.string() + "'";
  const std::vector<MatEntry> entries = list_mat_variables(path);
  const auto train_name = find_mask(entries, {"train_mask", "tr", "train", "trainmask", "train_gt", "training"});
  const auto test_name = find_mask(entries, {"test_mask", "te", "test", "testmask", "test_gt", "testing"});
  const auto val_name = find_mask(entries, {"val_mask", "va", "val", "valmask", "val_gt", "validation"});
  if (!train_name || !test_name) {
    std::string names;
    for (const MatEntry& e : entries) names += (names.empty() ? "" : ", ") + e.name;
    throw std::invalid_argument(what + " needs a training and a test mask (train_mask/test_mask, TR/TE, …); it holds: " +
                                (names.empty() ? "nothing" : names));
  }
  const int64_t h = labels.size(0), w = labels.size(1);
  auto read_mask = [&](const std::string& name) {
    torch::Tensor mask = read_mat_variable(path, name);
    // The shape is checked before any arithmetic with the labels, where broadcasting could
    // otherwise accept a mask of another size.
    if (mask.dim() != 2 || mask.size(0) != h || mask.size(1) != w) {
      throw std::invalid_argument(what + ": mask '" + name + "' has shape " +
                                  fmt::format("({})", fmt::join(mask.sizes(), ", ")) +
                                  fmt::format(", but the scene has {} × {} pixels", h, w));
    }
    mask = mask.to(torch::kLong);
    // A 0/1 membership mask takes its classes from the ground truth.
    if (mask.max().item<int64_t>() <= 1 && labels.max().item<int64_t>() > 1) mask = mask.gt(0) * labels;
    // In a 0/1 mask expanded above, a marked pixel whose label is 0 has become 0 and drops out
    // here without an error. A mask with its own class numbers must match: 3 over a label of 2 is
    // counted as wrong.
    const torch::Tensor held = mask.gt(0);
    const torch::Tensor wrong = held.logical_and(mask.ne(labels));
    const int64_t bad = wrong.sum().item<int64_t>();
    if (bad > 0) {
      // torch::nonzero lists positions in row-major order, so this is the topmost, then leftmost,
      // disagreement.
      const torch::Tensor first = torch::nonzero(wrong)[0];
      const int64_t r = first[0].item<int64_t>(), c = first[1].item<int64_t>();
      throw std::invalid_argument(fmt::format(
          "{}: mask '{}' disagrees with the ground truth at {} pixels (first at row {}, column {}: {} in the mask, {} "
          "in the ground truth)",
          what, name, bad, r, c, mask[r][c].item<int64_t>(), labels[r][c].item<int64_t>()));
    }
    return mask;
  };
  const torch::Tensor train_mask = read_mask(*train_name);
  const torch::Tensor test_mask = read_mask(*test_name);
  torch::Tensor val_mask = val_name ? read_mask(*val_name) : torch::zeros_like(train_mask);
  const std::array<std::pair<std::pair<const torch::Tensor*, const torch::Tensor*>, std::string>, 3> pairs = {
      {{{&train_mask, &test_mask}, "training and test"},
       {{&train_mask, &val_mask}, "training and validation"},
       {{&val_mask, &test_mask}, "validation and test"}}};
  for (const auto& [masks, name] : pairs) {
    const int64_t both = masks.first->gt(0).logical_and(masks.second->gt(0)).sum().item<int64_t>();
    if (both > 0) throw std::invalid_argument(fmt::format("{}: {} pixels are in both the {} masks", what, both, name));
  }
  const int64_t width = labels.size(1);
  auto flat_of = [](const torch::Tensor& mask) {
    // nonzero returns an (n, 1) tensor for flat input; the last view makes it a plain list of
    // ascending indices.
    const torch::Tensor idx = torch::nonzero(mask.view(-1).gt(0)).view(-1);
    return std::vector<int64_t>(idx.data_ptr<int64_t>(), idx.data_ptr<int64_t>() + idx.numel());
  };
  std::vector<int64_t> train = flat_of(train_mask), val = flat_of(val_mask), test = flat_of(test_mask);
  if (!val_name) {
    // Validation pixels from each class's training pixels.
    const torch::Tensor flat_labels = labels.contiguous().view(-1);
    std::map<int64_t, std::vector<int64_t>> by_class;
    for (int64_t i : train) by_class[flat_labels[i].item<int64_t>()].push_back(i);
    NumpyRandomState& rng = numpy_global_random();
    rng.seed(seed);
    // The indices now live in by_class, so the list can be refilled with what validation leaves.
    train.clear();
    for (auto& [label, pixels] : by_class) {
      rng.shuffle(pixels);
      const auto n = static_cast<int64_t>(pixels.size());
      // A class with one pixel keeps it for training. With a ratio of 0.1, 2 pixels give max(1, 0)
      // = 1 for validation and 20 give 2.
      const int64_t n_val = n >= 2 ? std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(n) * val_ratio)) : 0;
      val.insert(val.end(), pixels.begin(), pixels.begin() + n_val);
      train.insert(train.end(), pixels.begin() + n_val, pixels.end());
    }
  }
  // Class by class, row-major within each class, as the dataset's own splits are.
  auto ordered = [&](std::vector<int64_t>& pixels) {
    const torch::Tensor flat_labels = labels.contiguous().view(-1);
    const int64_t* v = flat_labels.data_ptr<int64_t>();
    // Equal labels fall back to the flat index, so the order left by the shuffle above does not
    // show in the result.
    std::stable_sort(pixels.begin(), pixels.end(), [&](int64_t a, int64_t b) {
      return v[a] != v[b] ? v[a] < v[b] : a < b;
    });
    return coords_from_flat(pixels, width);
  };
  // An empty validation or test set is accepted; training must hold something.
  if (train.empty()) throw std::invalid_argument(what + ": the training mask holds no labelled pixel");
  return {ordered(train), ordered(val), ordered(test)};
}

// Cuts each class's shuffled pixels into consecutive slices: training, validation, then the rest
// for test. The slices cannot overlap.
PixelSplit per_class_split(const torch::Tensor& labels, int64_t train_per_class, int64_t val_per_class,
                           int64_t seed) {
  TORCH_CHECK(labels.dim() == 2, "per_class_split: labels must be (H, W), got ", labels.sizes());
  if (train_per_class < 1) {
    throw std::invalid_argument(fmt::format("--train-per-class must be at least 1, got {}", train_per_class));
  }
  if (val_per_class < 1) {
    throw std::invalid_argument(fmt::format(
        "--val-per-class must be at least 1 (validation chooses epochs and fits tree mode), got {}", val_per_class));
  }
  std::vector<int64_t> train, val, test;
  for (const auto& [label, pixels] : shuffled_pixels_by_class(labels, seed)) {
    const auto n = static_cast<int64_t>(pixels.size());
    int64_t n_train = train_per_class, n_val = val_per_class;
    // A lone pixel goes to training, leaving the class without validation or test pixels.
    if (n == 1) {
      n_train = 1, n_val = 0;
    } else if (n <= train_per_class + val_per_class) {
      // Too few: one pixel stays for test, so that the class can still be scored.
      const int64_t rest = n - 1;
      // Shares what is left in the requested proportion. Asking for 10 and 5 of a class with 9
      // pixels leaves rest = 8, so n_val = 8 * 5 / 15 = 2, n_train = 6 and one is for test. With 2
      // pixels, rest is 1 and goes to training.
      n_val = rest >= 2 ? std::max<int64_t>(1, rest * val_per_class / (train_per_class + val_per_class)) : 0;
      n_train = rest - n_val;
    }
    train.insert(train.end(), pixels.begin(), pixels.begin() + n_train);
    val.insert(val.end(), pixels.begin() + n_train, pixels.begin() + n_train + n_val);
    test.insert(test.end(), pixels.begin() + n_train + n_val, pixels.end());
  }
  const int64_t width = labels.size(1);
  return {coords_from_flat(train, width), coords_from_flat(val, width), coords_from_flat(test, width)};
}

// Names the mode the settings lead to, a file before a per-class count before the stated mode. It
// does not reject conflicting or unknown settings; make_split does.
std::string effective_mode(const SplitSettings& settings) {
  if (!settings.file.empty()) return "file";
  if (settings.train_per_class > 0) return "per_class";
  return settings.mode;
}

PixelSplit make_split(const torch::Tensor& labels, const SplitSettings& settings) {
  // Testing for non-zero, not for above zero, sends a negative count to per_class_split, which
  // reports it. Mode "per_class" with a count of 0 ends in the same error.
  if (settings.train_per_class != 0 || settings.mode == "per_class") {
    if (!settings.file.empty()) {
      throw std::invalid_argument("--train-per-class draws a split; it cannot be combined with a split file (--split)");
    }
    if (settings.mode == "disjoint") {
      throw std::invalid_argument(
          "--train-per-class draws pixels, not tiles; it cannot be combined with --split-mode disjoint");
    }
    return per_class_split(labels, settings.train_per_class, settings.val_per_class, settings.seed);
  }
  // A given file takes precedence over mode "random" or "disjoint".
  if (!settings.file.empty() || settings.mode == "file") {
    if (settings.file.empty()) throw std::invalid_argument("split mode 'file' needs a split file");
    return read_split_file(settings.file, labels, settings.val_ratio, settings.seed);
  }
  if (settings.mode == "random") {
    return split_labelled_pixels(labels, settings.train_ratio, settings.val_ratio, settings.seed);
  }
  if (settings.mode == "disjoint") {
    return disjoint_split(labels, settings.train_ratio, settings.val_ratio, settings.seed, settings.block_size);
  }
  throw std::invalid_argument("split mode must be 'random', 'disjoint', 'per_class' or 'file', got '" + settings.mode +
                              "'");
}

}  // namespace tovra::datasets
