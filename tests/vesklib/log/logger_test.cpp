#include "vesklib/log/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/time_zone.h"

namespace vesk::log {
namespace {

// 2021-03-04T15:16:17Z in microseconds; the tests run with TZ=UTC so local time is UTC.
constexpr int64_t kBase = 1614870977LL * 1000000;

class LoggerTest : public lumetra::testsupport::TimeZoneTest {
 protected:
  void SetUp() override { SetZone("UTC"); }
};

struct TextCase {
  Level level;
  const char* prefix;  // colour and tag part
};

TEST_F(LoggerTest, TextLineHasColourTagAndTagPerLevel) {
  const TextCase cases[] = {
      {Level::kPanic, "\x1b[31mPANI\x1b[0m"}, {Level::kFatal, "\x1b[31mFATA\x1b[0m"},
      {Level::kError, "\x1b[31mERRO\x1b[0m"}, {Level::kWarning, "\x1b[33mWARN\x1b[0m"},
      {Level::kInfo, "\x1b[36mINFO\x1b[0m"},  {Level::kDebug, "\x1b[37mDEBU\x1b[0m"},
      {Level::kTrace, "\x1b[37mTRAC\x1b[0m"},
  };
  for (const auto& c : cases) {
    std::string line = FormatLine(Format::kText, c.level, "m", kBase);
    EXPECT_EQ(line, std::string(c.prefix) + "[2021-03-04T15:16:17] m" + std::string(43, ' ') + " \n");
  }
}

TEST_F(LoggerTest, TextLinePadsMessageTo44AndOneSpace) {
  // Ten characters: 34 spaces fill to 44, then the separating space.
  EXPECT_EQ(FormatLine(Format::kText, Level::kInfo, "0123456789", kBase + 120000),
            "\x1b[36mINFO\x1b[0m[2021-03-04T15:16:17.12] 0123456789" + std::string(35, ' ') + "\n");
  // Longer messages are not cut; one trailing newline of the message is dropped.
  const std::string long_message(60, 'x');
  EXPECT_EQ(FormatLine(Format::kText, Level::kInfo, long_message + "\n", kBase),
            "\x1b[36mINFO\x1b[0m[2021-03-04T15:16:17] " + long_message + " \n");
  // Padding counts characters, not bytes.
  EXPECT_EQ(FormatLine(Format::kText, Level::kInfo, "måler", kBase),
            "\x1b[36mINFO\x1b[0m[2021-03-04T15:16:17] måler" + std::string(39, ' ') + " \n");
}

TEST_F(LoggerTest, TimeFractionHasTrailingZerosRemoved) {
  struct Case {
    int64_t micros;
    const char* time;
  } cases[] = {
      {0, "2021-03-04T15:16:17"},       {120000, "2021-03-04T15:16:17.12"},
      {500000, "2021-03-04T15:16:17.5"}, {1000, "2021-03-04T15:16:17.001"},
      {999999, "2021-03-04T15:16:17.999"}, {999, "2021-03-04T15:16:17"},
  };
  for (const auto& c : cases) {
    std::string line = FormatLine(Format::kText, Level::kInfo, "", kBase + c.micros);
    EXPECT_NE(line.find(std::string("[") + c.time + "] "), std::string::npos) << line;
  }
}

TEST_F(LoggerTest, JsonLineHasLevelMsgTimeAndEscapes) {
  EXPECT_EQ(FormatLine(Format::kJson, Level::kWarning, "<sysEvt> a & b", kBase + 120000),
            "{\"level\":\"warning\",\"msg\":\"\\u003csysEvt\\u003e a \\u0026 b\",\"time\":\"2021-03-04 "
            "15:16:17.12\"}\n");
  EXPECT_EQ(FormatLine(Format::kJson, Level::kTrace, "q\"\\", kBase),
            "{\"level\":\"trace\",\"msg\":\"q\\\"\\\\\",\"time\":\"2021-03-04 15:16:17\"}\n");
}

TEST_F(LoggerTest, ParseLevelAcceptsNamesInAnyCase) {
  struct Case {
    const char* name;
    std::optional<Level> want;
  } cases[] = {
      {"panic", Level::kPanic}, {"FATAL", Level::kFatal},     {"Error", Level::kError},
      {"warn", Level::kWarning}, {"WARNING", Level::kWarning}, {"info", Level::kInfo},
      {"debug", Level::kDebug}, {"TRACE", Level::kTrace},     {"verbose", std::nullopt},
      {"", std::nullopt},       {"warnings", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.name), c.want) << c.name;
  EXPECT_EQ(LevelName(Level::kWarning), "warning");
}

TEST_F(LoggerTest, WritesOnlyAtOrAboveTheLevel) {
  ScopedCapture capture(Level::kInfo);
  Debug("hidden");
  Info("shown ", 42);
  Warn("also shown");
  SetLevel(Level::kDebug);
  Debug("now shown");
  auto lines = capture.sink().Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("shown 42"), std::string::npos);
  EXPECT_NE(lines[1].find("WARN"), std::string::npos);
  EXPECT_NE(lines[2].find("now shown"), std::string::npos);
}

TEST_F(LoggerTest, LinesOfManyThreadsStayWhole) {
  ScopedCapture capture(Level::kInfo);
  SetFormat(Format::kJson);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Info("thread ", t, " line ", i);
    });
  }
  for (auto& th : threads) th.join();
  SetFormat(Format::kText);
  auto lines = capture.sink().Lines();
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) {
    ASSERT_TRUE(l.starts_with("{\"level\":\"info\",\"msg\":\"thread ")) << l;
    ASSERT_TRUE(l.ends_with("\"}\n")) << l;
  }
}

}  // namespace
}  // namespace vesk::log
