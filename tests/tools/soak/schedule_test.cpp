// The soak's plan: enough broker restarts, every fault, no overlap, nothing past the end.
#include "tools/soak/schedule.h"

#include <gtest/gtest.h>

#include <map>

namespace lumetra::soak {
namespace {

std::map<FaultKind, int> CountKinds(const std::vector<Step>& steps) {
  std::map<FaultKind, int> n;
  for (const Step& s : steps) ++n[s.kind];
  return n;
}

TEST(SoakScheduleTest, TenMinutesHoldEveryFaultAndAtLeastTwentyBrokerRestarts) {
  const auto steps = BuildSchedule({});
  auto n = CountKinds(steps);
  EXPECT_GE(n[FaultKind::kBrokerRestart], 20);
  for (FaultKind k : {FaultKind::kPartner500, FaultKind::kPartnerHang, FaultKind::kPartnerRefused,
                      FaultKind::kMalformedFlood, FaultKind::kHostileTopics}) {
    EXPECT_GE(n[k], 3) << FaultName(k);
  }
  // A reconfiguration every third minute.
  EXPECT_EQ(n[FaultKind::kReconfiguration], 3);
  double last = -1;
  for (const Step& s : steps) {
    if (s.kind == FaultKind::kReconfiguration) {
      if (last >= 0) {
        EXPECT_NEAR(s.at - last, 180, 1e-9);
      }
      last = s.at;
    }
  }
}

TEST(SoakScheduleTest, StepsAreOrderedSpacedAndEndBeforeTheTail) {
  for (int seconds : {60, 150, 180, 600, 3600}) {
    ScheduleOptions o;
    o.total = std::chrono::seconds(seconds);
    const auto steps = BuildSchedule(o);
    ASSERT_FALSE(steps.empty()) << seconds;
    for (size_t i = 0; i < steps.size(); ++i) {
      EXPECT_LE(steps[i].at + steps[i].length, seconds - o.tail) << seconds << " step " << i;
      if (i == 0) continue;
      // The next fault starts well after the previous one ended: its recovery and the
      // lead of the next window fit in between.
      EXPECT_GE(steps[i].at - (steps[i - 1].at + steps[i - 1].length), 3) << seconds << " step " << i;
    }
  }
}

TEST(SoakScheduleTest, PartnerFaultsTakeTurnsSoEachKindComesEveryRoundAndAHalf) {
  ScheduleOptions o;
  o.total = std::chrono::seconds(120);
  auto n = CountKinds(BuildSchedule(o));
  // Two rounds: four partner faults, so each of the three kinds at least once.
  EXPECT_GE(n[FaultKind::kPartner500], 1);
  EXPECT_GE(n[FaultKind::kPartnerHang], 1);
  EXPECT_GE(n[FaultKind::kPartnerRefused], 1);
  EXPECT_EQ(n[FaultKind::kReconfiguration], 0);
}

TEST(SoakScheduleTest, ARunShorterThanItsTailHasNoFault) {
  ScheduleOptions o;
  o.total = std::chrono::seconds(10);
  EXPECT_TRUE(BuildSchedule(o).empty());
}

}  // namespace
}  // namespace lumetra::soak
