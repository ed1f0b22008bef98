#include "src/export/backlog.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

namespace lumetra::exporter {
namespace {

namespace fs = std::filesystem;

class BacklogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumetra-backlog-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static Batch Numbered(int n) { return Batch{"events", "p", "body-" + std::to_string(n)}; }

  // Takes every batch in order, removing each, and returns their bodies.
  static std::vector<std::string> Drain(Backlog& backlog) {
    std::vector<std::string> bodies;
    while (auto item = backlog.Take()) {
      bodies.push_back(item->batch->body);
      backlog.Remove(*item);
    }
    return bodies;
  }

  size_t FilesOnDisk() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) n += e.path().extension() == ".batch";
    return n;
  }

  std::string dir_;
  ExportCounters counters_;
};

TEST_F(BacklogTest, KeepsOrderAcrossMemoryAndDisk) {
  Backlog backlog(SpoolDir(dir_), SpoolLimits{}, 2, counters_);
  ASSERT_TRUE(backlog.Load().ok());
  backlog.Add(Numbered(1), true);
  backlog.Add(Numbered(2), true);
  backlog.Add(Numbered(3), true);   // memory full: spooled
  backlog.Add(Numbered(4), false);  // uploads failing: spooled
  EXPECT_EQ(backlog.InMemory(), 2u);
  EXPECT_EQ(FilesOnDisk(), 2u);
  EXPECT_EQ(counters_.Snapshot().BatchesSpooled, 2u);

  // The oldest fails: it moves to disk and stays first.
  auto first = backlog.Take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->batch->body, "body-1");
  EXPECT_FALSE(backlog.Take());  // one upload at a time
  backlog.Return(*first);
  EXPECT_EQ(backlog.InMemory(), 1u);
  EXPECT_EQ(FilesOnDisk(), 3u);

  EXPECT_EQ(Drain(backlog), (std::vector<std::string>{"body-1", "body-2", "body-3", "body-4"}));
  EXPECT_EQ(FilesOnDisk(), 0u);
  const auto stats = counters_.Snapshot();
  EXPECT_EQ(stats.SpoolFiles, 0u);
  EXPECT_EQ(stats.SpoolBytes, 0u);
}

TEST_F(BacklogTest, AFullSpoolDropsTheOldestAndStaysWithinItsLimits) {
  const uint64_t one = EncodeSpoolFile(Numbered(1)).size();
  struct Case {
    const char* name;
    SpoolLimits limits;
  };
  const Case cases[] = {
      {"by count", SpoolLimits{1ull << 30, 3}},
      {"by bytes", SpoolLimits{3 * one + one / 2, 10000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    ExportCounters counters;
    Backlog backlog(SpoolDir(dir_), c.limits, 0, counters);
    ASSERT_TRUE(backlog.Load().ok());
    for (int i = 1; i <= 7; ++i) {
      backlog.Add(Numbered(i), false);
      EXPECT_LE(FilesOnDisk(), 3u);
    }
    const auto stats = counters.Snapshot();
    EXPECT_EQ(stats.SpoolDropped, 4u);
    EXPECT_EQ(stats.SpoolFiles, 3u);
    EXPECT_EQ(stats.SpoolBytes, 3 * one);
    EXPECT_EQ(Drain(backlog), (std::vector<std::string>{"body-5", "body-6", "body-7"}));
  }
}

TEST_F(BacklogTest, ABatchLargerThanTheWholeSpoolIsDroppedAndTheOthersStay) {
  auto sized = [](int n, size_t bytes) { return Batch{"events", "p", std::string(bytes, static_cast<char>('a' + n))}; };
  Backlog backlog(SpoolDir(dir_), SpoolLimits{4000, 10000}, 0, counters_);
  ASSERT_TRUE(backlog.Load().ok());
  for (int i = 0; i < 3; ++i) backlog.Add(sized(i, 1000), false);
  ASSERT_EQ(FilesOnDisk(), 3u);
  backlog.Add(sized(3, 5000), false);
  EXPECT_EQ(FilesOnDisk(), 3u);
  auto stats = counters_.Snapshot();
  EXPECT_EQ(stats.SpoolDropped, 1u);
  EXPECT_EQ(stats.SpoolFiles, 3u);

  // One that fits the limit but not beside the others still makes room, oldest first.
  backlog.Add(sized(4, 2500), false);
  stats = counters_.Snapshot();
  EXPECT_EQ(stats.SpoolDropped, 3u);
  EXPECT_LE(stats.SpoolBytes, 4000u);
  const auto bodies = Drain(backlog);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], std::string(1000, 'c'));
  EXPECT_EQ(bodies[1], std::string(2500, 'e'));
}

