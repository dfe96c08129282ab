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

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void feed(const tovra::fuzz::NamedTarget& t, const std::string& bytes, const std::string& what) {
  SCOPED_TRACE(std::string(t.name) + ": " + what);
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
        const std::string bytes = read_bytes(entry.path());
        feed(t, bytes, entry.path().string());
        ++fed;
        // A file cut short is the commonest damage: every valid seed cut at a few lengths,
        // among them the fuzzers' own length limit.
        if (folder == seeds / t.name) {
          for (const std::size_t cut : {std::size_t{100}, std::size_t{4097}, bytes.size() / 2, std::size_t{65536},
                                        bytes.size() - 1}) {
            if (cut < bytes.size()) feed(t, bytes.substr(0, cut), entry.path().string() + " cut at " + std::to_string(cut));
          }
        }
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
