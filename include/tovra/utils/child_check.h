// Some libraries tovra reads through crash inside their own parsers on damaged files (Debian's
// libhdf5 1.10 does, on a damaged group B-tree). A crash cannot be caught, so a file of that
// kind is read once in a child process first: if the child dies, the file is refused in one
// line and the calling process never hands it to that library.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovra::utils {

/// Runs `read` in a forked child with its output thrown away and the default handlers of
/// the crash signals (no fault handler or sanitizer report of the parent's runs for it).
/// Returns how the child died ("signal Segmentation fault", "status 1") when it crashed or
/// its exit status was other than 0, `problem_status` or one of `also_fine`; std::nullopt
/// when `read` returned.
/// `read` returns 0 when it read through and `problem_status` when the library reported a
/// problem (which the caller then meets, and reports, when it reads the file itself).
/// The fork happens on the calling thread: no other thread may be inside the same library
/// at that moment (tovra reads scene files from one thread). std::runtime_error when no
/// child can be started.
std::optional<std::string> crash_in_child(const std::function<int()>& read, int problem_status,
                                          const std::vector<int>& also_fine = {});

}  // namespace tovra::utils
