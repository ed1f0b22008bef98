/*
 * Checks file helpers against the real file system, mostly inside a temporary directory: existence
 * test, copy, path joining, descriptor ownership, and plain and atomic writes. Tests set up files,
 * links or directories, call one helper, then read back content, permission bits and directory
 * entries. Failures are checked through the Status text, which names the failing step and the
 * path. The umask belongs to the whole process, so modes are either compared as an upper bound or
 * tested with the umask set for the call.
 */
#include "vesklib/utils/file_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vesk {
namespace {

// A fresh directory per test, removed afterwards.
class FileUtilsTest : public lumetra::testsupport::TempDirTest {
 protected:
  void Write(const std::string& name, const std::string& bytes) const { WriteFile(name, bytes); }
  std::string Read(const std::string& name) const { return ReadFile(name); }
};

TEST_F(FileUtilsTest, FileExists) {
  Write("f", "x");
  ASSERT_EQ(::symlink(Path("f").c_str(), Path("link").c_str()), 0);
  // The target "gone" is never created. The link itself exists, but the expected result is false
  // because the check follows links to what they point at.
  ASSERT_EQ(::symlink(Path("gone").c_str(), Path("dangling").c_str()), 0);
  ASSERT_EQ(::mkdir(Path("sub").c_str(), 0700), 0);
  EXPECT_TRUE(FileExists(Path("f")));
  EXPECT_TRUE(FileExists(Path("link")));
  EXPECT_FALSE(FileExists(Path("dangling")));
  EXPECT_FALSE(FileExists(Path("sub")));
  EXPECT_FALSE(FileExists(Path("missing")));
  EXPECT_FALSE(FileExists(""));
}

TEST_F(FileUtilsTest, CopyFileCopiesBytesWithMode) {
  std::string big(200 * 1024, '\0');
  // The multiplier is odd, so each run of 256 bytes holds every byte value, NUL included. A copy
  // that treated the data as text would be caught. Index 9 gives 279, stored as 23.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  Write("src", big);
  Write("dst", std::string(500 * 1024, 'z'));  // a longer old file is truncated
  ASSERT_TRUE(CopyFile(Path("src"), Path("dst")).ok());
  EXPECT_EQ(Read("dst"), big);

  ASSERT_TRUE(CopyFile(Path("src"), Path("fresh"), 0640).ok());
  struct stat st {};
  ASSERT_EQ(::stat(Path("fresh").c_str(), &st), 0);
  // Masking out 0640 leaves just the bits that were not asked for: a result of 0644 would leave
  // 0004 and fail, while 0600 under a strict umask passes.
  EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u);  // never more than asked (the umask may take some)
  EXPECT_EQ(st.st_mode & 0600u, 0600u);

  Write("empty", "");
  ASSERT_TRUE(CopyFile(Path("empty"), Path("empty2")).ok());
  EXPECT_EQ(Read("empty2"), "");
}

TEST_F(FileUtilsTest, CopyFileErrors) {
  ASSERT_EQ(::mkdir(Path("sub").c_str(), 0700), 0);
  Write("f", "x");
  struct Case {
    std::string source;
    std::string destination;
    std::string error_part;
  } cases[] = {
      {Path("missing"), Path("out"), "stat " + Path("missing") + ": No such file or directory"},
      {Path("sub"), Path("out"), Path("sub") + " is not a regular file"},
      {Path("f"), Path("nodir/out"), "create " + Path("nodir/out") + "."},
  };
  for (const auto& c : cases) {
    Status st = CopyFile(c.source, c.destination);
    ASSERT_FALSE(st.ok()) << c.source;
    // A substring is enough here: the expected "create" text stops at a dot, and whatever follows
    // it in the message is left open.
    EXPECT_NE(st.message().find(c.error_part), std::string::npos) << st.message();
  }
}

// The cases fix how ".." and empty parts behave. "a", "../.." and "b" climb one level above the
// start and give "../b", while "/a" with "../../b" stops at the root and gives "/b". A leading
// slash in a later part does not restart the path. Parts that cancel out give ".", but parts that
// are all empty give an empty string.
TEST(JoinPath, CleansTheResult) {
  struct Case {
    std::initializer_list<std::string_view> parts;
    const char* want;
  } cases[] = {
      {{"work", "data", "config.json"}, "work/data/config.json"},
      {{"/opt/app/", "/data/"}, "/opt/app/data"},
      {{"./work", ".", "data"}, "work/data"},
      {{"a", "..", "b"}, "b"},
      {{"a", "../..", "b"}, "../b"},
      {{"/a", "../../b"}, "/b"},
      {{"a", ".."}, "."},
      {{"", "x", ""}, "x"},
      {{"", ""}, ""},
      {{"/"}, "/"},
      {{"a//b///c"}, "a/b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.parts), c.want);
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask keeps the set-user-ID, set-group-ID and sticky bits as well, so an exact comparison
  // with 0600 also fails if one of those is set. If stat fails, the zeroed struct makes this
  // return 0 after the failure is recorded.
  return st.st_mode & 07777;
}

// Names in the directory other than `keep`: a failed or finished replacement leaves no
// temporary file behind.
std::vector<std::string> Leftovers(const std::filesystem::path& dir, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename() != keep) names.push_back(e.path().filename().string());
  }
  return names;
}

