// The real service when its consumers are slow and its broker goes away: site syncs
// answered while events stream in, a broker killed while the router is held up (no CPU
// burnt, back with its subscriptions), and a broker that only comes after the start-up
// schedule has given up.
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "tests/e2e/service_fixture.h"
#include "tests/support/wait.h"
#include "tools/hubsim/core_controller.h"

namespace lumetra::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Device events at a steady rate from a client of their own, until stopped.
class EventStream {
 public:
  EventStream(const std::string& uri, std::chrono::milliseconds period) {
    thread_ = std::thread([this, uri, period] {
      testsupport::RawMqttClient publisher(uri, "e2e-events");
      if (!publisher.Connect()) return;
      auto next = Clock::now();
      while (!stop_) {
        const std::string uid = "ev-" + std::to_string(sent_.load());
        if (publisher.Publish(kMeterTopic, DeviceEvent(uid), 1)) ++sent_;
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~EventStream() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Events the broker acknowledged: uids ev-0 .. ev-(sent-1).
  int sent() const { return sent_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// The hub core as a large home's is: it answers each site request after half a second.
class SlowCore {
 public:
  SlowCore(vesk::MqttTransport& hub, const hubsim::CoreController& site, std::chrono::milliseconds delay)
      : hub_(hub), site_(site), inbound_(vesk::NewMessageCh(10)) {
    hub_.RegisterChannelWithFilter("slow-core", inbound_, vesk::VeskFilter{hubsim::kCoreRequestTopic, "*", "*"});
    thread_ = std::thread([this, delay] {
      while (auto m = inbound_->Receive()) {
        const vesk::VeskMessage& request = *m->Payload;
        if (request.Type != "cmd.pd7.request") continue;
        std::this_thread::sleep_for(delay);
        vesk::json::JsonValue value;
        (void)request.GetObjectValue(value);
        vesk::RawJson answer{site_.ResponseValueFor(value), {}};
        (void)hub_.RespondToRequest(request, vesk::NewMessage("evt.pd7.response", "tessaro", "object",
                                                              std::move(answer), std::nullopt, std::nullopt, &request));
      }
    });
  }
  ~SlowCore() {
    hub_.UnregisterChannel("slow-core");
    inbound_->Close();
    thread_.join();
  }

 private:
  vesk::MqttTransport& hub_;
  const hubsim::CoreController& site_;
  vesk::MessageCh inbound_;
  std::thread thread_;
};

using BackPressureTest = ServiceFixture;

TEST_F(BackPressureTest, SiteSyncsAreAnsweredPromptlyWhileEventsStreamAndNoEventIsLost) {
  ServiceSettings settings;
  // The production wait per consumer queue: a sync answer queued behind events would
  // cost ten seconds per event ahead of it.
  settings.env = {"LUMETRA_RECEIVE_TIMEOUT_MS=10000", "LUMETRA_SITE_TIMEOUT_SEC=5"};
  Launch(settings);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return partner_->Stats().site_documents >= 1; }, 15s)) << Log();
  core_->Stop();
  SlowCore slow_core(*hub_, *core_, 500ms);
  ASSERT_TRUE(hub_->Subscribe(hubsim::kCoreRequestTopic).ok());

  EventStream events(broker_->Uri(), 25ms);  // 40 events/s
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 6; ++i) {
    const auto sent = Clock::now();
    auto reply = TryCommand(*hub_, "cmd.app.partner_sync", 20s);
    const auto took = Clock::now() - sent;
    ASSERT_TRUE(reply) << "sync " << i << " not answered\n" << Log();
    EXPECT_LT(took, 3s) << "sync " << i << " took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  events.Stop();
  const int sent = events.sent();
  ASSERT_GT(sent, 100);

  // Every event the broker took reaches the partner, once.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return partner_->Stats().unique_uids >= static_cast<uint64_t>(sent); }, 30s))
      << partner_->Summary(sent) << Log();
  std::set<std::string> uids;
  for (const auto& r : partner_->Requests()) {
    for (int i = 0; i < sent; ++i) {
      if (r.body.find("\"ev-" + std::to_string(i) + "\"") != std::string::npos) uids.insert("ev-" + std::to_string(i));
    }
  }
  EXPECT_EQ(uids.size(), static_cast<std::size_t>(sent));
  EXPECT_EQ(CountInLog("<MqttAd> Channel is not read for"), 0);
  auto stats = TryCommand(*hub_, "cmd.app.get_stats", 10s);
  ASSERT_TRUE(stats);
  EXPECT_EQ(Member(ReplyValue(*stats), "dropped_per_consumer"), "{}");
}

TEST_F(BackPressureTest, BrokerKilledWhileTheRouterIsHeldUpCostsNoCpuAndTheServiceComesBack) {
  ServiceSettings settings;
  settings.env = {"LUMETRA_HTTP_TIMEOUT_MS=20000", "LUMETRA_RECEIVE_TIMEOUT_MS=10000", "LUMETRA_RECONNECT_MAX_MS=2000"};
  Launch(settings);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return partner_->Stats().site_documents >= 1; }, 15s)) << Log();

