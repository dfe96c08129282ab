/*
 * Replaces a file by filling a hidden temporary beside it and renaming that over the target;
 * creates a file only where its name is free by hard-linking such a temporary. Both writers record
 * the temporary in a fixed table while they work, and the signal handler walks that table to
 * delete leftovers once remove_temporaries_on_signals has installed it. The other functions read
 * text, turn away what is not a regular file, compare an output with its inputs and hold a lock on
 * a folder.
 */
#include "tovra/utils/atomic_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tovra::utils {
namespace fs = std::filesystem;

namespace {

// The temporary shares the target's folder because rename and link do not cross file systems. The
// process id separates processes, the counter threads and repeated writes: for out/map.tif in
// process 1234 the first name is out/.map.tif.tmp-1234-0.
fs::path temporary_sibling(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  const fs::path name = path.filename();
  const std::string tmp_name = "." + name.string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                               std::to_string(counter++);
  return path.parent_path() / tmp_name;
}

// The temporaries of writes in progress, for the signal handler: fixed slots that it reads
// without locks (a slot is published with its state set last, and cleared before reuse).
// GDAL keeps what a TIFF cannot hold in "<file>.aux.xml" beside the temporary: removed too.
struct TemporarySlot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 published
  char path[PATH_MAX + 16];
};
constexpr int kSlots = 64;
TemporarySlot temporary_slots[kSlots];

// Returns the slot for unregister_temporary, which ignores the -1 given here when the path is too
// long or no slot is free.
int register_temporary(const fs::path& tmp) {
  const std::string text = tmp.string();
  if (text.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    // Moving 0 to 1 claims the slot, so two threads cannot fill the same one and the handler skips
    // a half-copied path. The release store of 2 pairs with the handler's acquire load: seeing 2
    // means seeing the whole path.
    if (temporary_slots[i].state.compare_exchange_strong(expected, 1)) {
      std::memcpy(temporary_slots[i].path, text.c_str(), text.size() + 1);
      temporary_slots[i].state.store(2, std::memory_order_release);
      return i;
    }
  }
  return -1;  // more writes at once than slots: this one is not cleaned on a signal
}

void unregister_temporary(int slot) {
  if (slot >= 0) temporary_slots[slot].state.store(0, std::memory_order_release);
}

// Works with stack buffers and plain system calls: allocating a string inside a signal handler
// could deadlock on a lock that the interrupted code holds.
extern "C" void remove_temporaries_and_reraise(int signal_number) {
  const int saved = errno;
  for (auto& slot : temporary_slots) {
    if (slot.state.load(std::memory_order_acquire) != 2) continue;
    ::unlink(slot.path);
    char aux[PATH_MAX + 32];
    const std::size_t n = std::strlen(slot.path);
    std::memcpy(aux, slot.path, n);
    // Nine bytes: the suffix's eight and the terminating zero. A registered path has at most
    // PATH_MAX - 1 characters, so aux needs no more than PATH_MAX + 8.
    std::memcpy(aux + n, ".aux.xml", 9);
    ::unlink(aux);
  }
  errno = saved;
  // The signal's own action: the process ends with the status it would have had.
  struct sigaction dfl {};
  // The signal is blocked while its handler runs, so the raise takes effect when the handler
  // returns, with the default action already in place.
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signal_number, &dfl, nullptr);
  ::raise(signal_number);
}

std::runtime_error cannot_read(const fs::path& path, const std::string& why) {
  return std::runtime_error("cannot read '" + path.string() + "': " + why);
}

std::string file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a folder";
  if (S_ISFIFO(mode)) return "it is a FIFO, not a file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a file";
  if (S_ISSOCK(mode)) return "it is a socket, not a file";
  return "it is not a regular file";
}

}  // namespace

// The callback must leave a finished file at the path it is given; the rename then replaces an
// existing target in one step. If either throws, the temporary is removed and the target has not
// been replaced.
void write_atomically(const fs::path& path, const std::function<void(const fs::path&)>& write) {
  if (path.filename().empty()) {
    throw std::runtime_error("cannot write '" + path.string() + "': not a file name");
  }
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    throw std::runtime_error("cannot write '" + path.string() + "': folder '" + folder.string() +
                             "' does not exist");
  }
  const fs::path tmp = temporary_sibling(path);
  // Registered before the temporary exists, so a signal at an early moment of the write already
  // finds its name.
  const int slot = register_temporary(tmp);
  try {
    write(tmp);
    fs::rename(tmp, path);
  } catch (const fs::filesystem_error& e) {
    fs::remove(tmp, ec);
    unregister_temporary(slot);
    // The exception's full text could name the temporary, so only its reason is kept, next to the
    // path the caller asked for.
    throw std::runtime_error("cannot write '" + path.string() + "': " + e.code().message());
  } catch (...) {
    fs::remove(tmp, ec);
    unregister_temporary(slot);
    throw;
  }
  unregister_temporary(slot);
}

