/*
 * Runs RotatingFile on real files in a temporary directory made for each test. When a line no
 * longer fits, the current file becomes a time-stamped backup, surplus backups go, and the line
 * starts a new file. Small swaps the clock for one counted from kT0, so the first rotation is
 * stamped 15-16-17.120 and the next 15-16-18.120, and the results are read back as file names and
 * contents.
 */
#include "vesklib/log/rotating_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vesk::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::system_clock;

// 2021-03-04T15:16:17.120Z
const system_clock::time_point kT0 = system_clock::time_point(milliseconds(1614870977120LL));

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
  }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Options with a small maximum and a clock that moves one second per rotation.
  RotatingFileOptions Small(int64_t max_size) {
    RotatingFileOptions o;
    o.max_size = max_size;
    // The post-increment stamps the first rotation with kT0 itself. The lambda keeps this, so a
    // RotatingFile using it must not outlive the fixture.
    o.now = [this] { return kT0 + std::chrono::seconds(ticks_++); };
    return o;
  }

  // Has to be declared before dir_, which is initialised from it.
  lumetra::testsupport::TempDir tmp_{"rotating"};
  const fs::path dir_ = tmp_.path();
  int ticks_ = 0;
};

// Just the last extension moves behind the time: app.tar.gz becomes app.tar, the time, then .gz.
// The milliseconds keep three digits here, .120, unlike in a log line.
TEST_F(RotatingFileTest, BackupNameIsBaseUtcTimeAndExtension) {
  EXPECT_EQ(RotatingFile::BackupName("/var/log/app.log", kT0), "/var/log/app-2021-03-04T15-16-17.120.log");
  EXPECT_EQ(RotatingFile::BackupName("logs/app", kT0), "logs/app-2021-03-04T15-16-17.120");
  EXPECT_EQ(RotatingFile::BackupName("app.tar.gz", kT0), "app.tar-2021-03-04T15-16-17.120.gz");
}

TEST_F(RotatingFileTest, CreatesMissingDirectoriesAndAppendsToExistingFile) {
  const fs::path path = dir_ / "a" / "b" / "service.log";
  {
    RotatingFile f(path.string());
    ASSERT_TRUE(f.Append("one\n").ok());
  }
  {
    RotatingFile f(path.string());
    ASSERT_TRUE(f.Append("two\n").ok());
  }
  EXPECT_EQ(Read(path), "one\ntwo\n");
}

TEST_F(RotatingFileTest, LineLongerThanMaximumIsNotWritten) {
  const fs::path path = dir_ / "service.log";
  RotatingFile f(path.string(), Small(10));
  ASSERT_TRUE(f.Append("short\n").ok());
  // Eleven bytes can fit no file of 10, so the line is refused without a rotation: the two names
  // at the end come from the next append alone, where 6 + 10 exceeds 10.
  EXPECT_FALSE(f.Append(std::string(11, 'x')).ok());
  ASSERT_TRUE(f.Append("1234567890").ok());  // exactly the maximum: rotates, then fits
  EXPECT_EQ(Read(path), "1234567890");
  EXPECT_EQ(Names().size(), 2u);
}

TEST_F(RotatingFileTest, ThreeRotationsKeepCurrentFileAndTwoNewestBackups) {
  const fs::path path = dir_ / "service.log";
  RotatingFile f(path.string(), Small(20));
  // Each 10-byte line fills half the file: lines 0-1, 2-3, 4-5 are rotated away, 6 stays.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(f.Append("line " + std::to_string(i) + "...\n").ok());
  EXPECT_EQ(Names(), (std::vector<std::string>{"service-2021-03-04T15-16-18.120.log",
                                               "service-2021-03-04T15-16-19.120.log", "service.log"}));
  EXPECT_EQ(Read(dir_ / "service-2021-03-04T15-16-18.120.log"), "line 2...\nline 3...\n");
  EXPECT_EQ(Read(dir_ / "service-2021-03-04T15-16-19.120.log"), "line 4...\nline 5...\n");
  EXPECT_EQ(Read(path), "line 6...\n");
}

