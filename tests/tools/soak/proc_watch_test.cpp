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
}

}  // namespace
}  // namespace lumetra::soak
