// The link's clock on simulated time: the start-up schedule, the reconnection pauses,
// the deadline of one attempt, the count of links the broker closes fresh, and the
// silence limit that does not count the link's own pauses.
#include "vesklib/mqtt_link_schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

TEST(LinkScheduleTest, StartUpMakesOneAttemptLessThanTheCountWithSquarePauses) {
  struct Case {
    int count;
    Ms unit;
    int attempts;
    std::vector<Ms> pauses;  // after attempts 1, 2, ...
  } cases[] = {
      // The defaults: nine attempts, 285 s of pauses in all.
      {10, 1000ms, 9, {1s, 4s, 9s, 16s, 25s, 36s, 49s, 64s, 81s}},
      {3, 100ms, 2, {100ms, 400ms}},
      // A count that would make no attempt still makes one.
      {1, 1000ms, 1, {1s}},
      {0, 1000ms, 1, {1s}},
      {-5, 1000ms, 1, {1s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    SimulatedTime time;
    LinkSchedule schedule(time);
    schedule.SetStartFailRetryCount(c.count);
    schedule.SetStartPauseUnit(c.unit);
    ASSERT_EQ(schedule.StartAttempts(), c.attempts);
    Ms total{0};
    for (int n = 1; n <= c.attempts; ++n) {
      EXPECT_EQ(schedule.StartPauseAfter(n), c.pauses[n - 1]) << n;
      total += schedule.StartPauseAfter(n);
    }
    if (c.count == 10) {
      EXPECT_EQ(total, 285s);
    }
  }
}

TEST(LinkScheduleTest, ReconnectionPausesDoubleToTheLongestAndStartAgainAfterALink) {
  SimulatedTime time;
  LinkSchedule schedule(time);
  schedule.SetReconnectPauses(1s, 10s);

  // The start-up schedule gave up: the first background attempt after the first pause.
  schedule.ReconnectFromNow();
  EXPECT_FALSE(schedule.ReconnectDue());
  EXPECT_EQ(schedule.UntilReconnect(), 1s);
  time.Advance(999ms);
  EXPECT_FALSE(schedule.ReconnectDue());
  time.Advance(1ms);
  EXPECT_TRUE(schedule.ReconnectDue());
  EXPECT_EQ(schedule.UntilReconnect(), 0ms);

  // Each failed attempt doubles the pause, up to the longest.
  std::vector<Ms> pauses;
  for (int i = 0; i < 6; ++i) {
    schedule.AttemptFailed();
    pauses.push_back(schedule.ReconnectPause());
    EXPECT_EQ(schedule.UntilReconnect(), schedule.ReconnectPause());
    time.Advance(schedule.ReconnectPause());
    EXPECT_TRUE(schedule.ReconnectDue());
  }
  EXPECT_EQ(pauses, (std::vector<Ms>{2s, 4s, 8s, 10s, 10s, 10s}));

  // A made link starts the pauses again: lost, it is tried again after the first pause,
  // and the next failure doubles from there.
  schedule.LinkMade();
  time.Advance(1h);
  schedule.LinkLost();
  EXPECT_EQ(schedule.UntilReconnect(), 1s);
  schedule.AttemptFailed();
  EXPECT_EQ(schedule.ReconnectPause(), 2s);

  // Pauses are at least 1 ms, and the longest is never below the first.
  schedule.SetReconnectPauses(0ms, 0ms);
  schedule.ReconnectFromNow();
  EXPECT_EQ(schedule.ReconnectPause(), 1ms);
  schedule.SetReconnectPauses(5s, 1s);
  schedule.AttemptFailed();
  EXPECT_EQ(schedule.ReconnectPause(), 5s);
}

TEST(LinkScheduleTest, AnAttemptHasTheConnectTimeOut) {
  SimulatedTime time;
  LinkSchedule schedule(time);
  schedule.AttemptBegun();
  EXPECT_EQ(schedule.UntilConnectDeadline(), LinkSchedule::kConnectTimeout);
  time.Advance(LinkSchedule::kConnectTimeout - 1ms);
  EXPECT_FALSE(schedule.ConnectTimedOut());
  EXPECT_EQ(schedule.UntilConnectDeadline(), 1ms);
  time.Advance(1ms);
  EXPECT_TRUE(schedule.ConnectTimedOut());
  // A new attempt has a deadline of its own.
  schedule.AttemptBegun();
  EXPECT_FALSE(schedule.ConnectTimedOut());
}

TEST(LinkScheduleTest, LinksClosedFreshAreCountedInARowAndALongLinkEndsTheRow) {
  SimulatedTime time;
  LinkSchedule schedule(time);
  // Each step: how long the made link lived, and the count the loss gives.
  struct Step {
    std::chrono::milliseconds lived;
    int fresh;
  } steps[] = {
      {1200ms, 1}, {800ms, 2}, {1500ms, 3}, {9999ms, 4},
      // A link that lived the fresh life or longer ends the row.
      {LinkSchedule::kFreshLinkLife, 0}, {300ms, 1}, {2h, 0},
  };
  for (const Step& s : steps) {
    schedule.LinkMade();
    time.Advance(s.lived);
    EXPECT_EQ(schedule.LinkLost(), s.fresh) << s.lived.count() << " ms";
    time.Advance(1s);  // the reconnection pause
  }
}

TEST(SilenceWatchTest, SilentAfterKeepAliveAndPingTimeOutNotCountingPauses) {
  SimulatedTime time;
  SilenceWatch watch(time);
  watch.SetLimit(30s, 10s);
  EXPECT_EQ(watch.Limit(), 40s);
  watch.Heard();
  time.Advance(39s);
  EXPECT_FALSE(watch.Silent());
  EXPECT_EQ(watch.UntilSilent(), 1s);
  // Bytes from the broker start the limit again.
  watch.Heard();
  time.Advance(39s);
  EXPECT_FALSE(watch.Silent());

  // 20 s of a paused read are not held against the broker.
  const auto paused_at = time.Now();
  time.Advance(20s);
  watch.NotListeningSince(paused_at);
  EXPECT_FALSE(watch.Silent());
  EXPECT_EQ(watch.UntilSilent(), 1s);
  time.Advance(1s);
  EXPECT_TRUE(watch.Silent());
  EXPECT_EQ(watch.UntilSilent(), 0ms);
}

}  // namespace
}  // namespace vesk
