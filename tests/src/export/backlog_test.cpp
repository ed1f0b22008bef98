#include "src/export/backlog.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <zlib.h>

#include "tests/src/export/event_batches.h"
#include "tests/support/log_capture.h"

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

// A hub without a real-time clock wrote its spool while the clock still said 2020; after
// the time sync and a restart, those files are not counted as years old.
TEST_F(BacklogTest, FilesStampedByAWrongClockAreNotYearsOld) {
  {
    Backlog writer(SpoolDir(dir_), SpoolLimits{}, 0, counters_);
    ASSERT_TRUE(writer.Load().ok());
    writer.Add(Numbered(1), false);
    writer.Add(Numbered(2), false);
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path().extension() == ".batch") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u);
  // The first stamped 2020-06-01 (a clock not yet synchronised), the second an hour ago.
  const auto at = [](int64_t unix_s) {
    return fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unix_s)));
  };
  const int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  fs::last_write_time(files[0], at(1590969600));
  fs::last_write_time(files[1], at(now_s - 3600));
  ExportCounters counters;
  Backlog reader(SpoolDir(dir_), SpoolLimits{}, 0, counters);
  ASSERT_TRUE(reader.Load().ok());
  ExportStats stats;
  reader.Fill(stats);
  // The oldest file of a known age is the hour-old one; the 2020 one counts from the load.
  EXPECT_GE(stats.OldestWaitingAgeS, 3599u);
  EXPECT_LE(stats.OldestWaitingAgeS, 3700u);
}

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

// Batches of real envelopes, for the merging of the spool.
class BacklogMergeTest : public BacklogTest {
 protected:
  // Batch `i` holds events 20 i .. 20 i + 19.
  Batch Events(uint64_t i) { return Batch{"events", "p", testing::BatchBody(gz_, 20 * i, 20)}; }

  std::unique_ptr<Backlog> Open(ExportCounters& counters, size_t memory_batches = 0) {
    auto backlog = std::make_unique<Backlog>(SpoolDir(dir_), SpoolLimits{}, memory_batches, counters);
    backlog->SetMergeLimit(100);
    EXPECT_TRUE(backlog->Load().ok());
    return backlog;
  }

  // Takes every batch in order, removing each, and returns the envelope numbers of each.
  static std::vector<std::vector<uint64_t>> Uploads(Backlog& backlog) {
    std::vector<std::vector<uint64_t>> out;
    while (auto item = backlog.Take()) {
      EXPECT_NE(item->batch, nullptr) << item->read_error;
      if (!item->batch) break;
      out.push_back(testing::Numbers(item->batch->body));
      backlog.Remove(*item);
    }
    return out;
  }
  static std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
    std::vector<uint64_t> out;
    for (uint64_t n = from; n < to; ++n) out.push_back(n);
    return out;
  }

  vesk::transport::MsgCompressor gz_;
};

TEST_F(BacklogMergeTest, WaitingBatchesLeaveInUploadsOfUpToTheMergeLimitInOrder) {
  auto backlog = Open(counters_);
  for (uint64_t i = 0; i < 12; ++i) backlog->Add(Events(i), false);
  EXPECT_EQ(FilesOnDisk(), 3u);
  EXPECT_EQ(counters_.Snapshot().BatchesSpooled, 12u);
  // A batch for another partner id does not join the file before it.
  backlog->Add(Batch{"events", "q", testing::BatchBody(gz_, 240, 20)}, false);
  backlog->Add(Events(13), false);
  EXPECT_EQ(FilesOnDisk(), 5u);
  const auto uploads = Uploads(*backlog);
  EXPECT_EQ(uploads, (std::vector<std::vector<uint64_t>>{Range(0, 100), Range(100, 200), Range(200, 240),
                                                         Range(240, 260), Range(260, 280)}));
  EXPECT_EQ(FilesOnDisk(), 0u);
}

TEST_F(BacklogMergeTest, ABatchHandedToThePartnerIsNeverMergedAgain) {
  auto backlog = Open(counters_, 2);
  // A spooled file handed over, and its upload failed: what comes later starts a new file.
  backlog->Add(Events(0), false);
  backlog->Add(Events(1), false);
  auto taken = backlog->Take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(testing::Numbers(taken->batch->body), Range(0, 40));
  backlog->Return(*taken);
  backlog->Add(Events(2), false);
  backlog->Add(Events(3), false);
  taken = backlog->Take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(testing::Numbers(taken->batch->body), Range(0, 40));
  backlog->Remove(*taken);
  EXPECT_EQ(Uploads(*backlog), std::vector<std::vector<uint64_t>>{Range(40, 80)});

  // A batch handed over from memory, and its upload failed: it is spooled on its own.
  backlog->Add(Events(10), true);
  taken = backlog->Take();
  ASSERT_TRUE(taken);
  backlog->Add(Events(11), false);
  backlog->Return(*taken);
  backlog->Add(Events(12), false);
  EXPECT_EQ(Uploads(*backlog), (std::vector<std::vector<uint64_t>>{Range(200, 220), Range(220, 260)}));
}

