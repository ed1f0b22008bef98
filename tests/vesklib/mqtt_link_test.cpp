// The transport's link to a real mosquitto under faults: a frozen or killed broker, a
// broker that comes only after the start-up schedule, a consumer that never reads while
// commands must be answered, and the stop path (stop receiving, then disconnect).
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/raw_mqtt_client.h"
#include "tests/support/wait.h"
#include "vesklib/mqtt_transport.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using lumetra::testsupport::MosquittoBroker;
using lumetra::testsupport::RawMqttClient;
using lumetra::testsupport::WaitUntil;
using Clock = std::chrono::steady_clock;

constexpr const char* kDevTopic = "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1";
constexpr const char* kCmdTopic = "pt:j1/mt:cmd/rt:app/rn:lumetra/ad:1";
constexpr const char* kReplyTopic = "pt:j1/mt:rsp/rt:app/rn:lumetra/ad:1";

VeskMessage Envelope(const std::string& type, const std::string& value) {
  return NewMessage(type, "test", "string", value, std::nullopt, std::nullopt, nullptr);
}

std::string EnvelopeJson(const std::string& type, const std::string& value) {
  return *Envelope(type, value).SerializeToJson();
}

// CPU time (user and system) this process has used so far.
std::chrono::microseconds ProcessCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = MosquittoBroker::Start();
    ASSERT_TRUE(b) << b.error().message();
    broker_ = std::move(*b);
  }

  // A transport with a short keep-alive and short pauses; not started.
  std::unique_ptr<MqttTransport> NewTransport(const std::string& client_id, std::chrono::seconds keep_alive = 5s) {
    auto t = NewMqttTransport(broker_->Uri(), client_id, "", "", true, 1, 1);
    EXPECT_TRUE(t) << t.error().message();
    if (!t) return nullptr;
    (*t)->SetKeepAlive(keep_alive, 1s);
    (*t)->SetReconnectPauses(100ms, 800ms);
    (*t)->SetSubscribeAckWait(5s);
    (*t)->SetStartRetryPauseUnit(10ms);
    return std::move(*t);
  }

  std::unique_ptr<RawMqttClient> Raw(const std::string& client_id) {
    auto raw = std::make_unique<RawMqttClient>(broker_->Uri(), client_id);
    EXPECT_TRUE(raw->Connect()) << raw->last_error();
    return raw;
  }

  // Publishes probes until one arrives on `ch` (a re-subscription may still be on its way).
  bool ProbeArrives(const MessageCh& ch) {
    auto raw = Raw("probe");
    for (int i = 0; i < 100; ++i) {
      raw->Publish(kDevTopic, EnvelopeJson("evt.probe", "p"));
      if (ch->ReceiveFor(200ms)) {
        while (ch->TryReceive()) {
        }
        return true;
      }
    }
    return false;
  }

  std::unique_ptr<MosquittoBroker> broker_;
};

TEST_F(LinkTest, FrozenBrokerIsDeclaredLostWithinOneAndAHalfKeepAlivesAndTheLinkComesBackAfterIt) {
  log::ScopedCapture capture(log::Level::kInfo);
  // A keep-alive long enough that a loaded machine's scheduling stays small beside it.
  auto t = NewTransport("frozen", 10s);
  t->SetPublishAckWait(1s);
  ASSERT_TRUE(t->Start().ok());
  auto ch = NewMessageCh(10);
  t->RegisterChannel("events", ch);
  ASSERT_TRUE(t->Subscribe(kDevTopic).ok());

  broker_->Pause();
  // A publication the broker can't acknowledge is given up with an error line.
  ASSERT_TRUE(t->PublishToTopic(kReplyTopic, Envelope("evt.reply", "unheard")).ok());
  // Silent for the keep-alive and the ping time-out (11 s), inside 1.5 keep-alives.
  EXPECT_TRUE(WaitUntil([&] { return !t->IsConnected(); }, 15s)) << "still connected to a frozen broker";
  EXPECT_TRUE(capture.sink().Contains("<MqttAd> No acknowledgement from the broker for publication "))
      << capture.sink().All();
  broker_->Resume();
  ASSERT_TRUE(WaitUntil([&] { return t->IsConnected(); }, 20s));
  EXPECT_GE(t->Connections(), 2u);
  EXPECT_TRUE(ProbeArrives(ch)) << "not subscribed again after the broker thawed";
}