namespace {

void write_text(const fs::path& path, const fs::path& tmp, const std::string& content) {
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  if (!out) {
    throw std::runtime_error("cannot write '" + path.string() + "': " + std::strerror(errno));
  }
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so a full disk may show up only here; the stream is therefore
  // tested after it.
  out.close();
  if (!out) throw std::runtime_error("cannot write '" + path.string() + "': write failed");
}

}  // namespace

void write_text_atomically(const fs::path& path, const std::string& content) {
  write_atomically(path, [&](const fs::path& tmp) { write_text(path, tmp, content); });
}

bool create_text_file(const fs::path& path, const std::string& content) {
  bool created = false;
  // The temporary is complete before the name is linked to it, and then goes.
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const fs::path tmp = temporary_sibling(path);
  const int slot = register_temporary(tmp);
  std::error_code ec;
  try {
    write_text(path, tmp, content);
    // link fails with EEXIST instead of replacing, so testing the name and taking it are one step:
    // of two processes racing for a path, one gets true and the other false.
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      created = true;
    } else if (errno == EEXIST) {
      created = false;
    } else if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS || errno == EXDEV) {
      // A file system without hard links: an exclusive create, written in place.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno != EEXIST) {
        throw std::runtime_error("cannot write '" + path.string() + "': " + std::strerror(errno));
      }
      if (fd >= 0) {
        const char* p = content.data();
        std::size_t left = content.size();
        while (left > 0) {
          const ssize_t n = ::write(fd, p, left);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write '" + path.string() + "': write failed");
          }
          p += n;
          left -= static_cast<std::size_t>(n);
        }
        ::close(fd);
        created = true;
      }
    } else {
      throw std::runtime_error("cannot write '" + path.string() + "' in '" + folder.string() +
                               "': " + std::strerror(errno));
    }
  } catch (...) {
    fs::remove(tmp, ec);
    unregister_temporary(slot);
    throw;
  }
  // After a successful link the file has two names, and removing this one leaves path with its
  // content.
  fs::remove(tmp, ec);
  unregister_temporary(slot);
  return created;
}

std::string read_text_file(const fs::path& path) {
  // Opened without blocking (a FIFO would wait for a writer), then checked to be a file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw cannot_read(path, std::strerror(errno));
  struct stat st {};
  // Asks the open descriptor rather than the path, so the file checked is the one read even if the
  // name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    throw cannot_read(path, why);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw cannot_read(path, file_kind(st.st_mode));
  }
  std::string text;
  // The size is only a hint: the loop goes on until read returns 0, so a file that reports size 0
  // is still read.
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      throw cannot_read(path, why);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

void check_regular_file(const fs::path& path, const std::string& what) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;  // missing: the reader says so in its words
  if (!S_ISREG(st.st_mode)) {
    throw std::runtime_error("cannot read " + what + " '" + path.string() + "': " + file_kind(st.st_mode));
  }
}

// If both exist, the files themselves are compared, so a hard or symbolic link to the same file
// counts as the same. Otherwise normalised absolute paths decide: in /w, with no folder named out,
// out/../a.tif and a.tif both become /w/a.tif.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) {
    const bool same = fs::equivalent(a, b, ec);
    if (!ec) return same;
  }
  const fs::path ca = fs::weakly_canonical(fs::absolute(a, ec), ec);
  const fs::path cb = fs::weakly_canonical(fs::absolute(b, ec), ec);
  return ca.lexically_normal() == cb.lexically_normal();
}

void check_output_apart(const std::string& output_what, const fs::path& output,
                        const std::vector<std::pair<std::string, fs::path>>& inputs) {
  if (output.empty()) return;
  for (const auto& [what, input] : inputs) {
    if (input.empty()) continue;
    if (same_file(output, input)) {
      throw std::invalid_argument(output_what + " '" + output.string() + "' is the same file as " + what +
                                  ": writing it would destroy that input");
    }
  }
}

void remove_temporaries_on_signals() {
  struct sigaction action {};
  action.sa_handler = remove_temporaries_and_reraise;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction previous {};
    ::sigaction(signal_number, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) continue;  // started ignoring it (nohup, a shell's &): keep that
    ::sigaction(signal_number, &action, nullptr);
  }
}

// Does not wait: null means that the lock is held elsewhere. It belongs to this opening of the
// folder, so a second call in the same process gets null too while the first object holds the
// lock.
std::unique_ptr<FolderLock> FolderLock::try_lock(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open the folder '" + folder.string() + "': " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) {
      ::close(fd);
      return nullptr;
    }
    // No locks on this file system (some network ones): the lock guards nothing.
  }
  return std::unique_ptr<FolderLock>(new FolderLock(fd));
}

FolderLock::~FolderLock() { ::close(fd_); }

}  // namespace tovra::utils