TEST_F(FileUtilsTest, UniqueFdClosesOnScopeExitAndHandsOver) {
  // Declared outside the block so that the descriptor number can still be probed after both owners
  // are gone. Nothing may open a file between the block's end and that probe, because the system
  // hands out the lowest free number again.
  int raw = -1;
  {
    UniqueFd fd(::open(Path("a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    raw = fd.get();
    UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(moved.get(), raw);
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);  // still open: the move did not close it
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed once, by its last owner

  UniqueFd kept(::open(Path("a").c_str(), O_RDONLY | O_CLOEXEC));
  const int released = kept.Release();
  EXPECT_FALSE(kept.valid());
  EXPECT_NE(::fcntl(released, F_GETFD), -1);
  // After Release the caller owns the descriptor, so the test has to close it. A result of 0 also
  // shows that it was still open.
  EXPECT_EQ(::close(released), 0);

  UniqueFd closed(::open(Path("a").c_str(), O_RDONLY | O_CLOEXEC));
  const int before = closed.get();
  EXPECT_EQ(closed.Close(), 0);
  EXPECT_FALSE(closed.valid());
  EXPECT_EQ(::fcntl(before, F_GETFD), -1);
  EXPECT_EQ(closed.Close(), 0);  // closing an empty owner does nothing

  UniqueFd reset(::open(Path("a").c_str(), O_RDONLY | O_CLOEXEC));
  const int first = reset.get();
  // The new file is opened before Reset runs, while the old descriptor is still in use, so the two
  // numbers differ. That is what allows the old number to be probed as closed afterwards.
  reset.Reset(::open(Path("a").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(reset.valid());
  EXPECT_EQ(::fcntl(first, F_GETFD), -1);  // the old descriptor went with the reset
}

TEST_F(FileUtilsTest, WriteWholeFileTruncatesAndReportsEachStep) {
  Write("f", std::string(1000, 'o'));
  ASSERT_TRUE(WriteWholeFile(Path("f"), "new", 0644).ok());
  EXPECT_EQ(Read("f"), "new");

  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(WriteWholeFile(Path("big"), big, 0644).ok());
  EXPECT_EQ(Read("big"), big);
  // This test leaves the umask alone, so the mode can be checked only as an upper limit.
  EXPECT_EQ(ModeOf(Path("big")) & ~0644u, 0u);  // never more than asked

  Status st = WriteWholeFile(Path("nodir/f"), "x", 0644);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "open " + Path("nodir/f") + ": No such file or directory");

  // /dev/full accepts the open and refuses every write.
  st = WriteWholeFile("/dev/full", "x", 0644);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "write /dev/full: No space left on device");
}

TEST_F(FileUtilsTest, ReplaceFileAtomicallyGivesExactModeAndLeavesNoTemporaryFile) {
  // The mode is exact, whatever the umask: a configuration with secrets must not become
  // readable by others because the process's umask is loose.
  const mode_t old_umask = ::umask(0);
  Write("config.json", std::string(4096, 'o'));
  // The old file is made readable and writable by everyone, so a replacement that inherited its
  // mode would show 0666 instead of the requested 0600.
  ASSERT_EQ(::chmod(Path("config.json").c_str(), 0666), 0);
  // The status is stored and the umask restored before it is asserted: a failing ASSERT returns
  // from the test at once and would leave umask 0 in force for later tests.
  Status st = ReplaceFileAtomically(Path("config.json"), "{\"a\":1}", 0600);
  ::umask(old_umask);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Read("config.json"), "{\"a\":1}");
  EXPECT_EQ(ModeOf(Path("config.json")), 0600u);
  EXPECT_TRUE(Leftovers(tmp_.path(), "config.json").empty());

  // Covers a target that does not exist yet together with empty content: the result must be an
  // empty file, not an error.
  ASSERT_TRUE(ReplaceFileAtomically(Path("fresh.json"), "", 0644).ok());
  EXPECT_EQ(Read("fresh.json"), "");
  EXPECT_EQ(ModeOf(Path("fresh.json")), 0644u);
}

TEST_F(FileUtilsTest, ReplaceFileAtomicallyFailuresLeaveTheTargetAsItWas) {
  struct Case {
    std::string target;
    std::string error_start;
  } cases[] = {
      // No directory to put the temporary file in.
      {Path("nodir/config.json"), "create " + Path("nodir/config.json") + "."},
      // The rename cannot replace a directory: the old content stays whole.
      {Path("taken"), "rename " + Path("taken") + "."},
  };
  ASSERT_EQ(::mkdir(Path("taken").c_str(), 0700), 0);
  // The directory gets a file inside so that the test can tell afterwards that the failed rename
  // neither removed nor emptied it.
  Write("taken/inside", "kept");
  for (const auto& c : cases) {
    Status st = ReplaceFileAtomically(c.target, "new", 0600);
    ASSERT_FALSE(st.ok()) << c.target;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the text after the dot is not checked.
    EXPECT_EQ(st.message().rfind(c.error_start, 0), 0u) << st.message();
  }
  EXPECT_EQ(Read("taken/inside"), "kept");
  // One check serves both cases: the temporary file made before the failed rename must be gone,
  // and the missing "nodir" must not have been created.
  EXPECT_EQ(Leftovers(tmp_.path(), "taken"), std::vector<std::string>{});
}

}  // namespace
}  // namespace vesk
