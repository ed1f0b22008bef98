/*
 * Runs the spool against a real temporary directory and checks how batches are encoded, written,
 * listed, appended, flushed and read back. Each test gets a fresh root from the fixture, in which
 * the spool directory doesn't exist until Open() makes it. Tests about flushes or read errors
 * start from SpoolIo::Posix() and replace single functions, so the other operations still reach
 * the disk. Those replacements answer with an errno value. Read() can end in three ways: whole
 * batches, whole batches followed by damage, or an error that says whether it may pass.
 */
#include "src/export/spool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace lumetra::exporter {
namespace {

namespace fs = std::filesystem;

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp() replaces the X's in place.
    char tmpl[] = "/tmp/lumetra-spool-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Neither "data" nor "spool" exists yet, so Open() has to make both levels.
    dir_ = root_ + "/data/spool";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Gives the nine permission bits, or -1 when stat() fails, so a missing file can't match an
  // expected mode.
  static int Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }

  std::string root_;
  std::string dir_;
};

Batch Sample(std::string partner = "partner-1") {
  // The length is given because the body holds NULs: a plain literal would end after three bytes.
  // 14 counts the 13 bytes written out and the literal's closing NUL.
  return Batch{"events", std::move(partner), std::string("\x1f\x8b\x08\0gz\nbody\0\xff", 14)};
}

TEST_F(SpoolTest, FileRoundTripsAnyBytes) {
  // The newline and the space in the second partner would break a format that split its fields at
  // such characters; the third has nothing after the type.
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
    // Flipping a bit leaves all lengths right, so comparing sizes can't catch this damage.
    bad[at] ^= 0x01;
    EXPECT_FALSE(DecodeSpoolFile(bad)) << at;
  }
  // The lengths 6, 1 and 1 fit "events", "p" and "b", so only the last header field can be the
  // reason for refusing this one. The next has another format name, and the last has no line end
  // to close a header.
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
  // Written out of order, so the listing below can't be right by order of creation.
  for (uint64_t seq : {12u, 3u, 100u}) ASSERT_TRUE(spool.Write(seq, EncodeSpoolFile(Sample())).ok());
  ::umask(old_umask);
  EXPECT_EQ(Mode(spool.PathOf(3)), 0600);
  // Twenty digits hold the largest 64-bit number, and the zeros make names sort as their numbers
  // do.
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
  EXPECT_EQ(read->batches, std::vector<Batch>{Sample()});
  EXPECT_EQ(read->damage, "");
  spool.Remove(12);
  EXPECT_FALSE(spool.Read(12));

  // The sample's type, partner and body alone take 6 + 9 + 14 = 29 bytes, so 20 can't hold one
  // record. With no whole batch to give, Read() fails instead of returning an empty list.
  fs::resize_file(spool.PathOf(100), 20);
  auto truncated = spool.Read(100);
  ASSERT_FALSE(truncated);
  EXPECT_NE(truncated.error().message.find(spool.PathOf(100)), std::string::npos);
}

TEST_F(SpoolTest, FlushesTheDirectoryAndItsParentAtCreation) {
  struct Sync {
    std::string dir;
    std::vector<std::string> batch_files;  // what the directory held at that moment
  };
  std::vector<Sync> syncs;
  SpoolIo io = SpoolIo::Posix();
  io.sync_dir = [&](const std::string& dir) {
    Sync s{dir, {}};
    if (fs::is_directory(dir) && dir == dir_) {
      for (const auto& e : fs::directory_iterator(dir)) s.batch_files.push_back(e.path().filename().string());
    }
    syncs.push_back(std::move(s));
    return 0;
  };
  SpoolDir spool(dir_, io);
  ASSERT_TRUE(spool.Open());
  // The new directory and the parent that names it.
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(fs::path(syncs[0].dir), fs::path(dir_));
  // A directory's name is stored in its parent, so flushing the new directory alone could still
  // lose it in a power cut.
  EXPECT_EQ(fs::path(syncs[1].dir), fs::path(root_ + "/data"));
  ASSERT_TRUE(spool.Open());
  EXPECT_EQ(syncs.size(), 2u);  // an existing directory is not made again

}

