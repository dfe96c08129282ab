// The class tree that RSSP trains: every node holds a set of the scene's global classes and
// at most two children.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tovra::rssp {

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
