// Weights in PyTorch's own file format.
//
// Files are written with torch::pickle_save, the zip-pickle format of Python's torch.save,
// so `torch.load(path)` in Python returns a plain dict of tensors under the module's own
// parameter and buffer names (spectral_3d.stack.0.block.1.running_mean, …), and a file that
// Python saved with `torch.save(model.state_dict(), path)` (or a plain dict, or from a GPU)
// loads here; tovra/io/torch_pickle.h says how. LibTorch's own archive format
// (torch::save(module)) is never used: Python cannot read it as a state dict.
//
// Every reader of such files (weights, checkpoints, model.pt, workers' results) reads each
// stored block once however many tensors name it, holds all tensors together to the file's
// bytes (a tensor counted wherever it appears) and every tensor to the block it lies in, and
// allocates at most twice the file's size while reading (io/allocation_budget.h); only
// regular files are read.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <ATen/core/ivalue.h>
#include <torch/nn/module.h>
#include <torch/ordered_dict.h>
#include <torch/types.h>

namespace tovra::io {

/// Ordered name → tensor map, in the order of PyTorch's state_dict().
using StateDict = torch::OrderedDict<std::string, torch::Tensor>;

/// The module's parameters and buffers in PyTorch's state_dict() order: module by module in
/// pre-order, each module's own parameters, then its own buffers. The tensors are the live
/// ones (not copies).
StateDict state_dict(const torch::nn::Module& module);

/// Detached CPU copies of every entry, independent of the module.
StateDict cpu_state_dict(const torch::nn::Module& module);

/// A deep copy: every tensor detached, moved to the CPU and cloned.
StateDict cpu_copy(const StateDict& state);

/// Copies `state` into the module's parameters and buffers, converting dtype and device as
/// needed. Every name must match and every shape agree: std::invalid_argument naming
/// `what` and the first missing, unexpected or mis-shaped entry otherwise.
void load_state_dict(torch::nn::Module& module, const StateDict& state,
                     const std::string& what = "module");

/// The names and shapes of a state dict, in its order.
using StateShapes = std::vector<std::pair<std::string, std::vector<int64_t>>>;
StateShapes shapes_of(const StateDict& state);

/// The check of load_state_dict alone: `state` has exactly the names of `expected` (a
/// module's) with the same shapes; std::invalid_argument as there otherwise.
void check_state_dict_fits(const StateShapes& expected, const StateDict& state, const std::string& what);

/// Writes `state` as a dict of tensors in PyTorch's format (atomically).
void save_state_dict(const StateDict& state, const std::filesystem::path& path);

/// Reads a dict of tensors written by save_state_dict or by Python's torch.save.
/// std::runtime_error naming the file when it cannot be read or holds something else.
StateDict load_state_dict_file(const std::filesystem::path& path);

/// Any value (dicts, lists, tensors, numbers, strings, None) in PyTorch's format (atomically).
void save_ivalue(const c10::IValue& value, const std::filesystem::path& path);

/// Reads a value written by save_ivalue or by Python's torch.save (containers, numbers,
/// strings, tensors; an OrderedDict as a dict), every tensor on the CPU.
c10::IValue load_ivalue(const std::filesystem::path& path);

/// The bytes save_ivalue writes, and a value read back from such bytes through the same
/// bounded reader as files (std::runtime_error naming `what` for bytes it cannot read).
std::vector<char> ivalue_bytes(const c10::IValue& value);
c10::IValue ivalue_from_bytes(const std::vector<char>& bytes, const std::string& what);

/// A state dict as a dict value, and back (std::invalid_argument when `value` is not a dict
/// of string → tensor).
c10::IValue to_ivalue(const StateDict& state);
StateDict state_dict_from_ivalue(const c10::IValue& value, const std::string& what);

}  // namespace tovra::io