  // The partner holds the sync's site upload; the router waits for it while events come.
  partner_->SetDelay(60s);
  auto sync = std::async(std::launch::async, [&] { return TryCommand(*hub_, "cmd.app.partner_sync", 40s); });
  {
    EventStream events(broker_->Uri(), 20ms);  // 50 events/s
    std::this_thread::sleep_for(4s);
  }
  EXPECT_NE(sync.wait_for(0s), std::future_status::ready) << "the router was not held up";
  hub_->SetReconnectPauses(100ms, 1s);
  broker_->Kill();
  ASSERT_TRUE(WaitForLog("<MqttAd> Connection lost with MQTT broker", 1, 5s)) << Log();

  const auto cpu_before = ServiceCpuTime();
  const auto wall_before = Clock::now();
  std::this_thread::sleep_for(15s);
  const auto cpu = ServiceCpuTime() - cpu_before;
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - wall_before);
  EXPECT_LT(cpu.count() * 50, wall.count()) << "service used " << cpu.count() << " ms of CPU in " << wall.count()
                                            << " ms while the broker was away";
  EXPECT_GE(CountInLog("<MqttAd> Reconnection failed: "), 3) << Log();

  partner_->SetDelay(0ms);
  ASSERT_TRUE(broker_->Restart().ok());
  ASSERT_TRUE(WaitForLog("<MqttAd> Connection established with MQTT broker .", 2, 20s)) << Log();
  // Subscribed again: commands are answered once the router is free.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return TryCommand(*hub_, "cmd.app.get_state", 2s).has_value(); }, 60s))
      << Log();
  (void)sync.get();
}

TEST_F(BackPressureTest, BrokerThatComesAfterTheStartUpScheduleIsConnectedWithinOneBackOffPause) {
  ServiceSettings settings;
  // Three start-up attempts 0.1 s and 0.4 s apart, then pauses of 1 s and 2 s at most:
  // the same schedule as production's, scaled so that six minutes take seconds.
  settings.env = {"LUMETRA_START_RETRY_COUNT=3", "LUMETRA_START_RETRY_UNIT_MS=100", "LUMETRA_RECONNECT_MAX_MS=2000"};
  settings.before_start = [&] {
    hub_->SetReconnectPauses(100ms, 1s);
    ASSERT_TRUE(broker_->Stop().ok());
  };
  // The start-up waits for the link before its main loop, so the broker comes back while
  // the service is being launched.
  Clock::time_point back;
  settings.after_start = [&] {
    ASSERT_TRUE(WaitForLog("<MqttAd> Not connected to the MQTT broker; trying again in the background", 1, 20s))
        << Log();
    ASSERT_TRUE(WaitForLog("<MqttAd> Reconnection failed: MQTT error: Connection refused", 4, 30s)) << Log();
    EXPECT_GE(CountInLog("<MqttAd> Connection attempt 1 failed: MQTT error: Connection refused"), 1) << Log();
    ASSERT_TRUE(broker_->Restart().ok());
    back = Clock::now();
    ASSERT_TRUE(WaitForLog("<MqttAd> Connection established with MQTT broker .", 1, 20s)) << Log();
    EXPECT_LT(Clock::now() - back, 2s + 1500ms) << "not within one back-off pause";
  };
  Launch(settings);
  if (HasFatalFailure()) return;
  const std::optional<vesk::json::JsonValue> states = WaitForStates(20s);
  ASSERT_TRUE(states) << Log();
  EXPECT_EQ(Member(*states, "connection"), "CONNECTED");
}

}  // namespace
}  // namespace lumetra::e2e
