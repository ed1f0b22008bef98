// Attribution of lost events to the fault window they were published in.
#include "tools/soak/event_ledger.h"

#include <gtest/gtest.h>

namespace lumetra::soak {
namespace {

FaultWindow Window(FaultKind kind, double start, double end, double lead) {
  FaultWindow w;
  w.kind = kind;
  w.number = 1;
  w.start = start;
  w.end = end;
  w.lead = lead;
  return w;
}

std::string Uid(int i) { return "uid-" + std::to_string(i); }

// One event every second from t = 0 to t = 29, all acknowledged; `delivered(i)` says
// which ones the partner accepted.
template <class F>
void Fill(EventLedger& ledger, F delivered) {
  for (int i = 0; i < 30; ++i) {
    ledger.Offered(Uid(i), i, true);
    if (delivered(i)) ledger.Seen(Uid(i), Upload::kAccepted);
  }
}

TEST(SoakEventLedgerTest, EachLossGoesToTheWindowItWasPublishedIn) {
  EventLedger ledger;
  // Broker away from 5 to 7, service back at 9: events 4..8 lost (4 in flight at the stop).
  // Partner 500 from 15 to 18: events 13..18 lost (13 collected before, posted in it).
  // Event 25 lost outside every window.
  Fill(ledger, [](int i) { return !(i >= 4 && i <= 8) && !(i >= 13 && i <= 18) && i != 25; });
  for (int i = 13; i <= 18; ++i) ledger.Seen(Uid(i), Upload::kFailed);

  const LossReport r =
      ledger.Report({Window(FaultKind::kBrokerRestart, 5, 7, 1), Window(FaultKind::kPartner500, 15, 18, 2)});
  EXPECT_EQ(r.offered, 30u);
  EXPECT_EQ(r.acknowledged, 30u);
  EXPECT_EQ(r.lost, 12u);
  EXPECT_EQ(r.delivered, 18u);
  ASSERT_EQ(r.by_window.size(), 2u);
  EXPECT_EQ(r.by_window[0].window, 0u);
  EXPECT_EQ(r.by_window[0].lost, 5u);
  EXPECT_EQ(r.by_window[0].in_failed_posts, 0u);
  EXPECT_EQ(r.by_window[1].lost, 6u);
  EXPECT_EQ(r.by_window[1].in_failed_posts, 6u);
  EXPECT_EQ(r.unexplained, 1u);
  ASSERT_EQ(r.unexplained_ranges.size(), 1u);
  EXPECT_EQ(r.unexplained_ranges[0].first_uid, Uid(25));
  EXPECT_EQ(r.unexplained_ranges[0].count, 1u);
  // Recovery: the first event published after the fault's end that arrived.
  ASSERT_TRUE(r.windows[0].recovered.has_value());
  EXPECT_EQ(*r.windows[0].recovered, 9);
  EXPECT_EQ(*r.windows[1].recovered, 19);
}

TEST(SoakEventLedgerTest, ALossJustBeforeTheLeadIsNotTheWindows) {
  EventLedger ledger;
  Fill(ledger, [](int i) { return i != 3 && i != 4; });
  const LossReport r = ledger.Report({Window(FaultKind::kBrokerRestart, 5, 6, 1)});
  EXPECT_EQ(r.lost, 2u);
  ASSERT_EQ(r.by_window.size(), 1u);
  EXPECT_EQ(r.by_window[0].lost, 1u);  // event 4, in the lead
  EXPECT_EQ(r.unexplained, 1u);        // event 3
}

TEST(SoakEventLedgerTest, UnexplainedLossesAreReportedAsRunsOfTime) {
  EventLedger ledger;
  // Lost: 3..6 (one run), 9 and 10 (three seconds later: a second run), 20 (a third).
  Fill(ledger, [](int i) { return !(i >= 3 && i <= 6) && i != 9 && i != 10 && i != 20; });
  const LossReport r = ledger.Report({}, 2);
  EXPECT_EQ(r.unexplained, 7u);
  ASSERT_EQ(r.unexplained_ranges.size(), 2u);  // the third run is beyond the limit
  EXPECT_EQ(r.unexplained_ranges[0].first, 3);
  EXPECT_EQ(r.unexplained_ranges[0].last, 6);
  EXPECT_EQ(r.unexplained_ranges[0].count, 4u);
  EXPECT_EQ(r.unexplained_ranges[0].first_uid, Uid(3));
  EXPECT_EQ(r.unexplained_ranges[1].first, 9);
  EXPECT_EQ(r.unexplained_ranges[1].count, 2u);
}

TEST(SoakEventLedgerTest, AWindowNeverRecoveredFromHoldsEverythingAfterItsStart) {
  EventLedger ledger;
  Fill(ledger, [](int i) { return i < 10; });
  const LossReport r = ledger.Report({Window(FaultKind::kPartnerHang, 10, 14, 2)});
  EXPECT_FALSE(r.windows[0].recovered.has_value());
  ASSERT_EQ(r.by_window.size(), 1u);
  EXPECT_EQ(r.by_window[0].lost, 20u);
  EXPECT_EQ(r.unexplained, 0u);
}

TEST(SoakEventLedgerTest, OverlappingWindowsGiveALossToTheFirst) {
  EventLedger ledger;
  Fill(ledger, [](int i) { return i < 10 || i > 12; });
  // The flood's window runs to 13 (the first event after its end that arrived); the
  // partner window's lead reaches back to 10: events 10..12 are in both.
  const LossReport r =
      ledger.Report({Window(FaultKind::kMalformedFlood, 9, 11, 0), Window(FaultKind::kPartner500, 12, 12, 2)});
  ASSERT_EQ(r.by_window.size(), 1u);
  EXPECT_EQ(r.by_window[0].window, 0u);
  EXPECT_EQ(r.by_window[0].lost, 3u);
  EXPECT_EQ(r.unexplained, 0u);
}

TEST(SoakEventLedgerTest, UnacknowledgedDuplicatedRetriedAndStrangeEnvelopesAreCountedApart) {
  EventLedger ledger;
  ledger.Offered("a", 1, true);
  ledger.Offered("b", 2, false);  // the broker never acknowledged it: not a loss
  ledger.Offered("c", 3, false);
  ledger.Offered("d", 4, true);
  ledger.Offered("e", 5, true);
  ledger.Seen("a", Upload::kAccepted);
  ledger.Seen("a", Upload::kAccepted);  // a duplicate
  ledger.Seen("c", Upload::kAccepted);  // arrived although its acknowledgement did not
  ledger.Seen("d", Upload::kTimedOut);
  ledger.Seen("d", Upload::kAccepted);  // retried after the time-out
  ledger.Seen("e", Upload::kTimedOut);  // held, never sent again
  ledger.Seen("", Upload::kAccepted);
  ledger.Seen("stranger", Upload::kAccepted);
  ledger.Seen("stranger2", Upload::kFailed);  // only accepted envelopes count

  const LossReport r = ledger.Report({Window(FaultKind::kPartnerHang, 4.5, 6, 0)});
  EXPECT_EQ(r.offered, 5u);
  EXPECT_EQ(r.acknowledged, 3u);
  EXPECT_EQ(r.delivered, 2u);  // a, d
  EXPECT_EQ(r.unacknowledged_delivered, 1u);
  EXPECT_EQ(r.duplicated, 1u);
  EXPECT_EQ(r.delivered_after_failure, 1u);
  EXPECT_EQ(r.lost, 1u);
  ASSERT_EQ(r.by_window.size(), 1u);
  EXPECT_EQ(r.by_window[0].in_timed_out_posts, 1u);
  EXPECT_EQ(r.empty_envelopes, 1u);
  EXPECT_EQ(r.foreign_envelopes, 1u);
}

TEST(SoakEventLedgerTest, FirstDeliveredAfterSkipsEventsNotYetArrived) {
  EventLedger ledger;
  Fill(ledger, [](int i) { return i == 2 || i == 7; });
  EXPECT_EQ(ledger.FirstDeliveredAfter(-1), 2);
  EXPECT_EQ(ledger.FirstDeliveredAfter(2), 7);  // strictly after
  EXPECT_FALSE(ledger.FirstDeliveredAfter(7).has_value());
  ledger.Seen(Uid(20), Upload::kAccepted);
  EXPECT_EQ(ledger.FirstDeliveredAfter(7), 20);
  EXPECT_EQ(ledger.delivered(), 3u);
}

}  // namespace
}  // namespace lumetra::soak
