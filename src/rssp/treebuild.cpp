/*
 * Derives a binary tree over the classes of a scene from their mean training spectra, and checks,
 * prints and lists such trees. build_class_tree averages the spectra once per class and hands the
 * means to split, which divides the classes in two and calls itself on both halves down to single
 * classes. validate_class_tree takes a tree from elsewhere as well: it checks each parent against
 * its children first, then the leaves against the scene. trained_nodes names nodes by their path
 * with _L and _R, the suffixes the tree descent also appends when it looks up a node.
 */
#include "tovra/rssp/treebuild.h"

#include <torch/torch.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

namespace tovra::rssp {
namespace {

using Means = std::map<int64_t, torch::Tensor>;  // class → mean spectrum (B,) double

double distance(const torch::Tensor& a, const torch::Tensor& b) { return (a - b).norm().item<double>(); }

// Two-means clustering in which the two seed classes never change sides. With one-band means 0, 1
// and 10 for classes 1, 2 and 3, the seeds are 1 and 3, class 2 joins 1, and the children are {1,
// 2} and {3}. Each side keeps its seed, so both are smaller than the parent and the recursion
// ends. `classes` must be ascending and each must have an entry in `means`.
ClassTreeNode split(const std::vector<int64_t>& classes, const Means& means) {
  ClassTreeNode node;
  node.classes = classes;
  if (classes.size() < 2) return node;
  // Seeds: the two classes farthest apart (the first such pair in ascending order).
  std::size_t a = 0, b = 1;
  // Below any distance, so a pair is taken even when all means coincide; the strict comparison
  // then keeps the first of equal pairs.
  double far = -1.0;
  for (std::size_t i = 0; i < classes.size(); ++i) {
    for (std::size_t j = i + 1; j < classes.size(); ++j) {
      const double d = distance(means.at(classes[i]), means.at(classes[j]));
      if (d > far) {
        far = d;
        a = i;
        b = j;
      }
    }
  }
  torch::Tensor centre_a = means.at(classes[a]);
  torch::Tensor centre_b = means.at(classes[b]);
  std::vector<int> side(classes.size(), 0);
  for (int iteration = 0; iteration < 100; ++iteration) {
    std::vector<int> next(classes.size());
    for (std::size_t i = 0; i < classes.size(); ++i) {
      next[i] = distance(means.at(classes[i]), centre_b) < distance(means.at(classes[i]), centre_a) ? 1 : 0;
    }
    next[a] = 0;  // the seeds keep their sides, so neither side empties
    next[b] = 1;
    // An unchanged assignment would give the same centres again, so the search has settled; the
    // loop bound ends it otherwise.
    if (next == side && iteration > 0) break;
    side = next;
    torch::Tensor sum_a = torch::zeros_like(centre_a), sum_b = torch::zeros_like(centre_b);
    int64_t n_a = 0, n_b = 0;
    for (std::size_t i = 0; i < classes.size(); ++i) {
      if (side[i] == 0) {
        sum_a += means.at(classes[i]);
        ++n_a;
      } else {
        sum_b += means.at(classes[i]);
        ++n_b;
      }
    }
    // The pinned seeds keep both counts at 1 or more, so neither division is by zero.
    centre_a = sum_a / static_cast<double>(n_a);
    centre_b = sum_b / static_cast<double>(n_b);
  }
  std::vector<int64_t> first, second;
  for (std::size_t i = 0; i < classes.size(); ++i) (side[i] == 0 ? first : second).push_back(classes[i]);
  // Both lists are still ascending, so front() is the smallest class of each side and the left
  // child gets the smaller one. Means 9, 0 and 10 for classes 1, 2 and 3 seed 2 and 3; class 1
  // joins 3, and the swap puts {1, 3} on the left.
  if (second.front() < first.front()) std::swap(first, second);
  node.left = std::make_shared<ClassTreeNode>(split(first, means));
  node.right = std::make_shared<ClassTreeNode>(split(second, means));
  return node;
}

// Repeated classes stay in the list, because validate_class_tree counts them.
void collect_leaves(const ClassTreeNode& node, std::vector<int64_t>& leaves) {
  if (!node.left && !node.right) {
    leaves.insert(leaves.end(), node.classes.begin(), node.classes.end());
    return;
  }
  if (node.left) collect_leaves(*node.left, leaves);
  if (node.right) collect_leaves(*node.right, leaves);
}

// Compares sorted lists, so the order of classes is free but repeats count: a parent {1, 2} over
// {1, 2} and {2} is rejected.
void check_node(const ClassTreeNode& node, const std::string& path, const std::string& what) {
  if (node.classes.empty()) throw std::invalid_argument(what + ": node " + path + " has no classes");
  if (static_cast<bool>(node.left) != static_cast<bool>(node.right)) {
    throw std::invalid_argument(what + ": node " + path + " has only one child; give both or none");
  }
  if (!node.left) return;
  std::vector<int64_t> children = node.left->classes;
  children.insert(children.end(), node.right->classes.begin(), node.right->classes.end());
  std::sort(children.begin(), children.end());
  std::vector<int64_t> own = node.classes;
  std::sort(own.begin(), own.end());
  if (children != own) {
    throw std::invalid_argument(what + ": the classes of node " + path +
                                fmt::format(" [{}]", fmt::join(own, ", ")) +
                                " are not those of its two children together" +
                                fmt::format(" [{}]", fmt::join(children, ", ")));
  }
  check_node(*node.left, path + "_L", what);
  check_node(*node.right, path + "_R", what);
}

void describe(const ClassTreeNode& node, const std::string& prefix, const std::string& label,
              std::vector<std::string>& lines) {
  lines.push_back(prefix + label + fmt::format("{{{}}}", fmt::join(node.classes, ", ")));
  if (!node.left && !node.right) return;
  // Below a left child the bar runs on to its right sibling; below a right child there is only
  // blank space, and the root, with no label, adds no indent.
  const std::string child_prefix = prefix + (label.empty() ? "" : (label.rfind("├", 0) == 0 ? "│  " : "   "));
  if (node.left) describe(*node.left, child_prefix, "├─ L ", lines);
  if (node.right) describe(*node.right, child_prefix, "└─ R ", lines);
}

}  // namespace

ClassTreeNode build_class_tree(const torch::Tensor& data, const torch::Tensor& labels,
                               const torch::Tensor& train_coords, const std::vector<int64_t>& classes) {
  TORCH_CHECK(data.dim() == 3 && labels.dim() == 2, "build_class_tree: expected (B, H, W) data and (H, W) labels");
  const torch::Tensor rows = train_coords.select(1, 0).to(torch::kLong);
  const torch::Tensor cols = train_coords.select(1, 1).to(torch::kLong);
  // Indexing gives (B, N); the transpose makes one row per training pixel, so the class mask picks
  // rows and mean(0) leaves one value per band.
  const torch::Tensor spectra = data.index({torch::indexing::Slice(), rows, cols}).t().to(torch::kDouble);
  const torch::Tensor at = labels.index({rows, cols}).to(torch::kLong);
  Means means;
  for (int64_t c : classes) {
    const torch::Tensor mask = at.eq(c);
    if (!mask.any().item<bool>()) {
      throw std::invalid_argument("class " + std::to_string(c) + " has no training pixel to build the class tree from");
    }
    means[c] = spectra.index({mask}).mean(0);
  }
  std::vector<int64_t> sorted = classes;
  std::sort(sorted.begin(), sorted.end());
  return split(sorted, means);
}

void validate_class_tree(const ClassTreeNode& tree, const std::vector<int64_t>& classes, const std::string& what) {
  check_node(tree, "root", what);
  std::vector<int64_t> leaves;
  collect_leaves(tree, leaves);
  std::map<int64_t, int> seen;
  // Needed besides check_node, which accepts a parent {1, 2, 2} over {1, 2} and {2}; here class 2
  // is counted twice.
  for (int64_t c : leaves) ++seen[c];
  const std::set<int64_t> scene(classes.begin(), classes.end());
  for (const auto& [c, count] : seen) {
    if (count > 1) throw std::invalid_argument(what + ": class " + std::to_string(c) + " is in more than one leaf");
    if (scene.count(c) == 0) throw std::invalid_argument(what + ": class " + std::to_string(c) + " is not a class of the scene");
  }
  for (int64_t c : classes) {
    if (seen.count(c) == 0) throw std::invalid_argument(what + ": class " + std::to_string(c) + " of the scene is in no leaf");
  }
}

std::vector<std::string> describe_class_tree(const ClassTreeNode& tree) {
  std::vector<std::string> lines;
  describe(tree, "", "", lines);
  return lines;
}

namespace {

// Lists a parent before its children and the left subtree before the right. The node it is first
// called with is listed whatever its size; below it, single-class children are skipped.
void collect_trained_nodes(const ClassTreeNode& node, const std::string& name,
                           std::vector<std::pair<std::string, const ClassTreeNode*>>& out) {
  out.emplace_back(name, &node);
  const std::pair<const std::shared_ptr<ClassTreeNode>*, const char*> children[] = {{&node.left, "_L"},
                                                                                   {&node.right, "_R"}};
  for (const auto& [child, suffix] : children) {
    if (has_child(*child) && (*child)->classes.size() >= 2) collect_trained_nodes(**child, name + suffix, out);
  }
}

}  // namespace

// The pointers refer into `tree`, which must outlive the result and keep its nodes in place.
std::vector<std::pair<std::string, const ClassTreeNode*>> trained_nodes(const ClassTreeNode& tree,
                                                                        const std::string& root_name) {
  std::vector<std::pair<std::string, const ClassTreeNode*>> out;
  collect_trained_nodes(tree, root_name, out);
  return out;
}

}  // namespace tovra::rssp
