// Output files are written to a temporary name in their folder and renamed into place, so a
// reader never sees a half-written file and a failed write never clobbers the old one. A
// program that installs remove_temporaries_on_signals() also leaves no temporary behind when
// SIGINT or SIGTERM ends it mid-write.
//
// Inputs are read only from regular files: a FIFO would block a read and /dev/zero never
// ends, so both are refused in one line. And an output is never one of the inputs of the
// same command: check_output_apart() says which option names the file twice.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tovra::utils {

/// Calls `write` with a temporary path next to `path`, then renames it onto `path`.
/// If `write` throws, or the rename fails, the temporary file is removed and the error
/// propagates (as std::runtime_error naming `path` when the rename fails); `path` keeps
/// whatever it held before.
void write_atomically(const std::filesystem::path& path,
                      const std::function<void(const std::filesystem::path& tmp)>& write);

/// Writes `content` to `path` atomically (see write_atomically).
void write_text_atomically(const std::filesystem::path& path, const std::string& content);

/// Writes `content` to `path` only if no file of that name exists: the whole file is linked
/// into place (link(2) refuses an existing name), so of two processes that try at once exactly
/// one creates it and a reader never sees it half written. Returns false, writing nothing,
/// when `path` exists. std::runtime_error naming the file when it cannot be written.
bool create_text_file(const std::filesystem::path& path, const std::string& content);

/// Reads a whole regular file; std::runtime_error naming the file when it cannot be read or
/// is not a regular file (a folder, a FIFO, a device such as /dev/zero).
std::string read_text_file(const std::filesystem::path& path);

/// std::runtime_error naming `what` and the file when `path` exists but is not a regular file
/// (checked on what a symbolic link points to); nothing when it is one or does not exist.
void check_regular_file(const std::filesystem::path& path, const std::string& what);

/// Whether `a` and `b` name the same file: for files that exist, the same device and inode
/// (hard and symbolic links included); otherwise the same absolute path once the folders that
/// exist are resolved.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

/// An output of a command and the inputs it must not overwrite, each as (what, path), what
/// being the option's name as the caller's user knows it ("out", "--gt", …). Empty paths are
/// skipped. std::invalid_argument "<output what> '<path>' is the same file as <input what>:
/// writing it would destroy that input" for the first clash.
void check_output_apart(const std::string& output_what, const std::filesystem::path& output,
                        const std::vector<std::pair<std::string, std::filesystem::path>>& inputs);

/// Makes SIGINT and SIGTERM remove the temporary files of writes in progress before the
/// signal ends the process as it would have (the same status). For programs: a library host
/// that handles the signals itself (Python) keeps its own handlers.
void remove_temporaries_on_signals();

/// An exclusive advisory lock (flock) on a folder for the object's life; the kernel drops it
/// when the process ends, however it ends.
class FolderLock {
 public:
  /// The lock, or nullptr when another process (or another FolderLock) holds it. Where the
  /// file system has no locks, a lock that guards nothing (the caller's other checks remain).
  static std::unique_ptr<FolderLock> try_lock(const std::filesystem::path& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace tovra::utils