TEST_F(LinkTest, KilledBrokerCostsNoCpuWhileAwayAndTheLinkComesBackSubscribed) {
  log::ScopedCapture capture(log::Level::kInfo);
  auto t = NewTransport("killed");
  t->SetReconnectPauses(100ms, 1s);
  ASSERT_TRUE(t->Start().ok());
  t->SetReceiveChTimeout(60s);
  // A consumer that never reads, with messages waiting for it, as when the router is held.
  auto stuck = NewMessageCh(1);
  auto events = NewMessageCh(1000);
  t->RegisterChannel("stuck", stuck);
  ASSERT_TRUE(t->Subscribe(kDevTopic).ok());
  {
    auto raw = Raw("filler");
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(raw->Publish(kDevTopic, EnvelopeJson("evt.fill", std::to_string(i))));
  }
  ASSERT_TRUE(WaitUntil([&] { return t->Dispatcher().OverflowMessages() == 49; }));

  broker_->Kill();
  EXPECT_TRUE(WaitUntil([&] { return !t->IsConnected(); }, 2s)) << "a closed socket went unnoticed";
  const auto cpu_before = ProcessCpu();
  const auto wall_before = Clock::now();
  std::this_thread::sleep_for(5s);
  const auto cpu = ProcessCpu() - cpu_before;
  const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - wall_before);
  EXPECT_LT(cpu.count(), wall.count() / 50) << "more than 2 % of a core while the broker is away";
  EXPECT_TRUE(capture.sink().Contains("<MqttAd> Reconnection failed: ")) << capture.sink().All();

  ASSERT_TRUE(broker_->Restart().ok());
  t->RegisterChannel("events", events);
  ASSERT_TRUE(WaitUntil([&] { return t->IsConnected(); }, 20s));
  EXPECT_TRUE(ProbeArrives(events)) << "not subscribed again";
}

TEST_F(LinkTest, BrokerThatComesAfterTheStartUpScheduleIsConnectedInTheBackground) {
  log::ScopedCapture capture(log::Level::kInfo);
  ASSERT_TRUE(broker_->Stop().ok());
  auto t = NewTransport("late");
  t->SetStartFailRetryCount(3);
  std::atomic<int> connected_calls{0};
  t->SetConnectionStateHandler([&](bool up) {
    if (up) ++connected_calls;
  });
  auto ch = NewMessageCh(10);
  t->RegisterChannel("events", ch);
  // Remembered without a connection; the first connection subscribes it.
  EXPECT_FALSE(t->Subscribe(kDevTopic).ok());
  Status started = t->Start();
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.message().find("Connection refused"), std::string::npos) << started.message();
  // Every failed attempt says why, the start-up ones and the background ones.
  EXPECT_EQ(capture.sink().Count("<MqttAd> Connection failed , retrying after "), 2);
  EXPECT_EQ(capture.sink().Count("<MqttAd> Connection attempt "), 2);
  EXPECT_TRUE(capture.sink().Contains("failed: MQTT error: Connection refused"));
  ASSERT_TRUE(WaitUntil([&] { return capture.sink().Count("<MqttAd> Reconnection failed: MQTT error: Connection refused") >= 3; }, 20s))
      << capture.sink().All();
  EXPECT_FALSE(t->IsConnected());

  ASSERT_TRUE(broker_->Restart().ok());
  // Within one of the (short) reconnection pauses.
  ASSERT_TRUE(WaitUntil([&] { return t->IsConnected(); }, 10s));
  EXPECT_TRUE(ProbeArrives(ch));
  EXPECT_EQ(connected_calls.load(), 1);
  EXPECT_EQ(t->SubscribedTopics(), std::vector<std::string>{kDevTopic});
}

