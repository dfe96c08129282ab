// The class tree that RSSP trains: every node holds a set of the scene's global classes and
// at most two children.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tovra::rssp {

/// A class tree nests at most this many levels below its root (a tree of 257 classes split
/// off one at a time; a balanced tree of 65,535 classes needs 16). Every reader of a tree
/// (tree.json, model.pt, Python's dicts) refuses a deeper one before walking it, since the
/// walks that train, describe and predict a tree recurse once per level.
inline constexpr int kMaxTreeDepth = 256;

/// One node: "classes" (global class numbers), "left" and "right" (children, or none).
/// A child that is absent (null) or an empty record (no classes) counts as no child.
struct ClassTreeNode {
  std::vector<int64_t> classes;
  std::shared_ptr<ClassTreeNode> left;
  std::shared_ptr<ClassTreeNode> right;
};

/// Whether `child` is a usable child: present and holding at least one class.
inline bool has_child(const std::shared_ptr<ClassTreeNode>& child) {
  return child != nullptr && !child->classes.empty();
}

}  // namespace tovra::rssp
