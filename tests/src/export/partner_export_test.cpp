#include "src/export/partner_export.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "src/http/partner_post.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"
#include "tools/partner/partner_endpoint.h"
#include "vesklib/message.h"
#include "vesklib/utils/time_source.h"

namespace lumetra::exporter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::WaitUntil;

constexpr const char* kTopic = "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1";

// The export against a partner endpoint on loopback; the hub's part (site, token) comes
// from the hooks the test sets.
class PartnerExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumetra-export-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    export_.reset();
    partner_.reset();
    fs::remove_all(dir_);
  }

  void StartPartner(partner::PartnerEndpointOptions options = {}) {
    options.partner_id = "p1";
    partner_ = std::make_unique<partner::PartnerEndpoint>(options);
    ASSERT_TRUE(partner_->Start());
  }

  std::unique_ptr<PartnerExport> MakeExport(std::function<vesk::Result<std::string>()> fetch_token = {},
                                            vesk::TimeSource& time = vesk::RealTime(),
                                            std::chrono::milliseconds token_refresh_interval = 50ms) {
    ExportOptions options;
    options.spool_dir = dir_ + "/spool";
    options.http_timeout = 30s;
    options.sender.retry = RetrySettings{50ms, 200ms, 600s};
    options.token_refresh_interval = token_refresh_interval;
    ExportHooks hooks;
    const std::string url = partner_->BaseUrl();
    hooks.target = [url] { return PartnerTarget{url, "p1", "m1"}; };
    // No hub core in these tests: the site upload fails and is logged.
    hooks.load_site = [] { return vesk::Result<vesk::primevesk::Site>(vesk::Fail("request timed out")); };
    hooks.fetch_hub_token = std::move(fetch_token);
    hooks.malformed_dropped = [] { return uint64_t{7}; };
    return std::make_unique<PartnerExport>(std::move(options), std::move(hooks), time);
  }

  static std::shared_ptr<const vesk::VeskMessage> Event(int n) {
    return std::make_shared<const vesk::VeskMessage>(
        vesk::NewStringMessage("evt.meter.report", "meter_elec", std::to_string(n), std::nullopt, std::nullopt, nullptr));
  }

  size_t SpoolFiles() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_ + "/spool")) n += e.path().extension() == ".batch";
    return n;
  }

  std::string dir_;
  std::unique_ptr<partner::PartnerEndpoint> partner_;
  // For the tests on a simulated clock; declared before the export, which uses it to the end.
  vesk::SimulatedTime time_;
  std::unique_ptr<PartnerExport> export_;
};

// The hub core gives no site structure: the line beside the known one blames the hub core,
// and the partner is not asked.
TEST_F(PartnerExportTest, ASiteFailureOfTheHubCoreDoesNotBlameThePartner) {
  StartPartner();
  export_ = MakeExport();
  vesk::log::ScopedCapture capture(vesk::log::Level::kDebug);
  EXPECT_FALSE(export_->SendSiteUpdate().ok());
  EXPECT_TRUE(capture.sink().Contains("Failed to request site from tessaro.Err:request timed out"));
  EXPECT_TRUE(capture.sink().Contains("<export> The hub core did not give the site structure; the partner was not asked"))
      << capture.sink().All();
  EXPECT_FALSE(capture.sink().Contains("The partner answers again"));
  EXPECT_EQ(partner_->Stats().requests, 0u);
}

TEST_F(PartnerExportTest, AStopPutsEverythingHeldInMemoryIntoTheSpoolAndTheNextRunDeliversIt) {
  partner::PartnerEndpointOptions slow;
  slow.delay = 4s;  // far beyond the stop's deadline
  StartPartner(slow);
  export_ = MakeExport();
  export_->SetHubToken("t", TokenSource::kDevelopment);
  export_->Start(5, 0);  // batches of five, no timed flush
  export_->StartFlow();
  // Four full batches handed on (the first one goes to the partner, which hangs) and
  // three events in the open batch.
  constexpr int kEvents = 23;
  for (int i = 0; i < kEvents; ++i) export_->Enqueue(kTopic, Event(i));
  ASSERT_TRUE(WaitUntil([&] { return export_->Stats().EventsEnqueued == kEvents; }));
  std::this_thread::sleep_for(300ms);  // lets the first upload start; the outcome is the same if it has not

  const stop::StopReport report = export_->Shutdown(std::chrono::steady_clock::now() + 200ms);
  EXPECT_EQ(report.events_flushed, 3u);
  EXPECT_EQ(report.batches_saved, 5u);  // the one in flight, three waiting, the open one
  EXPECT_EQ(report.batches_already_spooled, 0u);
  EXPECT_GT(report.bytes_saved, 0u);
  EXPECT_EQ(SpoolFiles(), 5u);
  // Idempotent, and nothing enqueued after the stop is taken.
  export_->Enqueue(kTopic, Event(99));
  const stop::StopReport again = export_->Shutdown(std::chrono::steady_clock::now());
  EXPECT_EQ(again.batches_saved, report.batches_saved);
  EXPECT_EQ(again.events_flushed, report.events_flushed);

  // The destructor waits for the hanging upload; the partner answers it in the end.
  export_.reset();
  partner_->SetDelay(0ms);
  export_ = MakeExport();
  export_->SetHubToken("t", TokenSource::kDevelopment);
  export_->Start(5, 0);
  export_->StartFlow();
  ASSERT_TRUE(WaitUntil([&] { return partner_->Stats().unique_uids >= kEvents; }, 20s)) << partner_->Summary(kEvents);
  const auto stats = partner_->Stats();
  EXPECT_EQ(stats.unique_uids, static_cast<uint64_t>(kEvents));  // not the one enqueued after the stop
  EXPECT_EQ(stats.missing_uids, 0u);
  EXPECT_TRUE(WaitUntil([&] { return SpoolFiles() == 0; }));
  // This run delivered what the last one saved, but for the batch in flight, which the
  // partner took in the end (its saved copy went with it); the transport's count shows through.
  EXPECT_TRUE(WaitUntil([&] { return export_->Stats().BatchesDelivered == 4; }));
  const ExportStats counted = export_->Stats();
  EXPECT_EQ(counted.EventsDelivered, static_cast<uint64_t>(kEvents - 5));
  EXPECT_EQ(counted.MalformedDropped, 7u);
  EXPECT_EQ(counted.OldestWaitingAgeS, 0u);
}

