// Every input that ever crashed a fuzzer, and the fuzzers' seeds, through the same entry
// points: each must come back (with or without an error), never crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support.h"
#include "targets.h"

namespace {

namespace fs = std::filesystem;

void feed(const tovra::fuzz::NamedTarget& t, const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  SCOPED_TRACE(std::string(t.name) + ": " + file.string());
  t.target(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(FuzzRegressions, KeptCrashersAndSeedsComeBack) {
  tovra::testing::TempDir seeds;
  tovra::fuzz::write_seeds(seeds.path().string());
  int fed = 0;
  for (const auto& t : tovra::fuzz::all_targets()) {
    for (const fs::path& folder : {fs::path(TOVRA_SOURCE_DIR) / "tests" / "fuzz" / t.name, seeds / t.name}) {
      if (!fs::is_directory(folder)) continue;
      for (const auto& entry : fs::directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        feed(t, entry.path());
        ++fed;
      }
    }
    // Empty and one-byte inputs too.
    const uint8_t one = 0;
    t.target(&one, 0);
    t.target(&one, 1);
  }
  EXPECT_GE(fed, 10);
}

}  // namespace
