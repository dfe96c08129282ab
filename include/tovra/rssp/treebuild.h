// Building and checking class trees.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <torch/types.h>

#include "tovra/rssp/class_tree.h"

namespace tovra::rssp {

/// A binary class tree built from the training pixels' spectra: the mean spectrum of every
/// class, then, recursively, each set of classes is split in two by 2-means on the class
/// means (Euclidean distance), seeded with the two classes farthest apart; down to single
/// classes. Deterministic: ties go to the lower class id, and the left side is the one that
/// holds the lowest class id.
/// data (B, H, W); labels (H, W); train_coords (N, 2); classes: the classes to arrange (each
/// needs at least one training pixel, else std::invalid_argument naming it).
ClassTreeNode build_class_tree(const torch::Tensor& data, const torch::Tensor& labels,
                               const torch::Tensor& train_coords, const std::vector<int64_t>& classes);

/// Checks a tree given by the user against the scene's classes: every class exactly once
/// among the leaves, no class that the scene lacks, every inner node's classes the union of
/// its children's, and no node with an empty side (one child, or a child without classes).
/// std::invalid_argument naming `what` and the first problem.
void validate_class_tree(const ClassTreeNode& tree, const std::vector<int64_t>& classes,
                         const std::string& what);

/// The nodes of `tree` that are trained, in the order every tree run trains them (pre-order,
/// left before right), with their names: the root, named `root_name`, and every child with at
/// least two classes, the children of n named n_L and n_R (the names of model.pt, the
/// checkpoints and the history). The pointers point into `tree`.
std::vector<std::pair<std::string, const ClassTreeNode*>> trained_nodes(const ClassTreeNode& tree,
                                                                        const std::string& root_name = "root");

/// The tree drawn as indented lines, one node per line ("{1, 2, 3}", then "├─ L {1, 2}" …).
std::vector<std::string> describe_class_tree(const ClassTreeNode& tree);

}  // namespace tovra::rssp
