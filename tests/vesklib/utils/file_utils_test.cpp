#include "vesklib/utils/file_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vesk {
namespace {

// A fresh directory per test, removed afterwards.
class FileUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/lumetra_files_XXXXXX";
    ASSERT_NE(::mkdtemp(path), nullptr);
    dir_ = path;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
};

TEST_F(FileUtilsTest, FileExists) {
  Write("f", "x");
  ASSERT_EQ(::symlink(Path("f").c_str(), Path("link").c_str()), 0);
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
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  Write("src", big);
  Write("dst", std::string(500 * 1024, 'z'));  // a longer old file is truncated
  ASSERT_TRUE(CopyFile(Path("src"), Path("dst")).ok());
  EXPECT_EQ(Read("dst"), big);

  ASSERT_TRUE(CopyFile(Path("src"), Path("fresh"), 0640).ok());
  struct stat st {};
  ASSERT_EQ(::stat(Path("fresh").c_str(), &st), 0);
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
      {Path("f"), Path("nodir/out"), "open " + Path("nodir/out") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    Status st = CopyFile(c.source, c.destination);
    ASSERT_FALSE(st.ok()) << c.source;
    EXPECT_NE(st.message().find(c.error_part), std::string::npos) << st.message();
  }
}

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

}  // namespace
}  // namespace vesk