TEST_F(SpoolTest, AppendsRecordsToAPrivateFileAndReadsThemUpToTheFirstDamage) {
  std::vector<std::string> synced;
  SpoolIo io = SpoolIo::Posix();
  io.sync_file = [&](const std::string& path) {
    synced.push_back(fs::path(path).filename().string());
    return fs::exists(path) ? 0 : ENOENT;
  };
  io.sync_dir = [&](const std::string&) {
    synced.push_back("dir");
    return 0;
  };
  SpoolDir spool(dir_, io);
  ASSERT_TRUE(spool.Open());
  // Forgets the flushes made when the directory was created; what follows is about appends alone.
  synced.clear();
  const Batch a = Sample("partner-a");
  const Batch b = Sample("partner-b");
  ASSERT_TRUE(spool.Append(4, EncodeSpoolFile(a)).ok());
  ASSERT_TRUE(spool.Append(4, EncodeSpoolFile(b)).ok());
  EXPECT_EQ(Mode(spool.PathOf(4)), 0600);
  EXPECT_TRUE(synced.empty());  // appends are not flushed one by one
  auto read = spool.Read(4);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->batches, (std::vector<Batch>{a, b}));
  EXPECT_EQ(read->damage, "");
  // Whole files only for the single-batch decoder.
  EXPECT_FALSE(DecodeSpoolFile(EncodeSpoolFile(a) + EncodeSpoolFile(b)));

  // A third record cut short (a power cut during the append): the first two still read.
  const std::string c = EncodeSpoolFile(Sample("partner-c"));
  {
    std::ofstream out(spool.PathOf(4), std::ios::app | std::ios::binary);
    out << c.substr(0, c.size() - 3);
  }
  read = spool.Read(4);
  ASSERT_TRUE(read);
  // Damage behind whole records is reported next to them, not as an error, so the two batches
  // remain deliverable.
  EXPECT_EQ(read->batches.size(), 2u);
  EXPECT_NE(read->damage.find(spool.PathOf(4)), std::string::npos);

  // One flush of each file written and of the directory; a file gone meanwhile is passed over.
  spool.Sync({4, 5}, true);
  // Files come before the directory, and the ENOENT returned for file 5 doesn't keep the directory
  // from being flushed.
  EXPECT_EQ(synced, (std::vector<std::string>{"00000000000000000004.batch", "00000000000000000005.batch", "dir"}));
}

TEST_F(SpoolTest, TellsReadErrorsThatMayPassFromDamage) {
  SpoolDir plain(dir_);
  ASSERT_TRUE(plain.Open());
  ASSERT_TRUE(plain.Write(1, EncodeSpoolFile(Sample())).ok());
  struct Case {
    int err;
    bool may_pass;
  };
  const Case cases[] = {{EMFILE, true}, {ENFILE, true}, {EIO, true}, {ENOMEM, true}, {ENOENT, false}, {EISDIR, false}};
  for (const auto& c : cases) {
    SpoolIo io = SpoolIo::Posix();
    // File 1 is sound on disk, so the failure can come only from the injected errno.
    io.read_file = [&](const std::string&) -> std::expected<std::string, int> { return std::unexpected(c.err); };
    auto read = SpoolDir(dir_, io).Read(1);
    ASSERT_FALSE(read) << c.err;
    EXPECT_EQ(read.error().may_pass, c.may_pass) << read.error().message;
    EXPECT_NE(read.error().message.find(std::strerror(c.err)), std::string::npos) << read.error().message;
  }
  // A file that reads but is cut short is damage, not a passing error.
  fs::resize_file(plain.PathOf(1), 12);
  auto damaged = plain.Read(1);
  ASSERT_FALSE(damaged);
  EXPECT_FALSE(damaged.error().may_pass);
}

TEST_F(SpoolTest, ReportsADirectoryItCannotMake) {
  // A regular file in the way stops even root, whom missing permissions would not.
  std::ofstream(root_ + "/data") << "a file where the directory should be";
  EXPECT_FALSE(SpoolDir(dir_).Open());
  EXPECT_FALSE(SpoolDir(dir_).Write(1, EncodeSpoolFile(Sample())).ok());
}

}  // namespace
}  // namespace lumetra::exporter
