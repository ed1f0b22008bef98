#include "vesklib/log/progress_beats.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = ProgressBeats::Clock;

TEST(ProgressBeatsTest, OnlyTasksPastTheirBoundAreOverdue) {
  ProgressBeats beats;
  auto network = beats.Register("network loop", 10s);
  auto router = beats.Register("router task", 30s);
  const auto now = Clock::now();
  EXPECT_TRUE(beats.Overdue(now).empty());

  const auto later = now + 20s;
  auto late = beats.Overdue(later);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].name, "network loop");
  EXPECT_GE(late[0].overdue, 9s);

  network->Tick();
  EXPECT_TRUE(beats.Overdue(Clock::now() + 9s).empty());
}

// A task about to wait longer than its bound (a retry pause) says so and is not overdue
// during that wait; after it, the bound applies again.
TEST(ProgressBeatsTest, AnAnnouncedLongPauseIsNotAStall) {
  ProgressBeats beats;
  auto upload = beats.Register("upload task", 30s);
  upload->TickAndAllow(600s);
  EXPECT_TRUE(beats.Overdue(Clock::now() + 620s).empty());
  EXPECT_EQ(beats.Overdue(Clock::now() + 640s).size(), 1u);
}

TEST(ProgressBeatsTest, AnEndedTaskIsNoLongerWatched) {
  ProgressBeats beats;
  {
    auto sender = beats.Register("batch sender", 1s);
    EXPECT_EQ(beats.Overdue(Clock::now() + 5s).size(), 1u);
  }
  EXPECT_TRUE(beats.Overdue(Clock::now() + 5s).empty());
}

}  // namespace
}  // namespace vesk
