#include "vesklib/log/repeated_lines.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/log_capture.h"

namespace vesk::log {
namespace {

using namespace std::chrono_literals;
using Clock = RepeatedLines::Clock;

class RepeatedLinesTest : public ::testing::Test {
 protected:
  RepeatedLines lines_{[this] { return now_; }};
  Clock::time_point now_ = Clock::time_point(1h);
  ScopedCapture capture_{Level::kDebug};
};

TEST_F(RepeatedLinesTest, SuffixCountsWithThousandsSeparators) {
  EXPECT_EQ(RepeatedLines::Suffix(9999, 60s), " \xE2\x80\xA6 and 9,999 more like this in the last 60 s");
  EXPECT_EQ(RepeatedLines::Suffix(1, 60s), " \xE2\x80\xA6 and 1 more like this in the last 60 s");
  EXPECT_EQ(RepeatedLines::Suffix(1234567, 60s), " \xE2\x80\xA6 and 1,234,567 more like this in the last 60 s");
  EXPECT_EQ(RepeatedLines::Suffix(100, 60s), " \xE2\x80\xA6 and 100 more like this in the last 60 s");
}

// A flood of 10,000 lines over two minutes: the first line, one a minute with the count,
// and nothing else.
TEST_F(RepeatedLinesTest, FloodWritesFirstLineThenOnePerMinuteWithTheCount) {
  int written = 0;
  for (int i = 0; i < 10000; ++i) {
    written += lines_.Write("corrupted", Level::kError, "dropped message " + std::to_string(i));
    now_ += 12ms;  // 10,000 lines in 120 s
  }
  EXPECT_EQ(written, 2);
  const auto all = capture_.sink().Lines();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[0].find("dropped message 0 "), std::string::npos) << all[0];
  EXPECT_EQ(all[0].find("more like this"), std::string::npos);
  // 60 s after the first, with the 4,999 left out in between.
  EXPECT_NE(all[1].find("dropped message 5000 \xE2\x80\xA6 and 4,999 more like this in the last 60 s"), std::string::npos)
      << all[1];

  // The rest of the flood is summed up once its minute has passed.
  now_ -= 12ms;  // back to the time of the last line
  EXPECT_EQ(lines_.Flush(), 0) << "not before the minute is over";
  now_ += 60s;
  EXPECT_EQ(lines_.Flush(), 1);
  EXPECT_TRUE(capture_.sink().Contains("dropped message 9999 \xE2\x80\xA6 and 4,999 more like this in the last 60 s"));
  EXPECT_EQ(lines_.Flush(), 0) << "a count is summed up once";
}

TEST_F(RepeatedLinesTest, KindsAreLimitedApartAndKeepTheirLevel) {
  EXPECT_TRUE(lines_.Write("spool", Level::kError, "spool write failed"));
  EXPECT_TRUE(lines_.Write("upload", Level::kWarning, "upload failed"));
  EXPECT_FALSE(lines_.Write("spool", Level::kError, "spool write failed"));
  EXPECT_FALSE(lines_.Write("upload", Level::kWarning, "upload failed"));
  EXPECT_FALSE(lines_.Write("upload", Level::kWarning, "upload failed"));
  now_ += 61s;
  EXPECT_EQ(lines_.Flush(), 2);
  EXPECT_EQ(capture_.sink().Count("spool write failed \xE2\x80\xA6 and 1 more"), 1);
  EXPECT_EQ(capture_.sink().Count("upload failed \xE2\x80\xA6 and 2 more"), 1);
  EXPECT_EQ(capture_.sink().Count("ERRO"), 2);
  EXPECT_EQ(capture_.sink().Count("WARN"), 2);
}

// A line that comes back after a quiet minute is written as it is: nothing was left out.
TEST_F(RepeatedLinesTest, LineAfterAQuietMinuteCarriesNoCount) {
  EXPECT_TRUE(lines_.Write("k", Level::kError, "once"));
  now_ += 90s;
  EXPECT_TRUE(lines_.Write("k", Level::kError, "again"));
  EXPECT_EQ(capture_.sink().Count("more like this"), 0);
}

}  // namespace
}  // namespace vesk::log