TEST_F(BacklogMergeTest, AMergeInterruptedByACrashOrAStopLosesNothing) {
  {
    // The partner away; the service killed after its appends, before any flush or stop.
    ExportCounters counters;
    auto crashed = Open(counters);
    for (uint64_t i = 0; i < 12; ++i) crashed->Add(Events(i), false);
  }
  // Killed halfway through the append of batch 12 to the last file.
  const std::string cut = EncodeSpoolFile(Events(12));
  {
    auto files = SpoolDir(dir_).Open();
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 3u);
    std::ofstream last(SpoolDir(dir_).PathOf(files->back().seq), std::ios::app | std::ios::binary);
    last << cut.substr(0, cut.size() / 2);
  }
  {
    // The next run: the partner takes the first merged upload, and the service is killed
    // before the file is removed.
    ExportCounters counters;
    auto second = Open(counters);
    auto taken = second->Take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(testing::Numbers(taken->batch->body), Range(0, 100));
  }
  {
    // The run after: one batch in memory, one being uploaded, and an orderly stop.
    ExportCounters counters;
    auto third = Open(counters, 4);
    third->Add(Events(13), true);
    auto taken = third->Take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(testing::Numbers(taken->batch->body), Range(0, 100));
    third->Add(Events(14), true);
    third->PersistAll(true);
  }
  ExportCounters counters;
  vesk::log::ScopedCapture log;
  auto last = Open(counters);
  // The upload taken before the kill comes again (at least once); the cut batch is the
  // only one missing; the rest follows in order.
  EXPECT_EQ(Uploads(*last), (std::vector<std::vector<uint64_t>>{Range(0, 100), Range(100, 200), Range(200, 240),
                                                                Range(260, 300)}));
  EXPECT_TRUE(log.sink().Contains("<export> Spool file partly damaged, its complete batches are sent . Err:"));
  EXPECT_EQ(FilesOnDisk(), 0u);
}

// A spool file as the previous release wrote it: one batch, its header line, no more.
std::string PreviousReleaseFile(const std::string& body) {
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::string_view part : {std::string_view("events"), std::string_view("p"), std::string_view(body)}) {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(part.data()), static_cast<uInt>(part.size()));
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08lx", crc);
  return "lumetra-spool/1 6 1 " + std::to_string(body.size()) + " " + hex + "\neventsp" + body;
}

TEST_F(BacklogMergeTest, ASpoolOfThePreviousReleaseIsDeliveredAsItWasWritten) {
  fs::create_directories(dir_);
  std::vector<std::string> bodies;
  for (uint64_t i = 0; i < 3; ++i) {
    bodies.push_back(testing::BatchBody(gz_, 20 * i, 20));
    std::ofstream(SpoolDir(dir_).PathOf(7 + i), std::ios::binary) << PreviousReleaseFile(bodies.back());
  }
  auto backlog = Open(counters_);
  EXPECT_EQ(counters_.Snapshot().SpoolFiles, 3u);
  // New batches follow in files of their own: the old ones are handed on untouched.
  backlog->Add(Events(3), false);
  backlog->Add(Events(4), false);
  EXPECT_EQ(FilesOnDisk(), 4u);
  std::vector<std::string> sent;
  while (auto item = backlog->Take()) {
    sent.push_back(item->batch->body);
    backlog->Remove(*item);
  }
  ASSERT_EQ(sent.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(sent[i], bodies[i]) << i;
  EXPECT_EQ(testing::Numbers(sent[3]), Range(60, 100));
}

TEST_F(BacklogMergeTest, TheOwnerSeesTheOldestWaitingBatchAndTheHoursLeft) {
  vesk::SimulatedTime time;
  Backlog backlog(SpoolDir(dir_), SpoolLimits{}, 0, counters_, time);
  backlog.SetMergeLimit(100);
  ASSERT_TRUE(backlog.Load().ok());
  ExportStats stats;
  backlog.Fill(stats);
  EXPECT_EQ(stats.OldestWaitingAgeS, 0u);
  EXPECT_EQ(stats.SpoolHoursLeft, -1);  // no rate yet

  // One batch every 10 s for an hour.
  uint64_t bytes = 0;
  for (uint64_t i = 0; i < 360; ++i) {
    const Batch b = Events(i);
    bytes += EncodeSpoolFile(b).size();
    backlog.Add(b, false);
    time.Advance(std::chrono::seconds(10));
  }
  backlog.Fill(stats);
  EXPECT_EQ(stats.OldestWaitingAgeS, 3600u);
  const double expected = static_cast<double>(SpoolLimits{}.max_bytes - counters_.Snapshot().SpoolBytes) / bytes;
  EXPECT_NEAR(stats.SpoolHoursLeft, expected, expected * 0.05);

  // Nothing more comes: the rate falls and the estimate grows.
  time.Advance(std::chrono::hours(1));
  backlog.Fill(stats);
  EXPECT_EQ(stats.OldestWaitingAgeS, 7200u);
  EXPECT_GT(stats.SpoolHoursLeft, expected * 1.5);

  Uploads(backlog);
  backlog.Fill(stats);
  EXPECT_EQ(stats.OldestWaitingAgeS, 0u);
}

}  // namespace
}  // namespace lumetra::exporter
