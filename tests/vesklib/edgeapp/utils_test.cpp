/*
 * Calls SetupLog with different paths, levels and formats, then checks the global logger's
 * settings or the text it really writes. Output goes to standard error for an empty path and
 * otherwise to a rotating file in the fixture's temporary directory. Because the logger is shared
 * by the whole process, TearDown puts it back.
 */
#include "vesklib/edgeapp/utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"
#include "vesklib/log/logger.h"

namespace vesk::edgeapp {
namespace {

namespace fs = std::filesystem;

// Restores the process-wide logger after each test.
class SetupLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
  }
  void TearDown() override {
    log::SetSink(nullptr);
    log::SetLevel(log::Level::kInfo);
    log::SetFormat(log::Format::kText);
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  lumetra::testsupport::TempDir tmp_{"setuplog"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(SetupLogTest, FormatAndLevelNames) {
  // Format names must match exactly, so "JSON" falls back to text. Levels are looser: "WARNING"
  // and "warn" both work, and an unknown or empty name gives debug.
  struct Case {
    const char* level;
    const char* format;
    log::Level want_level;
    log::Format want_format;
  } cases[] = {
      {"info", "json", log::Level::kInfo, log::Format::kJson},
      {"info", "JSON", log::Level::kInfo, log::Format::kText},
      {"trace", "", log::Level::kTrace, log::Format::kText},
      {"WARNING", "text", log::Level::kWarning, log::Format::kText},
      {"warn", "json", log::Level::kWarning, log::Format::kJson},
      {"verbose", "text", log::Level::kDebug, log::Format::kText},
      {"", "text", log::Level::kDebug, log::Format::kText},
  };
  for (const auto& c : cases) {
    SetupLog("", c.level, c.format);
    EXPECT_EQ(log::GetLevel(), c.want_level) << c.level;
    EXPECT_EQ(log::GetFormat(), c.want_format) << c.format;
  }
}

TEST_F(SetupLogTest, EmptyPathWritesToStandardErrorInChosenFormat) {
  SetupLog("", "info", "json");
  ::testing::internal::CaptureStderr();
  log::Info("<main> to stderr");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with(R"({"level":"info","msg":"\u003cmain\u003e to stderr","time":")")) << err;
}

TEST_F(SetupLogTest, PathSendsLinesToRotatingFile) {
  // The "logs" directory does not exist yet, so SetupLog has to create it.
  const fs::path path = dir_ / "logs" / "lumetra.log";
  log::RotatingFileOptions small;
  // A limit this small makes a few short lines enough to rotate the file.
  small.max_size = 200;
  SetupLog(path.string(), "debug", "text", small);
  log::Debug("first line");
  log::Trace("not written at debug");
  // The file is read while the logger still has it open, so each line must reach it as soon as it
  // is logged.
  EXPECT_NE(Read(path).find("DEBU"), std::string::npos);
  EXPECT_NE(Read(path).find("] first line "), std::string::npos);
  EXPECT_EQ(Read(path).find("not written"), std::string::npos);
  // Six more lines go past the limit more than twice, so old files must have been deleted for only
  // three to remain.
  for (int i = 0; i < 6; ++i) log::Info("line number ", i);
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(path.parent_path())) ++files;
  EXPECT_EQ(files, 3);  // current file and the two newest rotated ones
}

}  // namespace
}  // namespace vesk::edgeapp
