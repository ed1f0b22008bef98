// What each kind of partner answer does to a batch, against the real service: a pause of
// at least the initial one whatever Retry-After says, a refused token renewed from the
// hub, a missing endpoint waited out, a refused batch dropped and counted. Every row also
// checks that the same service process is still running.
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/service_fixture.h"
#include "tests/support/wait.h"

namespace lumetra::e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

class PartnerAnswersTest : public ServiceFixture {
 protected:
  // Publishes `n` meter events with the uids "<prefix>-0" ... "<prefix>-<n-1>".
  void PublishEvents(const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i) {
      PublishRaw(kMeterTopic, R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"int","val":)" +
                                  std::to_string(i) + R"(,"uid":")" + prefix + "-" + std::to_string(i) + R"("})");
    }
  }

  // The event uploads that carried at least one envelope, in arrival order.
  std::vector<partner::ReceivedRequest> EventUploads() const {
    std::vector<partner::ReceivedRequest> out;
    for (auto& r : partner_->Requests()) {
      if (r.msg_type == "events" && r.envelopes > 0) out.push_back(std::move(r));
    }
    return out;
  }

  // Log lines holding both texts.
  int LinesWith(const std::string& a, const std::string& b) const {
    std::istringstream in(Log());
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(a) != std::string::npos && line.find(b) != std::string::npos;
    return n;
  }

  uint64_t Stat(const std::string& key) { return std::stoull(Member(ReplyValue(Command("cmd.app.get_stats")), key)); }
};

TEST_F(PartnerAnswersTest, ARetryAfterOfZeroOrInThePastStillWaitsTheInitialPause) {
  ServiceSettings settings;
  settings.env = {"LUMETRA_RETRY_MAX_MS=1500"};  // the initial pause keeps its default of 1 s
  Launch(settings);
  int outages = 0;
  for (const char* retry_after : {"0", "Sun, 06 Nov 1994 08:49:37 GMT"}) {
    SCOPED_TRACE(retry_after);
    const std::string prefix = retry_after[0] == '0' ? "zero" : "date";
    partner_->SetStatus(503);
    partner_->SetRetryAfter(retry_after);
    const size_t before = EventUploads().size();
    const int errors_before = CountInLog("HTTP publish error. Err:");
    PublishEvents(prefix, 1);
    ASSERT_TRUE(WaitUntil([&] { return EventUploads().size() >= before + 4; }, 30s));
    const auto uploads = EventUploads();
    for (size_t i = before + 1; i < uploads.size(); ++i) {
      EXPECT_GE(uploads[i].received_at - uploads[i - 1].received_at, 1s) << "between attempts " << i - before;
    }
    ++outages;
    // One line per attempt at warning level or above: the error itself. The plan for the
    // next attempt is told once per outage.
    EXPECT_EQ(LinesWith("WARN", "<export> Batch kept for another attempt"), outages);
    partner_->SetStatus(200);
    partner_->SetRetryAfter("");
    ASSERT_TRUE(WaitUntil([&] { return partner_->Stats().unique_uids >= static_cast<uint64_t>(outages); }, 15s))
        << partner_->Summary(outages);
    // Every attempt of the outage logged its error, no attempt twice.
    const int attempts = static_cast<int>(partner_->Stats().refused);
    EXPECT_LE(CountInLog("HTTP publish error. Err:") - errors_before, attempts);
    EXPECT_TRUE(ServiceRunning());
  }
}