TEST_F(RotatingFileTest, FullExistingFileIsRotatedBeforeFirstWrite) {
  const fs::path path = dir_ / "service.log";
  std::ofstream(path) << "0123456789";
  // The size found on opening counts: 10 bytes there plus 4 exceed 12, so the old content moves
  // away before the first write.
  RotatingFile f(path.string(), Small(12));
  ASSERT_TRUE(f.Append("abc\n").ok());
  EXPECT_EQ(Read(path), "abc\n");
  EXPECT_EQ(Read(dir_ / "service-2021-03-04T15-16-17.120.log"), "0123456789");
}

TEST_F(RotatingFileTest, NewFileKeepsPermissionsOfTheOneItReplaces) {
  const fs::path path = dir_ / "service.log";
  std::ofstream(path) << "";
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  RotatingFile f(path.string(), Small(8));
  // This line fills the 8 bytes exactly and the next one forces the rotation; the new file has to
  // take 0640 over rather than get its mode from the umask.
  ASSERT_TRUE(f.Append("1234567\n").ok());
  ASSERT_TRUE(f.Append("rotate\n").ok());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Read(path), "rotate\n");
}

TEST_F(RotatingFileTest, RotationsInTheSameMillisecondDoNotOverwrite) {
  const fs::path path = dir_ / "service.log";
  RotatingFileOptions o;
  o.max_size = 4;
  o.max_backups = 5;
  // With the clock standing still, the second rotation finds its name taken and uses the next
  // millisecond, .121.
  o.now = [] { return kT0; };
  RotatingFile f(path.string(), o);
  for (const char* line : {"aaa\n", "bbb\n", "ccc\n"}) ASSERT_TRUE(f.Append(line).ok());
  EXPECT_EQ(Read(dir_ / "service-2021-03-04T15-16-17.120.log"), "aaa\n");
  EXPECT_EQ(Read(dir_ / "service-2021-03-04T15-16-17.121.log"), "bbb\n");
  EXPECT_EQ(Read(path), "ccc\n");
}

TEST_F(RotatingFileTest, OnlyBackupsOfThisLogAreDeleted) {
  const fs::path path = dir_ / "service.log";
  std::ofstream(dir_ / "other-2020-01-01T00-00-00.000.log") << "x";
  std::ofstream(dir_ / "service-notatime.log") << "x";
  RotatingFileOptions o = Small(4);
  o.max_backups = 1;
  RotatingFile f(path.string(), o);
  // Two rotations, :17 and :18, with one backup allowed: :17 goes. The other two files stay
  // because their names lack this log's base name or a readable time.
  for (const char* line : {"aaa\n", "bbb\n", "ccc\n"}) ASSERT_TRUE(f.Append(line).ok());
  EXPECT_EQ(Names(), (std::vector<std::string>{"other-2020-01-01T00-00-00.000.log",
                                               "service-2021-03-04T15-16-18.120.log", "service-notatime.log",
                                               "service.log"}));
}

// logrotate moves the file away and sends SIGHUP: after Reopen the next line starts a new
// file at the path, and the moved file keeps what was written before.
TEST_F(RotatingFileTest, ReopenAfterTheFileWasMovedAwayStartsANewFile) {
  const fs::path path = dir_ / "service.log";
  const fs::path moved = dir_ / "service.log.1";
  RotatingFile f(path.string());
  ASSERT_TRUE(f.Append("before\n").ok());
  fs::rename(path, moved);
  // An open descriptor follows the renamed file, so until Reopen the lines still land in
  // service.log.1.
  ASSERT_TRUE(f.Append("still the old file\n").ok());
  EXPECT_TRUE(f.Reopen());
  ASSERT_TRUE(f.Append("after\n").ok());
  EXPECT_EQ(Read(moved), "before\nstill the old file\n");
  EXPECT_EQ(Read(path), "after\n");
}

}  // namespace
}  // namespace vesk::log
