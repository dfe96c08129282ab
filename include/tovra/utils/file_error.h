// Errors about the files a reader was asked to open, by kind: missing, a folder, not
// readable. Each is a std::runtime_error with the reader's own message; Python sees them
// as FileNotFoundError, IsADirectoryError and PermissionError.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace tovra::utils {

class FileError : public std::runtime_error {
 public:
  enum class Kind { kMissing, kFolder, kNotReadable };
  FileError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

/// Throws FileError "cannot open '<path>': no such file", "…: it is a folder" or "…: permission
/// denied" unless `path` is a file this process may open for reading.
void check_readable(const std::filesystem::path& path);

}  // namespace tovra::utils
