// The real service under the hub's transport faults: a broker that comes up late during
// start-up (and drops again), a router held up by a slow partner while commands and
// events keep arriving, and reply topics no broker accepts.
#include <atomic>
#include <future>
#include <thread>

#include "tests/e2e/service_fixture.h"
#include "tests/support/wait.h"

namespace lumetra::e2e {
namespace {

using namespace std::chrono_literals;

// A command reply, or nothing when none came within `timeout`.
bool PartnerGot(const partner::PartnerEndpoint& partner, const std::string& uid) {
  for (const auto& r : partner.Requests()) {
    if (r.body.find("\"" + uid + "\"") != std::string::npos) return true;
  }
  return false;
}

// ---- broker coming up during start-up ----

// Start-up pauses with LUMETRA_START_RETRY_UNIT_MS=400: 0.4, 1.6, 3.6, 6.4 and 10 s after
// attempts 1 to 5; the client's own reconnection tries 1, 2, 4... s after the first failure.
constexpr int kRetryUnitMs = 400;

struct BootCase {
  const char* name;
  int pause;          // the broker starts in the pause after this failed attempt
  double fraction;    // this far into that pause
  bool drops_again;   // and stops again right after the service's first connection
};

class BootDelayTest : public ServiceFixture, public ::testing::WithParamInterface<BootCase> {};

TEST_P(BootDelayTest, ServiceEndsConnectedSubscribedAndRunning) {
  const BootCase& c = GetParam();
  ServiceSettings settings;
  settings.env = {"LUMETRA_START_RETRY_COUNT=7", "LUMETRA_START_RETRY_UNIT_MS=" + std::to_string(kRetryUnitMs)};
  settings.before_start = [&] { ASSERT_TRUE(broker_->Stop().ok()); };
  settings.after_start = [&] {
    ASSERT_TRUE(WaitForLog("<MqttAd> Connection failed , retrying after", c.pause, 30s)) << Log();
    const auto pause_ms = static_cast<double>(c.pause * c.pause * kRetryUnitMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(pause_ms * c.fraction)));
    ASSERT_TRUE(broker_->Restart().ok());
    if (c.drops_again) {
      ASSERT_TRUE(WaitForLog("<MqttAd> Connection established with MQTT broker .", 1, 30s)) << Log();
      ASSERT_TRUE(broker_->Restart().ok());
    }
  };
  Launch(settings);
  if (HasFatalFailure()) return;

  // Commands are answered, with the connection state set as after a first-attempt start.
  std::optional<hubsim::AppReply> state;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        state = TryCommand(*hub_, "cmd.app.get_state", 1s);
        return state.has_value();
      },
      40s))
      << Log();
  const auto states = ReplyValue(*state);
  EXPECT_EQ(Member(states, "connection"), "CONNECTED");
  EXPECT_EQ(Member(states, "app"), "RUNNING");

  // The device subscriptions hold: an event reaches the partner.
  raw_ = std::make_unique<testsupport::RawMqttClient>(broker_->Uri(), "e2e-raw-boot");
  ASSERT_TRUE(raw_->Connect()) << raw_->last_error();
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        PublishRaw(kMeterTopic, DeviceEvent("after-boot"));
        return partner_->WaitForEnvelopes(1, 2s) && PartnerGot(*partner_, "after-boot");
      },
      30s))
      << Log();
}

INSTANTIATE_TEST_SUITE_P(
    LateBroker, BootDelayTest,
    ::testing::Values(BootCase{"EarlyInFirstPause", 1, 0.3, false}, BootCase{"EarlyInSecondPause", 2, 0.3, false},
                      BootCase{"LateInSecondPause", 2, 0.9, false}, BootCase{"AtThirdAttempt", 2, 1.0, false},
                      BootCase{"MidThirdPause", 3, 0.5, false}, BootCase{"EarlyInFourthPause", 4, 0.15, false},
                      BootCase{"FirstPauseThenDrops", 1, 0.5, true},
                      BootCase{"SecondPauseThenDrops", 2, 0.6, true}),
    [](const ::testing::TestParamInfo<BootCase>& info) { return std::string(info.param.name); });

// ---- a router held up by the partner ----

using HeldUpRouterTest = ServiceFixture;

