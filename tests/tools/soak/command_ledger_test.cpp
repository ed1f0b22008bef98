// Matching of replies to commands by corid, and what the summary makes of them.
#include "tools/soak/command_ledger.h"

#include <gtest/gtest.h>

namespace lumetra::soak {
namespace {

TEST(SoakCommandLedgerTest, RepliesMatchByCoridAndTheSummaryCountsThem) {
  CommandLedger l;
  // The last two arguments are the hostile flag and the send time, on the same clock as the time
  // given to Replied.
  l.Sent("c1", "cmd.app.get_state", "cmd.app.get_state", false, 10);
  l.Sent("c2", "cmd.app.get_state", "cmd.app.get_state", false, 13);
  l.Sent("c3", "cmd.app.factory_reset", "cmd.app.factory_reset", false, 14);
  l.Sent("h1", "cmd.app.get_state", "resp_to \"#\"", true, 15);
  l.Sent("h2", "cmd.app.get_state", "resp_to with a NUL", true, 16);
  // Only c1, c2 and c3 are outstanding; the two hostile commands are left out of this count.
  EXPECT_EQ(l.Outstanding(), 3u);

  auto r = l.Replied("c1", "reply/topic", "evt.app.manifest_report", 10.25);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->uid, "c1");
  EXPECT_FALSE(l.Replied("nobody", "reply/topic", "evt.x", 11).has_value());
  l.Replied("c2", "reply/topic", "evt.app.manifest_report", 25.5);  // 12.5 s: late
  l.Replied("c2", "reply/topic", "evt.app.manifest_report", 26);    // a second reply
  l.Replied("h1", "fallback", "evt.app.manifest_report", 15.5);
  EXPECT_EQ(l.Outstanding(), 1u);
  ASSERT_TRUE(l.Find("c2")->answered.has_value());
  EXPECT_EQ(*l.Find("c2")->answered, 25.5);  // the first reply counts

  // The limit of 10 makes c2 late, sent at 13 and answered at 25.5, while c1 took 0.25. Hostile
  // commands have their own counters, so h1 does not raise answered to 3.
  const CommandSummary s = l.Summary(10);
  EXPECT_EQ(s.sent, 3u);
  EXPECT_EQ(s.answered, 2u);
  EXPECT_EQ(s.hostile_sent, 2u);
  EXPECT_EQ(s.hostile_answered, 1u);
  EXPECT_EQ(s.late, 1u);
  EXPECT_DOUBLE_EQ(s.longest, 12.5);
  EXPECT_EQ(s.longest_sent, 13);
  EXPECT_EQ(s.extra_replies, 1u);
  EXPECT_EQ(s.unknown_replies, 1u);
  // Unlike Outstanding, this list takes in hostile commands too, so h2 follows c3 in the order of
  // sending.
  ASSERT_EQ(s.unanswered.size(), 2u);
  EXPECT_EQ(s.unanswered[0].uid, "c3");
  EXPECT_EQ(s.unanswered[1].uid, "h2");
  ASSERT_EQ(s.hostile.size(), 2u);
  EXPECT_EQ(s.hostile[0].reply_topic, "fallback");
}

}  // namespace
}  // namespace lumetra::soak
