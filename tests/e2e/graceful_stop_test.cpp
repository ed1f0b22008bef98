// The orderly stop of the real service: SIGTERM with events in the open batch and batches
// waiting in memory, the restart that delivers them, and the stops that are cut short by a
// second signal or by the bound while the partner hangs.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "tests/e2e/service_fixture.h"
#include "tests/support/wait.h"
#include "vesklib/json/read.h"

namespace lumetra::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far longer than any stop: a stop that does not end by itself fails the test instead of
// hanging it.
constexpr auto kExitWait = 60s;

std::string Event(const std::string& uid) {
  return R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"int","val":1,"uid":")" + uid + R"("})";
}

// How often the partner took each uid, over every batch it accepted.
std::map<std::string, int> TakenUidCounts(const partner::PartnerEndpoint& partner) {
  std::map<std::string, int> counts;
  for (const auto& r : partner.Requests()) {
    if (r.msg_type != "events" || !r.problem.empty() || r.status > 300) continue;
    auto batch = vesk::json::Parse(r.body);
    if (!batch || !batch->is_array()) continue;
    for (const auto& e : batch->as_array()) ++counts[Member(e, "uid")];
  }
  return counts;
}

class ServiceStopTest : public ServiceFixture {
 protected:
  void PublishEvents(const std::string& prefix, int count) {
    for (int i = 1; i <= count; ++i) PublishRaw(kMeterTopic, Event(prefix + std::to_string(i)));
  }

  // Waits until the router has put `count` device events into batches.
  bool WaitForEnqueued(uint64_t count) {
    return testsupport::WaitUntil(
        [&] { return std::stoull(Member(ReplyValue(Command("cmd.app.get_stats")), "events_enqueued")) >= count; },
        20s);
  }

  // Stops the service with SIGTERM and expects the orderly end: exit status 0 and the one
  // line saying what was saved.
  void StopInOrder() {
    SignalService(SIGTERM);
    const auto status = WaitForServiceExit(kExitWait);
    ASSERT_TRUE(status.has_value()) << "the service did not end after SIGTERM\n" << Log();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << Log();
    EXPECT_EQ(CountInLog("<main> Stopping on SIGTERM"), 1);
    EXPECT_EQ(CountInLog("<main> Stopped: "), 1) << Log();
    EXPECT_EQ(CountInLog("exiting at once"), 0) << Log();
  }

  // Holds the export up: the partner takes the upload after `events` but does not answer
  // within the service's (long) HTTP time-out, so the stop waits in the router's shutdown.
  void HoldTheStopUp(int events) {
    partner_->SetDelay(10min);
    const uint64_t before = partner_->Stats().requests;
    PublishEvents("held-", events);
    ASSERT_TRUE(partner_->WaitForRequests(before + 1, 20s));
    SignalService(SIGTERM);
    // Held up in the router's shutdown, which waits for the upload in progress.
    ASSERT_TRUE(WaitForLog("<main> Stop step : router shutdown")) << Log();
  }
};

TEST_F(ServiceStopTest, SigtermKeepsTheOpenBatchAndTheRestartDeliversEveryEventOnce) {
  // A batch interval far beyond the test: the events are still in the open batch at the stop.
  Launch(QuickRetrySettings(1000, 3600));
  ASSERT_TRUE(partner_->WaitForRequests(1, 10s));  // the site upload
  PublishEvents("open-", 40);
  ASSERT_TRUE(WaitForEnqueued(40));
  EXPECT_EQ(partner_->Stats().event_batches, 0u);

  StopInOrder();
  // The open batch is flushed at the stop: a partner that answers in time takes it then,
  // else it waits in the spool for the next run.
  EXPECT_TRUE(partner_->Stats().envelopes >= 40 || !SpoolFiles().empty()) << "the open batch was not saved\n" << Log();
  EXPECT_EQ(CountInLog("40 events flushed from the open batch"), 1) << Log();

  Relaunch(QuickRetrySettings(1000, 1));
  ASSERT_TRUE(partner_->WaitForEnvelopes(40, 30s)) << partner_->Stats().envelopes << " envelopes\n" << Log();
  const auto counts = TakenUidCounts(*partner_);
  for (int i = 1; i <= 40; ++i) {
    const std::string uid = "open-" + std::to_string(i);
    EXPECT_EQ(counts.contains(uid) ? counts.at(uid) : 0, 1) << uid;
  }
  EXPECT_EQ(partner_->Stats().duplicate_uids, 0u);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return SpoolFiles().empty(); }, 20s));
}

