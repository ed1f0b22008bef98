// Device events take a road of their own to the partner: whatever a command waits for (a
// site upload the partner answers slowly or never, a hub core that answers slowly or not
// at all), every event published meanwhile is delivered, and the events go on while the
// command waits. Each event carries its own uid, and each uid is looked for at the partner.
//
// The waits are shortened (HTTP and site-request time-outs of a few seconds, the fixture's
// 1-s receive time-out), so each case takes seconds; the proportions are those of a hub.
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "tests/e2e/service_fixture.h"
#include "tests/support/wait.h"
#include "tools/hubsim/sample_site.h"

namespace lumetra::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The time-outs the service runs with here; every slow answer below is measured against them.
constexpr auto kHttpTimeout = 3000ms;
constexpr int kSiteTimeoutSec = 3;
// What a 2.3-MB site answer may add to the service's peak memory. The answer is read into
// a generic JSON tree (about 40 MB for 5,000 devices) before its records are decoded; one
// more copy of it (the components copied rather than moved, the tree kept beside the site)
// passes this bound. A sanitizer's shadow memory and quarantine dwarf it: not checked there.
constexpr uint64_t kSiteMemoryBound = 56u * 1024 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCheckSiteMemory = false;
#else
constexpr bool kCheckSiteMemory = true;
#endif
// The big site's request and upload get more time: a sanitizer build needs seconds to
// move and parse megabytes.
constexpr int kBigSiteTimeoutSec = 30;

class EventRoadTest : public ServiceFixture {
 protected:
  void TearDown() override {
    StopPublishing();
    ServiceFixture::TearDown();
  }

  void LaunchForRoad(int site_timeout_sec = kSiteTimeoutSec,
                     std::chrono::milliseconds http_timeout = kHttpTimeout) {
    ServiceSettings settings;
    settings.batch_size = 100;
    settings.batch_interval = 1;
    settings.env = {"LUMETRA_HTTP_TIMEOUT_MS=" + std::to_string(http_timeout.count()),
                    "LUMETRA_SITE_TIMEOUT_SEC=" + std::to_string(site_timeout_sec)};
    Launch(settings);
    // The flow's own site upload is through before the case sets its slow answers.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return partner_->Stats().site_documents >= 1; }, 15s)) << Log();
  }

  // Publishes device events, each with a fresh uid, at `per_second` until StopPublishing.
  void StartPublishing(int per_second) {
    publishing_ = true;
    publisher_ = std::thread([this, per_second] {
      const auto step = std::chrono::microseconds(1'000'000 / per_second);
      auto next = Clock::now();
      for (int i = 0; publishing_.load(); ++i) {
        const std::string uid = "road-" + std::to_string(i);
        if (raw_->Publish(kMeterTopic, DeviceEvent(uid), 1)) {
          std::lock_guard lock(uids_mu_);
          published_.push_back(uid);
        } else {
          publish_failures_.fetch_add(1);
        }
        next += step;
        std::this_thread::sleep_until(next);
      }
    });
  }

  void StopPublishing() {
    publishing_ = false;
    if (publisher_.joinable()) publisher_.join();
  }

  std::vector<std::string> Published() {
    std::lock_guard lock(uids_mu_);
    return published_;
  }

  // The published uids the partner has not taken.
  std::vector<std::string> Missing() {
    std::string bodies;
    for (const auto& r : partner_->Requests()) {
      if (r.msg_type == "events" && r.status <= 300) bodies += r.body;
    }
    std::vector<std::string> missing;
    for (const auto& uid : Published()) {
      if (bodies.find("\"" + uid + "\"") == std::string::npos) missing.push_back(uid);
    }
    return missing;
  }

  // Event batches with events that the partner received between `from` and `to`.
  size_t BatchesBetween(Clock::time_point from, Clock::time_point to) {
    size_t n = 0;
    for (const auto& r : partner_->Requests()) {
      if (r.msg_type == "events" && r.envelopes > 0 && r.received_at > from && r.received_at < to) ++n;
    }
    return n;
  }

  // Sends "cmd.app.partner_sync" while events flow: the reply comes once the site upload
  // is done (or failed), and event batches kept arriving meanwhile.
  void SyncWhileEventsFlow() {
    const auto asked = Clock::now();
    const hubsim::AppReply reply = Command("cmd.app.partner_sync");
    const auto answered = Clock::now();
    EXPECT_EQ(Member(ReplyValue(reply), "op_status"), "ok");
    EXPECT_GE(BatchesBetween(asked, answered), 1u) << "no event batch reached the partner while the command waited";
  }

  void ExpectEveryEventDelivered() {
    StopPublishing();
    EXPECT_EQ(publish_failures_.load(), 0);
    ASSERT_FALSE(Published().empty());
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Missing().empty(); }, 20s))
        << Missing().size() << " of " << Published().size() << " events never reached the partner, the first "
        << (Missing().empty() ? "" : Missing().front()) << "\n"
        << Log();
  }

  std::thread publisher_;
  std::atomic<bool> publishing_{false};
  std::atomic<int> publish_failures_{0};
  std::mutex uids_mu_;
  std::vector<std::string> published_;
};

// What keeps the command waiting, each well beyond the fixture's 1-s receive time-out
// that used to drop the events held up behind it.
struct SlowCase {
  const char* id;
  std::optional<std::chrono::milliseconds> site_upload_answer;  // the partner's answer to the site upload
  std::chrono::milliseconds core_answer;                       // the hub core's answer to the site request
  bool site_upload_fails;
};

