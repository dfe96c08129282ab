// Output files are written to a temporary name in their folder and renamed into place, so a
// reader never sees a half-written file and a failed write never clobbers the old one.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace tovra::utils {

/// Calls `write` with a temporary path next to `path`, then renames it onto `path`.
/// If `write` throws, or the rename fails, the temporary file is removed and the error
/// propagates (as std::runtime_error naming `path` when the rename fails); `path` keeps
/// whatever it held before.
void write_atomically(const std::filesystem::path& path,
                      const std::function<void(const std::filesystem::path& tmp)>& write);

/// Writes `content` to `path` atomically (see write_atomically).
void write_text_atomically(const std::filesystem::path& path, const std::string& content);

/// Reads a whole file; std::runtime_error naming the file when it cannot be read.
std::string read_text_file(const std::filesystem::path& path);

}  // namespace tovra::utils
