// Memory and thread figures from /proc/<pid>/status.
#include "tools/soak/proc_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

namespace lumetra::soak {
namespace {

TEST(SoakProcWatchTest, ParsesTheStatusFields) {
  const char* status = "Name:\tlumetra\nVmPeak:\t  200000 kB\nVmHWM:\t   15360 kB\nVmRSS:\t    9216 kB\nThreads:\t11\n";
  auto s = ParseProcStatus(status);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->rss_kb, 9216);
  EXPECT_EQ(s->peak_kb, 15360);
  EXPECT_EQ(s->threads, 11);
  // A field name inside another line does not count; a missing field gives nothing.
  EXPECT_FALSE(ParseProcStatus("Name:\tVmRSS: 5\nVmHWM:\t1 kB\nThreads:\t1\n").has_value());
}

TEST(SoakProcWatchTest, PrivateMemoryIsTheCleanAndDirtyPagesOfNoOtherProcess) {
  EXPECT_EQ(ParsePrivateKb("Rss:\t 9000 kB\nShared_Clean:\t 4000 kB\nPrivate_Clean:\t 300 kB\n"
                           "Private_Dirty:\t 4700 kB\n"),
            5000);
  EXPECT_FALSE(ParsePrivateKb("Rss:\t 9000 kB\nPrivate_Dirty:\t 4700 kB\n").has_value());
}

TEST(SoakProcWatchTest, TheSpreadCountsOnlyTheRowsOfTheWindow) {
  // A warm-up that grows, then a plateau that wobbles by a little.
  const std::vector<MinuteSample> rows = {
      {0, 10000, 4000, 11, 20}, {60, 14000, 8000, 12, 22}, {120, 15000, 9000, 12, 22},
      {180, 15200, 9100, 12, 23}, {240, 15100, 9050, 12, 22},
  };
  const Spread late = SpreadFrom(rows, 120);
  EXPECT_EQ(late.rows, 3);
  EXPECT_EQ(late.rss_kb, 200);
  EXPECT_EQ(late.private_kb, 100);
  EXPECT_EQ(late.threads, 0);
  EXPECT_EQ(late.open_files, 1);
  const Spread all = SpreadFrom(rows, 0);
  EXPECT_EQ(all.rss_kb, 5200);
  EXPECT_EQ(all.threads, 1);
  EXPECT_EQ(SpreadFrom(rows, 1000).rows, 0);
}

TEST(SoakProcWatchTest, ReadsThisProcessAndNoticesAProcessThatIsGone) {
  auto s = ReadProcSample(getpid());
  ASSERT_TRUE(s.has_value());
  EXPECT_GT(s->rss_kb, 0);
  EXPECT_GE(s->threads, 1);

  std::atomic<bool> alive{true};
  ProcWatch watch(getpid(), [&] { return alive.load(); });
  watch.Start();
  alive = false;
  for (int i = 0; i < 100 && !watch.crashed(); ++i) usleep(50000);
  EXPECT_TRUE(watch.crashed());
  watch.Stop();
  EXPECT_GT(watch.max_rss_kb(), 0);
  // The first row is taken at once, with figures of a living process.
  const std::vector<MinuteSample> rows = watch.Rows();
  ASSERT_FALSE(rows.empty());
  EXPECT_GT(rows.front().private_kb, 0);
  EXPECT_GT(rows.front().open_files, 2);
}

}  // namespace
}  // namespace lumetra::soak