void PrintTo(const SlowCase& c, std::ostream* out) { *out << c.id; }

const SlowCase kSlowCases[] = {
    {"SiteUploadAnsweredAfter2s", 2000ms, 0ms, false},
    {"SiteUploadBlackHoledPastTheHttpTimeOut", 30s, 0ms, true},
    {"HubCoreAnswersAfter2s", std::nullopt, 2000ms, false},
    {"HubCoreAnswersAfterTheRequestTimeOut", std::nullopt, 4000ms, true},
};

class EventRoadSlowTest : public EventRoadTest, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(EventRoadSlowTest, EveryEventArrivesWhileAPartnerSyncWaits) {
  const SlowCase& c = GetParam();
  LaunchForRoad();
  const uint64_t sites_before = partner_->Stats().site_documents;
  partner_->SetSiteDelay(c.site_upload_answer);
  core_->SetAnswerDelay(c.core_answer);
  StartPublishing(40);
  std::this_thread::sleep_for(500ms);
  SyncWhileEventsFlow();
  std::this_thread::sleep_for(500ms);
  ExpectEveryEventDelivered();
  if (!c.site_upload_fails) {
    EXPECT_EQ(partner_->Stats().site_documents, sites_before + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Slow, EventRoadSlowTest, ::testing::ValuesIn(kSlowCases),
                         [](const ::testing::TestParamInfo<SlowCase>& info) { return std::string(info.param.id); });

TEST_F(EventRoadTest, EveryEventArrivesOverPartnerSyncsInARow) {
  LaunchForRoad();
  partner_->SetSiteDelay(1500ms);
  StartPublishing(40);
  for (int i = 0; i < 5; ++i) SyncWhileEventsFlow();
  ExpectEveryEventDelivered();
  EXPECT_EQ(partner_->Stats().site_documents, 6u);  // the flow's own and one per command
}

TEST_F(EventRoadTest, ABigHomesSiteReachesThePartner) {
  // 5,000 devices: an answer of about 2.3 MB from the hub core, far above the bound of a
  // device's payload, which still holds for everything else.
  LaunchForRoad(kBigSiteTimeoutSec, std::chrono::seconds(kBigSiteTimeoutSec));
  core_->SetSite(hubsim::LargeSite(5000));
  const uint64_t peak_before = PeakRss();
  const auto reply = TryCommand(*hub_, "cmd.app.partner_sync", std::chrono::seconds(2 * kBigSiteTimeoutSec));
  ASSERT_TRUE(reply) << Log();
  EXPECT_EQ(Member(ReplyValue(*reply), "op_status"), "ok");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return partner_->Stats().site_documents >= 2; }, 15s)) << Log();
  const auto requests = partner_->Requests();
  const partner::ReceivedRequest* last_site = nullptr;
  for (const auto& r : requests) {
    if (r.msg_type == "site-structure") last_site = &r;
  }
  ASSERT_NE(last_site, nullptr);
  EXPECT_EQ(last_site->devices, 5000u);
  EXPECT_EQ(last_site->things, 5000u);
  EXPECT_GT(last_site->body.size(), 2'000'000u);
  EXPECT_EQ(CountInLog("bytes refused"), 0) << Log();
  // The answer, its components and the decoded site each live only as long as they are
  // needed.
  if (kCheckSiteMemory) {
    EXPECT_LT(PeakRss() - peak_before, kSiteMemoryBound) << "peak before the sync: " << peak_before
                                                         << ", after: " << PeakRss();
  }

  // A device payload of that size is still refused, and the events after it go on.
  PublishRaw(kMeterTopic, R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"string","val":")" +
                              std::string(600 * 1024, 'x') + R"(","uid":"too-big"})");
  PublishRaw(kMeterTopic, DeviceEvent("after-too-big"));
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        for (const auto& r : partner_->Requests()) {
          if (r.body.find("\"after-too-big\"") != std::string::npos) return true;
        }
        return false;
      },
      15s))
      << Log();
  EXPECT_TRUE(WaitForLog("bytes refused (more than 524288)"));
  for (const auto& r : partner_->Requests()) EXPECT_EQ(r.body.find("\"too-big\""), std::string::npos);
  EXPECT_EQ(Member(ReplyValue(Command("cmd.app.get_stats")), "oversized_dropped"), "1");
}

TEST_F(EventRoadTest, AFailedSiteUploadIsTriedAgainOffTheUploadTask) {
  LaunchForRoad();
  // The hub core answers after the request's time-out: the command's upload fails, and
  // the next delivered batch makes its retry due, which the router runs while the
  // batches go on.
  core_->SetAnswerDelay(4000ms);
  StartPublishing(40);
  SyncWhileEventsFlow();
  core_->SetAnswerDelay(0ms);
  EXPECT_TRUE(WaitForLog("the failed site-structure upload is tried once more")) << Log();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return partner_->Stats().site_documents == 2; }, 15s)) << Log();
  ExpectEveryEventDelivered();
  // No batch had to wait for the retry in the spool.
  EXPECT_EQ(Member(ReplyValue(Command("cmd.app.get_stats")), "batches_spooled"), "0");
}

}  // namespace
}  // namespace lumetra::e2e
