// TempDir: a fresh private directory for one test (or one suite), removed with everything
// in it when the object goes. TempDirTest is the fixture form: every test gets its own.
//
//   class MyTest : public lumetra::testsupport::TempDirTest {};
//   TEST_F(MyTest, Writes) { WriteFile("a.json", "{}"); EXPECT_EQ(ReadFile("a.json"), "{}"); }
//
// Not thread-safe; one test thread owns it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace lumetra::testsupport {

class TempDir {
 public:
  // "<system temp dir>/<prefix>-XXXXXX"; an empty path() when it could not be made.
  explicit TempDir(const std::string& prefix = "lumetra-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // "<dir>/<name>"
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

  // Writes `bytes` to <dir>/<name>, creating parent folders.
  void WriteFile(const std::string& name, const std::string& bytes) const {
    const std::filesystem::path p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // The whole content of <dir>/<name> ("" when it cannot be read).
  std::string ReadFile(const std::string& name) const { return ReadPath(path_ / name); }
  static std::string ReadPath(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path path_;
};

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()) << "cannot create a temporary directory"; }

  std::string Path(const std::string& name) const { return tmp_.Path(name); }
  void WriteFile(const std::string& name, const std::string& bytes) const { tmp_.WriteFile(name, bytes); }
  std::string ReadFile(const std::string& name) const { return tmp_.ReadFile(name); }

  TempDir tmp_;
};

}  // namespace lumetra::testsupport