TEST_F(LinkTest, TwoClientsWithOneClientIdAreToldTheIdMayBeSharedAndEachConnectionIsReported) {
  log::ScopedCapture capture(log::Level::kInfo);
  // The broker closes the older link each time the other client connects; both come
  // back after their first reconnection pause, and so on.
  auto first = NewTransport("shared-id");
  auto second = NewTransport("shared-id");
  std::atomic<int> first_connected{0};
  first->SetConnectionStateHandler([&](bool up) { first_connected += up ? 1 : 0; });
  ASSERT_TRUE(first->Start().ok());
  ASSERT_TRUE(second->Start().ok());
  const std::string hint = "another client may be using the same client id \"shared-id\"";
  ASSERT_TRUE(WaitUntil([&] { return capture.sink().Count(hint) >= 4; }, 20s)) << capture.sink().All();
  // The hint rides on the loss line, after a few links closed fresh, not on the first.
  for (const std::string& line : capture.sink().Lines()) {
    if (line.find(hint) == std::string::npos) continue;
    EXPECT_NE(line.find("<MqttAd> Connection lost with MQTT broker . Error : "), std::string::npos) << line;
  }
  EXPECT_GE(capture.sink().Count("<MqttAd> Connection lost with MQTT broker ."),
            capture.sink().Count(hint) + 2 * (LinkSchedule::kFreshClosesForHint - 1));

  // With the other client gone the link stays, and every connection was reported.
  second.reset();
  ASSERT_TRUE(WaitUntil([&] { return first->IsConnected(); }));
  EXPECT_GE(first->Connections(), 3u);
  EXPECT_TRUE(WaitUntil([&] { return first_connected.load() == static_cast<int>(first->Connections()); }))
      << first_connected.load() << " of " << first->Connections();
}

TEST_F(LinkTest, ConsumerThatNeverReadsCostsNeitherTheLinkNorTheCommands) {
  // Twenty seconds of a stuck consumer at 50 messages/s are four keep-alives of 5 s (the
  // shortest the client takes): as long, in keep-alives, as two minutes are for the
  // service's 30-s keep-alive.
  auto t = NewTransport("service");
  ASSERT_TRUE(t->Start().ok());
  t->SetReceiveChTimeout(3s);
  auto stuck = NewMessageCh(5);
  auto commands = NewMessageCh(10);
  t->RegisterChannel("stuck", stuck);
  t->RegisterChannelWithFilter("commands", commands, VeskFilter{kCmdTopic, "*", "*"});
  ASSERT_TRUE(t->Subscribe(kDevTopic).ok());
  ASSERT_TRUE(t->Subscribe(kCmdTopic).ok());

  std::atomic<bool> done{false};
  std::thread responder([&] {
    while (!done) {
      if (auto m = commands->ReceiveFor(100ms)) {
        (void)t->PublishToTopic(kReplyTopic, Envelope("evt.reply", std::get<std::string>(m->Payload->Value)));
      }
    }
  });
  std::atomic<int> offered{0};
  std::thread events([&] {
    auto raw = Raw("events");
    auto next = Clock::now();
    while (!done) {
      raw->Publish(kDevTopic, EnvelopeJson("evt.meter", std::to_string(offered++)), 0);
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  });
  // Other topics subscribed while the flood goes on: the broker's answer is read at once,
  // and the consumer's backlog stays within its bound meanwhile.
  std::size_t most_held = 0;
  std::thread subscriber([&] {
    for (int i = 0; i < 5 && !done; ++i) {
      EXPECT_TRUE(t->Subscribe("pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:sensor_temp/ad:" + std::to_string(i)).ok());
      std::this_thread::sleep_for(500ms);
    }
  });

  auto hub = Raw("hub");
  ASSERT_TRUE(hub->Subscribe(kReplyTopic));
  std::chrono::milliseconds slowest{0};
  int answered = 0;
  const auto end = Clock::now() + 20s;
  for (int i = 0; Clock::now() < end; ++i) {
    const auto sent = Clock::now();
    ASSERT_TRUE(hub->Publish(kCmdTopic, EnvelopeJson("cmd.test", std::string("c").append(std::to_string(i)))));
    auto reply = hub->Next(5s);
    ASSERT_TRUE(reply) << "command " << i << " not answered";
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent));
    ++answered;
    most_held = std::max(most_held, t->Dispatcher().OverflowMessages());
    std::this_thread::sleep_for(200ms);
  }
  done = true;
  subscriber.join();
  events.join();
  responder.join();

  EXPECT_LT(slowest, 1s) << "slowest of " << answered << " answers";
  EXPECT_LE(most_held, MqttTransport::kOverflowMessages);
  EXPECT_TRUE(t->IsConnected());
  EXPECT_EQ(t->Connections(), 1u);
  const std::string log = broker_->LogText();
  EXPECT_EQ(log.find("Client service closed its connection"), std::string::npos) << log;
  EXPECT_EQ(log.find("Client service has exceeded timeout"), std::string::npos) << log;
  const auto dropped = t->DroppedPerConsumer();
  EXPECT_GT(dropped.count("stuck") ? dropped.at("stuck") : 0u, 0u);
  EXPECT_EQ(dropped.count("commands"), 0u);
  EXPECT_GT(offered.load(), 300);
}

