/*
 * Checks the export's statistics from recording to output. The first test reports post outcomes to
 * ExportCounters and reads them back through Snapshot, whose result is a copy that has to be taken
 * again after each change. The second fills an ExportStats by hand, so StatsJson is tested without
 * any counters.
 */
#include "src/export/export_counters.h"

#include <gtest/gtest.h>

namespace lumetra::exporter {
namespace {

TEST(ExportCountersTest, TellsSinceWhenUploadsFailAndWhatWasDelivered) {
  ExportCounters counters;
  uint64_t malformed = 0;
  // The source is asked again for later snapshots: the local is raised to 3 further down without
  // another call here, and the last snapshot shows 3.
  counters.SetMalformedSource([&] { return malformed; });
  ExportStats s = counters.Snapshot();
  EXPECT_EQ(s.LastSuccessTime, "");
  EXPECT_EQ(s.FailingSince, "");

  // The first failure sets FailingSince, which then stays until a delivery clears it.
  counters.PostFailed(503, "error response from service . code =  503", false);
  s = counters.Snapshot();
  const std::string since = s.FailingSince;
  EXPECT_NE(since, "");
  // Later failures, and a refusal (the partner answers, only not to that batch), keep it.
  counters.PostAuthFailed(401, "401", true);
  counters.PostRejected(400, "400", true);
  EXPECT_EQ(counters.Snapshot().FailingSince, since);

  // Both posts count as posted, but only the one with events counts as delivered: BatchesPostedOk
  // is 2, BatchesDelivered 1 and EventsDelivered 100.
  counters.PostDelivered(200, true, 100);
  counters.PostDelivered(200, false, 0);  // an idle tick's empty batch
  malformed = 3;
  s = counters.Snapshot();
  EXPECT_EQ(s.FailingSince, "");
  EXPECT_NE(s.LastSuccessTime, "");
  EXPECT_EQ(s.EventsDelivered, 100u);
  EXPECT_EQ(s.BatchesDelivered, 1u);
  EXPECT_EQ(s.BatchesPostedOk, 2u);
  EXPECT_EQ(s.MalformedDropped, 3u);
}

TEST(ExportCountersTest, WritesEveryMemberUnderItsKeyInOrder) {
  // The numbers all differ, so two swapped counters would show in the output.
  ExportStats s;
  s.EventsReceived = 1;
  s.EventsEnqueued = 2;
  s.BatchesPostedOk = 3;
  s.BatchesFailed = 4;
  s.Retries = 5;
  s.BatchesSpooled = 6;
  s.SpoolFiles = 7;
  s.SpoolBytes = 8;
  s.SpoolDropped = 9;
  s.BatchesRejected = 10;
  s.AuthFailed = 11;
  s.LastPostStatus = 200;
  s.LastPostTime = "2026-12-17T19:30:00Z";
  s.LastError = "<none>";
  s.EventsDelivered = 12;
  s.BatchesDelivered = 13;
  s.LastSuccessTime = "2026-12-17T19:30:00Z";
  s.FailingSince = "";
  s.OldestWaitingAgeS = 14;
  s.SpoolHoursLeft = 207.5;
  s.MalformedDropped = 15;
  // Comparing the whole text also fixes the key order, and shows that an empty FailingSince is
  // still written as "".
  EXPECT_EQ(StatsJson(s),
            R"({"events_received":1,"events_enqueued":2,"batches_posted_ok":3,"batches_failed":4,"retries":5,)"
            R"("batches_spooled":6,"spool_files":7,"spool_bytes":8,"spool_dropped":9,"batches_rejected":10,)"
            R"("auth_failed":11,"last_post_status":200,"last_post_time":"2026-12-17T19:30:00Z",)"
            R"("last_error":"\u003cnone\u003e","events_delivered":12,"batches_delivered":13,)"
            R"("last_success_time":"2026-12-17T19:30:00Z","failing_since":"","oldest_waiting_age_s":14,)"
            R"("spool_hours_left":207.5,"malformed_dropped":15})");
  // A whole number in this floating-point member is written without a decimal part: -1, not -1.0.
  s.SpoolHoursLeft = -1;
  EXPECT_NE(StatsJson(s).find(R"("spool_hours_left":-1,)"), std::string::npos);
}

}  // namespace
}  // namespace lumetra::exporter
