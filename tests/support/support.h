// Shared helpers of the test suite: temporary folders, console capture, the data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovra::testing {

/// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// What a piece of code printed on standard output and standard error.
struct Captured {
  std::string out;
  std::string err;
  int status = 0;  ///< the returned status, when the code returns one
};

/// Runs `body` with standard output and standard error captured.
Captured capture_status(const std::function<int()>& body);

/// Same for a body that returns nothing or something other than a status.
template <class F>
Captured capture(F&& body) {
  if constexpr (std::is_same_v<decltype(body()), int>) {
    return capture_status(std::forward<F>(body));
  } else {
    return capture_status([&] {
      body();
      return 0;
    });
  }
}

/// A whole file's bytes (empty when it cannot be read).
std::string read_bytes(const std::filesystem::path& path);

/// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

/// The public scenes' folder from TOVRA_DATA_DIR when it holds `relative`; nullopt otherwise.
std::optional<std::filesystem::path> data_file(const std::string& relative);

/// Debian's Python with NumPy, SciPy and PyTorch, when it is there.
std::optional<std::string> python_with_torch();

/// Runs a command through the shell; returns its exit status and what it printed.
Captured run_shell(const std::string& command);

}  // namespace tovra::testing

/// Skips the test with a message when a public scene file is absent.
#define TOVRA_REQUIRE_DATA(var, relative)                                                  \
  const auto var##_opt = ::tovra::testing::data_file(relative);                            \
  if (!var##_opt) {                                                                        \
    GTEST_SKIP() << "scene file '" << (relative)                                           \
                 << "' not found: set TOVRA_DATA_DIR to the folder of the public scenes"; \
  }                                                                                        \
  const std::filesystem::path var = *var##_opt
