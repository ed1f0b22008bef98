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

// A flood of 10,000 lines of one cause over two minutes: the first line, one a minute
// with the count, and nothing else.
TEST_F(RepeatedLinesTest, FloodWritesFirstLineThenOnePerMinuteWithTheCount) {
  int written = 0;
  for (int i = 0; i < 10000; ++i) {
    written += lines_.Write("corrupted", Level::kError, "dropped message: no type");
    now_ += 12ms;  // 10,000 lines in 120 s
  }
  EXPECT_EQ(written, 2);
  const auto all = capture_.sink().Lines();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[0].find("dropped message: no type"), std::string::npos) << all[0];
  EXPECT_EQ(all[0].find("more like this"), std::string::npos);
  // 60 s after the first, with the 4,999 left out in between.
  EXPECT_NE(all[1].find("dropped message: no type \xE2\x80\xA6 and 4,999 more like this in the last 60 s"),
            std::string::npos)
      << all[1];

  // The rest of the flood is summed up once its minute has passed.
  now_ -= 12ms;  // back to the time of the last line
  EXPECT_EQ(lines_.Flush(), 0) << "not before the minute is over";
  now_ += 60s;
  EXPECT_EQ(lines_.Flush(), 1);
  EXPECT_EQ(capture_.sink().Count("dropped message: no type \xE2\x80\xA6 and 4,999 more like this in the last 60 s"), 2);
  EXPECT_EQ(lines_.Flush(), 0) << "a count is summed up once";
}

// The partner answers 301, then 404, then 500 within a second: each new cause is written
// at once, not held back behind the first; the 301's repeats are still counted.
TEST_F(RepeatedLinesTest, NewCauseOfAKindIsWrittenAtOnce) {
  EXPECT_TRUE(lines_.Write("upload failed", Level::kError, "HTTP publish error. code = 301"));
  EXPECT_FALSE(lines_.Write("upload failed", Level::kError, "HTTP publish error. code = 301"));
  now_ += 100ms;
  EXPECT_TRUE(lines_.Write("upload failed", Level::kError, "HTTP publish error. code = 404"));
  now_ += 100ms;
  EXPECT_TRUE(lines_.Write("upload failed", Level::kError, "HTTP publish error. code = 500"));
  EXPECT_FALSE(lines_.Write("upload failed", Level::kError, "HTTP publish error. code = 500"));
  // Back to an earlier cause within its minute: counted under it.
  EXPECT_FALSE(lines_.Write("upload failed", Level::kError, "HTTP publish error. code = 301"));
  now_ += 61s;
  EXPECT_EQ(lines_.Flush(), 2);
  EXPECT_TRUE(capture_.sink().Contains("code = 301 \xE2\x80\xA6 and 2 more like this"));
  EXPECT_TRUE(capture_.sink().Contains("code = 500 \xE2\x80\xA6 and 1 more like this"));
}

// A kind whose text changes with every line (an id in it) still costs a few lines a
// minute: the causes followed apart, and one shared slot for the rest.
TEST_F(RepeatedLinesTest, ChangingTextsAreBoundedPerMinute) {
  int written = 0;
  for (int i = 0; i < 6000; ++i) {
    written += lines_.Write("spool", Level::kError, "can't write batch " + std::to_string(i));
    now_ += 10ms;  // 6,000 lines in 60 s
  }
  EXPECT_EQ(written, static_cast<int>(RepeatedLines::kCausesPerKind) + 1);
  now_ += 1s;
  EXPECT_EQ(lines_.Flush(), 1);  // the shared slot's count; the named causes had one line each
  EXPECT_TRUE(capture_.sink().Contains("can't write batch 5999 \xE2\x80\xA6 and 5,995 more like this"));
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
