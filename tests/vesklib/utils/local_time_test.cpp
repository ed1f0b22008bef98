#include "vesklib/utils/local_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "tests/support/time_zone.h"

namespace vesk {
namespace {

using lumetra::testsupport::TimeZoneTest;

class LocalTimeTest : public TimeZoneTest {};

// 2020-12-11T19:00:24 UTC.
constexpr int64_t kBase = int64_t{1607713224} * 1000000;

constexpr LocalTimeStyle kLogText{'T', SubSecond::kMillis, false};
constexpr LocalTimeStyle kLogJson{' ', SubSecond::kMillis, false};

TEST_F(LocalTimeTest, EveryStyleInSeveralZones) {
  struct Case {
    const char* tz;
    int64_t micros;
    LocalTimeStyle style;
    const char* want;
  } cases[] = {
      // To the second, with zone: configuration time, batch file names.
      {"UTC0", kBase + 999999, kLocalTimeToSecond, "2020-12-11T19:00:24Z"},
      {"CET-1", kBase, kLocalTimeToSecond, "2020-12-11T20:00:24+01:00"},
      {"NST3:30", kBase, kLocalTimeToSecond, "2020-12-11T15:30:24-03:30"},
      {"IST-5:30", kBase, kLocalTimeToSecond, "2020-12-12T00:30:24+05:30"},
      {"XST-13:45", kBase, kLocalTimeToSecond, "2020-12-12T08:45:24+13:45"},
      // Milliseconds cut and trimmed, with zone: the envelope's creation time.
      {"UTC0", kBase + 120400, kLocalTimeToMilli, "2020-12-11T19:00:24.12Z"},
      {"UTC0", kBase + 400, kLocalTimeToMilli, "2020-12-11T19:00:24Z"},
      {"UTC0", kBase + 1000, kLocalTimeToMilli, "2020-12-11T19:00:24.001Z"},
      {"UTC0", kBase + 999999, kLocalTimeToMilli, "2020-12-11T19:00:24.999Z"},
      {"CET-1", kBase + 500000, kLocalTimeToMilli, "2020-12-11T20:00:24.5+01:00"},
      // Before the epoch: the fraction counts forward from the earlier second.
      {"UTC0", -1, kLocalTimeToMilli, "1969-12-31T23:59:59.999Z"},
      {"UTC0", -1000000, kLocalTimeToSecond, "1969-12-31T23:59:59Z"},
      // Log lines: no zone; 'T' in text lines, a space in JSON lines.
      {"UTC0", kBase + 250000, kLogText, "2020-12-11T19:00:24.25"},
      {"CET-1", kBase + 250000, kLogJson, "2020-12-11 20:00:24.25"},
      {"NST3:30", kBase, kLogText, "2020-12-11T15:30:24"},
      // A zone with daylight saving time uses the offset in force on that day.
      {"CET-1CEST,M3.5.0,M10.5.0/3", int64_t{1625000000} * 1000000, kLocalTimeToSecond,
       "2021-06-29T22:53:20+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kBase, kLocalTimeToSecond, "2020-12-11T20:00:24+01:00"},
  };
  for (const auto& c : cases) {
    SetZone(c.tz);
    EXPECT_EQ(LocalTimeText(c.micros, c.style), c.want) << c.tz << " " << c.micros;
  }
}

TEST_F(LocalTimeTest, AppendKeepsWhatIsThere) {
  SetZone("UTC0");
  std::string out = "batch_";
  AppendLocalTime(out, kBase, kLocalTimeToSecond);
  EXPECT_EQ(out, "batch_2020-12-11T19:00:24Z");
}

TEST_F(LocalTimeTest, NowIsTheWallClock) {
  SetZone("UTC0");
  const auto before = std::chrono::system_clock::now();
  const int64_t now = NowUnixMicros();
  const auto after = std::chrono::system_clock::now();
  EXPECT_GE(now, std::chrono::duration_cast<std::chrono::microseconds>(before.time_since_epoch()).count());
  EXPECT_LE(now, std::chrono::duration_cast<std::chrono::microseconds>(after.time_since_epoch()).count());
  EXPECT_TRUE(std::regex_match(LocalTimeText(now, kLocalTimeToSecond),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

}  // namespace
}  // namespace vesk