TEST_F(LinkTest, ConsumerSlowerThanThePublisherLosesNoEventAndTheFloodWaitsAtTheBroker) {
  // A broker that queues what the client does not read yet, as the hub's does.
  broker_.reset();
  auto b = MosquittoBroker::Start({{"max_queued_messages 100000"}});
  ASSERT_TRUE(b) << b.error().message();
  broker_ = std::move(*b);
  auto t = NewTransport("slow-router");
  ASSERT_TRUE(t->Start().ok());
  t->SetReceiveChTimeout(10s);
  auto router = NewMessageCh(5);
  t->RegisterChannel("router", router);
  ASSERT_TRUE(t->Subscribe(kDevTopic).ok());

  constexpr int kCount = 3000;  // thirty times what a backlog holds
  std::vector<std::string> got;
  std::thread reader([&] {
    while (got.size() < kCount) {
      auto m = router->ReceiveFor(20s);
      if (!m) break;
      got.push_back(std::get<std::string>(m->Payload->Value));
      std::this_thread::sleep_for(1ms);  // a router slower than the devices, for a while
    }
  });
  std::size_t most_held = 0;
  {
    auto devices = Raw("devices");
    for (int i = 0; i < kCount; ++i) {
      ASSERT_TRUE(devices->Publish(kDevTopic, EnvelopeJson("evt.seq", std::to_string(i))));  // QoS 1
      most_held = std::max(most_held, t->Dispatcher().OverflowMessages());
    }
  }
  reader.join();
  // Every offered event arrives, once and in order; nothing was dropped for the router.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], std::to_string(i));
  EXPECT_TRUE(t->DroppedPerConsumer().empty());
  EXPECT_GT(t->Dispatcher().ReadPauses(), 0u) << "the flood never had to wait";
  EXPECT_LE(most_held, MqttTransport::kOverflowMessages);
  // The pauses cost neither the link nor the keep-alive.
  EXPECT_TRUE(t->IsConnected());
  EXPECT_EQ(t->Connections(), 1u);
  const std::string log = broker_->LogText();
  EXPECT_EQ(log.find("Client slow-router closed its connection"), std::string::npos) << log;
  EXPECT_EQ(log.find("Client slow-router has exceeded timeout"), std::string::npos) << log;
}

TEST_F(LinkTest, StopReceivingHandsOverWhatWasReceivedThenDisconnectSaysGoodbye) {
  auto t = NewTransport("stopping");
  ASSERT_TRUE(t->Start().ok());
  t->SetReceiveChTimeout(10s);
  auto router = NewMessageCh(2);
  t->RegisterChannel("router", router);
  ASSERT_TRUE(t->Subscribe(kDevTopic).ok());
  auto raw = Raw("devices");
  ASSERT_TRUE(raw->Subscribe(kReplyTopic));
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(raw->Publish(kDevTopic, EnvelopeJson("evt.seq", std::to_string(i))));
  // Every one acknowledged to the broker is held by the transport.
  ASSERT_TRUE(WaitUntil([&] { return router->size() == 30; }));

  std::vector<std::string> got;
  std::thread reader([&] {
    while (auto m = router->ReceiveFor(1s)) {
      got.push_back(std::get<std::string>(m->Payload->Value));
      std::this_thread::sleep_for(5ms);  // a router that takes its time
    }
  });
  EXPECT_TRUE(t->StopReceiving(20s));
  // Nothing more is taken from the broker.
  ASSERT_TRUE(raw->Publish(kDevTopic, EnvelopeJson("evt.seq", "after-stop")));
  reader.join();
  ASSERT_EQ(got.size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(got[i], std::to_string(i));
  // Replies still go out.
  ASSERT_TRUE(t->PublishToTopic(kReplyTopic, Envelope("evt.reply", "bye")).ok());
  auto reply = raw->Next(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->topic, kReplyTopic);

  ASSERT_TRUE(t->Disconnect(500).ok());
  EXPECT_FALSE(t->IsConnected());
  EXPECT_TRUE(WaitUntil([&] { return broker_->LogText().find("Client stopping disconnected.") != std::string::npos; }, 20s))
      << broker_->LogText();
  auto destroyed = std::async(std::launch::async, [&] { t.reset(); });
  EXPECT_EQ(destroyed.wait_for(10s), std::future_status::ready) << "the destructor hangs after Disconnect";
}

}  // namespace
}  // namespace vesk
