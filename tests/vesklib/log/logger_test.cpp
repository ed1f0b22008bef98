/*
 * Holds the logger to its exact output. Formatting is tested alone through FormatLine with a given
 * time, filtering and threads through the logging calls with ScopedCapture collecting the lines,
 * and the journal prefix by pointing descriptor 2 at a file. Level, format, sink and prefix mode
 * are shared by the whole process, so a test that turns on JSON or a prefix mode has to turn it
 * back before it ends, or later tests would see other lines.
 */
#include "vesklib/log/logger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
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

// "måler" has 5 characters but 6 bytes in UTF-8, so 39 spaces reach 44 where counting bytes would
// give 38.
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

// The fraction is cut to milliseconds, not rounded: 999999 microseconds give .999 and 999 give no
// fraction. Zeros are dropped at the end only, so 120 ms is .12 while 1 ms stays .001.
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
  // JSON lines use the full lower-case level name, carry no padding and put a blank rather than a
  // T between date and time.
  EXPECT_EQ(FormatLine(Format::kJson, Level::kWarning, "<sysEvt> a & b", kBase + 120000),
            "{\"level\":\"warning\",\"msg\":\"\\u003csysEvt\\u003e a \\u0026 b\",\"time\":\"2021-03-04 "
            "15:16:17.12\"}\n");
  EXPECT_EQ(FormatLine(Format::kJson, Level::kTrace, "q\"\\", kBase),
            "{\"level\":\"trace\",\"msg\":\"q\\\"\\\\\",\"time\":\"2021-03-04 15:16:17\"}\n");
}

// The whole word has to match: "warnings" is refused although it starts with a known name. Two
// spellings lead to kWarning, and LevelName gives back the long one.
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

// The level is compared when the call is made, so "hidden" does not turn up after SetLevel lowers
// the bar; three lines remain of four calls.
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
  // A JSON line has a fixed start and end, so a line cut or mixed with another thread's would miss
  // one of them. 8 threads with 200 lines give 1600.
  SetFormat(Format::kJson);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Info("thread ", t, " line ", i);
    });
  }
  // Join first: a thread still running would write text lines once the format is switched back.
  for (auto& th : threads) th.join();
  SetFormat(Format::kText);
  auto lines = capture.sink().Lines();
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) {
    ASSERT_TRUE(l.starts_with("{\"level\":\"info\",\"msg\":\"thread ")) << l;
    ASSERT_TRUE(l.ends_with("\"}\n")) << l;
  }
}

// What the logger writes to standard error while `body` runs; standard error is a file
// meanwhile, and `body` is given that file's "<device>:<inode>" as JOURNAL_STREAM names it.
std::string StderrOf(const std::function<void(const std::string& stderr_id)>& body) {
  lumetra::testsupport::TempDir tmp("journal");
  const std::string path = (tmp.path() / "stderr").string();
  // Text still buffered belongs to the real standard error, so it leaves before descriptor 2 is
  // swapped.
  std::fflush(stderr);
  // dup2 closes what descriptor 2 stood for; this copy is what it is restored from.
  const int saved = ::dup(2);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  // Read from descriptor 2 after the swap, so body gets the identity of the file now behind it.
  struct stat st {};
  ::fstat(2, &st);
  body(std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  // Flushing only after the swap back would send the captured lines to the real standard error and
  // leave the file short.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Under journald each line on standard error starts with its syslog priority, so the
// journal files errors as errors; the line itself is unchanged after the prefix.
TEST_F(LoggerTest, LinesOnTheJournalStreamCarryTheirPriority) {
  SetSink(nullptr);
  SetLevel(Level::kDebug);
  const std::string out = StderrOf([](const std::string& id) {
    ::setenv("JOURNAL_STREAM", id.c_str(), 1);
    // nullopt lets the logger decide from JOURNAL_STREAM itself, so the call has to come after
    // setenv and while descriptor 2 is the file.
    SetJournalPrefix(std::nullopt);
    Error("broken");
    Warn("odd");
    Info("fine");
    Debug("detail");
  });
  ::unsetenv("JOURNAL_STREAM");
  SetJournalPrefix(std::nullopt);
  SetLevel(Level::kInfo);
  EXPECT_NE(out.find("<3>\x1b[31mERRO"), std::string::npos) << out;
  EXPECT_NE(out.find("<4>\x1b[33mWARN"), std::string::npos) << out;
  EXPECT_NE(out.find("<6>\x1b[36mINFO"), std::string::npos) << out;
  EXPECT_NE(out.find("<7>\x1b[37mDEBU"), std::string::npos) << out;
}

// JOURNAL_STREAM inherited by a process whose standard error goes elsewhere (a file, a
// terminal) names another stream: no prefix then.
TEST_F(LoggerTest, StandardErrorThatIsNotTheJournalStreamHasNoPrefix) {
  SetSink(nullptr);
  const std::string out = StderrOf([](const std::string&) {
    ::setenv("JOURNAL_STREAM", "1:2", 1);
    SetJournalPrefix(std::nullopt);
    Error("broken");
  });
  ::unsetenv("JOURNAL_STREAM");
  SetJournalPrefix(std::nullopt);
  // rfind from position 0 can match at the start only, so a leading <3> would fail this.
  EXPECT_EQ(out.rfind("\x1b[31mERRO", 0), 0u) << out;
}

// A log file's lines never carry the prefix.
TEST_F(LoggerTest, LogFileLinesHaveNoPriorityPrefix) {
  // Forced on, so the missing prefix comes from writing to a sink and not from the detection
  // finding no journal.
  SetJournalPrefix(true);
  {
    ScopedCapture capture(Level::kInfo);
    Error("broken");
    EXPECT_EQ(capture.sink().Lines().at(0).rfind("\x1b[31mERRO", 0), 0u);
  }
  SetJournalPrefix(std::nullopt);
}

}  // namespace
}  // namespace vesk::log