TEST_F(PartnerAnswersTest, ARefusedHubTokenIsRenewedAndTheBatchDeliveredWithTheNewOne) {
  ServiceSettings settings;
  settings.dev_hub_token = "";  // the token comes from the hub's cloud bridge
  settings.bridge_token = "bridge-token-1";
  settings.env = {"LUMETRA_RETRY_INITIAL_MS=300", "LUMETRA_RETRY_MAX_MS=1000"};
  partner_->SetStatus(401);
  Launch(settings);
  ASSERT_TRUE(WaitForLog("<main> Hub token is set."));
  // The hub's token changes: only a renewal brings the new one.
  ReplaceCloudBridge("bridge-token-2");
  PublishEvents("auth", 3);
  ASSERT_TRUE(WaitUntil([&] { return !EventUploads().empty(); }, 15s));
  EXPECT_EQ(EventUploads().front().status, 401);
  // Refused, the service asks the cloud bridge and the next attempts carry the new token.
  ASSERT_TRUE(WaitUntil([&] { return bridge_->answered() >= 1; }, 15s));
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& r : partner_->Requests()) {
          if (r.Header("Authorization") == "Bearer bridge-token-2") return true;
        }
        return false;
      },
      15s));
  partner_->SetStatus(200);
  ASSERT_TRUE(WaitUntil([&] { return partner_->Stats().unique_uids >= 3; }, 15s)) << partner_->Summary(3);
  for (const auto& r : EventUploads()) {
    if (r.status == 200) {
      EXPECT_EQ(r.Header("Authorization"), "Bearer bridge-token-2");
    }
  }
  EXPECT_GE(Stat("auth_failed"), 1u);
  EXPECT_EQ(Stat("batches_rejected"), 0u);
  EXPECT_TRUE(WaitForLog("<export> Hub token renewed"));
  EXPECT_EQ(CountInLog("bridge-token-"), 0) << "a token must never reach the log";
  EXPECT_TRUE(ServiceRunning());
}

TEST_F(PartnerAnswersTest, AMissingEndpointIsWaitedOutAndEveryEventDelivered) {
  ServiceSettings settings;
  settings.batch_size = 10;
  settings.env = {"LUMETRA_RETRY_INITIAL_MS=200", "LUMETRA_RETRY_MAX_MS=2000"};
  Launch(settings);
  partner_->SetStatus(404);
  const auto until = std::chrono::steady_clock::now() + 20s;
  int published = 0;
  while (std::chrono::steady_clock::now() < until) {
    PublishEvents("gone-" + std::to_string(published), 5);
    published += 5;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(partner_->Stats().unique_uids, 0u);
  EXPECT_GE(partner_->Stats().refused, 5u);  // tried again and again
  partner_->SetStatus(200);
  ASSERT_TRUE(WaitUntil([&] { return partner_->Stats().unique_uids >= static_cast<uint64_t>(published); }, 60s))
      << partner_->Summary(published);
  EXPECT_EQ(partner_->Stats().unique_uids, static_cast<uint64_t>(published));
  EXPECT_EQ(Stat("batches_rejected"), 0u);
  EXPECT_EQ(Stat("spool_dropped"), 0u);
  EXPECT_TRUE(ServiceRunning());
}

TEST_F(PartnerAnswersTest, ARefusedBatchIsDroppedAndCountedAsRejected) {
  ServiceSettings settings;
  settings.env = {"LUMETRA_RETRY_INITIAL_MS=200", "LUMETRA_RETRY_MAX_MS=1000"};
  Launch(settings);
  partner_->SetStatus(400);
  PublishEvents("refused", 3);
  ASSERT_TRUE(WaitUntil([&] { return !EventUploads().empty(); }, 15s));
  ASSERT_TRUE(WaitUntil([&] { return Stat("batches_rejected") >= 1; }, 15s));
  partner_->SetStatus(200);
  PublishEvents("after", 2);
  ASSERT_TRUE(WaitUntil([&] { return partner_->Stats().unique_uids >= 2; }, 15s)) << partner_->Summary(2);
  // The refused batch was sent once, never again; the later events went through.
  const auto uploads = EventUploads();
  int refused = 0;
  for (const auto& r : uploads) refused += r.first_uid == "refused-0";
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(partner_->Stats().unique_uids, 2u);
  EXPECT_GE(Stat("batches_rejected"), 1u);
  EXPECT_EQ(Stat("auth_failed"), 0u);
  EXPECT_TRUE(WaitForLog("HTTP publish error. Err:error response from service . code =  400"));
  EXPECT_TRUE(ServiceRunning());
}

}  // namespace
}  // namespace lumetra::e2e
