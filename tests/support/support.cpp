/*
 * Helpers for tests: a temporary folder that goes with its object, capture of what code or a shell
 * command prints, and lookups that return nullopt when optional data or Python modules are not
 * there.
 */
#include "support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <fstream>
#include <sstream>

namespace tovra::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() /
                         ("tovra-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    // create_directory returns false for a name that already exists, so a folder is never shared;
    // another random name is tried, up to 100 times.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form does not throw on a failed removal, which in a destructor would end the
  // process.
  fs::remove_all(path_, ec);
}

Captured capture_status(const std::function<int()>& body) {
  // Text still buffered from before would otherwise be flushed into the capture.
  std::fflush(stdout);
  std::fflush(stderr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Captured result;
  try {
    result.status = body();
  } catch (...) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    throw;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  result.out = ::testing::internal::GetCapturedStdout();
  result.err = ::testing::internal::GetCapturedStderr();
  return result;
}

// A file that cannot be opened gives an empty string, like an empty file.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A final newline adds no empty line: "a\nb\n" gives "a" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::optional<fs::path> data_file(const std::string& relative) {
  const char* env = std::getenv("TOVRA_DATA_DIR");
  if (env == nullptr || env[0] == '\0') return std::nullopt;
  fs::path path = fs::path(env) / relative;
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  return path;
}

Captured run_shell(const std::string& command) {
  Captured result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    result.status = -1;
    return result;
  }
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.out.append(buffer.data(), n);
  const int raw = ::pclose(pipe);
  // A command killed by a signal has no exit code and gives -1, as a failed popen does.
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

std::optional<std::string> python_with_torch() {
  // The imports are tried once per process and the answer is kept, as starting Python with torch
  // is slow.
  static const std::optional<std::string> python = []() -> std::optional<std::string> {
    const std::string candidate = "/usr/bin/python3";
    if (run_shell(candidate + " -c 'import torch, numpy, scipy.io'").status == 0) return candidate;
    return std::nullopt;
  }();
  return python;
}

}  // namespace tovra::testing
