#include "src/export/spool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace lumetra::exporter {
namespace {

namespace fs = std::filesystem;

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumetra-spool-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/data/spool";
  }
  void TearDown() override { fs::remove_all(root_); }

  static int Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }

  std::string root_;
  std::string dir_;
};

Batch Sample(std::string partner = "partner-1") {
  return Batch{"events", std::move(partner), std::string("\x1f\x8b\x08\0gz\nbody\0\xff", 14)};
}

TEST_F(SpoolTest, FileRoundTripsAnyBytes) {
  for (const Batch& b : {Sample(), Sample("id with\nnewline and space"), Batch{"events", "", ""}}) {
    auto back = DecodeSpoolFile(EncodeSpoolFile(b));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, b);
  }
}

TEST_F(SpoolTest, DamagedFilesAreRefused) {
  const std::string good = EncodeSpoolFile(Sample());
  // Cut short at every length, or one byte too many.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(DecodeSpoolFile(good.substr(0, n))) << n;
  }
  EXPECT_FALSE(DecodeSpoolFile(good + "x"));
  // One flipped byte anywhere after the header.
  for (size_t at = good.find('\n') + 1; at < good.size(); ++at) {
    std::string bad = good;
    bad[at] ^= 0x01;
    EXPECT_FALSE(DecodeSpoolFile(bad)) << at;
  }
  EXPECT_FALSE(DecodeSpoolFile("lumetra-spool/1 6 1 1 zz\neventspb"));
  EXPECT_FALSE(DecodeSpoolFile("other-format 6 1 1 0\neventspb"));
  EXPECT_FALSE(DecodeSpoolFile(std::string(200, 'a')));
}

TEST_F(SpoolTest, WritesPrivateFilesAtomicallyAndListsThemOldestFirst) {
  SpoolDir spool(dir_);
  auto listed = spool.Open();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(Mode(dir_), 0700);

  const mode_t old_umask = ::umask(0);  // a permissive umask must not widen the files
  for (uint64_t seq : {12u, 3u, 100u}) ASSERT_TRUE(spool.Write(seq, EncodeSpoolFile(Sample())).ok());
  ::umask(old_umask);
  EXPECT_EQ(Mode(spool.PathOf(3)), 0600);
  EXPECT_EQ(fs::path(spool.PathOf(3)).filename(), "00000000000000000003.batch");

  // What a crash leaves behind, and files that are not batches.
  std::ofstream(spool.PathOf(50) + ".tmp") << "half";
  std::ofstream(dir_ + "/notes.txt") << "x";
  std::ofstream(dir_ + "/12a.batch") << "x";

  listed = spool.Open();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].seq, 3u);
  EXPECT_EQ((*listed)[1].seq, 12u);
  EXPECT_EQ((*listed)[2].seq, 100u);
  EXPECT_EQ((*listed)[0].bytes, EncodeSpoolFile(Sample()).size());
  EXPECT_FALSE(fs::exists(spool.PathOf(50) + ".tmp"));
  EXPECT_TRUE(fs::exists(dir_ + "/notes.txt"));

  auto read = spool.Read(12);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, Sample());
  spool.Remove(12);
  EXPECT_FALSE(spool.Read(12));

  fs::resize_file(spool.PathOf(100), 20);
  auto truncated = spool.Read(100);
  ASSERT_FALSE(truncated);
  EXPECT_NE(truncated.error().message.find(spool.PathOf(100)), std::string::npos);
}

TEST_F(SpoolTest, ReportsADirectoryItCannotMake) {
  std::ofstream(root_ + "/data") << "a file where the directory should be";
  EXPECT_FALSE(SpoolDir(dir_).Open());
  EXPECT_FALSE(SpoolDir(dir_).Write(1, EncodeSpoolFile(Sample())).ok());
}

}  // namespace
}  // namespace lumetra::exporter
