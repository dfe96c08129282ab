/*
 * Checks the text the console helpers produce: style escapes, durations, the epoch bar and the
 * ensemble banners. Colour and live output are process-wide switches, so a test turns on what it
 * needs and the fixture turns both off again. With live output off, the epoch bar prints a plain
 * line for an epoch that has validation scores; with it on, the bar redraws one line after a
 * carriage return and remembers the latest scores between calls. Printed text is captured and then
 * searched, while the banner functions return strings that are searched directly.
 */
#include <gtest/gtest.h>

#include "support.h"
#include "tovra/utils/display.h"

namespace {

using namespace tovra::utils;
using tovra::testing::capture;
using tovra::testing::lines_of;

// Leaves the console settings as the test main() set them, whatever a test switched.
class DisplayTest : public ::testing::Test {
 protected:
  // Runs even when a failed ASSERT leaves the test body early, so the switches cannot leak into
  // the next test.
  void TearDown() override {
    set_color_enabled(false);
    set_live_output(false);
  }
};

TEST_F(DisplayTest, StyleTextsAreEscapesOnlyWhenColourIsOn) {
  set_color_enabled(true);
  EXPECT_EQ(BOLD, "\033[1m");
  EXPECT_EQ(RESET, "\033[0m");
  for (const std::string* s : {&CYAN, &GRAY, &GREEN, &YELLOW, &RED, &MAGENTA}) {
    EXPECT_EQ(s->rfind("\033[", 0), 0u);
  }
  EXPECT_EQ(_c("0.9123", GREEN), "\033[32m0.9123\033[0m");
  set_color_enabled(false);
  for (const std::string* s : {&BOLD, &CYAN, &GRAY, &GREEN, &YELLOW, &RED, &MAGENTA, &RESET}) {
    EXPECT_EQ(*s, "");
  }
  // GREEN is now empty, and _c has to drop the closing reset as well.
  EXPECT_EQ(_c("0.9123", GREEN), "0.9123");
}

TEST_F(DisplayTest, FormatDurationShowsLargerUnitsOnlyWhenNeeded) {
  // Zero units stay once a larger one is shown (3600 gives 1h 0m 0s), and hours do not roll over
  // into days: 90061 = 25 * 3600 + 60 + 1.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0s"}, {5, "5s"}, {59, "59s"}, {60, "1m 0s"}, {65, "1m 5s"},
      {3599, "59m 59s"}, {3600, "1h 0m 0s"}, {3725, "1h 2m 5s"}, {90061, "25h 1m 1s"}};
  for (const auto& [secs, text] : cases) EXPECT_EQ(format_duration(secs), text) << secs;
}

TEST_F(DisplayTest, EpochBarPrintsOnePlainLinePerValidatedEpochInLogs) {
  const auto out = capture([] {
    for (int64_t epoch = 1; epoch <= 5; ++epoch) {
      EpochBarOptions options;
      options.interval = 2;
      // Epochs 2, 4 and 5 carry scores, hence three lines; epochs 1 and 3 print nothing.
      if (epoch % 2 == 0 || epoch == 5) {
        options.val_loss = 0.5;
        options.oa = 0.91;
        options.miou = 0.81234;
        options.aa = 0.75;
        options.kappa = 0.7;
      }
      epoch_bar(epoch, 5, 1.0 / static_cast<double>(epoch), options);
    }
  });
  const auto lines = lines_of(out.out);
  ASSERT_EQ(lines.size(), 3u) << out.out;
  EXPECT_NE(lines[0].find("2/5"), std::string::npos);
  EXPECT_NE(lines[0].find("loss 0.5000"), std::string::npos);
  EXPECT_NE(lines[0].find("mIoU 0.8123"), std::string::npos);
  EXPECT_NE(lines[2].find("5/5"), std::string::npos);
  EXPECT_EQ(out.out.find('\r'), std::string::npos);
  EXPECT_EQ(out.out.find('\033'), std::string::npos);
}

TEST_F(DisplayTest, LiveBarRedrawsOneLineAndIsEndedBeforeTheNextPrint) {
  set_live_output(true);
  const auto out = capture([] {
    epoch_bar(1, 10, 0.9);
    // The fields are filled by position: the fourth value, 0.5, is the mIoU looked for below.
    epoch_bar(2, 10, 0.8, EpochBarOptions{2, 0.7, 0.6, 0.5, 0.4, 0.3});
    println("  early stop");
  });
  // Two redraws of one line, then a newline that ends the bar before the printed line.
  EXPECT_EQ(std::count(out.out.begin(), out.out.end(), '\r'), 2);
  const auto lines = lines_of(out.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("2/10"), std::string::npos);
  EXPECT_NE(lines[0].find("mIoU 0.5000"), std::string::npos);
  EXPECT_EQ(lines[1], "  early stop");
}

TEST_F(DisplayTest, LiveBarKeepsTheLatestValidationScoresOnLaterEpochs) {
  set_live_output(true);
  const auto out = capture([] {
    epoch_bar(1, 3, 0.9, EpochBarOptions{1, 0.7, 0.6, 0.5, 0.4, 0.3});
    epoch_bar(2, 3, 0.8);
  });
  // Looks at the last redraw alone, since the first one also holds the mIoU.
  const std::string last = out.out.substr(out.out.rfind('\r'));
  EXPECT_NE(last.find("mIoU 0.5000"), std::string::npos) << last;
}

TEST_F(DisplayTest, BannersNumberMembersFromOne) {
  // Member indices are passed from zero and shown from one: index 0 of 5 reads 1/5, and index 2 of
  // 3 below reads 3/3.
  EXPECT_NE(forest_banner(0, 5, 42, "root").find("Ensemble 1/5"), std::string::npos);
  EXPECT_NE(forest_banner(0, 5, 42, "root").find("seed 42"), std::string::npos);
  const std::string done = forest_done_line(2, 3, 0.812345, 120, 0.9, 0.85, 0.8, "1m 5s");
  EXPECT_NE(done.find("Ensemble 3/3"), std::string::npos);
  EXPECT_NE(done.find("0.8123"), std::string::npos);
  EXPECT_NE(done.find("epoch 120"), std::string::npos);
  EXPECT_NE(done.find("1m 5s"), std::string::npos);
  const std::string banner = node_banner("root_L", {3, 7, 12}, 4, 200, 5, "focal", 2.0, 100, 50);
  for (const char* piece : {"root_L", "3, 7, 12", "200", "focal", "100", "50"}) {
    EXPECT_NE(banner.find(piece), std::string::npos) << piece;
  }
}

}  // namespace
