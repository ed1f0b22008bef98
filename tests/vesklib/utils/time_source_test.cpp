#include "vesklib/utils/time_source.h"

#include <gtest/gtest.h>

#include <future>

namespace vesk {
namespace {

using namespace std::chrono_literals;

TEST(SimulatedTime, WaitEndsOnlyWhenTheClockPassesTheDeadline) {
  SimulatedTime time;
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> waiting{false};
  auto waited = std::async(std::launch::async, [&] {
    std::unique_lock lock(mu);
    waiting = true;
    return time.WaitFor(lock, cv, 10s, [] { return false; });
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
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  auto waited = std::async(std::launch::async, [&] {
    std::unique_lock lock(mu);
    return time.WaitFor(lock, cv, 1h, [&] { return ready; });
  });
  {
    std::lock_guard lock(mu);
    ready = true;
  }
  cv.notify_all();
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(time.Now(), SimulatedTime().Now());
}

TEST(RealTime, SleepUntilAPastDeadlineReturnsAtOnce) {
  RealTime().SleepUntil(RealTime().Now() - 1s);
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  EXPECT_TRUE(RealTime().WaitFor(lock, cv, 1h, [] { return true; }));
  EXPECT_FALSE(RealTime().WaitFor(lock, cv, 1ms, [] { return false; }));
}

}  // namespace
}  // namespace vesk
