// The pickle inside a torch.save archive, checked and put into the form LibTorch reads.
//
// LibTorch's unpickler trusts its input: a REDUCE on an empty stack or an odd SETITEMS
// reads outside its stack, a memo index of four billion allocates without bound, a list
// appended to itself never ends. And it reads only what LibTorch's own pickler writes, so
// the file Python's `torch.save(model.state_dict(), path)` writes (an OrderedDict, with its
// `_metadata` attribute and single-entry dicts as SETITEM) comes back as None.
//
// normalise_torch_pickle walks the opcodes once with a model of the unpickler's stack (as
// Python's unpickler keeps it: MARK opens a new frame) and its memo, refuses what LibTorch
// could not read safely, and rewrites Python's forms into LibTorch's:
//   - `collections.OrderedDict()` becomes an empty dict, and the attributes Python sets on
//     it afterwards (BUILD: a state dict's `_metadata`, versions of modules) are dropped
//     (LibTorch read every OrderedDict as None, which only a tensor's unused hooks survive);
//   - SETITEM and APPEND become SETITEMS and APPENDS of one entry;
//   - integers Python writes as LONG1 of fewer than eight bytes are widened to eight.
// Anything else passes through unchanged, so tovra's own files read as they always did.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovra::io {

/// Objects nest at most this deep in a pickle tovra reads (a state dict nests three levels,
/// a model bundle about eight).
inline constexpr int kMaxPickleDepth = 256;

/// And hold at most this many objects, counting a shared one wherever it appears (a state
/// dict holds a few hundred, a bundle of many members some ten thousand).
inline constexpr uint64_t kMaxPickleObjects = uint64_t{1} << 24;

/// The pickle (protocol 2, the data.pkl of an archive) in the form LibTorch's unpickler
/// reads. std::runtime_error saying what is wrong and at which byte otherwise.
std::string normalise_torch_pickle(std::string_view pickle);

}  // namespace tovra::io
