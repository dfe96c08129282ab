/*
 * Tries a path before a reader does and turns the common failures into a FileError with a kind and
 * a plain message. It looks for a missing path or a folder first, then opens the file briefly to
 * test permission.
 */
#include "tovra/utils/file_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tovra::utils {

void check_readable(const std::filesystem::path& path) {
  const std::string head = "cannot open '" + path.string() + "': ";
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) throw FileError(FileError::Kind::kMissing, head + "no such file");
  if (status.type() == std::filesystem::file_type::directory) throw FileError(FileError::Kind::kFolder, head + "it is a folder");
  // Without blocking: opening a FIFO for reading would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  // Other open errors return without throwing, so a normal return does not prove that the file
  // opens.
  if (errno == EACCES || errno == EPERM) throw FileError(FileError::Kind::kNotReadable, head + "permission denied");
  if (errno == ENOENT) throw FileError(FileError::Kind::kMissing, head + "no such file");
}

}  // namespace tovra::utils