TEST_F(ServiceStopTest, BatchesWaitingInMemoryGoToTheSpoolAndAreDeliveredAfterTheRestart) {
  // The partner hangs: the first batch is being uploaded (until the 4-s time-out) when the
  // stop comes, and the two behind it wait in memory. The 31st event closes the third
  // batch and stays in the open batch (the test above follows that one).
  Launch(QuickRetrySettings(10, 3600, {"LUMETRA_HTTP_TIMEOUT_MS=4000"}));
  ASSERT_TRUE(partner_->WaitForRequests(1, 10s));
  partner_->SetDelay(10min);
  PublishEvents("mem-", 31);
  ASSERT_TRUE(WaitForEnqueued(31));
  ASSERT_TRUE(partner_->WaitForRequests(2, 10s));

  StopInOrder();
  // The batch whose upload the stop cut short and the two behind it (and the open batch).
  EXPECT_GE(SpoolFiles().size(), 3u) << Log();
  EXPECT_TRUE(WaitForLog("<main> Stopped: ")) << Log();

  partner_->SetDelay(0ms);
  Relaunch(QuickRetrySettings(10, 1));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return TakenUidCounts(*partner_).size() >= 30; }, 30s)) << Log();
  const auto counts = TakenUidCounts(*partner_);
  int twice = 0;
  for (int i = 1; i <= 30; ++i) {
    const std::string uid = "mem-" + std::to_string(i);
    ASSERT_TRUE(counts.contains(uid)) << uid;
    EXPECT_LE(counts.at(uid), 2) << uid;
    twice += counts.at(uid) == 2;
  }
  // Only the batch the partner had received but not answered may come twice.
  EXPECT_LE(twice, 10);
}

TEST_F(ServiceStopTest, ASecondSigtermEndsAStopHeldUpByAHangingPartnerAtOnce) {
  // Neither the upload's time-out nor the stop's bound can end this stop during the test.
  Launch(QuickRetrySettings(1, 3600, {"LUMETRA_HTTP_TIMEOUT_MS=600000", "LUMETRA_STOP_BOUND_MS=600000"}));
  ASSERT_TRUE(partner_->WaitForRequests(1, 10s));
  HoldTheStopUp(2);

  SignalService(SIGTERM);
  const auto status = WaitForServiceExit(kExitWait);
  ASSERT_TRUE(status.has_value()) << "a second SIGTERM did not end the stop\n" << Log();
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_NE(WEXITSTATUS(*status), 0);
  EXPECT_EQ(CountInLog("<main> Second SIGTERM during the stop (held up in router shutdown): exiting at once"), 1)
      << Log();
  EXPECT_EQ(CountInLog("<main> Stopped: "), 0);
}

TEST_F(ServiceStopTest, TheBoundEndsAStopHeldUpByAHangingPartner) {
  Launch(QuickRetrySettings(1, 3600, {"LUMETRA_HTTP_TIMEOUT_MS=600000", "LUMETRA_STOP_BOUND_MS=1500"}));
  ASSERT_TRUE(partner_->WaitForRequests(1, 10s));
  HoldTheStopUp(2);

  const auto status = WaitForServiceExit(kExitWait);
  ASSERT_TRUE(status.has_value()) << "the bound did not end the stop\n" << Log();
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_NE(WEXITSTATUS(*status), 0);
  EXPECT_EQ(CountInLog("<main> Stop not finished within 1500 ms (held up in router shutdown): exiting at once"), 1)
      << Log();
  EXPECT_EQ(CountInLog("<main> Stopped: "), 0);
}

}  // namespace
}  // namespace lumetra::e2e
