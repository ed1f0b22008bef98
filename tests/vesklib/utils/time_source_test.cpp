#include "vesklib/utils/time_source.h"

#include <gtest/gtest.h>

#include <future>

namespace vesk {
namespace {

using namespace std::chrono_literals;

TEST(SimulatedTime, WaitEndsOnlyWhenTheClockPassesTheDeadline) {
  SimulatedTime time;
  Mutex mu;
  CondVar cv;
  std::atomic<bool> waiting{false};
  auto waited = std::async(std::launch::async, [&] {
    MutexLock lock(mu);
    waiting = true;
    return time.WaitFor(mu, cv, 10s, [] { return false; });
  });
  while (!waiting) std::this_thread::yield();
  // Real time passes, simulated time does not: the wait must still be on.
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  time.Advance(9s);
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  time.Advance(1s);
  EXPECT_FALSE(waited.get());
}

TEST(SimulatedTime, WaitEndsWhenTheConditionHolds) {
  SimulatedTime time;
  Mutex mu;
  CondVar cv;
  bool ready = false;  // under mu
  auto waited = std::async(std::launch::async, [&] {
    MutexLock lock(mu);
    return time.WaitFor(mu, cv, 1h, [&]() REQUIRES(mu) { return ready; });
  });
  {
    MutexLock lock(mu);
    ready = true;
  }
  cv.NotifyAll();
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(time.Now(), SimulatedTime().Now());
}

TEST(RealTime, SleepUntilAPastDeadlineReturnsAtOnce) {
  RealTime().SleepUntil(RealTime().Now() - 1s);
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  EXPECT_TRUE(RealTime().WaitFor(mu, cv, 1h, [] { return true; }));
  EXPECT_FALSE(RealTime().WaitFor(mu, cv, 1ms, [] { return false; }));
}

}  // namespace
}  // namespace vesk