TEST_F(BacklogTest, AFileThatCannotBeReadForNowStaysFirstInLine) {
  int failures_left = 2;
  int reads = 0;
  SpoolIo io = SpoolIo::Posix();
  const auto real_read = io.read_file;
  io.read_file = [&](const std::string& path) -> std::expected<std::string, int> {
    ++reads;
    if (failures_left > 0) {
      --failures_left;
      return std::unexpected(failures_left == 1 ? EMFILE : EIO);
    }
    return real_read(path);
  };
  Backlog backlog(SpoolDir(dir_, io), SpoolLimits{}, 0, counters_);
  ASSERT_TRUE(backlog.Load().ok());
  backlog.Add(Numbered(1), false);
  backlog.Add(Numbered(2), false);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto item = backlog.Take();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->batch, nullptr);
    EXPECT_FALSE(item->read_error.empty());
    backlog.Return(*item);
    EXPECT_EQ(FilesOnDisk(), 2u);
  }
  EXPECT_EQ(Drain(backlog), (std::vector<std::string>{"body-1", "body-2"}));
  EXPECT_EQ(reads, 4);
  EXPECT_EQ(counters_.Snapshot().SpoolDropped, 0u);
}

TEST_F(BacklogTest, TheBatchBeingUploadedIsNeverDropped) {
  ExportCounters counters;
  Backlog backlog(SpoolDir(dir_), SpoolLimits{1ull << 30, 2}, 0, counters);
  ASSERT_TRUE(backlog.Load().ok());
  backlog.Add(Numbered(1), false);
  auto taken = backlog.Take();
  ASSERT_TRUE(taken);
  for (int i = 2; i <= 5; ++i) backlog.Add(Numbered(i), false);
  backlog.Return(*taken);
  EXPECT_EQ(Drain(backlog), (std::vector<std::string>{"body-1", "body-5"}));
  EXPECT_EQ(counters.Snapshot().SpoolDropped, 3u);
}

TEST_F(BacklogTest, ALaterRunResumesWithTheSpoolAndSkipsDamagedFiles) {
  {
    Backlog first(SpoolDir(dir_), SpoolLimits{}, 4, counters_);
    ASSERT_TRUE(first.Load().ok());
    for (int i = 1; i <= 4; ++i) first.Add(Numbered(i), false);
    first.Add(Numbered(5), true);  // in memory: an orderly stop spools it
    first.PersistAll();
  }
  // The file of batch 2 was cut short by a crash of the disk.
  fs::resize_file(SpoolDir(dir_).PathOf(2), 10);

  ExportCounters counters;
  Backlog second(SpoolDir(dir_), SpoolLimits{}, 4, counters);
  ASSERT_TRUE(second.Load().ok());
  EXPECT_EQ(counters.Snapshot().SpoolFiles, 5u);
  second.Add(Numbered(6), true);
  EXPECT_EQ(Drain(second), (std::vector<std::string>{"body-1", "body-3", "body-4", "body-5", "body-6"}));
  EXPECT_NE(counters.Snapshot().LastError.find("00000000000000000002.batch"), std::string::npos);
  EXPECT_EQ(FilesOnDisk(), 0u);
}

TEST_F(BacklogTest, LoweredLimitsApplyToWhatAnEarlierRunLeft) {
  {
    Backlog first(SpoolDir(dir_), SpoolLimits{}, 0, counters_);
    ASSERT_TRUE(first.Load().ok());
    for (int i = 1; i <= 5; ++i) first.Add(Numbered(i), false);
  }
  ExportCounters counters;
  Backlog second(SpoolDir(dir_), SpoolLimits{1ull << 30, 2}, 0, counters);
  ASSERT_TRUE(second.Load().ok());
  EXPECT_EQ(counters.Snapshot().SpoolDropped, 3u);
  EXPECT_EQ(Drain(second), (std::vector<std::string>{"body-4", "body-5"}));
}

TEST_F(BacklogTest, AnUnwritableSpoolKeepsBatchesInMemory) {
  Backlog backlog(SpoolDir(dir_ + "/missing/spool"), SpoolLimits{}, 1, counters_);
  // Load not called and the directory absent: every write fails.
  backlog.Add(Numbered(1), false);
  backlog.Add(Numbered(2), false);
  EXPECT_EQ(backlog.InMemory(), 2u);
  EXPECT_FALSE(counters_.Snapshot().LastError.empty());
  EXPECT_EQ(Drain(backlog), (std::vector<std::string>{"body-1", "body-2"}));
}

}  // namespace
}  // namespace lumetra::exporter