TEST_F(HeldUpRouterTest, CommandsAndEventsFlowAgainOnceThePartnerTimesOut) {
  ServiceSettings settings;
  // The consumer queue's wait as in production, so a transport that waits on itself
  // would pass one message every 10 s.
  settings.env = {"LUMETRA_HTTP_TIMEOUT_MS=4000", "LUMETRA_RECEIVE_TIMEOUT_MS=10000"};
  Launch(settings);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return partner_->Stats().site_documents >= 1; }, 15s)) << Log();
  const uint64_t sites_before = partner_->Stats().site_documents;

  // The partner holds the site upload of "cmd.app.partner_sync" past the HTTP time-out.
  partner_->SetDelay(8s);
  auto sync = std::async(std::launch::async, [&] { return TryCommand(*hub_, "cmd.app.partner_sync", 30s); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return partner_->Stats().site_documents > sites_before; }, 15s)) << Log();
  partner_->SetDelay(0ms);

  // While the router waits for the partner, device events arrive at about 200/s (until
  // the end of the test) and commands keep coming.
  struct Flood {
    std::atomic<bool> stop{false};
    std::thread thread;
    ~Flood() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } flood;
  flood.thread = std::thread([&, uri = broker_->Uri()] {
    testsupport::RawMqttClient publisher(uri, "e2e-flood");
    if (!publisher.Connect()) return;
    for (int i = 0; !flood.stop; ++i) {
      publisher.Publish(kMeterTopic, DeviceEvent("flood-" + std::to_string(i)), 1);
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::future<std::optional<hubsim::AppReply>>> during;
  for (int i = 0; i < 3; ++i) {
    during.push_back(std::async(std::launch::async, [&] { return TryCommand(*hub_, "cmd.app.get_state", 30s); }));
    std::this_thread::sleep_for(500ms);
  }

  // The router is free once the upload timed out and it answered the sync command.
  ASSERT_TRUE(sync.get().has_value()) << Log();
  for (auto& f : during) EXPECT_TRUE(f.get().has_value());
  // From then on commands are answered within seconds.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(TryCommand(*hub_, "cmd.app.get_state", 5s).has_value()) << i;

  flood.stop = true;
  flood.thread.join();
  PublishRaw(kMeterTopic, DeviceEvent("after-stall"));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return PartnerGot(*partner_, "after-stall"); }, 30s)) << Log();
  EXPECT_EQ(CountInLog("<MqttAd> Connection lost"), 0);
}

// ---- reply topics no broker accepts ----

using HostileReplyTopicTest = ServiceFixture;

TEST_F(HostileReplyTopicTest, ReplyGoesToTheFallbackTopicAndTheConnectionStays) {
  Launch();
  ASSERT_TRUE(hub_->Subscribe(hubsim::kAppFallbackTopic).ok());
  auto replies = vesk::NewMessageCh(10);
  hub_->RegisterChannelWithFilter("hostile-replies", replies, vesk::VeskFilter{hubsim::kAppFallbackTopic, "*", "*"});

  using namespace std::string_literals;
  // Invalid UTF-8 cannot arrive this way: the hub's JSON writer replaces it (the unit
  // tests of the check and the transport cover it).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hash", "#"},
      {"plus", "a/+/b"},
      {"huge", std::string(70000, 't')},
      {"nul", "pt:j1/mt:rsp\0/x"s},
  };
  for (const auto& [name, topic] : cases) {
    SCOPED_TRACE(name);
    hubsim::AppCommand command;
    command.type = "cmd.app.get_state";
    auto msg = hubsim::NewAppCommandMessage(command);
    ASSERT_TRUE(msg.has_value());
    msg->ResponseToTopic = topic;
    ASSERT_TRUE(hub_->PublishToTopic(hubsim::kAppCommandTopic, *msg).ok());
    std::optional<vesk::Message> got;
    while ((got = replies->ReceiveFor(10s))) {
      if (got->Payload->CorrelationID == msg->UID) break;
    }
    ASSERT_TRUE(got.has_value()) << "no reply on the fallback topic";
    EXPECT_EQ(got->Payload->Type, "evt.app.manifest_report");
  }
  hub_->UnregisterChannel("hostile-replies");

  EXPECT_EQ(CountInLog("<router> Reply topic refused, replying on the fallback topic: "), 4);
  // No log line carries the huge topic.
  EXPECT_EQ(Log().find(std::string(1000, 't')), std::string::npos);
  // The connection stayed up: no loss, one connection, and ordinary replies still come.
  EXPECT_EQ(CountInLog("<MqttAd> Connection lost"), 0);
  EXPECT_EQ(CountInLog("<MqttAd> Connection established with MQTT broker ."), 1);
  EXPECT_TRUE(TryCommand(*hub_, "cmd.app.get_state", 10s).has_value());
}

}  // namespace
}  // namespace lumetra::e2e