TEST_F(PartnerExportTest, ARefusedTokenIsRenewedOnlyWhenItCameFromTheHub) {
  struct Case {
    TokenSource source;
    bool delivered;
  };
  for (const Case c : {Case{TokenSource::kHub, true}, Case{TokenSource::kDevelopment, false}}) {
    SCOPED_TRACE(c.source == TokenSource::kHub ? "hub" : "development");
    export_.reset();
    fs::remove_all(dir_ + "/spool");
    partner::PartnerEndpointOptions options;
    options.token = "fresh-token";  // the partner answers 401 to any other
    StartPartner(options);
    std::atomic<int> fetches{0};
    export_ = MakeExport([&]() -> vesk::Result<std::string> {
      ++fetches;
      return std::string("fresh-token");
    });
    export_->SetHubToken("stale-token", c.source);
    export_->Start(1, 0);
    export_->StartFlow();
    export_->Enqueue(kTopic, Event(1));
    export_->Enqueue(kTopic, Event(2));  // hands on the batch of event 1
    if (c.delivered) {
      ASSERT_TRUE(WaitUntil([&] { return partner_->Stats().unique_uids == 1; }, 10s));
      const auto requests = partner_->Requests();
      EXPECT_EQ(requests.back().Header("Authorization"), "Bearer fresh-token");
      EXPECT_GE(fetches.load(), 1);
    } else {
      // Tried again and again with the growing pause, the batch kept, the token as it was.
      ASSERT_TRUE(WaitUntil([&] { return export_->Stats().AuthFailed >= 3; }, 10s));
      EXPECT_EQ(partner_->Stats().unique_uids, 0u);
      EXPECT_EQ(fetches.load(), 0);
      EXPECT_EQ(export_->Stats().BatchesRejected, 0u);
    }
    EXPECT_GE(export_->Stats().AuthFailed, 1u);
  }
}

// The hub hands back the very token the partner refuses: the log says that asking again
// does not help, and calls nothing renewed.
TEST_F(PartnerExportTest, TheSameRefusedHubTokenIsSaidNotRenewed) {
  partner::PartnerEndpointOptions options;
  options.token = "accepted-token";  // the partner answers 401 to any other
  StartPartner(options);
  std::atomic<int> fetches{0};
  export_ = MakeExport([&]() -> vesk::Result<std::string> {
    ++fetches;
    return std::string("hub-token");
  });
  vesk::log::ScopedCapture capture(vesk::log::Level::kDebug);
  export_->SetHubToken("hub-token", TokenSource::kHub);
  export_->Start(1, 0);
  export_->StartFlow();
  export_->Enqueue(kTopic, Event(1));
  export_->Enqueue(kTopic, Event(2));
  ASSERT_TRUE(WaitUntil([&] { return fetches.load() >= 1 && export_->Stats().AuthFailed >= 2; }, 10s));
  EXPECT_TRUE(capture.sink().Contains("<export> The hub gave the same token again, and the partner refuses it"))
      << capture.sink().All();
  EXPECT_FALSE(capture.sink().Contains("<export> Hub token renewed"));
  export_.reset();
}

// However often the partner refuses the token, the hub is asked for a fresh one at most
// once per refresh interval, measured on the export's clock.
TEST_F(PartnerExportTest, TokenFetchesAreSpacedByTheRefreshIntervalOnTheInjectedClock) {
  partner::PartnerEndpointOptions options;
  options.token = "fresh-token";  // the partner answers 401 to any other
  StartPartner(options);
  std::atomic<int> fetches{0};
  export_ = MakeExport(
      [&]() -> vesk::Result<std::string> {
        ++fetches;
        return std::string("still-stale");
      },
      time_, 1min);
  export_->SetHubToken("stale-token", TokenSource::kHub);
  struct Step {
    std::chrono::seconds advance;
    int fetches_after;
  };
  const Step steps[] = {{0s, 1}, {0s, 1}, {59s, 1}, {1s, 2}, {30s, 2}, {2h, 3}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    time_.Advance(steps[i].advance);
    const vesk::Status st = export_->PublishToHttpEndpoint(kMsgTypeEvents, "x");
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(fetches.load(), steps[i].fetches_after);
  }
  EXPECT_EQ(partner_->Stats().requests, std::size(steps));
}

}  // namespace
}  // namespace lumetra::exporter
